// FPLogin, FPLoginExt and FPGetAuthMethods: the version, the method and the
// user and domain names; the first step of each login method.
#include "Service/afp/login/afp_session_login.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/DomainNameCache.h"
#include "Service/security/account_directory.h"
#include "Service/security/account_mapping.h"
#include "Service/security/guest_token.h"
#include "Service/security/security_services.h"
#include "Service/security/sid_helpers.h"
#include "platform/clock.h"
#include "platform/system_info.h"
#include "platform/win_errors.h"

#include <openssl/crypto.h>

#include <cstring>
#include <strings.h>

namespace {

// A method's code is its index in this table: GetLoginUAMName indexes with the code and
// GetLoginUAMCode returns the index. The order must therefore agree with the eUAM_ constants the
// switches below compare against. A name put in the middle would shift the codes of those after
// it.
const char* const kUAMNames[] = {
    "No User Authent", "Cleartxt Passwrd", "Microsoft V1.0", "Randnum exchange", "2-Way Randnum exchange",
    "DHCAST128",       "DHX2",             "Client Krb v2",  "Recon1",
};
constexpr std::size_t kUAMCount = sizeof(kUAMNames) / sizeof(kUAMNames[0]);

// The backslash as FPLoginExt's UTF-8 names carry it once the NTFS-illegal
// characters were encoded.
char16_t EncodedBackslash() {
    // The encoder changes a string in place, so a one-character string is encoded and its first
    // unit taken. Deriving the value keeps it equal to what the encoder puts into names.
    WString text = u"\\";
    EncodeNTFSIllegalCharsInString(text, 0);
    return text[0];
}

// Moves the reader to an even offset: 17 becomes 18, while 18 stays and consumes nothing. False
// means that the padding byte was needed but could not be skipped.
bool PadToEven(bytes::Reader& reader) { return reader.Offset() % 2 == 0 || reader.Skip(1); }

}  // namespace

// A code past the end of the table gives an empty string rather than null, so the result can go
// straight to strlen.
const char* GetLoginUAMName(BYTE code) { return code < kUAMCount ? kUAMNames[code] : ""; }

// The name comes from a length-counted string with no terminating NUL, so the lengths are compared
// first and strncasecmp is bounded by them. Case is ignored: "dhx2" with length 4 gives 6. Being
// in the table does not mean that a method can be used; ParseLoginUserName decides that.
BYTE GetLoginUAMCode(const BYTE* name, std::size_t length) {
    for (std::size_t i = 0; i < kUAMCount; ++i) {
        if (std::strlen(kUAMNames[i]) == length &&
            strncasecmp(kUAMNames[i], reinterpret_cast<const char*>(name), length) == 0) {
            return static_cast<BYTE>(i);
        }
    }
    return eUAM_Unknown;
}

afp_session_login::afp_session_login(DWORD sessionID) : mSessionID(sessionID) {}

afp_session_login::~afp_session_login() {
    // The key is wiped with OPENSSL_cleanse because a plain memset just before the object goes
    // away may be optimised out.
    FreeDHXLoginState(mDHXLoginState);
    OPENSSL_cleanse(mSessionKey, sizeof(mSessionKey));
}

// Ownership passes to the caller and the member is left empty, so a second call gives null unless
// a new instance was stored in between.
std::unique_ptr<PerformanceInstance> afp_session_login::TakeNewPerformanceInstance() {
    return std::move(mNewPerformanceInstance);
}

