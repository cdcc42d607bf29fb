// The settings load of the print server and its support thread.
#include "Service/print/print_util.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Common/critical_section_monitor.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Common/thread_timing.h"
#include "Service/catalog/catalog_services.h"
#include "Service/print/print_components.h"
#include "Service/print/print_settings.h"
#include "platform/sync.h"
#include "platform/last_error.h"
#include "platform/thread.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace {

// Copies the print settings from the registry into gPrintSettings with a log line for each, and
// starts and stops the thread that brings the print services up. LoadPrintServerSettings opens the
// key once and passes it to the loaders, which change a copy only when its value is found, so a
// missing value leaves the one in force. InitializePrintSupport prepares sessions and queues
// before it starts the thread; ShutdownPrintSupport joins the thread before it takes them down.
// Start, stop and enable share one PrintSupport object and take its mutex; the loaders use no
// lock, since the copies are atomic.
void Line(bool fromRegistry, const char* text) {
    QVLOG(PrintUtil, Info, "%s%s\n", ConfigurationPrefix(fromRegistry), text);
}

void LogBooleanSetting(bool value, bool fromRegistry, const char* textWhenOn, const char* textWhenOff) {
    Line(fromRegistry, value ? textWhenOn : textWhenOff);
}

// A missing value keeps the port in force and restarts nothing. A value out of range falls back to
// the default, which can itself be a change: with 1515 in use, a stored 0 gives 515 and a restart.
void LoadLPRPort(HKEY key) {
    const WORD inUse = GetIPPrintLPRPort();
    DWORD stored = 0;
    if (!GetOpenRegistryREG_DWORD(key, "IPPrintLPRPort", &stored)) {
        QVLOG(PrintUtil, Info, "%sPrint Server will use default LPR port %hu.\n", ConfigurationPrefix(false), inUse);
        return;
    }
    WORD port = kDefaultIPPrintLPRPort;
    // Checked on the full DWORD before the cast to WORD, which would otherwise wrap: 70000 would
    // become port 4464.
    if (stored == 0 || stored > 65535) {
        QVLOG(PrintUtil, Warn, "%sinvalid LPR port in registry key (%lu, 0x%08lX); will use default port.\n",
              ConfigurationPrefix(true), static_cast<unsigned long>(stored), static_cast<unsigned long>(stored));
    } else {
        port = static_cast<WORD>(stored);
        QVLOG(PrintUtil, Info, "%sPrint Server will use LPR port %hu.\n", ConfigurationPrefix(true), port);
    }
    // Stored before the restart, so a getter call made during the restart already returns the new
    // port.
    gPrintSettings.mIPPrintLPRPort = port;
    // Refreshes come repeatedly; comparing with the port read at the top keeps an unchanged one
    // from interrupting the print services.
    if (port != inUse) {
        Installed<PrintSessions>::Get().RestartPrintServices();
    }
}

// One row of the table in LoadBooleans. A new flag needs only a new row, provided its copy is an
// atomic bool and zero means off.
struct BooleanSetting {
    const char* mName;
    std::atomic<bool>* mCopy;   // null: read and logged only
    bool (*mCurrent)();         // the value in force when missing
    const char* mTextWhenOn;
    const char* mTextWhenOff;
    bool mInheritedFromFileServer;  // the getter writes a missing value back first
};

// Serves the row that has no copy and so no getter: when its value is missing, the line logged is
// the one for on.
bool AlwaysOn() { return true; }
bool LogPrintJobProcessing() { return GetLogPrintJobProcessing(); }
bool SupportAppleTalkPrinting() { return GetSupportAppleTalkPrinting(); }
bool PrintServerSupportSLP() { return GetPrintServerSupportSLP(); }
bool PrintServerSupportRendezvous() { return GetPrintServerSupportRendezvous(); }
bool PersistentMappedNetworkFolderPrintQueues() { return GetPersistentMappedNetworkFolderPrintQueues(); }
bool ServerCombinesLPRPackets() { return GetServerCombinesLPRPackets(); }

