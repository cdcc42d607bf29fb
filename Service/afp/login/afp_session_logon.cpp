// FPLoginCont and the logon behind every method: PAM for passwords, the
// Kerberos context for tickets, the guest token for guests; then the
// user's identity fields from the token.
#include "Service/afp/login/afp_session_login.h"

#include "Service/afp/login/login_backoff.h"

#include "Common/debug_out.h"
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/cipher/ReconnectEncryption.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/account_directory.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_security_startup.h"
#include "Service/security/guest_token.h"
#include "Service/security/sid_helpers.h"
#include "platform/accounts.h"
#include "platform/domain_info.h"
#include "platform/system_info.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/logon.h"
#include "platform/nt_names.h"
#include "platform/win_errors.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Splits a domain field into the names to try, in their stored order. A plain name, even an empty
// one, comes back as a list of one. In a list each name ends in a NUL and an empty entry ends the
// whole: "A", NUL, "BC", NUL, NUL gives "A" from index 0 and "BC" from index 2, then stops at
// index 5, where the next NUL is also the start.
std::vector<WString> DomainList(const WString& domain) {
    if (!IsMultiString(domain)) {
        return {domain};
    }
    std::vector<WString> entries;
    std::size_t start = 0;
    while (start < domain.size()) {
        const std::size_t nul = domain.find(u'\0', start);
        // A last entry without its closing NUL runs to the end of the text, so it is still taken;
        // start then passes the size and the loop ends.
        const std::size_t end = nul == WString::npos ? domain.size() : nul;
        if (end == start) {
            break;
        }
        entries.push_back(domain.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// UTF-16LE bytes of a text, as Windows hashes it.
std::vector<BYTE> Utf16LEBytes(const WString& text) {
    std::vector<BYTE> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
        // The low byte goes first whatever the host's own byte order: 0x20AC is stored as AC, 20.
        // Both the password key and the kept password are built from these bytes, so the order
        // must not change.
        bytes.push_back(static_cast<BYTE>(c));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

// Overwrites the characters before the length is dropped, since clear() alone would leave them in
// the buffer. OPENSSL_cleanse is used because a plain memset on memory about to be discarded may
// be removed by the optimizer.
void Wipe(WString& text) {
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    }
    text.clear();
}

}  // namespace

// Runs the second step of a login with the method held in m_login_uam; a method without a second
// step, such as guest, gets afpUserNotAuth. A handler that succeeds has left the token and
// identity fields set, or mHasExpiredPassword for an expired password, and both cases go on to
// MarkLoggedIn.
AFPLoginReply afp_session_login::do_afp_logincont(const BYTE* request, std::size_t length) {
    AFPLoginReply reply;
    QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::do_afp_logincont\n", static_cast<unsigned long>(mSessionID));
    // Starts again for each command, because LogonOnce keeps the largest delay of all the logons
    // one command makes.
    mFailureDelayMs = 0;
    // The password arrives here: the back-off may hold it back first, with
    // the exchange's state kept for the rerun.
    if (m_login_uam == eUAM_DHCAST128 && mDHXLoginState != nullptr && HoldPasswordAttempt()) {
        // A held attempt has not run yet, so it leaves before the handlers, the failure counter
        // and MarkLoggedIn. The test for a pending state comes before the back-off call, so a
        // DHCAST128 continuation without a first step is not counted as a password attempt.
        reply.mResult = kAFPLoginHeld;
        reply.mHoldMs = mHoldMs;
        return reply;
    }
    bytes::Reader reader(request, length);
    switch (m_login_uam) {
        case eUAM_DHCAST128: reply.mResult = DHXLoginCont(reader); break;
        case eUAM_ClientKrbV2: reply.mResult = KerberosLoginCont(reader, &reply.mData); break;
        case eUAM_Recon1: reply.mResult = Recon1LoginCont(reader); break;
        default: reply.mResult = afpUserNotAuth; break;
    }
    if (reply.mResult != afpNoErr) {
        // A Kerberos login can fail after its answer ticket was written to the reply, for instance
        // when no token can be had; a failed login must not send that data.
        reply.mData.clear();
        reply.mFailureDelayMs = mFailureDelayMs;
    }
    QVLOG(AfpSession, Debug, "\t(0x%08lx) reply sent\n", static_cast<unsigned long>(mSessionID));
    if (reply.mResult == afpNoErr) {
        MarkLoggedIn();
    } else {
        IncrementGlobalPerformanceCounter32(ePerfCounter_FailedLogons);
    }
    return reply;
}

// Works as a pair of calls. If Admit asks for 2000 ms, the first call stores that in mHoldMs, sets
// mAttemptAdmitted and returns true. The rerun finds the flag, clears it and returns false without
// asking Admit again, so one password counts once. The next attempt after that is a new one and is
// counted.
bool afp_session_login::HoldPasswordAttempt() {
    if (mAttemptAdmitted) {
        mAttemptAdmitted = false;  // its wait is over
        return false;
    }
    // The names are copied because the logon may change both fields: a domain list shrinks to the
    // entry that worked, and the user name takes the account's spelling. PasswordAttemptSucceeded
    // must report the names the attempt was counted under.
    mAttemptUser = mAuthUserName;
    mAttemptDomain = mAuthDomainName;
    mHoldMs = loginbackoff::Admit(mSessionID, mAuthUserName, mAuthDomainName, mClientAddressText);
    mAttemptAdmitted = mHoldMs != 0;
    return mAttemptAdmitted;
}

// Uses the names saved by HoldPasswordAttempt, not the current ones, so that the count removed is
// the one that was added.
void afp_session_login::PasswordAttemptSucceeded() {
    loginbackoff::Succeeded(mAttemptUser, mAttemptDomain, mClientAddressText);
}

// Decrypts the password block with the state of the first step, turns it into Unicode and logs on
// with it. A missing state, a short request or a failed decryption all give afpParmErr before any
// logon is tried. The clear password exists here in raw and then in password, and each is wiped as
// soon as it has served.
AFPResult afp_session_login::DHXLoginCont(bytes::Reader& reader) {
    // The state goes whatever happens: one continuation per first step.
    DHXLoginState* state = mDHXLoginState;
    // Cleared before the state is used, so the field cannot point at freed memory, and a repeated
    // continuation finds null and is refused.
    mDHXLoginState = nullptr;
    const BYTE* block = nullptr;
    BYTE raw[kDHXPasswordSize + 1] = {};
    const bool got = state != nullptr && reader.Skip(4) && reader.Bytes(kDHXLoginContSize, &block) &&
                     ::DHXLoginCont(state, block, raw);
    FreeDHXLoginState(state);
    if (!got) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) *** DHX UAM didn't get password\n", static_cast<unsigned long>(mSessionID));
        OPENSSL_cleanse(raw, sizeof(raw));
        return afpParmErr;
    }
    // The buffer has one byte more than the longest password, so a password that fills the whole
    // block still ends in a NUL. Shorter ones end at their first NUL, and what follows it in the
    // block is ignored.
    raw[kDHXPasswordSize] = 0;
    WString password;
    for (std::size_t i = 0; i < kDHXPasswordSize && raw[i] != 0; ++i) {
        password.push_back(MacRomanByteToUnicode(raw[i]));
    }
    OPENSSL_cleanse(raw, sizeof(raw));
    // Letters made of a base and an accent are joined into one character, so the logon gets a
    // single form of the password.
    ConvertToPrecomposed(password);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) DHX login cont\n", static_cast<unsigned long>(mSessionID));
    WString joined;
    JoinMultiString(mAuthDomainName, joined);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) domain(s): '%s'\n", static_cast<unsigned long>(mSessionID),
          Utf16ToUtf8(joined).c_str());
    QVLOG(AfpSession, Debug, "\t(0x%08lx) user is '%s'\n", static_cast<unsigned long>(mSessionID),
          Utf16ToUtf8(mAuthUserName).c_str());
    LogPassword(password);
    const AFPResult result = LogonAndImpersonate(password);
    // afpNoErr covers an expired password too: the password was the right one, so the back-off
    // forgets its count and the password is kept in that case as well.
    if (result == afpNoErr) {
        PasswordAttemptSucceeded();
        // Must follow LogonAndImpersonate. The key comes from mAuthUserName and mAuthDomainName,
        // which the logon may rewrite; encrypting earlier would use a key that GetPasswordKey no
        // longer gives afterwards.
        KeepEncryptedPassword(password);
    }
    // Done on success and failure alike, and before the expiration check, which does not need the
    // password.
    Wipe(password);
    if (result == afpNoErr) {
        CheckPasswordExpiration();
    }
    return result;
}

