// The directory as the account mapping uses it: set-up from the stored
// account, the search entry point and the administrator's test.
#include "Service/security/account_directory.h"

#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/credential_cipher.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/lsa_policy.h"
#include "platform/last_error.h"
#include "platform/token.h"

#include <mutex>

namespace {

// Keeps one shared directory object for the process, built from the stored settings and replaced
// as a whole at each set-up. InitializeDirectoryServices reads the settings, drops the old object,
// initialises a new one, proves it with a trial search and publishes it last. Searches copy the
// shared pointer under the mutex and then work without the lock, so a slow lookup holds up nobody
// who needs the pointer. The administrator's test runs the same trial search on an object of its
// own and leaves the shared one alone.
constexpr const char* kDefaultPort = "3268";
constexpr DWORD kCipherBlockSize = 256;

// Held just long enough to copy or swap the pointer; connecting, searching and shutting down
// happen outside it.
std::mutex sDirectoryMutex;
// Never destroyed at process exit: the security clean-up drops it.
std::shared_ptr<DirectoryServices>& sDirectory = *new std::shared_ptr<DirectoryServices>();  // guarded by sDirectoryMutex

// Gives empty text when the service object is absent, the value is missing or its size is
// unusable, so callers cannot tell these cases apart.
std::string ReadEnciphered(const char* name) {
    if (gServiceQVNService == nullptr) {
        return {};
    }
    BYTE block[kCipherBlockSize] = {};
    const DWORD size = gServiceQVNService->GetDirectoryServicesRegistryREG_BINARY(name, block, sizeof block);
    std::string text;
    // The value must be a whole number of 8-byte groups: 24 bytes are deciphered, while 20 leave a
    // remainder of 4 and give empty text.
    if (size == 0 || size % 8 != 0) {
        return text;
    }
    DecryptStringWithStaticKey(block, &text, size);
    return text;
}

// strtoul stops at the first character that is not a digit, so "389" gives 389 and "abc" gives 0.
// Both 0 and anything above 65535, such as "70000", become 3268, so the cast to WORD cannot cut a
// number short.
WORD PortNumber(const std::string& port) {
    const unsigned long value = std::strtoul(port.c_str(), nullptr, 10);
    return value == 0 || value > 65535 ? 3268 : static_cast<WORD>(value);
}

// "S-1-5-21-...-513" of the primary domain; empty on a workgroup machine.
std::string DomainUsersSidText() {
    const Sid primary = GetPrimaryDomainSID();
    // Checked before the RID is appended: with no domain in front of it, 513 would name no group.
    if (primary.empty()) {
        return {};
    }
    return ConvertSidToStringSidA(AppendSidSubAuthority(primary, 513));
}

// The Domain Users test search on one directory: its result code.
DWORD SearchDomainUsers(DirectoryServices& directory, const std::string& bindAccount) {
    const std::string sidText = DomainUsersSidText();
    if (IsDebugLevelEnabled(eDebugCategory_DirectoryServices, eDebugLevel_Debug)) {
        // For the log line alone: "CORP\svc" gives "CORP", and an account without a backslash
        // gives an empty domain part.
        const std::size_t slash = bindAccount.find('\\');
        const std::string domainPart = slash == std::string::npos ? std::string() : bindAccount.substr(0, slash);
        QVLOG(DirectoryServices, Debug, "%s SID IS %s\n", (domainPart + "\\Domain Users").c_str(), sidText.c_str());
    }
    if (sidText.empty()) {
        // No primary domain to name the group by: the bind alone is tested.
        return kDS_UserNotFound;
    }
    DirectoryServicesConnection* connection = directory.GetConnection();
    if (connection == nullptr) {
        return kDS_UnreachableServer;
    }
    // Ties the borrowed connection to this scope, so it is given up on return whatever Lookup
    // answers.
    StDSConnection held(connection);
    std::string value;
    WORD type = 3;
    // The value and type found are dropped; the callers judge the account by the result code.
    return connection->Lookup(kDSLookup_UUIDBySID, sidText, &value, &type);
}

}  // namespace

// The counted copy keeps the object alive for the caller even if a refresh removes it from
// sDirectory meanwhile. It may have been shut down by then, which is why users check IsInitialized
// as well as null.
std::shared_ptr<DirectoryServices> GetDirectoryServices() {
    std::lock_guard<std::mutex> lock(sDirectoryMutex);
    return sDirectory;
}

bool IsDirectoryServicesInitialized() {
    const auto directory = GetDirectoryServices();
    return directory && directory->IsInitialized();
}

