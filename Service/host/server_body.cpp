// real_main: the start-up sequence, the main loop and the stop sequence of
// the service, and the guards and checks around them.
#include "Service/host/server_body.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/TimingWheel.h"
#include "Common/debug_timestamp.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/type_creator_map.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/host/afp_services.h"
#include "Service/foundation/base/host_facts.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/host/host_os.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/foundation/Performance/performance.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/host/service_entry.h"
#include "Service/host/service_install.h"
#include "Service/host/service_wiring.h"
#include "Service/runtime/CrashDump.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/socket.h"
#include "platform/system_info.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

#include <mutex>
#include <new>

namespace {

// Runs the service from its first start-up step to its stopped report. real_main calls StartUp,
// which brings the subsystems up in dependency order and reports progress through Step and Report,
// then MainLoop, which waits for a stop request, then StopAll, which takes them down. The thread
// pool and the two flags declared here carry what StartUp made over to StopAll, so that it undoes
// just that. The remaining functions are checks and helpers those phases use: memory failure
// handling, product type, memory tuning and address texts.
FileThreadPool* sFileThreadPool = nullptr;
bool sDFSSupportCreated = false;
bool sWebAppRegistered = false;

// What the service serves, shown with its running report (a terminal
// prints it): only what is true of this process.
std::string RunningSummary() {
    WString state;
    const std::string port = std::to_string(GetAFPTCPPort());
    // Asks the installed file server for its state, so the answer means something only once
    // StartAFPServices has run. Only the state code is used; the status text fetched with it is
    // dropped.
    if (Installed<AFPServerServices>::Get().GetFileServerState(&state) == kFileServerState_Running) {
        return "AFP file server on port " + port;
    }
    return "its AFP file server is not running, so nothing listens on AFP port " + port;
}

// A step's name: logged at DEBUG and shown as the service's status text.
void Step(const char* line) {
    // The line goes through "%s", so a percent sign in a step's name is not taken as a format.
    QVLOG(Main, Debug, "%s", line);
    SetServiceStatusText(line);
}

// Tells the service manager that the start is still going on. StartUp calls it again around steps
// that may take time, so that a slow start is not taken for a hung one.
void Report() { ReportServiceStatus(SERVICE_START_PENDING, 0, 30000); }

void StopReport() { ReportServiceStatus(SERVICE_STOP_PENDING, 0, 30000); }

// A start-up step failed: the event, the stopped report carrying
// `exitCode`, the log line.
void Fail(const char16_t* eventText, DWORD exitCode, const char* logLine) {
    // Only records and reports the failure; the caller must still return false itself to end the
    // start. The exit code is stored before the stopped report goes out, so both carry the same
    // value.
    AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"%ls", eventText);
    gServiceExitCode = exitCode;
    ReportServiceStatus(SERVICE_STOPPED, exitCode, 0);
    if (logLine != nullptr) {
        QVLOG(Main, Error, "%s", logLine);
    }
}

DWORD LastErrorOr(DWORD fallback) {
    // Call this straight after the failing call, since any call in between may change the last
    // error. The fallback keeps a failure from being reported as success: a last error of 0 with
    // fallback ERROR_NOT_ENOUGH_MEMORY gives ERROR_NOT_ENOUGH_MEMORY.
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}

const char16_t kServicePack3Text[] = u"This version of Quorvant requires Windows NT 4.0 Service Pack 3 or better.";

// The version gate; false after Fail.
bool CheckOSVersion() {
    // The exact releases are tested before the "or later" test, because each has a condition of
    // its own. A 6.1 record matches neither NT 4 nor 2000, passes IsWindows2000OrLater and is
    // accepted; a 0.0 record fails all three tests and ends in the last Fail.
    if (IsWindowsNT4()) {
        if (!IsWindowsNT4SP3OrLater()) {
            Fail(kServicePack3Text, ERROR_OLD_WIN_VERSION, nullptr);
            return false;
        }
        return true;
    }
    if (IsWindows2000()) {
        if (!GetSupportWin2K()) {
            Fail(u"This version of Quorvant does not support Windows 2000.", ERROR_OLD_WIN_VERSION, nullptr);
            return false;
        }
        return true;
    }
    if (!IsWindows2000OrLater()) {
        Fail(kServicePack3Text, ERROR_OLD_WIN_VERSION, nullptr);
        return false;
    }
    return true;
}

