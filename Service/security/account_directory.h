// The account mapping's use of the directory: the process's one
// DirectoryServices object, set up from the stored account (and set up
// again on an administration refresh), the search entry point that lends a
// connection for one lookup, and the administrator's test of an account.
//
// The stored account is the Refreshable\DirectoryServices values: DSParm3
// the domain, DSParm2 the bind account, DSParm1 the password (each binary,
// enciphered with the service's credential key), AlternateSearchOU the
// search OUs ("a;b"), Port (default "3268"). The password is never logged.
#pragma once

#include "Service/security/DirectoryServices.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <memory>
#include <string>

// Search flags (passed through; the Domain Users test uses 3).
constexpr DWORD kDSSearchFlags_Test = 3;

// The directory result code of one lookup: kDS_OperationFailed (10) when
// the directory is not initialised, kDS_UnreachableServer (3) when no
// connection can be had. A thread that impersonates runs the search as the
// service and impersonates again afterwards; a failure to impersonate again
// is returned as its Windows error.
DWORD DirectoryServicesSearch(int kind, const std::string& key, std::string* value, WORD* type, DWORD flags);

void GetDirectoryServicesAccountSettings(std::string* domain, std::string* bindAccount, std::string* password,
                                         std::string* searchOUs, std::string* port);
bool InitializeDirectoryServices();
// Drops the directory (security clean-up).
void ShutdownDirectoryServices();
bool IsDirectoryServicesInitialized();
bool TestDirectoryServicesAccount(const std::string& bindAccount, const std::string& password,
                                  const std::string& domain, const std::string& searchOUs, const std::string& port,
                                  WString* message);

// The directory in force (tests look at its pool).
std::shared_ptr<DirectoryServices> GetDirectoryServices();
