// The install and remove commands, the display name and the event-log
// source.
#include "Service/host/service_install.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/host/three_oh_migration.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/system_info.h"
#include "platform/win_errors.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Standard output, flushed at once (the console user watches it).
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Forwards to vfprintf and then flushes. Without the flush, the progress dots of
// StopBeforeRemoval, which end in no newline, could sit in the buffer until the wait is over.
void Print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

// The dependency list "TCPIP" as a multi-string.
const char16_t kDependencies[] = u"TCPIP\0";

std::string DisplayNameOf(const ServiceQVNService& service) {
    WString name;
    BuildServiceDisplayName(service, &name);
    return Utf16ToUtf8(name);
}

// Shared by both install commands, which differ only in the image path they pass. The service runs
// in its own process and is started on demand, not at boot. The caller owns the returned handle
// and must close it; on null, the caller must read the last error before making another call.
SC_HANDLE CreateWithConfiguration(ServiceQVNService& service, const std::string& imagePath, SC_HANDLE manager) {
    WString displayName;
    BuildServiceDisplayName(service, &displayName);
    return CreateServiceW(manager, service.GetServiceNameW().c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                          Utf8ToUtf16(imagePath).c_str(), nullptr, nullptr, kDependencies, nullptr, nullptr);
}

// The addresses given with -IPAddress= become the service's "IPAddress".
void StoreIPAddressParameter(ServiceQVNService& service) {
    // The parameter is a multi-string: entries each end in a NUL and one more NUL ends the list.
    // For entries a and b it holds a, NUL, b, NUL, NUL; one NUL is dropped and the writer adds it
    // again, so the stored list does not gain an extra empty entry.
    std::string multi = service.GetIPAddressesParam();
    if (multi.size() >= 2 && multi.back() == '\0' && multi[multi.size() - 2] == '\0') {
        multi.pop_back();  // the stored form's final NUL comes from the writer
    }
    // Without addresses on the command line nothing is written, so a value already stored under
    // the service's key stays as it was.
    if (!multi.empty()) {
        service.SetNonRefreshableRegistryREG_MULTI_SZ("IPAddress", multi);
    }
}

// Stops a running service before it is removed, one dot a second.
// `stopping` and `stopped` are the texts of the two removal commands.
enum RemoveStyle { eRemoveStyle_Named, eRemoveStyle_Normal };

// Best effort: it returns no result, and both removal commands go on to DeleteService whether the
// service stopped or not. The Named style writes its messages to the console and the log, the
// Normal style to the console only.
void StopBeforeRemoval(SC_HANDLE handle, const std::string& displayName, RemoveStyle style) {
    SERVICE_STATUS status;
    // A refused stop control, as for a service that is not running, means there is nothing to wait
    // for, so it returns without a message.
    if (!ControlService(handle, SERVICE_CONTROL_STOP, &status)) {
        return;
    }
    if (style == eRemoveStyle_Named) {
        Print("Stopping '%s'   ", displayName.c_str());
        QVLOG(CindralServices, Info, "Stopping '%s'   ", displayName.c_str());
    } else {
        Print("Stopping %s.", displayName.c_str());
    }
    Sleep(1000);
    // Polls once a second for as long as the stop is pending, with no upper limit. A failed query
    // ends the loop too, and the test below then uses whatever the status last held.
    while (QueryServiceStatus(handle, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
        Print(".");
        Sleep(1000);
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
        Print("\n%s stopped.\n", displayName.c_str());
        if (style == eRemoveStyle_Named) {
            QVLOG(CindralServices, Info, "%s stopped.\n", displayName.c_str());
        }
    } else if (style == eRemoveStyle_Named) {
        Print("While processing CmdRemoveCindralService()\n'%s' failed to stop.\n", displayName.c_str());
        QVLOG(CindralServices, Error, "While processing CmdRemoveCindralService()\n'%s' failed to stop.\n",
              displayName.c_str());
    } else {
        Print("\n%s failed to stop.\n", displayName.c_str());
    }
}

// Reports an event-log entry that could not be written, on the console
// (as `printed`) and in the log; always false.
bool EventLogEntryFailed(const char* printed, const char* entry, const std::string& name) {
    Print("error creating %s entry for service '%s'\n", printed, name.c_str());
    QVLOG(CindralServices, Error,
          "ServiceQVNService::UpdateServiceEventLogRegistry() error creating '%s' event log entry for service '%s'\n",
          entry, name.c_str());
    return false;
}

// Both on the console of whoever installs and in the log.
void SayOpenSCManagerFailed() {
    // Read before anything is printed, because the output calls may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    Print("OpenSCManager failed - %d\n", static_cast<int>(error));
    QVLOG(CindralServices, Error, "OpenSCManager failed - %d\n", static_cast<int>(error));
}

void SayInstalled(const ServiceQVNService& service) {
    const std::string displayName = DisplayNameOf(service);
    Print("The service '%s' was successfully installed.\n", displayName.c_str());
    QVLOG(CindralServices, Info, "The service '%s' was successfully installed.\n", displayName.c_str());
}

}  // namespace

