// Logons: a user name and password checked by the system's PAM stack, and
// the access token of the account that logged on.
//
// A logon runs the PAM service the server is configured with (default
// "quorvant", whose file is shipped in packaging/pam.d): authentication
// with the password given through the conversation, then account
// management. The token is read from NSS afterwards (the account's uid,
// primary gid and every group it belongs to), under the name PAM settled
// on, so modules that map names are honoured.
//
// Domains: an empty domain, "." and the machine's own account domain name
// log on to the local accounts (the user name alone goes to PAM); any other
// domain is given to PAM as "DOMAIN\user", the form winbind accepts.
//
// The password is copied only into memory that is wiped after use; it is
// never logged.
//
// Errors (Windows codes, also stored as the last error):
//   ERROR_LOGON_FAILURE        unknown user, wrong password, locked account
//   ERROR_PASSWORD_MUST_CHANGE the password must be changed before use
//                              (PAM's "new authentication token required")
//   ERROR_PASSWORD_EXPIRED     the password has expired
//   ERROR_ACCOUNT_EXPIRED      the account has expired
//   ERROR_ACCOUNT_RESTRICTION  account management refused the logon
//   ERROR_INVALID_PARAMETER    an empty user name
//   ERROR_NOT_ENOUGH_MEMORY, ERROR_INTERNAL_ERROR for PAM's own failures
//   the NSS lookup's error when the account vanished after PAM accepted it
#pragma once

#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <string>

// Logon types and providers as callers name them; PAM checks every type the
// same way, so they are accepted and carried for the log only.
constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

// The PAM service to run and the folder its configuration is read from
// (empty: the system's, /etc/pam.d). Takes effect for logons after the call.
void SetLogonPAMService(const std::string& service, const std::string& configurationFolder);
std::string GetLogonPAMService();
// The folder the service's configuration is read from (empty: the system's).
std::string GetLogonPAMConfigurationFolder();

// Checks the password and gives the account's token. `token` is left null
// on failure. Thread-safe: each logon has its own PAM handle.
DWORD LogonUserW(const WString& user, const WString& domain, const WString& password, DWORD logonType,
                 DWORD logonProvider, TokenRef* token);

// The delay (milliseconds) PAM's modules asked for after the calling
// thread's last LogonUserW failed; 0 after a success. PAM does not sleep
// it: the caller keeps it by holding its answer back that long, without
// holding a thread.
DWORD GetLastLogonFailureDelay();

// Asks PAM's account management alone (no password) whether the account
// may still log on: a session that carries on as a user without a fresh
// password (a reconnect) checks this first. Errors as for LogonUserW.
DWORD CheckAccountMayLogOn(const WString& user, const WString& domain);

// The token of an account by name, without a password (a Kerberos ticket
// or a reconnect credential vouched for it). ERROR_NO_SUCH_USER when NSS
// has no such account.
DWORD GetTokenForAccount(const std::string& name, TokenRef* token);
