// Open forks: opening with deny modes, reads, writes, length, byte-range
// locks and closing (see afp_fork.h).
#include "Service/catalog/afp_fork.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Common/byte_reader.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Common/setting_defaults.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/StCNode.h"
#include "Service/catalog/afp_info_format.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <tuple>

namespace {

// Follows the life of afp_fork objects: the constructor raises it and the destructor lowers it, so
// a closed fork still counts until it is destroyed.
std::atomic<LONG> gOpenForkCount{0};
// The sum of the forks' mLockCount values. ByteRangeLockExt moves both by one, and Close takes off
// whatever the fork still holds.
std::atomic<LONG> gByteRangeLockCount{0};
std::atomic<DWORD> gForkQuantum{kDefaultServerQuantum};

// Ranges are half open: 0 to 10 and 10 to 20 do not overlap, and an empty range overlaps nothing.
// The sums do not wrap as long as the lengths were cut by ClampLength first.
bool Overlaps(UINT64 a, UINT64 aLength, UINT64 b, UINT64 bLength) {
    return aLength != 0 && bLength != 0 && a < b + bLength && b < a + aLength;
}

// The length of a range from `offset`, cut where it would pass 2^64.
UINT64 ClampLength(UINT64 offset, UINT64 length) {
    // Compares by subtraction because offset + length could itself wrap. An offset of 2^64 - 10
    // with a length of 20 gives 9.
    return length > std::numeric_limits<UINT64>::max() - offset ? std::numeric_limits<UINT64>::max() - offset : length;
}

AFPResult MapError(DWORD error) {
    // Preset so that the caller gets afpMiscErr if the mapping sets nothing for this error.
    AFPResult result = afpMiscErr;
    MapWin32ErrorToAFPError(error, &result);
    return result;
}

// Opens (creating when missing) the resource-fork stream of the file the
// node holds. A read-only file has its read-only attribute cleared while
// the stream is opened for writing, then set again, and its four times put
// back: to the Mac the file has not changed. An open to read changes
// nothing: a missing fork then reads as empty and is not made.
HANDLE OpenResourceStream(StCNode& node, ACCESS_MASK access, DWORD share, bool sequentialOnly) {
    bool readOnly = false;
    // FILE_GENERIC_WRITE contains these bits, so an open for writing looks at the read-only
    // attribute and an open for reading leaves it alone.
    if ((access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0) {
        NTGetFileReadOnly(node.GetHandle(), &readOnly, __FILE__, __LINE__);
    }
    HANDLE attributes = INVALID_HANDLE_VALUE;
    FILE_BASIC_INFORMATION times{};
    if (readOnly) {
        // A separate handle with attribute rights stays open across the stream open, because the
        // attribute and the times are put back through it afterwards.
        attributes = NTOpenFileRelative(node.GetHandle(), WString(), SYNCHRONIZE | FILE_READ_ATTRIBUTES |
                                                                         FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                        false, false, __FILE__, __LINE__);
        IO_STATUS_BLOCK io{};
        // The times are read before the attribute is cleared, since clearing it can itself move
        // the change time. If the query fails, the || stops there and the attribute is not
        // touched.
        if (attributes != INVALID_HANDLE_VALUE &&
            (!NT_SUCCESS(NtQueryInformationFile(attributes, &io, &times, sizeof times, FileBasicInformation)) ||
             !NTSetFileReadOnly(attributes, false, __FILE__, __LINE__))) {
            QVLOG(AfpFork, Info, "afp_fork::open_fork() could not clear the read-only attribute (%lu)\n",
                  static_cast<unsigned long>(GetLastError()));
            NTCloseHandle(&attributes, __FILE__, __LINE__);
        }
    }
    HANDLE handle = NTCreateFileRelative(node.GetHandle(), kAFPResourceStreamName, access, share, OPEN_ALWAYS, false,
                                         false, true, false, sequentialOnly, false, __FILE__, __LINE__);
    // The error is saved now because the restoring calls below can overwrite the thread's last
    // error. It is set again before returning, as open_fork maps GetLastError().
    const DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (attributes != INVALID_HANDLE_VALUE) {
        const UINT64 creation = static_cast<UINT64>(times.CreationTime);
        const UINT64 lastAccess = static_cast<UINT64>(times.LastAccessTime);
        const UINT64 lastWrite = static_cast<UINT64>(times.LastWriteTime);
        const UINT64 change = static_cast<UINT64>(times.ChangeTime);
        // Runs whether or not the stream opened. The attribute goes back before the times, because
        // setting it could move the change time again. A failure here is logged and the stream
        // handle is still returned.
        if (!NTSetFileReadOnly(attributes, true, __FILE__, __LINE__) ||
            !NTSetFileTimes(attributes, &creation, &lastAccess, &lastWrite, &change, __FILE__, __LINE__)) {
            QVLOG(AfpFork, Warn, "afp_fork::open_fork() could not restore the read-only file's attributes (%lu)\n",
                  static_cast<unsigned long>(GetLastError()));
        }
        NTCloseHandle(&attributes, __FILE__, __LINE__);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(error);
    }
    return handle;
}

}  // namespace

void InitializeForks(DWORD serverQuantum) {
    gOpenForkCount = 0;
    gByteRangeLockCount = 0;
    ReloadWriteThrottleSettings();
    // The floor matters because PlanRead cuts reads to this value: a quantum of 0 would turn a
    // read inside the file into a successful reply with no bytes, and the client would make no
    // progress.
    gForkQuantum = std::max(serverQuantum, kLeastServerQuantum);
}

namespace {

// Held in bytes although the setting is given in megabytes. The sleep below is in milliseconds.
std::atomic<DWORD> gWriteThrottleThreshold{kDefaultWriteThrottleThresholdMB * 1024 * 1024};
std::atomic<DWORD> gWriteThrottleSleep{kDefaultWriteThrottleSleepMs};

// False tells the caller to stay with its default. Since the read consumes the key, a fresh one is
// fetched for each value and must not be closed here.
bool ReadParameter(const char* name, DWORD* value) {
    if (gServiceQVNService == nullptr) {
        return false;
    }
    HKEY key = gServiceQVNService->GetParametersRegistryKey();
    return key != nullptr && GetRegistryREG_DWORD(key, name, value);  // the key is consumed
}

}  // namespace

// Starts from the defaults and stores both values on each call, so it can run again while the
// service works; readers go through the atomics.
void ReloadWriteThrottleSettings() {
    DWORD megabytes = kDefaultWriteThrottleThresholdMB;
    if (ReadParameter("Threshold", &megabytes)) {
        // A threshold above the maximum is cut to the maximum, whereas a sleep above its maximum
        // is ignored below and the default stays.
        if (megabytes > kMaxWriteThrottleThresholdMB) {
            QVLOG(AfpFork, Warn, "User configuration: Write throttle memory threshold above maximum.\n");
            megabytes = kMaxWriteThrottleThresholdMB;
        }
        QVLOG(AfpFork, Info, "User configuration: Write throttle memory threshold is %lu MB.\n",
              static_cast<unsigned long>(megabytes));
    }
    // Converts to bytes: a setting of 64 is stored as 67108864.
    gWriteThrottleThreshold = megabytes * 1024 * 1024;
    DWORD sleep = kDefaultWriteThrottleSleepMs;
    // Read into a variable of its own, so a value that is out of range does not reach `sleep`.
    DWORD configured = 0;
    if (ReadParameter("WriteSleep", &configured) && configured <= kMaxWriteThrottleSleepMs) {
        sleep = configured;
        QVLOG(AfpFork, Info, "User configuration: Write throttle value is %lu ms.\n", static_cast<unsigned long>(sleep));
    }
    gWriteThrottleSleep = sleep;
}

DWORD GetWriteThrottleThreshold() { return gWriteThrottleThreshold.load(); }
DWORD GetWriteThrottleSleep() { return gWriteThrottleSleep.load(); }

// Logs and does nothing else. Forks are closed by their own Close or by the destructor.
void CleanupForks() { QVLOG(AfpFork, Info, "cleaning up forks\n"); }

LONG GetOpenForkCount() { return gOpenForkCount.load(); }
LONG GetByteRangeLockCount() { return gByteRangeLockCount.load(); }
DWORD GetForkServerQuantum() { return gForkQuantum.load(); }

// Turns the access mode into Windows access and share flags, opens the data fork through the node
// or the resource stream beside it, and hands the handle to a new afp_fork. A null return comes
// with the reason in *result.
std::unique_ptr<afp_fork> afp_fork::open_fork(const catalog_session* /*session*/, catalog_volume* volume,
                                              LONG directoryID, const WString& name, bool resourceFork,
                                              WORD accessMode, AFPResult* result) {
    // Attribute access is asked for even when the mode names neither reading nor writing, so such
    // a fork can still be asked for its length.
    ACCESS_MASK access = SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if ((accessMode & kForkAccess_Read) != 0) {
        access |= FILE_GENERIC_READ;
    }
    if ((accessMode & kForkAccess_Write) != 0) {
        access |= FILE_GENERIC_WRITE;
    }
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // A deny bit becomes a missing share flag: denying writes leaves FILE_SHARE_READ and
    // FILE_SHARE_DELETE. Delete sharing is kept in all modes.
    if ((accessMode & kForkAccess_DenyRead) != 0) {
        share &= ~static_cast<DWORD>(FILE_SHARE_READ);
    }
    if ((accessMode & kForkAccess_DenyWrite) != 0) {
        share &= ~static_cast<DWORD>(FILE_SHARE_WRITE);
    }

    StCNodeOpenOptions options;
    options.mOverlapped = true;
    // True when writing is denied to others and not asked for here. Read with deny-write gives
    // true; read and write with deny-write gives false, since the Write bit spoils the comparison.
    options.mSequentialOnly = (accessMode & (kForkAccess_Write | kForkAccess_DenyWrite)) == kForkAccess_DenyWrite;
    // For a resource fork the requested access and share belong to the stream opened below, so the
    // node keeps its default ones.
    if (!resourceFork) {
        options.mAccess = access;
        options.mShare = share;
    }
    StCNode node(volume, directoryID, name, result, options);
    CatNodeEntry* entry = node.GetEntry();
    // Tested before *result, so a folder gives afpObjectTypeErr whatever error opening it
    // produced.
    if (entry != nullptr && entry->IsDirectory()) {
        *result = afpObjectTypeErr;
        return nullptr;
    }
    if (*result != afpNoErr) {
        if (*result == afpDenyConflict) {
            QVLOG(AfpFork, Info, "afp_fork::open_fork() afpDenyConflict opening file!!!!\n");
        }
        return nullptr;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (resourceFork) {
        handle = OpenResourceStream(node, access, share, options.mSequentialOnly);
        if (handle == INVALID_HANDLE_VALUE) {
            *result = MapError(GetLastError());
            return nullptr;
        }
    } else {
        // The fork outlives `node`, so it takes over the handle the node opened. For a resource
        // fork that handle stays with the node and the fork owns just the stream's.
        handle = node.TakeFileHandle();
    }
    std::unique_ptr<afp_fork> fork(new afp_fork(volume, handle, resourceFork, accessMode, entry->GetFileIndex(),
                                                entry->GetParentID(), entry->GetFullPathText()));
    // Close undoes this with DecrementForkCount for the same index and fork kind. The constructor
    // does not do it, so a fork made by another route would leave the volume's count unbalanced.
    volume->IncrementForkCount(entry->GetFileIndex(), resourceFork);
    *result = afpNoErr;
    return fork;
}

// Takes ownership of `handle`, which Close releases. The path and parent ID are copies from the
// time of opening.
afp_fork::afp_fork(catalog_volume* volume, HANDLE handle, bool resourceFork, WORD accessMode, UINT64 fileIndex,
                   LONG parentID, const WString& path)
    : mVolume(volume),
      mFileHandle(handle),
      mResourceFork(resourceFork),
      mAccessMode(accessMode),
      mFileIndex(fileIndex),
      mParentID(parentID),
      mPath(path) {
    gOpenForkCount.fetch_add(1);
}

afp_fork::~afp_fork() {
    if (!IsClosed()) {
        Close();
    }
    gOpenForkCount.fetch_sub(1);
}

// Marks an operation that uses mFileHandle. Close waits while the count is above zero, so a
// missing DecrementForkIORefCount on some return path would keep Close waiting forever.
void afp_fork::IncrementForkIORefCount() {
    std::lock_guard<std::mutex> lock(mIOLock);
    ++mForkIORefCount;
}

void afp_fork::DecrementForkIORefCount() {
    std::lock_guard<std::mutex> lock(mIOLock);
    if (--mForkIORefCount < 0) {
        QVLOG(AfpFork, Error, "afp_fork::DecrementForkIORefCount() *** mForkIORefCount < 0 (%ld) ***\n",
              static_cast<long>(mForkIORefCount));
    }
    // Wakes Close under the same mutex it waits with, so the wake-up cannot fall between its test
    // and its wait.
    if (mForkIORefCount <= 0) {
        mIOIdle.notify_all();
    }
}

// The volume's kept length wins over the file's own, which may lag behind a growth not yet set on
// disk. If neither can be had the result is 0, and a read is then answered as being at the end.
UINT64 afp_fork::GetForkLength(bool writeThrough) {
    UINT64 size = 0;
    if (mVolume->GetCachedForkSize(mFileIndex, mResourceFork, &size)) {
        if (writeThrough) {
            ApplyKeptGrowth(size);
        }
        return size;
    }
    if (!NTGetFileSize(mFileHandle, &size, __FILE__, __LINE__)) {
        return 0;
    }
    return size;
}

void afp_fork::ApplyKeptGrowth(UINT64 length) {
    // A growth the volume kept without setting it on disk becomes real
    // before a read, so the read finds zeros, not the end. The file is
    // only ever grown here: what another program appended is never cut.
    // Once the file is known to reach the length, the reads that follow
    // (a client reading back what it wrote, a quantum at a time) do not
    // ask the file system again until the length changes.
    if (mVolume->IsCachedForkSizeOnDisk(mFileIndex, mResourceFork, length)) {
        return;
    }
    UINT64 onDisk = 0;
    if (!NTGetFileSize(mFileHandle, &onDisk, __FILE__, __LINE__)) {
        return;
    }
    // With a kept length of 5000, a file of 3000 bytes is grown to 5000 and one of 8000 is left
    // alone. After a failure nothing is noted, so the next read tries again.
    if (onDisk < length && !NTSetFileSize(mFileHandle, length, true, __FILE__, __LINE__)) {
        QVLOG(AfpFork, Warn, "\tNTSetFileSize(0x%08lX) failed (%ld)\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(mFileHandle)),
              static_cast<long>(GetLastError()));
        return;
    }
    mVolume->NoteCachedForkSizeOnDisk(mFileIndex, mResourceFork, length);
}

// Checks access and free space, sets the size, and then publishes the new length through the
// volume. A failure on the way leaves the kept length as it was.
AFPResult afp_fork::SetForkLength(UINT64 length) {
    if ((mAccessMode & kForkAccess_Write) == 0) {
        return afpAccessDenied;
    }
    const UINT64 current = GetForkLength(false);
    // A growth is kept without touching the disk until the file is read or
    // closed; one the file system could never give is refused now, as a
    // file system that allocates on growth refuses it, rather than taken
    // and lost.
    UINT64 totalUnits = 0;
    UINT64 availableUnits = 0;
    DWORD sectorsPerUnit = 0;
    DWORD bytesPerSector = 0;
    // Applies to growth alone. If the free space cannot be queried the check is skipped and
    // NTSetFileSize decides.
    if (length > current && NTGetVolumeFreeSpace(mFileHandle, &totalUnits, &availableUnits, &sectorsPerUnit,
                                                 &bytesPerSector, __FILE__, __LINE__)) {
        const UINT64 unitBytes = static_cast<UINT64>(sectorsPerUnit) * bytesPerSector;
        // The product is capped at the largest UINT64, because a wrapped value could make a huge
        // volume look full. As a normal case, 8 sectors of 512 bytes make a unit of 4096, and 1000
        // free units give 4096000 bytes.
        const UINT64 freeBytes = unitBytes != 0 && availableUnits > std::numeric_limits<UINT64>::max() / unitBytes
                                     ? std::numeric_limits<UINT64>::max()
                                     : availableUnits * unitBytes;
        // Just the added part must fit: growing from 6 MB to 10 MB needs 4 MB free.
        if (length - current > freeBytes) {
            QVLOG(AfpFork, Info, "\tafp_fork::SetForkLength() %llu bytes asked for, %llu free\n",
                  static_cast<unsigned long long>(length), static_cast<unsigned long long>(freeBytes));
            return afpDiskFull;
        }
    }
    // The third argument is true for a cut and false otherwise. ApplyKeptGrowth passes true when a
    // kept growth has to reach the file.
    if (!NTSetFileSize(mFileHandle, length, length < current, __FILE__, __LINE__)) {
        const DWORD error = GetLastError();
        QVLOG(AfpFork, Warn, "\tNTSetFileSize(0x%08lX) failed (%ld)\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(mFileHandle)), static_cast<long>(error));
        return MapError(error);
    }
    // Every session's view of the file (FPGetForkParms, FPGetFileParms, an
    // enumeration) takes its length from here until the last writer closes.
    mVolume->SetCachedForkSize(mFileIndex, mResourceFork, length);
    return afpNoErr;
}

// PlanWrite calls this when a write ends past the current length. The kept length grows after
// NTSetFileSize has succeeded, so a failure does not show other sessions a length the fork never
// got.
AFPResult afp_fork::ExtendForkLength(UINT64 length) {
    if (!NTSetFileSize(mFileHandle, length, false, __FILE__, __LINE__)) {
        const DWORD error = GetLastError();
        QVLOG(AfpFork, Warn, "\tNTSetFileSize(0x%08lX) failed (%ld)\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(mFileHandle)), static_cast<long>(error));
        return MapError(error);
    }
    mVolume->GrowCachedForkSize(mFileIndex, mResourceFork, length);
    return afpNoErr;
}

// Checks a read and cuts it to what can be given. In a fork of 100 bytes, 20 bytes from offset 90
// become 10 with *reachesEnd set, while 10 bytes from 90 stay 10 with it clear. The caller must
// look at the result before using *start, which is not set on the earliest refusals.
AFPResult afp_fork::PlanRead(INT64 offset, UINT64 count, UINT64* start, DWORD* count32, bool* reachesEnd,
                             bool makeGrowthReal) {
    *count32 = 0;
    *reachesEnd = false;
    // The count has to fit the 32-bit *count32.
    if (offset < 0 || count > 0xFFFFFFFFULL) {
        return afpParmErr;
    }
    if ((mAccessMode & kForkAccess_Read) == 0) {
        return afpAccessDenied;
    }
    *start = static_cast<UINT64>(offset);
    const UINT64 length = GetForkLength(makeGrowthReal);
    // At or past the end a request for zero bytes succeeds and a larger one gets afpEofErr.
    if (*start >= length) {
        return count == 0 ? afpNoErr : afpEofErr;
    }
    // Keeps the sum *start + count in the next test from wrapping.
    count = ClampLength(*start, count);
    // Only a read that asks for bytes past the end is short: one that ends
    // exactly at the end got all it asked for, and a Mac client takes
    // afpEofErr as a short read (a copy would stop at its last block).
    if (*start + count > length) {
        count = length - *start;
        *reachesEnd = true;
    }
    // A read gives at most the server quantum: a client asking for more
    // reads on from where this one ends.
    const DWORD quantum = gForkQuantum.load();
    // In a fork of 1000 bytes with a quantum of 400, a read of 2000 from offset 0 gives 400 and
    // clears *reachesEnd. Leaving it set would tell the client the fork ends there, and it would
    // stop early.
    if (count > quantum) {
        count = quantum;
        *reachesEnd = *reachesEnd && *start + count >= length;
    }
    if (count == 0) {
        return *reachesEnd ? afpEofErr : afpNoErr;
    }
    *count32 = static_cast<DWORD>(count);
    return afpNoErr;
}

// Settles the reply after the bytes have arrived. With a newline mask the reply stops just after
// the first byte whose masked value equals newlineChar: if 40 of 100 bytes came and the match is
// at index 9, the reply is 10 bytes with afpNoErr. Without a match it is 40 bytes with afpEofErr.
// A mask of 0 turns the search off.
AFPResult afp_fork::FinishRead(BYTE* data, DWORD requested, DWORD got, bool reachesEnd, BYTE newlineMask,
                               BYTE newlineChar, DWORD* replyCount) {
    AFPResult result = reachesEnd || got < requested ? afpEofErr : afpNoErr;
    *replyCount = got;
    if (newlineMask != 0) {
        for (DWORD i = 0; i < got; ++i) {
            if ((data[i] & newlineMask) == newlineChar) {
                *replyCount = i + 1;
                result = afpNoErr;
                break;
            }
        }
    }
    // Counts what the client is sent, not the bytes read beyond the newline.
    mVolume->CountBytesRead(*replyCount);
    return result;
}

// The plan is reset first, so a refused request leaves nothing from an earlier read in it.
AFPResult afp_fork::PlanRead(INT64 offset, UINT64 count, fork_read_plan* plan) {
    *plan = fork_read_plan();
    return PlanRead(offset, count, &plan->mStart, &plan->mCount, &plan->mReachesEnd);
}

// Plans like PlanRead but passes false for makeGrowthReal, so asking does not change the file. A
// kept growth may then not be on disk yet, and a plan meant for reading the file should come from
// PlanRead.
AFPResult afp_fork::PeekRead(INT64 offset, UINT64 count, fork_read_plan* plan) {
    *plan = fork_read_plan();
    return PlanRead(offset, count, &plan->mStart, &plan->mCount, &plan->mReachesEnd, false);
}

// Carries out a plan made by PlanRead. `buffer` must hold plan.mCount bytes. When the read fails
// *replyCount stays 0.
AFPResult afp_fork::ReadInto(const fork_read_plan& plan, BYTE newlineMask, BYTE newlineChar, BYTE* buffer,
                             DWORD* replyCount) {
    *replyCount = 0;
    if (plan.mCount == 0) {
        return plan.mReachesEnd ? afpEofErr : afpNoErr;
    }
    IncrementForkIORefCount();
    IO_STATUS_BLOCK io{};
    LONGLONG position = static_cast<LONGLONG>(plan.mStart);
    const NTSTATUS status =
        NtReadFile(mFileHandle, nullptr, nullptr, nullptr, &io, buffer, plan.mCount, &position, nullptr);
    DecrementForkIORefCount();
    // The file can have become shorter since the plan was made, so an end met here is an ordinary
    // afpEofErr with no bytes.
    if (status == STATUS_END_OF_FILE) {
        return afpEofErr;
    }
    if (!NT_SUCCESS(status)) {
        const DWORD error = SetLastErrorFromNtStatus(status);
        QVLOG(AfpFork, Warn, "\t(0x%08lx) afp_fork::DoRead() ReadFile FAILED (error = 0x%08lX)\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)), static_cast<unsigned long>(error));
        return MapError(error);
    }
    return FinishRead(buffer, plan.mCount, static_cast<DWORD>(io.Information), plan.mReachesEnd, newlineMask,
                      newlineChar, replyCount);
}

// Adds the planned count to the volume's total for a read that does not pass through ReadInto.
// ReadInto counts in FinishRead, so using both for one read would count it twice.
void afp_fork::CountPlannedSend(const fork_read_plan& plan) { mVolume->CountBytesRead(plan.mCount); }

AFPResult afp_fork::DoRead(INT64 offset, UINT64 count, BYTE newlineMask, BYTE newlineChar, std::vector<BYTE>& out) {
    // `out` keeps its storage from read to read; only its size is the reply.
    fork_read_plan plan;
    const AFPResult planned = PlanRead(offset, count, &plan);
    if (planned != afpNoErr || plan.mCount == 0) {
        out.clear();
        return planned;
    }
    // Sized for the whole plan before the read and cut to the reply afterwards. On an error
    // replyCount is 0 and `out` ends up empty.
    out.resize(plan.mCount);
    DWORD replyCount = 0;
    const AFPResult result = ReadInto(plan, newlineMask, newlineChar, out.data(), &replyCount);
    out.resize(replyCount);
    return result;
}

// Checks a write and finds its absolute start. Success may already have lengthened the fork, so
// the caller should go on to write the data.
AFPResult afp_fork::PlanWrite(INT64 offset, UINT64 count, std::size_t dataLength, bool fromEnd, UINT64* start) {
    // The whole request is checked before the file changes.
    if (count > 0xFFFFFFFFULL || count != dataLength) {
        QVLOG(AfpFork, Warn, "afp_fork::DoWrite() inconsistent request: count %llu, data %zu bytes\n",
              static_cast<unsigned long long>(count), dataLength);
        return afpParmErr;
    }
    if ((mAccessMode & kForkAccess_Write) == 0) {
        return afpAccessDenied;
    }
    const UINT64 length = GetForkLength(false);
    if (fromEnd) {
        // Negating offset + 1 and adding 1 afterwards avoids negating the smallest INT64, which
        // would overflow. With a length of 100, an offset of -10 gives 9 + 1 = 10 and a start of
        // 90; an offset of -101 is refused because it lies before the beginning.
        if (offset < 0 && static_cast<UINT64>(-(offset + 1)) + 1 > length) {
            return afpParmErr;
        }
        *start = offset < 0 ? length - (static_cast<UINT64>(-(offset + 1)) + 1) : length + static_cast<UINT64>(offset);
    } else {
        if (offset < 0) {
            return afpParmErr;
        }
        *start = static_cast<UINT64>(offset);
    }
    // The end must fit a signed 64-bit file position. Subtracting count from the limit avoids a
    // wrap here and keeps the sum below in range.
    if (*start > static_cast<UINT64>(std::numeric_limits<INT64>::max()) - count) {
        return afpParmErr;
    }
    // A write past the end makes the fork longer first, as every session
    // sees it.
    if (*start + count > length) {
        return ExtendForkLength(*start + count);
    }
    return afpNoErr;
}

namespace {

// A flush handed from a shard thread (which must not wait for the disk) to
// a blocking worker; the fork counts it as I/O in flight.
void FlushOnWorker(DWORD, DWORD, OVERLAPPED* context) {
    // The context is the fork itself passed as a pointer, not a real OVERLAPPED, so nothing may
    // use it as one.
    auto* fork = reinterpret_cast<afp_fork*>(context);
    fork->Flush();
    QVLOG(AfpFork, Debug, "afp_fork::DoWrite() flushed\n");
    // Must come last: once the count drops Close can finish, and the fork may be destroyed.
    fork->DecrementForkIORefCount();
}

}  // namespace

// Counts the bytes and flushes once more than the threshold is pending; a threshold of 0 turns
// this off. With 1000 set, two writes of 600 reach 1200 and the second one triggers the flush. A
// failed flush does not change the result of the write.
void afp_fork::FinishWrite(DWORD written) {
    mVolume->CountBytesWritten(written);
    const DWORD threshold = GetWriteFlushThreshold();
    const UINT64 pending = mBytesSinceFlush.fetch_add(written) + written;
    if (threshold > 0 && pending > threshold) {
        QVLOG(AfpFork, Debug, "afp_fork::DoWrite() flushing after %llu bytes\n", static_cast<unsigned long long>(pending));
        CPooledThread* thread = GetCurrentPooledThread();
        CThreadPool* pool = CThreadPool::sMasterThreadPool;
        if (thread != nullptr && thread->Shard() != CPooledThread::kNoShard && pool != nullptr) {
            // Cleared when the flush is queued, so that the writes arriving before the worker runs
            // do not each queue another.
            mBytesSinceFlush = 0;
            // Raised before queueing because the worker may run and lower it at once. It also
            // keeps Close from closing the handle under the waiting flush.
            IncrementForkIORefCount();
            if (pool->QueueWorkItem(&FlushOnWorker, reinterpret_cast<OVERLAPPED*>(this))) {
                return;
            }
            // The work was not queued, so no worker will lower the count. It is taken back here
            // and the flush is done on this thread.
            DecrementForkIORefCount();
        }
        Flush();
        QVLOG(AfpFork, Debug, "afp_fork::DoWrite() flushed\n");
    }
}

// Plans, writes and accounts for data already in memory. *endPosition is the position after the
// last byte written and is set on success alone.
AFPResult afp_fork::DoWrite(INT64 offset, UINT64 count, const BYTE* data, std::size_t dataLength, bool fromEnd,
                            UINT64* endPosition) {
    UINT64 start = 0;
    const AFPResult planned = PlanWrite(offset, count, dataLength, fromEnd, &start);
    if (planned != afpNoErr) {
        return planned;
    }
    if (count == 0) {
        *endPosition = start;
        return afpNoErr;
    }
    IncrementForkIORefCount();
    IO_STATUS_BLOCK io{};
    LONGLONG position = static_cast<LONGLONG>(start);
    const NTSTATUS status =
        NtWriteFile(mFileHandle, nullptr, nullptr, nullptr, &io, data, static_cast<ULONG>(count), &position, nullptr);
    DecrementForkIORefCount();
    if (!NT_SUCCESS(status)) {
        const DWORD error = SetLastErrorFromNtStatus(status);
        QVLOG(AfpFork, Warn, "\t(0x%08lx) afp_fork::DoWrite() WriteFile FAILED (error = 0x%08lX)\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)), static_cast<unsigned long>(error));
        return MapError(error);
    }
    *endPosition = start + io.Information;
    FinishWrite(static_cast<DWORD>(io.Information));
    return afpNoErr;
}

// Like DoWrite, but `receive` brings the data: `head` is the part already here and `rest` the
// number of bytes still to come. *dataTaken turns true just before `receive` runs, so on a refusal
// the caller knows the remaining bytes were not consumed, and on a later error that `receive` had
// charge of them.
AFPResult afp_fork::DoWriteReceived(INT64 offset, UINT64 count, const BYTE* head, DWORD headLength, DWORD rest,
                                    bool fromEnd, const DataReceiver& receive, UINT64* endPosition, bool* dataTaken) {
    *dataTaken = false;
    UINT64 start = 0;
    // Widened before adding, so that with a 64-bit size_t the two DWORD lengths cannot wrap and
    // pass the count check by accident.
    const std::size_t dataLength = static_cast<std::size_t>(headLength) + rest;
    const AFPResult planned = PlanWrite(offset, count, dataLength, fromEnd, &start);
    if (planned != afpNoErr) {
        return planned;
    }
    IncrementForkIORefCount();
    DWORD written = 0;
    *dataTaken = true;
    const DWORD error = receive(mFileHandle, start, head, headLength, &written);
    DecrementForkIORefCount();
    // Bytes that reached the file before an error still count towards the volume's total and the
    // next flush.
    if (written > 0) {
        FinishWrite(written);
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpFork, Warn, "\t(0x%08lx) afp_fork::DoWriteReceived() FAILED after %lu bytes (error = 0x%08lX)\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)), static_cast<unsigned long>(written),
              static_cast<unsigned long>(error));
        return MapError(error);
    }
    *endPosition = start + written;
    return afpNoErr;
}

AFPResult afp_fork::Flush() {
    // Cleared before the flush, so bytes written while it runs count towards the next one.
    mBytesSinceFlush = 0;
    if (!FlushFileBuffers(mFileHandle)) {
        return MapError(GetLastError());
    }
    return afpNoErr;
}

AFPResult afp_fork::GetForkParms(const catalog_session* session, bytes::Writer& out, WORD bitmap) {
    // A resource fork's handle cannot give the data fork's length, so the request is refused
    // before any lookup.
    if (mResourceFork && (bitmap & kFPDataForkLenBit) != 0) {
        return afpBitmapErr;
    }
    // The node is found again by file index and not by mPath, which keeps the path as it was at
    // opening.
    const LONG id = mVolume->GetIDFromIndex(mFileIndex, false);
    DWORD error = 0;
    StCNode node(mVolume, id, false, &error);
    if (error != 0) {
        return MapError(error);
    }
    return node.GetForkParams(session, out, mFileHandle, bitmap);
}

AFPResult afp_fork::ByteRangeLockExt(INT64 offset, UINT64 length, bool fromEnd, bool unlock, UINT64* firstByte) {
    // Unlocking from the end is refused because the end may have moved since the lock was taken.
    // The client unlocks with the absolute position it was given in *firstByte.
    if (fromEnd && unlock) {
        return afpParmErr;
    }
    INT64 start = offset;
    // In a fork of 1000 bytes an offset of -100 starts the range at 900. A result below zero is
    // refused.
    if (fromEnd) {
        start += static_cast<INT64>(GetForkLength(false));
    }
    if (start < 0) {
        return afpParmErr;
    }
    const UINT64 first = static_cast<UINT64>(start);
    length = ClampLength(first, length);
    *firstByte = first;
    // The Win32 lock calls take 64-bit values in halves: 0x100000002 becomes low 2 and high 1.
    const auto low = [](UINT64 v) { return static_cast<DWORD>(v); };
    const auto high = [](UINT64 v) { return static_cast<DWORD>(v >> 32); };
    if (unlock) {
        if (!UnlockFile(mFileHandle, low(first), high(first), low(length), high(length))) {
            const DWORD error = GetLastError();
            return error == ERROR_NOT_LOCKED ? afpRangeNotLocked : afpMiscErr;
        }
        std::lock_guard<std::mutex> lock(mLockListLock);
        // Matches offset and length exactly. The length was cut by ClampLength when locking too,
        // so the same request finds its entry again.
        mLockList.erase(std::remove_if(mLockList.begin(), mLockList.end(),
                                       [&](const ByteRange& r) { return r.mOffset == first && r.mLength == length; }),
                        mLockList.end());
        mLockCount.fetch_sub(1);
        gByteRangeLockCount.fetch_sub(1);
        return afpNoErr;
    }
    if (!LockFile(mFileHandle, low(first), high(first), low(length), high(length))) {
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_LOCK_FAILED) {
            return afpMiscErr;
        }
        std::lock_guard<std::mutex> lock(mLockListLock);
        // Windows reports a conflict without saying whose lock it is, so the fork's own list
        // decides. If this fork holds 0 to 100, asking for 50 to 60 gives afpRangeOverlap; a clash
        // with a range not in the list gives afpLockErr.
        const bool own = std::any_of(mLockList.begin(), mLockList.end(), [&](const ByteRange& r) {
            return Overlaps(first, length, r.mOffset, r.mLength);
        });
        return own ? afpRangeOverlap : afpLockErr;
    }
    {
        // Recorded after LockFile has succeeded, so the list does not name a range that was
        // refused. mLastLock is kept apart from the list because Close reads its offset for a
        // trash can usage map.
        std::lock_guard<std::mutex> lock(mLockListLock);
        mLockList.push_back({first, length});
        mLastLock = {first, length};
    }
    mLockCount.fetch_add(1);
    gByteRangeLockCount.fetch_add(1);
    return afpNoErr;
}

// A null path matches any fork, and resourceOnly is then ignored. True means that this call closed
// the fork; one closed earlier gives false.
bool afp_fork::CloseIfPathMatches(const WString* path, bool resourceOnly) {
    if (IsClosed()) {
        return false;
    }
    if (path != nullptr && (!EqualsIgnoreCase(*path, mPath) || (resourceOnly && !mResourceFork))) {
        return false;
    }
    Close();
    return true;
}

// The path must end in the usage map's name, and the parent must be the network trash folder lying
// directly in the root. The name is tested first, so closing an ordinary fork costs no catalog
// lookup.
bool afp_fork::IsTrashCanUsageMap() {
    const std::size_t nameLength = std::char_traits<char16_t>::length(kTrashCanUsageMapName);
    if (mPath.size() < nameLength || mPath.compare(mPath.size() - nameLength, nameLength, kTrashCanUsageMapName) != 0) {
        return false;
    }
    CatNodeEntryRef parent;
    mVolume->GetCatNodeEntryFromVolume(mParentID, WString(), parent);
    if (!parent) {
        QVLOG(AfpFork, Info, "(VOL%08lX) afp_volume::IsTrashCanUsageMap() path '%s',  parentNodeID is 0.\n",
              static_cast<unsigned long>(mVolume->GetLogIdentity()), Utf16ToUtf8(mPath).c_str());
        return false;
    }
    return parent->GetParentID() == kAFPID_Root && parent->NodeNameMatches(WString(kNetworkTrashFolderName));
}

void afp_fork::GetOpenForkInfo(OpenForkInfo* info) const {
    info->mPath = mPath;
    info->mResourceFork = mResourceFork;
    info->mLockCount = mLockCount.load();
    info->mAccessMode = mAccessMode;
}

// The order matters: the trash check needs the lock count, the wait must end before the handle
// goes, and a kept growth needs the handle still open. The counts and the handle are released
// last.
void afp_fork::Close() {
    if (IsClosed()) {
        QVLOG(AfpFork, Warn, "afp_fork::Close() fork is already closed\n");
        return;
    }
    if (IsTrashCanUsageMap()) {
        QVLOG(AfpFork, Info, "\t(0x%08lx) (VOL%08lX) afp_fork::afp_fork()...closing trash can usage map\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)),
              static_cast<unsigned long>(mVolume->GetLogIdentity()));
        // A client that leaves holding its lock leaves its trash can: the
        // lock's offset is the can's number.
        if (mLockCount.load() > 0) {
            DWORD canNumber = 0;
            {
                std::lock_guard<std::mutex> lock(mLockListLock);
                canNumber = static_cast<DWORD>(mLastLock.mOffset);
            }
            mVolume->CheckForAbandonedTrash(mParentID, canNumber);
        }
    }
    mClosing = true;
    {
        // Reads and writes in flight finish (their completions are never
        // cancelled); the wait says so now and then.
        std::unique_lock<std::mutex> lock(mIOLock);
        // wait_for gives up the mutex while it sleeps, so DecrementForkIORefCount can get in. A
        // pass lasts at most 100 ms, so the warning comes about every 100 seconds. There is no
        // time limit on the whole wait.
        for (unsigned long passes = 0; mForkIORefCount > 0; ++passes) {
            if (passes == 0) {
                QVLOG(AfpFork, Debug, "(0x%08lx) afp_fork::CloseFileHandle() waiting on refcounts (ForkIORefCount = %ld)\n",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)),
                      static_cast<long>(mForkIORefCount));
            } else if (passes % 1000 == 0) {
                QVLOG(AfpFork, Warn,
                      "(0x%08lx) afp_fork::CloseFileHandle() STILL waiting on refcounts (ForkIORefCount = %ld)\n",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)),
                      static_cast<long>(mForkIORefCount));
            }
            mIOIdle.wait_for(lock, std::chrono::milliseconds(100), [&] { return mForkIORefCount <= 0; });
        }
    }
    if ((mAccessMode & kForkAccess_Write) != 0) {
        // A growth the volume kept reaches the file before the volume
        // forgets it: the length a client set is the file's length.
        UINT64 kept = 0;
        // Works through mFileHandle, so it has to happen before NTCloseHandle. A fork opened
        // without write access leaves the kept sizes alone.
        if (mVolume->GetCachedForkSize(mFileIndex, mResourceFork, &kept)) {
            ApplyKeptGrowth(kept);
        }
        mVolume->RemoveCachedForkSizes(mFileIndex);
    }
    mVolume->DecrementForkCount(mFileIndex, mResourceFork);
    // Closing the handle releases the ranges themselves.
    {
        std::lock_guard<std::mutex> lock(mLockListLock);
        // exchange returns the locks still held and clears them in one step: with 3 left, the
        // global count drops by 3.
        gByteRangeLockCount.fetch_sub(mLockCount.exchange(0));
        mLockList.clear();
    }
    NTCloseHandle(&mFileHandle, __FILE__, __LINE__);
    // Windows can give the number of a closed handle to another file, so the old value must not
    // stay in the member.
    mFileHandle = INVALID_HANDLE_VALUE;
    mClosing = false;
}
