// afp_volume bring-up and shut-down: the initialisation thread, taking the
// volume off line, the shut-down thread (remove, suspend, restart) and the
// volume's state.
//
// Bounded waits: a thread that hangs (an initialisation stuck on an
// unresponsive disk) never holds up taking a volume off line or stopping
// the service for good. Each wait for a volume's own threads lasts at most
// kVolumeThreadWaitMs; past it the hang is logged as an error and the
// waiter goes on, leaving that thread's work undone (and, at service stop,
// the volume object to the thread rather than freeing it under it).
#include "Service/volumes/volume_lifecycle.h"

#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_changes.h"
#include "Service/volumes/volume_list.h"
#include "Service/volumes/volume_thread_timing.h"
#include "Common/debug_settings.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/volume_folder.h"
#include "platform/win_errors.h"

#include <chrono>
#include <mutex>
#include <condition_variable>

namespace {

// Removals in progress (see WaitForVolumeRemovals).
std::mutex sRemovalsLock;
std::condition_variable sRemovalsEnded;
int sRemovalsRunning = 0;  // guarded by sRemovalsLock

void RemovalEnded() {
    // Told under the lock: a waiter that sees the count reach 0 may let the
    // process end, and the condition with it.
    std::lock_guard<std::mutex> lock(sRemovalsLock);
    --sRemovalsRunning;
    sRemovalsEnded.notify_all();
}

std::string Narrow(WStringView text) { return Utf16ToUtf8(text); }

std::atomic<DWORD> sThreadWaitMs{kVolumeThreadWaitMs};

WString ErrorText(DWORD error) { return Utf8ToUtf16("error " + std::to_string(error)); }

}  // namespace

void SetVolumeThreadWaitLimit(DWORD milliseconds) { sThreadWaitMs.store(milliseconds); }
DWORD GetVolumeThreadWaitLimit() { return sThreadWaitMs.load(); }

VolumeSessionHooks& VolumeSessionHooks::Default() {
    static VolumeSessionHooks hooks;
    return hooks;
}

void VolumeSessionHooks::DisconnectAllSessions(afp_volume& /*volume*/) {}

void afp_volume::SetLastErrorText(const WString& text) {
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    mLastError = text.substr(0, 1023);
}

WString afp_volume::GetLastErrorText() const {
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    return mLastError;
}

DWORD afp_volume::GetStatus() const {
    if (mDisabledForSFM.load()) {
        return eVolumeStatus_DisabledForConflict;
    }
    {
        std::lock_guard<std::mutex> lock(mLifecycleLock);
        if (!mShutdownIdle) {
            return eVolumeStatus_ShuttingDown;
        }
    }
    if (!mInitFinished.load()) {
        return eVolumeStatus_Initializing;
    }
    if (mSuspended.load()) {
        return eVolumeStatus_Suspended;
    }
    return IsOnline() ? eVolumeStatus_Online : eVolumeStatus_Offline;
}

void afp_volume::TouchVolumeModTime() { mPendingModTime.store(static_cast<DWORD>(GetCurrentAFPTime(true))); }

void afp_volume::StartInitialization() {
    mInitFinished.store(false);
    mInitSucceeded.store(false);
    mSuspended.store(false);
    mDisabledForSFM.store(false);
    mStopping.store(false);
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    if (mInitThreadRunning) {
        // An earlier bring-up that a waiter gave up on still runs; it ends
        // off line (it finds mStopping) and another start must wait for it.
        QVLOG(AfpVolume, Error, "(VOL%08lX) '%s' - an earlier initialisation is still running; not started again\n",
              static_cast<unsigned long>(GetLogIdentity()), Narrow(mName).c_str());
        mStopping.store(true);
        return;
    }
    if (mInitThread.joinable()) {
        mInitThread.join();  // a finished earlier run
    }
    mInitThreadRunning = true;
    mInitThread = std::thread([this] { InitThread(); });
}

