// SID helpers over the platform's account lookups.
#include "Service/security/sid_helpers.h"

#include "Common/log_entry_points.h"
#include "platform/accounts.h"
#include "platform/win_errors.h"

const Sid& GetEveryonePSID() {
    static const Sid sEveryone = MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0});
    return sEveryone;
}

const Sid& GetAnonymousPSID() {
    QVLOG(AfpSecurity, Debug, "GetAnonymousPSID - entering\n");
    static const Sid sAnonymous = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_ANONYMOUS_LOGON_RID});
    QVLOG(AfpSecurity, Debug, "GetAnonymousPSID - exiting\n");
    return sAnonymous;
}

std::string FormatUUIDString(const std::uint8_t uuid[16]) {
    const unsigned first = static_cast<unsigned>(uuid[0]) | static_cast<unsigned>(uuid[1]) << 8 |
                           static_cast<unsigned>(uuid[2]) << 16 | static_cast<unsigned>(uuid[3]) << 24;
    const unsigned second = static_cast<unsigned>(uuid[4]) | static_cast<unsigned>(uuid[5]) << 8;
    const unsigned third = static_cast<unsigned>(uuid[6]) | static_cast<unsigned>(uuid[7]) << 8;
    return FormatA("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", first, second, third, uuid[8], uuid[9],
                   uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
}

std::string GetSIDDisplayString(const Sid& sid) {
    if (sid.empty() || !IsValidSid(sid)) {
        return "NULL SID";
    }
    WString name;
    WString domain;
    SID_NAME_USE use = SidTypeUnknown;
    std::string text;
    const DWORD error = LookupAccountSidW(sid, &name, &domain, &use);
    if (error == ERROR_SUCCESS) {
        text = Utf16ToUtf8(domain) + "\\" + Utf16ToUtf8(name);
    } else {
        text = FormatA("UNKNOWN (error = %ld) ", static_cast<long>(error));
    }
    text += " (" + FormatA("S-%d-%d", sid[0], sid[7]);
    for (std::size_t i = 0; i < GetSidSubAuthorityCount(sid); ++i) {
        text += FormatA("-%lu", static_cast<unsigned long>(GetSidSubAuthority(sid, i)));
    }
    return text + ")";
}

int GetSIDAccountType(const Sid& sid) {
    WString name;
    WString domain;
    SID_NAME_USE use = SidTypeUnknown;
    if (LookupAccountSidW(sid, &name, &domain, &use) != ERROR_SUCCESS) {
        return 0;
    }
    switch (use) {
    case SidTypeUser: return 1;
    case SidTypeGroup:
    case SidTypeAlias:
    case SidTypeWellKnownGroup: return 2;
    default:
        QVLOG(AfpSecurityACL, Warn, "Sid for %s is type %d\n", Utf16ToUtf8(name).c_str(), static_cast<int>(use));
        return 0;
    }
}

Sid GetSIDFromAccountNameW(const WString& name, bool refuseDomain, bool preferGroup) {
    Sid sid;
    WString domain;
    SID_NAME_USE use = SidTypeUnknown;
    if (name.empty() || LookupAccountNameW(name, preferGroup, &sid, &domain, &use) != ERROR_SUCCESS) {
        return {};
    }
    if (refuseDomain && use == SidTypeDomain) {
        return {};
    }
    return sid;
}

Sid GetSIDFromAccountNameA(const std::string& name, bool refuseDomain, bool preferGroup) {
    return GetSIDFromAccountNameW(Utf8ToUtf16(name), refuseDomain, preferGroup);
}

Sid CopyTokenUserSID(const TokenRef& token) {
    Sid sid;
    if (!token || !GetTokenUserSid(*token, &sid)) {
        return {};
    }
    return sid;
}

bool GetUserDomain(const WString& userName, WString* domain) {
    QVLOG(AfpSecurity, Debug, "GetUserDomain: entered\n");
    Sid sid;
    SID_NAME_USE use = SidTypeUnknown;
    // One call answers here; the Windows lookup needed a sizing call first.
    const DWORD error = LookupAccountNameW(userName, false, &sid, domain, &use);
    const bool found = error == ERROR_SUCCESS;
    if (found) {
        QVLOG(AfpSecurity, Debug, "LookupAccountNameW succeeded on 2nd try - domain = '%s'\n",
              Utf16ToUtf8(*domain).c_str());
    } else {
        QVLOG(AfpSecurity, Debug, "LookupAccountNameW failed on 2nd try\n");
    }
    QVLOG(AfpSecurity, Debug, "GetUserDomain: returning %d\n", found ? 1 : 0);
    return found;
}