// Takes the password by value because it pads and wipes its own copy; the caller still has to wipe
// the original.
void afp_session_login::KeepEncryptedPassword(WString password) {
    // NULs up to a multiple of 4 characters: whole cipher blocks.
    while (password.size() % 4 != 0 || password.empty()) {
        // A password of 5 characters grows to 8, which is 16 bytes. An empty one grows to 4
        // characters, or 8 bytes, so there is at least one block to encrypt.
        password.push_back(u'\0');
    }
    std::vector<BYTE> bytes = Utf16LEBytes(password);
    Wipe(password);
    BYTE key[16];
    GetPasswordKey(key);
    // Encrypts in place, so on success bytes holds cipher text and can be copied to the field.
    // After a failure it may still hold the clear password; then nothing is kept, and an older
    // value is dropped too.
    if (ReconnectEncryption::Encrypt(bytes.data(), bytes.data(), bytes.size(), key, sizeof(key))) {
        mEncryptedPassword = bytes;
    } else {
        mEncryptedPassword.clear();
    }
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Derives the key from the MD5 of the user name and the MD5 of the domain, so it need not be
// stored but changes with either name, even in the case of a letter. Whoever decrypts
// mEncryptedPassword must do so while both fields are as they were when it was encrypted.
void afp_session_login::GetPasswordKey(BYTE key[16]) const {
    BYTE d1[16];
    BYTE d2[16];
    const std::vector<BYTE> user = Utf16LEBytes(mAuthUserName);
    const std::vector<BYTE> domain = Utf16LEBytes(mAuthDomainName);
    ComputeMD5(d1, user.data(), user.size());
    ComputeMD5(d2, domain.data(), domain.size());
    // The halves are crossed: the first 8 bytes of the domain's hash are added to the last 8 of
    // the user's, then the last 8 to the first 8. The sums are 64-bit and wrap, so a carry out of
    // one half does not reach the other.
    bytes::StoreU64LE(key, bytes::LoadU64LE(d2) + bytes::LoadU64LE(d1 + 8));
    bytes::StoreU64LE(key + 8, bytes::LoadU64LE(d2 + 8) + bytes::LoadU64LE(d1));
}

// Reads the session ID at offset 3, the principal as a NUL-terminated string, a pad byte where
// needed, then a two-byte length and the ticket. Any part that is missing or runs past the request
// gives afpUserNotAuth, before a field of the session is changed.
AFPResult afp_session_login::KerberosLoginCont(bytes::Reader& reader, std::vector<BYTE>* reply) {
    WORD sessionID = 0;
    std::string_view principal;
    WORD ticketLength = 0;
    const BYTE* ticket = nullptr;
    // The ticket's length stands at an even offset from the command byte: if the principal ends at
    // offset 9, one byte is skipped to reach 10; if it ends at 8, none is.
    if (!reader.Seek(3) || !reader.U16BE(&sessionID) || !reader.CString(&principal) ||
        !(reader.Offset() % 2 == 0 || reader.Skip(1)) || !reader.U16BE(&ticketLength) ||
        !reader.Bytes(ticketLength, &ticket)) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) Kerberos login continuation is malformed\n",
              static_cast<unsigned long>(mSessionID));
        return afpUserNotAuth;
    }
    mKerberos_session_id = sessionID;
    WString checked;
    if (!ConvertUTF8toUTF16(reinterpret_cast<const std::uint8_t*>(principal.data()), principal.size(), checked)) {
        QVLOG(AfpSession, Warn, "afp_session::do_afp_logincont - ConvertUTF8toUTF16 failed for string '%s'.\n",
              "(not UTF-8)");
    }
    // Copies the ticket into the session, so it does not depend on the request's buffer after the
    // command.
    mKerberosTicket.assign(ticket, ticket + ticketLength);
    if (!KerberosLogin(mKerberosTicket, reply)) {
        return afpUserNotAuth;
    }
    return afpNoErr;
}