// Everything up to the running report; false when the service must not
// enter its main loop.
bool StartUp(ServiceQVNService& service) {
    if (service.GetCreateCrashDumps()) {
        QVLOG(Main, Info, "Quorvant will output its own crash dumps.\n");
        InstallCrashDumpFilter();
    }
    InstallSETranslator();
    // The handler is process-wide, so it is set before the pool and the other subsystems start
    // allocating.
    std::set_new_handler(&OutOfMemoryHandler);

    QVLOG(Main, Debug, "creating stop entering...\n");
    Step("creating stop event...\n");
    Report();
    // Made early because MainLoop waits on this event, and because IsServiceStopping answers true
    // for as long as it does not exist.
    CreateServiceStopEvent();

    // The settings are not read yet: the built-in value is in force.
    if (GetServerUsesLowFragmentationHeap()) {
        SetupLowFragmentionHeap();
    }
    SetServiceStatusText("reading settings...");
    // Comes before the version gate, which consults GetSupportWin2K, and before the subsystems
    // that are started further down.
    service.RefreshRegistry(true, false, true);

    Step("enabling security privileges...\n");
    if (!Installed<SecurityServices>::Get().EnableSecurityPrivileges()) {
        Fail(u"Quorvant could not enable security privileges.  These privileges must be enabled for Quorvant to run.",
             ERROR_PRIVILEGE_NOT_HELD, nullptr);
        return false;
    }

    Report();
    Step("checking OS version...\n");
    Report();
    if (!CheckOSVersion()) {
        return false;
    }

    // A stop asked for during the start is kept (see CreateServiceStopEvent).
    gServiceStopped = false;

    Step("starting up WINSOCK 2\n");
    Report();
    // WSAStartup returns its error code directly, so that value, not the last error, becomes the
    // exit code. A successful call is paired with the WSACleanup at the end of StopAll.
    const int winsock = WSAStartup(MakeWinSockVersion(2, 2));
    if (winsock != 0) {
        Fail(u"Quorvant could not intialize WINSOCK2.  WINSOCK2 must be available for Quorvant to run.",
             static_cast<DWORD>(winsock), nullptr);
        QVLOG(Main, Warn, "couldn't init winsock (%d)\n", winsock);
        return false;
    }

    Step("setting up performance manager...\n");
    if (!GetPerformanceManager().IsEnabled()) {
        const char* text =
            "Quorvant could not initialize its performance manager and therefore cannot start up.  This can happen if "
            "Quorvant is upgraded while performance monitoring applications such as Perfmon or Microsoft Operations "
            "Manager are monitoring Quorvant counters.  To remedy, please close all performance monitoring tools and "
            "restart the Quorvant service.";
        QVLOG(Main, Error, "%s\n", text);
        AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "%s", text);
        // The same sequence as Fail, written out because this text is narrow and Fail takes
        // UTF-16: exit code first, then the stopped report with the same code.
        gServiceExitCode = ERROR_NOT_READY;
        ReportServiceStatus(SERVICE_STOPPED, ERROR_NOT_READY, 0);
        return false;
    }

    Step("setting up thread pool...\n");
    sFileThreadPool = new FileThreadPool();
    // The master pointer is set before Initialize, while PublishFileThreadPool waits until it has
    // succeeded, so readers of the published pointer get a pool that is already running.
    CThreadPool::sMasterThreadPool = sFileThreadPool;
    if (!sFileThreadPool->Initialize()) {
        // Fetched before the log and event calls, which could overwrite the last error.
        const DWORD error = LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
        QVLOG(Main, Error, "couldn't start thread pool (%d)\n", static_cast<int>(error));
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"Quorvant could not start its thread pool.");
        gServiceExitCode = error;
        ReportServiceStatus(SERVICE_STOPPED, error, 0);
        return false;
    }
    PublishFileThreadPool(sFileThreadPool);

    Step("setting up timing wheel...\n");
    // The wheel is handed the pool, so the pool must be running first and must outlive the wheel;
    // StopAll stops them in the opposite order.
    gTimingWheel = new CTimingWheel(1000, sFileThreadPool);
    if (!gTimingWheel->Start()) {
        const DWORD error = LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
        QVLOG(Main, Error, "couldn't start timing wheel (%d)\n", static_cast<int>(error));
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"Quorvant could not start its timing facility.");
        gServiceExitCode = error;
        ReportServiceStatus(SERVICE_STOPPED, error, 0);
        return false;
    }
    PublishTimingWheel(gTimingWheel);

    Step("setting up domain name cache...\n");
    Installed<SecurityServices>::Get().CreateDomainNameCache();

    Step("building guest token...\n");
    Report();
    Installed<SecurityServices>::Get().BuildAFPGuestToken();

    Step("init MACFILE...\n");
    Report();
    InitTypeCreatorMapping();

    Step("initialize server signature...\n");
    InitializeServerSignature();

    Step("init native API...\n");
    Report();
    if (!NTNativeAPI::InitNativeAPI()) {
        Fail(u"Quorvant could not intialize the NT native API.  The NT native API must be available for Quorvant to "
             u"run.",
             ERROR_DLL_INIT_FAILED, "couldn't initialize NT native API\n");
        return false;
    }

    Step("init LSA...\n");
    Report();
    if (!Installed<SecurityServices>::Get().InitializeLSA()) {
        Fail(u"Quorvant could not intialize the NT LSA API.  The NT LSA API must be available for Quorvant to run.",
             ERROR_DLL_INIT_FAILED, nullptr);
        return false;
    }

    Step("init AFP security...\n");
    Report();
    if (!Installed<SecurityServices>::Get().InitializeAFPSecurity()) {
        Fail(u"Quorvant could not initialize security information.  Quorvant requires this information.",
             ERROR_DLL_INIT_FAILED, "couldn't initialize AFP Security\n");
        return false;
    }

    Installed<DiscoveryServices>::Get().CreateDFSSupport();
    // Lets StopAll call DestroyDFSSupport only when CreateDFSSupport was called, and only once.
    sDFSSupportCreated = true;

    Installed<SpotlightServices>::Get().InitializeSpotlightSearchBackend();
    Installed<SpotlightServices>::Get().CheckSpotlightSearchBackend();

    Step("load settings...\n");
    Report();
    LoadProcessSettings();

    Step("set process priority...\n");
    Report();
    // The priority class is read after LoadProcessSettings. A refusal, for example for lack of
    // rights, is only logged, and the service runs on at the priority it has.
    if (!SetProcessPriorityClass(gProcessPriorityClass.load())) {
        QVLOG(Main, Warn, "\tfailed to set process priority (%d)\n", static_cast<int>(GetLastError()));
    }
    // There is no dynamic priority boost to switch off here: the kernel's
    // scheduler has none, so DisableBoost changes nothing.

    Step("get server domain SID...\n");
    Report();
    GetServerDomainSID();

    if (!IsWindowsNT4()) {
        if (Installed<HostCheckServices>::Get().IsPortBlocked(5353, 1)) {
            QVLOG(Main, Warn, "real_main - Bonjour is being blocked by Windows Firewall\n");
            // GetTickCount gives milliseconds since the system started, so 300000 is five minutes.
            // A service started 40 seconds after boot (40000) only logs the blocked port; one
            // started after ten minutes (600000) also writes the event.
            if (GetTickCount() > 300000) {
                AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                                      u"Windows Firewall is currently blocking access to Quorvant's Bonjour port (%d). "
                                      u" Please add the Quorvant service as an exception.",
                                      5353);
            }
        }
        Step("Initializing Bonjour Services...\n");
        const LONG dnsStatus = Installed<DiscoveryServices>::Get().InitializeBonjour();
        constexpr LONG kDNSNoErr = 0;
        // No return follows, so a Bonjour failure does not end the start as a failed AFP or
        // administration step does.
        ASSERT_LOG(dnsStatus == kDNSNoErr);
    }

    Step("initialize AFP services...\n");
    Report();
    if (!StartAFPServices()) {
        QVLOG(Main, Error, "\tfailed to initialize AFP server\n");
        gServiceExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        return false;
    }

    Step("initialize printing services...\n");
    Report();
    // Printing is optional: the start goes on without it, as it does without SLP or the HTTP
    // server below.
    if (!Installed<PrintServices>::Get().InitializePrintSupport()) {
        QVLOG(Main, Warn, "couldn't init IP printing\n");
    }

    Step("init administration...\n");
    Report();
    if (!Installed<AdminServices>::Get().Initialize()) {
        QVLOG(Main, Error, "couldn't init KESTRINEAdmin\n");
        gServiceExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        return false;
    }

    if (!Installed<DiscoveryServices>::Get().StartSLP()) {
        QVLOG(Main, Debug, "couldn't init SLP support\n");
    }

    // Kept because the result is needed again after the running report, when the HTTP server is
    // announced through Bonjour.
    const bool httpStarted = Installed<DiscoveryServices>::Get().StartHTTPServer();
    if (httpStarted) {
        sWebAppRegistered = Installed<DiscoveryServices>::Get().RegisterPrintConfigWebApp(true);
        QVLOG(Main, Debug, "Register Print Config Web App... %s", "OK");
        QVLOG(Main, Debug, "Start Embedded HTTP Server... %s", httpStarted ? "OK" : "Failed");
    } else {
        QVLOG(Main, Debug, "\t%s", "No Error");
    }

    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE, "Quorvant Service started.");

    // Set before the running report, so that the summary is the status text in place when that
    // report goes out.
    SetServiceStatusText(RunningSummary());
    if (!ReportServiceStatus(SERVICE_RUNNING, 0, 0)) {
        gServiceExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        return false;
    }
    // Reached only once the running report was accepted; the Bonjour announcement below depends on
    // this state.
    service.SetStartupState(eStartupState_Running);
    // The HTTP server announced itself while the service was still
    // starting, when Bonjour does not advertise it yet: now it may.
    if (httpStarted) {
        Installed<DiscoveryServices>::Get().BonjourRegister(eBonjourUpdate_StartHTTPServer);
    }
    UpdateServiceDisplayName(service);
    Installed<HostCheckServices>::Get().StartServicesForMacintoshCheck();
    CheckMemoryTuning();
    return true;
}

