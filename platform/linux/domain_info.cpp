// LSA policy answers and domain controller location: registry settings,
// winbind's join state, DNS SRV records.
#include "platform/domain_info.h"

#include "platform/accounts.h"
#include "platform/linux/service_internal.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

namespace {

// Answers which domain this machine belongs to, which domains it trusts and which hosts are their
// controllers. Policy values in the registry come first; without a configured primary domain,
// winbind is asked through wbinfo, and a fixed workgroup name is the last resort. Controller
// lookups likewise prefer the configured list and turn to DNS SRV queries only when it yields no
// host. DnsNameOf links the two parts by turning a short domain name into the DNS name that both
// the list and the queries can use. No result is kept here between calls, so each call reads the
// settings again.
constexpr const char16_t* kWorkgroupDefault = u"WORKGROUP";
constexpr const char* kWbinfo = "/usr/bin/wbinfo";
// Where winbindd answers (winbind's client library takes another folder
// from WINBINDD_SOCKET_DIR, and so does this check); without it wbinfo has
// nothing to tell.
constexpr const char* kWinbindSocketFolder = "/run/samba/winbindd";

// An empty variable counts as unset. With the default folder the result is
// "/run/samba/winbindd/pipe".
std::string WinbindPipe() {
    const char* folder = std::getenv("WINBINDD_SOCKET_DIR");
    return std::string(folder != nullptr && folder[0] != '\0' ? folder : kWinbindSocketFolder) + "/pipe";
}

// Returns the value with its NULs still inside, since ReadPolicyList needs them as separators. A
// missing key or value, a type that is not text, or more than 65536 bytes gives no result.
std::optional<WString> ReadPolicyText(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDomainPolicyKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const WString wide = Utf8ToUtf16(name);
    DWORD type = 0;
    DWORD size = 0;
    // This first call has no buffer and only fetches the type and the size in bytes.
    LONG result = RegQueryValueExW(key, wide.c_str(), nullptr, &type, nullptr, &size);
    std::optional<WString> text;
    if (result == ERROR_SUCCESS && (type == REG_SZ || type == REG_MULTI_SZ || type == REG_EXPAND_SZ) &&
        size <= 65536) {
        std::vector<BYTE> bytes(size + 2, 0);
        result = RegQueryValueExW(key, wide.c_str(), nullptr, &type, bytes.data(), &size);
        if (result == ERROR_SUCCESS) {
            // The length comes from the second call, so a value that shrank in between is still
            // read correctly. An odd trailing byte is dropped: 7 bytes give 3 characters, and 6
            // bytes are copied.
            WString value(size / 2, u'\0');
            std::memcpy(value.data(), bytes.data(), value.size() * 2);
            text = value;
        }
    }
    RegCloseKey(key);
    return text;
}

// A REG_SZ up to its first NUL.
std::optional<WString> ReadPolicyString(const char* name) {
    auto text = ReadPolicyText(name);
    if (text) {
        const std::size_t end = text->find(u'\0');
        if (end != WString::npos) {
            text->resize(end);
        }
    }
    return text;
}

// Splits at NULs and stops at the first empty item, which is how a REG_MULTI_SZ ends: "A", NUL,
// "B", NUL, NUL gives A and B. A plain REG_SZ gives a list of one.
std::vector<WString> ReadPolicyList(const char* name) {
    std::vector<WString> list;
    const auto text = ReadPolicyText(name);
    if (!text) {
        return list;
    }
    std::size_t start = 0;
    while (start < text->size()) {
        const std::size_t end = text->find(u'\0', start);
        const WString item = text->substr(start, end == WString::npos ? WString::npos : end - start);
        if (item.empty()) {
            break;
        }
        list.push_back(item);
        if (end == WString::npos) {
            break;
        }
        start = end + 1;
    }
    return list;
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// winbind's view of the domain this machine is joined to.
std::optional<DomainInfo> JoinStateFromWinbind() {
    // Both checks are cheap and spare starting a process that could not answer.
    if (access(kWbinfo, X_OK) != 0 || access(WinbindPipe().c_str(), F_OK) != 0) {
        return std::nullopt;
    }
    std::string own;
    if (RunServiceCommand({kWbinfo, "--own-domain"}, &own) != 0) {
        return std::nullopt;
    }
    own = Trim(own);
    if (own.empty() || own == "(null)") {
        return std::nullopt;
    }
    DomainInfo info;
    info.mName = Utf8ToUtf16(own);
    std::string details;
    // The details are optional: when this command fails, the domain is still returned with its
    // name alone.
    if (RunServiceCommand({kWbinfo, "--domain-info=" + own}, &details) == 0) {
        std::istringstream lines(details);
        std::string line;
        while (std::getline(lines, line)) {
            // Splitting at the first colon leaves later ones in the value, and Trim removes the
            // padding around both parts.
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string field = Trim(line.substr(0, colon));
            const std::string value = Trim(line.substr(colon + 1));
            if (field == "Alt_Name") {
                info.mDnsName = Utf8ToUtf16(value);
            } else if (field == "SID") {
                Sid sid;
                if (ConvertStringSidToSidA(value, &sid)) {
                    info.mSid = sid;
                }
            }
        }
    }
    // A domain of the machine itself (a stand-alone Samba) is no primary
    // domain.
    if (EqualsIgnoreCase(info.mName, GetAccountDomainName())) {
        return std::nullopt;
    }
    return info;
}

// "NETBIOS;dns.name;S-1-5-21-..." (the last two may be missing).
DomainInfo ParseTrust(const WString& entry) {
    DomainInfo info;
    std::vector<WString> fields;
    std::size_t start = 0;
    // Empty fields are kept so that positions hold: "CORP;;S-1-5-21-1" has an empty DNS name and
    // its SID still in third place. At least one field is pushed even for an empty entry, so
    // fields[0] below exists.
    while (true) {
        const std::size_t end = entry.find(u';', start);
        fields.push_back(entry.substr(start, end == WString::npos ? WString::npos : end - start));
        if (end == WString::npos) {
            break;
        }
        start = end + 1;
    }
    info.mName = fields[0];
    if (fields.size() > 1) {
        info.mDnsName = fields[1];
    }
    if (fields.size() > 2) {
        Sid sid;
        // A SID that does not parse leaves the SID unset; the trust itself is kept.
        if (ConvertStringSidToSidA(Utf16ToUtf8(fields[2]), &sid)) {
            info.mSid = sid;
        }
    }
    return info;
}

// The DNS name of a domain given by either name; the name itself when no
// configured domain knows it.
std::string DnsNameOf(const WString& domain) {
    std::vector<DomainInfo> known = LsaEnumerateTrustedDomains();
    DomainInfo primary;
    if (LsaQueryPrimaryDomain(&primary)) {
        // The primary domain goes to the front so that it wins when a trust carries the same name.
        known.insert(known.begin(), primary);
    }
    for (const DomainInfo& info : known) {
        // A domain without a DNS name, such as the default workgroup, cannot answer the question
        // and is passed over.
        if (!info.mDnsName.empty() && (EqualsIgnoreCase(info.mName, domain) || EqualsIgnoreCase(info.mDnsName, domain))) {
            return Utf16ToUtf8(info.mDnsName);
        }
    }
    return Utf16ToUtf8(domain);
}

// The configured controllers of a domain (by NetBIOS or DNS name).
std::vector<std::string> ConfiguredControllers(const WString& domain) {
    const std::string dnsName = DnsNameOf(domain);
    for (const WString& entry : ReadPolicyList("DomainControllers")) {
        const std::size_t equals = entry.find(u'=');
        if (equals == WString::npos) {
            continue;
        }
        const WString name = entry.substr(0, equals);
        // An entry may be keyed by the name asked for or by its DNS name. A lookup of "CORP" thus
        // finds "corp.example=dc1,dc2" when a known domain links the two names.
        if (!EqualsIgnoreCase(name, domain) && !EqualsIgnoreCaseA(Utf16ToUtf8(name), dnsName)) {
            continue;
        }
        std::vector<std::string> hosts;
        std::string list = Utf16ToUtf8(entry.substr(equals + 1));
        std::size_t start = 0;
        // The start may equal the length after a trailing comma: "dc1," leaves an empty last
        // piece, which is skipped.
        while (start <= list.size()) {
            const std::size_t comma = list.find(',', start);
            const std::string host = Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!host.empty()) {
                hosts.push_back(host);
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        // The first matching entry decides; a later one for the same domain is not consulted, even
        // if this list is empty.
        return hosts;
    }
    return {};
}

struct SrvRecord {
    unsigned mPriority = 0;
    unsigned mWeight = 0;
    std::string mTarget;
};

// Points the resolver at the configured server, when there is one.
bool ApplyConfiguredServer(res_state state) {
    // Without the setting this succeeds and leaves the servers found by res_ninit in place.
    const auto configured = ReadPolicyString("DNSServer");
    if (!configured || configured->empty()) {
        return true;
    }
    std::string text = Utf16ToUtf8(*configured);
    unsigned port = 53;
    // Text ending in ":5353" gives port 5353 and keeps what stands before the colon; without a
    // colon the port stays 53.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        port = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
        text.resize(colon);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A port that is not a number parses as 0 and is refused here. The host must be a dotted IPv4
    // address, because inet_pton resolves no names.
    if (port == 0 || port > 65535 || inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        return false;
    }
    state->nsaddr_list[0] = address;
    // With a count of one, the resolver asks the configured server and none of the system's own.
    state->nscount = 1;
    return true;
}

}  // namespace

std::vector<std::string> GetConfiguredDomainControllers(const WString& domain) { return ConfiguredControllers(domain); }

// Returns true even when the SID cannot be had; callers must check whether mSid is empty.
bool LsaQueryAccountDomain(DomainInfo* info) {
    info->mName = GetAccountDomainName();
    info->mDnsName.clear();
    info->mSid.clear();
    Sid sid;
    if (GetAccountDomainSid(&sid) == ERROR_SUCCESS) {
        info->mSid = sid;
    }
    return true;
}

// Tries the registry, then winbind, then the default workgroup, and so returns true on every path.
// A caller recognises the bare workgroup by its empty SID and DNS name, as
// DsGetDcNameGlobalCatalog does.
bool LsaQueryPrimaryDomain(DomainInfo* info) {
    *info = DomainInfo();
    const auto name = ReadPolicyString("PrimaryDomain");
    if (name && !name->empty()) {
        info->mName = *name;
        info->mDnsName = ReadPolicyString("PrimaryDomainDnsName").value_or(WString());
        const auto sidText = ReadPolicyString("PrimaryDomainSid");
        Sid sid;
        if (sidText && ConvertStringSidToSidA(Utf16ToUtf8(*sidText), &sid)) {
            info->mSid = sid;
        }
        return true;
    }
    if (const auto joined = JoinStateFromWinbind()) {
        *info = *joined;
        return true;
    }
    info->mName = kWorkgroupDefault;
    return true;
}

std::vector<DomainInfo> LsaEnumerateTrustedDomains() {
    std::vector<DomainInfo> trusts;
    for (const WString& entry : ReadPolicyList("TrustedDomains")) {
        DomainInfo info = ParseTrust(entry);
        // The name is the only required field, so an entry such as ";corp.example" is dropped.
        if (!info.mName.empty()) {
            trusts.push_back(info);
        }
    }
    return trusts;
}

// Fills the targets in order of preference. ERROR_SUCCESS guarantees at least one target, and
// callers rely on that when they take front().
DWORD QuerySrvTargets(const std::string& name, std::vector<std::string>* targets) {
    targets->clear();
    struct __res_state state {};
    if (res_ninit(&state) != 0) {
        return ERROR_NETWORK_UNREACHABLE;
    }
    // A two-second base timeout and two tries limit how long a caller waits for a silent server.
    state.retrans = 2;
    state.retry = 2;
    if (!ApplyConfiguredServer(&state)) {
        res_nclose(&state);
        return ERROR_INVALID_PARAMETER;
    }
    unsigned char answer[8192];
    const int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    // The resolver's error lives in the state, so it is saved before the state is closed.
    const int herror = state.res_h_errno;
    res_nclose(&state);
    if (length < 0) {
        // A name that does not exist or has no SRV records means there is no controller; other
        // failures are put down to the network.
        return herror == HOST_NOT_FOUND || herror == NO_DATA ? NERR_DCNotFound : ERROR_NETWORK_UNREACHABLE;
    }
    ns_msg message;
    if (ns_initparse(answer, length, &message) != 0) {
        return NERR_DCNotFound;
    }
    std::vector<SrvRecord> records;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record;
        // The answer may hold other record types, such as aliases. Seven bytes are the least an
        // SRV record can have: two each for priority, weight and port, and one for the target
        // name.
        if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_srv ||
            ns_rr_rdlen(record) < 7) {
            continue;
        }
        const unsigned char* data = ns_rr_rdata(record);
        SrvRecord srv;
        // The numbers are big-endian: the bytes 1 and 4 give 1 * 256 + 4 = 260. The port in bytes
        // 4 and 5 is not read.
        srv.mPriority = static_cast<unsigned>(data[0] << 8 | data[1]);
        srv.mWeight = static_cast<unsigned>(data[2] << 8 | data[3]);
        char target[NS_MAXDNAME];
        // The name starts after the six fixed bytes. Decoding takes the whole message because a
        // compressed name may point back into it.
        if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0) {
            continue;
        }
        srv.mTarget = target;
        // A target of "." is the SRV way of saying that the service is not offered.
        if (!srv.mTarget.empty() && srv.mTarget != ".") {
            records.push_back(srv);
        }
    }
    // Lower priority goes first, then higher weight: (0,10), (10,99), (0,50) become (0,50),
    // (0,10), (10,99). The stable sort keeps the answer's order for equal records.
    std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
        return a.mPriority != b.mPriority ? a.mPriority < b.mPriority : a.mWeight > b.mWeight;
    });
    for (const SrvRecord& record : records) {
        targets->push_back(record.mTarget);
    }
    return targets->empty() ? NERR_DCNotFound : ERROR_SUCCESS;
}

