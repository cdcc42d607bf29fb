// Path resolution of the NT file layer. Inside a volume every lookup goes
// through openat2 beneath a folder descriptor with no symbolic link, magic
// link or mount crossing, then falls back to a case-insensitive match from
// the folder name cache. A full path is walked from "/" by exact names with
// no link followed until it meets a folder that is a volume root; only
// from there on do the volume's rules (case-insensitive names, private
// names refused) apply.
#include "platform/linux/nt_internal.h"
#include "platform/linux/proc_fd_folder.h"
#include "platform/linux/sys_calls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

namespace ntlayer {

namespace {

bool KeyKnown(const NodeKey& key) { return key.mDevice != 0 || key.mInode != 0; }

NTSTATUS EnsureKey(int fd, NodeKey* key) {
    if (KeyKnown(*key)) {
        return STATUS_SUCCESS;
    }
    struct statx st;
    const NTSTATUS status = StatFd(fd, &st);
    if (status == STATUS_SUCCESS) {
        *key = KeyOf(st);
    }
    return status;
}

NTSTATUS MapOpenError(int error) {
    switch (error) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ELOOP:
    case EXDEV: return STATUS_IO_REPARSE_TAG_NOT_HANDLED;
    case ENOTDIR: return STATUS_NOT_A_DIRECTORY;
    default: return StatusFromErrno(error);
    }
}

}  // namespace

ProcFdName::ProcFdName(int fd) {
    constexpr std::string_view kPrefix = "/proc/self/fd/";
    std::memcpy(mText, kPrefix.data(), kPrefix.size());
    // An int always fits the room left.
    char* const end = std::to_chars(mText + kPrefix.size(), mText + sizeof mText - 1, fd).ptr;
    *end = '\0';
}

NTSTATUS StatFd(int fd, struct statx* st) {
    if (Sys().Statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxMask, st) != 0) {
        return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

ssize_t ReadFdLink(int fd, char* buffer, std::size_t size) {
    const int folder = ProcFdFolder();
    if (folder >= 0) {
        return Sys().ReadLinkAt(folder, ProcFdEntry(fd).c_str(), buffer, size);
    }
    return Sys().ReadLinkAt(AT_FDCWD, ProcFdName(fd).c_str(), buffer, size);
}

bool FdPath(int fd, std::string* path, const struct statx* known) {
    // On the stack: a zero-filled string of PATH_MAX for every name read
    // costs more than the read itself.
    char raw[PATH_MAX];
    const ssize_t length = ReadFdLink(fd, raw, sizeof raw);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof raw || raw[0] != '/') {
        return false;
    }
    std::string buffer(raw, static_cast<std::size_t>(length));
    // The kernel marks the name of an item it unlinked with " (deleted)",
    // and gives "/" for a file it found by its handle without ever seeing
    // its folder. Any other answer is the item's name: only those two need
    // a look at the item.
    constexpr std::string_view kDeleted = " (deleted)";
    const bool marked = buffer.ends_with(kDeleted);
    if (!marked && buffer != "/") {
        *path = std::move(buffer);
        return true;
    }
    struct statx st;
    if (known != nullptr) {
        st = *known;
    } else if (StatFd(fd, &st) != STATUS_SUCCESS) {
        return false;
    }
    if (st.stx_nlink == 0 || (buffer == "/" && !S_ISDIR(st.stx_mode))) {
        return false;
    }
    if (marked) {
        // A name that really ends so, or the unlinked name of an item that
        // has another: only the first is the item's path.
        struct statx named;
        if (Sys().Statx(AT_FDCWD, buffer.c_str(), AT_SYMLINK_NOFOLLOW, 0x0100U /*STATX_INO*/, &named) != 0 ||
            !(KeyOf(named) == KeyOf(st))) {
            return false;
        }
    }
    *path = std::move(buffer);
    return true;
}

