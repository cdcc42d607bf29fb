// The service side of service control: the dispatcher that runs a service
// in this process, its control handler, and status reports.
//
// StartServiceCtrlDispatcherA runs the service's main function on a new
// thread and, on the calling thread, turns signals into controls for the
// handler the service registered: SIGTERM and SIGINT (Ctrl-C in a
// terminal) are SERVICE_CONTROL_STOP, SIGHUP is SERVICE_CONTROL_PARAMCHANGE.
// Controls are delivered whatever the service accepts at the moment, so a
// stop that arrives during start-up takes effect when the service is able
// to stop. It returns once the main function has returned.
//
// TakeServiceControlSignals, called first thing in the process, takes
// those signals before the dispatcher runs: from then on none of them ends
// the process by its default action. One that arrives before the service
// registers its handler is kept and delivered to it; one that arrives
// after the dispatcher has returned is dropped (the process is ending).
// From then on they are blocked in the calling thread and every thread it
// makes (the service's among them) and the dispatcher reads them, so a
// program the service runs should start with its signal mask cleared.
//
// Every status report (SetServiceStatus) is written to the status file
// <run>/<name>.status (state, check point, wait hint, exit codes, pid),
// which the built-in supervisor's queries read; when NOTIFY_SOCKET is set
// (systemd) it is also sent as a notification: START_PENDING as STATUS=
// with EXTEND_TIMEOUT_USEC= of the wait hint, RUNNING as READY=1,
// STOP_PENDING as STOPPING=1 with EXTEND_TIMEOUT_USEC=, STOPPED as
// STATUS=. Each state change is also printed on standard error (a
// terminal, a pipe, a service manager's journal), so that a service run in
// the foreground says what it does (with the status text set before the
// running report, which says what it serves).
//
// Error contract: StartServiceCtrlDispatcherA fails with
// ERROR_INVALID_PARAMETER (no table entry), ERROR_SERVICE_ALREADY_RUNNING
// (a dispatcher runs in this process, or another live process runs the
// service) or the system's error for the thread; RegisterServiceCtrlHandlerA
// returns null with ERROR_SERVICE_DOES_NOT_EXIST for a name the dispatcher
// does not run; SetServiceStatus fails with ERROR_INVALID_HANDLE or
// ERROR_INVALID_DATA (an unknown state) and, when the status file cannot be
// written, with the system's error (the notification is still sent).
#pragma once

#include "platform/service_manager.h"

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
struct SERVICE_TABLE_ENTRYA {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using LPHANDLER_FUNCTION = void (*)(DWORD control);

// Takes SIGTERM, SIGINT and SIGHUP for the dispatcher (idempotent).
void TakeServiceControlSignals();

// Runs the first entry of the table (one service per process).
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// A short text saying what the service is doing, sent as STATUS= with the
// next start-pending, running or stop-pending report (and printed on a
// terminal with the running report).
void SetServiceStatusText(const std::string& text);

// Console control events. This host raises none of them (a system shutdown
// reaches a service as SIGTERM, which the dispatcher delivers as a stop
// control), so the handler is only recorded.
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// ---- the status file (shared with the supervisor) ----

struct ServiceStatusRecord {
    SERVICE_STATUS mStatus;
    DWORD mPid = 0;
    UINT64 mStartTime = 0;  // the process's start time in clock ticks since boot
    // Filled by the reader: whether that process still runs.
    bool mProcessRunning = false;
};

std::string ServiceStatusFilePath(const std::string& serviceName);
// The record as the service wrote it; false when the file is missing or
// unreadable. What it says holds only while its process runs: a reader
// that wants the service's state asks ReadServiceStatus.
bool ReadServiceStatusFile(const std::string& serviceName, ServiceStatusRecord* record);
// The service's state as the status file and its process tell it
// together: a service whose process is gone is stopped, with
// ERROR_PROCESS_ABORTED when it had not said so (it was killed or
// crashed); one that said it stopped reads as stop pending until its
// process has ended. `pid` is the running process, or 0. False when there
// is no status file (the service never ran here).
bool ReadServiceStatus(const std::string& serviceName, SERVICE_STATUS* status, DWORD* pid);
// Written whole (a new file renamed over the old one), mode 0644.
bool WriteServiceStatusFile(const std::string& serviceName, const ServiceStatusRecord& record);
// Whether `pid` is a live process (not a zombie) that started at
// `startTime` (0: any start time).
bool IsServiceProcessRunning(DWORD pid, UINT64 startTime);
UINT64 GetProcessStartTime(DWORD pid);
// Waits until that process has ended (true), at most `timeoutMs`.
bool WaitForServiceProcessEnd(DWORD pid, UINT64 startTime, DWORD timeoutMs);
