// The stream store: named streams of files and folders in two tiers.
//
// Small streams are extended attributes "user.DosStream.<name>:$DATA" whose
// value is the stream followed by one NUL byte (as SMB servers store them,
// so the same tree can be shared both ways). A stream that grows past
// kXattrStreamLimit, or that the file system refuses as an attribute, moves
// to the volume's stream depot:
//
//   <volume root>/.qvnt-streams/<last two hex digits of the index>/<index as 16 hex digits>/<stream>
//
// and moves back when it is cut down to the limit. A move writes the new
// copy completely before removing the old one, so a crash leaves either
// tier whole; when both hold a stream, the attribute wins (the depot copy
// is then an older twin and is replaced at the next move).
//
// Access to a stream is decided when it is opened (against the item); the
// store then works with the service's identity, since the depot is private
// to the service. The depot trusts nothing it did not make: each of its
// folders must be the service's and writable by nobody else, a stream's
// file must be a regular file with one link that nobody but its owner may
// use (a hard link planted under a stream's name would otherwise receive
// its data), and new files are created exclusively under a fresh temporary
// name and renamed into place, so nothing that was already there is ever
// written through.
//
// A depot file belongs to the item's owner, so the space a resource fork
// takes is charged to whoever owns the file; only the service reaches it,
// through folders nobody else may enter. A depot stream is written in
// place: a write at an offset is a positioned write (what lies before it
// stays a hole), a new length is a truncation, and the only bytes a move
// carries are those of the attribute, which is never larger than the
// attribute limit; so no request costs more memory than its own data.
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <set>