// Takes the ticket through the Kerberos context step by step: credentials, ticket in, server
// context, ticket out, token. Each step needs the one before, and the first failure ends the
// login. The context stays in mKerberos afterwards; a new login replaces it.
bool afp_session_login::KerberosLogin(const std::vector<BYTE>& ticket, std::vector<BYTE>* reply) {
    const unsigned long id = mSessionID;
    mKerberos = std::make_unique<CKerberos>();
    if (!mKerberos->AcquireCredentials()) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) Kerberos initialization failed\n", id);
        return false;
    }
    if (!mKerberos->SetTicketIn(ticket.data(), ticket.size())) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) Kerberos SetTicketIn failed\n", id);
        return false;
    }
    if (!mKerberos->GenerateServerContext()) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) Kerberos GenerateServerContext failed\n", id);
        return false;
    }
    if (reply != nullptr) {
        // GetTicketOut writes into a buffer of the largest size, which is then cut to the length
        // really written, so the client gets no trailing zeros.
        reply->assign(CKerberos::kMaxTokenSize + 2, 0);
        std::size_t length = 0;
        if (!mKerberos->GetTicketOut(reply->data(), reply->size(), &length)) {
            QVLOG(AfpSession, Warn, "\t(0x%08lx) Kerberos GetTicketOut failed\n", id);
            reply->clear();
            return false;
        }
        reply->resize(length);
    }
    TokenRef token;
    if (!mKerberos->GetSecurityToken(&token)) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) Kerberos GetSecurityToken failed\n", id);
        RevertToSelf();
        return false;
    }
    m_impersonation_token = token;
    QVLOG(AfpSession, Debug, "\t(0x%08lx) LogonUser successful\n", id);
    // Back to the service's own identity first: InitializeUserFromToken does its account look-ups
    // before it impersonates the user, and those should not run under the user's rights.
    RevertToSelf();
    return InitializeUserFromToken() == afpNoErr;
}