void MainLoop() {
    // The flag decides, not the result of the wait. A stop requested during the start therefore
    // skips the loop altogether, and real_main goes straight on to StopAll.
    while (!gServiceStopRequested.load()) {
        DWORD waitMs = 5000;  // kept while the log is closing
        if (IsDebugLogTimestampDue(&waitMs)) {
            LogMainInfo("\n");  // the log core puts the time stamp before it
        }
        // Sleeps until the next time stamp is due or the stop event is set, whichever comes first,
        // so a stop does not have to wait out the interval.
        gServiceStopEvent.Wait(waitMs);
    }
}

void StopAll(ServiceQVNService& service) {
    // The state changes before anything is taken down, so code that checks it sees the service
    // quitting during the whole stop sequence.
    service.SetStartupState(eStartupState_Quitting);
    Installed<DiscoveryServices>::Get().StopSLP();

    Step("shutting down admin\n");
    StopReport();
    Installed<AdminServices>::Get().Shutdown();

    Step("shutting down AFP services...\n");
    StopReport();
    StopAFPServices();

    Step("shutting down printing sessions\n");
    StopReport();
    Installed<PrintServices>::Get().ShutdownPrintSupport();
    if (sWebAppRegistered) {
        QVLOG(Main, Debug, "De-register Print Config Web App... %s", "OK");
        Installed<DiscoveryServices>::Get().RegisterPrintConfigWebApp(false);
        sWebAppRegistered = false;
    }

    if (Installed<DiscoveryServices>::Get().StopHTTPServer()) {
        QVLOG(Main, Debug, "Stopped Embedded HTTP Server\n");
    } else {
        QVLOG(Main, Debug, "Failed to stop Embedded HTTP Server\n");
    }

    if (sDFSSupportCreated) {
        Installed<DiscoveryServices>::Get().DestroyDFSSupport();
        sDFSSupportCreated = false;
    }

    Step("stopping timing wheel...\n");
    if (gTimingWheel != nullptr) {
        CTimingWheel* wheel = gTimingWheel;
        // Both pointers are cleared before the wheel is stopped and deleted, so code that fetches
        // them from here on finds null. The local copy keeps the object reachable for Stop and
        // delete.
        PublishTimingWheel(nullptr);
        gTimingWheel = nullptr;
        wheel->Stop();
        delete wheel;
    }

    Step("stopping thread pool...\n");
    if (sFileThreadPool != nullptr) {
        // Follows the wheel, which was built on this pool. The published pointer goes first, then
        // Shutdown runs while the object still exists, and only then is it deleted.
        PublishFileThreadPool(nullptr);
        sFileThreadPool->Shutdown();
        CThreadPool::sMasterThreadPool = nullptr;
        delete sFileThreadPool;
        sFileThreadPool = nullptr;
    }

    Step("stopping domain name cache...\n");
    Installed<SecurityServices>::Get().DeleteDomainNameCache();

    // The shared counters are marked for clearing only when no other Cindral service is running;
    // if one is, the argument is false and the data stays for it.
    GetPerformanceSharedData().SetClearOnClose(!service.AreOtherCindralServicesRunning());

    Step("checking free memory at shutdown...\n");
    DWORD freeMemory = 0;
    // Runs only when the setting can be read and is not 0. Otherwise these objects are left to the
    // end of the process, which reclaims their memory anyway.
    if (service.GetFreeMemoryAtShutdown(&freeMemory) && freeMemory != 0) {
        Installed<SecurityServices>::Get().FreePrimaryDomainSID();
        Installed<SecurityServices>::Get().FreeAFPSecurity();
        service.FreeHostObjects();
    }

    Installed<SpotlightServices>::Get().ShutdownSpotlightSearchBackend();
    Installed<SpotlightServices>::Get().FreeMemoryAtShutdown();

    Step("service is shutdown\n");
    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE, "Quorvant Service stopped.");
    ReportServiceStatus(SERVICE_STOPPED, 0, 0);
    // Set after the stopped report has been made; StartUp cleared it after the version gate.
    gServiceStopped = true;
    if (WSACleanup() == SOCKET_ERROR) {
        QVLOG(Main, Error, "real_main() WSACleanup() failed at shutdown, error = %d\n",
              static_cast<int>(WSAGetLastError()));
    }
}

}  // namespace