// Appends a count byte and then one Pascal string for each method offered. The count is known only
// at the end, so a zero holds its place and is overwritten. The place is kept as an index, not a
// pointer, because the vector may move its storage as it grows.
void afp_session_login::OutputUAMs(std::vector<BYTE>* out) {
    bytes::Writer writer(out);
    const std::size_t countAt = writer.Size();
    writer.U8(0);
    BYTE count = 0;
    auto offer = [&](BYTE code) {
        const char* name = GetLoginUAMName(code);
        writer.PascalString(name, std::strlen(name));
        ++count;
        QVLOG(AfpSession, Debug, "OutputUAMs: supplied UAM: %s\n", name);
    };
    if (GetAllowClearTextLogin()) {
        offer(eUAM_CleartxtPasswrd);
    }
    // Offered without looking at the guest setting; ParseLoginUserName checks that setting and the
    // guest token when the method is used.
    offer(eUAM_NoUserAuthent);
    if (GetAllowEncryptedLogin()) {
        offer(eUAM_DHCAST128);
    }
    // Both settings are needed, and ParseLoginUserName tests the same pair. A change to one
    // condition belongs in the other too, or the offer and the answer will disagree.
    if (GetAllowKerberosLogin() && GetSupportAFP3()) {
        offer(eUAM_ClientKrbV2);
    }
    if (GetServerSupportsAFP3Reconnect() && GetServerSupportsReconnectUAM()) {
        offer(eUAM_Recon1);
    }
    (*out)[countAt] = count;
}

// With Kerberos logins off, the command is answered as not implemented before its bytes are looked
// at. Otherwise the client's 16-bit flags are sent back unchanged, followed by the method list.
AFPLoginReply afp_session_login::do_afp_getauthmethods(const BYTE* request, std::size_t length) {
    AFPLoginReply reply;
    bytes::Reader reader(request, length);
    WORD flags = 0;
    if (!GetAllowKerberosLogin()) {
        reply.mNotImplemented = true;
        reply.mResult = afpCallNotSupported;
        return reply;
    }
    if (!reader.Skip(2) || !reader.U16BE(&flags)) {
        reply.mResult = afpParmErr;
        return reply;
    }
    bytes::Writer writer(&reply.mData);
    writer.U16BE(flags);
    OutputUAMs(&reply.mData);
    return reply;
}

// Looks ahead at a command without changing the session. A cleartext login carries its password in
// the login command itself, so that request is parsed as far as the method name. A continue
// command does not name its method, so the one do_afp_login stored in m_login_uam decides.
bool afp_session_login::CommandChecksPassword(const BYTE* request, std::size_t length) const {
    if (length < 1) {
        return false;
    }
    switch (request[0]) {
        case kAFPLoginCommand:
        case kAFPLoginExtCommand: {
            bytes::Reader reader(request, length);
            const BYTE* version = nullptr;
            std::size_t versionLength = 0;
            const BYTE* uam = nullptr;
            std::size_t uamLength = 0;
            // The skip is the same as in do_afp_login: four bytes before the version in the
            // extended command, one in the plain one. A request too short to parse answers false
            // here, and do_afp_login then rejects it itself.
            return reader.Skip(request[0] == kAFPLoginExtCommand ? 4 : 1) &&
                   reader.PascalString(&version, &versionLength) && reader.PascalString(&uam, &uamLength) &&
                   GetLoginUAMCode(uam, uamLength) == eUAM_CleartxtPasswrd;
        }
        case kAFPLoginContCommand: return m_login_uam == eUAM_DHCAST128 || m_login_uam == eUAM_Recon1;
        default: return false;
    }
}

// do_afp_login calls this only once the version has been accepted. A request refused earlier, for
// a bad version or a scheduled shutdown, leaves the session's present login as it was.
void afp_session_login::ClearUser() {
    // A session that logs in again is no longer logged in as the earlier
    // user: until the new exchange completes the gate refuses its commands.
    // (Left logged in without a token, a failed second login would leave
    // the session's commands running as the service.)
    m_logged_in = false;
    m_impersonation_token.reset();
    FreeDHXLoginState(mDHXLoginState);
    // LoginWithUAM makes a new state only when this pointer is null, so leaving the freed pointer
    // here would have the next DHCAST128 login use released memory.
    mDHXLoginState = nullptr;
    mKerberos.reset();
    m_is_guest = false;
    mHasExpiredPassword = false;
    mWarnOfPasswordExpiration = false;
    mSecondsUntilExpiration = 0;
    mUserSID.clear();
    mUserUUID = AFPUUID{};
    m_user_id = 0;
    m_group_id = 0;
    mUserHomeDir.clear();
    // A credential belongs to the identity it was issued to or presented
    // for: kept across a new login it would let a Recon1 login elsewhere
    // take over this session's new token.
    mReconnectCredential.reset();
    // So does what an earlier attempt authenticated with: left here, a
    // refused Kerberos attempt's ticket would go into the credentials of
    // a later password login in place of its password.
    OPENSSL_cleanse(mKerberosTicket.data(), mKerberosTicket.size());
    // clear() only sets the size to zero and leaves the bytes in the buffer, so the wipe has to
    // come first, while size() still covers them.
    mKerberosTicket.clear();
    OPENSSL_cleanse(mEncryptedPassword.data(), mEncryptedPassword.size());
    mEncryptedPassword.clear();
    mRecon1Pending = false;
    OPENSSL_cleanse(mRecon1HashKey, sizeof(mRecon1HashKey));
}

