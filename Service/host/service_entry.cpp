// The process entry, ServiceMain, the control and console handlers, the
// status reports and the process tuning values.
#include "Service/host/service_entry.h"

#include "Common/CindralInfo.h"
#include "Common/CindralRegistryUtility.h"
#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/host_facts.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/host/server_body.h"
#include "Service/host/startup.h"
#include "Service/host/startup_checks.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/process_capabilities.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

#include <cstdio>
#include <cstring>
#include <mutex>

// Turns the start-up state into a process exit code and, for the state that runs the service,
// carries it from the dispatcher through its whole life. Control passes from Main to RunService,
// then through the dispatcher to ServiceMain and real_main; the outcome comes back in
// gServiceExitCode, which RunService reads once the dispatcher returns. Control and console
// handlers reach the service through a stop flag and a stop event, while status reports from
// different threads share one status record under sStatusMutex. The stop flag may be set before
// the event is ready, so CreateServiceStopEvent consults the flag first.
SERVICE_STATUS gServiceStatus;
std::atomic<SERVICE_STATUS_HANDLE> gServiceStatusHandle{nullptr};
// Advances under sStatusMutex with each pending report, so that a long start or stop shows
// progress. It is not set back between phases.
DWORD gStatusCheckPoint = 1;
// Manual reset, so once set it stays signalled and a wait that begins after the stop also returns
// at once.
Event gServiceStopEvent(eEventReset_Manual, false);
std::atomic<bool> gServiceStopEventCreated{false};
std::atomic<bool> gServiceStopRequested{false};
std::atomic<bool> gServiceStopped{false};
std::atomic<DWORD> gServiceExitCode{0};
std::atomic<DWORD> gProcessPriorityClass{HIGH_PRIORITY_CLASS};
std::atomic<bool> gDisableBoost{false};
std::atomic<DWORD> gServerQuantum{kDefaultServerQuantum};
std::atomic<bool> gDisableSysErrDialog{false};

