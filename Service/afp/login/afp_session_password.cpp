// FPChangePassword and the password-expiration check after a login: the
// change of the session's own user's password ("Cleartxt Passwrd" and
// "DHCAST128"), the forced change and the warning of an ageing password.
//
// Cleartext passwords are read with the same code page as the login reads
// them (Mac Roman, precomposed), so that a password set here is the one a
// later login sends. Passwords are never logged (LogPasswords only adds
// that one was given) and are wiped after use.
#include "Service/afp/login/afp_session_login.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/DomainNameCache.h"
#include "Service/security/security_services.h"
#include "platform/clock.h"
#include "platform/password_change.h"
#include "platform/seam.h"
#include "platform/token.h"
#include "platform/win_errors.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace {

// Cleansing comes before clear(), because clear() only sets the size to zero and leaves the
// characters in the buffer. OPENSSL_cleanse is used because a plain memset before the text goes
// away may be optimised out.
void Wipe(WString& text) {
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    }
    text.clear();
}

// Mac Roman bytes up to the first NUL (or `length`), precomposed.
WString MacRomanPassword(const BYTE* bytes, std::size_t length) {
    // A field of 8 bytes holding "abc" and five NULs gives three characters, and a field filled to
    // its end needs no NUL. The cut to 256 comes after composing, so it counts UTF-16 units of the
    // composed text.
    WString text;
    for (std::size_t i = 0; i < length && bytes[i] != 0; ++i) {
        text.push_back(MacRomanByteToUnicode(bytes[i]));
    }
    ConvertToPrecomposed(text);
    if (text.size() > 256) {
        text.resize(256);
    }
    return text;
}

// The offset counts from the start of the request. After the two leading bytes, "Cleartxt Passwrd"
// with its length byte ends at 2 + 1 + 16 = 19, so one pad byte is skipped. "DHCAST128" ends at 12
// and has none. False means that the pad byte was due but the request had ended.
bool PadToEven(bytes::Reader& reader) { return reader.Offset() % 2 == 0 || reader.Skip(1); }

// Turns the platform's error into the one the client is sent. A domain that can't be reached and
// an unknown user share afpParmErr, and a code not listed here becomes afpMiscErr, so a new
// platform error needs its own case to reach the client as something more exact.
AFPResult AFPResultForPasswordChange(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return afpNoErr;
        case ERROR_ACCESS_DENIED: return afpAccessDenied;
        case ERROR_BAD_NETPATH:
        case NERR_UserNotFound: return afpParmErr;
        case ERROR_INVALID_PASSWORD: return afpUserNotAuth;
        case NERR_PasswordTooShort: return afpPwdPolicyErr;
        default: return afpMiscErr;
    }
}

// The seconds since 1970 by the service's clock.
UINT64 NowUnixSeconds() {
    // The clock counts units of 100 ns from 1601, and this is the distance to 1970 in those units.
    // A clock at or before 1970 gives 0, as the unsigned subtraction would otherwise wrap. Parts
    // of a second are dropped: 25000000 units past 1970 are 2 seconds.
    constexpr UINT64 kEpochDifference100ns = 116444736000000000ULL;
    const UINT64 now = Installed<Clock>::Get().SystemTime100ns();
    return now > kEpochDifference100ns ? (now - kEpochDifference100ns) / 10000000ULL : 0;
}

// An empty domain and "." both stand for the accounts of this machine, for which there is no
// controller to look up.
bool IsLocalDomainName(const WString& domain) { return domain.empty() || domain == u"."; }

}  // namespace