// Gives the controller with two leading backslashes, so the host dc1 becomes \\dc1. The output is
// written only on success.
DWORD NetGetDCName(const WString& domain, WString* controller) {
    if (domain.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::vector<std::string> configured = ConfiguredControllers(domain);
    if (!configured.empty()) {
        *controller = u"\\\\" + Utf8ToUtf16(configured.front());
        return ERROR_SUCCESS;
    }
    std::vector<std::string> targets;
    const DWORD error = QuerySrvTargets("_ldap._tcp.dc._msdcs." + DnsNameOf(domain), &targets);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *controller = u"\\\\" + Utf8ToUtf16(targets.front());
    return ERROR_SUCCESS;
}

DWORD DsGetDcNameGlobalCatalog(std::string* domain, std::string* controller) {
    DomainInfo primary;
    // A machine in a mere workgroup has neither SID nor DNS name and is turned away here. A domain
    // with only a SID goes on under its short name.
    if (!LsaQueryPrimaryDomain(&primary) || (primary.mSid.empty() && primary.mDnsName.empty())) {
        return ERROR_NO_SUCH_DOMAIN;
    }
    const WString name = primary.mDnsName.empty() ? primary.mName : primary.mDnsName;
    const std::string dnsName = Utf16ToUtf8(name);
    // Looked up by the short name, which also finds entries keyed by the DNS name when the primary
    // domain has one.
    const std::vector<std::string> configured = ConfiguredControllers(primary.mName);
    if (!configured.empty()) {
        *domain = dnsName;
        *controller = "\\\\" + configured.front();
        return ERROR_SUCCESS;
    }
    std::vector<std::string> targets;
    const DWORD error = QuerySrvTargets("_gc._tcp." + dnsName, &targets);
    if (error != ERROR_SUCCESS) {
        // Only "no controller found" is reworded for the caller; network and configuration errors
        // pass through unchanged.
        return error == NERR_DCNotFound ? ERROR_NO_SUCH_DOMAIN : error;
    }
    *domain = dnsName;
    *controller = "\\\\" + targets.front();
    return ERROR_SUCCESS;
}
