// The process entry and the service's side of service control: what Main
// does with the start-up state, ServiceMain and the control handler, the
// status reports, the stop signals, and the process tuning values.
//
// Only the start-up state Continue runs the service: Main then hands the
// process to the dispatcher (platform/service_dispatcher.h), which runs
// ServiceMain on the service thread and delivers stop (SIGTERM, SIGINT)
// and parameter-change (SIGHUP) controls to ServiceControlHandler. Every
// other state ends the process after its event and log lines.
//
// Exit codes: 0 when the command did what it was asked (install, remove,
// a service that ran and stopped cleanly), 2 for a bad command line, 1 for
// every other failure, including a service whose start-up failed (its
// status then carries the Windows error of the failure).
#pragma once

#include "platform/service_dispatcher.h"
#include "platform/sync.h"

#include <atomic>

class ServiceQVNService;

extern SERVICE_STATUS gServiceStatus;
// Atomic: the control handler may report a status (a stop that came early)
// on its own thread while ServiceMain is still storing the handle.
extern std::atomic<SERVICE_STATUS_HANDLE> gServiceStatusHandle;
extern DWORD gStatusCheckPoint;
// The stop event: created (manual reset, not signalled) by the server
// body; until then gServiceStopEventCreated is false.
extern Event gServiceStopEvent;
extern std::atomic<bool> gServiceStopEventCreated;
extern std::atomic<bool> gServiceStopRequested;
extern std::atomic<bool> gServiceStopped;
// The Windows error that the final SERVICE_STOPPED report carries: 0
// after a clean run, set by a start-up step that failed.
extern std::atomic<DWORD> gServiceExitCode;

// Process tuning (LoadProcessSettings).
extern std::atomic<DWORD> gProcessPriorityClass;  // HIGH_PRIORITY_CLASS
extern std::atomic<bool> gDisableBoost;           // false
constexpr DWORD kDefaultServerQuantum = 0x10000;
constexpr DWORD kLeastServerQuantum = 1024;
extern std::atomic<DWORD> gServerQuantum;         // never below kLeastServerQuantum
extern std::atomic<bool> gDisableSysErrDialog;    // false

// The process entry; returns the process's exit code.
int Main(ServiceQVNService& service, int argc, char** argv);

void ServiceMain(DWORD argc, char** argv);
void ServiceControlHandler(DWORD control);
// True when reported, or when nothing had to be (already stopped).
bool ReportServiceStatus(DWORD state, DWORD win32ExitCode, DWORD waitHintMs);
// Sets the stop flag and the stop event, once.
void SignalServiceStop();
// Makes the stop event (not signalled) and clears the stop flags.
void CreateServiceStopEvent();
BOOL ConsoleControlHandler(DWORD ctrlType);
// Priority, DisableBoost, ServerQuantum, DisableSysErrDialog of the
// NonRefreshable key. Always true.
bool LoadProcessSettings();
// Back to the state before any service ran (tests).
void ResetServiceEntryForTesting();

// The process exit code for a start-up state that ends the process.
int ExitCodeForStartupState(DWORD state);