void afp_volume::InitThread() {
    StVolumeThreadTiming timing("afp_volume::InitThread()");
    const bool succeeded = Initialize();
    mInitSucceeded.store(succeeded);
    mInitFinished.store(true);
    {
        std::lock_guard<std::mutex> lock(mLifecycleLock);
        mInitThreadRunning = false;
    }
    mLifecycleChanged.notify_all();
}

bool afp_volume::Initialize() {
    const std::string name = Narrow(mName);
    QVLOG(AfpVolume, Debug, "Initializing Volume Name, Path: %s, %s\n", name.c_str(),
          Narrow(mConfiguredPath).c_str());
    auto fail = [&](const WString& lastError, const WString& event) {
        SetLastErrorText(lastError);
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"%ls", event.c_str());
        return false;
    };
    // The folder must exist and be a folder before the file layer takes it
    // as a volume root (which checks the file system it lies on).
    HANDLE probe = NTOpenFileRelative(nullptr, mConfiguredPath, FILE_GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                      false, false, __FILE__, __LINE__);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            QVLOG(AfpVolume, Error,
                  "\tPath '%s' not found on disk; check the System Event Log and previous errors in this log (if any) "
                  "for more information.\n",
                  Narrow(mConfiguredPath).c_str());
            return fail(u"Error accessing volume: The path '" + mConfiguredPath + u"' wasn't found on disk.",
                        u"Volume '" + mName + u"' could not be initialized because the path '" + mConfiguredPath +
                            u"' could not be found on disk.  It will not be available to Macintosh users.");
        }
        QVLOG(AfpVolume, Error, "\t%s: Error accessing volume; check log\n", name.c_str());
        return fail(u"Error accessing volume (" + ErrorText(error) + u").",
                    FormatW(u"Volume '%ls' could not be initialized because an unexpected error %lu occurred while "
                            u"opening the volume.  It will not be available to Macintosh users.",
                            mName.c_str(), static_cast<unsigned long>(error)));
    }
    DWORD attributes = 0;
    const bool gotAttributes = NTGetFileAttributes(probe, &attributes, __FILE__, __LINE__);
    const DWORD attributesError = GetLastError();
    NTCloseHandle(&probe, __FILE__, __LINE__);
    if (!gotAttributes) {
        QVLOG(AfpVolume, Error, "\t%s: Error checking volume attributes; check log\n", name.c_str());
        return fail(u"Error checking volume attributes (" + ErrorText(attributesError) + u").",
                    FormatW(u"Volume '%ls' could not be initialized because an unexpected error %lu occurred checking "
                            u"volume attributes.  It will not be available to Macintosh users.",
                            mName.c_str(), static_cast<unsigned long>(attributesError)));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        QVLOG(AfpVolume, Error, "\t%s: Error volume is not a directory\n", name.c_str());
        return fail(u"Volume is not a directory.", u"Volume '" + mName +
                                                       u"' could not be initialized because it is not a directory.  "
                                                       u"It will not be available to Macintosh users.");
    }
    std::string problem;
    const DWORD folderError = CheckVolumeFolder(mConfiguredPath, &problem);
    if (folderError != 0) {
        QVLOG(AfpVolume, Error, "\t%s: %s\n", name.c_str(), problem.c_str());
        return fail(u"Volume folder cannot hold a volume: " + Utf8ToUtf16(problem),
                    u"Volume '" + mName + u"' could not be initialized: " + Utf8ToUtf16(problem) +
                        u"  It will not be available to Macintosh users.");
    }
    const DWORD onlineError = GoOnline();
    if (onlineError != 0) {
        QVLOG(AfpVolume, Error, "\t%s: Error accessing volume; check log\n", name.c_str());
        return fail(u"Error accessing volume (" + ErrorText(onlineError) + u").",
                    FormatW(u"Volume '%ls' could not be initialized because an unexpected error %lu occurred while "
                            u"opening the volume.  It will not be available to Macintosh users.",
                            mName.c_str(), static_cast<unsigned long>(onlineError)));
    }
    mIsCDROM.store(NTIsVolumeOnCDROM(mRootHandle, __FILE__, __LINE__));
    if (mIsCDROM.load()) {
        QVLOG(AfpVolume, Debug, "\t%s: Volume is CDROM\n", name.c_str());
    }
    if (GetCreateNetworkTrash() && !mIsCDROM.load() && !OpenNetworkTrashFolder()) {
        const DWORD trashError = GetLastError();
        QVLOG(AfpVolume, Error, "\t%s: Error network trash folder could not be created; check log\n", name.c_str());
        GoOffline();
        return fail(FormatW(u"Network Trash Folder could not be created (%lu).", static_cast<unsigned long>(trashError)),
                    u"Volume '" + mName +
                        u"' could not be initialized because the Network Trash Folder could not be created.  It will "
                        u"not be available to Macintosh users.");
    }
    if (mStopping.load()) {
        DeleteNetworkTrashFolder();
        GoOffline();
        return fail(u"The volume was taken off line while it was being initialized.",
                    u"Volume '" + mName + u"' was taken off line while it was being initialized.");
    }
    // A CD-ROM never changes: no change monitoring.
    std::unique_ptr<VolumeChangeMonitor> monitor;
    const DWORD watchError =
        mIsCDROM.load() ? 0 : (monitor = std::make_unique<VolumeChangeMonitor>(*this, GetNotificationBufferSize()))
                                  ->Start(GetRootPath());
    if (watchError != 0) {
        QVLOG(AfpVolume, Warn, "\t%s: Error opening handle to monitor changes; check log\n", name.c_str());
        DeleteNetworkTrashFolder();
        GoOffline();
        return fail(u"Error opening handle to monitor changes (" + ErrorText(watchError) + u").",
                    FormatW(u"Volume '%ls' could not be initialized because an error occurred opening the volume "
                            u"path (%ld).  It will not be available to Macintosh users.",
                            mName.c_str(), static_cast<long>(watchError)));
    }
    if (mStopping.load()) {
        // Taken off line while the watch was being set up (a waiter gave up
        // on this thread): undo, rather than come on line behind its back.
        if (monitor != nullptr) {
            monitor->Stop();
        }
        DeleteNetworkTrashFolder();
        GoOffline();
        return fail(u"The volume was taken off line while it was being initialized.",
                    u"Volume '" + mName + u"' was taken off line while it was being initialized.");
    }
    CheckServiceFullControl();
    auto timers = std::make_unique<VolumeTimers>(*this);
    timers->Start();
    {
        std::lock_guard<std::mutex> lock(mLifecycleLock);
        mChangeMonitor = std::move(monitor);
        mTimers = std::move(timers);
    }
    QVLOG(AfpVolume, Info, "\t%s: ...volume online\n", name.c_str());
    // The index is built (or loaded) in the background once the root is the
    // volume's, so that its walk sees what clients see.
    if (mUseSearchIndexing && GetUseSearchIndexing()) {
        StartSearchIndexManager();
    }
    StartTimeMachineSupport();
    StartDFS();
    CheckSpotlightBackend();
    return true;
}

