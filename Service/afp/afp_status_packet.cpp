// The server status packet (the AFP server-information block) that answers
// DSIGetStatus, FPGetSrvrInfo and the AppleTalk status request, and the
// list of login methods it carries (the login's own list of the methods
// it accepts).
//
// Offsets inside the packet count from its first byte; every multi-byte
// value is big-endian. The packet is built into a vector and copied out
// only when it fits the caller's buffer: names are cut to the 255 bytes a
// Pascal string holds and the address and name lists to the 255 entries
// their count bytes hold, so the size guard fails only for a buffer
// smaller than a packet of those bounds, and then nothing is written.
#include "Service/afp/afp_session.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_host.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/foundation/services/server_settings_setters.h"

#include <cstring>

namespace {

constexpr std::size_t kMaxPascal = 255;
constexpr std::size_t kMaxListEntries = 255;
constexpr std::size_t kFixedPartLimit = 256;

// Status flags.
constexpr WORD kSrvrFlag_CopyFile = 0x0001;
constexpr WORD kSrvrFlag_ChangeablePasswords = 0x0002;
constexpr WORD kSrvrFlag_NoSavePassword = 0x0004;
constexpr WORD kSrvrFlag_ServerMessages = 0x0008;
constexpr WORD kSrvrFlag_ServerSignature = 0x0010;
constexpr WORD kSrvrFlag_TCPIP = 0x0020;
constexpr WORD kSrvrFlag_ServerNotifications = 0x0040;
constexpr WORD kSrvrFlag_Reconnect = 0x0080;
constexpr WORD kSrvrFlag_DirectoryServices = 0x0100;
constexpr WORD kSrvrFlag_UTF8ServerName = 0x0200;
constexpr WORD kSrvrFlag_UUIDs = 0x0400;

// Network address tags.
constexpr BYTE kAddressTag_IPv4WithPort = 2;
constexpr BYTE kAddressTag_IPv6WithPort = 7;

void AppendPascal(bytes::Writer& out, const std::string& text) {
    const std::size_t length = text.size() < kMaxPascal ? text.size() : kMaxPascal;
    out.PascalString(text.data(), length);
}

}  // namespace

