// NtQueryInformationFile and NtSetInformationFile: times, attributes,
// sizes, names, file indexes, streams, renames and deletion.
//
// Deletion follows NTFS: setting the disposition marks the item; new opens
// then fail with STATUS_DELETE_PENDING, and the item (with its streams)
// goes when its last handle closes. Renames keep the item's index and so
// its streams.
#include "platform/linux/nt_internal.h"
#include "platform/linux/nt_security_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_names.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace ntlayer {

// Gives the item's index from the node, and reads it through the descriptor only while the node
// still holds 0, which stands for "not known yet". A failed read is not stored, so the next call
// tries again. Two threads may both read it; they ask about the same item.
std::uint64_t NodeIndex(NodeState& node, int fd) {
    std::uint64_t index = node.mIndex.load(std::memory_order_acquire);
    if (index == 0 && FileIndexOf(fd, &index, nullptr) == STATUS_SUCCESS) {
        node.mIndex.store(index, std::memory_order_release);
    }
    return index;
}

// Takes effect only while the index is still 0: the first index a node learns stays, and a later
// call with another value changes nothing.
void SetNodeIndex(NodeState& node, std::uint64_t index) {
    std::uint64_t expected = 0;
    node.mIndex.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
}

// Folder, name and folder index change together under the node's lock, so that a reader holding it
// never pairs the new folder with the old name. An empty volume keeps the one the node has, which
// is what Rename relies on.
void SetNodeLocation(NodeState& node, const FdRef& parent, const std::string& name, const VolumeRef& volume,
                     std::uint64_t parentIndex) {
    std::lock_guard<std::mutex> lock(node.mLock);
    node.mParent = parent;
    node.mName = name;
    node.mParentIndex = parentIndex;
    if (volume) {
        node.mVolume = volume;
    }
}