// Works on its arguments alone; all times are in seconds. The forced change is decided first and
// rules out the warning. For a maximum age of 42 days (3628800) and a threshold of 14 days, the
// warning starts past day 28: at an age of 29 days (2505600) mWarn is set with 1123200 seconds, or
// 13 days, left.
PasswordExpirationDecision DecidePasswordExpiration(DWORD age, DWORD maxAge, bool alreadyExpired, bool sendWarnings,
                                                    DWORD warningThreshold, DWORD forcedChangePeriod) {
    PasswordExpirationDecision decision;
    // A password already at its maximum age gets neither a forced change nor a warning here. This
    // test also keeps maxAge - age below from wrapping.
    if (maxAge == kPasswordAgeForever || age >= maxAge) {
        return decision;
    }
    // Without wrap-around: a period or threshold past the maximum age
    // always applies.
    if (forcedChangePeriod != 0 && (maxAge < forcedChangePeriod || age > maxAge - forcedChangePeriod)) {
        decision.mForceChange = true;
    }
    // A session already marked as expired is not warned, though it can still be given the forced
    // change above.
    if (!sendWarnings || alreadyExpired || decision.mForceChange) {
        return decision;
    }
    if (maxAge < warningThreshold || age > maxAge - warningThreshold) {
        decision.mWarn = true;
        decision.mSecondsUntilExpiration = maxAge - age;
    }
    return decision;
}

// Whole days, rounded down: up to 86399 seconds is "today", 86400 to 172799 is "1 day", and 200000
// is "2 days".
WString FormatPasswordExpirationMessage(DWORD secondsUntilExpiration) {
    const unsigned long days = secondsUntilExpiration / 86400;
    char text[256];
    if (days == 0) {
        std::snprintf(text, sizeof(text), "Your password expires today.");
    } else if (days == 1) {
        std::snprintf(text, sizeof(text), "Your password will expire in %lu day.", days);
    } else {
        std::snprintf(text, sizeof(text), "Your password will expire in %lu days.", days);
    }
    return Utf8ToUtf16(text);
}

// The server name worked out here goes only into the log line. The change itself is given the
// domain, so a failed controller lookup doesn't stop it.
DWORD ChangeUserPassword(const WString& domain, const WString& user, const WString& oldPassword,
                         const WString& newPassword) {
    // The server the change goes to, as the log names it: the domain's
    // controller, or the local accounts.
    WString server = domain;
    if (!GetOldChangePasswordBehavior() && !IsLocalDomainName(domain) && !IsMultiString(domain)) {
        CDomainNameCache* cache = GetDomainNameCache();
        WString controller;
        if (cache != nullptr && cache->getDomainControllerName(domain, &controller) == ERROR_SUCCESS) {
            // A controller name may come with leading backslashes, so "\\DC1" is logged as "DC1".
            while (!controller.empty() && controller.front() == u'\\') {
                controller.erase(0, 1);
            }
            server = controller;
        }
    }
    QVLOG(AfpSession, Debug, "\tchanging user password for '%s'\\'%s' on '%s' from '%s' to '%s'\n",
          Utf16ToUtf8(domain).c_str(), Utf16ToUtf8(user).c_str(), Utf16ToUtf8(server).c_str(),
          DescribePasswordForLog(oldPassword.size()).c_str(), DescribePasswordForLog(newPassword.size()).c_str());
    // A domain that is a multi-string is no single domain name, so the change is then asked for
    // with an empty domain.
    return ChangeUserPasswordW(user, IsMultiString(domain) ? WString() : domain, oldPassword, newPassword);
}