// The path is put in quotes so that spaces in it do not split the command line. For module path
// /opt/q/srv and service name A, the named form is "/opt/q/srv" -ServiceName="A"; the plain form
// ends after the path.
std::string BuildServiceImagePath(const ServiceQVNService& service, bool named) {
    std::string path = "\"" + service.GetModulePath() + "\"";
    if (named) {
        path += " -ServiceName=\"" + service.GetServiceName() + "\"";
    }
    return path;
}

// Joins the parts in a fixed order and assigns the result only at the end. With Cindral services
// enabled, service name AB, product kind 1 and computer HOST, it gives "Quorvant (AB)  File and
// Print Server for Macintosh [HOST]", with two spaces after the bracket because both parts bring
// one. A clustered service with virtual name V gets "<V>" appended.
void BuildServiceDisplayName(const ServiceQVNService& service, WString* out) {
    WString name = u"Quorvant";
    if (service.IsCindralServicesEnabled()) {
        name += u" (" + service.GetServiceNameW() + u") ";
    }
    // A kind above 2 is reported by the assertion and the phrase is left out, but a name is still
    // built.
    if (service.GetProductKind() <= 2) {
        name += u" File and Print ";
    } else {
        ASSERT_LOG(0);
    }
    name += u"Server for Macintosh";
    const std::string computer = GetLocalComputerName();
    const bool result = !computer.empty();
    // A missing computer name is reported, and the display name then goes without its bracketed
    // part.
    ASSERT_LOG(result != 0);
    if (result) {
        name += u" [" + Utf8ToUtf16(computer) + u"]";
    }
    if (service.IsClustered()) {
        const WString virtualName = service.GetClusterComputerName();
        if (!virtualName.empty()) {
            name += u"<" + virtualName + u">";
        }
    }
    *out = name;
}

void SetServiceDescription(SC_HANDLE handle) {
    SERVICE_DESCRIPTIONA description;
    description.lpDescription = kServiceDescription;
    // The result is not looked at: the description is only shown to users, and an installation
    // goes on without it.
    ChangeServiceConfig2A(handle, SERVICE_CONFIG_DESCRIPTION, &description);
}

// Creates the service without a name parameter in its image path, then completes its registry
// entries. Success depends on the creation alone: a failed event-log entry is reported by
// UpdateServiceEventLogRegistry but does not turn the result to false.
bool CmdInstallNormalService(ServiceQVNService& service) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        SayOpenSCManagerFailed();
        return false;
    }
    bool installed = false;
    SC_HANDLE handle = CreateWithConfiguration(service, BuildServiceImagePath(service, false), manager);
    if (handle != nullptr) {
        // The steps from here on belong to a service that exists, so they run only once the
        // creation has succeeded; a failed creation leaves no event-log source behind.
        SetServiceDescription(handle);
        DealWithThreeOhRegistryAtInstallationAndStartup(service, true);
        UpdateServiceEventLogRegistry(service);
        SayInstalled(service);
        CloseServiceHandle(handle);
        installed = true;
    } else {
        const DWORD error = GetLastError();
        Print("CreateService failed - %d\n", static_cast<int>(error));
        QVLOG(CindralServices, Error, "CreateService failed - %d\n", static_cast<int>(error));
    }
    CloseServiceHandle(manager);
    return installed;
}

