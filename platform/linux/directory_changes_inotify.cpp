// Tree watch through inotify: one watch per folder of the tree, added for
// folders as they appear (with records for what they already hold, made
// before the watch could see it), renamed with them, dropped when they go.
#include "platform/linux/directory_changes_internal.h"

#include "platform/win_errors.h"

#include <cerrno>
#include <dirent.h>
#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns inotify events into the change records that the base class collects. Start opens the
// descriptor and walks the tree once; after that DrainEvents reads events in batches and Handle
// turns each into a record, a held or completed move, or an overflow mark. The map from watch
// descriptor to folder path ties this together, because an event carries only a descriptor and a
// bare item name. Paths in it must therefore follow every rename, or later records would carry the
// old name.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyTreeWatch final : public TreeWatchBase {
public:
    bool Start(const std::string& root, DWORD* error) {
        // Non-blocking mode is what ends the loop in DrainEvents: once the queue is empty, read
        // fails instead of waiting.
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0 || !Open(fd, root)) {
            *error = WinErrorFromErrno(errno);
            return false;
        }
        // Items already present at the start are no changes, so nothing is reported for them.
        if (!AddTree(std::string(), false)) {
            *error = WinErrorFromErrno(errno);
            return false;
        }
        return true;
    }
    const char* GetMechanism() const override { return "inotify"; }

private:
    std::string Absolute(const std::string& relative) const {
        return relative.empty() ? mRoot : mRoot + "/" + relative;
    }
    static std::string Join(const std::string& folder, const std::string& name) {
        return folder.empty() ? name : folder + "/" + name;
    }

    // Watches the folder and every folder below it; with `report`, notes
    // every item found as added. False only when the folder itself cannot
    // be watched.
    bool AddTree(const std::string& relative, bool report) {
        // The watch comes before the listing. An item created in between may then be seen twice,
        // but in the other order it could be missed.
        const int wd = inotify_add_watch(mFd, Absolute(relative).c_str(), kMask);
        if (wd < 0) {
            return false;
        }
        // The kernel returns the same descriptor for a folder it already watches, so the
        // assignment refreshes the path.
        mFolders[wd] = relative;
        DIR* dir = opendir(Absolute(relative).c_str());
        if (dir == nullptr) {
            return true;
        }
        // Children are collected first so that the directory stream is closed before the
        // recursion; depth then costs no open descriptors.
        std::vector<std::pair<std::string, bool>> children;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            bool isDirectory = entry->d_type == DT_DIR;
            // Some file systems leave the type out. lstat keeps a link to a folder from counting
            // as a folder, matching IN_DONT_FOLLOW.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                isDirectory = lstat(Absolute(Join(relative, name)).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            children.emplace_back(name, isDirectory);
        }
        closedir(dir);
        for (const auto& [name, isDirectory] : children) {
            const std::string child = Join(relative, name);
            if (report) {
                Note(FILE_ACTION_ADDED, child);
            }
            if (isDirectory) {
                AddTree(child, report);
            }
        }
        return true;
    }

    void FolderArrived(const std::string& relative) override { AddTree(relative, true); }

    void FolderMoved(const std::string& from, const std::string& to) override {
        // The slash keeps siblings out: for "a", the path "a/b" matches but "ab" does not.
        const std::string prefix = from + "/";
        for (auto it = mFolders.begin(); it != mFolders.end();) {
            std::string& path = it->second;
            const bool affected = path == from || path.compare(0, prefix.size(), prefix) == 0;
            if (!affected) {
                ++it;
                continue;
            }
            if (to.empty()) {
                // Left the tree: its watches would report from elsewhere.
                inotify_rm_watch(mFd, it->first);
                it = mFolders.erase(it);
                continue;
            }
            // With from "a/b" and to "c", the path "a/b/d" becomes "c" + "/d" = "c/d".
            path = to + path.substr(from.size());
            ++it;
        }
    }

    void DrainEvents() override {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = read(mFd, buffer, sizeof buffer);
            if (length <= 0) {
                return;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The name that follows the header is padded, and len counts that padding, so this
                // lands on the next header.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                Handle(*event);
            }
        }
    }

    void Handle(const inotify_event& event) {
        // An overflow event belongs to no watch, so it must be handled before the lookup by
        // descriptor.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            NoteOverflow();
            return;
        }
        // Sent after a watch ends, whether its folder was deleted or FolderMoved removed it; in
        // the latter case the entry is already gone and the erase does nothing.
        if ((event.mask & IN_IGNORED) != 0) {
            mFolders.erase(event.wd);
            return;
        }
        const auto folder = mFolders.find(event.wd);
        // Events queued before a watch was removed can still arrive with its descriptor.
        if (folder == mFolders.end()) {
            return;
        }
        if (event.len == 0) {
            // Events of a folder about itself are also reported, with its
            // name, to its parent's watch; the root's parent has none.
            if (folder->second.empty() && (event.mask & IN_ATTRIB) != 0) {
                FlushHeldMove();
                NoteRootAttributes();
            }
            return;
        }
        const std::string relative = Join(folder->second, event.name);
        const bool isDirectory = (event.mask & IN_ISDIR) != 0;
        if ((event.mask & IN_MOVED_FROM) != 0) {
            NoteMovedFrom(relative, isDirectory, event.cookie);
            return;
        }
        if ((event.mask & IN_MOVED_TO) != 0) {
            NoteMovedTo(relative, isDirectory, event.cookie);
            return;
        }
        // Any other named event shows that a held first half has no partner, so its removal is
        // noted ahead of this record.
        FlushHeldMove();
        if ((event.mask & IN_CREATE) != 0) {
            Note(FILE_ACTION_ADDED, relative);
            if (isDirectory) {
                // Items may have been created inside the new folder before its watch existed, so
                // the walk reports them.
                AddTree(relative, true);
            }
        } else if ((event.mask & IN_DELETE) != 0) {
            Note(FILE_ACTION_REMOVED, relative);
        } else if ((event.mask & IN_MODIFY) != 0) {
            Note(FILE_ACTION_MODIFIED, relative);
        } else if ((event.mask & IN_ATTRIB) != 0) {
            Note(FILE_ACTION_MODIFIED_STREAM, relative);
        }
    }

    std::map<int, std::string> mFolders;  // watch descriptor -> folder below the root
};

}  // namespace

std::unique_ptr<DirectoryChangeWatch> OpenInotifyTreeWatch(const std::string& root, DWORD* error) {
    auto watch = std::make_unique<InotifyTreeWatch>();
    if (!watch->Start(root, error)) {
        return nullptr;
    }
    return watch;
}