void LoadBooleans(HKEY key) {
    const BooleanSetting settings[] = {
        {"LogPrintJobProcessing", &gPrintSettings.mLogPrintJobProcessing, LogPrintJobProcessing,
         "Print Server will log successful print job processing.",
         "Print Server will not log successful print job processing.", false},
        {"HTTPDiscoveryPrintOption", nullptr, AlwaysOn,
         "Print Server will support HTTP Discovery (i.e., will register with Master server).",
         "Print Server will not support HTTP Discovery (i.e., will not register with Master server).", false},
        {"SupportAppleTalkPrinting", &gPrintSettings.mSupportAppleTalkPrinting, SupportAppleTalkPrinting,
         "Print Server will support AppleTalk printing.", "Print Server will NOT support AppleTalk printing.", false},
        {"PrintServerSupportSLP", &gPrintSettings.mPrintServerSupportSLP, PrintServerSupportSLP,
         "Print Server will support SLP (i.e., will register server name on TCP/IP using SLP).",
         "Print Server will not support SLP (i.e., will not register server name on TCP/IP using SLP).", true},
        {"PrintServerSupportRendezvous", &gPrintSettings.mPrintServerSupportRendezvous, PrintServerSupportRendezvous,
         "Print Server will support Bonjour (i.e., will register server name on TCP/IP using Bonjour).",
         "Print Server will not support Bonjour (i.e., will not register server name on TCP/IP using Bonjour).",
         true},
        {"PersistentMappedNetworkFolderPrintQueues", &gPrintSettings.mPersistentMappedNetworkFolderPrintQueues,
         PersistentMappedNetworkFolderPrintQueues,
         "Mapped drives for network path Print Queues will persist between print jobs.",
         "Mapped drives for network path Print Queues will not persist between print jobs.", false},
        {"ServerCombinesLPRPackets", &gPrintSettings.mServerCombinesLPRPackets, ServerCombinesLPRPackets,
         "File Server will combine LPR packets.", "File Server will not combine LPR packets.", false},
    };
    for (const BooleanSetting& setting : settings) {
        // This call has to come before the registry read. For the two inherited rows it may write
        // the value, and the read below then finds it and logs it as coming from the registry.
        const bool current = setting.mCurrent();  // writes a missing inherited value back
        DWORD stored = 0;
        const bool present = GetOpenRegistryREG_DWORD(key, setting.mName, &stored);
        // An inherited value should exist once its getter has run. If it is still missing, this is
        // logged and the loop goes on with the getter's answer.
        if (setting.mInheritedFromFileServer && !present) {
            AssertLogFailed("bRegistryKey", __FILE__, __LINE__);
        }
        // Any non-zero number counts as on, so a stored 2 reads the same as 1.
        const bool value = present ? stored != 0 : current;
        // The copy is assigned directly and not through its setter, so a load writes nothing back
        // to the registry here.
        if (present && setting.mCopy != nullptr) {
            *setting.mCopy = value;
        }
        LogBooleanSetting(value, present, setting.mTextWhenOn, setting.mTextWhenOff);
    }
}

