// afp_fork: one fork of a file (the data fork, or the resource fork kept in
// the "AFP_Resource" stream) opened by one AFP session, with its reads,
// writes, length, byte-range locks and closing.
//
// Opening checks the deny modes against the other opens of the file (the
// file layer refuses a conflicting open: afpDenyConflict), counts the fork
// in the volume's fork index map and keeps the handle; closing undoes
// both, after waiting for the fork's reads and writes in flight.
//
// Reads give at most the server quantum, whatever the client asks; a read
// that reaches the end of the fork says so with afpEofErr. A write is
// checked whole (its data length, its offset) before the file changes.
//
// Byte-range locks are the file layer's (LockFile): a range locked through
// one fork may not be locked again, read or written through another fork
// of the same file, and other programs see the ranges of a data fork (and
// theirs are seen); a fork may unlock only a range it locked, exactly as it
// locked it. Closing the fork's handle releases them. The fork keeps its own
// list only to tell an overlap with itself (afpRangeOverlap) from another's
// lock (afpLockErr).
//
// The server reads and writes on the session's thread with the synchronous
// calls below: a read is planned first (PlanRead), then either read into
// the reply's buffer (ReadInto) or sent by the transport straight from the
// file (CountPlannedSend counts it); a write goes to the file at once
// (DoWrite), and a flush that would wait for the disk on a shard thread
// goes to a blocking worker of the file thread pool.
//
// Threads: one fork may be used by several threads of its session at once;
// the counters are atomic and the lock list has its own lock. Log lines go
// to the AfpFork category.
#pragma once

#include "Service/catalog/catalog_session.h"
#include "Service/catalog/catalog_volume.h"
#include "Service/foundation/services/afp_result_codes.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace bytes {
class Writer;
}

// AFP open-fork access modes.
constexpr WORD kForkAccess_Read = 0x0001;
constexpr WORD kForkAccess_Write = 0x0002;
constexpr WORD kForkAccess_DenyRead = 0x0010;
constexpr WORD kForkAccess_DenyWrite = 0x0020;

// The fork layer's start-up and shut-down: zeroes the counters and sets the
// server quantum (never below kLeastServerQuantum).
void InitializeForks(DWORD serverQuantum);
void CleanupForks();

// The write throttle, read from the service's parameters key ("Threshold"
// in megabytes, at most 50; "WriteSleep" in milliseconds, taken only up to
// 5000) at start-up and on a parameter change. Kept for the administration;
// no fork operation waits on them.
constexpr DWORD kDefaultWriteThrottleThresholdMB = 8;
constexpr DWORD kMaxWriteThrottleThresholdMB = 50;
constexpr DWORD kDefaultWriteThrottleSleepMs = 250;
constexpr DWORD kMaxWriteThrottleSleepMs = 5000;
void ReloadWriteThrottleSettings();
DWORD GetWriteThrottleThreshold();  // bytes
DWORD GetWriteThrottleSleep();      // milliseconds
LONG GetOpenForkCount();
LONG GetByteRangeLockCount();
DWORD GetForkServerQuantum();

// What one read will give: decided from the fork's length and the server
// quantum before any byte moves (afp_fork::PlanRead).
struct fork_read_plan {
    UINT64 mStart = 0;
    DWORD mCount = 0;          // bytes to read
    bool mReachesEnd = false;  // the bytes end at the end of the fork
};

struct ByteRange {
    UINT64 mOffset;
    UINT64 mLength;
};

// What the administration's list of open files shows of one fork.
struct OpenForkInfo {
    WString mPath;
    bool mResourceFork = false;
    LONG mLockCount = 0;
    WORD mAccessMode = 0;
};

// The file a client's Finder keeps in the network trash folder to tell
// which trash folders belong to connected clients.
constexpr char16_t kTrashCanUsageMapName[] = u"Trash Can Usage Map";
constexpr char16_t kNetworkTrashFolderName[] = u"Network Trash Folder";

class afp_fork {
public:
    // Opens the data or resource fork of `name` in folder `directoryID`
    // (the item `directoryID` when the name is empty). Null with `result`
    // set when it could not be opened.
    static std::unique_ptr<afp_fork> open_fork(const catalog_session* session, catalog_volume* volume,
                                               LONG directoryID, const WString& name, bool resourceFork,
                                               WORD accessMode, AFPResult* result);
    ~afp_fork();
    afp_fork(const afp_fork&) = delete;
    afp_fork& operator=(const afp_fork&) = delete;