namespace {

// The status reports come from the service thread and the control
// handler's thread.
std::mutex sStatusMutex;
// ServiceMain needs this name to register its handler but receives no service object, and the
// dispatcher's table points into its buffer. RunService must therefore fill it before dispatching
// and leave it alone while the dispatcher runs.
std::string sServiceName;  // the name the dispatcher runs (narrow)

// The level decides both whether the line is written and by which call: Error and anything
// numerically above it go out as errors, the rest as information. The state's text is read from
// the service, not passed in.
void LogWillExit(ServiceQVNService& service, LONG level) {
    if (IsDebugLevelEnabled(eDebugCategory_CindralServices, level)) {
        const char* format = "The service '%s', will exit with the following state '%s'\n";
        if (level >= eDebugLevel_Error) {
            LogCindralServicesError(format, service.GetServiceName().c_str(), service.GetStartupStateString());
        } else {
            LogCindralServicesInfo(format, service.GetServiceName().c_str(), service.GetStartupStateString());
        }
    }
}

// Each text holds one %ls, which the caller fills with the wide service name. The result is null
// for a state without a text, so a state added to the first case group in Main needs a text here
// too.
const char16_t* EventTextForState(DWORD state) {
    switch (state) {
    case eStartupState_NoRawInterfaces:
        return u"The Quorvant service '%ls' could not start because there are no interfaces available.  See the "
               u"'Quorvant LOG_Startup.TXT' file for more details.\n";
    case eStartupState_BadParameter:
        return u"The Quorvant service '%ls' could not start because it was given a bad parameter.  See the "
               u"'Quorvant LOG_Startup.TXT' file for more details.\n";
    case eStartupState_InvalidIPAddress:
        return u"The Quorvant service '%ls' could not start because the service was supplied an invalid IP address. "
               u" See the 'Quorvant LOG_Startup.TXT' file for more details.\n";
    case eStartupState_FailedToFindOrCreateQVNTIDregistryKey:
        return u"The Quorvant service '%ls' could not start because the QVNTID registry key could not be found.  See "
               u"the 'Quorvant LOG_Startup.TXT' file for more details.\n";
    case eStartupState_ActivePassiveCindralServiceHasAllIPs:
        return u"The Quorvant service '%ls' could not start because another service has taken all of the IP "
               u"addresses.  See the 'Quorvant LOG_Startup.TXT' file for more details.\n";
    case eStartupState_ClusterServiceBeingStartedThroughServicesControlPanel:
        return u"The Quorvant service '%ls' could not start because the cluster service was started through the "
               u"services control panel.  See the 'Quorvant LOG_Startup.TXT' file for more details.\n";
    default: return nullptr;
    }
}

// State Continue: run the service when its record says this executable
// runs it, else say what is wrong with the record.
int RunService(ServiceQVNService& service) {
    const CindralInfo* info = service.GetCindralInfo();
    const CindralServiceRecord* record = info != nullptr ? info->FindRecord(service.GetServiceName()) : nullptr;
    const CindralServiceRecord none;
    // With no start-up information or no record under this name, a default-built record stands in,
    // so the tests below need no null checks.
    const CindralServiceRecord& flags = record != nullptr ? *record : none;
    const std::string& name = service.GetServiceName();
    const WString& wideName = service.GetServiceNameW();
    if (flags.mIsProductService) {
        // Before the service's threads exist, which inherit what is left.
        if (!RestrictProcessCapabilities()) {
            QVLOG(Main, Error, "the service could not give up the capabilities it does not use (%ld)\n",
                  static_cast<long>(GetLastError()));
        }
        sServiceName = name;
        // The dispatcher finds the end of the table by its null entry. The call returns only after
        // the service has ended, or with FALSE when it could not dispatch at all.
        const SERVICE_TABLE_ENTRYA table[] = {{sServiceName.c_str(), &ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherA(table)) {
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"StartServiceCtrlDispatcher failed (%d).",
                                  static_cast<int>(GetLastError()));
            return 1;
        }
        // ServiceMain returns nothing, so the Windows error it left in gServiceExitCode is reduced
        // here to 0 or 1; the full error goes out with the final status report instead.
        return gServiceExitCode.load() == 0 ? 0 : 1;
    }
    // From here on the service does not run. The checks are not exclusive: a record with no
    // ServiceName parameter and a wrong image path gets both messages, and the result is 1
    // whichever apply.
    if (flags.mIsCindralService) {
        if (!flags.mHasServiceNameParameter) {
            QVLOG(CindralServices, Error,
                  "****  Quorvant service '%s' cannot start because it has no 'ServiceName' startup parameter\n",
                  name.c_str());
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Quorvant service '%ls' cannot start because it has no 'ServiceName' startup "
                                  u"parameter.\n",
                                  wideName.c_str());
        }
        if (!flags.mServiceNameParameterMatches) {
            QVLOG(CindralServices, Error,
                  "****  Quorvant service '%s' cannot start because the 'ServiceName' startup parameter does not "
                  "match the service\n",
                  name.c_str());
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Quorvant service '%ls' cannot start because the 'ServiceName' startup parameter "
                                  u"does not match the service.\n",
                                  wideName.c_str());
        }
    }
    if (!flags.mImagePathFound) {
        QVLOG(CindralServices, Error,
              "****  Quorvant service '%s' cannot start because the path to the executable does not match the "
              "installed executable location  ****\n",
              name.c_str());
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                              u"Quorvant service '%ls' cannot start because the path to the executable does not match "
                              u"the installed executable location.\n",
                              wideName.c_str());
    }
    return 1;
}

}  // namespace

// Only states that end the process matter here; Main replaces the result for Continue with that of
// RunService. For example, NormalInstall gives 0, BadParameter gives 2, and NormalInstallFailed
// falls to the default and gives 1.
int ExitCodeForStartupState(DWORD state) {
    switch (state) {
    case eStartupState_NormalInstall:
    case eStartupState_NormalRemove:
    case eStartupState_CindralInstall:
    case eStartupState_CindralRemove:
    case eStartupState_ShowInstallInfo:
    case eStartupState_ShowRemoveInfo: return 0;
    case eStartupState_BadParameter: return 2;
    default: return 1;
    }
}

