// The service control manager: installing, removing, starting, stopping and
// querying services, changing their configuration, and the database lock.
//
// A service's record is its key below SYSTEM\CurrentControlSet\Services
// (service_control.h reads it): CreateService writes "Type", "Start",
// "ErrorControl", "ImagePath" (the command line: the program, quoted, and
// its arguments), "DisplayName", "DependOnService" and "ObjectName";
// DeleteService removes those values (and "Description"), and the key
// itself when nothing else is left in it: the service's settings below it
// stay for a later installation.
//
// Two back ends start and stop the services:
// - systemd, where it is the init system and QVNT_ROOT is "/": install
//   also writes a Type=notify unit <root>/etc/systemd/system/<name>.service,
//   and start, stop, parameter change and status go through `systemctl`,
//   run with an argument vector (never a shell);
// - the built-in supervisor everywhere else (containers, CI, test roots):
//   start spawns the image detached; the running service reports its state
//   (state, check point, wait hint, exit code, pid) in <run>/<name>.status
//   (service_dispatcher.h); stop is SIGTERM, parameter change SIGHUP; a
//   status query reads the file and checks that the pid still runs the
//   service (a service that died without reporting reads as stopped with
//   ERROR_PROCESS_ABORTED).
// The environment variable QVNT_SERVICE_BACKEND ("systemd" or
// "supervisor") overrides the choice.
//
// Error contract (Windows' own): handle functions return null or FALSE
// with the last error set: ERROR_INVALID_HANDLE (a wrong or closed
// handle), ERROR_ACCESS_DENIED (the handle lacks the access),
// ERROR_BAD_NETPATH (another machine), ERROR_INVALID_NAME (a name that
// cannot name a service), ERROR_SERVICE_EXISTS, ERROR_SERVICE_DOES_NOT_EXIST,
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_NOT_ACTIVE,
// ERROR_INVALID_SERVICE_CONTROL, ERROR_SERVICE_REQUEST_TIMEOUT (a started
// service did not connect within 30 s), ERROR_PROCESS_ABORTED (it ended
// before connecting), ERROR_SERVICE_DATABASE_LOCKED, and the registry's
// and the system's errors.
#pragma once

#include "platform/seam.h"
#include "platform/service_control.h"

#include <string>
#include <vector>

struct SC_HANDLE__;
struct SC_LOCK__;
using SC_HANDLE = SC_HANDLE__*;
using SC_LOCK = SC_LOCK__*;

// Access rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_DELETE = 0x10000;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;

// Controls and the bits of the controls a service accepts.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x04;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x08;
constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x10;

struct SERVICE_STATUS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

struct SERVICE_DESCRIPTIONA {
    const char* lpDescription = nullptr;
};

// A service's configuration as QueryServiceConfigW gives it.
struct ServiceConfigW {
    DWORD mServiceType = 0;
    DWORD mStartType = 0;
    DWORD mErrorControl = 0;
    WString mBinaryPathName;
    WString mLoadOrderGroup;
    std::vector<WString> mDependencies;
    WString mServiceStartName;
    WString mDisplayName;
};

struct ServiceLockStatusA {
    bool mIsLocked = false;
    std::string mLockOwner;
    DWORD mLockDuration = 0;  // seconds
};

// Only this host's manager (null, "" or "."; its computer name) opens.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access);
SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* database, DWORD access);

// `dependencies` is a multi-string (entries each ended by a NUL, then a
// NUL) or null; a null account is the local system account.
SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* serviceName, const char16_t* displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char16_t* binaryPathName,
                         const char16_t* loadOrderGroup, DWORD* tagId, const char16_t* dependencies,
                         const char16_t* serviceStartName, const char16_t* password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* serviceName, DWORD access);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Removes the record (and the unit); a running service keeps running.
BOOL DeleteService(SC_HANDLE service);
// Starts the service and waits until its process has connected to the
// dispatcher (up to 30 s). `argv` is passed after the image's own arguments.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);
// STOP, PARAMCHANGE and INTERROGATE (other controls:
// ERROR_INVALID_SERVICE_CONTROL). `status` receives the state after the
// control was sent.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

BOOL QueryServiceConfigW(SC_HANDLE service, ServiceConfigW* config);
// Null strings and SERVICE_NO_CHANGE leave a field alone.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char16_t* binaryPathName, const char16_t* loadOrderGroup, DWORD* tagId,
                          const char16_t* dependencies, const char16_t* serviceStartName, const char16_t* password,
                          const char16_t* displayName);
// SERVICE_CONFIG_DESCRIPTION with a SERVICE_DESCRIPTIONA.
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, const void* info);

// The database lock that configuration changes take: one holder at a time
// across processes (ERROR_SERVICE_DATABASE_LOCKED while another holds it).
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);
BOOL QueryServiceLockStatusA(SC_HANDLE manager, ServiceLockStatusA* status);

// The current state of a service by name, as its back end reports it
// (SERVICE_STOPPED for an unknown or stopped service). The service
// database's state query (ServiceStateQuery) is meant to be this.
DWORD QueryServiceStateFromBackend(const std::string& serviceName);

// ---- what the back ends are made of (tests) ----

enum ServiceBackend { eServiceBackend_Supervisor, eServiceBackend_Systemd };
ServiceBackend GetServiceBackend();

// The program and arguments of an image path: blanks separate arguments,
// double quotes group (and are removed), a backslash escapes a quote.
std::vector<std::string> SplitImagePath(const std::string& imagePath);
// The unit name of a service: characters other than letters, digits and
// ":_.-" escaped as \xNN, then ".service".
std::string SystemdUnitName(const std::string& serviceName);
std::string SystemdUnitPath(const std::string& serviceName);
// The unit file written at install.
std::string BuildSystemdUnitText(const std::string& displayName, const std::string& description,
                                 const std::vector<std::string>& arguments);

// Runs a program with an argument vector and collects its standard output;
// returns its exit status (-1 when it could not run). The default runs it
// for real; tests install a recorder to see the systemctl calls.
class ServiceCommandRunner {
public:
    virtual ~ServiceCommandRunner() = default;
    virtual int Run(const std::vector<std::string>& argv, std::string* output);
    static ServiceCommandRunner& Default();
};