void afp_volume::StopChangeMonitoring() {
    std::unique_ptr<VolumeChangeMonitor> monitor;
    {
        std::lock_guard<std::mutex> lock(mLifecycleLock);
        monitor.swap(mChangeMonitor);
    }
    if (monitor != nullptr) {
        monitor->Stop();
    }
}

void afp_volume::CheckServiceFullControl() const {
    if (gServiceQVNService == nullptr || gServiceQVNService->ServiceHasFullControlOnFolder(mConfiguredPath)) {
        return;
    }
    WString account;
    gServiceQVNService->GetServiceLogonAccount(&account);
    const WString text = FormatW(u"The user that the %ls service is running under (%ls) doesn't have full control over "
                                 u"the root of volume '%ls'.  Users may experience issues with this volume.",
                                 gServiceQVNService->GetServiceNameW().c_str(), account.c_str(), mName.c_str());
    QVLOG(AfpVolume, Warn, "%s\n", Narrow(text).c_str());
    if (gDebugLogSettings.mEventLogNoFC.load() != 0) {
        AddMessageToEventLogW(EVENTLOG_WARNING_TYPE, u"%ls", text.c_str());
    }
}

void afp_volume::StopVolumeTimers() {
    std::unique_ptr<VolumeTimers> timers;
    {
        std::lock_guard<std::mutex> lock(mLifecycleLock);
        timers.swap(mTimers);
    }
    if (timers != nullptr) {
        QVLOG(AfpVolume, Info,
              "(VOL%08lX) afp_volume::TakeOffline() '%s' - Stopping volume modification time timer..\n",
              static_cast<unsigned long>(GetLogIdentity()), Narrow(mName).c_str());
        QVLOG(AfpVolume, Info,
              "(VOL%08lX) afp_volume::TakeOffline() '%s' - Stopping root node permissions change timer..\n",
              static_cast<unsigned long>(GetLogIdentity()), Narrow(mName).c_str());
        timers.reset();  // waits for a callback that is running
    }
}

