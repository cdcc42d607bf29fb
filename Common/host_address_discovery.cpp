// Finding the host's addresses: the interface lists and the resolver, with
// the keep and drop rules and the log lines that explain them.
#include "Common/host_address_discovery.h"

#include "Common/QuorvantService.h"
#include "Common/log_entry_points.h"

namespace {

// Gathers the host's IPv4 and IPv6 addresses from the network interfaces or from the resolver, and
// turns addresses into text. The collecting functions append to the caller's vector without
// clearing it or looking for duplicates, and log what they find and much of what they drop. The
// Populate functions return true only if they appended something themselves, whereas
// GetIPAddressesFromInterfaceList reports whether the interfaces could be listed. No state is kept
// between calls, so the order of calls only decides the order of the addresses.
constexpr std::size_t kMaxAddressTextChars = 256;

std::string AddressText(const SocketAddressIPv6& address) {
    return Utf16ToUtf8(MakeAddressStringFromSockAddrIn6W(address));
}

SocketAddressIPv6 IPv6Of(const SocketAddressRecord& record) {
    SocketAddressIPv6 address;
    // Reads the record's leading bytes as an IPv6 address, so the caller must have checked mFamily
    // first, as PopulateIP6AddressesFromInterfaceList does.
    std::memcpy(static_cast<void*>(&address), &record, sizeof address);
    return address;
}

}  // namespace

WString MakeAddressStringW(const SocketAddressRecord& address) {
    SocketAddressRecord copy;  // only the bytes of the address's own family take part
    // Any family other than IPv4 is copied at the IPv6 length.
    const std::size_t length = address.mFamily == kSocketFamilyIPv4 ? 16 : 28;
    std::memcpy(static_cast<void*>(&copy), &address, length);
    WString text;
    if (!SocketAddressToText(copy, &text)) {
        // Callers always get a printable text and no error: an address that cannot be converted
        // shows as this word.
        return u"Unknown";
    }
    return text.substr(0, kMaxAddressTextChars);
}

WString MakeAddressStringFromSockAddrIn6W(const SocketAddressIPv6& address) {
    return MakeAddressStringW(MakeSocketAddressRecord(address));
}

std::string FormatIPv4AddressList(const std::vector<DWORD>& addresses) {
    std::string text;
    for (DWORD address : addresses) {
        // The space goes before every address but the first, so the text has none at its end and
        // an empty list gives an empty text.
        if (!text.empty()) {
            text += ' ';
        }
        text += IPv4ToDotted(address);
    }
    return text;
}

// Only the top two bits of the second byte count. 0xFE 0x9F matches, as 0x9F & 0xC0 is 0x80; 0xFE
// 0xDF gives 0xC0 and is site local instead, so no address passes both tests.
bool IsIPv6AddressLinkLocal(const BYTE* address) { return address[0] == 0xFE && (address[1] & 0xC0) == 0x80; }

bool IsIPv6AddressSiteLocal(const BYTE* address) { return address[0] == 0xFE && (address[1] & 0xC0) == 0xC0; }