NTSTATUS ReopenFd(int fd, bool isDirectory, int flags, int* out) {
    int result;
    if (isDirectory) {
        result = Sys().OpenAt(fd, ".", flags | O_DIRECTORY | O_CLOEXEC, 0);
    } else {
        const ProcFdName proc(fd);
        result = Sys().OpenAt(AT_FDCWD, proc.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    }
    if (result < 0) {
        return StatusFromErrno(errno);
    }
    *out = result;
    return STATUS_SUCCESS;
}

FileHandleBuffer::FileHandleBuffer(unsigned int capacity) {
    static_assert(offsetof(struct file_handle, f_handle) <= 64);
    Get()->handle_bytes = capacity < kCapacity ? capacity : kCapacity;
    Get()->handle_type = 0;
}

unsigned char* FileHandleBuffer::Bytes() { return mStorage + offsetof(struct file_handle, f_handle); }

std::uint64_t FileHandleBuffer::Index() {
    std::uint64_t value = 0;
    const unsigned char* bytes = Bytes();
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void FileHandleBuffer::SetIndex(std::uint64_t index, int type) {
    Get()->handle_bytes = 8;
    Get()->handle_type = type;
    unsigned char* bytes = Bytes();
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(index >> (8 * i));
    }
}

NTSTATUS FileIndexOf(int fd, std::uint64_t* index, int* handleType) {
    FileHandleBuffer buffer;
    int mountId = 0;
    if (Sys().NameToHandleAt(fd, "", buffer.Get(), &mountId, AT_EMPTY_PATH) != 0) {
        return errno == EOPNOTSUPP ? STATUS_NOT_SUPPORTED : StatusFromErrno(errno);
    }
    if (buffer.Get()->handle_bytes != 8) {
        return STATUS_NOT_SUPPORTED;
    }
    *index = buffer.Index();
    if (handleType != nullptr) {
        *handleType = buffer.Get()->handle_type;
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenEntry(const FdRef& dir, const NodeKey& dirKey, const std::string& name, std::uint64_t flags,
                   bool contained, int* fd, std::string* actual) {
    const std::uint64_t openFlags = flags | O_CLOEXEC | O_NOFOLLOW;
    const std::uint64_t resolve = contained ? kResolveBeneath : kResolveNoLinks;
    int result = Sys().OpenAt2(dir->Get(), name.c_str(), openFlags, 0, resolve);
    if (result >= 0) {
        *fd = result;
        *actual = name;
        return STATUS_SUCCESS;
    }
    if (errno != ENOENT || !contained) {
        return MapOpenError(errno);
    }
    NodeKey key = dirKey;
    if (EnsureKey(dir->Get(), &key) != STATUS_SUCCESS) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The cache may hold a name that someone else removed or renamed since:
    // forget the folder and ask once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string match;
        if (!FindCaseInsensitive(dir->Get(), key, name, &match) || match == name) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        result = Sys().OpenAt2(dir->Get(), match.c_str(), openFlags, 0, resolve);
        if (result >= 0) {
            *fd = result;
            *actual = match;
            return STATUS_SUCCESS;
        }
        if (errno != ENOENT) {
            return MapOpenError(errno);
        }
        ForgetFolderNames(key);
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS WalkFolders(const FdRef& base, const NodeKey& baseKey, bool contained,
                     const std::vector<std::string>& components, std::size_t count, FdRef* folder,
                     NodeKey* folderKey) {
    *folder = base;
    *folderKey = baseKey;
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (contained) {
        for (std::size_t i = 0; i < count; ++i) {
            if (IsPrivateName(components[i])) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
        }
    }
    // Most paths name the folders exactly: one call for all of them.
    if (count > 1) {
        std::string joined;
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) {
                joined.push_back('/');
            }
            joined += components[i];
        }
        const int fd = Sys().OpenAt2(base->Get(), joined.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0,
                                     contained ? kResolveBeneath : kResolveNoLinks);
        if (fd >= 0) {
            *folder = MakeFd(fd);
            *folderKey = NodeKey{};
            return STATUS_SUCCESS;
        }
    }
    FdRef current = base;
    NodeKey key = baseKey;
    for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::string actual;
        const NTSTATUS status = OpenEntry(current, key, components[i], O_PATH | O_DIRECTORY, contained, &fd, &actual);
        if (status != STATUS_SUCCESS) {
            return status == STATUS_ACCESS_DENIED ? status : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        current = MakeFd(fd);
        key = NodeKey{};
    }
    *folder = current;
    *folderKey = key;
    return STATUS_SUCCESS;
}

NTSTATUS ResolveFullPath(const std::vector<std::string>& components, FullPathStart* start) {
    const int rootFd = Sys().OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (rootFd < 0) {
        return StatusFromErrno(errno);
    }
    FdRef current = MakeFd(rootFd);
    NodeKey key;
    NTSTATUS status = EnsureKey(rootFd, &key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    for (std::size_t i = 0;; ++i) {
        if (VolumeRef volume = FindVolumeByKey(key)) {
            start->mFolder = current;
            start->mKey = key;
            start->mVolume = std::move(volume);
            start->mContained = true;
            start->mRest.assign(components.begin() + static_cast<std::ptrdiff_t>(i), components.end());
            return STATUS_SUCCESS;
        }
        if (i == components.size()) {
            break;  // the path names a folder outside every volume
        }
        const bool last = i + 1 == components.size();
        const int fd = Sys().OpenAt2(current->Get(), components[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0,
                                     kResolveNoLinks);
        struct statx st;
        if (fd >= 0) {
            FdRef next = MakeFd(fd);
            if (StatFd(fd, &st) == STATUS_SUCCESS && S_ISDIR(st.stx_mode)) {
                current = std::move(next);
                key = KeyOf(st);
                continue;
            }
        } else if (errno == EACCES && !last) {
            return STATUS_ACCESS_DENIED;
        }
        if (!last) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        // The last component is missing or not a folder: its folder decides.
        start->mRest.assign(1, components[i]);
        break;
    }
    start->mFolder = current;
    start->mKey = key;
    start->mVolume = nullptr;
    start->mContained = false;
    return STATUS_SUCCESS;
}

NTSTATUS Locate(NodeState& node, int itemFd, FdRef* parent, std::string* name, struct statx* itemSt) {
    std::lock_guard<std::mutex> lock(node.mLock);
    if (node.mParent) {
        // The look at the entry reads all of it: a caller that wants the
        // item's statx next need not read it again.
        struct statx st;
        StServiceFileIdentity service;
        if (Sys().Statx(node.mParent->Get(), node.mName.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) == 0 &&
            KeyOf(st) == node.mKey) {
            *parent = node.mParent;
            *name = node.mName;
            if (itemSt != nullptr) {
                *itemSt = st;
            }
            return STATUS_SUCCESS;
        }
    }
    // Moved by someone else, or never seen by path.
    FdRef folder;
    std::string leaf;
    if (node.mIsDirectory) {
        NodeKey folderKey;
        if (ParentOfFolder(itemFd, &folder, &folderKey) != STATUS_SUCCESS || folderKey == node.mKey ||
            !NameInFolder(folder->Get(), itemFd, node.mKey, &leaf)) {
            return STATUS_FILE_DELETED;
        }
    } else {
        bool fromHint = false;
        if (LocateFile(node.mVolume, itemFd, node.mKey, &folder, &leaf, &fromHint) != STATUS_SUCCESS) {
            return STATUS_FILE_DELETED;
        }
    }
    node.mParent = folder;
    node.mName = leaf;
    node.mParentIndex = 0;
    *parent = folder;
    *name = leaf;
    return STATUS_SUCCESS;
}

}  // namespace ntlayer