// Writes the status packet at `buffer` (at most `capacity` bytes) and
// returns its length, or 0 when it would not fit. `socket` decides
// whether IPv6 addresses are listed (INVALID_SOCKET: none); `session`
// names the session in log lines (null: none).
std::size_t afp_session::fill_in_status_packet(BYTE* buffer, std::size_t capacity, SOCKET socket,
                                               const afp_session* session) {
    const long id = session != nullptr ? static_cast<long>(session->mSessionID) : -1;
    AFPHostFacts& host = Installed<AFPHostFacts>::Get();
    std::vector<BYTE> packet;
    packet.reserve(1024);
    bytes::Writer out(&packet);

    // 1. Flags.
    WORD flags = kSrvrFlag_ChangeablePasswords | kSrvrFlag_ServerMessages | kSrvrFlag_ServerSignature |
                 kSrvrFlag_TCPIP | kSrvrFlag_UTF8ServerName;
    if (GetSupportCopyFile()) {
        flags |= kSrvrFlag_CopyFile;
    }
    if (!GetAllowSavePassword()) {
        flags |= kSrvrFlag_NoSavePassword;
    }
    if (GetServerNotificationTime() != 0) {
        flags |= kSrvrFlag_ServerNotifications;
    }
    if (GetServerSupportsAFP3Reconnect()) {
        flags |= kSrvrFlag_Reconnect;
    }
    const bool kerberos = IsKerberosLoginAllowed();
    if (kerberos) {
        flags |= kSrvrFlag_DirectoryServices;
    }
    if (GetSupportUUIDsAndACLs()) {
        flags |= kSrvrFlag_UUIDs;
    }
    QVLOG(AfpSession, Debug, "\t(0x%08lx) server status: supplied attributes: 0x%04hX\n", static_cast<unsigned long>(id),
          static_cast<unsigned short>(flags));
    out.Zeros(8);  // the four offsets, filled in below
    out.U16BE(flags);

    // 2. The server name in Mac Roman.
    const WString serverName = host.GetServerName();
    std::string macName;
    ConvertUnicodeToMacRoman(WStringView(serverName), macName);
    AppendPascal(out, macName);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) server status: supplied server name: %s\n", static_cast<unsigned long>(id),
          Utf16ToUtf8(serverName).c_str());

    // 3. Pad, then the offsets of the signature, the addresses, the
    // directory names and the UTF-8 name.
    if (out.Size() % 2 != 0) {
        out.U8(0);
    }
    const std::size_t signatureOffsetAt = out.Size();
    out.Zeros(8);
    ASSERT_LOG((out.Size()) < 256);
    if (out.Size() >= kFixedPartLimit) {
        return 0;
    }

    // 4. The machine type.
    out.PatchU16BE(0, static_cast<WORD>(out.Size()));
    AppendPascal(out, host.GetServerTypeString());

    // 5. The AFP versions.
    out.PatchU16BE(2, static_cast<WORD>(out.Size()));
    std::vector<std::string> versions;
    if (GetSupportAFP32()) {
        versions.push_back(kAFP32Version);
    }
    if (GetSupportAFP3()) {
        versions.push_back(GetAFP3Version());
    }
    versions.push_back("AFP2.2");
    out.U8(static_cast<BYTE>(versions.size()));
    for (const std::string& version : versions) {
        AppendPascal(out, version);
        QVLOG(AfpSession, Debug, "\t(0x%08lx) server status: supplied AFP version: %s\n",
              static_cast<unsigned long>(id), version.c_str());
    }

    // 6. The login methods.
    out.PatchU16BE(4, static_cast<WORD>(out.Size()));
    afp_session_login::OutputUAMs(&packet);

    // 7. The signature.
    out.PatchU16BE(signatureOffsetAt, static_cast<WORD>(out.Size()));
    BYTE signature[16] = {};
    host.GetServerSignature(signature);
    out.Bytes(signature, sizeof signature);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) server status: supplied server signature: (not shown)\n",
          static_cast<unsigned long>(id));

    // 8. The network addresses.
    out.PatchU16BE(signatureOffsetAt + 2, static_cast<WORD>(out.Size()));
    const std::size_t addressCountAt = out.Size();
    out.U8(0);
    std::size_t addressCount = 0;
    const WORD port = static_cast<WORD>(GetAFPTCPPort());
    QVLOG(AfpSession, Debug, "\t(0x%08lx) server status: supplied IPv4 Address(es):\n", static_cast<unsigned long>(id));
    for (DWORD address : host.GetServiceIPAddresses()) {
        if (addressCount == kMaxListEntries) {
            break;
        }
        // The service's addresses are kept in host order.
        BYTE bytes4[4];
        bytes::StoreU32BE(bytes4, address);
        out.U8(8);
        out.U8(kAddressTag_IPv4WithPort);
        out.Bytes(bytes4, 4);
        out.U16BE(port);
        ++addressCount;
        QVLOG(AfpSession, Debug, "\t\t%u.%u.%u.%u\n", bytes4[0], bytes4[1], bytes4[2], bytes4[3]);
    }
    if (GetIPv6Enabled() && socket != INVALID_SOCKET) {
        QVLOG(AfpSession, Debug, "\t(0x%08lx) server status: supplied IPv6 Address(es):\n",
              static_cast<unsigned long>(id));
        for (const SocketAddressIPv6& address : host.GetServiceIPv6Addresses()) {
            if (addressCount == kMaxListEntries) {
                break;
            }
            out.U8(20);
            out.U8(kAddressTag_IPv6WithPort);
            out.Bytes(address.mAddress, 16);
            out.U16BE(port);
            ++addressCount;
            SOCKADDR_STORAGE text{};
            text.ss_family = kAddressFamilyIPv6;
            std::memcpy(AsIPv6(&text)->sin6_addr, address.mAddress, 16);
            QVLOG(AfpSession, Debug, "\t\t%s\n", SocketAddressToStringA(text).c_str());
        }
    }
    packet[addressCountAt] = static_cast<BYTE>(addressCount);

    // 9. The directory names, offered with Kerberos logins.
    out.PatchU16BE(signatureOffsetAt + 4, static_cast<WORD>(out.Size()));
    if (kerberos) {
        std::vector<std::string> names;
        const std::string principal = GetAFPServerServiceName();
        if (!principal.empty()) {
            names.push_back(principal);
        } else {
            Installed<SecurityServices>::Get().GetDomainNames(&names);
        }
        if (names.size() > kMaxListEntries) {
            names.resize(kMaxListEntries);
        }
        out.U8(static_cast<BYTE>(names.size()));
        for (const std::string& name : names) {
            AppendPascal(out, name);
        }
    }

    // 10. The UTF-8 server name.
    out.PatchU16BE(signatureOffsetAt + 6, static_cast<WORD>(out.Size()));
    std::string utf8Name;
    if (!ConvertUTF16toUTF8(serverName.data(), serverName.size(), utf8Name)) {
        QVLOG(AfpSession, Warn, "afp_session::fill_in_status_packet - ConvertUTF16toUTF8 failed for string '%s'.\n",
              utf8Name.c_str());
    }
    if (utf8Name.size() > kMaxPascal) {
        utf8Name.resize(kMaxPascal);
    }
    out.U16BEString(utf8Name.data(), utf8Name.size());

    // 11. The icon and its mask.
    out.PatchU16BE(6, static_cast<WORD>(out.Size()));
    out.Bytes(afp_file_server::GetServerIcon(), 256);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) server status: supplied icon and mask\n", static_cast<unsigned long>(id));

    ASSERT_LOG((packet.size()) < 0xffff);
    if (packet.size() > capacity) {
        QVLOG(AfpSession, Error,
              "(0x%08lx) afp_session::fill_in_status_packet - the status packet (%lu bytes) does not fit its buffer "
              "(%lu bytes)\n",
              static_cast<unsigned long>(id), static_cast<unsigned long>(packet.size()),
              static_cast<unsigned long>(capacity));
        return 0;
    }
    std::memcpy(buffer, packet.data(), packet.size());
    return packet.size();
}

void afp_session::HandleGetStatus(DSIRequest* request) {
    const std::size_t length =
        fill_in_status_packet(request->Payload(), kDSIMaxRequestPayload, mConnection.current_socket(), this);
    send_reply_and_free_request(request, static_cast<DWORD>(length), length != 0 ? afpNoErr : afpMiscErr);
}
