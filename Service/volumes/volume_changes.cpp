// Change monitoring of one volume: the watching thread, the handling
// thread and the marking of node-table entries.
#include "Service/volumes/volume_changes.h"

#include "Common/event_log.h"
#include "Service/catalog/tables/node_table.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/CatNodeEntry.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "platform/last_error.h"
#include "platform/nt_folder_proofs.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Watches a volume's folder tree and turns the file system's change records into dirty marks on
// the node table. The watching thread reads a buffer, checks it and queues a copy; the handling
// thread takes the copies in order and marks the items and their parents. When records are lost,
// malformed or too many, a flag makes the handling thread drop the queue and clear the whole
// table, and new buffers are ignored until that is done. mQueueLock guards the queue and the
// wake-up signal. Start opens the watch before either thread runs, and Stop joins both before
// releasing it.
std::atomic<LONG> sLiveRecords{0};
// A running total: handling a buffer lowers sLiveRecords but not this one. Both are shared by the
// monitors of all volumes.
std::atomic<LONG> sQueuedRecords{0};
std::mutex sStatsLock;
Clock::time_point sLastStatsLine;  // guarded by sStatsLock

std::string Narrow(WStringView text) { return Utf16ToUtf8(text); }
long Ms(Clock::duration duration) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

const FILE_NOTIFY_INFORMATION* RecordAt(const BYTE* buffer, std::size_t offset) {
    return reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + offset);
}

// The record's name, bounded by the buffer.
WString RecordName(const FILE_NOTIFY_INFORMATION& record) {
    // FileNameLength counts bytes, so 10 gives 5 characters. The name has no terminator;
    // CountRecords must have checked the length before this is called.
    return WString(record.FileName, record.FileNameLength / sizeof(char16_t));
}

// `item` is the mark for the changed path, `parent` the one for the folder it lies in; kNotDirty
// means that no mark is set.
struct DirtyStates {
    LONG item;
    LONG parent;
};

// Each record is translated on its own. A rename arrives as two of them, one with the old name and
// one with the new, so the folders on both sides get their mark.
DirtyStates StatesFor(DWORD action) {
    switch (action) {
    case FILE_ACTION_ADDED:
        return {kEntryNeedsRemoval, kFolderOffspringCreatedFileOrDirectoryNotification};
    case FILE_ACTION_REMOVED:
        return {kEntryNeedsRemoval, kFolderOffspringDeletedFileOrFolderNotification};
    case FILE_ACTION_MODIFIED:
        return {kEntryNeedsFullRefresh, kNotDirty};
    case FILE_ACTION_RENAMED_OLD_NAME:
        return {kNotDirty, kFolderBumpModificationTimeNotification};
    case FILE_ACTION_RENAMED_NEW_NAME:
        return {kEntryNeedsRemoval, kFolderOffspringNameChangeNotification};
    case FILE_ACTION_ADDED_STREAM:
        return {kNotDirty, kFolderBumpModificationTimeNotification};
    case FILE_ACTION_MODIFIED_STREAM:
        return {kEntryNeedsFullRefreshPlusFinderInfo, kNotDirty};
    default:  // removed stream and anything unknown
        return {kEntryNeedsRemoval, kFolderBumpModificationTimeNotification};
    }
}

// Counts the records of a buffer, following the offsets and never leaving
// the buffer; 0 for a malformed one.
LONG CountRecords(const BYTE* buffer, DWORD bytes) {
    // HandleDirectoryChanges walks the same chain without bounds checks and relies on this pass.
    // Two records, the first with NextEntryOffset 40 and the second with 0, give 2; if the second
    // ran past `bytes`, the result would be 0 for the whole buffer, not 1.
    LONG count = 0;
    std::size_t offset = 0;
    for (;;) {
        // The header has to fit before FileNameLength and NextEntryOffset can be read from it.
        if (offset + kFileNotifyHeaderSize > bytes) {
            return 0;
        }
        const FILE_NOTIFY_INFORMATION* record = RecordAt(buffer, offset);
        if (offset + kFileNotifyHeaderSize + record->FileNameLength > bytes) {
            return 0;
        }
        ++count;
        if (record->NextEntryOffset == 0) {
            return count;
        }
        // The offset is unsigned and not zero here, so each step moves forward and the walk comes
        // to an end.
        offset += record->NextEntryOffset;
    }
}

}  // namespace