// Ignores its arguments and works on the object in gServiceQVNService, which must be set before
// the call. StopAll runs only after a complete start, once MainLoop has returned.
void real_main(DWORD, char**) {
    ServiceQVNService* service = gServiceQVNService;
    if (service == nullptr) {
        ASSERT_LOG(service != 0);
        return;
    }
    if (!StartUp(*service)) {
        return;
    }
    MainLoop();
    StopAll(*service);
}

// Empty on this host: structured exceptions, which such a translator turns into C++ ones, are a
// Windows mechanism. StartUp still calls it as one of its first steps.
void InstallSETranslator() {}

void OutOfMemoryHandler() {
    // A failure while reporting one must not come back here.
    static thread_local bool sReporting = false;
    if (!sReporting) {
        sReporting = true;
        MemoryStatus memory;
        GetMemoryStatus(&memory);
        QVLOG(Main, Error, "******\n");
        // The standard handler is not told the size that was asked for.
        QVLOG(Main, Error, "memory allocation of %d bytes failed\n", 0);
        QVLOG(Main, Error, "Server Memory: physical %llu / %llu, virtual %llu / %llu, present load %u %%.\n",
              static_cast<unsigned long long>(memory.mAvailPhys), static_cast<unsigned long long>(memory.mTotalPhys),
              static_cast<unsigned long long>(memory.mAvailVirtual),
              static_cast<unsigned long long>(memory.mTotalVirtual), memory.mMemoryLoad);
        sReporting = false;
    }
    // operator new calls its handler again and again until memory is found or the handler throws;
    // returning normally without freeing anything would loop forever.
    throw std::bad_alloc();
}