// Installs a service that is told its name on the command line, so that several can share one
// executable. Unlike the normal install, it first refuses a name that already has a service
// record, migrates old settings only on request, and stores the addresses given with the command.
bool CmdInstallCindralService(ServiceQVNService& service, bool migrate) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        SayOpenSCManagerFailed();
        return false;
    }
    // A removed service leaves its settings below its key for a later
    // installation: what counts is the service record itself.
    ServiceRecord existing;
    // Success means the record could be read, so the name is taken. The manager is already open at
    // this point and has to be closed on this way out as well.
    if (ReadServiceRecord(service.GetServiceName(), &existing) == ERROR_SUCCESS) {
        Print("The service '%s' already exists, you must remove before you can install\n",
              service.GetServiceName().c_str());
        CloseServiceHandle(manager);
        return false;
    }
    // Written before the service is created, so the location stays recorded even if the creation
    // then fails.
    SetSoftwareLocationRegistryREG_SZ("ImagePath", service.GetModulePath());
    bool installed = false;
    SC_HANDLE handle = CreateWithConfiguration(service, BuildServiceImagePath(service, true), manager);
    if (handle != nullptr) {
        SetServiceDescription(handle);
        if (migrate) {
            DealWithThreeOhRegistryAtInstallationAndStartup(service, true);
        }
        // Comes after the migration, so addresses given on the command line are the last to be
        // written.
        StoreIPAddressParameter(service);
        UpdateServiceEventLogRegistry(service);
        SayInstalled(service);
        CloseServiceHandle(handle);
        installed = true;
    } else {
        const DWORD error = GetLastError();
        Print("ServiceQVNService::CmdInstallCindralService() CreateService failed - %d\n", static_cast<int>(error));
        QVLOG(CindralServices, Error, "CreateService failed - %d\n", static_cast<int>(error));
    }
    CloseServiceHandle(manager);
    return installed;
}

// Works in the order stop, delete, clean up. The event-log source is removed only once
// DeleteService has succeeded, so a service that could not be deleted keeps it.
bool CmdRemoveCindralService(ServiceQVNService& service) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        const DWORD error = GetLastError();
        Print("While processing CmdRemoveCindralService(), OpenSCManager() failed - error = %d\n",
              static_cast<int>(error));
        QVLOG(CindralServices, Error,
              "While processing CmdRemoveCindralService(), OpenSCManager() failed - error = %d\n",
              static_cast<int>(error));
        return false;
    }
    const std::string& name = service.GetServiceName();
    SC_HANDLE handle = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (handle == nullptr) {
        Print("The service to remove, '%s' does not exist in the registry\n", name.c_str());
        QVLOG(CindralServices, Error, "The service to remove, '%s' does not exist in the registry\n", name.c_str());
        CloseServiceHandle(manager);
        return false;
    }
    std::string displayName;
    // The display name is fetched while the service's key still exists, since the messages after
    // the deletion need it too. If it cannot be read, the service name takes its place.
    if (!GetServicesRegistryREG_SZViaW(name, "DisplayName", &displayName)) {
        displayName = name;
    }
    StopBeforeRemoval(handle, displayName, eRemoveStyle_Named);
    bool removed = false;
    if (DeleteService(handle)) {
        RemoveServiceEventLogRegistry(service);
        Print("The service '%s' was removed.\n", displayName.c_str());
        QVLOG(CindralServices, Info, "The service '%s' was removed.\n", displayName.c_str());
        removed = true;
    } else {
        const DWORD error = GetLastError();
        Print("Remove of '%s' failed - error = %d\n", displayName.c_str(), static_cast<int>(error));
        QVLOG(CindralServices, Error, "Remove of '%s' failed - error = %d\n", displayName.c_str(),
              static_cast<int>(error));
    }
    // Both handles are closed whether or not the deletion succeeded, the service's before that of
    // the manager it was opened from.
    CloseServiceHandle(handle);
    CloseServiceHandle(manager);
    return removed;
}