// Runs the first step of a login: version, method, names, then the method's own data, all through
// one reader whose position carries over from step to step. The result selects the ending:
// afpNoErr marks the session logged in, afpAuthContinue leaves the exchange open for a continue
// command, kAFPLoginHeld asks the caller to run the request again, and anything else is a counted
// failure with no data.
AFPLoginReply afp_session_login::do_afp_login(const BYTE* request, std::size_t length, bool isExt) {
    AFPLoginReply reply;
    bytes::Reader reader(request, length);
    const BYTE* version = nullptr;
    std::size_t versionLength = 0;
    const BYTE* uam = nullptr;
    std::size_t uamLength = 0;
    if (!reader.Skip(isExt ? 4 : 1) || !reader.PascalString(&version, &versionLength)) {
        reply.mResult = afpParmErr;
        IncrementGlobalPerformanceCounter32(ePerfCounter_FailedLogons);
        return reply;
    }
    const std::string versionText(reinterpret_cast<const char*>(version), versionLength);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) client requested AFP version ('%s')\n", static_cast<unsigned long>(mSessionID),
          versionText.c_str());
    if (GetScheduledSuspend().RefusesLogins()) {
        QVLOG(AfpSession, Warn,
              "\t(0x%08lx) server is scheduled to shutdown and is no longer accepting new sessions - returning "
              "afpServerGoingDown\n",
              static_cast<unsigned long>(mSessionID));
        reply.mResult = afpServerGoingDown;
        IncrementGlobalPerformanceCounter32(ePerfCounter_FailedLogons);
        return reply;
    }
    if (!reader.PascalString(&uam, &uamLength)) {
        reply.mResult = afpParmErr;
        IncrementGlobalPerformanceCounter32(ePerfCounter_FailedLogons);
        return reply;
    }
    const std::string uamText(reinterpret_cast<const char*>(uam), uamLength);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) client requested UAM ('%s')\n", static_cast<unsigned long>(mSessionID),
          uamText.c_str());

    // AFP 2.2 is accepted whatever the settings, while 3.1 and 3.2 each depend on a setting of
    // their own. A version that is switched off falls through to the same afpBadVersNum as an
    // unknown one.
    if (EqualsIgnoreCaseA(versionText, "AFP2.2")) {
        m_is_afp3 = false;
        QVLOG(AfpSession, Debug, "\t(0x%08lx) AFP 2.2\n", static_cast<unsigned long>(mSessionID));
    } else if (EqualsIgnoreCaseA(versionText, "AFP3.1") && GetSupportAFP3()) {
        m_is_afp3 = true;
        QVLOG(AfpSession, Debug, "\t(0x%08lx) AFP 3.1\n", static_cast<unsigned long>(mSessionID));
    } else if (EqualsIgnoreCaseA(versionText, "AFP3.2") && GetSupportAFP32()) {
        m_is_afp3 = true;
        QVLOG(AfpSession, Debug, "\t(0x%08lx) AFP 3.2\n", static_cast<unsigned long>(mSessionID));
    } else {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) bad AFP version request - rejecting\n",
              static_cast<unsigned long>(mSessionID));
        reply.mResult = afpBadVersNum;
        IncrementGlobalPerformanceCounter32(ePerfCounter_FailedLogons);
        return reply;
    }

    // A new login starts over: what an earlier attempt left goes.
    ClearUser();
    // Cleared so that a failure which sets no delay of its own does not send the delay of an
    // earlier attempt.
    mFailureDelayMs = 0;
    // Kept in a member because later continue commands depend on it. An unknown method is not
    // refused on this line but by the default case of ParseLoginUserName.
    m_login_uam = GetLoginUAMCode(uam, uamLength);
    reply.mResult = ParseLoginUserName(reader, isExt);
    if (reply.mResult == afpNoErr) {
        reply.mResult = LoginWithUAM(reader, &reply.mData);
    }
    // A held login is neither a success nor a failure yet, so it returns before the failure
    // counter and MarkLoggedIn. The whole request is parsed again later, so the steps above must
    // be repeatable.
    if (reply.mResult == kAFPLoginHeld) {
        // Run again from the start once the wait is over.
        reply.mData.clear();
        reply.mHoldMs = mHoldMs;
        return reply;
    }
    // A method may have filled part of the reply before it failed; those bytes are dropped so that
    // an error goes out without data.
    if (reply.mResult != afpNoErr && reply.mResult != afpAuthContinue) {
        reply.mData.clear();
        reply.mFailureDelayMs = mFailureDelayMs;
    }
    QVLOG(AfpSession, Debug, "\t(0x%08lx) reply sent\n", static_cast<unsigned long>(mSessionID));
    if (reply.mResult == afpNoErr) {
        MarkLoggedIn();
    } else if (reply.mResult != afpAuthContinue) {
        IncrementGlobalPerformanceCounter32(ePerfCounter_FailedLogons);
    }
    return reply;
}

