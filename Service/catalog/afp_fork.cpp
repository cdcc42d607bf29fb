// Open forks: opening with deny modes, reads, writes, length, byte-range
// locks and closing (see afp_fork.h).
#include "Service/catalog/afp_fork.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Common/setting_defaults.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/StCNode.h"
#include "Service/catalog/afp_info_format.h"
#include "Service/host/base/server_settings.h"
#include "Service/host/services/afp_util.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace {

std::atomic<LONG> gOpenForkCount{0};
std::atomic<LONG> gByteRangeLockCount{0};
std::atomic<DWORD> gForkQuantum{kDefaultServerQuantum};

// The byte-range locks of every open fork: per (volume, file, fork), the
// ranges with the fork that holds each.
struct LockKey {
    DWORD mVolume;
    UINT64 mFileIndex;
    bool mResource;
    bool operator<(const LockKey& other) const {
        return std::tie(mVolume, mFileIndex, mResource) < std::tie(other.mVolume, other.mFileIndex, other.mResource);
    }
};
struct HeldLock {
    const afp_fork* mOwner;
    UINT64 mOffset;
    UINT64 mLength;
};
std::mutex gLockTableLock;
std::map<LockKey, std::vector<HeldLock>> gLockTable;  // guarded by gLockTableLock

bool Overlaps(UINT64 a, UINT64 aLength, UINT64 b, UINT64 bLength) {
    return aLength != 0 && bLength != 0 && a < b + bLength && b < a + aLength;
}

// The length of a range from `offset`, cut where it would pass 2^64.
UINT64 ClampLength(UINT64 offset, UINT64 length) {
    return length > std::numeric_limits<UINT64>::max() - offset ? std::numeric_limits<UINT64>::max() - offset : length;
}

AFPResult MapError(DWORD error) {
    AFPResult result = afpMiscErr;
    MapWin32ErrorToAFPError(error, &result);
    return result;
}

}  // namespace

void InitializeForks(DWORD serverQuantum) {
    gOpenForkCount = 0;
    gByteRangeLockCount = 0;
    gForkQuantum = std::max(serverQuantum, kLeastServerQuantum);
}

void CleanupForks() { QVLOG(AfpFork, Info, "cleaning up forks\n"); }

LONG GetOpenForkCount() { return gOpenForkCount.load(); }
LONG GetByteRangeLockCount() { return gByteRangeLockCount.load(); }
DWORD GetForkServerQuantum() { return gForkQuantum.load(); }

std::unique_ptr<afp_fork> afp_fork::open_fork(const catalog_session* /*session*/, catalog_volume* volume,
                                              LONG directoryID, const WString& name, bool resourceFork,
                                              WORD accessMode, AFPResult* result) {
    ACCESS_MASK access = SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if ((accessMode & kForkAccess_Read) != 0) {
        access |= FILE_GENERIC_READ;
    }
    if ((accessMode & kForkAccess_Write) != 0) {
        access |= FILE_GENERIC_WRITE;
    }
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if ((accessMode & kForkAccess_DenyRead) != 0) {
        share &= ~static_cast<DWORD>(FILE_SHARE_READ);
    }
    if ((accessMode & kForkAccess_DenyWrite) != 0) {
        share &= ~static_cast<DWORD>(FILE_SHARE_WRITE);
    }

    StCNodeOpenOptions options;
    options.mOverlapped = true;
    options.mSequentialOnly = (accessMode & (kForkAccess_Write | kForkAccess_DenyWrite)) == kForkAccess_DenyWrite;
    if (!resourceFork) {
        options.mAccess = access;
        options.mShare = share;
    }
    StCNode node(volume, directoryID, name, result, options);
    CatNodeEntry* entry = node.GetEntry();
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
        handle = NTCreateFileRelative(node.GetHandle(), kAFPResourceStreamName, access, share, OPEN_ALWAYS,
                                      false, false, true, false, options.mSequentialOnly, false, __FILE__, __LINE__);
        if (handle == INVALID_HANDLE_VALUE) {
            *result = MapError(GetLastError());
            return nullptr;
        }
    } else {
        handle = node.TakeFileHandle();
    }
    std::unique_ptr<afp_fork> fork(new afp_fork(volume, handle, resourceFork, accessMode, entry->GetFileIndex(),
                                                entry->GetParentID(), entry->GetFullPathText()));
    volume->IncrementForkCount(entry->GetFileIndex(), resourceFork);
    *result = afpNoErr;
    return fork;
}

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
    if (mForkIORefCount <= 0) {
        mIOIdle.notify_all();
    }
}

UINT64 afp_fork::GetForkLength() {
    UINT64 size = 0;
    if (mVolume->GetCachedForkSize(mFileIndex, mResourceFork, &size)) {
        return size;
    }
    if (!NTGetFileSize(mFileHandle, &size, __FILE__, __LINE__)) {
        return 0;
    }
    return size;
}

