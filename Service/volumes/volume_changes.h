// Change monitoring of one online volume: changes that other programs (and
// the server itself) make under the volume's root reach its node table as
// dirty marks, so that cached entries are read from disk again when next
// used.
//
// Two threads share the work. The watching thread only copies each buffer
// of change records into a queue and reads again, taking at most one
// buffer per 100 ms so that changes collect meanwhile. The handling thread
// applies the records one by one (DirectoryChanged), collapsing runs of
// modifications of one item. When changes were lost (a read of 0 bytes) or
// more than 50000 wait, the queue is dropped and the whole node table is
// emptied once instead.
//
// Item and parent dirty states by action:
//   added            item: needs removal        parent: offspring created
//   removed          item: needs removal        parent: offspring deleted
//   modified         item: full refresh         parent: -
//   renamed (old)    item: -                    parent: bump modification time
//   renamed (new)    item: needs removal        parent: offspring name change
//   stream added     item: -                    parent: bump modification time
//   stream removed   item: needs removal        parent: bump modification time
//   stream modified  item: full refresh + Finder info   parent: -
//
// Threads: the queue has one producer (watching thread) and one consumer
// (handling thread) and its own lock; the clear request is set by the
// producer and cleared by the consumer. Stop() ends both threads: the
// watcher first, so that nothing is queued while the handler drains.
#pragma once

#include "platform/directory_changes.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class afp_volume;

constexpr LONG kMaxOutstandingNotifications = 50000;
constexpr DWORD kNotificationReadIntervalMs = 100;

class NotificationTracker;

// One copied buffer of change records. Each one alive is counted
// (notification_tracker.h); a tracked one leaves its tracker when freed.
struct UnprocessedNotificationInfo {
    UnprocessedNotificationInfo();
    ~UnprocessedNotificationInfo();
    UnprocessedNotificationInfo(const UnprocessedNotificationInfo&) = delete;
    UnprocessedNotificationInfo& operator=(const UnprocessedNotificationInfo&) = delete;

    LONG mNumNotifications = 0;
    LONG mNotificationBytes = 0;
    WString mRootPathCopy;
    std::unique_ptr<BYTE[]> mBuffer;
    NotificationTracker* mTracker = nullptr;  // set by NotificationTracker::Add
    UINT64 mCreationTick = 0;
};

class VolumeChangeMonitor {
public:
    // `bufferSize`: bytes of one read (the volume's notification buffer).
    VolumeChangeMonitor(afp_volume& volume, DWORD bufferSize);
    ~VolumeChangeMonitor();
    VolumeChangeMonitor(const VolumeChangeMonitor&) = delete;
    VolumeChangeMonitor& operator=(const VolumeChangeMonitor&) = delete;

    // Opens the watch on `rootPath` and starts both threads; returns once
    // the watching thread runs. A Windows error (0 on success).
    DWORD Start(const WString& rootPath);
    void Stop();

    // Applies one record to the node table (public for the handler's
    // tests of single records).
    void DirectoryChanged(const WString& rootPath, const FILE_NOTIFY_INFORMATION& record, LONG number);

    // ---- statistics ----
    const char* GetMechanism() const;
    LONG GetMissedNotificationCount() const { return mMissedNotificationCount.load(); }
    LONG GetPendingNotifications() const { return mPendingNotifications.load(); }
    UINT64 GetTotalNotificationBuffers() const { return mTotalNotificationBuffers.load(); }
    UINT64 GetNodeTableClears() const { return mNodeTableClears.load(); }
    DWORD GetMaxOffsetIntoBuffer() const { return mMaxOffsetIntoBuffer.load(); }

private:
    void WaitForDirectoryChanges();
    void HandleDirectoryChanges();
    void ProcessNotificationBuffer(DWORD bytes);
    void FlushNotificationQueue();
    // Tells the file layer to let go of folders others removed.
    void ReleaseRemovedFolders();
    // Lets the file layer keep its proofs of where the volume's folders lie
    // (while this monitor watches), or not.
    void TrustFolderProofs(bool trusted);
    std::unique_ptr<UnprocessedNotificationInfo> PopRecord();
    // Sleeps until `until` or a stop.
    void SleepUntil(std::chrono::steady_clock::time_point until);

    afp_volume& mVolume;
    DWORD mLogIdentity;
    WString mRootPath;
    std::unique_ptr<DirectoryChangeWatch> mWatch;
    std::vector<BYTE> mDirChangeBuffer;
    std::thread mWaitForChangesThread;
    std::thread mHandleChangesThread;

    std::atomic<bool> mStopping{false};
    std::atomic<bool> mWatcherStarted{false};
    std::atomic<bool> mClearNodeTableRequested{false};
    std::atomic<LONG> mMissedNotificationCount{0};
    std::atomic<LONG> mPendingNotifications{0};
    std::atomic<DWORD> mMaxOffsetIntoBuffer{0};
    std::atomic<UINT64> mTotalNotificationBuffers{0};
    std::atomic<UINT64> mNodeTableClears{0};
    DWORD mBuffersInWindow = 0;        // watching thread only
    float mAverageNotificationBytes = 0;  // watching thread only
    std::chrono::steady_clock::time_point mStatsWindowStart;

    std::mutex mQueueLock;
    std::condition_variable mDirChangeEvent;   // with mQueueLock: a record queued, a clear asked, a stop
    std::deque<std::unique_ptr<UnprocessedNotificationInfo>> mUnprocessedNotificationsQueue;  // guarded by mQueueLock
    bool mDirChangeSignalled = false;          // guarded by mQueueLock
};