DWORD afp_session_login::LogonOnce(const WString& domain, const WString& password, TokenRef* token) {
    const DWORD error = LogonUserW(mAuthUserName, domain, password, GetLogonType(), GetLogonProvider(), token);
    if (error != ERROR_SUCCESS) {
        // Read right after the failed logon it belongs to. The largest delay counts, not the sum:
        // 2000 ms followed by 1500 ms leaves 2000 in mFailureDelayMs.
        const DWORD delay = GetLastLogonFailureDelay();
        mFailureDelayMs = delay > mFailureDelayMs ? delay : mFailureDelayMs;
    }
    return error;
}

// Tries the logon at most twice: first with the name as given, then, if the directory knows that
// name as a display name, with the account it belongs to. The result of the last round is the
// answer. Callers must look at mHasExpiredPassword as well, since afpNoErr alone does not mean
// that there is a token.
AFPResult afp_session_login::LogonAndImpersonate(const WString& password) {
    const unsigned long id = mSessionID;
    AFPResult result = afpParmErr;
    for (int round = 0; round < 2; ++round) {
        TokenRef token;
        DWORD error = ERROR_LOGON_FAILURE;
        if (IsMultiString(mAuthDomainName)) {
            // Entries are tried in order until one logs on; if none does, the error of the last
            // entry decides the switch below.
            for (const WString& entry : DomainList(mAuthDomainName)) {
                error = LogonOnce(entry, password, &token);
                if (error == ERROR_SUCCESS) {
                    // From here on the field holds a single name, which the password key and later
                    // messages then use. Leaving the loop at once matters, because DomainList
                    // returned a separate copy but the remaining entries no longer apply.
                    mAuthDomainName = entry;
                    break;
                }
            }
        } else {
            error = LogonOnce(mAuthDomainName, password, &token);
        }
        if (error == ERROR_SUCCESS) {
            m_impersonation_token = token;
            return InitializeUserFromToken();
        }
        // A token from an earlier logon must not outlive a failed one.
        m_impersonation_token.reset();
        switch (error) {
            case ERROR_LOGON_FAILURE:
                QVLOG(AfpSession, Info, "(0x%08lx) LogonUser failed, bad password error (%ld)\n", id,
                      static_cast<long>(error));
                result = afpUserNotAuth;
                // A match elsewhere explains the failure, so the answer stays afpUserNotAuth and
                // the display name is not tried.
                if (NoteSameNameElsewhere()) {
                    return result;
                }
                break;
            case ERROR_PASSWORD_EXPIRED:
            case ERROR_PASSWORD_MUST_CHANGE:
                // The login completes; the dispatcher then admits only the
                // password change and the logout.
                mHasExpiredPassword = true;
                QVLOG(AfpSession, Warn, "(0x%08lx) LogonUser failed, password expiration error (%ld)\n", id,
                      static_cast<long>(error));
                // Returns without a token and without InitializeUserFromToken, so the identity
                // fields are not filled and the thread does not impersonate anyone.
                return afpNoErr;
            default:
                QVLOG(AfpSession, Warn, "(0x%08lx) LogonUser failed with error (%ld)\n", id, static_cast<long>(error));
                result = afpParmErr;
                break;
        }
        // Once more when the directory knows the name as a display name.
        std::string account;
        // The limit to round 0 ends the search: a name found through the directory is not looked
        // up again as a display name.
        if (round == 0 && IsDirectoryServicesInitialized() &&
            GetSAMAccountFromDisplayName(Utf16ToUtf8(mAuthUserName), &account)) {
            QVLOG(AfpSession, Debug, "Found %s as samAccount for %s\n", account.c_str(),
                  Utf16ToUtf8(mAuthUserName).c_str());
            QVLOG(AfpSession, Debug,
                  "(0x%08lx) LogonUser failed but checking again after looking up user name as a display name\n", id);
            mAuthUserName = Utf8ToUtf16(account);
            continue;
        }
        break;
    }
    return result;
}