int Main(ServiceQVNService& service, int argc, char** argv) {
    QVLOG(Main, Info, "Main() entering...\n");
    // Stays 1 when the file check refuses the start, as nothing below then runs.
    int exitCode = 1;
    // Everything the service does comes from the registry store: one that
    // others could change, or that is damaged, is refused before anything
    // is read from it; so are folders the service cannot write.
    if (CheckServiceFilesAtStart(service)) {
        const DWORD state = InitQuorvantService(service, argc, argv);
        exitCode = ExitCodeForStartupState(state);
        switch (state) {
        case eStartupState_NoRawInterfaces:
        case eStartupState_BadParameter:
        case eStartupState_InvalidIPAddress:
        case eStartupState_FailedToFindOrCreateQVNTIDregistryKey:
        case eStartupState_ActivePassiveCindralServiceHasAllIPs:
        case eStartupState_ClusterServiceBeingStartedThroughServicesControlPanel:
            // The states of this group also reach the event log, since they stop a service that
            // was meant to run and its user may see no console. The install and remove results
            // below go to the log only.
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, EventTextForState(state), service.GetServiceNameW().c_str());
            LogWillExit(service, eDebugLevel_Error);
            break;
        case eStartupState_NormalInstall:
        case eStartupState_NormalRemove:
        case eStartupState_CindralInstall:
        case eStartupState_CindralRemove: LogWillExit(service, eDebugLevel_Info); break;
        case eStartupState_NormalInstallFailed:
        case eStartupState_NormalRemoveFailed:
        case eStartupState_CindralInstallFailed:
        case eStartupState_CindralRemoveFailed: LogWillExit(service, eDebugLevel_Error); break;
        case eStartupState_Continue: exitCode = RunService(service); break;
        default:
            ASSERT_LOG(0);
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"The Quorvant service '%ls' could not start because of an unknown startup state "
                                  u"(%d).\n",
                                  service.GetServiceNameW().c_str(), static_cast<int>(state));
            LogWillExit(service, eDebugLevel_Error);
            break;
        }
    }
    QVLOG(Main, Info, "Main() exiting...\n");
    LogMainInfo("\n");
    LogMainInfo("SERVICE IS SHUTTING DOWN, system cleanup in log from here on\n");
    LogMainInfo("\n");
    return exitCode;
}

// Runs on the dispatcher's service thread. It registers the control handler, reports that the
// start is pending, runs the body in real_main and sends the final stopped report. The body is
// entered only if both pending reports got through.
void ServiceMain(DWORD argc, char** argv) {
    gServiceStatusHandle = RegisterServiceCtrlHandlerA(sServiceName.c_str(), &ServiceControlHandler);
    if (gServiceStatusHandle == nullptr) {
        return;
    }
    {
        // The control handler is registered by now and may report from its own thread, so even
        // these fixed fields are set under the mutex. ReportServiceStatus takes the same mutex,
        // hence the inner block that releases it first.
        std::lock_guard<std::mutex> lock(sStatusMutex);
        gServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        gServiceStatus.dwServiceSpecificExitCode = 0;
    }
    bool reported = ReportServiceStatus(SERVICE_START_PENDING, 0, 3000);
    if (reported) {
        // The second report raises the wait hint from 3 to 30 seconds before the long work in
        // real_main begins.
        reported = ReportServiceStatus(SERVICE_START_PENDING, 0, 30000);
        if (reported) {
            if (!SetConsoleCtrlHandler(&ConsoleControlHandler, TRUE)) {
                QVLOG(Main, Warn, "SetConsoleControlHandler failed (%d)\n", static_cast<int>(GetLastError()));
            }
            real_main(argc, argv);
        }
    }
    if (!reported) {
        // Nobody could learn that it runs: it did not start.
        const DWORD error = GetLastError();
        // An error of 0 would make the failed start look like a clean run to RunService, so a
        // non-zero code takes its place.
        gServiceExitCode = error != ERROR_SUCCESS ? error : ERROR_SERVICE_SPECIFIC_ERROR;
        std::fprintf(stderr, "Quorvant cannot start: its status could not be written to '%s' (error %u).\n",
                     ServiceStatusFilePath(sServiceName).c_str(), gServiceExitCode.load());
    }
    // Marks the stop as already requested, so a stop control that arrives from now on finds the
    // flag set in SignalServiceStop and leaves the event alone.
    gServiceStopRequested = true;
    if (gServiceStatusHandle != nullptr) {
        ReportServiceStatus(SERVICE_STOPPED, gServiceExitCode.load(), 0);
    }
}