// A bufferSize of 0 selects the default of 64 * 1024 = 65536 bytes.
VolumeChangeMonitor::VolumeChangeMonitor(afp_volume& volume, DWORD bufferSize)
    : mVolume(volume),
      mLogIdentity(volume.GetLogIdentity()),
      mDirChangeBuffer(bufferSize != 0 ? bufferSize : 64 * 1024),
      mStatsWindowStart(Clock::now()) {}

// Both threads use this object, and destroying a std::thread that is still joinable terminates the
// process, so they are joined first.
VolumeChangeMonitor::~VolumeChangeMonitor() { Stop(); }

// Gives "none" before a successful Start and again after Stop, which releases the watch.
const char* VolumeChangeMonitor::GetMechanism() const { return mWatch != nullptr ? mWatch->GetMechanism() : "none"; }

// Returns 0 once both threads have been created, or an error code with neither created.
DWORD VolumeChangeMonitor::Start(const WString& rootPath) {
    mRootPath = rootPath;
    DWORD error = 0;
    mWatch = Installed<DirectoryChangeSource>::Get().WatchTree(Narrow(rootPath), &error);
    if (mWatch == nullptr) {
        // A source that fails without giving a code must not lead to 0, which the caller would
        // take for success.
        return error != 0 ? error : ERROR_NOT_SUPPORTED;
    }
    QVLOG(DirectoryChanges, Info, "(VOL%08lX) Volume '%s' watches changes under '%s' through %s\n",
          static_cast<unsigned long>(mLogIdentity), Narrow(mVolume.GetVolumeName()).c_str(), Narrow(rootPath).c_str(),
          mWatch->GetMechanism());
    // Both thread loops end as soon as this is true, and an earlier Stop leaves it true, so it is
    // reset before they are created.
    mStopping.store(false);
    mWaitForChangesThread = std::thread([this] { WaitForDirectoryChanges(); });
    // The watch is open before the thread starts, so nothing is missed
    // meanwhile; the wait is for the thread's own start.
    while (!mWatcherStarted.load() && !mStopping.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QVLOG(AfpVolume, Debug, "\t%s: ...watcher started\n", Narrow(mVolume.GetVolumeName()).c_str());
    mHandleChangesThread = std::thread([this] { HandleDirectoryChanges(); });
    // Watched from here on: what the file layer proves of where folders
    // lie, and who may search them, can be kept until a change says
    // otherwise.
    TrustFolderProofs(true);
    return 0;
}

// Does nothing while the volume has no open root. A failure is logged and goes no further, so
// neither Start nor Stop depends on it.
void VolumeChangeMonitor::TrustFolderProofs(bool trusted) {
    const HANDLE root = mVolume.GetRootHandle();
    if (root == INVALID_HANDLE_VALUE || root == nullptr) {
        return;
    }
    // The leading :: is needed: inside the class the plain name means this method, which hides the
    // global function.
    const NTSTATUS status = ::TrustFolderProofs(root, trusted);
    if (!NT_SUCCESS(status)) {
        QVLOG(DirectoryChanges, Info,
              "(VOL%08lX) VolumeChangeMonitor::TrustFolderProofs(%d) failed result = 0x%08X\n",
              static_cast<unsigned long>(mLogIdentity), trusted ? 1 : 0, static_cast<DWORD>(status));
    }
}

// Ends the watching thread first, since it fills the queue, and then the handling thread, which
// empties it. The null and joinable tests let this run after a Start that failed or never
// happened.
void VolumeChangeMonitor::Stop() {
    // Withdrawn while changes are still being watched; afterwards nothing would report that a kept
    // proof no longer holds.
    TrustFolderProofs(false);
    // Set before Cancel, so the watching thread finds it true however its read returns.
    mStopping.store(true);
    if (mWatch != nullptr) {
        mWatch->Cancel();
    }
    if (mWaitForChangesThread.joinable()) {
        mWaitForChangesThread.join();
    }
    {
        // The handling thread tests its wait condition under this lock. Setting the signal under
        // it too keeps the wake-up from falling between that test and the start of the wait.
        std::lock_guard<std::mutex> lock(mQueueLock);
        mDirChangeSignalled = true;
    }
    mDirChangeEvent.notify_all();
    if (mHandleChangesThread.joinable()) {
        mHandleChangesThread.join();
    }
    // Only now, because the watching thread calls ReadChanges on this object until it is joined.
    mWatch.reset();
    // Frees what the handling thread did not get to and takes it off sLiveRecords, which outlives
    // this monitor.
    FlushNotificationQueue();
}

// Shares its event with the queue signal. ProcessNotificationBuffer's own notify does not cut the
// sleep short, because the condition looks only at mStopping; otherwise the sleep lasts until the
// given time.
void VolumeChangeMonitor::SleepUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mQueueLock);
    mDirChangeEvent.wait_until(lock, until, [this] { return mStopping.load(); });
}

