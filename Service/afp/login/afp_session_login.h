// The login part of an AFP session: the login methods the server offers
// and accepts (guest, cleartext, DHCAST128, Kerberos), the commands
// FPLogin, FPLoginExt, FPLoginCont and FPGetAuthMethods over their request
// bytes (from the command byte on), the logon that turns a name and
// password or a ticket into the user's token, and the session's login
// fields. The session object owns one and forwards the four commands to it
// under its command lock, so one thread at a time touches these fields.
//
// On success the calling thread is left impersonating the logged-in user;
// the dispatcher reverts after the command. Passwords are never logged
// (LogPasswords only adds that one was given, and its length), and are
// wiped from memory after use, whatever
// the outcome; a DHCAST128 password is kept only encrypted under the
// session's password key (for reconnect credentials).
//
// While a scheduled suspension that does not allow logins is pending,
// FPLogin and FPLoginExt are answered afpServerGoingDown. A login that
// succeeds makes the user's performance instance, which the session takes
// over, and reads the account's home directory from the account database.
//
// A method disabled in the settings is refused, not only left out of the
// offered list. "Recon1" logs in again with a reconnect credential the
// server issued earlier (afp_session_recon1.cpp); it is offered and
// accepted while reconnects are on.
//
// Errors: every handler answers with exactly one AFP result and the reply
// data (see the table in do_afp_login); a failed FPLogin, FPLoginExt or
// FPLoginCont counts in the global "Failed Logons" counter.
#pragma once

#include "Common/byte_reader.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/afp/login/ReconnectCredential.h"
#include "Service/security/CKerberos.h"
#include "Service/security/IdentityMap.h"
#include "Service/security/dhx_login.h"
#include "platform/sid.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class PerformanceInstance;

// The login methods in the server's fixed order; 0xFF for an unknown name.
enum eUAM : BYTE {
    eUAM_NoUserAuthent = 0,
    eUAM_CleartxtPasswrd = 1,
    eUAM_MicrosoftV1 = 2,
    eUAM_Randnum = 3,
    eUAM_TwoWayRandnum = 4,
    eUAM_DHCAST128 = 5,
    eUAM_DHX2 = 6,
    eUAM_ClientKrbV2 = 7,
    eUAM_Recon1 = 8,
    eUAM_Unknown = 0xFF,
};
const char* GetLoginUAMName(BYTE code);  // "" outside the table
BYTE GetLoginUAMCode(const BYTE* name, std::size_t length);  // case-insensitive

// The AFP commands handled here.
constexpr BYTE kAFPLoginCommand = 18;
constexpr BYTE kAFPLoginContCommand = 19;
constexpr BYTE kAFPGetAuthMethodsCommand = 62;
constexpr BYTE kAFPLoginExtCommand = 63;
constexpr BYTE kAFPChangePasswordCommand = 36;

// What the expiration check decides from a password's age and maximum age
// (seconds) and the settings; see afp_session_login::CheckPasswordExpiration.
struct PasswordExpirationDecision {
    bool mForceChange = false;
    bool mWarn = false;
    DWORD mSecondsUntilExpiration = 0;
};
PasswordExpirationDecision DecidePasswordExpiration(DWORD age, DWORD maxAge, bool alreadyExpired,
                                                    bool sendWarnings, DWORD warningThreshold,
                                                    DWORD forcedChangePeriod);
// The warning text for the seconds left.
WString FormatPasswordExpirationMessage(DWORD secondsUntilExpiration);

// Changes the password of `user` in `domain` (a Windows/NET error code).
// Logs the change with "********" for each password unless LogPasswords is
// on.
DWORD ChangeUserPassword(const WString& domain, const WString& user, const WString& oldPassword,
                         const WString& newPassword);

// The result of a password attempt the login back-off holds back: never
// sent; the command runs again once mHoldMs have passed.
constexpr AFPResult kAFPLoginHeld = 1;