void ServiceControlHandler(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        SetServiceStatusText("stop requested");
        // The pending report goes out before the signal. The other way round, the service thread
        // could already be reporting its end while this one still announced the stop.
        ReportServiceStatus(SERVICE_STOP_PENDING, 0, 30000);
        SignalServiceStop();
        return;
    case SERVICE_CONTROL_PARAMCHANGE:
        QVLOG(Main, Debug, "\tparam change event - reload settings\n");
        Installed<ForkServices>::Get().ReloadWriteThrottleSettings();
        break;
    default: break;
    }
    // Other controls are answered by repeating the current state. It is copied under the mutex and
    // the lock is dropped before ReportServiceStatus, which locks the same non-recursive mutex and
    // would otherwise deadlock.
    DWORD current = 0;
    {
        std::lock_guard<std::mutex> lock(sStatusMutex);
        current = gServiceStatus.dwCurrentState;
    }
    ReportServiceStatus(current, 0, 0);
}

bool ReportServiceStatus(DWORD state, DWORD win32ExitCode, DWORD waitHintMs) {
    std::lock_guard<std::mutex> lock(sStatusMutex);
    // Stopped is final: a late report from the control handler must not bring the service back to
    // another state. Before the first report the state is zero, which differs from
    // SERVICE_STOPPED, so that report passes.
    if (gServiceStatus.dwCurrentState == SERVICE_STOPPED) {
        return true;
    }
    // While the start is pending no controls are accepted, so the controller does not send a stop
    // to a half-started service. In other states stop and shutdown are accepted, and on a host
    // with a major version above 4 also parameter and network binding changes.
    DWORD accepted = 0;
    if (state != SERVICE_START_PENDING) {
        accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        if (GetHostOSVersion().mMajor > 4) {
            accepted |= SERVICE_ACCEPT_PARAMCHANGE | SERVICE_ACCEPT_NETBINDCHANGE;
        }
    }
    gServiceStatus.dwControlsAccepted = accepted;
    gServiceStatus.dwCurrentState = state;
    gServiceStatus.dwWin32ExitCode = win32ExitCode;
    gServiceStatus.dwWaitHint = waitHintMs;
    // Running and stopped carry checkpoint 0 and leave the counter alone. From a fresh start the
    // two pending reports of ServiceMain carry 1 and 2, a running report carries 0, and a
    // following stop-pending report carries 3.
    gServiceStatus.dwCheckPoint =
        (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : gStatusCheckPoint++;
    // The record is filled in before this call, so the new state stays in gServiceStatus even when
    // the call fails and the result is false.
    if (SetServiceStatus(gServiceStatusHandle, &gServiceStatus)) {
        return true;
    }
    const DWORD error = GetLastError();
    QVLOG(Service, Error,
          "\tSetServiceStatus failed (%d)\n\t\thandle = 0x%08lX\n\t\tcurrent state = 0x%08X\n\t\twin32 exit code = "
          "0x%08X\n\t\twait hint = 0x%08X\n",
          static_cast<int>(error), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(gServiceStatusHandle.load())),
          gServiceStatus.dwCurrentState, gServiceStatus.dwWin32ExitCode, gServiceStatus.dwWaitHint);
    // A stopped report refused for an invalid handle goes to the log but not to the event log, as
    // the handle may be gone once the service has ended.
    if (!(gServiceStatus.dwCurrentState == SERVICE_STOPPED && error == ERROR_INVALID_HANDLE)) {
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"SetServiceStatus failed (%d)", static_cast<int>(error));
    }
    return false;
}

void SignalServiceStop() {
    // The exchange lets just one of several concurrent callers set the event. The flag also
    // remembers a request made before CreateServiceStopEvent has run.
    if (!gServiceStopRequested.exchange(true)) {
        gServiceStopEvent.Set();
    }
}