    // ---- I/O ----
    // FPRead / FPReadExt: up to `count` bytes from `offset` into `out`.
    // With a newline mask (FPRead only), the data end after the first byte
    // b with (b & mask) == newlineChar. afpEofErr when the data reach the
    // end of the fork.
    AFPResult DoRead(INT64 offset, UINT64 count, BYTE newlineMask, BYTE newlineChar, std::vector<BYTE>& out);
    // The same read in two steps, for a caller that owns the reply's
    // buffer. PlanRead decides what the read gives before any byte moves
    // (the fork's length, the quantum cap, the end of the fork): afpNoErr
    // with plan->mCount bytes to read (0: nothing to read, answer
    // afpNoErr), or the result to answer at once with no data. ReadInto
    // reads the planned bytes into `buffer` (plan.mCount bytes of room),
    // cuts them in place after the first newline when a mask is given, and
    // gives the reply's length; on an error the reply has no data.
    AFPResult PlanRead(INT64 offset, UINT64 count, fork_read_plan* plan);
    // The same plan, for a caller deciding where the read will run: a
    // growth the volume kept is not made real on disk (PlanRead does that
    // when the read is planned for good).
    AFPResult PeekRead(INT64 offset, UINT64 count, fork_read_plan* plan);
    AFPResult ReadInto(const fork_read_plan& plan, BYTE newlineMask, BYTE newlineChar, BYTE* buffer,
                       DWORD* replyCount);
    // For a caller that sent the planned bytes itself, straight from the
    // file: counts them as read. (Its reply carries afpEofErr when the plan
    // reaches the end of the fork, else afpNoErr.)
    void CountPlannedSend(const fork_read_plan& plan);
    // FPWrite / FPWriteExt: `count` bytes of `data` (the request's data,
    // `dataLength` bytes) at `offset`, from the end of the fork when
    // `fromEnd`. `endPosition` receives the byte after the last written.
    AFPResult DoWrite(INT64 offset, UINT64 count, const BYTE* data, std::size_t dataLength, bool fromEnd,
                      UINT64* endPosition);
    // The same for a write whose data is not in memory but `headLength`
    // bytes of it (at `head`): planned and checked as DoWrite does, then
    // `receive` asked to put `head` and the other `rest` bytes after it into
    // the fork's file (a data fork) from `at`, answering with a Win32 error
    // and the bytes it wrote. *dataTaken tells whether `receive` was called
    // (a write refused before leaves the data where it is).
    using DataReceiver =
        std::function<DWORD(HANDLE file, UINT64 at, const BYTE* head, DWORD headLength, DWORD* written)>;
    AFPResult DoWriteReceived(INT64 offset, UINT64 count, const BYTE* head, DWORD headLength, DWORD rest,
                              bool fromEnd, const DataReceiver& receive, UINT64* endPosition, bool* dataTaken);
    AFPResult Flush();

    // ---- length and parameters ----
    // The fork's length as the volume keeps it while the file is written
    // through forks, else the file's. With `writeThrough` a kept growth is
    // first set on disk (a read must find it).
    UINT64 GetForkLength(bool writeThrough);
    // FPSetForkParms: a shorter length cuts the file at once; a longer one
    // is set on disk only with SetEOFOnResize (the writes that follow make
    // it), and is kept by the volume either way.
    AFPResult SetForkLength(UINT64 length);
    // FPGetForkParms: the file's parameter block, with this fork's length.
    AFPResult GetForkParms(const catalog_session* session, bytes::Writer& out, WORD bitmap);

    // ---- byte-range locks ----
    // FPByteRangeLock(Ext): locks or unlocks [offset, offset + length);
    // `firstByte` receives the range's first byte.
    AFPResult ByteRangeLockExt(INT64 offset, UINT64 length, bool fromEnd, bool unlock, UINT64* firstByte);

    // ---- closing ----
    // Waits for the fork's I/O in flight, then closes the handle and
    // releases the fork's locks and its count in the volume.
    void Close();
    bool IsClosed() const { return mFileHandle == INVALID_HANDLE_VALUE; }
    // Closes the fork when `path` (null: any fork) equals its path, case
    // aside, and, with `resourceOnly`, it is a resource fork: an item that
    // is deleted or replaced while open. True when it closed the fork.
    bool CloseIfPathMatches(const WString* path, bool resourceOnly);
    // Whether this is the trash can usage map in the network trash folder
    // at the volume's root.
    bool IsTrashCanUsageMap();
    void GetOpenForkInfo(OpenForkInfo* info) const;
    // True while Close waits for I/O in flight.
    bool IsClosing() const { return mClosing.load(); }

    // Reads and writes in flight (a read or write holds one while it runs).
    void IncrementForkIORefCount();
    void DecrementForkIORefCount();

    bool IsResourceFork() const { return mResourceFork; }
    WORD GetAccessMode() const { return mAccessMode; }
    UINT64 GetFileIndex() const { return mFileIndex; }
    HANDLE GetHandle() const { return mFileHandle; }
    LONG GetLockCount() const { return mLockCount.load(); }
    const WString& GetPath() const { return mPath; }
    catalog_volume* GetVolume() const { return mVolume; }

private:
    afp_fork(catalog_volume* volume, HANDLE handle, bool resourceFork, WORD accessMode, UINT64 fileIndex,
             LONG parentID, const WString& path);

    // What a read or write does before and after its I/O. PlanRead gives afpNoErr when there is something to read
    // (*start, *count, *reachesEnd set), else the result to answer at once.
    AFPResult PlanRead(INT64 offset, UINT64 count, UINT64* start, DWORD* count32, bool* reachesEnd,
                       bool makeGrowthReal = true);
    // The result and reply length of `got` bytes read of `requested`.
    AFPResult FinishRead(BYTE* data, DWORD requested, DWORD got, bool reachesEnd, BYTE newlineMask,
                         BYTE newlineChar, DWORD* replyCount);
    // afpNoErr with *start set, or the result to answer at once.
    AFPResult PlanWrite(INT64 offset, UINT64 count, std::size_t dataLength, bool fromEnd, UINT64* start);
    void FinishWrite(DWORD written);
    // A write that passes the end: the length grows (never shrinks) to
    // `length`, as SetForkLength grows it.
    AFPResult ExtendForkLength(UINT64 length);
    void ApplyKeptGrowth(UINT64 length);

    catalog_volume* mVolume;
    HANDLE mFileHandle;
    bool mResourceFork;
    WORD mAccessMode;
    UINT64 mFileIndex;
    LONG mParentID;
    WString mPath;
    std::atomic<LONG> mLockCount{0};
    std::mutex mLockListLock;
    std::vector<ByteRange> mLockList;  // guarded by mLockListLock, in locking order
    ByteRange mLastLock{0, 0};         // guarded by mLockListLock
    std::atomic<UINT64> mBytesSinceFlush{0};
    std::atomic<bool> mClosing{false};
    std::mutex mIOLock;
    std::condition_variable mIOIdle;
    LONG mForkIORefCount = 0;  // guarded by mIOLock
};