// ---- the watching thread ----

void VolumeChangeMonitor::WaitForDirectoryChanges() {
    // A refused priority is logged and the thread carries on with the one it has.
    if (!SetCurrentThreadPriority(2)) {
        QVLOG(AfpVolume, Warn,
              "****  %s: couldn't boost directory watching thread's priority (%ld) (not fatal... but really not "
              "good)  ****\n",
              Narrow(mVolume.GetVolumeName()).c_str(), static_cast<long>(GetLastError()));
    }
    // Start polls this flag and creates the handling thread only after seeing it.
    mWatcherStarted.store(true);
    const std::string name = Narrow(mVolume.GetVolumeName());
    while (!mStopping.load()) {
        DWORD bytes = 0;
        // The read takes a time limit so that a quiet volume still brings the loop back to its
        // mStopping test.
        const DWORD result = mWatch->ReadChanges(mDirChangeBuffer.data(), static_cast<DWORD>(mDirChangeBuffer.size()),
                                                 kNotificationReadIntervalMs, &bytes);
        // A cancelled read, which is what Stop brings about, ends the thread without processing
        // anything.
        if (result == ERROR_OPERATION_ABORTED) {
            QVLOG(DirectoryChanges, Debug,
                  "(VOL%08lX) afp_volume::WaitForDirectoryChanges() Volume '%s', thread shutting down\n",
                  static_cast<unsigned long>(mLogIdentity), name.c_str());
            break;
        }
        if (result == WAIT_TIMEOUT) {
            continue;
        }
        if (result != ERROR_SUCCESS) {
            QVLOG(DirectoryChanges, Error,
                  "****  afp_volume::WaitForDirectoryChangesCallback() failed... error = %ld, numBytesTransferred = "
                  "%ld  ****\n",
                  static_cast<long>(result), 0L);
            // Pausing before the next try keeps a read that fails at once from spinning and
            // flooding the log.
            SleepUntil(Clock::now() + std::chrono::milliseconds(kNotificationReadIntervalMs));
            continue;
        }
        QVLOG(DirectoryChanges, Debug,
              "(VOL%08lX) afp_volume::WaitForDirectoryChanges() volume '%s', begin processing notifications\n",
              static_cast<unsigned long>(mLogIdentity), name.c_str());
        const Clock::time_point start = Clock::now();
        ProcessNotificationBuffer(bytes);
        // At most one buffer per interval: changes collect meanwhile.
        SleepUntil(start + std::chrono::milliseconds(kNotificationReadIntervalMs));
        // Counted from `start`, so the time spent in ProcessNotificationBuffer is part of this
        // figure.
        const long slept = Ms(Clock::now() - start);
        if (slept > 2000) {
            QVLOG(DirectoryChanges, Warn,
                  "****  (VOL%08lX) afp_volume::DoReadDirectoryChanges() Volume '%s', expected to sleep for %ld ms, "
                  "slept for %ld ms  ****\n",
                  static_cast<unsigned long>(mLogIdentity), name.c_str(), static_cast<long>(kNotificationReadIntervalMs),
                  slept);
        }
    }
}

