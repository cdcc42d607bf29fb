// Tree watch through fanotify: one mark on the whole file system that holds
// the tree, each event naming its folder by file handle and the item by
// name; the folder's path is looked up through the handle and events
// outside the tree are dropped. Needs the privilege to watch a file system
// and to open by handle; where either is missing, or the kernel or file
// system cannot report names, the watch is refused and the caller takes
// inotify.
//
// The kernel cannot limit a file system mark to a subtree (mount marks do
// not report names), so every write on the file system would wake the
// reader. Instead, the first event from a folder that lies outside the
// tree (or outside the scope) puts an evictable ignore mark on that folder
// for everything but moves: later writes there stay in the kernel. Moves
// are never ignored, and a folder that moves into the scope takes every
// ignore mark away, since it (or a folder below it) may have been ignored
// where it was; so does a wider scope.
//
// The parent hints the file layer of this process writes into files are
// not reported (see own_hint_writes.h): each event carries the process
// that caused it, so only this process's own hint writes are passed over.
#include "platform/linux/directory_changes_internal.h"
#include "platform/linux/own_hint_writes.h"

#include "platform/win_errors.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY | FAN_ATTRIB |
                                FAN_ONDIR;
constexpr std::uint64_t kRenameMask = (kMask & ~(FAN_MOVED_FROM | FAN_MOVED_TO)) | FAN_RENAME;
// What an ignored folder no longer reports: changes of its own entries and
// of its children, never moves.
constexpr std::uint64_t kIgnoredMask = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR | FAN_EVENT_ON_CHILD;

bool IsBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return true;
    }
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

class FanotifyTreeWatch final : public TreeWatchBase {
public:
    ~FanotifyTreeWatch() override {
        if (mMountFd >= 0) {
            close(mMountFd);
        }
    }

    bool Start(const std::string& root, DWORD* error) {
        const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                     O_RDONLY | O_CLOEXEC | O_LARGEFILE);
        if (fd < 0 || !Open(fd, root)) {
            *error = WinErrorFromErrno(errno);
            return false;
        }
        mMountFd = open(mRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (mMountFd < 0) {
            *error = WinErrorFromErrno(errno);
            return false;
        }
        // Renames as one event where the kernel offers it, else as two.
        if (fanotify_mark(mFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kRenameMask, AT_FDCWD, mRoot.c_str()) != 0 &&
            fanotify_mark(mFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, mRoot.c_str()) != 0) {
            *error = WinErrorFromErrno(errno);
            return false;
        }
        // Opening by handle needs its own privilege: try it on the root.
        if (!ProbeOpenByHandle()) {
            *error = WinErrorFromErrno(errno);
            return false;
        }
        return true;
    }
    const char* GetMechanism() const override { return "fanotify"; }