struct AFPLoginReply {
    AFPResult mResult = afpNoErr;
    std::vector<BYTE> mData;
    // kAFPLoginHeld: how long to wait before running the command again.
    UINT64 mHoldMs = 0;
    // A failed logon: how long PAM asked its answer to be held back
    // (milliseconds; PAM itself did not wait).
    DWORD mFailureDelayMs = 0;
    // FPGetAuthMethods when Kerberos is off: the dispatcher answers it as a
    // command it does not implement.
    bool mNotImplemented = false;
};

// What a Recon1 login takes over from the session that holds the same
// credential (its token and names).
struct Recon1TakenOver {
    TokenRef mToken;
    WString mAuthUserName;
    WString mAuthDomainName;
    WString mLogAndAdminUserName;
};
// Finds another session whose credential has exactly these encrypted bytes
// and takes its token (the session keeps none); false when there is none.
using Recon1TakeoverHook = std::function<bool(const std::vector<BYTE>& encryptedCredential, Recon1TakenOver* out)>;

// A reconnect request of FPGetSessionToken as the session's map handling
// needs it.
struct SessionTokenRequest {
    bool mHasID = false;
    std::string mID;
    bool mHasTimestamp = false;
    DWORD mTimestamp = 0;
};

class afp_session_login {
public:
    explicit afp_session_login(DWORD sessionID);
    ~afp_session_login();
    afp_session_login(const afp_session_login&) = delete;
    afp_session_login& operator=(const afp_session_login&) = delete;

    // ---- the commands ----
    AFPLoginReply do_afp_login(const BYTE* request, std::size_t length, bool isExt);
    AFPLoginReply do_afp_logincont(const BYTE* request, std::size_t length);
    AFPLoginReply do_afp_getauthmethods(const BYTE* request, std::size_t length);
    // FPChangePassword of the session's own user (afp_session_password.cpp).
    // Runs as the service. A session whose password had expired is logged
    // on with the new password once the change succeeded.
    AFPLoginReply do_afp_changepassword(const BYTE* request, std::size_t length);
    // Whether this login command (from its command byte on) may check a
    // password through PAM: the cleartext FPLogin and FPLoginExt, and the
    // FPLoginCont of DHCAST128 and Recon1. The session runs those on the
    // login pool.
    bool CommandChecksPassword(const BYTE* request, std::size_t length) const;
    // The count byte and the offered methods' names as Pascal strings.
    static void OutputUAMs(std::vector<BYTE>* out);

    // ---- reconnects (afp_session_recon1.cpp) ----
    // The session's nonce for Recon1 logins, its client's address for the
    // log, and the search for a session to take a token over from.
    void SetRecon1ServerNonce(const BYTE nonce[16]);
    void SetClientAddressText(const std::string& text) { mClientAddressText = text; }
    const std::string& GetClientAddressText() const { return mClientAddressText; }
    void SetRecon1TakeoverHook(Recon1TakeoverHook hook) { mRecon1Takeover = std::move(hook); }
    // FPGetSessionToken of the Recon1 types (5 to 7): reads the request from
    // offset 4, issues a fresh credential and writes the reply data (the
    // payload's length and the encrypted payload). Types 5 and 6 give the
    // ID the client registered through `token`.
    AFPResult IssueReconnectCredential(WORD type, bytes::Reader& reader, DWORD sessionID, std::vector<BYTE>* reply,
                                       SessionTokenRequest* token);
    // FPGetSessionToken type 8: a fresh session key protected by the
    // Kerberos context.
    AFPResult IssueKerberosSessionKey(std::vector<BYTE>* reply);
    // The last credential issued or presented (null: none).
    const ReconnectCredential* GetReconnectCredential() const { return mReconnectCredential.get(); }
    // Gives the session's token away (a Recon1 login of another session
    // took it over): the session keeps no token.
    TokenRef SurrenderToken();
    // Whether PAM's account management still lets the user log on (a
    // hand-over asks before the new session acts as the old one's user).
    bool AccountMayStillLogOn() const;