// Runs on the watching thread with the first `bytes` bytes of mDirChangeBuffer. It either queues a
// copy of them or asks for the node table to be cleared, and then wakes the handling thread.
void VolumeChangeMonitor::ProcessNotificationBuffer(DWORD bytes) {
    const Clock::time_point start = Clock::now();
    const std::string name = Narrow(mVolume.GetVolumeName());
    const auto volumeID = static_cast<unsigned long>(mLogIdentity);
    // Leaves without a signal, because the call that set the flag went on to the signal at the end
    // of this method. The flag stays set until the handling thread has cleared the table.
    if (mClearNodeTableRequested.load()) {
        if (bytes > 0) {
            QVLOG(DirectoryChanges, Warn,
                  "(VOL%08lX) afp_volume::ProcessNotificationBuffer() Volume '%s', received valid "
                  "ReadDirectoryChangesW() request... but clearing node table so will ignore... (numNotificationBytes "
                  "= %ld)\n",
                  volumeID, name.c_str(), static_cast<long>(bytes));
        } else {
            QVLOG(DirectoryChanges, Warn,
                  "(VOL%08lX) afp_volume::ProcessNotificationBuffer() Volume '%s', received invalid (another missed "
                  "notifications) ReadDirectoryChangesW() request... but clearing node table so will ignore... "
                  "(numNotificationBytes = 0)\n",
                  volumeID, name.c_str());
        }
        return;
    }
    // ReadDirectoryChangesW reports an overflow as a success with no bytes. Which items changed is
    // then unknown, so single entries cannot be marked and the whole table has to go.
    if (bytes == 0) {
        const LONG occurrence = mMissedNotificationCount.fetch_add(1) + 1;
        mClearNodeTableRequested.store(true);
        QVLOG(DirectoryChanges, Error,
              "(VOL%08lX) afp_volume::ProcessNotificationBuffer() Volume '%s', bytes returned = 0 error = %ld, "
              "occurence = %ld, (missed notifications)\n",
              volumeID, name.c_str(), static_cast<long>(ERROR_NOTIFY_ENUM_DIR), static_cast<long>(occurrence));
    } else {
        // Checked here, before queueing, so that a malformed buffer never reaches the handling
        // thread.
        const LONG count = CountRecords(mDirChangeBuffer.data(), bytes);
        {
            std::lock_guard<std::mutex> stats(sStatsLock);
            // The time is shared, so these lines appear at most once a minute for all monitors
            // together. The queue length is this volume's alone, while the other two figures cover
            // all of them.
            if (Clock::now() - sLastStatsLine >= std::chrono::seconds(60)) {
                sLastStatsLine = Clock::now();
                std::size_t queued = 0;
                {
                    // Taken while sStatsLock is held. Code that needs both locks must keep this
                    // order, or two threads could block each other.
                    std::lock_guard<std::mutex> lock(mQueueLock);
                    queued = mUnprocessedNotificationsQueue.size();
                }
                QVLOG(DirectoryChanges, Info, "STATS: %ld unprocessed notification info objects, %ld in queue\n",
                      static_cast<long>(sLiveRecords.load()), static_cast<long>(queued));
                QVLOG(DirectoryChanges, Info, "STATS: %ld notifications put in primary queue\n",
                      static_cast<long>(sQueuedRecords.load()));
            }
        }
        // Tested before queueing, with the new records included: 900 pending and 200 in this
        // buffer are judged as 1100. A total equal to the limit is still accepted.
        const LONG total = mPendingNotifications.load() + count;
        if (count == 0) {
            // A buffer whose records do not hold together: treated as lost.
            mMissedNotificationCount.fetch_add(1);
            mClearNodeTableRequested.store(true);
        } else if (total > kMaxOutstandingNotifications) {
            // The buffer is not queued in this case; the handling thread also drops the ones
            // already waiting.
            mClearNodeTableRequested.store(true);
            QVLOG(DirectoryChanges, Error,
                  "(VOL%08lX) afp_volume::ProcessNotificationBuffer() Volume '%s', would be too many (%ld) outstanding "
                  "notifications to ever catch up... will clear node table\n",
                  volumeID, name.c_str(), static_cast<long>(total));
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Volume '%ls' too many (%ld) oustanding notifications to process from the file "
                                  u"system, the partial node table will be cleared which will impact performance "
                                  u"until it is repopulated.  Please Contact Tarnwell for instructions.",
                                  mVolume.GetVolumeName().c_str(), static_cast<long>(total));
        } else {
            // The records are copied because the next ReadChanges overwrites mDirChangeBuffer,
            // possibly before the handling thread gets to them. Only the bytes filled are copied,
            // not the full buffer size.
            auto record = std::make_unique<UnprocessedNotificationInfo>();
            record->mNumNotifications = count;
            record->mNotificationBytes = static_cast<LONG>(bytes);
            record->mRootPathCopy = mRootPath;
            record->mBuffer.reset(new BYTE[bytes]);
            std::memcpy(record->mBuffer.get(), mDirChangeBuffer.data(), bytes);
            sLiveRecords.fetch_add(1);
            if (GetServerTracksAllocatedNotificationBuffers()) {
                // Has to come before the push: the move leaves `record` null, and once it is
                // queued the handling thread may free it at any moment.
                mVolume.GetNotificationTracker().Add(record.get());
            }
            {
                std::lock_guard<std::mutex> lock(mQueueLock);
                mUnprocessedNotificationsQueue.push_back(std::move(record));
            }
            // Counts single notifications, while sQueuedRecords and sLiveRecords count buffers.
            // The handling thread subtracts the same number through mNumNotifications.
            mPendingNotifications.fetch_add(count);
            sQueuedRecords.fetch_add(1);
            QVLOG(DirectoryChanges, Debug,
                  "(VOL%08lX) afp_volume::ProcessNotificationBuffer() Volume '%s', added chunk of %ld notifications "
                  "directly to main notification queue (total pending notifications = %ld)\n",
                  volumeID, name.c_str(), static_cast<long>(count), static_cast<long>(mPendingNotifications.load()));
        }
        // The largest buffer seen so far, logged beside the buffer size to show how close the
        // volume comes to filling it.
        if (bytes > mMaxOffsetIntoBuffer.load()) {
            mMaxOffsetIntoBuffer.store(bytes);
            QVLOG(DirectoryChanges, Info,
                  "!!!!  (VOL%08lX) afp_volume::ProcessNotificationBuffer() Volume '%s', NEW MaxOffsetIntoBuffer = %ld, "
                  "total buffer size = %ld  !!!!\n",
                  volumeID, name.c_str(), static_cast<long>(bytes), static_cast<long>(mDirChangeBuffer.size()));
        }
        const UINT64 totalBuffers = mTotalNotificationBuffers.fetch_add(1) + 1;
        // A running mean without a stored sum: a mean of 100 over 3 buffers followed by one of 500
        // bytes gives (100 * 3 + 500) / 4 = 200.
        mAverageNotificationBytes = (mAverageNotificationBytes * static_cast<float>(mBuffersInWindow) +
                                     static_cast<float>(bytes)) /
                                    static_cast<float>(mBuffersInWindow + 1);
        ++mBuffersInWindow;
        // Tested only when a buffer arrives, so on a quiet volume the window can last much longer
        // than a minute.
        if (Clock::now() - mStatsWindowStart > std::chrono::seconds(60)) {
            QVLOG(DirectoryChanges, Info,
                  "(VOL%08lX) afp_volume::ProcessNotificationBuffer() Volume '%s', totalNotifications = %llu, "
                  "averageNotificationBytes = %.2f, maxNotificationBytes = %ld, total buffer size = %ld  !!!!\n",
                  volumeID, name.c_str(), static_cast<unsigned long long>(totalBuffers),
                  static_cast<double>(mAverageNotificationBytes), static_cast<long>(mMaxOffsetIntoBuffer.load()),
                  static_cast<long>(mDirChangeBuffer.size()));
            if (mMissedNotificationCount.load() != 0) {
                QVLOG(DirectoryChanges, Warn,
                      "****  (VOL%08lX) afp_volume::ProcessNotificationBuffer() Volume '%s', have missed "
                      "notifications, total = %ld  ****\n",
                      volumeID, name.c_str(), static_cast<long>(mMissedNotificationCount.load()));
            }
            mStatsWindowStart = Clock::now();
            // With a count of 0 the old mean is multiplied by 0 in the next calculation, so the
            // mean starts afresh without being reset.
            mBuffersInWindow = 0;
        }
    }
    {
        // Also reached when a clear was requested and nothing was queued, since the handling
        // thread has to wake for that too. The lock keeps the signal from slipping in just before
        // its wait begins.
        std::lock_guard<std::mutex> lock(mQueueLock);
        mDirChangeSignalled = true;
    }
    mDirChangeEvent.notify_all();
    const long took = Ms(Clock::now() - start);
    if (took > 999) {
        QVLOG(DirectoryChanges, Warn,
              "!!!!  (VOL%08lX) afp_volume::ProcessNotificationBuffer() Volume '%s', unexpectedly took %ld ms  !!!!\n",
              volumeID, name.c_str(), took);
    }
}

