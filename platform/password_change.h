// Password changes and password ages of accounts: the change runs the
// logon's PAM service (platform/logon.h) as the account's own change would,
// and the ages come from the shadow database.
//
// ChangeUserPasswordW checks the old password (authentication, then
// account management, where "password must be changed" is no refusal:
// that is the case a change is for) and then changes the password with
// pam_chauthtok as the account itself would change it, so the service's
// password policy applies even though the server runs as root. Both
// passwords are copied only into memory that is wiped after use; neither
// is ever logged.
//
// Errors (Windows codes, also stored as the last error):
//   ERROR_INVALID_PASSWORD  the old password is wrong
//   NERR_UserNotFound       no such account (or an empty name)
//   NERR_PasswordTooShort   the new password does not meet the policy
//                           (too short, too simple, too long for PAM)
//   ERROR_ACCESS_DENIED     the account may not change its password now
//                           (expired or locked account, a module refused)
//   ERROR_INTERNAL_ERROR    PAM's own failures
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

DWORD ChangeUserPasswordW(const WString& user, const WString& domain, const WString& oldPassword,
                          const WString& newPassword);

// The longest password handed to PAM, in UTF-8 bytes (PAM's own limit on a
// conversation answer); a longer new password is refused by the policy.
constexpr std::size_t kMaxPAMPasswordBytes = 512;

// An account's password ages, in seconds.
struct PasswordAgeInfo {
    // The account's password never expires (no maximum age).
    bool mNeverExpires = false;
    // Seconds since the password was last changed (0 when it must be
    // changed now).
    DWORD mAge = 0;
    // The maximum age; kPasswordAgeForever when it is too far to count.
    DWORD mMaxAge = 0;
};
constexpr DWORD kPasswordAgeForever = 0xFFFFFFFF;

// ERROR_NO_SUCH_USER when the shadow database has no such account (or
// cannot be read: only root reads it). `nowSeconds` is the UNIX time.
DWORD GetUserPasswordAge(const WString& user, UINT64 nowSeconds, PasswordAgeInfo* info);