    void SetScope(std::vector<std::string> folders) override {
        std::lock_guard<std::mutex> lock(mScopeMutex);
        mScope = std::move(folders);
        mFolders.clear();
        // A folder ignored for the old scope may lie inside the new one.
        ForgetIgnoredFolders();
    }

private:
    bool ProbeOpenByHandle() {
        struct {
            file_handle handle;
            unsigned char bytes[MAX_HANDLE_SZ];
        } probe{};
        probe.handle.handle_bytes = MAX_HANDLE_SZ;
        int mountID = 0;
        if (name_to_handle_at(AT_FDCWD, mRoot.c_str(), &probe.handle, &mountID, 0) != 0) {
            return false;
        }
        const int fd = open_by_handle_at(mMountFd, &probe.handle, O_PATH | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        close(fd);
        return true;
    }

    // The folder's path below the root ("" for the root); false when the
    // folder is gone or lies outside the tree. `inScope` tells whether
    // changes other than moves are wanted there. A folder's answer is kept
    // until a folder moves or goes anywhere on the file system, whose event
    // comes through here first; so a stream of writes in one folder costs
    // one lookup, not one each.
    bool RelativeFolder(file_handle* handle, std::string* relative, bool* inScope) {
        std::string key(reinterpret_cast<const char*>(&handle->handle_type), sizeof handle->handle_type);
        key.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
        if (const auto known = mFolders.find(key); known != mFolders.end()) {
            // Events from an ignored folder that keep coming were queued
            // before its mark, or the kernel let the mark go with the
            // folder's cached inode: look again now and then, which marks
            // it again.
            if (known->second.mInScope || ++known->second.mHits < kRelookAfterHits) {
                *relative = known->second.mRelative;
                *inScope = known->second.mInScope;
                return known->second.mInside;
            }
            mFolders.erase(known);
        }
        const bool inside = LookUpFolder(handle, relative, inScope);
        if (mFolders.size() >= kMaxKnownFolders) {
            mFolders.clear();
        }
        mFolders.emplace(std::move(key), KnownFolder{inside, *inScope, inside ? *relative : std::string(), 0});
        return inside;
    }

    bool LookUpFolder(file_handle* handle, std::string* relative, bool* inScope) {
        *inScope = false;
        // Readable rather than a bare path handle: an ignore mark needs one.
        int fd = open_by_handle_at(mMountFd, handle, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            fd = open_by_handle_at(mMountFd, handle, O_PATH | O_CLOEXEC);
        }
        if (fd < 0) {
            return false;
        }
        char path[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
        if (length <= 0) {
            close(fd);
            return false;
        }
        const std::string folder(path, static_cast<std::size_t>(length));
        const bool inside = IsBelow(folder, mRoot);
        *inScope = inside && InScope(folder);
        if (!*inScope) {
            IgnoreFolder(fd, IsParentOfRoot(folder));
        }
        close(fd);
        if (!inside) {
            return false;
        }
        *relative = folder == mRoot ? std::string() : folder.substr(mRoot == "/" ? 1 : mRoot.size() + 1);
        return true;
    }

    bool InScope(const std::string& folder) const {
        if (mScope.empty()) {
            return true;
        }
        for (const std::string& wanted : mScope) {
            if (IsBelow(folder, wanted)) {
                return true;
            }
        }
        return false;
    }

    bool IsParentOfRoot(const std::string& folder) const {
        const std::size_t slash = mRoot.rfind('/');
        return mRoot != "/" && slash != std::string::npos &&
               folder == (slash == 0 ? std::string("/") : mRoot.substr(0, slash));
    }

    // Keeps the kernel from waking us for changes in this folder. Where the
    // kernel refuses (before evictable ignore marks), events are dropped
    // here as before. The folder that holds the root keeps telling of the
    // folders in it: the kernel passes the root's own changes by that
    // folder's marks, and one ignoring them there would lose them.
    void IgnoreFolder(int folderFd, bool holdsRoot) {
        if (!mIgnoreMarks) {
            return;
        }
        const std::uint64_t mask = holdsRoot ? kIgnoredMask & ~static_cast<std::uint64_t>(FAN_ONDIR) : kIgnoredMask;
        if (fanotify_mark(mFd, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE, mask, folderFd,
                          nullptr) == 0) {
            mIgnoring = true;
        } else if (errno == EINVAL) {
            mIgnoreMarks = false;
        }
    }

    void ForgetIgnoredFolders() {
        if (mIgnoring) {
            fanotify_mark(mFd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);  // the inode marks: only ignore marks
            mIgnoring = false;
        }
    }

    // Events are packed without padding: every field is copied out of the
    // buffer rather than read in place.
    void DrainEvents() override {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = read(mFd, buffer, sizeof buffer);
            if (length <= 0) {
                return;
            }
            std::lock_guard<std::mutex> lock(mScopeMutex);
            std::size_t at = 0;
            while (at + sizeof(fanotify_event_metadata) <= static_cast<std::size_t>(length)) {
                fanotify_event_metadata event{};
                std::memcpy(&event, buffer + at, sizeof event);
                if (event.event_len < sizeof event || at + event.event_len > static_cast<std::size_t>(length)) {
                    break;
                }
                Handle(event, buffer + at);
                at += event.event_len;
            }
        }
    }

    void Handle(const fanotify_event_metadata& event, const char* bytes) {
        if (event.fd >= 0) {
            close(event.fd);
        }
        if ((event.mask & FAN_Q_OVERFLOW) != 0) {
            mFolders.clear();
            NoteOverflow();
            return;
        }
        const bool isMove = (event.mask & (FAN_MOVED_FROM | FAN_MOVED_TO | FAN_RENAME)) != 0;
        const bool isDirectory = (event.mask & FAN_ONDIR) != 0;
        if (isDirectory && (isMove || (event.mask & FAN_DELETE) != 0)) {
            mFolders.clear();  // the paths of the folder and all below it change
        }
        // The information records after the fixed part: the folder's handle
        // and the item's name; a rename carries the old and the new one.
        Named item;
        Named oldItem;
        Named newItem;
        std::size_t at = event.metadata_len;
        while (at + sizeof(fanotify_event_info_header) <= event.event_len) {
            fanotify_event_info_header header{};
            std::memcpy(&header, bytes + at, sizeof header);
            if (header.len < sizeof header || at + header.len > event.event_len) {
                return;
            }
            Named* slot = header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME       ? &item
                          : header.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ? &oldItem
                          : header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME ? &newItem
                                                                                  : nullptr;
            if (slot != nullptr) {
                bool malformed = false;
                slot->mPath = NameInTree(bytes, at, at + header.len, &slot->mInScope, &malformed);
                if (malformed) {
                    return;
                }
            }
            at += header.len;
        }
        if ((event.mask & FAN_RENAME) != 0) {
            // Both halves in one event: other programs' events cannot come
            // between them. A move with neither end in the scope is nobody's
            // business; one with an end in it is told whole.
            if (!oldItem.mInScope && !newItem.mInScope) {
                return;
            }
            if (isDirectory && newItem.mInScope) {
                ForgetIgnoredFolders();  // the folder, and all below it, may have been ignored where it was
            }
            if (oldItem.mPath) {
                NoteMovedFrom(*oldItem.mPath, isDirectory, 0);
            }
            if (newItem.mPath) {
                NoteMovedTo(*newItem.mPath, isDirectory, 0);
            } else {
                FlushHeldMove();
            }
            return;
        }
        if (isDirectory && (event.mask & FAN_MOVED_TO) != 0 && item.mInScope) {
            ForgetIgnoredFolders();
        }
        // The halves of a move as two events (older kernels): each half is
        // told while it lies in the tree, so that they pair up.
        if (item.mPath && item.mPath->empty()) {
            if (item.mInScope && !isMove && (event.mask & FAN_ATTRIB) != 0) {
                FlushHeldMove();
                NoteRootAttributes();
            }
            return;
        }
        if (item.mPath && (item.mInScope || isMove) && !IsOwnHintWrite(event, *item.mPath)) {
            Apply(event.mask, *item.mPath);
        }
    }

    // An attribute change and nothing else, by this process, of a file
    // whose last change was a parent hint this process wrote.
    bool IsOwnHintWrite(const fanotify_event_metadata& event, const std::string& relative) const {
        static const pid_t sOwnProcess = getpid();
        if (event.pid != sOwnProcess || (event.mask & ~static_cast<std::uint64_t>(FAN_ATTRIB)) != 0 ||
            !ownhints::AnyHintWrites()) {
            return false;
        }
        return ownhints::IsUnchangedSinceHintWrite(mRoot == "/" ? "/" + relative : mRoot + "/" + relative);
    }

    struct Named {
        std::optional<std::string> mPath;  // below the root; none outside the tree
        bool mInScope = false;
    };

    // The item named by the information record at [at, end): its path
    // below the root, or none when it lies outside the tree; `inScope`
    // when changes there are wanted; `malformed` when the record does not
    // hold together.
    std::optional<std::string> NameInTree(const char* bytes, std::size_t at, std::size_t end, bool* inScope,
                                          bool* malformed) {
        *inScope = false;
        // header, fsid, then a file_handle (size, type, bytes), then the name.
        const std::size_t handleAt = at + sizeof(fanotify_event_info_header) + sizeof(__kernel_fsid_t);
        if (handleAt + sizeof(file_handle) > end) {
            *malformed = true;
            return std::nullopt;
        }
        struct {
            file_handle handle;
            unsigned char bytes[MAX_HANDLE_SZ];
        } folderHandle{};
        std::memcpy(&folderHandle.handle, bytes + handleAt, sizeof(file_handle));
        const std::size_t nameAt = handleAt + sizeof(file_handle) + folderHandle.handle.handle_bytes;
        if (folderHandle.handle.handle_bytes > MAX_HANDLE_SZ || nameAt >= end) {
            *malformed = true;
            return std::nullopt;
        }
        std::memcpy(folderHandle.handle.f_handle, bytes + handleAt + sizeof(file_handle),
                    folderHandle.handle.handle_bytes);
        const char* name = bytes + nameAt;
        const std::string item(name, strnlen(name, end - nameAt));
        std::string folder;
        if (!RelativeFolder(&folderHandle.handle, &folder, inScope)) {
            *inScope = false;
            return std::nullopt;
        }
        if (item == ".") {
            // An event of a folder itself (its owner, mode or attributes
            // changed) names the folder by its own handle: told as a change
            // of the folder's entry, since who may search it may have
            // changed; the root's as a record without a name.
            return folder;
        }
        return folder.empty() ? item : folder + "/" + item;
    }

    void Apply(std::uint64_t mask, const std::string& relative) {
        const bool isDirectory = (mask & FAN_ONDIR) != 0;
        if ((mask & FAN_MOVED_FROM) != 0) {
            NoteMovedFrom(relative, isDirectory, 0);
            return;
        }
        if ((mask & FAN_MOVED_TO) != 0) {
            NoteMovedTo(relative, isDirectory, 0);
            return;
        }
        FlushHeldMove();
        if ((mask & FAN_CREATE) != 0) {
            Note(FILE_ACTION_ADDED, relative);
        } else if ((mask & FAN_DELETE) != 0) {
            Note(FILE_ACTION_REMOVED, relative);
        } else if ((mask & FAN_MODIFY) != 0) {
            Note(FILE_ACTION_MODIFIED, relative);
        } else if ((mask & FAN_ATTRIB) != 0) {
            Note(FILE_ACTION_MODIFIED_STREAM, relative);
        }
    }

    int mMountFd = -1;

    struct KnownFolder {
        bool mInside = false;
        bool mInScope = false;
        std::string mRelative;
        unsigned mHits = 0;
    };
    static constexpr std::size_t kMaxKnownFolders = 256;
    static constexpr unsigned kRelookAfterHits = 64;
    // Held by the reading thread while it handles a batch, and by SetScope.
    std::mutex mScopeMutex;
    std::unordered_map<std::string, KnownFolder> mFolders;  // by handle type and bytes
    std::vector<std::string> mScope;                        // absolute; empty: the whole tree
    bool mIgnoreMarks = true;                               // the kernel takes evictable ignore marks
    bool mIgnoring = false;                                 // some folder carries one
};

}  // namespace

std::unique_ptr<DirectoryChangeWatch> OpenFanotifyTreeWatch(const std::string& root, DWORD* error) {
    auto watch = std::make_unique<FanotifyTreeWatch>();
    if (!watch->Start(root, error)) {
        return nullptr;
    }
    return watch;
}