// Reads the login method and the passwords, then changes the password of the user this session
// logged on as. With DHCAST128 the client calls twice: the first call returns afpAuthContinue with
// the key exchange data, and only the second one reaches the change.
AFPLoginReply afp_session_login::do_afp_changepassword(const BYTE* request, std::size_t length) {
    const unsigned long id = mSessionID;
    AFPLoginReply reply;
    QVLOG(AfpSession, Debug, "afp_session::do_afp_changepassword\n");
    bytes::Reader reader(request, length);
    const BYTE* uam = nullptr;
    std::size_t uamLength = 0;
    const BYTE* ignoredUser = nullptr;
    std::size_t ignoredUserLength = 0;
    // The user name in the request is read only to get past it. The account is taken from
    // mAuthUserName, so a client can't name another user's account here.
    if (!reader.Skip(2) || !reader.PascalString(&uam, &uamLength) || !PadToEven(reader) ||
        !reader.PascalString(&ignoredUser, &ignoredUserLength) || !PadToEven(reader)) {
        reply.mResult = afpParmErr;
        return reply;
    }
    const std::string uamText(reinterpret_cast<const char*>(uam), uamLength);
    QVLOG(AfpSession, Debug, "\tclient requested UAM ('%s')\n", uamText.c_str());

    // A guest has no password of its own to change.
    if (m_is_guest || mAuthUserName.empty()) {
        QVLOG(AfpSession, Info, "(0x%08lx) a guest session asked to change a password\n", id);
        reply.mResult = afpAccessDenied;
        return reply;
    }

    WString oldPassword;
    WString newPassword;
    switch (GetLoginUAMCode(uam, uamLength)) {
        case eUAM_CleartxtPasswrd: {
            // Two fields of 8 bytes, the old password first and the new one after it. DHCAST128
            // hands them over the other way round.
            BYTE raw[16] = {};
            if (!reader.Copy(raw, sizeof(raw))) {
                reply.mResult = afpParmErr;
                return reply;
            }
            oldPassword = MacRomanPassword(raw, 8);
            newPassword = MacRomanPassword(raw + 8, 8);
            OPENSSL_cleanse(raw, sizeof(raw));
            break;
        }
        case eUAM_DHCAST128: {
            reply.mResult = ChangePasswordWithDHX(reader, &reply.mData, &oldPassword, &newPassword);
            if (reply.mResult != afpNoErr) {
                // The first step's afpAuthContinue, or the failure.
                return reply;
            }
            break;
        }
        default: reply.mResult = afpUserNotAuth; return reply;
    }

    // Compared after conversion, so bytes behind a NUL don't make two passwords differ. Equal
    // passwords are refused without asking the platform, and so are two empty ones.
    if (oldPassword == newPassword) {
        reply.mResult = afpPwdSameErr;
    } else {
        const DWORD error = ChangeUserPassword(mAuthDomainName, mAuthUserName, oldPassword, newPassword);
        if (error != ERROR_SUCCESS) {
            QVLOG(AfpSession, Warn, "\tNetUserChangePassword failed (%ld)\n", static_cast<long>(error));
            reply.mResult = AFPResultForPasswordChange(error);
        } else if (mHasExpiredPassword) {
            // With an expired password the session still needs its logon, which is made now with
            // the new password. The client gets the result of that logon; the password stays
            // changed even if the logon fails.
            mHasExpiredPassword = false;
            reply.mResult = LogonAndImpersonate(newPassword);
        } else {
            reply.mResult = afpNoErr;
        }
        // A password kept for reconnects follows the change.
        if (error == ERROR_SUCCESS && reply.mResult == afpNoErr && !mEncryptedPassword.empty()) {
            KeepEncryptedPassword(newPassword);
        }
    }
    Wipe(oldPassword);
    Wipe(newPassword);
    return reply;
}

AFPResult afp_session_login::ChangePasswordWithDHX(bytes::Reader& reader, std::vector<BYTE>* reply,
                                                   WString* oldPassword, WString* newPassword) {
    // Step 0 starts the key exchange and any other value is taken as the second step.
    WORD step = 0;
    if (!reader.U16BE(&step)) {
        return afpParmErr;
    }
    if (step == 0) {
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
        // The ID 1 in the byte order the clients expect here (01 00).
        reply->assign(2 + kDHXBeginReplySize, 0);
        (*reply)[0] = 1;
        BYTE unusedKey[16];
        // Starts as a refusal, so the exchange goes on only if DHXLoginBegin sets afpAuthContinue.
        // In every other case the reply is emptied and the state freed, and the client has to
        // begin again.
        AFPResult result = afpUserNotAuth;
        DHXLoginBegin(reply->data() + 2, reply->data() + reply->size(), ma, mDHXLoginState, unusedKey, &result);
        OPENSSL_cleanse(unusedKey, sizeof(unusedKey));
        if (result != afpAuthContinue) {
            reply->clear();
            FreeDHXLoginState(mDHXLoginState);
            mDHXLoginState = nullptr;
        }
        return result;
    }
    // The second step: the state goes whatever happens.
    DHXLoginState* state = mDHXLoginState;
    mDHXLoginState = nullptr;
    const BYTE* block = nullptr;
    BYTE rawNew[kDHXPasswordSize] = {};
    BYTE rawOld[kDHXPasswordSize] = {};
    // The order matters: the state is tested before it is used, and the block is read in full
    // before it is decrypted. The new password comes out ahead of the old one.
    const bool got = state != nullptr && reader.Bytes(kDHXChangePasswordContSize, &block) &&
                     DHXChangePasswordCont(state, block, rawNew, rawOld);
    FreeDHXLoginState(state);
    if (got) {
        *newPassword = MacRomanPassword(rawNew, sizeof(rawNew));
        *oldPassword = MacRomanPassword(rawOld, sizeof(rawOld));
    }
    OPENSSL_cleanse(rawNew, sizeof(rawNew));
    OPENSSL_cleanse(rawOld, sizeof(rawOld));
    return got ? afpNoErr : afpUserNotAuth;
}