bool GetIPAddressesFromInterfaceList(std::vector<DWORD>* addresses) {
    QVLOG(CindralServices, Info, "GetIPAddressesFromInterfaceList() populating raw interface list\n");
    std::vector<InterfaceIPv4Entry> entries;
    const DWORD error = ListInterfaceIPv4Addresses(&entries);
    if (error != ERROR_SUCCESS) {
        QVLOG(CindralServices, Debug,
              "****  GetIPAddressesFromInterfaceList() 2nd call to WSAIoctl() failed error = %d  ****\n",
              static_cast<LONG>(error));
        return false;
    }
    // An empty list counts as a failure here, unlike a list whose entries are all ignored below.
    if (entries.empty()) {
        QVLOG(CindralServices, Error, "****  GetIPAddressesFromInterfaceList() no interfaces available!!!!  ****\n");
        return false;
    }
    for (const InterfaceIPv4Entry& entry : entries) {
        const bool loopback = (entry.mFlags & kInterfaceFlagLoopback) != 0;
        const bool pointToPoint = (entry.mFlags & kInterfaceFlagPointToPoint) != 0;
        // Loopback and point-to-point entries are kept from the caller but still logged in full
        // below. The up flag is only logged and has no part in this choice.
        if (!loopback && !pointToPoint) {
            addresses->push_back(entry.mAddress);
        }
        QVLOG(CindralServices, Info, "\tIP: '%s'  \n", IPv4ToDotted(entry.mAddress).c_str());
        QVLOG(CindralServices, Info, "\tSubnetMask: '%s' \n", IPv4ToDotted(entry.mNetmask).c_str());
        QVLOG(CindralServices, Info, "\tBroadcast Address: '%s'\n", IPv4ToDotted(entry.mBroadcast).c_str());
        if ((entry.mFlags & kInterfaceFlagUp) != 0) {
            QVLOG(CindralServices, Info, "\t\tThis interface is up\n");
        }
        if ((entry.mFlags & kInterfaceFlagBroadcast) != 0) {
            QVLOG(CindralServices, Info, "\t\tbroadcasts are supported\n");
        }
        if ((entry.mFlags & kInterfaceFlagMulticast) != 0) {
            QVLOG(CindralServices, Info, "\t\tand so are multicasts\n");
        }
        if (loopback) {
            QVLOG(CindralServices, Info, "\t\t- this is the loopback interface (ignored)\n");
        }
        if (pointToPoint) {
            QVLOG(CindralServices, Info, "\t\t- this is a point-to-point link (ignored)\n");
        }
        QVLOG(CindralServices, Info, "\n");
    }
    // True even if every entry was ignored, so a caller that needs an address must look at the
    // vector as well.
    return true;
}

bool PopulateIP6AddressesByIOCTL(std::vector<SocketAddressIPv6>* addresses) {
    QVLOG(CindralServices, Info, "PopulateIP6AddressesByIOCTL() populating raw interface list\n");
    std::vector<SocketAddressIPv6> found;
    const DWORD error = ListInterfaceIPv6Addresses(&found);
    if (error != ERROR_SUCCESS) {
        QVLOG(CindralServices, Warn, "****  PopulateIP6AddressesByIOCTL() call to WSAIoctl() failed error = %d  ****\n",
              static_cast<LONG>(error));
        return false;
    }
    QVLOG(CindralServices, Debug, "Acquire IPv6 Address(es) by querying interfaces:\n");
    // An empty list is only logged: the loop then does nothing and the result is false through
    // appended.
    if (found.empty()) {
        QVLOG(CindralServices, Debug, "****  PopulateIP6AddressesByIOCTL() no IPv6 address was found ****\n");
    }
    bool appended = false;
    for (const SocketAddressIPv6& address : found) {
        QVLOG(CindralServices, Debug, "\t%s\n", AddressText(address).c_str());
        if (QuorvantService::IsIPv6AddressUnspecified(address.mAddress)) {
            QVLOG(CindralServices, Debug, "\tIPv6 unspecified address (ANY) is filtered.\n");
            continue;
        }
        if (QuorvantService::IsIPv6AddressLoopback(address.mAddress)) {
            QVLOG(CindralServices, Debug, "\tIPv6 Loopback address is filtered.\n");
            continue;
        }
        if (QuorvantService::IsIPv6AddressLinkLocalLoopback(address.mAddress)) {
            QVLOG(CindralServices, Debug, "\tIPv6 Link local loopback address is filtered.\n");
            continue;
        }
        // These two tests only choose a log line, and both kinds of address are kept. The drops
        // must therefore come before them, or an unusable address would reach the push_back.
        if (IsIPv6AddressLinkLocal(address.mAddress)) {
            QVLOG(CindralServices, Debug, "\tIPv6 link local address.\n");
        } else if (IsIPv6AddressSiteLocal(address.mAddress)) {
            QVLOG(CindralServices, Debug, "\tIPv6 site local address.\n");
        }
        addresses->push_back(address);
        appended = true;
    }
    return appended;
}