// An account of the same name where the user did not log in: the other
// place is named in the log and the event log for the administrator (the
// user may have meant it).
bool afp_session_login::NoteSameNameElsewhere() const {
    const std::string user = Utf16ToUtf8(mAuthUserName);
    // "." and this computer's name, in any case of letters, both mean a local login; anything else
    // is treated as a domain login and checked against the local accounts.
    const bool local = mAuthDomainName == u"." || EqualsIgnoreCase(mAuthDomainName, Utf8ToUtf16(GetLocalComputerName()));
    Sid sid;
    WString found;
    SID_NAME_USE use = SidTypeUnknown;
    if (!local) {
        DomainInfo machine;
        // The look-up may find the name in a domain or find a group, so a match counts just when
        // it is a user and its domain is this machine's own account database.
        if (!LsaQueryAccountDomain(&machine) ||
            LookupAccountNameW(mAuthUserName, false, &sid, &found, &use) != ERROR_SUCCESS || use != SidTypeUser ||
            !EqualsIgnoreCase(found, machine.mName)) {
            return false;
        }
        WString joined;
        JoinMultiString(mAuthDomainName, joined);
        const std::string domains = Utf16ToUtf8(joined);
        QVLOG(AfpSession, Info,
              "User '%s' attempted to authenticate against domain(s) \"%s\" but entered an invalid password.  However, "
              "there is a user with the same name on the local machine.\n",
              user.c_str(), domains.c_str());
        AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE,
                              "User '%s' attempted to authenticate against domain(s) \"%s\" but entered an invalid "
                              "password.  However, there is a user with the same name on the local machine.\n",
                              user.c_str(), domains.c_str());
        return true;
    }
    // The domain this host belongs to, by the first label of its DNS name.
    DomainInfo primary;
    if (!LsaQueryPrimaryDomain(&primary)) {
        return false;
    }
    // "alpha.beta.gamma" gives "alpha". A name without a dot is taken whole, as find then returns
    // npos; an empty one means there is no domain to ask.
    const WString domain = primary.mDnsName.substr(0, primary.mDnsName.find(u'.'));
    if (domain.empty() ||
        LookupAccountNameW(domain + u"\\" + mAuthUserName, false, &sid, &found, &use) != ERROR_SUCCESS ||
        use != SidTypeUser) {
        return false;
    }
    const std::string domainText = Utf16ToUtf8(domain);
    QVLOG(AfpSession, Info,
          "User '%s' attempted to authenticate locally but entered an invalid password.  However, there is a user with "
          "the same name on domain \"%s\" .\n",
          user.c_str(), domainText.c_str());
    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE,
                          "User '%s' attempted to authenticate locally but entered an invalid password.  However, there "
                          "is a user with the same name on domain \"%s\" .\n",
                          user.c_str(), domainText.c_str());
    return true;
}

