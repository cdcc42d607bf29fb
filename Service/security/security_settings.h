// The security layer's own settings, read from the service's NonRefreshable
// key when the layer starts (ReadSecuritySettings) and kept here:
//
//   GuestAccount                     REG_SZ   the account guests run as
//                                             (default "nobody"); it is also
//                                             the anonymous logon's account
//   AdministratorsGroup              REG_SZ   the group that stands for
//                                             BUILTIN\Administrators (default
//                                             "root")
//   DirectoryServicesMaxConnections  DWORD    the most LDAP connections the
//                                             directory pool keeps open at
//                                             once (default 16, at least 1)
//   GuestItemsOpenToEveryone         DWORD    1: what a guest creates is
//                                             owned by Everyone with full
//                                             control for Everyone; 0: it
//                                             keeps what it inherits
//                                             (default 1)
//
// A missing value keeps its default; each value read is logged like the
// other settings ("User Configuration:" when set, "     Configuration:" for
// a default). Texts are handed out as copies.
#pragma once

#include "platform/accounts.h"
#include "platform/win_types.h"

#include <atomic>
#include <string>

// The guest is the anonymous logon's account.
inline constexpr const char* kDefaultGuestAccount = kDefaultAnonymousAccount;
constexpr DWORD kDefaultDirectoryServicesMaxConnections = 16;
constexpr bool kDefaultGuestItemsOpenToEveryone = true;

std::string GetGuestAccountName();
void SetGuestAccountName(const std::string& name);
std::string GetAdministratorsGroupName();
void SetAdministratorsGroupName(const std::string& name);
DWORD GetDirectoryServicesMaxConnections();
void SetDirectoryServicesMaxConnections(DWORD count);
bool GetGuestItemsOpenToEveryone();
void SetGuestItemsOpenToEveryone(bool open);

// Reads the four values of `service` and hands the account names to the
// platform's account mapping.
void ReadSecuritySettings(const std::string& service);