bool PopulateIP6AddressesForHostName(std::vector<SocketAddressIPv6>* addresses) {
    std::string hostName;
    // Reading the name is only a precondition. If it fails, nothing is appended; otherwise the
    // addresses and the result are those of the interface query, whatever the name is.
    const DWORD error = GetHostNameA(&hostName);
    if (error != ERROR_SUCCESS) {
        QVLOG(CindralServices, Error, "PopulateIP6AddressesFromInterfaceList - Couldn't get server name, %d\n",
              static_cast<int>(error));
        return false;
    }
    return PopulateIP6AddressesByIOCTL(addresses);
}

bool PopulateIP4AddressesFromInterfaceList(const char* name, std::vector<SocketAddressIPv4>* addresses) {
    std::vector<SocketAddressRecord> results;
    std::string errorText;
    if (ResolveHostAddresses(name, kSocketFamilyIPv4, false, &results, &errorText) != 0) {
        QVLOG(CindralServices, Error,
              "PopulateIP4AddressesFromInterfaceList - Couldn't get address(es) for this machine (%s)\n\tError: %s",
              name, errorText.substr(0, 1024).c_str());
        return false;
    }
    bool appended = false;
    for (const SocketAddressRecord& record : results) {
        // The family is checked although only IPv4 was asked for, because the copy below takes the
        // bytes as an IPv4 address. Nothing else is filtered, so a loopback address from the
        // resolver is kept, unlike in GetIPAddressesFromInterfaceList.
        if (record.mFamily == kSocketFamilyIPv4) {
            SocketAddressIPv4 address;
            std::memcpy(static_cast<void*>(&address), &record, sizeof address);
            addresses->push_back(address);
            appended = true;
        }
    }
    return appended;
}

bool PopulateIP6AddressesFromInterfaceList(const char* name, std::vector<SocketAddressIPv6>* addresses) {
    std::vector<SocketAddressRecord> results;
    std::string errorText;
    if (ResolveHostAddresses(name, kSocketFamilyIPv6, false, &results, &errorText) != 0) {
        // Most hosts' names resolve to IPv4 addresses only: the IPv6
        // addresses then come from the interfaces alone.
        QVLOG(CindralServices, Info,
              "The host name '%s' has no IPv6 address in DNS or /etc/hosts (%s): the service's IPv6 addresses are "
              "those of its network interfaces.\n",
              name, errorText.c_str());
        return false;
    }
    // For "localhost", in upper or lower case, loopback is the expected answer, so both filters
    // below are switched off. For any other name such a result points to a wrong name setup, which
    // is why it is dropped with a warning.
    const bool isLocalhost = EqualsIgnoreCaseA(name, "localhost");
    bool appended = false;
    for (const SocketAddressRecord& record : results) {
        QVLOG(CindralServices, Debug, "Acquire IPv6 Address(es) by name, (%s):\n", name);
        if (record.mFamily != kSocketFamilyIPv6) {
            continue;
        }
        const SocketAddressIPv6 address = IPv6Of(record);
        if (!isLocalhost) {
            if (QuorvantService::IsIPv6AddressUnspecified(address.mAddress)) {
                QVLOG(CindralServices, Debug, "\tIPv6 Any address is filtered.\n");
                QVLOG(CindralServices, Warn, "\t*** Detect invalid DNS Suffix set on this host ***\n");
                continue;
            }
            if (QuorvantService::IsIPv6AddressLoopback(address.mAddress)) {
                QVLOG(CindralServices, Debug, "\tIPv6 Loopback address is filtered.\n");
                QVLOG(CindralServices, Warn, "\t*** Detect invalid DNS Suffix set on this host ***\n");
                continue;
            }
        }
        // Link-local and site-local addresses arrive here without a label in the log, and the
        // link-local loopback test of PopulateIP6AddressesByIOCTL is not made for resolver
        // results.
        addresses->push_back(address);
        appended = true;
        QVLOG(CindralServices, Debug, "\t%s\n", AddressText(address).c_str());
    }
    // False also when the name resolved but each record was of another family or filtered, so
    // false does not by itself mean that the resolver failed.
    return appended;
}