void afp_volume::TakeOffline() {
    const auto volumeID = static_cast<unsigned long>(GetLogIdentity());
    const std::string name = Narrow(mName);
    mStopping.store(true);
    {
        std::unique_lock<std::mutex> lock(mLifecycleLock);
        const bool finished = mLifecycleChanged.wait_for(lock, std::chrono::milliseconds(sThreadWaitMs.load()),
                                                         [this] { return !mInitThreadRunning; });
        if (finished) {
            if (mInitThread.joinable()) {
                mInitThread.join();
            }
        } else {
            // The thread finds mStopping when it comes back and undoes its
            // work; the volume stays off line meanwhile.
            QVLOG(AfpVolume, Error,
                  "(VOL%08lX) afp_volume::TakeOffline() '%s' - the initialisation thread did not finish within %lu "
                  "ms; going on without it\n",
                  volumeID, name.c_str(), static_cast<unsigned long>(sThreadWaitMs.load()));
            return;
        }
    }
    StopVolumeTimers();
    // A volume removed for good takes its index file with it.
    StopSearchIndexManager(mShutdownAction.load() == eShutdownAction_Remove);
    QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::TakeOffline() '%s' - mWaitForChangesThread finishing..\n",
          volumeID, name.c_str());
    StopChangeMonitoring();
    QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::TakeOffline() '%s' - cleanup net trash...\n", volumeID,
          name.c_str());
    DeleteNetworkTrashFolder();
    if (GetServerRemovesTemporaryItems() && mRootHandle != INVALID_HANDLE_VALUE) {
        DeleteTemporaryItems();
    }
    QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::TakeOffline() '%s' - close root handle...\n", volumeID,
          name.c_str());
    // The node table is always freed here, whether or not the service is
    // stopping: leaving it to the process's end would hide real leaks from
    // the memory checks.
    QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::TakeOffline() '%s' - clear node table..\n", volumeID,
          name.c_str());
    mTimeMachine->Withdraw();
    GoOffline();
    mSuspended.store(true);
    QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::TakeOffline() '%s' - completed - volume suspended..\n", volumeID,
          name.c_str());
}

bool afp_volume::BeginShutdown() {
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    if (!mShutdownIdle) {
        return false;
    }
    mShutdownIdle = false;
    return true;
}

void afp_volume::StartShutdownThread(eVolumeShutdownAction action) {
    mShutdownAction.store(action);
    if (action == eShutdownAction_Remove) {
        std::lock_guard<std::mutex> lock(sRemovalsLock);
        ++sRemovalsRunning;
    }
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    if (mShutdownThread.joinable()) {
        mShutdownThread.join();  // an earlier one, finished (the volume was idle)
    }
    mShutdownThread = std::thread([this] { ShutdownVolumeThread(); });
}