// ---- the handling thread ----

std::unique_ptr<UnprocessedNotificationInfo> VolumeChangeMonitor::PopRecord() {
    // Returns null for an empty queue instead of waiting; the caller does the waiting. Ownership
    // passes to the caller, so the record is processed without the lock.
    std::lock_guard<std::mutex> lock(mQueueLock);
    if (mUnprocessedNotificationsQueue.empty()) {
        return nullptr;
    }
    auto record = std::move(mUnprocessedNotificationsQueue.front());
    mUnprocessedNotificationsQueue.pop_front();
    return record;
}

void VolumeChangeMonitor::FlushNotificationQueue() {
    // The records are swapped out under the lock and freed when this goes out of scope, so the
    // watching thread does not wait while a long queue is destroyed.
    std::deque<std::unique_ptr<UnprocessedNotificationInfo>> dropped;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        dropped.swap(mUnprocessedNotificationsQueue);
    }
    sLiveRecords.fetch_sub(static_cast<LONG>(dropped.size()));
}

// Needs the volume's open root and does nothing without one.
void VolumeChangeMonitor::ReleaseRemovedFolders() {
    const HANDLE root = mVolume.GetRootHandle();
    if (root != INVALID_HANDLE_VALUE && root != nullptr) {
        NTNativeAPI::ReleaseRemovedFolders(root, __FILE__, __LINE__);
    }
}