    // ---- what the session and the other commands use ----
    // Logs on mAuthUserName in mAuthDomainName (each entry of a domain list
    // in turn); afpNoErr also for an expired password (no token then, and
    // mHasExpiredPassword set).
    AFPResult LogonAndImpersonate(const WString& password);
    // After a bad password: logs (and writes the event) when an account of
    // the same name exists where the user did not log in; true when so.
    bool NoteSameNameElsewhere() const;
    // With a directory in use: the user name looked up as a display name
    // becomes the account name it belongs to; true when found.
    bool LookupUserNameAsDisplayName();
    // The identity fields from m_impersonation_token; impersonates it.
    AFPResult InitializeUserFromToken();
    // Logs the account behind `token` (its names in the account's own
    // spelling replace the ones given) and, when the home folders come
    // from the accounts, finds the user's home directory.
    void GetAndLogUserInfo(const TokenRef& token);
    // The user's home folder in the volume whose root folder is
    // `volumeRoot`, as a full path: with UseProfileHomeDirectory the
    // account's home when it is a folder right inside that root, with
    // UseUserNameAsHomeDirectory the root's child named after the user.
    // False when there is none.
    bool GetUserHomeDirectoryInVolume(const WString& volumeRoot, WString* path) const;
    // The account's home directory found at login (empty: none).
    const WString& GetUserHomeDir() const { return mUserHomeDir; }
    // The 16-byte key a kept password is encrypted under.
    void GetPasswordKey(BYTE key[16]) const;
    void MarkLoggedIn();

    // ---- password expiration (afp_session_password.cpp) ----
    // After a password login: forces a change or sets a warning as the
    // account's password ages and the settings say. Never fails the login.
    void CheckPasswordExpiration();
    // "Your password will expire in ..." for the seconds computed at login.
    WString GetPasswordExpirationMessage() const;
    // A warning is due for this session (read by the session's timers too).
    bool WarnsOfPasswordExpiration() const { return mWarnOfPasswordExpiration.load(); }
    DWORD GetSecondsUntilExpiration() const { return mSecondsUntilExpiration.load(); }

    // The login state is read without the command lock too (the session's
    // receive chain asks the gate on its shard; shutdowns and timers ask
    // whether the client speaks AFP 3), hence atomic.
    bool IsLoggedIn() const { return m_logged_in.load(); }
    bool IsLoggedOut() const { return m_logged_out.load(); }
    void SetLoggedOut(bool loggedOut) { m_logged_out = loggedOut; }
    bool IsGuest() const { return m_is_guest; }
    bool IsAFP3() const { return m_is_afp3.load(); }
    bool HasExpiredPassword() const { return mHasExpiredPassword.load(); }
    void SetHasExpiredPassword(bool expired) { mHasExpiredPassword = expired; }
    // A server message waits for the client (the logon message, set when
    // the session starts; a password-expiration warning).
    bool IsPasswordWarningPending() const { return mPasswordWarningPending.load(); }
    void SetPasswordWarningPending(bool pending) { mPasswordWarningPending = pending; }
    BYTE GetLoginUAM() const { return m_login_uam; }
    const TokenRef& GetImpersonationToken() const { return m_impersonation_token; }
    const WString& GetLogAndAdminUserName() const { return mLogAndAdminUserName; }
    const WString& GetAuthUserName() const { return mAuthUserName; }
    const WString& GetAuthDomainName() const { return mAuthDomainName; }
    DWORD GetUserID() const { return m_user_id; }
    DWORD GetGroupID() const { return m_group_id; }
    const Sid& GetUserSID() const { return mUserSID; }
    const AFPUUID& GetUserUUID() const { return mUserUUID; }
    const BYTE* GetSessionKey() const { return mSessionKey; }
    const std::vector<BYTE>& GetEncryptedPassword() const { return mEncryptedPassword; }
    WORD GetKerberosSessionID() const { return mKerberos_session_id; }
    // The per-user performance instance the last login made ("Guest" for a
    // guest, the user's name otherwise), handed to the session once the
    // command is done; null when no login made one since the last call.
    std::unique_ptr<PerformanceInstance> TakeNewPerformanceInstance();

private:
    AFPResult ParseLoginUserName(bytes::Reader& reader, bool isExt);
    AFPResult ParseUserAndDomain(bytes::Reader& reader, bool isExt);
    AFPResult ParseKerberosNames(bytes::Reader& reader);
    AFPResult LoginWithUAM(bytes::Reader& reader, std::vector<BYTE>* reply);
    AFPResult GuestLogin();
    AFPResult DHXLoginCont(bytes::Reader& reader);
    AFPResult KerberosLoginCont(bytes::Reader& reader, std::vector<BYTE>* reply);
    bool KerberosLogin(const std::vector<BYTE>& ticket, std::vector<BYTE>* reply);
    DWORD LogonOnce(const WString& domain, const WString& password, TokenRef* token);
    // Asks the login back-off whether this password attempt may run now;
    // true (with mHoldMs set) when it must wait. The attempt run again
    // after its wait is not counted twice.
    bool HoldPasswordAttempt();
    // The password attempt logged on: the back-off forgets its count.
    void PasswordAttemptSucceeded();
    void SetLogAndAdminUserName(const WString& domain, const WString& user);
    void LogPassword(const WString& password) const;
    void KeepEncryptedPassword(WString password);
    void ClearUser();
    AFPResult Recon1LoginBegin(bytes::Reader& reader, std::vector<BYTE>* reply);
    AFPResult Recon1LoginCont(bytes::Reader& reader);
    // 0, or the number of the check the credential failed (3: expired).
    int ValidateReconnectCredential(const BYTE* credential, std::size_t length, const BYTE signature[16],
                                    const BYTE seedHash[16], LONG n, const BYTE* signedData, std::size_t signedLength,
                                    const BYTE serverKey[16]);
    AFPResult ChangePasswordWithDHX(bytes::Reader& reader, std::vector<BYTE>* reply, WString* oldPassword,
                                    WString* newPassword);