// Takes the item's name off the disk and notes in `removed` what ReleaseRemovedItem needs
// afterwards. Everything that depends on the name (folder, index, link count) is gathered before
// the unlink, as it cannot be looked up that way later. When it returns false, `removed` is
// untouched and nothing may be released.
bool RemoveDeletedName(NodeState& node, int itemFd, RemovedItem* removed) {
    FdRef parent;
    std::string name;
    if (Locate(node, itemFd, &parent, &name) != STATUS_SUCCESS) {
        return false;  // already gone
    }
    VolumeRef volume;
    {
        // The reference is copied under the lock and used without it, so the lock is not held
        // across the system calls below.
        std::lock_guard<std::mutex> lock(node.mLock);
        volume = node.mVolume;
    }
    // SetDisposition has normally stored the index in the node already. Without a volume it is 0,
    // which turns off the cleaning of the folder cache and the depot below.
    const std::uint64_t index = volume ? NodeIndex(node, itemFd) : 0;
    struct statx parentSt, st;
    // The entry is looked at by name and without following links, while it still exists: its link
    // count decides below whether other names remain.
    if (StatFd(parent->Get(), &parentSt) != STATUS_SUCCESS ||
        Sys().Statx(parent->Get(), name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0) {
        return false;
    }
    bool unlinked;
    {
        // The caller's right to delete was checked when the item was marked.
        StServiceFileIdentity service;
        // The change is open before the unlink and is told of the removed name only if the unlink
        // worked. It closes with this block, before the caches are dropped.
        StFolderChange change(parent->Get(), KeyOf(parentSt), false);
        // A folder that has gained an entry since it was marked makes this fail, since
        // AT_REMOVEDIR takes empty folders only. It then stays on disk.
        unlinked = Sys().UnlinkAt(parent->Get(), name.c_str(), node.mIsDirectory ? AT_REMOVEDIR : 0) == 0;
        if (unlinked) {
            change.Removed(name);
        }
    }
    if (!unlinked) {
        return false;
    }
    // What is remembered under the item's key goes only once the name is really gone; after a
    // failed unlink it would still be true.
    ForgetDosInfo(node.mKey);
    if (node.mIsDirectory) {
        ForgetFolderNames(node.mKey);
        if (volume && index != 0) {
            ForgetCachedFolder(*volume, index);
        }
    }
    removed->mVolume = volume;
    removed->mIndex = index;
    // The count was read before the unlink. A file with 2 links keeps its depot entry for the name
    // that is left; with 1 link, the name just removed was the last. A folder's count also
    // includes its subfolders, so it is not asked.
    removed->mReleaseDepot = volume && index != 0 && (node.mIsDirectory || st.stx_nlink <= 1);
    return true;
}

// The second half of a delete. It works only from the key and from what RemoveDeletedName noted,
// so it needs neither the name nor a descriptor of the item.
void ReleaseRemovedItem(const NodeKey& key, const RemovedItem& removed) {
    // Handles left open may have read the item's DOS information since.
    ForgetDosInfo(key);
    if (removed.mReleaseDepot) {
        RemoveDepotEntry(removed.mVolume, removed.mIndex);
    }
}

// Both halves of a delete in one go. If the name could not be removed, the item's depot entry
// stays too.
void PerformFinalDelete(NodeState& node, int itemFd) {
    RemovedItem removed;
    if (RemoveDeletedName(node, itemFd, &removed)) {
        ReleaseRemovedItem(node.mKey, removed);
    }
}

namespace {

// The item's statx (for streams, the item the stream belongs to).
NTSTATUS StatObject(const FileObject& object, struct statx* st) { return StatFd(object.mFd->Get(), st); }

// Access, write and change time come straight from statx. Creation time and attributes are worked
// out from statx and the stored DOS information together. The caller supplies `st`, so
// QueryBasicAndStreams can use the one its open has read.
void FillBasic(FileObject& object, const struct statx& st, FILE_BASIC_INFORMATION* info) {
    dosinfo::DosInfo dos;
    ReadDosInfo(object.mFd->Get(), "", st, &dos);
    info->CreationTime = CreationTimeOf(st, dos);
    info->LastAccessTime = FileTimeOf(st.stx_atime);
    info->LastWriteTime = FileTimeOf(st.stx_mtime);
    info->ChangeTime = FileTimeOf(st.stx_ctime);
    info->FileAttributes = AttributesOf(st, dos);
}

NTSTATUS QueryBasic(FileObject& object, FILE_BASIC_INFORMATION* info) {
    struct statx st;
    const NTSTATUS status = StatObject(object, &st);
    if (status == STATUS_SUCCESS) {
        FillBasic(object, st, info);
    }
    return status;
}

NTSTATUS QueryStandard(FileObject& object, FILE_STANDARD_INFORMATION* info) {
    struct statx st;
    NTSTATUS status = StatObject(object, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // On Linux the link count of a folder may grow with its subfolders; callers here expect the
    // number of names, which is 1.
    info->NumberOfLinks = S_ISDIR(st.stx_mode) ? 1 : st.stx_nlink;
    info->DeletePending = IsDeletePending(*object.mNode) ? 1 : 0;
    info->Directory = object.mKind == ObjectKind::Directory ? 1 : 0;
    // A stream has its own size, so the item's sizes must not be reported for it. The link count
    // above remains that of the item it belongs to.
    if (object.mKind == ObjectKind::Stream) {
        std::uint64_t size = 0;
        status = StreamSize(object, &size);
        info->EndOfFile = static_cast<LONGLONG>(size);
        // Rounded up to whole units of 4096 bytes: 0 stays 0, 1 gives 4096, 4096 stays as it is
        // and 4097 gives 8192.
        info->AllocationSize = static_cast<LONGLONG>((size + 4095) & ~4095ULL);
        info->Directory = 0;
        return status;
    }
    info->EndOfFile = S_ISDIR(st.stx_mode) ? 0 : static_cast<LONGLONG>(st.stx_size);
    // statx counts blocks in units of 512 bytes whatever the file system's own block size. A
    // sparse file can therefore report less here than its EndOfFile.
    info->AllocationSize = static_cast<LONGLONG>(st.stx_blocks * 512);
    return STATUS_SUCCESS;
}

// The item's absolute path. The kernel names most items in one call; a
// folder deeper than it can name in one path is named by walking up to its
// volume's root, and a file by its folder's path and its name there.
NTSTATUS ObjectPath(FileObject& object, std::string* path) {
    const int fd = object.mFd->Get();
    if (!FdPath(fd, path)) {
        VolumeRef volume;
        {
            std::lock_guard<std::mutex> lock(object.mNode->mLock);
            volume = object.mNode->mVolume;
        }
        if (object.mNode->mIsDirectory) {
            // An item that cannot be named in either way is reported as deleted, whatever the
            // reason the walk gave.
            if (FolderPathByWalk(volume, fd, path) != STATUS_SUCCESS) {
                return STATUS_FILE_DELETED;
            }
        } else {
            // The walk goes up through folders, so a file needs its folder first; the folder's
            // path is again asked of the kernel before it is walked.
            FdRef parent;
            std::string name;
            if (Locate(*object.mNode, fd, &parent, &name) != STATUS_SUCCESS ||
                (!FdPath(parent->Get(), path) && FolderPathByWalk(volume, parent->Get(), path) != STATUS_SUCCESS)) {
                return STATUS_FILE_DELETED;
            }
            // A file directly in the root would otherwise get "//name".
            if (*path != "/") {
                path->push_back('/');
            }
            *path += name;
        }
    }
    // The path so far is that of the item; a stream called "s" in /a/b is reported as /a/b:s.
    if (object.mKind == ObjectKind::Stream) {
        *path += ':';
        *path += object.mStream->mName;
    }
    return STATUS_SUCCESS;
}

// A file whose index is asked for is about to be known by it (the catalog
// gives it an ID): the first time, make sure its DOS information names the
// folder it lies in, so that it can be opened by index once the kernel can
// no longer name it (files made by other programs carry no hint yet).
void RememberWhereFileLies(FileObject& object) {
    NodeState& node = *object.mNode;
    // The exchange stands last, so folders and links never set the flag. Of several callers only
    // the first goes on, and since the flag is set before the work, a failure further down is not
    // tried again on this node.
    if (node.mIsDirectory || object.mKind == ObjectKind::Link || node.mParentHintChecked.exchange(true)) {
        return;
    }
    {
        // The node's volume is read under its lock. Without a volume, or on a read-only one, no
        // hint is written.
        std::lock_guard<std::mutex> lock(node.mLock);
        if (!node.mVolume || node.mVolume->mReadOnly.load()) {
            return;
        }
    }
    // Recording the hint moves the file's change time: the statx its open
    // read no longer describes it.
    object.mFreshStatUnused.store(false);
    // Locate may or may not fill `st`. It starts as zeros, so a mask other than 0 tells below that
    // it holds a real answer.
    FdRef parent;
    std::string name;
    struct statx st{};
    if (Locate(node, object.mFd->Get(), &parent, &name, &st) == STATUS_SUCCESS) {
        std::uint64_t parentIndex = 0;  // known when the folder was found by it
        {
            std::lock_guard<std::mutex> lock(node.mLock);
            // The stored index belongs to the folder stored beside it. If Locate came back with
            // another folder, the index would name the wrong one, so 0 is passed on instead.
            if (node.mParent == parent) {
                parentIndex = node.mParentIndex;
            }
        }
        RecordParentHint(object.mFd->Get(), parent->Get(), parentIndex, st.stx_mask != 0 ? &st : nullptr);
    }
}

// Writes a variable-length name record; STATUS_BUFFER_OVERFLOW when cut.
NTSTATUS QueryName(FileObject& object, void* buffer, ULONG length, ULONG_PTR* information) {
    std::string path;
    const NTSTATUS status = ObjectPath(object, &path);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    const std::u16string wide = ntnames::FromDiskName(path);
    auto* info = static_cast<FILE_NAME_INFORMATION*>(buffer);
    const ULONG bytes = static_cast<ULONG>(wide.size() * 2);
    // The full length is reported even when the name is cut, so the caller can tell how large a
    // buffer the whole name needs.
    info->FileNameLength = bytes;
    // Cannot wrap: NtQueryInformationFile has refused lengths smaller than this offset.
    const ULONG room = length - offsetof(FILE_NAME_INFORMATION, FileName);
    // A cut name ends on a whole UTF-16 unit: with room for 7 bytes, 6 are copied.
    const ULONG copied = bytes <= room ? bytes : (room & ~1U);
    std::memcpy(info->FileName, wide.data(), copied);
    *information = offsetof(FILE_NAME_INFORMATION, FileName) + copied;
    return copied == bytes ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Writes one record for the data stream of a regular file and one for each named stream, chained
// by NextEntryOffset. An item that is neither file nor folder gives an empty list and success. The
// caller supplies `st`, so one statx can serve several questions.
NTSTATUS StreamRecords(FileObject& object, const struct statx& st, void* buffer, ULONG length,
                       ULONG_PTR* information) {
    // Records are written as they are found: a node made from disk asks
    // this of every item, and most hold the data stream alone.
    auto* out = static_cast<unsigned char*>(buffer);
    ULONG used = 0;
    FILE_STREAM_INFORMATION* previous = nullptr;
    const auto emit = [&](std::u16string_view name, std::uint64_t size, std::uint64_t allocation) {
        // Each record starts on a multiple of 8. The record for "::$DATA" takes 24 + 14 = 38
        // bytes, so the next one starts at 40, while a list that ends there reports 38 bytes.
        const ULONG start = (used + 7) & ~7U;
        const ULONG recordSize = static_cast<ULONG>(offsetof(FILE_STREAM_INFORMATION, StreamName) + name.size() * 2);
        // Tested before anything is written: the records already in the buffer stay complete, and
        // the last of them keeps its NextEntryOffset of 0.
        if (start + recordSize > length) {
            return false;
        }
        auto* record = reinterpret_cast<FILE_STREAM_INFORMATION*>(out + start);
        record->NextEntryOffset = 0;
        record->StreamNameLength = static_cast<ULONG>(name.size() * 2);
        record->StreamSize = static_cast<LONGLONG>(size);
        record->StreamAllocationSize = static_cast<LONGLONG>(allocation);
        std::memcpy(record->StreamName, name.data(), name.size() * 2);
        if (previous != nullptr) {
            // The distance runs from the previous record's start to this one's, not from the start
            // of the buffer. It is filled in only now, since only now is it known that another
            // record follows.
            previous->NextEntryOffset = start - static_cast<ULONG>(reinterpret_cast<unsigned char*>(previous) - out);
        }
        previous = record;
        used = start + recordSize;
        return true;
    };
    // A cut list still counts: `used` covers the whole records written so far, and the caller may
    // read them.
    const auto overflow = [&] {
        *information = used;
        return STATUS_BUFFER_OVERFLOW;
    };
    // Only regular files have an unnamed data stream. A folder's list begins with its first named
    // stream, if it has one.
    if (S_ISREG(st.stx_mode) && !emit(u"::$DATA", st.stx_size, st.stx_blocks * 512)) {
        return overflow();
    }
    if (S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode)) {
        std::vector<StreamEntry> streams;
        // Outside a volume there is no index to look streams up by, and ListStreams is given 0.
        const std::uint64_t index = object.mVolume ? NodeIndex(*object.mNode, object.mFd->Get()) : 0;
        const NTSTATUS status = ListStreams(object.mFd->Get(), object.mVolume, index, &streams, &st);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        for (const auto& stream : streams) {
            if (!emit(u":" + ntnames::FromDiskName(stream.mName) + u":$DATA", stream.mSize, stream.mAllocation)) {
                return overflow();
            }
        }
    }
    *information = used;
    return STATUS_SUCCESS;
}

NTSTATUS QueryStreams(FileObject& object, void* buffer, ULONG length, ULONG_PTR* information) {
    struct statx st;
    const NTSTATUS status = StatObject(object, &st);
    return status == STATUS_SUCCESS ? StreamRecords(object, st, buffer, length, information) : status;
}

// ---- Set ------------------------------------------------------------------------

NTSTATUS SetBasic(FileObject& object, const FILE_BASIC_INFORMATION& info) {
    // The right is that of the handle, fixed when it was opened. It must be tested before the
    // switch to the service's identity below, which acts for the caller from there to the end of
    // the method.
    if (!(object.mGranted & FILE_WRITE_ATTRIBUTES)) {
        return STATUS_ACCESS_DENIED;
    }
    const int fd = object.mFd->Get();
    struct statx st;
    NTSTATUS status = StatFd(fd, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    StServiceFileIdentity service;  // the right was checked at open
    auto toTimespec = [](LONGLONG fileTime, struct timespec* ts) {
        // Both 0 and -1 ask for the time to be left alone. UTIME_OMIT does that for one of the two
        // times while the other is set, and the result false says that nothing was given.
        if (fileTime == 0 || fileTime == -1) {
            ts->tv_sec = 0;
            ts->tv_nsec = UTIME_OMIT;
            return false;
        }
        // File times count units of 100 ns from 1601, Unix times count seconds from 1970;
        // 11644473600 is the number of seconds between the two.
        const LONGLONG unix100ns = fileTime - 11644473600LL * 10000000LL;
        // Rounds down for times before 1970 too, as the nanoseconds must not be negative. For -1
        // unit, (-1 - 9999999) / 10000000 is -1 second, and the rest is 9999999 units, or
        // 999999900 ns. Plain division would give 0 seconds and -100 ns.
        ts->tv_sec = static_cast<time_t>(unix100ns >= 0 ? unix100ns / 10000000LL : (unix100ns - 9999999) / 10000000LL);
        ts->tv_nsec = static_cast<long>((unix100ns - static_cast<LONGLONG>(ts->tv_sec) * 10000000LL) * 100);
        return true;
    };
    struct timespec times[2];
    const bool access = toTimespec(info.LastAccessTime, &times[0]);
    const bool write = toTimespec(info.LastWriteTime, &times[1]);
    if ((access || write) && !S_ISLNK(st.stx_mode)) {
        char proc[64];
        // The path under /proc reaches the open item even through a path-only descriptor, which
        // futimens refuses.
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        if (Sys().UTimensAt(AT_FDCWD, proc, times, 0) != 0) {
            return StatusFromErrno(errno);
        }
    }
    if (info.CreationTime == 0 && info.FileAttributes == 0) {
        return STATUS_SUCCESS;
    }
    if (S_ISLNK(st.stx_mode)) {
        return STATUS_SUCCESS;  // links keep no attributes of their own
    }
    // Setting the times above has moved the change time, so the first statx may no longer describe
    // the item that UpdateDosInfo is to work on.
    if (StatFd(fd, &st) != STATUS_SUCCESS) {
        return STATUS_FILE_DELETED;
    }
    // Changes only the fields the caller gave; the rest of the stored record stays. The access and
    // write times are set by now and are not taken back if this fails.
    return UpdateDosInfo(fd, st, [&info](dosinfo::DosInfo& dos) {
        if (info.CreationTime != 0 && info.CreationTime != -1) {
            dos.mHasCreationTime = true;
            dos.mCreationTime = static_cast<UINT64>(info.CreationTime);
        }
        if (info.FileAttributes != 0) {
            dos.mHasAttributes = true;
            dos.mAttributes = info.FileAttributes & dosinfo::kStoredAttributes;
        }
        return true;
    });
}

// Anything that keeps the folder from being read to its end gives false, so a folder that cannot
// be listed counts as not empty and is not marked for deletion.
bool FolderIsEmpty(int folderFd) {
    StServiceFileIdentity service;
    // Opening "." gives a descriptor of its own that can be read and starts at the first entry,
    // whatever kind of descriptor the handle holds.
    const int listFd = Sys().OpenAt(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listFd < 0) {
        return false;
    }
    Fd owner(listFd);
    std::vector<char> buffer(4096);
    for (;;) {
        const long length = Sys().GetDents64(listFd, buffer.data(), buffer.size());
        // 0 is the end of the folder, reached without meeting an entry; a negative length is an
        // error.
        if (length <= 0) {
            return length == 0;
        }
        for (long offset = 0; offset < length;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
            // Records differ in length, so the step to the next one must come from the record
            // itself.
            offset += record->d_reclen;
            const char* name = record->d_name;
            // Only "." and ".." are passed over; a name such as ".a" or "..." makes the folder not
            // empty.
            if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
                return false;
            }
        }
    }
}

// Removing a name is a change to its folder, so the folder's permissions decide, not the item's.
// The empty path makes the check apply to the descriptor itself, and AT_EACCESS uses the effective
// identity.
bool CallerMayRemove(int parent, const struct statx& st) {
    struct statx parentSt;
    if (StatFd(parent, &parentSt) != STATUS_SUCCESS ||
        Sys().FAccessAt(parent, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
        return false;
    }
    // In a folder with the sticky bit, such as /tmp, write access is not enough: only root, the
    // folder's owner or the item's owner may remove a name.
    if (parentSt.stx_mode & S_ISVTX) {
        const unsigned int uid = CurrentFsUid();
        return uid == 0 || uid == parentSt.stx_uid || uid == st.stx_uid;
    }
    return true;
}

// `posix`: the name goes when this handle closes, not with the last handle
// (a stream goes with its last handle either way).
NTSTATUS SetDisposition(FileObject& object, bool deleteFile, bool posix) {
    if (!(object.mGranted & DELETE)) {
        return STATUS_ACCESS_DENIED;
    }
    // Only the stream is marked; the item and its other streams are not touched, and none of the
    // checks for items below apply.
    if (object.mKind == ObjectKind::Stream) {
        std::lock_guard<std::mutex> lock(object.mStream->mLock);
        object.mStream->mDeletePending = deleteFile;
        return STATUS_SUCCESS;
    }
    // Taking the mark back also drops this handle's wish to have the name go at its own close.
    if (!deleteFile) {
        object.mPosixDelete.store(false);
        return SetDeletePending(*object.mNode, false) ? STATUS_SUCCESS : STATUS_DELETE_PENDING;
    }
    const int fd = object.mFd->Get();
    struct statx st;
    NTSTATUS status = StatFd(fd, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // The root of a volume is never deleted through a handle.
    if (object.mVolume && KeyOf(st) == object.mVolume->mKey) {
        return STATUS_CANNOT_DELETE;
    }
    dosinfo::DosInfo dos;
    ReadDosInfo(fd, "", st, &dos);
    if (dos.mHasAttributes && (dos.mAttributes & FILE_ATTRIBUTE_READONLY)) {
        return STATUS_CANNOT_DELETE;
    }
    // Checked now so that the caller hears of it from this call. RemoveDeletedName finds out again
    // when it removes the folder, as entries may have come in between.
    if (S_ISDIR(st.stx_mode) && !FolderIsEmpty(fd)) {
        return STATUS_DIRECTORY_NOT_EMPTY;
    }
    FdRef parent;
    std::string name;
    // The folder is needed for the check of the caller's right. That check has to happen here,
    // since the removal itself runs later under the service's identity.
    status = Locate(*object.mNode, fd, &parent, &name);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (!CallerMayRemove(parent->Get(), st)) {
        return STATUS_ACCESS_DENIED;
    }
    if (object.mVolume) {
        NodeIndex(*object.mNode, fd);  // the depot entry is found by it after the item is gone
    }
    if (!SetDeletePending(*object.mNode, true)) {
        return STATUS_DELETE_PENDING;
    }
    // Stored only once the item is marked, so a refused request leaves the handle's earlier choice
    // as it was.
    object.mPosixDelete.store(posix);
    return STATUS_SUCCESS;
}

// The folder a rename moves the item into, and the new name.
NTSTATUS ResolveRenameTarget(FileObject& object, const FILE_RENAME_INFORMATION& info, const FdRef& currentParent,
                             FdRef* folder, NodeKey* folderKey, std::string* newName) {
    // The length is in bytes and the name need not end in a zero, so the view is built from half
    // that count. NtSetInformationFile has checked that it is even and lies inside the record.
    const std::u16string_view text(info.FileName, info.FileNameLength / 2);
    ntnames::ParsedPath parsed;
    FdRef base;
    NodeKey baseKey;
    VolumeRef volume = object.mVolume;
    const bool hasSeparator = text.find_first_of(u"\\/") != std::u16string_view::npos;
    NTSTATUS status;
    // The target comes in three forms: relative to a given folder, a full path, or a bare name
    // that stays in the current folder. Each ends with a base folder and the components beneath
    // it, so one piece of code below can check and walk them all.
    if (info.RootDirectory != nullptr) {
        ObjectRef root = LookupHandle(info.RootDirectory);
        if (!root) {
            return STATUS_INVALID_HANDLE;
        }
        if (root->mKind != ObjectKind::Directory) {
            return STATUS_INVALID_PARAMETER;
        }
        status = ntnames::ParseRelativePath(text, &parsed);
        base = root->mFd;
        baseKey = root->mNode->mKey;
        volume = root->mVolume;
    } else if (hasSeparator) {
        status = ntnames::ParseFullPath(text, &parsed);
        if (status == STATUS_SUCCESS) {
            std::vector<std::string> absolute;
            for (const auto& component : parsed.mComponents) {
                std::string disk;
                if (!ntnames::ToDiskName(component, &disk)) {
                    return STATUS_OBJECT_NAME_INVALID;
                }
                absolute.push_back(std::move(disk));
            }
            FullPathStart start;
            status = ResolveFullPath(absolute, &start);
            if (status != STATUS_SUCCESS) {
                return status;
            }
            volume = start.mVolume;
            // Both sides need a volume and it must be the same one, even where the kernel could do
            // the move.
            if (!volume || !object.mVolume || volume->mKey != object.mVolume->mKey) {
                return STATUS_NOT_SAME_DEVICE;
            }
            base = start.mFolder;
            baseKey = start.mKey;
            // ResolveFullPath has used up the first part of the path. Only what remains beneath
            // its start folder is put back, in the form the loop below expects.
            parsed.mComponents.clear();
            for (const auto& component : start.mRest) {
                parsed.mComponents.push_back(ntnames::FromDiskName(component));
            }
        }
    } else {
        status = ntnames::ParseRelativePath(text, &parsed);
        base = currentParent;
        struct statx st;
        status = status == STATUS_SUCCESS ? StatFd(base->Get(), &st) : status;
        if (status == STATUS_SUCCESS) {
            baseKey = KeyOf(st);
        }
    }
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // A rename names an item, so a stream suffix is refused, as is a path with nothing left
    // beneath its base.
    if (parsed.mHasStream || parsed.mComponents.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::vector<std::string> components;
    for (const auto& component : parsed.mComponents) {
        std::string disk;
        // The limit is counted in bytes of the name as it goes to disk, not in UTF-16 units.
        if (!ntnames::ToDiskName(component, &disk) || disk.size() > ntnames::kMaxComponentBytes) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        components.push_back(std::move(disk));
    }
    // Only the last component becomes a new name; the ones before it must name folders that exist.
    if (ntnames::CheckComponent(parsed.mComponents.back(), true) != STATUS_SUCCESS) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Walks all but the last component: for a\b\c it goes through a and b and leaves c as the new
    // name. For a bare name there is nothing to walk.
    status = WalkFolders(base, baseKey, true, components, components.size() - 1, folder, folderKey);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // An all-zero key means that the walk did not learn it. Rename compares devices and orders its
    // locks by this key, so it must be filled in before returning.
    if (folderKey->mDevice == 0 && folderKey->mInode == 0) {
        struct statx st;
        status = StatFd((*folder)->Get(), &st);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        *folderKey = KeyOf(st);
    }
    *newName = components.back();
    return STATUS_SUCCESS;
}

// Settles source and target first, then opens the changes of both folders, clears the way for the
// new name, renames, and last brings the caches, the node and the depot in line. The bookkeeping
// must follow the rename, as until then the old location is the true one.
NTSTATUS Rename(FileObject& object, const FILE_RENAME_INFORMATION& info) {
    if (!(object.mGranted & DELETE)) {
        return STATUS_ACCESS_DENIED;
    }
    if (object.mKind == ObjectKind::Stream) {
        return STATUS_NOT_SUPPORTED;
    }
    const int fd = object.mFd->Get();
    struct statx st;
    NTSTATUS status = StatFd(fd, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (object.mVolume && KeyOf(st) == object.mVolume->mKey) {
        return STATUS_ACCESS_DENIED;
    }
    FdRef sourceFolder;
    std::string sourceName;
    status = Locate(*object.mNode, fd, &sourceFolder, &sourceName);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    struct statx sourceFolderSt;
    status = StatFd(sourceFolder->Get(), &sourceFolderSt);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    const NodeKey sourceKey = KeyOf(sourceFolderSt);
    FdRef targetFolder;
    NodeKey targetKey;
    std::string newName;
    status = ResolveRenameTarget(object, info, sourceFolder, &targetFolder, &targetKey, &newName);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // Found out before anything is changed, so that no existing target is removed for a move that
    // cannot happen.
    if (targetKey.mDevice != sourceKey.mDevice) {
        return STATUS_NOT_SAME_DEVICE;
    }
    if (IsPrivateName(newName)) {
        return STATUS_ACCESS_DENIED;
    }
    // Nothing may be moved into a folder that is itself waiting to be deleted, or it could not be
    // removed when its last handle closes.
    if (NodeRef targetNode = FindOpenNode(targetKey); targetNode && IsDeletePending(*targetNode)) {
        return STATUS_DELETE_PENDING;
    }
    // Within one folder the DELETE right on the handle is enough. Another folder must also let the
    // caller add an entry, with a right that differs for folders and files.
    if (!(targetKey == sourceKey)) {
        status = CheckFolderRights(targetFolder->Get(), S_ISDIR(st.stx_mode) ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }

    // Both folders' changes, locked in a fixed order.
    std::optional<StFolderChange> first, second;
    const bool sameFolder = sourceKey == targetKey;
    // The folder with the lower inode goes first; the device is the same by now, so the inode is
    // enough. Moving from folder 20 to 10 and from 10 to 20 at once, both threads lock 10 first
    // and neither waits for the other in a circle.
    const bool targetFirst = !sameFolder && (targetKey.mInode < sourceKey.mInode);
    StFolderChange* source;
    StFolderChange* target;
    if (sameFolder) {
        first.emplace(sourceFolder->Get(), sourceKey, true);
        // One change serves as both source and target, so the same folder is not locked twice.
        source = target = &*first;
    } else if (targetFirst) {
        first.emplace(targetFolder->Get(), targetKey, true);
        second.emplace(sourceFolder->Get(), sourceKey, false);
        target = &*first;
        source = &*second;
    } else {
        first.emplace(sourceFolder->Get(), sourceKey, false);
        second.emplace(targetFolder->Get(), targetKey, true);
        source = &*first;
        target = &*second;
    }

    std::string existing;
    std::uint64_t replacedIndex = 0;
    bool replacedLastLink = false;
    NodeKey replacedKey;
    // `existing` receives the name as it stands on disk, which may differ from `newName` in case.
    // The steps below must use that spelling to reach the entry.
    if (target->FindExisting(newName, &existing)) {
        struct statx existingSt;
        if (Sys().Statx(targetFolder->Get(), existing.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &existingSt) != 0) {
            return StatusFromErrno(errno);
        }
        if (KeyOf(existingSt) == KeyOf(st)) {
            // For a file a.txt, the new name a.txt ends here, while A.txt finds a.txt, the item
            // itself, and goes on to the rename.
            if (existing == newName) {
                return STATUS_SUCCESS;  // nothing to do
            }
            // A change of case only: the existing entry is the item itself.
        } else {
            if (!info.ReplaceIfExists) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
            dosinfo::DosInfo dos;
            ReadDosInfo(targetFolder->Get(), existing.c_str(), existingSt, &dos);
            // A folder, an item that is open and a read-only item are not replaced, even when the
            // caller asks for replacement.
            if (S_ISDIR(existingSt.stx_mode) || HasOpens(KeyOf(existingSt)) ||
                (dos.mHasAttributes && (dos.mAttributes & FILE_ATTRIBUTE_READONLY))) {
                return STATUS_ACCESS_DENIED;
            }
            // A path-only open is enough for the index and the check of rights, and needs no right
            // to read the item.
            const int existingFd = Sys().OpenAt2(targetFolder->Get(), existing.c_str(),
                                                 O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, kResolveBeneath);
            if (existingFd >= 0) {
                Fd owner(existingFd);
                // Read while the item still has its name; the depot entry is looked up by this
                // index after the rename.
                FileIndexOf(existingFd, &replacedIndex, nullptr);
                // Replacing is deleting what was there.
                if (!CallerMayDelete(existingFd, existingSt, targetFolder->Get())) {
                    return STATUS_ACCESS_DENIED;
                }
            } else if (CallerImpersonates()) {
                // Without a descriptor the right to delete cannot be checked, so a caller acting
                // under another identity is refused.
                return STATUS_ACCESS_DENIED;
            }
            if (Sys().UnlinkAt(targetFolder->Get(), existing.c_str(), 0) != 0) {
                return StatusFromErrno(errno);
            }
            target->Removed(existing);
            // From the statx taken before the unlink: 1 means that the removed name was the last,
            // while with 2 the streams still belong to the other name.
            replacedLastLink = existingSt.stx_nlink <= 1;
            replacedKey = KeyOf(existingSt);
        }
    }
    // RENAME_NOREPLACE keeps an entry that another program has put there since the search from
    // being overwritten; it comes back as a collision.
    if (Sys().RenameAt2(sourceFolder->Get(), sourceName.c_str(), targetFolder->Get(), newName.c_str(),
                        1 /*RENAME_NOREPLACE*/) != 0) {
        return errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : StatusFromErrno(errno);
    }
    source->Removed(sourceName);
    target->Added(newName);
    // No volume is passed, so the node keeps its own: the target has the same device, and a full
    // path was checked to lie in the same volume.
    SetNodeLocation(*object.mNode, targetFolder, newName, nullptr);
    if (S_ISDIR(st.stx_mode)) {
        // The folder and everything beneath it lie elsewhere now.
        ForgetFolderProofs();
    }
    if (S_ISDIR(st.stx_mode) && !sameFolder && object.mVolume) {
        // A folder moved elsewhere (perhaps out of the volume) is opened
        // afresh when next asked for, rather than kept open here.
        ForgetCachedFolder(*object.mVolume, NodeIndex(*object.mNode, fd));
    }
    // Other names of the replaced file would still need its DOS information and streams, so both
    // go only with its last link.
    if (replacedLastLink) {
        ForgetDosInfo(replacedKey);
        RemoveDepotEntry(object.mVolume, replacedIndex);
    }
    // Files remember the folder the server last put them in.
    if (object.mVolume && S_ISREG(st.stx_mode) && !sameFolder) {
        RecordParentHint(fd, targetFolder->Get());
    }
    return STATUS_SUCCESS;
}

// Cuts or extends the item to `size`. Either of the two write rights will do, and a stream is
// handled by its own code.
NTSTATUS SetEndOfFile(FileObject& object, LONGLONG size) {
    if (size < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!(object.mGranted & (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
        return STATUS_ACCESS_DENIED;
    }
    if (object.mKind == ObjectKind::Stream) {
        return StreamSetSize(object, static_cast<std::uint64_t>(size));
    }
    // A path-only descriptor cannot be used to change a file's length, so it is refused here.
    if (object.mKind != ObjectKind::File || object.mPathOnly) {
        return STATUS_INVALID_PARAMETER;
    }
    // Growing the file makes the new part read as zeros; the handle's position is not changed.
    return Sys().FTruncate(object.mFd->Get(), static_cast<off_t>(size)) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
}

// For records of fixed size, tested before the buffer is used as one. Records that end in a name
// are measured up to that name instead.
template <typename Record>
bool Fits(ULONG length) {
    return length >= sizeof(Record);
}

}  // namespace

}  // namespace ntlayer

using namespace ntlayer;

// The answer goes to both the return value and the status block, except when a needed pointer is
// null: then the block is left as it was. Each case checks the length before it writes, and sets
// `information` without regard to failure, as the end of the method sorts that out.
NTSTATUS NtQueryInformationFile(HANDLE FileHandle, IO_STATUS_BLOCK* IoStatusBlock, void* FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    if (IoStatusBlock == nullptr || (FileInformation == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    IoStatusBlock->Information = 0;
    ObjectRef object = LookupHandle(FileHandle);
    if (!object) {
        return IoStatusBlock->Status = STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    switch (FileInformationClass) {
    case FileBasicInformation:
        if (!Fits<FILE_BASIC_INFORMATION>(Length)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        status = QueryBasic(*object, static_cast<FILE_BASIC_INFORMATION*>(FileInformation));
        information = sizeof(FILE_BASIC_INFORMATION);
        break;
    case FileStandardInformation:
        if (!Fits<FILE_STANDARD_INFORMATION>(Length)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        status = QueryStandard(*object, static_cast<FILE_STANDARD_INFORMATION*>(FileInformation));
        information = sizeof(FILE_STANDARD_INFORMATION);
        break;
    case FileInternalInformation: {
        if (!Fits<FILE_INTERNAL_INFORMATION>(Length)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        std::uint64_t index = object->mNode->mIndex.load(std::memory_order_acquire);
        if (index == 0) {
            // Done here rather than through NodeIndex because the caller needs the status of a
            // failed read.
            status = FileIndexOf(object->mFd->Get(), &index, nullptr);
            if (status == STATUS_SUCCESS) {
                object->mNode->mIndex.store(index, std::memory_order_release);
                // The open's statx is of the item the descriptor holds: the
                // next open of it by name takes the index from there.
                if (object->mFreshScope != 0 && object->mVolume) {
                    KeepFileIndex(object->mFreshStat, index);
                }
            }
        }
        if (status == STATUS_SUCCESS) {
            // Comes after the index is known, and only then: a file that cannot be opened by index
            // has no use for the hint.
            RememberWhereFileLies(*object);
        }
        static_cast<FILE_INTERNAL_INFORMATION*>(FileInformation)->IndexNumber = static_cast<LONGLONG>(index);
        information = sizeof(FILE_INTERNAL_INFORMATION);
        break;
    }
    case FileAccessInformation:
        if (!Fits<FILE_ACCESS_INFORMATION>(Length)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        static_cast<FILE_ACCESS_INFORMATION*>(FileInformation)->AccessFlags = object->mGranted;
        information = sizeof(FILE_ACCESS_INFORMATION);
        break;
    case FilePositionInformation: {
        if (!Fits<FILE_POSITION_INFORMATION>(Length)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        // The lock keeps the position from changing while it is read.
        std::lock_guard<std::mutex> lock(object->mPositionLock);
        static_cast<FILE_POSITION_INFORMATION*>(FileInformation)->CurrentByteOffset =
            static_cast<LONGLONG>(object->mPosition);
        information = sizeof(FILE_POSITION_INFORMATION);
        break;
    }
    case FileNameInformation:
        // Only the part before the name must fit. A longer name is cut by QueryName and reported
        // as an overflow.
        if (Length < offsetof(FILE_NAME_INFORMATION, FileName)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        status = QueryName(*object, FileInformation, Length, &information);
        break;
    // Needs no least length, since every record is measured before it is written. A buffer too
    // small for the first one gives an overflow with 0 bytes.
    case FileStreamInformation:
        status = QueryStreams(*object, FileInformation, Length, &information);
        break;
    default:
        status = STATUS_INVALID_INFO_CLASS;
        break;
    }
    IoStatusBlock->Status = status;
    // STATUS_BUFFER_OVERFLOW is a warning and fails NT_SUCCESS, yet the buffer holds data then, so
    // its byte count must be kept. After any other failure the count is 0.
    IoStatusBlock->Information = (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) ? information : 0;
    return status;
}

// Answers two questions from a single statx, for callers that need both the basic information and
// the streams of an item.
NTSTATUS QueryBasicAndStreams(HANDLE FileHandle, FILE_BASIC_INFORMATION* Basic, void* Streams, ULONG Length,
                              ULONG_PTR* Information) {
    if (Basic == nullptr || Information == nullptr || (Streams == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    *Information = 0;
    ObjectRef object = LookupHandle(FileHandle);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    struct statx st;
    // The statx kept by the open is given out once, and only within the scope it was read in. Any
    // other call reads the item afresh.
    const NTSTATUS status = TakeFreshStat(*object, &st) ? STATUS_SUCCESS : StatObject(*object, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    FillBasic(*object, st, Basic);
    // For a folder the streams are not listed: *Information stays 0 and only Basic is filled.
    if (S_ISDIR(st.stx_mode)) {
        return STATUS_SUCCESS;
    }
    // Basic is already filled here, so it can be used even when the list of streams is cut.
    return StreamRecords(*object, st, Streams, Length, Information);
}

// Unlike the query, this refuses a null buffer even with a length of 0. Each case checks the
// length before it reads the record, and Information stays 0 on success as well.
NTSTATUS NtSetInformationFile(HANDLE FileHandle, IO_STATUS_BLOCK* IoStatusBlock, void* FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    if (IoStatusBlock == nullptr || FileInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IoStatusBlock->Information = 0;
    ObjectRef object = LookupHandle(FileHandle);
    if (!object) {
        return IoStatusBlock->Status = STATUS_INVALID_HANDLE;
    }
    NTSTATUS status;
    switch (FileInformationClass) {
    case FileBasicInformation:
        status = Fits<FILE_BASIC_INFORMATION>(Length)
                     ? SetBasic(*object, *static_cast<const FILE_BASIC_INFORMATION*>(FileInformation))
                     : STATUS_INFO_LENGTH_MISMATCH;
        break;
    case FileRenameInformation: {
        const auto* info = static_cast<const FILE_RENAME_INFORMATION*>(FileInformation);
        // The name must lie inside the record the caller handed over.
        if (Length < offsetof(FILE_RENAME_INFORMATION, FileName) ||
            info->FileNameLength > Length - offsetof(FILE_RENAME_INFORMATION, FileName) ||
            (info->FileNameLength & 1) != 0 || info->FileNameLength == 0) {
            // The first test ensures that the subtraction in the second cannot wrap. An odd length
            // would split a UTF-16 unit, and an empty name names nothing.
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = Rename(*object, *info);
        break;
    }
    case FileDispositionInformation:
        // The plain form has no flag for it, so the name goes with the last handle.
        status = Length >= sizeof(FILE_DISPOSITION_INFORMATION)
                     ? SetDisposition(*object, static_cast<const FILE_DISPOSITION_INFORMATION*>(FileInformation)->DeleteFile != 0, false)
                     : STATUS_INFO_LENGTH_MISMATCH;
        break;
    case FileDispositionInformationEx: {
        if (!Fits<FILE_DISPOSITION_INFORMATION_EX>(Length)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        const ULONG flags = static_cast<const FILE_DISPOSITION_INFORMATION_EX*>(FileInformation)->Flags;
        // A flag that is not handled here is refused rather than passed over, so a caller never
        // believes it took effect. Flags of 0 take an earlier mark back.
        if ((flags & ~(FILE_DISPOSITION_DELETE | FILE_DISPOSITION_POSIX_SEMANTICS)) != 0) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = SetDisposition(*object, (flags & FILE_DISPOSITION_DELETE) != 0,
                                (flags & FILE_DISPOSITION_POSIX_SEMANTICS) != 0);
        break;
    }
    case FilePositionInformation: {
        if (!Fits<FILE_POSITION_INFORMATION>(Length)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        const LONGLONG position = static_cast<const FILE_POSITION_INFORMATION*>(FileInformation)->CurrentByteOffset;
        if (position < 0) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        // Taken only after the value has been checked; it guards the same field that the query
        // reads.
        std::lock_guard<std::mutex> lock(object->mPositionLock);
        object->mPosition = static_cast<std::uint64_t>(position);
        status = STATUS_SUCCESS;
        break;
    }
    case FileEndOfFileInformation:
        status = Fits<FILE_END_OF_FILE_INFORMATION>(Length)
                     ? SetEndOfFile(*object, static_cast<const FILE_END_OF_FILE_INFORMATION*>(FileInformation)->EndOfFile)
                     : STATUS_INFO_LENGTH_MISMATCH;
        break;
    // Some classes can be queried but not set, such as FileInternalInformation and
    // FileStreamInformation; they end here.
    default:
        status = STATUS_INVALID_INFO_CLASS;
        break;
    }
    return IoStatusBlock->Status = status;
}