// The handling thread. Each turn first serves a pending clear, then takes one buffer, and waits
// only when the queue is empty. All marks on the node table made from change records come from
// here, in the order in which the buffers were read.
void VolumeChangeMonitor::HandleDirectoryChanges() {
    const std::string name = Narrow(mVolume.GetVolumeName());
    const auto volumeID = static_cast<unsigned long>(mLogIdentity);
    // The last modification record seen, kept across buffers so that a
    // run of writes to one item that spans two buffers is collapsed too.
    DWORD lastAction = 0;
    WString lastName;
    bool haveLast = false;
    bool finishedSinceWait = false;
    while (!mStopping.load()) {
        // Looked at before the queue, because marks from waiting records would be wasted on a
        // table that is about to be emptied.
        if (mClearNodeTableRequested.load()) {
            QVLOG(DirectoryChanges, Error,
                  "(VOL%08lX) afp_volume::HandleDirectoryChanges() Volume '%s', (missed or too many outstanding) "
                  "notifications, deleting %ld outstanding notifications\n",
                  volumeID, name.c_str(), static_cast<long>(mPendingNotifications.load()));
            FlushNotificationQueue();
            QVLOG(DirectoryChanges, Error,
                  "(VOL%08lX) afp_volume::HandleDirectoryChanges() Volume '%s', finished deleting outstanding "
                  "notifications\n",
                  volumeID, name.c_str());
            // The remembered write belonged to the dropped records. The next one must be handled
            // even if it has the same name and action.
            haveLast = false;
            if (node_table* table = mVolume.GetNodeTable()) {
                table->clearNodeTable();
            }
            ReleaseRemovedFolders();
            mNodeTableClears.fetch_add(1);
            QVLOG(DirectoryChanges, Error,
                  "(VOL%08lX) afp_volume::HandleDirectoryChanges() Volume '%s', cleared node table, will begin "
                  "processing notifications anew\n",
                  volumeID, name.c_str());
            // Both stores come after the flush. While the flag is set ProcessNotificationBuffer
            // queues nothing, so a count of zero agrees with the empty queue.
            mPendingNotifications.store(0);
            // Last on purpose: from here on buffers are queued again, and lowering the flag
            // earlier would let the store of zero wipe out the count of a new one.
            mClearNodeTableRequested.store(false);
            continue;
        }
        std::unique_ptr<UnprocessedNotificationInfo> record = PopRecord();
        if (record == nullptr) {
            if (finishedSinceWait) {
                QVLOG(DirectoryChanges, Debug,
                      "(VOL%08lX) afp_volume::HandleDirectoryChanges() Volume '%s', FINISHED ALL AVAILABLE BUFFERS, "
                      "will reset and wait for more notifications\n",
                      volumeID, name.c_str());
                // Collapsing ends with a run of buffers. A write that comes after a pause marks
                // its entry again, since the entry may have been read anew in between.
                haveLast = false;
                finishedSinceWait = false;
            }
            std::unique_lock<std::mutex> lock(mQueueLock);
            // A buffer queued between PopRecord and this wait has its signal set or about to be
            // set, so it is not overlooked. The one-second limit also brings the loop round
            // without a signal.
            mDirChangeEvent.wait_for(lock, std::chrono::milliseconds(1000), [this] {
                return mDirChangeSignalled || mStopping.load();
            });
            // Reset under the lock. The signal says only that there is something to look at, and
            // the next turn checks both the clear flag and the queue, so several signals may merge
            // into one.
            mDirChangeSignalled = false;
            continue;
        }
        const Clock::time_point start = Clock::now();
        QVLOG(DirectoryChanges, Info,
              "(VOL%08lX) afp_volume::HandleDirectoryChanges() Volume '%s', START PROCESSING A BUFFER, number of "
              "notification buffers to be processed = %ld, number of pending notifications = %ld\n",
              volumeID, name.c_str(), 1L, static_cast<long>(mPendingNotifications.load()));
        const BYTE* buffer = record->mBuffer.get();
        std::size_t offset = 0;
        LONG number = 0;
        bool removals = false;
        bool attributeChanges = false;
        for (;;) {
            // Read without bounds checks, as CountRecords has already followed this chain to its
            // end.
            const FILE_NOTIFY_INFORMATION& entry = *RecordAt(buffer, offset);
            ++number;
            // The old name of a rename counts as a removal, because the folder may have been moved
            // out of the place where it was held.
            removals = removals || entry.Action == FILE_ACTION_REMOVED ||
                       entry.Action == FILE_ACTION_RENAMED_OLD_NAME;
            attributeChanges = attributeChanges || entry.Action == FILE_ACTION_MODIFIED_STREAM;
            const bool isModification =
                entry.Action == FILE_ACTION_MODIFIED || entry.Action == FILE_ACTION_MODIFIED_STREAM;
            const WString entryName = RecordName(entry);
            bool skip = false;
            if (isModification) {
                // Only direct repeats are dropped. For one file, MODIFIED, MODIFIED,
                // MODIFIED_STREAM, MODIFIED leads to three calls: the second repeats the first,
                // while the third and fourth each differ from the one before.
                skip = haveLast && lastAction == entry.Action && lastName == entryName;
                if (skip) {
                    QVLOG(DirectoryChanges, Debug,
                          "(VOL%08lX) afp_volume::HandleDirectoryChanges() Volume '%s', - duplicate modification "
                          "notification detected, will not be processed... (notification #%ld)\n",
                          volumeID, name.c_str(), static_cast<long>(number));
                }
                haveLast = true;
                lastAction = entry.Action;
                lastName = entryName;
            } else {
                // An addition, removal or rename in between may have replaced the item, so a later
                // write to the same name has to be handled.
                haveLast = false;
            }
            if (!skip) {
                DirectoryChanged(record->mRootPathCopy, entry, number);
            }
            // A stop is noticed between two records, so shutting down does not wait for the rest
            // of a large buffer.
            if (entry.NextEntryOffset == 0 || mStopping.load()) {
                break;
            }
            offset += entry.NextEntryOffset;
        }
        // Once for the whole buffer, after its marks are set, rather than for each removed item.
        if (removals) {
            // Folders deleted or moved away by others are not held open.
            ReleaseRemovedFolders();
        }
        if (attributeChanges && !removals) {
            // A folder's owner or permissions may have changed.
            const HANDLE root = mVolume.GetRootHandle();
            if (root != INVALID_HANDLE_VALUE && root != nullptr) {
                ReleaseFolderAccessVerdicts(root);
            }
        }
        // Subtracts what was added when the buffer was queued, including skipped repeats and
        // records left over after a stop.
        mPendingNotifications.fetch_sub(record->mNumNotifications);
        record.reset();
        sLiveRecords.fetch_sub(1);
        finishedSinceWait = true;
        QVLOG(DirectoryChanges, Info,
              "(VOL%08lX) afp_volume::HandleDirectoryChanges() Volume '%s', FINISHED PROCESSING A BUFFER, time = %ld "
              "ms\n",
              volumeID, name.c_str(), Ms(Clock::now() - start));
    }
    if (mPendingNotifications.load() != 0) {
        QVLOG(DirectoryChanges, Info,
              "(VOL%08lX) afp_volume::HandleDirectoryChanges() Volume '%s', shutdown detected, exiting thread... "
              "number of pending notifications = %ld\n",
              volumeID, name.c_str(), static_cast<long>(mPendingNotifications.load()));
    } else {
        QVLOG(DirectoryChanges, Info,
              "(VOL%08lX) afp_volume::HandleDirectoryChanges() Volume '%s', shutdown detected, exiting thread... no "
              "pending notifications...\n",
              volumeID, name.c_str());
    }
}