AFPResult afp_fork::SetForkLength(UINT64 length) {
    if ((mAccessMode & kForkAccess_Write) == 0) {
        return afpAccessDenied;
    }
    const UINT64 current = GetForkLength();
    if (!NTSetFileSize(mFileHandle, length, length < current, __FILE__, __LINE__)) {
        const DWORD error = GetLastError();
        QVLOG(AfpFork, Warn, "\tNTSetFileSize(0x%08lX) failed (%ld)\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(mFileHandle)), static_cast<long>(error));
        return MapError(error);
    }
    mVolume->RemoveCachedForkSizes(mFileIndex);
    return afpNoErr;
}

AFPResult afp_fork::CheckLockedByOthers(UINT64 offset, UINT64 length) const {
    std::lock_guard<std::mutex> lock(gLockTableLock);
    const auto found = gLockTable.find({mVolume->GetLogIdentity(), mFileIndex, mResourceFork});
    if (found == gLockTable.end()) {
        return afpNoErr;
    }
    for (const HeldLock& held : found->second) {
        if (held.mOwner != this && Overlaps(offset, length, held.mOffset, held.mLength)) {
            return afpLockErr;
        }
    }
    return afpNoErr;
}

AFPResult afp_fork::DoRead(INT64 offset, UINT64 count, BYTE newlineMask, BYTE newlineChar, std::vector<BYTE>& out) {
    // `out` keeps its storage from read to read; only its size is the reply.
    if (offset < 0 || count > 0xFFFFFFFFULL) {
        out.clear();
        return afpParmErr;
    }
    if ((mAccessMode & kForkAccess_Read) == 0) {
        out.clear();
        return afpAccessDenied;
    }
    const UINT64 start = static_cast<UINT64>(offset);
    const UINT64 length = GetForkLength();
    if (start >= length) {
        out.clear();
        return count == 0 ? afpNoErr : afpEofErr;
    }
    count = ClampLength(start, count);
    bool reachesEnd = false;
    if (start + count >= length) {
        count = length - start;
        reachesEnd = true;
    }
    // A read gives at most the server quantum: a client asking for more
    // reads on from where this one ends.
    const DWORD quantum = gForkQuantum.load();
    if (count > quantum) {
        count = quantum;
        reachesEnd = start + count >= length;
    }
    if (count == 0) {
        out.clear();
        return reachesEnd ? afpEofErr : afpNoErr;
    }
    const AFPResult locked = CheckLockedByOthers(start, count);
    if (locked != afpNoErr) {
        out.clear();
        return locked;
    }
    out.resize(static_cast<std::size_t>(count));
    IncrementForkIORefCount();
    IO_STATUS_BLOCK io{};
    LONGLONG position = static_cast<LONGLONG>(start);
    const NTSTATUS status = NtReadFile(mFileHandle, nullptr, nullptr, nullptr, &io, out.data(),
                                       static_cast<ULONG>(count), &position, nullptr);
    DecrementForkIORefCount();
    if (status == STATUS_END_OF_FILE) {
        out.clear();
        return afpEofErr;
    }
    if (!NT_SUCCESS(status)) {
        const DWORD error = SetLastErrorFromNtStatus(status);
        out.clear();
        QVLOG(AfpFork, Warn, "\t(0x%08lx) afp_fork::DoRead() ReadFile FAILED (error = 0x%08lX)\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)), static_cast<unsigned long>(error));
        return MapError(error);
    }
    out.resize(static_cast<std::size_t>(io.Information));
    AFPResult result = reachesEnd || io.Information < count ? afpEofErr : afpNoErr;
    if (newlineMask != 0) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            if ((out[i] & newlineMask) == newlineChar) {
                out.resize(i + 1);
                result = afpNoErr;
                break;
            }
        }
    }
    mVolume->CountBytesRead(out.size());
    return result;
}