namespace ntlayer {

namespace {

constexpr int kDepotOpenFlags = O_CLOEXEC | O_NOFOLLOW;
constexpr ACCESS_MASK kStreamWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;

std::string IndexFolderName(std::uint64_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(index));
    return name;
}

std::string BucketName(std::uint64_t index) {
    char name[8];
    std::snprintf(name, sizeof name, "%02x", static_cast<unsigned>(index & 0xFF));
    return name;
}

// Whether an item of the depot is the service's own: `regularFile` asks
// for a file with a single link that only its owner may use (it belongs
// to the item's owner, and nobody else can place one in the service's
// folders), otherwise a folder of the service that nobody else may write.
bool IsTrustedDepotItem(const struct statx& st, bool regularFile) {
    if (regularFile) {
        return S_ISREG(st.stx_mode) && st.stx_nlink == 1 && (st.stx_mode & 077) == 0;
    }
    return st.stx_uid == ServiceFileUid() && S_ISDIR(st.stx_mode) && (st.stx_mode & 022) == 0;
}

// Opens (and with `create`, makes) one folder of the depot beneath `parent`.
// A folder the service cannot trust is refused (EACCES).
int OpenDepotFolder(int parent, const std::string& name, bool create) {
    int fd = Sys().OpenAt2(parent, name.c_str(), O_PATH | O_DIRECTORY | kDepotOpenFlags, 0, kResolveBeneath);
    if (fd < 0 && errno == ENOENT && create) {
        if (Sys().MkdirAt(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            return -1;
        }
        fd = Sys().OpenAt2(parent, name.c_str(), O_PATH | O_DIRECTORY | kDepotOpenFlags, 0, kResolveBeneath);
    }
    if (fd < 0) {
        return -1;
    }
    struct statx st;
    if (StatFd(fd, &st) != STATUS_SUCCESS || !IsTrustedDepotItem(st, false)) {
        Sys().Close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Opens a stream's file in an item's depot folder for reading and writing;
// -1 when it is missing or not one the service made.
int OpenDepotFile(int folder, const std::string& fileName) {
    const int fd = Sys().OpenAt2(folder, fileName.c_str(), O_RDWR | kDepotOpenFlags, 0, kResolveBeneath);
    if (fd < 0) {
        return -1;
    }
    struct statx st;
    if (StatFd(fd, &st) != STATUS_SUCCESS || !IsTrustedDepotItem(st, true)) {
        Sys().Close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// A temporary name no one can have prepared: ".tmp-" and 16 random hex
// digits. The file is made with O_EXCL, so a name that exists is never used.
int CreateDepotTemporary(int folder, std::string* name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return -1;
        }
        char text[40];
        std::snprintf(text, sizeof text, ".tmp-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                      random[3], random[4], random[5], random[6], random[7]);
        const int fd = Sys().OpenAt2(folder, text, O_CREAT | O_EXCL | O_RDWR | kDepotOpenFlags, 0600, kResolveBeneath);
        if (fd >= 0 || errno != EEXIST) {
            *name = text;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

std::atomic<std::uint32_t>& BucketState(VolumeRoot& volume, std::uint64_t index) {
    return volume.mDepotBuckets[index % VolumeRoot::kDepotBuckets];
}

// A bucket was made (or the depot was found gone): what was known missing
// must be looked at again.
void ForgetMissingBucket(std::atomic<std::uint32_t>& state) {
    std::uint32_t seen = state.load();
    while (!state.compare_exchange_weak(seen, ((seen >> 1) + 1) << 1)) {
    }
}

void ForgetMissingBuckets(VolumeRoot& volume) {
    for (auto& state : volume.mDepotBuckets) {
        ForgetMissingBucket(state);
    }
}

// Whether the item's bucket was found missing and none was made since, or
// the depot itself was: then there is nothing on disk to look at, and no
// identity to switch for the look.
bool BucketKnownMissing(VolumeRoot& volume, std::uint64_t index) {
    return volume.mDepotMissing.load() || (BucketState(volume, index).load() & 1U) != 0;
}

// Opens an item's bucket without making it; a bucket known missing is not
// looked for again until the server makes one.
int OpenExistingBucket(VolumeRoot& volume, int depot, std::uint64_t index) {
    std::atomic<std::uint32_t>& state = BucketState(volume, index);
    std::uint32_t seen = state.load();
    if (seen & 1U) {
        errno = ENOENT;
        return -1;
    }
    const int bucket = OpenDepotFolder(depot, BucketName(index), false);
    if (bucket < 0 && errno == ENOENT) {
        state.compare_exchange_strong(seen, seen | 1U);  // fails when one was made meanwhile
        errno = ENOENT;
    }
    return bucket;
}

// The volume's depot folder, from the volume's cache when it was opened
// before. `stale` drops a cached one first (it was found deleted). Null
// with errno set when it is missing (and not to be made) or untrusted.
// A depot found missing stays missing until `create` makes it: only the
// server makes it, and always through here.
FdRef DepotRoot(VolumeRoot& volume, bool create, bool stale = false) {
    std::lock_guard<std::mutex> lock(volume.mDepotFdLock);
    if (stale) {
        volume.mDepotFd.reset();
        ForgetMissingBuckets(volume);
    }
    if (!volume.mDepotFd) {
        if (volume.mDepotMissing && !create) {
            errno = ENOENT;
            return nullptr;
        }
        const int depot = OpenDepotFolder(volume.mRoot->Get(), kDepotFolderDiskName, create);
        if (depot < 0) {
            volume.mDepotMissing = errno == ENOENT;
            return nullptr;
        }
        volume.mDepotFd = MakeFd(depot);
        volume.mDepotMissing = false;
    }
    return volume.mDepotFd;
}

// The depot folder of one item. Caller runs as the service.
NTSTATUS ItemDepotFolder(const VolumeRef& volume, std::uint64_t index, bool create, FdRef* out) {
    if (!volume || index == 0) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::unique_lock<std::mutex> lock(volume->mDepotLock, std::defer_lock);
    if (create) {
        lock.lock();
    }
    FdRef depot = DepotRoot(*volume, create);
    if (!depot) {
        return StatusFromErrno(errno);
    }
    int bucket = create ? OpenDepotFolder(depot->Get(), BucketName(index), true)
                        : OpenExistingBucket(*volume, depot->Get(), index);
    if (bucket < 0 && errno == ENOENT && create) {
        // Making a folder in a deleted depot fails: the depot was removed
        // behind the server's back, and a new one is made.
        depot = DepotRoot(*volume, create, true);
        if (!depot) {
            return StatusFromErrno(errno);
        }
        bucket = OpenDepotFolder(depot->Get(), BucketName(index), create);
    }
    if (bucket < 0) {
        return StatusFromErrno(errno);
    }
    if (create) {
        ForgetMissingBucket(BucketState(*volume, index));
    }
    Fd bucketOwner(bucket);
    const int item = OpenDepotFolder(bucket, IndexFolderName(index), create);
    if (item < 0) {
        return StatusFromErrno(errno);
    }
    *out = MakeFd(item);
    return STATUS_SUCCESS;
}

// The value of an attribute stream, without its NUL. Most such streams are
// small (an AFP info record is 60 bytes): the first read goes into a buffer
// of that order, and the size is asked for only when the value is larger.
NTSTATUS ReadXattrStream(int itemFd, const std::string& attribute, std::string* data) {
    constexpr std::size_t kFirstRead = 512;
    data->resize(kFirstRead);
    ssize_t got = Sys().GetXattr(itemFd, "", attribute.c_str(), data->data(), data->size());
    for (int attempt = 0; got < 0 && errno == ERANGE; ++attempt) {
        if (attempt == 4) {
            return STATUS_SHARING_VIOLATION;  // keeps growing in between
        }
        const ssize_t size = Sys().GetXattr(itemFd, "", attribute.c_str(), nullptr, 0);
        if (size < 0) {
            got = size;
            break;
        }
        data->resize(static_cast<std::size_t>(size));
        got = Sys().GetXattr(itemFd, "", attribute.c_str(), data->data(), data->size());
    }
    if (got < 0) {
        return errno == ENODATA ? STATUS_FILE_DELETED : StatusFromErrno(errno);
    }
    data->resize(static_cast<std::size_t>(got));
    if (!data->empty() && data->back() == '\0') {
        data->pop_back();
    }
    return STATUS_SUCCESS;
}

int WriteXattrStream(int itemFd, const std::string& attribute, const std::string& data, int flags) {
    std::string value = data;
    value.push_back('\0');
    return Sys().SetXattr(itemFd, "", attribute.c_str(), value.data(), value.size(), flags);
}

std::uint64_t XattrStreamSize(ssize_t valueLength) {
    return valueLength > 0 ? static_cast<std::uint64_t>(valueLength - 1) : 0;
}

// Names of the item's attribute streams.
std::vector<std::string> ListXattrStreams(int itemFd) {
    std::vector<std::string> names;
    // Most items hold a few short attributes: one call reads them into a
    // buffer of that size; a longer list is sized first.
    std::string list(1024, '\0');
    const ssize_t first = Sys().ListXattr(itemFd, "", list.data(), list.size());
    if (first >= 0) {
        list.resize(static_cast<std::size_t>(first));
    } else if (errno != ERANGE) {
        return names;
    }
    bool read = first >= 0;
    for (int attempt = 0; !read && attempt < 4; ++attempt) {
        const ssize_t size = Sys().ListXattr(itemFd, "", nullptr, 0);
        if (size <= 0) {
            return names;
        }
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = Sys().ListXattr(itemFd, "", list.data(), list.size());
        if (got < 0 && errno == ERANGE) {
            continue;
        }
        if (got < 0) {
            return names;
        }
        list.resize(static_cast<std::size_t>(got));
        read = true;
    }
    if (!read) {
        return names;
    }
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find('\0', start);
        const std::string_view attribute(list.data() + start, (end == std::string::npos ? list.size() : end) - start);
        std::string_view stream;
        if (ntnames::StreamNameFromAttribute(attribute, &stream)) {
            names.emplace_back(stream);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return names;
}

// The stream name a depot file holds: decoded from an escaped file name,
// or read from the attribute of a hashed one (and checked against it).
bool StreamNameOfDepotFile(int folder, const char* fileName, std::string* streamName) {
    if (!ntnames::IsHashedDepotFileName(fileName)) {
        return ntnames::StreamNameFromDepotFile(fileName, streamName);
    }
    char value[ntnames::kMaxStreamNameBytes + 1];
    const ssize_t length = Sys().GetXattr(folder, fileName, ntnames::kDepotStreamNameAttribute, value, sizeof value);
    if (length <= 0 || static_cast<std::size_t>(length) > ntnames::kMaxStreamNameBytes) {
        return false;
    }
    streamName->assign(value, static_cast<std::size_t>(length));
    return ntnames::DepotFileName(*streamName) == fileName;
}

// Entries of a depot folder: (stream name, file name). Entries that are not
// the service's own single-link files are left out.
std::vector<std::pair<std::string, std::string>> ListDepotFolder(int folder) {
    std::vector<std::pair<std::string, std::string>> entries;
    const int listFd = Sys().OpenAt(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listFd < 0) {
        return entries;
    }
    Fd owner(listFd);
    std::vector<char> buffer(16384);
    for (;;) {
        const long length = Sys().GetDents64(listFd, buffer.data(), buffer.size());
        if (length <= 0) {
            break;
        }
        for (long offset = 0; offset < length;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
            offset += record->d_reclen;
            std::string stream;
            struct statx st;
            if (StreamNameOfDepotFile(folder, record->d_name, &stream) &&
                Sys().Statx(folder, record->d_name, AT_SYMLINK_NOFOLLOW, kStatxMask, &st) == 0 &&
                IsTrustedDepotItem(st, true)) {
                entries.emplace_back(std::move(stream), record->d_name);
            }
        }
    }
    return entries;
}

// Finds a stream by name ignoring case among `names`.
bool FindFolded(const std::vector<std::string>& names, const std::string& name, std::string* actual) {
    const std::string key = ntnames::FoldKey(name);
    for (const auto& candidate : names) {
        if (candidate == name || ntnames::FoldKey(candidate) == key) {
            *actual = candidate;
            return true;
        }
    }
    return false;
}

// Writes `data` (the attribute's bytes, never more than the attribute
// limit) as the depot copy of a stream, owned by the item's owner, and
// drops the attribute. Caller runs as the service and holds the stream's
// lock; a larger write or length is applied to the depot file afterwards.
NTSTATUS MoveToDepot(FileObject& object, StreamState& stream, const std::string& data) {
    const std::string fileName = ntnames::DepotFileName(stream.mName);
    if (!object.mVolume || fileName.empty()) {
        return object.mVolume ? STATUS_OBJECT_NAME_INVALID : STATUS_DISK_FULL;
    }
    const std::uint64_t index = NodeIndex(*object.mNode, object.mFd->Get());
    FdRef folder;
    NTSTATUS status = ItemDepotFolder(object.mVolume, index, true, &folder);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    std::string temporary;
    const int fd = CreateDepotTemporary(folder->Get(), &temporary);
    if (fd < 0) {
        return StatusFromErrno(errno);
    }
    FdRef depotFd = MakeFd(fd);
    auto fail = [&](NTSTATUS failure) {
        Sys().UnlinkAt(folder->Get(), temporary.c_str(), 0);
        return failure;
    };
    struct statx item;
    if (StatFd(object.mFd->Get(), &item) != STATUS_SUCCESS || fchown(fd, item.stx_uid, item.stx_gid) != 0) {
        return fail(StatusFromErrno(errno));
    }
    const TransferOutcome written = WriteFull(fd, data.data(), data.size(), 0);
    if (written.mError != 0) {
        return fail(StatusFromErrno(written.mError));
    }
    if (ntnames::IsHashedDepotFileName(fileName) &&
        Sys().SetXattr(fd, "", ntnames::kDepotStreamNameAttribute, stream.mName.data(), stream.mName.size(), 0) != 0) {
        return fail(StatusFromErrno(errno));
    }
    if (Sys().FSync(fd) != 0 ||
        Sys().RenameAt2(folder->Get(), temporary.c_str(), folder->Get(), fileName.c_str(), 0) != 0) {
        return fail(StatusFromErrno(errno));
    }
    const std::string attribute = ntnames::StreamAttributeName(stream.mName);
    if (Sys().RemoveXattr(object.mFd->Get(), "", attribute.c_str()) != 0 && errno != ENODATA) {
        status = StatusFromErrno(errno);
        Sys().UnlinkAt(folder->Get(), fileName.c_str(), 0);
        return status;
    }
    stream.mInDepot = true;
    stream.mDepotFd = std::move(depotFd);
    return STATUS_SUCCESS;
}

// Brings a depot stream of `size` bytes back into an attribute; leaves it
// where it is when the file system refuses. Caller runs as the service.
NTSTATUS MoveToAttribute(FileObject& object, StreamState& stream, std::uint64_t size) {
    std::string data(static_cast<std::size_t>(size), '\0');
    // Shorter than asked: the rest reads as zeros.
    const TransferOutcome got = ReadFull(stream.mDepotFd->Get(), data.data(), data.size(), 0);
    if (got.mError != 0) {
        return StatusFromErrno(got.mError);
    }
    const std::string attribute = ntnames::StreamAttributeName(stream.mName);
    if (WriteXattrStream(object.mFd->Get(), attribute, data, 0) != 0) {
        if (errno == E2BIG || errno == ENOSPC) {
            return Sys().FTruncate(stream.mDepotFd->Get(), static_cast<off_t>(size)) == 0 ? STATUS_SUCCESS
                                                                                         : StatusFromErrno(errno);
        }
        return StatusFromErrno(errno);
    }
    FdRef folder;
    const std::uint64_t index = NodeIndex(*object.mNode, object.mFd->Get());
    if (ItemDepotFolder(object.mVolume, index, false, &folder) == STATUS_SUCCESS) {
        Sys().UnlinkAt(folder->Get(), ntnames::DepotFileName(stream.mName).c_str(), 0);
    }
    stream.mInDepot = false;
    stream.mDepotFd.reset();
    return STATUS_SUCCESS;
}

// Finds an existing stream. Caller runs as the service.
bool FindStream(FileObject& object, const std::string& name, StreamState* found) {
    const int itemFd = object.mFd->Get();
    if (Sys().GetXattr(itemFd, "", ntnames::StreamAttributeName(name).c_str(), nullptr, 0) >= 0) {
        found->mName = name;
        found->mInDepot = false;
        return true;
    }
    std::string actual;
    if (FindFolded(ListXattrStreams(itemFd), name, &actual)) {
        found->mName = actual;
        found->mInDepot = false;
        return true;
    }
    if (!object.mVolume) {
        return false;
    }
    FdRef folder;
    if (ItemDepotFolder(object.mVolume, NodeIndex(*object.mNode, itemFd), false, &folder) != STATUS_SUCCESS) {
        return false;
    }
    std::vector<std::string> names;
    for (auto& entry : ListDepotFolder(folder->Get())) {
        names.push_back(std::move(entry.first));
    }
    if (!FindFolded(names, name, &actual)) {
        return false;
    }
    const int fd = OpenDepotFile(folder->Get(), ntnames::DepotFileName(actual));
    if (fd < 0) {
        return false;
    }
    found->mName = actual;
    found->mInDepot = true;
    found->mDepotFd = MakeFd(fd);
    return true;
}

NTSTATUS TruncateDepotStream(StreamState& stream, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return STATUS_DISK_FULL;
    }
    return Sys().FTruncate(stream.mDepotFd->Get(), static_cast<off_t>(size)) == 0 ? STATUS_SUCCESS
                                                                                 : StatusFromErrno(errno);
}

// Writes into a depot stream in place: the bytes before `offset` that were
// never written stay a hole.
NTSTATUS WriteDepotStream(StreamState& stream, std::uint64_t offset, const void* buffer, std::size_t length) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - length) {
        return STATUS_DISK_FULL;
    }
    const TransferOutcome written = WriteFull(stream.mDepotFd->Get(), buffer, length, static_cast<off_t>(offset));
    return written.mError != 0 ? StatusFromErrno(written.mError) : STATUS_SUCCESS;
}

NTSTATUS SetSizeLocked(FileObject& object, StreamState& stream, std::uint64_t size) {
    if (stream.mInDepot) {
        if (size <= kXattrStreamLimit) {
            return MoveToAttribute(object, stream, size);
        }
        return TruncateDepotStream(stream, size);
    }
    const std::string attribute = ntnames::StreamAttributeName(stream.mName);
    std::string data;
    NTSTATUS status = ReadXattrStream(object.mFd->Get(), attribute, &data);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (size > kXattrStreamLimit) {
        status = MoveToDepot(object, stream, data);
        return status != STATUS_SUCCESS ? status : TruncateDepotStream(stream, size);
    }
    data.resize(static_cast<std::size_t>(size), '\0');
    if (WriteXattrStream(object.mFd->Get(), attribute, data, XATTR_REPLACE) != 0) {
        return (errno == E2BIG || errno == ENOSPC) ? MoveToDepot(object, stream, data)
                                                   : (errno == ENODATA ? STATUS_FILE_DELETED : StatusFromErrno(errno));
    }
    return STATUS_SUCCESS;
}

// Makes a new, empty stream: as the caller, as a new file would be, so
// that the kernel decides whether the caller may add to the item. Caller
// holds the stream's lock.
NTSTATUS CreateStreamLocked(FileObject& object, StreamState& stream, const std::string& name) {
    stream.mName = name;
    stream.mInDepot = false;
    stream.mAbsent = false;
    if (WriteXattrStream(object.mFd->Get(), ntnames::StreamAttributeName(name), std::string(), XATTR_CREATE) != 0 &&
        errno != EEXIST) {
        // No room left among the item's attributes: the depot holds it.
        const int error = errno;
        StServiceFileIdentity service;
        const NTSTATUS status =
            (error == ENOSPC || error == E2BIG) ? MoveToDepot(object, stream, std::string()) : StatusFromErrno(error);
        if (status != STATUS_SUCCESS) {
            stream.mAbsent = true;  // still nothing on disk
            return status;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

bool ItemHasDepotFolder(const VolumeRef& volume, std::uint64_t index) {
    if (!volume || index == 0 || BucketKnownMissing(*volume, index)) {
        return false;
    }
    StServiceFileIdentity service;
    FdRef folder;
    return ItemDepotFolder(volume, index, false, &folder) == STATUS_SUCCESS;
}

NTSTATUS ListStreams(int itemFd, const VolumeRef& volume, std::uint64_t index, std::vector<StreamEntry>* out,
                     const struct statx* itemSt) {
    out->clear();
    // The service's file identity only for what is read from disk: a kept
    // listing of an item without a depot bucket reads nothing.
    std::optional<StServiceFileIdentity> service;
    if (itemSt == nullptr || !FindKeptAttributeStreams(*itemSt, out)) {
        service.emplace();
        // The time the listing begins, not the time it ends: a change made
        // while it ran, or just after, must not be hidden behind it.
        struct timespec lookedAt {};
        const bool keepable = itemSt != nullptr && clock_gettime(CLOCK_REALTIME, &lookedAt) == 0;
        for (const auto& name : ListXattrStreams(itemFd)) {
            const ssize_t length = Sys().GetXattr(itemFd, "", ntnames::StreamAttributeName(name).c_str(), nullptr, 0);
            if (length < 0) {
                continue;  // removed while listing
            }
            StreamEntry entry;
            entry.mName = name;
            entry.mSize = XattrStreamSize(length);
            entry.mAllocation = (entry.mSize + 7) & ~static_cast<std::uint64_t>(7);
            out->push_back(std::move(entry));
        }
        if (keepable) {
            KeepAttributeStreams(*itemSt, *out, lookedAt);
        }
    }
    std::set<std::string> seen;
    for (const auto& entry : *out) {
        seen.insert(ntnames::FoldKey(entry.mName));
    }
    if (!volume || index == 0 || BucketKnownMissing(*volume, index)) {
        return STATUS_SUCCESS;
    }
    if (!service) {
        service.emplace();
    }
    FdRef folder;
    if (ItemDepotFolder(volume, index, false, &folder) == STATUS_SUCCESS) {
        for (const auto& [name, fileName] : ListDepotFolder(folder->Get())) {
            if (!seen.insert(ntnames::FoldKey(name)).second) {
                continue;  // an older twin of an attribute stream
            }
            struct statx st;
            if (Sys().Statx(folder->Get(), fileName.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0) {
                continue;
            }
            StreamEntry entry;
            entry.mName = name;
            entry.mSize = st.stx_size;
            entry.mAllocation = st.stx_blocks * 512;
            out->push_back(std::move(entry));
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenStream(FileObject& object, const std::string& name, ULONG disposition, bool* created) {
    *created = false;
    NodeState& node = *object.mNode;
    const std::string key = ntnames::FoldKey(name);
    if (object.mVolume) {
        NodeIndex(node, object.mFd->Get());  // before taking the node's lock
    }
    std::lock_guard<std::mutex> nodeLock(node.mLock);
    StreamRef stream;
    auto it = node.mStreams.find(key);
    if (it != node.mStreams.end()) {
        stream = it->second.lock();
    }
    const bool known = stream != nullptr;
    if (!known) {
        stream = std::make_shared<StreamState>();
    }
    std::lock_guard<std::mutex> streamLock(stream->mLock);
    bool exists = known && !stream->mAbsent;
    if (!exists) {
        StServiceFileIdentity service;
        exists = FindStream(object, name, stream.get());
    }
    if (exists) {
        stream->mAbsent = false;
        switch (disposition) {
        case FILE_CREATE: return STATUS_OBJECT_NAME_COLLISION;
        case FILE_SUPERSEDE:
        case FILE_OVERWRITE:
        case FILE_OVERWRITE_IF: {
            StServiceFileIdentity service;
            const NTSTATUS status = SetSizeLocked(object, *stream, 0);
            if (status != STATUS_SUCCESS) {
                return status;
            }
            break;
        }
        default: break;
        }
    } else if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    } else if (disposition == FILE_OPEN_IF && (object.mGranted & kStreamWriteRights) == 0) {
        // Opened only to be read: a missing stream reads as empty and
        // nothing is written, so that looking at an item never changes it
        // (nor needs the right to). A writer's open makes it, for all.
        stream->mName = name;
        stream->mInDepot = false;
        stream->mAbsent = true;
    } else {
        const NTSTATUS status = CreateStreamLocked(object, *stream, name);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        *created = true;
    }
    node.mStreams[key] = stream;
    ++stream->mHandles;
    object.mStream = stream;
    return STATUS_SUCCESS;
}

void CloseStream(FileObject& object) {
    // A copy: another thread may still be reading through this handle.
    StreamRef stream = object.mStream;
    if (!stream) {
        return;
    }
    std::lock_guard<std::mutex> lock(stream->mLock);
    if (object.mDeleteOnClose) {
        stream->mDeletePending = true;
    }
    if (--stream->mHandles > 0 || !stream->mDeletePending) {
        return;
    }
    if (stream->mAbsent) {
        stream->mDeletePending = false;  // nothing on disk to remove
        return;
    }
    StServiceFileIdentity service;
    if (stream->mInDepot) {
        FdRef folder;
        if (ItemDepotFolder(object.mVolume, NodeIndex(*object.mNode, object.mFd->Get()), false, &folder) ==
            STATUS_SUCCESS) {
            Sys().UnlinkAt(folder->Get(), ntnames::DepotFileName(stream->mName).c_str(), 0);
        }
        stream->mDepotFd.reset();
    }
    Sys().RemoveXattr(object.mFd->Get(), "", ntnames::StreamAttributeName(stream->mName).c_str());
    stream->mInDepot = false;
    stream->mDeletePending = false;
}

NTSTATUS StreamRead(FileObject& object, std::uint64_t offset, void* buffer, std::size_t length, std::size_t* done) {
    *done = 0;
    StreamState& stream = *object.mStream;
    std::lock_guard<std::mutex> lock(stream.mLock);
    if (stream.mAbsent) {
        return STATUS_SUCCESS;
    }
    if (stream.mInDepot) {
        const TransferOutcome read = ReadFull(stream.mDepotFd->Get(), buffer, length, static_cast<off_t>(offset));
        *done = read.mDone;
        return read.mError != 0 ? StatusFromErrno(read.mError) : STATUS_SUCCESS;
    }
    std::string data;
    NTSTATUS status;
    {
        StServiceFileIdentity service;
        status = ReadXattrStream(object.mFd->Get(), ntnames::StreamAttributeName(stream.mName), &data);
    }
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (offset < data.size()) {
        *done = std::min<std::size_t>(length, data.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, data.data() + offset, *done);
    }
    return STATUS_SUCCESS;
}

NTSTATUS StreamWrite(FileObject& object, std::uint64_t offset, const void* buffer, std::size_t length) {
    StreamState& stream = *object.mStream;
    std::lock_guard<std::mutex> lock(stream.mLock);
    if (stream.mAbsent) {
        const NTSTATUS status = CreateStreamLocked(object, stream, stream.mName);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    if (stream.mInDepot) {
        return WriteDepotStream(stream, offset, buffer, length);
    }
    StServiceFileIdentity service;
    const std::string attribute = ntnames::StreamAttributeName(stream.mName);
    std::string data;
    NTSTATUS status = ReadXattrStream(object.mFd->Get(), attribute, &data);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (offset > kXattrStreamLimit || length > kXattrStreamLimit - offset) {
        // Past the attribute limit: the stream moves as it is, and the
        // write goes into the depot file where it falls.
        status = MoveToDepot(object, stream, data);
        return status != STATUS_SUCCESS ? status : WriteDepotStream(stream, offset, buffer, length);
    }
    const std::uint64_t end = offset + length;
    if (end > data.size()) {
        data.resize(static_cast<std::size_t>(end), '\0');
    }
    std::memcpy(data.data() + offset, buffer, length);
    if (data.size() > kXattrStreamLimit) {
        return MoveToDepot(object, stream, data);
    }
    if (WriteXattrStream(object.mFd->Get(), attribute, data, XATTR_REPLACE) != 0) {
        if (errno == E2BIG || errno == ENOSPC) {
            return MoveToDepot(object, stream, data);
        }
        return errno == ENODATA ? STATUS_FILE_DELETED : StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

NTSTATUS StreamSize(FileObject& object, std::uint64_t* size) {
    StreamState& stream = *object.mStream;
    std::lock_guard<std::mutex> lock(stream.mLock);
    if (stream.mAbsent) {
        *size = 0;
        return STATUS_SUCCESS;
    }
    if (stream.mInDepot) {
        struct statx st;
        const NTSTATUS status = StatFd(stream.mDepotFd->Get(), &st);
        *size = status == STATUS_SUCCESS ? st.stx_size : 0;
        return status;
    }
    StServiceFileIdentity service;
    const ssize_t length =
        Sys().GetXattr(object.mFd->Get(), "", ntnames::StreamAttributeName(stream.mName).c_str(), nullptr, 0);
    if (length < 0) {
        *size = 0;
        return errno == ENODATA ? STATUS_FILE_DELETED : StatusFromErrno(errno);
    }
    *size = XattrStreamSize(length);
    return STATUS_SUCCESS;
}

NTSTATUS StreamSetSize(FileObject& object, std::uint64_t size) {
    StreamState& stream = *object.mStream;
    std::lock_guard<std::mutex> lock(stream.mLock);
    if (stream.mAbsent) {
        const NTSTATUS status = CreateStreamLocked(object, stream, stream.mName);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    StServiceFileIdentity service;
    return SetSizeLocked(object, stream, size);
}

NTSTATUS StreamFlush(FileObject& object) {
    StreamState& stream = *object.mStream;
    std::lock_guard<std::mutex> lock(stream.mLock);
    if (stream.mInDepot && Sys().FSync(stream.mDepotFd->Get()) != 0) {
        return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

NTSTATUS RemoveAllStreams(int itemFd, const VolumeRef& volume, std::uint64_t index) {
    StServiceFileIdentity service;
    for (const auto& name : ListXattrStreams(itemFd)) {
        if (Sys().RemoveXattr(itemFd, "", ntnames::StreamAttributeName(name).c_str()) != 0 && errno != ENODATA) {
            return StatusFromErrno(errno);
        }
    }
    RemoveDepotEntry(volume, index);
    return STATUS_SUCCESS;
}

void RemoveDepotEntry(const VolumeRef& volume, std::uint64_t index) {
    StServiceFileIdentity service;
    FdRef folder;
    if (ItemDepotFolder(volume, index, false, &folder) != STATUS_SUCCESS) {
        return;
    }
    std::vector<std::string> files;
    for (auto& entry : ListDepotFolder(folder->Get())) {
        files.push_back(std::move(entry.second));
    }
    for (const auto& file : files) {
        Sys().UnlinkAt(folder->Get(), file.c_str(), 0);
    }
    // Leftover temporary files of an interrupted move go too.
    const int listFd = Sys().OpenAt(folder->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listFd >= 0) {
        Fd owner(listFd);
        std::vector<char> buffer(8192);
        const long length = Sys().GetDents64(listFd, buffer.data(), buffer.size());
        for (long offset = 0; offset < length;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
            offset += record->d_reclen;
            if (std::strncmp(record->d_name, ".tmp-", 5) == 0) {
                Sys().UnlinkAt(folder->Get(), record->d_name, 0);
            }
        }
    }
    const FdRef depotRef = DepotRoot(*volume, false);
    if (!depotRef) {
        return;
    }
    const int depot = depotRef->Get();
    const int bucketFd = OpenDepotFolder(depot, BucketName(index), false);
    if (bucketFd < 0) {
        return;
    }
    Fd bucketOwner(bucketFd);
    Sys().UnlinkAt(bucketFd, IndexFolderName(index).c_str(), AT_REMOVEDIR);
    Sys().UnlinkAt(depot, BucketName(index).c_str(), AT_REMOVEDIR);  // only when empty
}

}  // namespace ntlayer

using namespace ntlayer;

NTSTATUS QuerySmallStream(HANDLE Item, std::u16string_view Stream, void* Buffer, ULONG Length, ULONG* Read) {
    *Read = 0;
    const ObjectRef object = LookupHandle(Item);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    // Only a handle that holds the item's data open, with the right to read
    // it, reads a stream here: that right is a stream's read right, and the
    // kernel checked it when the data was opened with the caller's identity.
    if ((object->mKind != ObjectKind::File && object->mKind != ObjectKind::Directory) || object->mPathOnly ||
        (object->mGranted & FILE_READ_DATA) == 0) {
        return STATUS_NOT_FOUND;
    }
    std::string name;
    if (!ntnames::ToDiskName(Stream, &name) || name.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    {
        // An open stream handle brings share modes and a pending deletion
        // that only a stream open weighs.
        std::lock_guard<std::mutex> lock(object->mNode->mLock);
        const auto found = object->mNode->mStreams.find(ntnames::FoldKey(name));
        if (found != object->mNode->mStreams.end() && !found->second.expired()) {
            return STATUS_NOT_FOUND;
        }
    }
    char value[kXattrStreamLimit + 1];
    const ssize_t got =
        Sys().GetXattr(object->mFd->Get(), "", ntnames::StreamAttributeName(name).c_str(), value, sizeof value);
    if (got < 0) {
        // Missing under this spelling (another case, the depot, none at
        // all), larger than an attribute holds, or not readable here.
        return STATUS_NOT_FOUND;
    }
    std::size_t size = static_cast<std::size_t>(got);
    if (size > 0 && value[size - 1] == '\0') {
        --size;
    }
    const std::size_t copied = std::min<std::size_t>(size, Length);
    std::memcpy(Buffer, value, copied);
    *Read = static_cast<ULONG>(copied);
    return copied < size ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