// Needs no password and no account look-up: the token is the ready-made guest token, the user ID
// is the anonymous one, and m_is_guest is set outright instead of being worked out from the ID as
// InitializeUserFromToken does.
AFPResult afp_session_login::GuestLogin() {
    const unsigned long id = mSessionID;
    AFPResult result = afpNoErr;
    m_is_guest = true;
    m_impersonation_token = GetAFPGuestToken();
    if (!m_impersonation_token || !ImpersonateToken(m_impersonation_token)) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) ImpersonateLoggedOnUser for guest failed (%ld)\n", id,
              static_cast<long>(GetLastError()));
        result = afpParmErr;
    }
    if (GetPerformanceCountersEnabled()) {
        mNewPerformanceInstance = GetPerformanceManager().CreateUserInstance(u"Guest");
    }
    mUserSID = CopyTokenUserSID(m_impersonation_token);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) user SID (0x%08lX) is %s\n", id, 0UL, GetSIDDisplayString(mUserSID).c_str());
    m_user_id = GetAnonymousUID();
    // A guest without a UUID can still log in; the field is cleared so that it reads as "none".
    if (GetSupportUUIDsAndACLs() && !GetUUIDFromSID(mUserSID, &mUserUUID)) {
        QVLOG(AfpSession, Warn, "Unable to get uuid for anonymous guest login\n");
        mUserUUID = AFPUUID{};
    }
    m_group_id = GetPrimaryGroupIDForToken(m_impersonation_token);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) group ID is 0x%08lX\n", id, static_cast<unsigned long>(m_group_id));
    return result;
}

// Shared by password and ticket logins once m_impersonation_token is set. The names and home
// directory are looked up while the thread still has its former identity, then the user is
// impersonated, then SID, UUID, user ID and group ID are filled from the token. Success leaves the
// thread impersonating the user.
AFPResult afp_session_login::InitializeUserFromToken() {
    const unsigned long id = mSessionID;
    if (GetPerformanceCountersEnabled()) {
        // Made before GetAndLogUserInfo, so the instance carries the user name as it stood at the
        // logon, not the account's own spelling.
        mNewPerformanceInstance = GetPerformanceManager().CreateUserInstance(mAuthUserName);
    }
    GetAndLogUserInfo(m_impersonation_token);
    const Sid userSid = CopyTokenUserSID(m_impersonation_token);

    if (!m_impersonation_token || !ImpersonateToken(m_impersonation_token)) {
        QVLOG(AfpSession, Warn, "(0x%08lx) ****   ImpersonateLoggedOnUser failed... error = (%ld)  ****\n", id,
              static_cast<long>(GetLastError()));
        return afpParmErr;
    }
    QVLOG(AfpSession, Debug, "\t(0x%08lx) successful logon\n", id);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) getting user SID from token\n", id);
    mUserSID = userSid;
    QVLOG(AfpSession, Debug, "\t(0x%08lx) user SID is %s\n", id, GetSIDDisplayString(mUserSID).c_str());

    mUserUUID = AFPUUID{};
    bool haveUUID = false;
    if (GetSupportUUIDsAndACLs() && GetUUIDFromSID(mUserSID, &mUserUUID)) {
        // The UUID and the user ID from this look-up go together: if the SID has a UUID but no ID,
        // the UUID is cleared and the fallback below supplies the ID.
        if (GetIDFromSID(mUserSID, &m_user_id)) {
            haveUUID = true;
            QVLOG(AfpSession, Debug, "\t(0x%08lx) user UUID is %s\n", id, FormatUUIDString(mUserUUID.data()).c_str());
        } else {
            QVLOG(AfpSession, Warn,
                  "Unable to UID for SID %s. Resetting and proceeding without UNIX support for this user.\n",
                  GetSIDDisplayString(mUserSID).c_str());
            mUserUUID = AFPUUID{};
        }
    }
    if (!haveUUID) {
        // Cleared here too, since a failed GetUUIDFromSID may have left something in it; a cleared
        // UUID tells later users that there is none.
        mUserUUID = AFPUUID{};
        m_user_id = GetUIDForSID(mUserSID);
    }
    QVLOG(AfpSession, Debug, "\t(0x%08lx) user ID is 0x%08lX\n", id, static_cast<unsigned long>(m_user_id));
    m_group_id = GetPrimaryGroupIDForToken(m_impersonation_token);
    // Decided by the ID, so a user who gave a name and password is still a guest when the account
    // maps to a guest ID.
    m_is_guest = IsGuestID(m_user_id);
    return afpNoErr;
}