// Follows the same steps as CmdRemoveCindralService but reports mostly to the console. Only a
// failure to open the service is also logged.
bool CmdRemoveNormalService(ServiceQVNService& service) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        Print("OpenSCManager failed - %d\n", static_cast<int>(GetLastError()));
        return false;
    }
    const std::string& name = service.GetServiceName();
    SC_HANDLE handle = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (handle == nullptr) {
        // The code is kept in a local variable because it is tested first and printed afterwards,
        // with output calls in between. A service that does not exist gets its own message; other
        // errors are shown by number.
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            Print("OpenService() failed, the service '%s' does not exist\n", name.c_str());
            QVLOG(CindralServices, Error,
                  "ServiceQVNService::CmdRemoveNormalService()OpenService() failed, the service '%s' does not exist\n",
                  name.c_str());
        } else {
            Print("OpenService failed, error = %d\n", static_cast<int>(error));
            QVLOG(CindralServices, Error, "ServiceQVNService::CmdRemoveNormalService()OpenService failed, error = %d\n",
                  static_cast<int>(error));
        }
        CloseServiceHandle(manager);
        return false;
    }
    std::string displayName;
    if (!GetServicesRegistryREG_SZViaW(name, "DisplayName", &displayName)) {
        displayName = name;
    }
    StopBeforeRemoval(handle, displayName, eRemoveStyle_Normal);
    bool removed = false;
    if (DeleteService(handle)) {
        RemoveServiceEventLogRegistry(service);
        Print("%s removed.\n", displayName.c_str());
        removed = true;
    } else {
        Print("DeleteService failed - %d\n", static_cast<int>(GetLastError()));
    }
    CloseServiceHandle(handle);
    CloseServiceHandle(manager);
    return removed;
}