void LoadTimeoutAndPebblet(HKEY key) {
    // Shared by the three reads below. Each result is used only when its own read succeeded, so a
    // number left from the previous setting is not taken for the next one.
    DWORD stored = 0;
    const bool timeoutPresent = GetOpenRegistryREG_DWORD(key, "ServerPrintJobTimeout", &stored);
    if (timeoutPresent) {
        gPrintSettings.mServerPrintJobTimeout = stored;
    }
    // Logs what the getter returns, so the line shows the value in force whether or not the
    // registry had one.
    QVLOG(PrintUtil, Info, "%sPrint Server will timeout print jobs after %ld ms.\n",
          ConfigurationPrefix(timeoutPresent), static_cast<long>(GetServerPrintJobTimeout()));

    const bool sessionsPresent = GetOpenRegistryREG_DWORD(key, "MaxLPRSessions", &stored);
    if (sessionsPresent) {
        // A 0 is stored as it is and turned into the default by the getter, so the line below then
        // reports 256.
        gPrintSettings.mMaxLPRSessions = stored;
    }
    QVLOG(PrintUtil, Info, "%sPrint Server will serve at most %lu LPR connections at once.\n",
          ConfigurationPrefix(sessionsPresent), static_cast<unsigned long>(GetMaxLPRSessions()));

    const bool pebbletPresent = GetOpenRegistryREG_DWORD(key, "PebbletSupportsPrintAccounting", &stored);
    if (pebbletPresent) {
        gPrintSettings.mPebbletSupportsPrintAccounting = stored != 0;
    }
    LogBooleanSetting(GetPebbletSupportsPrintAccounting(), pebbletPresent,
                      "The Pebblet will create Print Accounting enabled printers.  Print Accounting enabled printing "
                      "on OS 9 will fail.",
                      "The Pebblet will not support creating Print Accounting enabled printers.  Existing Pebblet "
                      "built Print Accounting enabled printers will fail to print");
}

// Needs the service object, which LoadPrintServerSettings has checked. The value comes from the
// service and not from the print key, so no key is passed in.
void LoadCodePage() {
    // Starts with the present copy, so if the call leaves the variable alone the same code page is
    // stored again.
    DWORD codePage = GetPrintPostscriptCodePage();
    gServiceQVNService->GetPostscriptCodePage(&codePage);
    gPrintSettings.mPostscriptCodePage = codePage;
    QVLOG(PrintUtil, Info, "%sQVNT use Macintosh code page %ld for parsing postscript files.\n",
          ConfigurationPrefix(false), static_cast<long>(codePage));
}

// ---- print support ----

struct PrintSupport {
    std::mutex mMutex;                       // start and stop
    std::unique_ptr<Event> mEnableEvent;     // guarded by mMutex
    // Shared with the thread's own function object, so the event lives until the last of the two
    // lets go of it.
    std::shared_ptr<Event> mStopEvent;       // guarded by mMutex
    // Also the mark that print support runs: InitializePrintSupport returns at once while it is
    // set.
    std::unique_ptr<ThreadHandle> mThread;   // guarded by mMutex
};

// The object is made on the first call, and the language makes that safe when several threads call
// at once.
PrintSupport& Support() {
    static PrintSupport sSupport;
    return sSupport;
}

// Runs on the support thread, so the caller of InitializePrintSupport does not wait for the
// services to start. Without a service object they are started as well; with the start-up option
// off the thread only waits.
void PrintSupportRounds(Event& stop) {
    const bool startAtStartup = gServiceQVNService == nullptr || gServiceQVNService->GetStartPrintServerAtStartup();
    if (startAtStartup) {
        Installed<PrintSessions>::Get().StartPrintServices();
    }
    while (!Installed<CatalogServiceState>::Get().IsServiceStopping()) {
        // The wait has no time limit, so a stopping service alone does not wake it; the event must
        // be set. A stop set before the thread gets here is not lost, because an auto-reset event
        // stays signalled until one wait takes it.
        if (stop.Wait(INFINITE) == WAIT_OBJECT_0) {
            break;  // only the shut-down sets it
        }
    }
}

// An exception that escapes is logged with the debug log saved beside it,
// and the thread ends; the process goes on.
void PrintSupportThread(const std::shared_ptr<Event>& stop) {
    ThreadRunTiming timing(eDebugCategory_PrintUtil, &DebugLog::AsmMicroseconds);
    try {
        PrintSupportRounds(*stop);
    } catch (...) {
        ReleaseAllMonitoredCriticalSections();
        QVLOG(PrintUtil, Error, "PrintSupportThread() thread caught an exception... Server may crash...\n");
        CopyDebugLog(u"EXCEPTION");
        return;
    }
    ThreadTimingLine line;
    if (timing.LineDue(&line)) {
        QVLOG(PrintUtil, Debug, "PrintSupportThread() thread shutdown... totalTime = %.3f, (UT=%.3f, KT=%.3f)(threshold = %.3f)\n",
              line.mTotalMs, line.mUserMs, line.mKernelMs, ThreadRunTiming::kThresholdMs);
    }
}

}  // namespace