// Nothing here fails the login: each look-up that goes wrong is logged and leaves the names as
// given or the home directory empty. It changes mAuthUserName, so anything that depends on the
// final name, such as the password key, has to come after it.
void afp_session_login::GetAndLogUserInfo(const TokenRef& token) {
    const unsigned long id = mSessionID;
    ASSERT_LOG(mUserHomeDir.empty());
    mUserHomeDir.clear();
    QVLOG(LogonInfo, Debug, "\t(0x%08lx) successful logon\n", id);
    QVLOG(LogonInfo, Debug, "\t(0x%08lx) logon token information:\n", id);
    LogTokenInfo(token);

    // The account's own spelling of its names.
    const Sid userSid = CopyTokenUserSID(token);
    if (userSid.empty()) {
        QVLOG(LogonInfo, Info, "\t(0x%08lx) failed to get token user (%ld)\n", id,
              static_cast<long>(ERROR_INVALID_HANDLE));
    } else {
        WString name;
        WString domain;
        SID_NAME_USE use = SidTypeUnknown;
        const DWORD lookup = LookupAccountSidW(userSid, &name, &domain, &use);
        if (lookup == ERROR_SUCCESS) {
            mAuthUserName = name;
            SetLogAndAdminUserName(domain, name);
        } else {
            QVLOG(LogonInfo, Info, "\t(0x%08lx) LookupAccountSid failed (%ld)\n", id, static_cast<long>(lookup));
        }
    }

    // The account database in place of the domain's: NSS gives the home
    // directory as a local path, so there is no share to resolve.
    const bool useProfile = GetUseProfileHomeDirectory();
    // The account is read for two purposes, the home directory and the log lines on its state.
    // With the setting off and the log below Info neither is wanted, and the database is not
    // asked.
    if (!token || (!useProfile && !IsDebugLevelEnabled(eDebugCategory_LogonInfo, eDebugLevel_Info))) {
        if (useProfile) {
            QVLOG(LogonInfo, Info, "\t(0x%08lx) failed to retrieve user home directory\n", id);
        }
        return;
    }
    UserAccountInfo account;
    // Looked up by the token's user ID, so the spelling of the name plays no part.
    const DWORD error = GetUserAccountInfo(token->mUid, &account);
    if (error != ERROR_SUCCESS) {
        QVLOG(LogonInfo, Info, "\t(0x%08lx) NetUserGetInfo(%s, %s) failed (%ld)\n", id,
              Utf16ToUtf8(mAuthDomainName).c_str(), Utf16ToUtf8(mAuthUserName).c_str(), static_cast<long>(error));
    } else {
        if (useProfile) {
            if (account.mHomeDirectory.empty()) {
                QVLOG(LogonInfo, Info, "(0x%08lx) Home directory is not set for %s on %s\n", id,
                      Utf16ToUtf8(mAuthUserName).c_str(), Utf16ToUtf8(mAuthDomainName).c_str());
            } else {
                mUserHomeDir = ntnames::FromDiskName(account.mHomeDirectory);
            }
        }
        // For the log alone: a disabled or locked account does not change the outcome here, since
        // the logon has already been decided.
        QVLOG(LogonInfo, Info, account.mDisabled ? "\t(0x%08lx) user account is disabled!\n"
                                                 : "\t(0x%08lx) user account is NOT disabled!\n",
              id);
        QVLOG(LogonInfo, Info, account.mLockedOut ? "\t(0x%08lx) user account is locked out!\n"
                                                  : "\t(0x%08lx) user account is NOT locked out!\n",
              id);
    }
    if (useProfile && mUserHomeDir.empty()) {
        QVLOG(LogonInfo, Info, "\t(0x%08lx) failed to retrieve user home directory\n", id);
    }
}