// Marks the item and its folder for one record. With root /srv/share and name a/b.txt, the item is
// /srv/share/a/b.txt and the parent /srv/share/a. The record must still be alive, since its name
// is read from the buffer.
void VolumeChangeMonitor::DirectoryChanged(const WString& rootPath, const FILE_NOTIFY_INFORMATION& record,
                                           LONG number) {
    const Clock::time_point start = Clock::now();
    const WString relative = RecordName(record);
    WString fullPath = rootPath;
    // A root that already ends in a slash, such as "/", must not get a second one, or the path
    // would not match the spelling used as a key in the table.
    if (fullPath.empty() || fullPath.back() != u'/') {
        fullPath.push_back(u'/');
    }
    fullPath += relative;
    const std::size_t slash = fullPath.rfind(u'/');
    WString parentPath = fullPath.substr(0, slash);
    // For an item directly under "/" the last slash is at position 0, which leaves nothing in
    // front of it: /x has the parent "/".
    if (parentPath.empty()) {
        parentPath = u"/";
    }
    DirtyStates states = StatesFor(record.Action);
    if (relative.empty()) {
        // The root's own attributes (a record without a name): the root's
        // entry is read again; nothing above it is the volume's.
        fullPath = parentPath;
        // With an empty name the path was /srv/share/ and the parent /srv/share, so the parent has
        // just become the item and must not be marked a second time as a folder.
        states.parent = kNotDirty;
    }
    node_table* table = mVolume.GetNodeTable();
    // Without a table there is nothing to mark, but the modification time and the change count
    // below are still kept up.
    if (table != nullptr) {
        if (states.item != kNotDirty) {
            table->setEntryDirty(fullPath, states.item, __FILE__, __LINE__);
        }
        if (states.parent != kNotDirty) {
            table->setEntryDirty(parentPath, states.parent, __FILE__, __LINE__);
        }
    }
    // The root's own attributes are not the volume's content: the volume
    // writes the date it notes to the root itself, which must not count as
    // a change again.
    const std::size_t lastSlash = relative.rfind(u'/');
    // Only the last part of the name is compared, so a .DS_Store file is recognised at any depth.
    const WString leaf = lastSlash == WString::npos ? relative : relative.substr(lastSlash + 1);
    // The Finder writes .DS_Store for its own view settings, so such a write does not move the
    // volume's modification time. It still raises the change count below.
    if (!relative.empty() && leaf != u".DS_Store") {
        mVolume.TouchVolumeModTime();
    }
    if (!relative.empty()) {
        mVolume.IncrementChangeCount();
    }
    // Shows the states after the adjustment for the root, so a record without a name is logged
    // with the root's path and no parent mark.
    QVLOG(DirectoryChanges, Info,
          "(VOL%08lX) afp_volume::DirectoryChanged() [#%ld] %s for '%s', entryDirty = '%s', parentDirty = '%s', time = "
          "%ld ms [notification #%ld]\n",
          static_cast<unsigned long>(mLogIdentity), static_cast<long>(number),
          record.Action == FILE_ACTION_ADDED              ? "FILE_ACTION_ADDED"
          : record.Action == FILE_ACTION_REMOVED          ? "FILE_ACTION_REMOVED"
          : record.Action == FILE_ACTION_MODIFIED         ? "FILE_ACTION_MODIFIED"
          : record.Action == FILE_ACTION_RENAMED_OLD_NAME ? "FILE_ACTION_RENAMED_OLD_NAME"
          : record.Action == FILE_ACTION_RENAMED_NEW_NAME ? "FILE_ACTION_RENAMED_NEW_NAME"
          : record.Action == FILE_ACTION_ADDED_STREAM     ? "FILE_ACTION_ADDED_STREAM"
          : record.Action == FILE_ACTION_REMOVED_STREAM   ? "FILE_ACTION_REMOVED_STREAM"
                                                          : "FILE_ACTION_MODIFIED_STREAM",
          Narrow(fullPath).c_str(), GetCatNodeEntryDirtyStateAsString(states.item),
          GetCatNodeEntryDirtyStateAsString(states.parent), Ms(Clock::now() - start), static_cast<long>(number));
}