void LoadPrintServerSettings(bool /*updateNonRefreshableSettings*/) {
    if (gServiceQVNService == nullptr) {
        return;
    }
    // Opened only as a test, nothing is read from it. If it cannot be opened, the load ends here
    // and every copy keeps its value.
    StRegistryKey nonRefreshable(gServiceQVNService->CreatePrintNonRefreshableRegistryKey());
    if (!nonRefreshable) {
        AssertLogFailed("hPrintNonRefreshableKey != 0", __FILE__, __LINE__);
        return;
    }
    StRegistryKey key(CreatePrintRefreshableRegistryKey(gServiceQVNService->GetServiceName()));
    if (!key) {
        return;
    }
    QVLOG(PrintUtil, Info, "Print Server settings:\n");
    LoadLPRPort(key.Get());
    LoadBooleans(key.Get());
    LoadTimeoutAndPebblet(key.Get());
    LoadCodePage();
}

bool InitializePrintSupport() {
    PrintSupport& support = Support();
    // Held to the end, so a second caller waits and then finds mThread set, instead of loading the
    // queues twice.
    std::lock_guard<std::mutex> lock(support.mMutex);
    if (support.mThread) {
        return true;
    }
    // Sessions and queues must be ready before the thread exists, because it may call
    // StartPrintServices at once.
    Installed<PrintSessions>::Get().InitializePrintSessions();
    Installed<PrintQueueList>::Get().LoadQueuesFromRegistry();
    support.mEnableEvent = std::make_unique<Event>(eEventReset_Auto, false);
    support.mStopEvent = std::make_shared<Event>(eEventReset_Auto, false);
    // The lambda captures this copy by value, so the thread never touches support.mStopEvent,
    // which the mutex guards.
    std::shared_ptr<Event> stop = support.mStopEvent;
    support.mThread = StartThread([stop] { PrintSupportThread(stop); }, GetThreadStackSize());
    // After a failure the sessions, queues and events stay as they are. ShutdownPrintSupport can
    // still be called to end them, since it tests each pointer before use.
    if (!support.mThread) {
        QVLOG(PrintUtil, Error, "could not start the print support thread (%ld)\n", static_cast<long>(GetLastError()));
        return false;
    }
    return true;
}

void ShutdownPrintSupport() {
    PrintSupport& support = Support();
    {
        // Kept during the join, so a start cannot slip in between; this works because the thread's
        // code here never takes this mutex. It is released before the sessions and queues are
        // stopped.
        std::lock_guard<std::mutex> lock(support.mMutex);
        if (support.mStopEvent) {
            support.mStopEvent->Set();
        }
        if (support.mThread) {
            // Also waits for a StartPrintServices call in progress, so the thread is not still
            // starting services when the sessions are shut down below.
            support.mThread->Join();
            support.mThread.reset();
        }
        support.mEnableEvent.reset();
        support.mStopEvent.reset();
    }
    // The sessions end first: a job they still hand over finds its queue.
    Installed<PrintSessions>::Get().ShutdownPrintSessions();
    Installed<PrintQueueList>::Get().StopAllQueues();
}

DWORD EnablePrintSupport() {
    PrintSupport& support = Support();
    std::lock_guard<std::mutex> lock(support.mMutex);
    // The event exists only from InitializePrintSupport to ShutdownPrintSupport; the mutex keeps
    // it from being destroyed between this test and Set.
    if (!support.mEnableEvent) {
        QVLOG(PrintUtil, Warn, "EnablePrintSupport called but gEnablePrintSupportEvent is NULL.\n");
        return 0;
    }
    support.mEnableEvent->Set();
    return 0;
}

DWORD DisablePrintSupport() {
    QVLOG(PrintUtil, Info,
          "DisablePrintSupport called - we don't ever expect this to be called now that print support is always "
          "available.\n");
    return 0;
}