void CreateServiceStopEvent() {
    // A stop asked for before the event existed is kept: the main loop
    // then ends at once.
    if (!gServiceStopRequested.load()) {
        gServiceStopEvent.Reset();
    } else {
        gServiceStopEvent.Set();
    }
    // Set last, so a thread that sees true finds the event already in its starting state.
    gServiceStopEventCreated = true;
}

BOOL ConsoleControlHandler(DWORD ctrlType) {
    QVLOG(Main, Debug, "console control handler (%d)\n", static_cast<int>(ctrlType));
    // Only system shutdown is handled here; FALSE passes the other console events on to the next
    // handler.
    if (ctrlType != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    QVLOG(Main, Debug, "\tconsole control handler - stopping service\n");
    SignalServiceStop();
    // Holds the shutdown back until the service has finished, checking twice a second. Nothing
    // else ends this loop, so whoever ends the service must set gServiceStopped.
    while (!gServiceStopped.load()) {
        QVLOG(Main, Debug, "\tconsole control handler - waiting for service to stop\n");
        Sleep(500);
    }
    QVLOG(Main, Debug, "\tconsole control handler - done\n");
    return TRUE;
}

// Each setting changes its variable only when the value is present and fits, so a missing key or
// value leaves what was in force. Nothing here sets a variable back to its default: once
// DisableBoost has been applied, a later call without it keeps boosting off.
bool LoadProcessSettings() {
    QVLOG(Settings, Debug, "\topening registry keys\n");
    const StRegistryKey key(gServiceQVNService != nullptr
                                ? GetNonRefreshableRegistryKey(gServiceQVNService->GetServiceName())
                                : nullptr);
    if (!key) {
        QVLOG(Settings, Info, "\t\tfailed to open registry keys (not fatal)\n");
        return true;
    }
    auto read = [&key](const char* name, DWORD* value) { return GetOpenRegistryREG_DWORD(key.Get(), name, value); };
    DWORD value = 0;
    // Only an explicit 0 lowers the class. The read is tested first, because after a failed read
    // the shared variable may still hold the previous setting's value.
    if (read("Priority", &value) && value == 0) {
        QVLOG(Settings, Info, "User configuration: forced normal priority class.\n");
        gProcessPriorityClass = NORMAL_PRIORITY_CLASS;
    }
    if (read("DisableBoost", &value) && value == 1) {
        QVLOG(Settings, Info, "User configuration: disabled priority boosting.\n");
        gDisableBoost = true;
    }
    if (read("ServerQuantum", &value)) {
        QVLOG(Settings, Info, "User configuration: server quantum is %u (0x%08X).\n", value, value);
        // Enforces the lower bound. A value of 500 is logged as reset and becomes 1024, exactly
        // 1024 passes without the reset line, and 4096 is taken as it is.
        if (value <= kLeastServerQuantum) {
            if (value != kLeastServerQuantum) {
                QVLOG(Settings, Info, "  Server quantum size is reset to %u (0x%08X).\n", kLeastServerQuantum,
                      kLeastServerQuantum);
            }
            value = kLeastServerQuantum;
        }
        gServerQuantum = value;
    }
    if (read("DisableSysErrDialog", &value) && value == 1) {
        QVLOG(Settings, Info, "User Configuration: disable system error dialogs.\n");
        gDisableSysErrDialog = true;
    }
    return true;
}

void ResetServiceEntryForTesting() {
    std::lock_guard<std::mutex> lock(sStatusMutex);
    // Clearing the record also lifts the finality of the stopped state, without which
    // ReportServiceStatus would ignore the reports of the next run. The service name is left, as
    // RunService overwrites it before dispatching.
    gServiceStatus = SERVICE_STATUS{};
    gServiceStatusHandle = nullptr;
    gStatusCheckPoint = 1;
    gServiceStopEvent.Reset();
    gServiceStopEventCreated = false;
    gServiceStopRequested = false;
    gServiceStopped = false;
    gServiceExitCode = 0;
    gProcessPriorityClass = HIGH_PRIORITY_CLASS;
    gDisableBoost = false;
    gServerQuantum = kDefaultServerQuantum;
    gDisableSysErrDialog = false;
}