AFPResult afp_fork::DoWrite(INT64 offset, UINT64 count, const BYTE* data, std::size_t dataLength, bool fromEnd,
                            UINT64* endPosition) {
    // The whole request is checked before the file changes.
    if (count > 0xFFFFFFFFULL || count != dataLength) {
        QVLOG(AfpFork, Warn, "afp_fork::DoWrite() inconsistent request: count %llu, data %zu bytes\n",
              static_cast<unsigned long long>(count), dataLength);
        return afpParmErr;
    }
    if ((mAccessMode & kForkAccess_Write) == 0) {
        return afpAccessDenied;
    }
    const UINT64 length = GetForkLength();
    UINT64 start = 0;
    if (fromEnd) {
        if (offset < 0 && static_cast<UINT64>(-(offset + 1)) + 1 > length) {
            return afpParmErr;
        }
        start = offset < 0 ? length - (static_cast<UINT64>(-(offset + 1)) + 1) : length + static_cast<UINT64>(offset);
    } else {
        if (offset < 0) {
            return afpParmErr;
        }
        start = static_cast<UINT64>(offset);
    }
    if (start > static_cast<UINT64>(std::numeric_limits<INT64>::max()) - count) {
        return afpParmErr;
    }
    if (count == 0) {
        *endPosition = start;
        return afpNoErr;
    }
    const AFPResult locked = CheckLockedByOthers(start, count);
    if (locked != afpNoErr) {
        return locked;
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
    mVolume->CountBytesWritten(io.Information);
    const DWORD threshold = GetWriteFlushThreshold();
    const UINT64 pending = mBytesSinceFlush.fetch_add(io.Information) + io.Information;
    if (threshold > 0 && pending > threshold) {
        QVLOG(AfpFork, Debug, "afp_fork::DoWrite() flushing after %llu bytes\n", static_cast<unsigned long long>(pending));
        Flush();
    }
    return afpNoErr;
}

AFPResult afp_fork::Flush() {
    mBytesSinceFlush = 0;
    if (!FlushFileBuffers(mFileHandle)) {
        return MapError(GetLastError());
    }
    return afpNoErr;
}

AFPResult afp_fork::GetForkParms(const catalog_session* session, bytes::Writer& out, WORD bitmap) {
    if (mResourceFork && (bitmap & kFPDataForkLenBit) != 0) {
        return afpBitmapErr;
    }
    const LONG id = mVolume->GetIDFromIndex(mFileIndex, false);
    DWORD error = 0;
    StCNode node(mVolume, id, false, &error);
    if (error != 0) {
        return MapError(error);
    }
    return node.GetForkParams(session, out, mFileHandle, bitmap);
}

AFPResult afp_fork::ByteRangeLockExt(INT64 offset, UINT64 length, bool fromEnd, bool unlock, UINT64* firstByte) {
    if (fromEnd && unlock) {
        return afpParmErr;
    }
    INT64 start = offset;
    if (fromEnd) {
        start += static_cast<INT64>(GetForkLength());
    }
    if (start < 0) {
        return afpParmErr;
    }
    const UINT64 first = static_cast<UINT64>(start);
    length = ClampLength(first, length);
    *firstByte = first;
    std::lock_guard<std::mutex> lock(gLockTableLock);
    std::vector<HeldLock>& held = gLockTable[{mVolume->GetLogIdentity(), mFileIndex, mResourceFork}];
    if (unlock) {
        const auto found = std::find_if(held.begin(), held.end(), [&](const HeldLock& h) {
            return h.mOwner == this && h.mOffset == first && h.mLength == length;
        });
        if (found == held.end()) {
            return afpRangeNotLocked;
        }
        held.erase(found);
        mLockCount.fetch_sub(1);
        gByteRangeLockCount.fetch_sub(1);
        return afpNoErr;
    }
    bool ownOverlap = false;
    bool otherOverlap = false;
    for (const HeldLock& h : held) {
        if (Overlaps(first, length, h.mOffset, h.mLength)) {
            (h.mOwner == this ? ownOverlap : otherOverlap) = true;
        }
    }
    if (ownOverlap) {
        return afpRangeOverlap;
    }
    if (otherOverlap) {
        return afpLockErr;
    }
    held.push_back({this, first, length});
    mLockCount.fetch_add(1);
    gByteRangeLockCount.fetch_add(1);
    return afpNoErr;
}

void afp_fork::Close() {
    if (IsClosed()) {
        QVLOG(AfpFork, Warn, "afp_fork::Close() fork is already closed\n");
        return;
    }
    mClosing = true;
    {
        std::unique_lock<std::mutex> lock(mIOLock);
        mIOIdle.wait(lock, [&] { return mForkIORefCount <= 0; });
    }
    if ((mAccessMode & kForkAccess_Write) != 0) {
        mVolume->RemoveCachedForkSizes(mFileIndex);
    }
    mVolume->DecrementForkCount(mFileIndex, mResourceFork);
    {
        std::lock_guard<std::mutex> lock(gLockTableLock);
        const LockKey key{mVolume->GetLogIdentity(), mFileIndex, mResourceFork};
        const auto found = gLockTable.find(key);
        if (found != gLockTable.end()) {
            std::vector<HeldLock>& held = found->second;
            const auto mine = std::remove_if(held.begin(), held.end(), [&](const HeldLock& h) { return h.mOwner == this; });
            gByteRangeLockCount.fetch_sub(static_cast<LONG>(held.end() - mine));
            held.erase(mine, held.end());
            if (held.empty()) {
                gLockTable.erase(found);
            }
        }
        mLockCount = 0;
    }
    NTCloseHandle(&mFileHandle, __FILE__, __LINE__);
    mFileHandle = INVALID_HANDLE_VALUE;
    mClosing = false;
}