// Reads the password's age after a login and leaves the outcome in members: mHasExpiredPassword
// for a forced change, and the seconds and flags for a warning. A failed lookup changes nothing,
// so the login is not held up by it.
void afp_session_login::CheckPasswordExpiration() {
    const unsigned long id = mSessionID;
    const DWORD forced = GetForcedPasswordChangePeriod();
    const bool send = GetSendPasswordExpirationWarnings();
    // With warnings off and no forced period there is nothing to decide, and the account lookup is
    // spared.
    if (!send && forced == 0) {
        return;
    }
    // The shadow database is the service's to read, not the user's.
    const TokenRef acting = GetThreadToken();
    if (acting) {
        RevertToSelf();
    }
    PasswordAgeInfo ages;
    const DWORD error = GetUserPasswordAge(mAuthUserName, NowUnixSeconds(), &ages);
    if (acting) {
        ImpersonateToken(acting);
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSession, Warn, "(0x%08lx) Call to GetUserInfoFromDomainControllers failed (%d)\n", id,
              static_cast<int>(error));
        return;
    }
    if (ages.mNeverExpires) {
        QVLOG(AfpSession, Debug, "(0x%08lx) CheckPasswordExpiration: this user's password never expires.\n", id);
        return;
    }
    // Signed copies for the log lines only. The comparisons use the unsigned values.
    const int age = static_cast<int>(ages.mAge);
    const int max = static_cast<int>(ages.mMaxAge);
    if (ages.mMaxAge == kPasswordAgeForever) {
        QVLOG(AfpSession, Debug, "(0x%08lx) CheckPasswordExpiration: passwords never expire on this machine.\n", id);
        return;
    }
    if (ages.mAge >= ages.mMaxAge) {
        QVLOG(AfpSession, Debug, "(0x%08lx) CheckPasswordExpiration: no need to send notification (%d >= %d)\n", id,
              age, max);
        return;
    }
    const DWORD threshold = GetPasswordExpirationWarningThreshold();
    const PasswordExpirationDecision decision =
        DecidePasswordExpiration(ages.mAge, ages.mMaxAge, mHasExpiredPassword, send, threshold, forced);
    if (decision.mForceChange) {
        // do_afp_changepassword reads this flag: once the password is changed, it clears the flag
        // and logs the user on again.
        mHasExpiredPassword = true;
        QVLOG(AfpSession, Debug, "(0x%08lx) CheckPasswordExpiration: forcing password change (%d > %d - %d)\n", id,
              age, max, static_cast<int>(forced));
    }
    if (decision.mWarn) {
        QVLOG(AfpSession, Debug, "(0x%08lx) CheckPasswordExpiration: sending notification (%d > %d - %d)\n", id, age,
              max, static_cast<int>(threshold));
        mSecondsUntilExpiration = decision.mSecondsUntilExpiration;
        mWarnOfPasswordExpiration = true;
        // The session primes its logon ping once the login is answered,
        // which leads the client to fetch the message.
        mPasswordWarningPending = true;
    } else {
        QVLOG(AfpSession, Debug, "(0x%08lx) CheckPasswordExpiration: no need to send notification (%d <= %d - %d)\n",
              id, age, max, static_cast<int>(threshold));
    }
}

WString afp_session_login::GetPasswordExpirationMessage() const {
    // The days are counted from the value stored at the login's check, not from the moment the
    // client fetches the message.
    return FormatPasswordExpirationMessage(mSecondsUntilExpiration.load());
}