// Checks that the requested method is allowed before reading its names, since a client can ask for
// one that OutputUAMs did not offer. Methods that are in the name table but have no case here,
// such as DHX2, end in afpBadUAM.
AFPResult afp_session_login::ParseLoginUserName(bytes::Reader& reader, bool isExt) {
    switch (m_login_uam) {
        case eUAM_NoUserAuthent:
            // A guest login needs both the setting and a usable token. No name is read from the
            // request, so a fixed one serves for the log and administration.
            if (!GetAllowGuest() || !GetAFPGuestToken()) {
                return afpParmErr;
            }
            mLogAndAdminUserName = u"Guest";
            return afpNoErr;
        case eUAM_CleartxtPasswrd:
            if (!GetAllowClearTextLogin()) {
                return afpParmErr;
            }
            return ParseUserAndDomain(reader, isExt);
        case eUAM_DHCAST128:
            // A method switched off is refused, not only left unoffered.
            if (!GetAllowEncryptedLogin()) {
                QVLOG(AfpSession, Warn, "\t(0x%08lx) DHCAST128 logins are switched off\n",
                      static_cast<unsigned long>(mSessionID));
                return afpBadUAM;
            }
            return ParseUserAndDomain(reader, isExt);
        case eUAM_ClientKrbV2:
            if (!GetAllowKerberosLogin() || !GetSupportAFP3()) {
                QVLOG(AfpSession, Warn, "\t(0x%08lx) Kerberos logins are switched off\n",
                      static_cast<unsigned long>(mSessionID));
                return afpBadUAM;
            }
            return ParseKerberosNames(reader);
        case eUAM_Recon1:
            if (!GetServerSupportsAFP3Reconnect()) {
                return afpBadUAM;
            }
            return ParseUserAndDomain(reader, isExt);
        default: return afpBadUAM;
    }
}