// The profile setting wins when both are on: a profile home outside this volume gives false and
// the user name is not tried instead. The user-name form builds a path without checking that the
// folder exists.
bool afp_session_login::GetUserHomeDirectoryInVolume(const WString& volumeRoot, WString* path) const {
    // Asked at every look-up in a volume's root: without home folders
    // there is nothing to work out.
    const bool byProfile = GetUseProfileHomeDirectory();
    if (!byProfile && !GetUseUserNameAsHomeDirectory()) {
        return false;
    }
    const unsigned long id = mSessionID;
    // A root in the long-path form names the same folder without its prefix.
    WString root = volumeRoot;
    if (root.rfind(u"\\\\?\\", 0) == 0) {
        root.erase(0, 4);
    }
    if (byProfile) {
        // Judged by what the folders are, not by how the paths are spelt.
        std::string home;
        std::string rootPath;
        // The checks run from left to right, so an empty home directory, or a path that cannot be
        // turned into a disk name, ends in "not inside" before the folders are compared.
        const bool inside = !mUserHomeDir.empty() && ntnames::ToDiskName(mUserHomeDir, &home) &&
                            ntnames::ToDiskName(root, &rootPath) && IsImmediateChildFolder(home, rootPath);
        if (!inside) {
            QVLOG(LogonInfo, Info, "(0x%08lx) Profile based home directory for user %s is not in volume %s\n", id,
                  Utf16ToUtf8(mLogAndAdminUserName).c_str(), Utf16ToUtf8(root).c_str());
            return false;
        }
        QVLOG(LogonInfo, Info, "(0x%08lx) Profile based home directory for user %s in volume %s is %s\n", id,
              Utf16ToUtf8(mLogAndAdminUserName).c_str(), Utf16ToUtf8(root).c_str(), Utf16ToUtf8(mUserHomeDir).c_str());
        // A null path asks just whether there is a home folder here.
        if (path != nullptr) {
            *path = mUserHomeDir;
        }
        return true;
    }
    // By user name, which becomes one component of a path: one that is
    // empty (a guest), a dot entry or holds a separator names no folder of
    // the root's own.
    if (mAuthUserName.empty() || mAuthUserName == u"." || mAuthUserName == u".." ||
        mAuthUserName.find_first_of(u"/\\") != WString::npos) {
        return false;
    }
    WString home = root;
    // Adds the separator where it is missing: "/vol" and "/vol/" both give "/vol/ann" for the user
    // "ann".
    if (home.empty() || home.back() != u'/') {
        home.push_back(u'/');
    }
    home += mAuthUserName;
    QVLOG(LogonInfo, Info, "(0x%08lx) User name based home directory for user %s in volume %s is %s\n", id,
          Utf16ToUtf8(mLogAndAdminUserName).c_str(), Utf16ToUtf8(root).c_str(), Utf16ToUtf8(home).c_str());
    if (path != nullptr) {
        *path = home;
    }
    return true;
}
