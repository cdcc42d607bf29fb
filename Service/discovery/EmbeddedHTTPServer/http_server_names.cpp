// Server names and addresses for the master-server logic (see
// http_server_names.h).
#include "Service/discovery/EmbeddedHTTPServer/http_server_names.h"

#include "Common/log_entry_points.h"
#include "Service/discovery/EmbeddedHTTPServer/CEmbeddedHTTPServer.h"
#include "Service/discovery/EmbeddedHTTPServer/http_settings.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

// Decides whether a host text belongs to this machine and turns configured names into the name to
// use. IsOneOfOwn resolves the host and compares the results by family and address bytes with the
// addresses from OwnAddresses. ResolveServerName sorts its input with the literal test, then goes
// through IsOneOfOwn and a reverse look-up for an address, or through a canonical-name look-up for
// a name. GetServerDNSName prefers the cluster name to the host's own. No state is kept here: each
// call asks the server, the settings or the resolver again.
constexpr std::size_t kMaxDNSNameLength = 255;

template <typename Text>
bool IsLiteral(const Text& text) {
    // Needs its own pass before the check, because a '[' anywhere admits hex digits in the whole
    // text, including those in front of it.
    bool bracketed = false;
    for (const auto c : text) {
        if (c == '[') {
            bracketed = true;
        }
    }
    for (const auto c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        const bool allowed = digit || c == '.' || c == ':' || (bracketed && (hex || c == '[' || c == ']'));
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::string AddressText(const SocketAddressRecord& address) {
    WString text;
    return SocketAddressToText(address, &text) ? Utf16ToUtf8(text) : std::string("Unknown");
}

// Same family and the same address bytes (ports and scopes aside).
bool SameAddress(const SocketAddressRecord& a, const SocketAddressRecord& b) {
    // Address bytes compare only within one family, so an IPv4 address and its IPv4-mapped IPv6
    // form count as different.
    if (a.mFamily != b.mFamily) {
        return false;
    }
    if (a.mFamily == kSocketFamilyIPv4) {
        SocketAddressIPv4 x;
        SocketAddressIPv4 y;
        // The generic record is copied into the family's own layout rather than cast, which avoids
        // alignment and aliasing trouble.
        std::memcpy(static_cast<void*>(&x), &a, sizeof x);
        std::memcpy(static_cast<void*>(&y), &b, sizeof y);
        return std::memcmp(x.mAddress, y.mAddress, sizeof x.mAddress) == 0;
    }
    if (a.mFamily == kSocketFamilyIPv6) {
        SocketAddressIPv6 x;
        SocketAddressIPv6 y;
        std::memcpy(static_cast<void*>(&x), &a, sizeof x);
        std::memcpy(static_cast<void*>(&y), &b, sizeof y);
        return std::memcmp(x.mAddress, y.mAddress, sizeof x.mAddress) == 0;
    }
    return false;
}

std::vector<SocketAddressRecord> OwnAddresses() {
    std::vector<SocketAddressRecord> addresses;
    if (CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer(); server != nullptr) {
        addresses = server->GetListenAddresses();
    }
    // Reached when there is no server object or when it reports no listen addresses; the result
    // can still be empty.
    if (addresses.empty()) {
        addresses = GetServiceAddressesWithLoopback();
    }
    return addresses;
}

}  // namespace

bool IsIPAddressLiteral(const std::string& text) { return IsLiteral(text); }

bool IsIPAddressLiteral(const WString& text) { return IsLiteral(text); }

void ToUpperInPlace(std::string& text) {
    for (char& c : text) {
        // The cast to unsigned char matters: std::toupper is undefined for negative values, which
        // bytes above 127 would give where char is signed.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
}

bool IsOneOfOwn(const std::string& host, ResolvedHostEntry* match, bool numericOnly) {
    const std::vector<SocketAddressRecord> own = OwnAddresses();
    QVLOG(HTTPSession, Debug, "CRURIHandler::IsOneOfOwn - This machine is listenning on:\n");
    for (const SocketAddressRecord& address : own) {
        QVLOG(HTTPSession, Debug, "CRURIHandler::IsOneOfOwn - \t%s\n", AddressText(address).c_str());
    }
    // With nothing to compare against, the answer comes before any look-up, and `match` stays
    // untouched.
    if (own.empty()) {
        return false;
    }
    std::string name = host;
    // Strips the URL form, so "[::1]" is looked up as "::1". The size test comes first because a
    // lone "[" or an empty text has no pair to remove.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    std::vector<ResolvedHostEntry> entries;
    std::string errorText;
    if (ResolveHostCanonicalName(name, numericOnly, &entries, &errorText) != 0) {
        return false;
    }
    QVLOG(HTTPSession, Debug, "CRURIHandler::IsOneOfOwn - Here are the addresses for %s:\n", host.c_str());
    bool found = false;
    for (const ResolvedHostEntry& entry : entries) {
        if (entry.mAddress.mFamily != kSocketFamilyIPv4 && entry.mAddress.mFamily != kSocketFamilyIPv6) {
            continue;
        }
        QVLOG(HTTPSession, Debug, "CRURIHandler::IsOneOfOwn - \t%s\n", AddressText(entry.mAddress).c_str());
        // Stored before the comparison, so a caller gets the resolved address even when it turns
        // out not to be ours; ResolveServerName relies on this.
        if (match != nullptr) {
            *match = entry;
        }
        for (const SocketAddressRecord& address : own) {
            if (SameAddress(address, entry.mAddress)) {
                found = true;
                break;
            }
        }
        // Leaves the outer loop too; going on would overwrite `match` with a later entry.
        if (found) {
            break;
        }
    }
    return found;
}

// Works on its own copy of the name, so the caller's text keeps its case. `resolved` is written
// only on the paths that return true.
bool ResolveServerName(std::string name, std::string* resolved) {
    ToUpperInPlace(name);
    if (IsIPAddressLiteral(name)) {
        ResolvedHostEntry entry;
        // The answer decides only the log line. The call also fills `entry`, whose address feeds
        // the reverse look-up below, whether or not it is one of ours.
        if (IsOneOfOwn(name, &entry, true)) {
            QVLOG(HTTPSession, Debug,
                  "ResolveServerName - The configured master server is one of this server IP addresses.\n");
        }
        std::string host;
        std::string errorText;
        if (LookupHostNameOfAddress(entry.mAddress, &host, &errorText) != 0) {
            QVLOG(HTTPSession, Debug, "ResolveServerName - Failed reverse lookup on IP address: %s for %s.\n",
                  AddressText(entry.mAddress).c_str(), name.c_str());
            return false;
        }
        *resolved = host;
        return true;
    }
    // The name is already in capitals, so "localhost" in any case matches, and the caller receives
    // "LOCALHOST".
    if (name == "LOCALHOST") {
        QVLOG(HTTPSession, Debug, "ResolveServerName - The configured master server is localhost.\n");
        *resolved = name;
        return true;
    }
    QVLOG(HTTPSession, Debug, "ResolveServerName - Resolving FQDN for %s.", name.c_str());
    std::vector<ResolvedHostEntry> entries;
    std::string errorText;
    const int error = ResolveHostCanonicalName(name, false, &entries, &errorText);
    if (error != 0) {
        QVLOG(HTTPSession, Debug, "ResolveServerName - Cannot resolve. Error code: %ld\n", static_cast<long>(error));
        return false;
    }
    bool found = false;
    for (const ResolvedHostEntry& entry : entries) {
        if (entry.mCanonicalName.empty()) {
            continue;
        }
        // The first non-empty canonical name wins; the loop runs on only to log the others.
        if (!found) {
            QVLOG(HTTPSession, Debug, "ResolveServerName - First canonical name found (use this one): %s\n",
                  entry.mCanonicalName.c_str());
            *resolved = entry.mCanonicalName;
            found = true;
        } else {
            QVLOG(HTTPSession, Debug, "ResolveServerName - Additional canonical name found: %s\n",
                  entry.mCanonicalName.c_str());
        }
    }
    if (!found) {
        QVLOG(HTTPSession, Debug, "ResolveServerName - No canonical name found\n");
    }
    return found;
}

bool GetServerDNSName(WString* name) {
    // A non-empty cluster name is taken as it is, without a look-up or the length limit below.
    const WString clusterName = GetClusterNetworkName();
    if (!clusterName.empty()) {
        *name = clusterName;
        return true;
    }
    std::string host;
    if (GetHostNameA(&host) != 0 || host.empty()) {
        return false;
    }
    std::vector<ResolvedHostEntry> entries;
    std::string errorText;
    if (ResolveHostCanonicalName(host, false, &entries, &errorText) != 0) {
        return false;
    }
    for (const ResolvedHostEntry& entry : entries) {
        // The length is counted in UTF-8 bytes before conversion: 255 passes, 256 is skipped and
        // the next entry gets its chance.
        if (!entry.mCanonicalName.empty() && entry.mCanonicalName.size() <= kMaxDNSNameLength) {
            *name = Utf8ToUtf16(entry.mCanonicalName);
            return true;
        }
    }
    return false;
}
