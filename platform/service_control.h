// The service database: the records of the services installed on this host
// and their current states.
//
// A service record is a registry key below HKEY_LOCAL_MACHINE, named
// SYSTEM\CurrentControlSet\Services\<name>, with the values Windows keeps there:
// "Type" (DWORD), "Start" (DWORD), "ImagePath" (the program and its
// arguments), "DisplayName", "Description" and "ObjectName" (the account).
// Any key below Services that has a "Type" value is a service; the others
// (the event-log sources, for instance) are not.
//
// This half reads records. Current states come from the back end that
// starts and stops services (the built-in supervisor or systemd), which
// installs its state query here; until one is installed every service
// reads as stopped.
//
// Error contract: ERROR_SUCCESS, or a Windows error: ERROR_BAD_NETPATH for
// another machine's database (only this host's is reachable),
// ERROR_SERVICE_DOES_NOT_EXIST for a missing record, and the registry's
// errors (ERROR_ACCESS_DENIED, ERROR_REGISTRY_IO_FAILED) when the store
// cannot be read.
#pragma once

#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

// Service types and start types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Current states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// The key that holds every service record.
extern const char* const kServiceDatabaseKeyPath;  // "SYSTEM\CurrentControlSet\Services"

struct ServiceRecord {
    std::string mServiceName;
    DWORD mServiceType = 0;
    DWORD mStartType = SERVICE_DEMAND_START;
    WString mImagePath;
    WString mDisplayName;  // the service name when the record has none
    WString mDescription;
    WString mObjectName;   // empty: the local system account
};

struct ServiceStatusEntry {
    std::string mServiceName;
    WString mDisplayName;
    DWORD mServiceType = 0;
    DWORD mCurrentState = SERVICE_STOPPED;
};

// Whether the database of `machine` (null, "", "." or this host: the local
// one) can be read.
DWORD OpenServiceDatabase(const char* machine);

// The services whose type shares a bit with `typeMask` (for example
// SERVICE_WIN32_OWN_PROCESS), in the database's order, with their current
// states. A database without any record gives an empty list.
DWORD EnumerateServices(DWORD typeMask, std::vector<ServiceStatusEntry>* entries);

// The record of one service.
DWORD ReadServiceRecord(const std::string& serviceName, ServiceRecord* record);

// The current state of a service as the back end reports it. The service
// executable installs the service manager's back end
// (Installed<ServiceStateQuery>, platform/seam.h); the default answers
// SERVICE_STOPPED for every service.
class ServiceStateQuery {
public:
    virtual ~ServiceStateQuery() = default;
    virtual DWORD QueryState(const std::string& serviceName);
    static ServiceStateQuery& Default();
};
DWORD QueryServiceCurrentState(const std::string& serviceName);