void SetupLowFragmentionHeap() {
    // However often this is called, the message is logged once per process.
    static std::once_flag sOnce;
    std::call_once(sOnce, []() {
        QVLOG(Main, Info,
              "SetupLowFragmentionHeap(): the C library's allocator keeps per-thread arenas; there is no "
              "low-fragmentation heap to switch on.\n");
    });
}

DWORD GetProductType() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        // An unreadable key gives 13, while a missing or unknown value gives 0. IsServerOS accepts
        // neither, so in doubt the host does not count as a server.
        return 13;
    }
    const StRegistryKey owned(key);
    char buffer[256] = {};
    // One byte less than the buffer, which leaves room for the terminator written below.
    DWORD size = 255;
    const LONG read = QueryOpenRegistryValue(key, "ProductType", reinterpret_cast<BYTE*>(buffer), &size);
    if (read != ERROR_SUCCESS) {
        return 0;
    }
    // Registry text need not end in a null, so one is added after the bytes read. Eight bytes of
    // LANMANNT put it at index 8; the clamp keeps the index at 255 or below.
    buffer[size < sizeof buffer ? size : sizeof buffer - 1] = '\0';
    if (EqualsIgnoreCaseA(buffer, "LANMANNT")) {
        return 3;
    }
    if (EqualsIgnoreCaseA(buffer, "SERVERNT")) {
        return 1;
    }
    if (EqualsIgnoreCaseA(buffer, "WINNT")) {
        return 2;
    }
    return 0;
}