DWORD DirectoryServicesSearch(int kind, const std::string& key, std::string* value, WORD* type, DWORD) {
    // Remembered before reverting, because this token is what the thread must carry again when the
    // function returns.
    const TokenRef impersonated = GetThreadToken();
    if (impersonated && !RevertToSelf()) {
        QVLOG(AfpSecurity, Error, "Unable to revert to self in DirectoryServicesSearch. Error: %d\n",
              static_cast<int>(GetLastError()));
    }
    DWORD result = kDS_Success;
    const auto directory = GetDirectoryServices();
    if (!directory || !directory->IsInitialized()) {
        QVLOG(AfpSecurity, Info, "DirectoryServicesSearch gDirectoryServices not initialized\n");
        result = kDS_OperationFailed;
    } else {
        DirectoryServicesConnection* connection = directory->GetConnection();
        if (connection == nullptr) {
            QVLOG(AfpSecurity, Info, "DirectoryServicesSearch unable to obtain LDAP connection\n");
            result = kDS_UnreachableServer;
        } else {
            // Ends with this block, so the connection is given up while the thread still runs as
            // the service, before the impersonation below.
            StDSConnection held(connection);
            result = connection->Lookup(kind, key, value, type);
        }
    }
    // The comparison skips the call when the thread already carries the token, as it does if
    // RevertToSelf failed above.
    if (impersonated && GetThreadToken() != impersonated && !ImpersonateToken(impersonated)) {
        // Read before logging, since the log call may itself change the thread's last error.
        const DWORD error = GetLastError();
        QVLOG(AfpSecurity, Error, "Unable to impersonate logged on user in DirectoryServicesSearch. Error: %d\n",
              static_cast<int>(error));
        // Replaces the search result, so the caller sees a failure even when the lookup succeeded
        // and filled in value.
        return error;
    }
    return result;
}

// Port is both input and output: a non-empty value from the caller survives when none is stored.
// The other four are overwritten, and are empty without a service object.
void GetDirectoryServicesAccountSettings(std::string* domain, std::string* bindAccount, std::string* password,
                                         std::string* searchOUs, std::string* port) {
    *domain = ReadEnciphered("DSParm3");
    *bindAccount = ReadEnciphered("DSParm2");
    *password = ReadEnciphered("DSParm1");
    searchOUs->clear();
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetDirectoryServicesRegistryREG_SZ("AlternateSearchOU", searchOUs);
        std::string stored;
        // A stored but empty port counts as not stored, leaving the caller's value or the default
        // to apply.
        if (gServiceQVNService->GetDirectoryServicesRegistryREG_SZ("Port", &stored) && !stored.empty()) {
            *port = stored;
        }
    }
    if (port->empty()) {
        *port = kDefaultPort;
    }
}

// May be called repeatedly: the first call takes the pointer out, and later ones find null and do
// nothing.
void ShutdownDirectoryServices() {
    std::shared_ptr<DirectoryServices> doomed;
    {
        std::lock_guard<std::mutex> lock(sDirectoryMutex);
        // Moving leaves sDirectory null, so new searches fail at once, and the shutdown below runs
        // without blocking GetDirectoryServices.
        doomed = std::move(sDirectory);
    }
    if (doomed) {
        doomed->Shutdown();
    }
}