// Reads the name, splits off or supplies a domain, checks a single domain for a controller, and
// stores the result in mAuthUserName and mAuthDomainName. "corp\anna" ends as user "anna", domain
// "CORP". On success the reader stands at the method's own data.
AFPResult afp_session_login::ParseUserAndDomain(bytes::Reader& reader, bool isExt) {
    WString text;
    if (!isExt) {
        const BYTE* name = nullptr;
        std::size_t nameLength = 0;
        if (!reader.PascalString(&name, &nameLength)) {
            return afpParmErr;
        }
        for (std::size_t i = 0; i < nameLength; ++i) {
            text.push_back(MacRomanByteToUnicode(name[i]));
        }
        ConvertToPrecomposed(text);
    } else {
        BYTE type = 0;
        if (!reader.U8(&type)) {
            return afpParmErr;
        }
        // Type 3 is read as UTF-8; any other type is taken as MacRoman.
        const bool read = type == 3 ? GetAFPUTF8Name(reader, text) : GetAFPMacRomanName(reader, text);
        // The path type and an empty path follow the name.
        if (!read || !reader.Skip(3)) {
            return afpParmErr;
        }
    }
    // The method's data start at an even offset counted from the start of the request. Without
    // this step, a name ending at an odd offset would shift the password or key that LoginWithUAM
    // reads by one byte.
    if (!PadToEven(reader)) {
        return afpParmErr;
    }

    // The first backslash splits, so "A\B\c" gives domain "A" and user "B\c". The encoded form is
    // tried only for the extended command, and only when no plain backslash was found.
    std::size_t split = text.find(u'\\');
    if (isExt && split == WString::npos) {
        split = text.find(EncodedBackslash());
    }
    WString domain;
    WString user = text;
    // A leading backslash counts as a domain given but empty: "\anna" does not take the default
    // domains.
    if (split != WString::npos) {
        domain = text.substr(0, split);
        user = text.substr(split + 1);
    } else {
        // The default may be a list of NUL-separated domains, where a NUL in first place means an
        // empty list. The list is kept whole in the domain; the joined form is only for the log.
        const WString defaults = GetDefaultDomainName();
        if (!defaults.empty() && defaults[0] != u'\0') {
            domain = defaults;
            WString joined;
            JoinMultiString(defaults, joined);
            QVLOG(AfpSession, Debug, "\t(0x%08lx) default domain(s): '%s'\n", static_cast<unsigned long>(mSessionID),
                  Utf16ToUtf8(joined).c_str());
        }
    }
    if (user.empty()) {
        return afpParmErr;
    }
    // Only a single domain is checked; a list passes through as it is. This computer's own name
    // becomes ".", the local account database, which needs no controller. A domain without a
    // controller, or no cache to ask, refuses the login here before any password is tried.
    if (!domain.empty() && !IsMultiString(domain)) {
        if (EqualsIgnoreCase(domain, Utf8ToUtf16(GetLocalComputerName()))) {
            domain = u".";
            QVLOG(AfpSession, Debug, "\t(0x%08lx) no domain controller\n", static_cast<unsigned long>(mSessionID));
        } else if (domain != u".") {
            QVLOG(AfpSession, Debug, "\t(0x%08lx) checking for domain controller...\n",
                  static_cast<unsigned long>(mSessionID));
            CDomainNameCache* cache = GetDomainNameCache();
            WString controller;
            const DWORD error = cache != nullptr ? cache->getDomainControllerName(domain, &controller)
                                                 : static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN);
            if (error != ERROR_SUCCESS) {
                QVLOG(AfpSession, Warn,
                      "\t(0x%08lx) do_afp_loginext: call to GetDomainControllerName('%s') failed (%ld)\n",
                      static_cast<unsigned long>(mSessionID), Utf16ToUtf8(domain).c_str(), static_cast<long>(error));
                return afpParmErr;
            }
            QVLOG(AfpSession, Debug, "\t(0x%08lx) found domain controller ok\n",
                  static_cast<unsigned long>(mSessionID));
        }
    }
    mAuthUserName = user;
    mAuthDomainName = domain;
    // Runs only when no domain is known. The name is searched as an account first, then as a
    // display name, which replaces mAuthUserName before the second search. If both fail, the login
    // goes on with an empty domain.
    if (GetLookupUnspecifiedDomain() && mAuthDomainName.empty()) {
        WString found;
        if (GetUserDomain(mAuthUserName, &found)) {
            mAuthDomainName = found;
        } else if (LookupUserNameAsDisplayName() && GetUserDomain(mAuthUserName, &found)) {
            mAuthDomainName = found;
        }
    }
    // Comes after the search so that it sees the final names. It also changes mAuthDomainName, so
    // the log lines below show the uppercase form.
    SetLogAndAdminUserName(mAuthDomainName, mAuthUserName);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) login\n", static_cast<unsigned long>(mSessionID));
    WString joined;
    JoinMultiString(mAuthDomainName, joined);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) domain is '%s'\n", static_cast<unsigned long>(mSessionID),
          Utf16ToUtf8(joined).c_str());
    QVLOG(AfpSession, Debug, "\t(0x%08lx) user is '%s'\n", static_cast<unsigned long>(mSessionID),
          Utf16ToUtf8(mAuthUserName).c_str());
    return afpNoErr;
}