// Rebuilds the display name, for instance after the computer or cluster name has changed, and
// stores it while holding the lock on the service database. It returns nothing: when the lock
// cannot be had, the old name simply stays. Being called in a state other than running is reported
// but does not stop the update.
void UpdateServiceDisplayName(ServiceQVNService& service) {
    if (service.GetStartupState() != eStartupState_Running) {
        AssertLogFailed("GetStartupState() == eStartupState_Running", __FILE__, __LINE__);
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_QUERY_LOCK_STATUS | SC_MANAGER_LOCK);
    if (manager == nullptr) {
        return;
    }
    int attempts = 0;
    // Only waits on a lock held by someone else are counted. Ten of them at 100 ms each give up
    // after about one second.
    while (attempts < 10) {
        SC_LOCK lock = LockServiceDatabase(manager);
        if (lock != nullptr) {
            QVLOG(CindralServices, Debug, "ServiceQVNService::UpdateServiceDisplayName() locked the SCM database...\n");
            SC_HANDLE handle = OpenServiceW(manager, service.GetServiceNameW().c_str(),
                                            SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
            if (handle != nullptr) {
                ServiceConfigW config;
                QueryServiceConfigW(handle, &config);
                WString displayName;
                BuildServiceDisplayName(service, &displayName);
                // SERVICE_NO_CHANGE and the null pointers leave type, start mode, path, account
                // and the rest as they are; the display name is the only field replaced.
                const BOOL result = ChangeServiceConfigW(handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                                         SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, displayName.c_str());
                ASSERT_LOG(result > 0);
                CloseServiceHandle(handle);
            }
            // Released even when the service could not be opened, because other programs cannot
            // lock the database until then. The loop ends here either way, so the change itself is
            // not tried again.
            UnlockServiceDatabase(lock);
            break;
        }
        const DWORD error = GetLastError();
        // Only a database locked by someone else is worth waiting for. Another error would most
        // likely come back on the next try, so it is logged and the loop ends.
        if (error != ERROR_SERVICE_DATABASE_LOCKED) {
            if (error == RPC_X_BAD_STUB_DATA) {
                QVLOG(CindralServices, Error,
                      "ServiceQVNService::UpdateServiceDisplayName() attempting to lock SCM database, "
                      "RPC_X_BAD_STUB_DATA encountered... being called while service is startup up (Fix the code)\n");
            } else {
                QVLOG(CindralServices, Warn,
                      "ServiceQVNService::UpdateServiceDisplayName() attempting to lock SCM database, unexpected error "
                      "%d encountered...\n",
                      static_cast<int>(error));
            }
            break;
        }
        ServiceLockStatusA status;
        // Asks who holds the lock and for how long, for the warning below. If even that fails, the
        // update is given up.
        if (!QueryServiceLockStatusA(manager, &status)) {
            QVLOG(CindralServices, Info,
                  "ServiceQVNService::UpdateServiceDisplayName() while getting details on failed lock of SCM "
                  "database, unexpected error %d encountered...\n (bytesNeeded = %d )\n",
                  static_cast<int>(GetLastError()), 0);
            break;
        }
        if (!status.mIsLocked) {
            continue;  // released in between: at once, without counting
        }
        QVLOG(CindralServices, Warn,
              "ServiceQVNService::UpdateServiceDisplayName() '%s' has had SCM database database lock for %d seconds\n",
              status.mLockOwner.c_str(), static_cast<int>(status.mLockDuration));
        Sleep(100);
        ++attempts;
    }
    CloseServiceHandle(manager);
}

// Writes the values the event log needs to show this service's messages, beginning with the
// executable that holds the texts. It stops at the first failure and returns false; values already
// written stay, and a later call writes them again.
bool UpdateServiceEventLogRegistry(ServiceQVNService& service) {
    // The registry key is named after the event source, so an empty source name must be filled in
    // first. Setting the service name again with the service's own values is meant to do that.
    if (service.GetEventSourceName().empty()) {
        service.SetServiceName(service.GetServiceName(), service.IsClustered());
    }
    // Both references are taken after the call above, which may replace the strings they refer to.
    const std::string& source = service.GetEventSourceName();
    const std::string& name = service.GetServiceName();
    if (!SetServiceEventLogRegistryREG_SZ(source, "EventMessageFile", service.GetModulePath())) {
        return EventLogEntryFailed("EventMessageFile", "EventMessageFile", name);
    }
    // The console text of this entry names EventMessageFile too.
    if (!SetServiceEventLogRegistryREG_DWORD(source, "TypesSupported", 7)) {
        return EventLogEntryFailed("EventMessageFile", "TypesSupported", name);
    }
    if (!SetServiceEventLogRegistryREG_DWORD(source, "CategoryCount", 2)) {
        return EventLogEntryFailed("Category Count", "CategoryCount", name);
    }
    return true;
}

void RemoveServiceEventLogRegistry(ServiceQVNService& service) {
    if (service.GetEventSourceName().empty()) {
        service.SetServiceName(service.GetServiceName(), service.IsClustered());
    }
    // A key that cannot be deleted, perhaps because it was never written, leaves just a debug
    // line. The removal commands have already deleted the service by then and still report
    // success.
    if (!DeleteServiceEventLogRegistryKey(service.GetEventSourceName())) {
        QVLOG(CindralServices, Debug,
              "ServiceQVNService::RemoveServiceEventLogRegistry() Failed to remove '%s' registry key\n",
              service.GetEventSourceName().c_str());
    }
}