bool InitializeDirectoryServices() {
    std::string domain, bindAccount, password, searchOUs, port;
    GetDirectoryServicesAccountSettings(&domain, &bindAccount, &password, &searchOUs, &port);
    // The old directory goes before the new one is tried. Searches made in between get
    // kDS_OperationFailed, and a failed refresh leaves no directory instead of the previous one.
    ShutdownDirectoryServices();

    DirectoryServicesConfig config;
    config.mDomain = domain;
    config.mPort = PortNumber(port);
    config.mBindAccount = bindAccount;
    config.mPassword = password;
    config.mSearchOUs = searchOUs;
    QVLOG(DirectoryServices, Info, "Initializing Directory Services connection to %s on port %d\n", domain.c_str(),
          static_cast<int>(config.mPort));
    auto directory = std::make_shared<DirectoryServices>();
    const DWORD initialized = directory->Initialize(config);
    if (initialized == kDS_Success) {
        // Initialize succeeding does not show that the account may read the directory, so a real
        // lookup is made before the object is published.
        const DWORD result = SearchDomainUsers(*directory, bindAccount);
        if (result == kDS_Success) {
            QVLOG(DirectoryServices, Info, "Directory Services initialization successful.\n");
        } else if (result == kDS_UserNotFound) {
            QVLOG(DirectoryServices, Info,
                  "Directory Services test able to bind and search but domain users account not found...assumed "
                  "successful.\n");
        } else {
            // This object was initialised, so it is shut down before being released; the branches
            // where Initialize failed just release it.
            directory->Shutdown();
            directory.reset();
            const char* text = GetDirectoryServicesErrorText(result);
            // The same failure weighs differently by setting. With UUIDs and ACLs on, file
            // permissions depend on the directory, so it is an error, goes to the event log and
            // turns that support off; otherwise just logins by full name are lost and a warning
            // will do.
            if (GetSupportUUIDsAndACLs()) {
                QVLOG(DirectoryServices, Error,
                      "UNIX PERMISSIONS AND ACLS DISABLED. Directory Services initialized but was unable to "
                      "successfully search using the credentials provided. Error: %d - %s. \n",
                      static_cast<int>(result), text);
                AddMessageToEventLogA(EVENTLOG_ERROR_TYPE,
                                      "UNIX PERMISSIONS AND ACLS DISABLED. Directory Services initialized but was "
                                      "unable to successfully search using the credentials provided. Error: %d - %s. ",
                                      static_cast<int>(result), text);
                DisableUNIXPermissionsForInvalidCredentials();
            } else {
                QVLOG(DirectoryServices, Warn,
                      "Support for full name logins has been disabled because directory services were unable to "
                      "successfully search using the credentials provided. Error: %d - %s. \n",
                      static_cast<int>(result), text);
            }
        }
    } else if (initialized == kDS_DomainNotSpecified) {
        // No domain and no directory configured: the usual state of a Linux
        // host. Its account database (NSS) is the directory the identity map
        // and the UUIDs of UNIX permissions and ACLs draw on, so they stay
        // on; users log in by their account names.
        QVLOG(DirectoryServices, Info,
              "Logins by full name are off: no directory is configured and this host belongs to no domain; "
              "users log in by their account names%s.\n",
              GetSupportUUIDsAndACLs() ? ", and UNIX permissions and ACLs use the local accounts" : "");
        directory.reset();
    } else {
        const char* text = GetDirectoryServicesErrorText(initialized);
        if (GetSupportUUIDsAndACLs()) {
            QVLOG(DirectoryServices, Error,
                  "Failed to initialize connection with directory services. Error: %s. UNIX permission and ACL "
                  "support will be disabled.\n",
                  text);
            AddMessageToEventLogA(EVENTLOG_ERROR_TYPE,
                                  "Failed to initialize connection with directory services. Error: %s. UNIX "
                                  "permission and ACL support will be disabled.",
                                  text);
            DisableUNIXPermissionsForInvalidCredentials();
        } else {
            QVLOG(DirectoryServices, Warn,
                  "Support for full name logins has been disabled because directory services could not be "
                  "initialized - error: %s.\n",
                  text);
        }
        directory.reset();
    }
    {
        // Publishes the outcome of either path: a tested directory, or null after a failure.
        std::lock_guard<std::mutex> lock(sDirectoryMutex);
        sDirectory = directory;
    }
    // Judges the local pointer, so the answer describes this run even if another thread has
    // replaced the shared one since.
    return directory && directory->IsInitialized();
}

bool TestDirectoryServicesAccount(const std::string& bindAccount, const std::string& password,
                                  const std::string& domain, const std::string& searchOUs, const std::string& port,
                                  WString* message) {
    std::string stored;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetDirectoryServicesRegistryREG_SZ("Port", &stored);
    }
    // The caller's port is used if it is "3268", if the stored one is "3268" or if none is stored;
    // otherwise the stored port wins. So "389" with "3268" stored tests 389, but "389" with "636"
    // stored tests 636.
    const std::string used = port == kDefaultPort || stored == kDefaultPort || stored.empty() ? port : stored;
    DirectoryServicesConfig config;
    config.mDomain = domain;
    config.mPort = PortNumber(used);
    config.mBindAccount = bindAccount;
    config.mPassword = password;
    config.mSearchOUs = searchOUs;
    // A local object, so testing new credentials does not disturb searches running on the live
    // directory.
    DirectoryServices test;
    const DWORD initialized = test.Initialize(config);
    if (initialized != kDS_Success) {
        *message = u"Failed to initialize test connection with directory services. ";
        // The account name is logged but the password is left out, as in the set-up above.
        QVLOG(DirectoryServices, Error,
              "Failed to initialize test connection with directory services. Account id: %s Error: %d - %s.\n",
              bindAccount.c_str(), static_cast<int>(initialized), GetDirectoryServicesErrorText(initialized));
        return false;
    }
    const DWORD result = SearchDomainUsers(test, bindAccount);
    if (result == kDS_Success) {
        *message = u"Directory Services test successful.";
        QVLOG(DirectoryServices, Info, "Directory Services test successful.\n");
        return true;
    }
    if (result == kDS_UserNotFound) {
        *message = u"Directory Services test able to bind and search but domain users account not found. Test "
                   u"assumed successful.";
        QVLOG(DirectoryServices, Info,
              "Directory Services test able to bind and search but domain users account not found. Test assumed "
              "successful.\n");
        return true;
    }
    // Also when no connection could be had: a test that could not reach the
    // directory has not shown that the account works.
    *message = u"Directory Services test initialized but was unable to successfully search using the credentials "
               u"provided.";
    QVLOG(DirectoryServices, Error,
          "Directory Services test initialized but was unable to successfully search using the credentials "
          "provided. Error: %d - %s.\n",
          static_cast<int>(result), GetDirectoryServicesErrorText(result));
    return false;
}