// On success mAuthUserName is replaced by the account name found; on failure it is left alone. The
// directory is queried only once its services are initialised.
bool afp_session_login::LookupUserNameAsDisplayName() {
    std::string account;
    if (!IsDirectoryServicesInitialized() || !GetSAMAccountFromDisplayName(Utf16ToUtf8(mAuthUserName), &account)) {
        return false;
    }
    QVLOG(AfpSession, Debug, "Found %s as samAccount for %s\n", account.c_str(), Utf16ToUtf8(mAuthUserName).c_str());
    QVLOG(AfpSession, Debug,
          "(0x%08lx) GetUserDomain failed but checking again after looking up user name as a display name\n",
          static_cast<unsigned long>(mSessionID));
    mAuthUserName = Utf8ToUtf16(account);
    return true;
}

// User and realm must both carry type 3. A missing or different type gives afpBadUAM, an
// unreadable name afpParmErr. No padding is skipped afterwards, because the first Kerberos step
// reads nothing more from the request.
AFPResult afp_session_login::ParseKerberosNames(bytes::Reader& reader) {
    BYTE type = 0;
    WString user;
    if (!reader.U8(&type) || type != 3) {
        QVLOG(AfpSession, Warn, "(0x%08lx) **** Bad Kerberos User Type  ****\n", static_cast<unsigned long>(mSessionID));
        return afpBadUAM;
    }
    if (!GetAFPUTF8Name(reader, user)) {
        return afpParmErr;
    }
    WString realm;
    if (!reader.U8(&type) || type != 3) {
        QVLOG(AfpSession, Warn, "(0x%08lx) **** Bad Kerberos Realm Type  ****\n",
              static_cast<unsigned long>(mSessionID));
        return afpBadUAM;
    }
    if (!GetAFPUTF8Name(reader, realm)) {
        return afpParmErr;
    }
    // Only the last label is cut: "CORP.EXAMPLE.COM" becomes "CORP.EXAMPLE", and a realm without a
    // dot stays whole.
    const std::size_t lastDot = realm.rfind(u'.');
    if (lastDot != WString::npos) {
        realm.resize(lastDot);
    }
    mAuthUserName = user;
    mAuthDomainName = realm;
    mLogAndAdminUserName = realm + u"\\" + user;
    QVLOG(AfpSession, Debug, "\t(0x%08lx) Kerberos login\n", static_cast<unsigned long>(mSessionID));
    QVLOG(AfpSession, Debug, "\t(0x%08lx) user is '%s'\n", static_cast<unsigned long>(mSessionID),
          Utf16ToUtf8(user).c_str());
    QVLOG(AfpSession, Debug, "\t(0x%08lx) realm is '%s'\n", static_cast<unsigned long>(mSessionID),
          Utf16ToUtf8(realm).c_str());
    return afpNoErr;
}

// With a list of domains it is not yet known which one applies, so the user name stands alone and
// mAuthDomainName stays a list. Otherwise "corp" and "anna" give "CORP\anna". The caller may pass
// mAuthDomainName itself as `domain`, so the work is done on a copy.
void afp_session_login::SetLogAndAdminUserName(const WString& domain, const WString& user) {
    if (IsMultiString(domain)) {
        mLogAndAdminUserName = user;
        return;
    }
    WString upper = domain;
    UppercaseWString(upper);
    mAuthDomainName = upper;
    mLogAndAdminUserName = upper + u"\\" + user;
}