    DWORD mSessionID;
    // Fields in the order of the session's record.
    TokenRef m_impersonation_token;  // null: none (the record's -1)
    std::atomic<bool> m_logged_out{false};
    std::atomic<bool> m_logged_in{false};
    WString mLogAndAdminUserName;
    DWORD m_user_id = 0;
    DWORD m_group_id = 0;
    Sid mUserSID;
    BYTE m_login_uam = eUAM_Unknown;
    AFPUUID mUserUUID{};  // a cleared first word: none
    WString mAuthDomainName;  // a single name, or a multi-string list
    WString mAuthUserName;
    bool m_is_guest = false;
    std::atomic<bool> m_is_afp3{false};
    WString mUserHomeDir;  // empty: none
    std::atomic<bool> mHasExpiredPassword{false};
    std::atomic<bool> mPasswordWarningPending{false};
    std::atomic<bool> mWarnOfPasswordExpiration{false};
    std::atomic<DWORD> mSecondsUntilExpiration{0};
    DHXLoginState* mDHXLoginState = nullptr;
    std::unique_ptr<CKerberos> mKerberos;
    WORD mKerberos_session_id = 0;
    BYTE mSessionKey[16] = {};
    std::vector<BYTE> mEncryptedPassword;  // UTF-16LE, padded, encrypted under the password key
    std::vector<BYTE> mKerberosTicket;
    BYTE mRecon1HashKey[16] = {};
    BYTE mRecon1ClientNonce[32] = {};  // as received, then decrypted
    BYTE mRecon1ServerNonce[16] = {};
    // A Recon1 first step succeeded and waits for its continuation.
    bool mRecon1Pending = false;
    std::unique_ptr<ReconnectCredential> mReconnectCredential;
    std::string mClientAddressText;
    Recon1TakeoverHook mRecon1Takeover;
    // The login back-off: an attempt held back and admitted for its rerun,
    // how long it waits, the names it was counted under, and the failure
    // delay PAM asked for in this command's logons.
    bool mAttemptAdmitted = false;
    UINT64 mHoldMs = 0;
    WString mAttemptUser;
    WString mAttemptDomain;
    DWORD mFailureDelayMs = 0;
    // Made by the login, owned by the session once taken (the session's
    // socket thread counts bytes in it while later commands run here).
    std::unique_ptr<PerformanceInstance> mNewPerformanceInstance;
};