bool IsServerOS() {
    const DWORD type = GetProductType();
    // SERVERNT (1) and LANMANNT (3) count as servers; WINNT (2) does not.
    return type == 1 || type == 3;
}

void CheckMemoryTuning() {
    // A 6.1 record ends here, so the registry checks below run only for a record with major
    // version 5 or lower.
    if (GetHostOSVersion().mMajor > 5) {
        static std::once_flag sOnce;
        std::call_once(sOnce, []() {
            QVLOG(Main, Info,
                  "CheckMemoryTuning(): the file-sharing cache settings it checks belong to older Windows releases; "
                  "nothing to check on this host.\n");
        });
        return;
    }
    auto readDword = [](const char* path, const char* name, DWORD missing, const char* failure) {
        HKEY key = nullptr;
        // Starts as the caller's fallback, which is what comes back when the key cannot be opened.
        DWORD value = missing;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            QVLOG(Main, Info, failure, GetLastError());
            return value;
        }
        const StRegistryKey owned(key);
        GetOpenRegistryREG_DWORD(key, name, &value, eRegistryDword_Exact);
        return value;
    };
    const DWORD size = readDword("SYSTEM\\CurrentControlSet\\Services\\LanManServer\\Parameters", "Size", 3,
                                 "\tcouldn't read registry values for server memory settings (%u)\n");
    const DWORD largeSystemCache =
        readDword("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", "LargeSystemCache", 0,
                  "\tcouldn't read registry values for memory management settings (%u)\n");
    // The fallbacks 3 and 0 are exactly this pair, so two unreadable keys lead to no warning. Size
    // 3 with LargeSystemCache 1 goes on to the next test, which warns only on a server whose
    // setting allows the message.
    if (size == 3 && largeSystemCache == 0) {
        return;
    }
    if (IsServerOS() && GetLogMemorySettingsNotOptimized()) {
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE,
                              "Memory settings for this server are not optimized correctly.  You should reconfigure "
                              "your server to maximize throughput for network applications (not file sharing).");
    }
}

std::string FormatIPv4Address(DWORD networkOrderAddress) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&networkOrderAddress);
    return FormatA("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

WString FormatIPv4AddressW(DWORD networkOrderAddress) { return Utf8ToUtf16(FormatIPv4Address(networkOrderAddress)); }