// Expects the reader just past the names. Guest and cleartext logins are decided here in one step;
// DHCAST128 and Kerberos answer afpAuthContinue and finish in a later command.
AFPResult afp_session_login::LoginWithUAM(bytes::Reader& reader, std::vector<BYTE>* reply) {
    switch (m_login_uam) {
        case eUAM_NoUserAuthent: return GuestLogin();
        case eUAM_CleartxtPasswrd: {
            // Eight bytes, NUL-padded by the client (none when all eight are used).
            BYTE raw[8] = {};
            if (!reader.Copy(raw, sizeof(raw))) {
                return afpParmErr;
            }
            WString password;
            for (BYTE c : raw) {
                if (c == 0) {
                    break;
                }
                password.push_back(MacRomanByteToUnicode(c));
            }
            OPENSSL_cleanse(raw, sizeof(raw));
            ConvertToPrecomposed(password);
            // Asked before the logon, so a held attempt does not reach LogonAndImpersonate. The
            // password is wiped on this way out as well, since the rerun decodes it from the
            // request again.
            if (HoldPasswordAttempt()) {
                OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
                return kAFPLoginHeld;
            }
            LogPassword(password);
            const AFPResult result = LogonAndImpersonate(password);
            // The wipe comes before the result is looked at, so it covers success and failure
            // alike. The size is multiplied because size() counts two-byte characters, not bytes.
            OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
            if (result == afpNoErr) {
                PasswordAttemptSucceeded();
                CheckPasswordExpiration();
            }
            return result;
        }
        case eUAM_DHCAST128: {
            const BYTE* ma = nullptr;
            if (!reader.Bytes(kDHXKeySize, &ma)) {
                return afpParmErr;
            }
            if (mDHXLoginState == nullptr) {
                mDHXLoginState = NewDHXLoginState();
            }
            if (mDHXLoginState == nullptr) {
                return afpUserNotAuth;
            }
            // The reply is sized in full beforehand because DHXLoginBegin writes between two
            // pointers into it. The first two bytes hold the ID 1, big-endian; the key exchange
            // data follow.
            reply->assign(2 + kDHXBeginReplySize, 0);
            bytes::StoreU16BE(reply->data(), 1);
            AFPResult result = afpUserNotAuth;
            DHXLoginBegin(reply->data() + 2, reply->data() + reply->size(), ma, mDHXLoginState, mSessionKey, &result);
            // The state is needed only if the exchange goes on. Any other result frees it and
            // empties the reply, so nothing is left for a continue command to pick up.
            if (result != afpAuthContinue) {
                reply->clear();
                FreeDHXLoginState(mDHXLoginState);
                mDHXLoginState = nullptr;
            }
            return result;
        }
        case eUAM_ClientKrbV2: {
            // The ID is the low 16 bits of the tick count, so 0x00012345 gives 0x2345. It is kept
            // in the session as well as sent.
            mKerberos_session_id = static_cast<WORD>(GetTickCount());
            QVLOG(AfpSession, Debug, "\t(0x%08lx) Kerberos SessionID = %d\n", static_cast<unsigned long>(mSessionID),
                  static_cast<int>(mKerberos_session_id));
            reply->assign(2, 0);
            bytes::StoreU16BE(reply->data(), mKerberos_session_id);
            return afpAuthContinue;
        }
        case eUAM_Recon1: return Recon1LoginBegin(reader, reply);
        default: return afpBadUAM;
    }
}

// Only the length is handed on, so the password's characters do not reach the log from here.
void afp_session_login::LogPassword(const WString& password) const {
    QVLOG(AfpSession, Debug, "\t(0x%08lx) password is %s\n", static_cast<unsigned long>(mSessionID),
          DescribePasswordForLog(password.size()).c_str());
}

// ClearUser lowers the flag at the start of each accepted login attempt, so finding it already set
// means that a login was completed twice or skipped that reset.
void afp_session_login::MarkLoggedIn() {
    ASSERT_LOG(!m_logged_in);
    m_logged_in = true;
}