void afp_volume::ShutdownVolumeThread() {
    StVolumeThreadTiming timing("afp_volume::ShutdownVolumeThread()");
    const auto volumeID = static_cast<unsigned long>(GetLogIdentity());
    QVLOG(AfpVolume, Info,
          "(VOL%08lX)afp_volume::ShutdownVolumeThread() shutting down volume '%s', will disconnect all sessions...\n",
          volumeID, Narrow(mName).c_str());
    Installed<VolumeSessionHooks>::Get().DisconnectAllSessions(*this);
    mStopping.store(true);
    const LONG action = mShutdownAction.load();
    switch (action) {
    case eShutdownAction_Remove:
        if (mStored && gServiceQVNService != nullptr) {
            gServiceQVNService->RemoveVolumeDefinition(mName);
        }
        TakeOffline();
        break;
    case eShutdownAction_Suspend:
        TakeOffline();
        break;
    case eShutdownAction_Restart:
        TakeOffline();
        StartInitialization();
        break;
    default:
        QVLOG(AfpVolume, Error, "afp_volume::ShutdownVolumeThread() - invalid action (%ld)\n", static_cast<long>(action));
        break;
    }
    if (action == eShutdownAction_Remove) {
        WaitForSessionsToClose();
        // The slot was emptied by the remove command: the volume is this
        // thread's to delete, and nothing else waits for it.
        {
            std::lock_guard<std::mutex> lock(mLifecycleLock);
            mShutdownThread.detach();
            mShutdownIdle = true;
        }
        delete this;
        RemovalEnded();
        return;
    }
    {
        ST_CRITICAL_SECTION(listLock, &GetVolumeListLock());
        std::lock_guard<std::mutex> lock(mLifecycleLock);
        mShutdownIdle = true;
    }
    mLifecycleChanged.notify_all();
}

// The disconnect stops waiting for the sessions after its time limit; one
// still there (its thread held up, say, by a client that stopped reading
// its replies) was asked to end and closes the volume as it does, but
// until then it may use the volume, so a removed volume is freed only
// after the last has closed it. The wait is the removal thread's alone:
// nobody waits for it but the service's stop, which does so for a bounded
// time.
void afp_volume::WaitForSessionsToClose() {
    constexpr DWORD kPollMs = 50;
    const std::size_t left = GetOpenSessionCount();
    if (left == 0) {
        return;
    }
    const auto volumeLog = static_cast<unsigned long>(GetLogIdentity());
    QVLOG(AfpVolume, Warn,
          "(VOL%08lX) afp_volume::ShutdownVolumeThread() '%s' - %lu session(s) still have the removed volume open; it "
          "is freed once they close it\n",
          volumeLog, Narrow(mName).c_str(), static_cast<unsigned long>(left));
    Clock& clock = Installed<Clock>::Get();
    while (GetOpenSessionCount() != 0) {
        clock.Pause(kPollMs);
    }
    QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::ShutdownVolumeThread() '%s' - the last session closed the volume\n",
          volumeLog, Narrow(mName).c_str());
}

bool afp_volume::WaitForLifecycleThreads(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(mLifecycleLock);
    return mLifecycleChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                      [this] { return mShutdownIdle && !mInitThreadRunning; });
}

void afp_volume::EndLifecycle() {
    const bool idle = WaitForLifecycleThreads(sThreadWaitMs.load());
    if (!idle) {
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::~afp_volume() '%s' - a volume thread is still running\n",
              static_cast<unsigned long>(GetLogIdentity()), Narrow(mName).c_str());
    }
    TakeOffline();
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    if (mInitThreadRunning && mInitThread.joinable()) {
        // Hung past the limit: the thread is left to itself.
        mInitThread.detach();
    }
    if (mShutdownThread.joinable()) {
        if (mShutdownThread.get_id() == std::this_thread::get_id() || !mShutdownIdle) {
            mShutdownThread.detach();
        } else {
            mShutdownThread.join();
        }
    }
    if (mInitThread.joinable()) {
        mInitThread.join();
    }
}

bool WaitForVolumeRemovals(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(sRemovalsLock);
    return sRemovalsEnded.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return sRemovalsRunning == 0; });
}
