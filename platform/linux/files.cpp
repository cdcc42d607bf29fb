// Whole-file operations by path on the server's own files.
#include "platform/files.h"

#include "platform/last_error.h"
#include "platform/parked_identity.h"
#include "platform/token.h"
#include "platform/win_errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads errno, so it has to be called straight after the failed call, before anything else can
// change the value.
DWORD Fail() { return SetLastErrorFromErrno(errno); }

}  // namespace

// Makes one level only: the parent must exist, and a name already taken is an error. The process
// umask is applied to `mode`.
DWORD CreateFolder(const std::string& path, DWORD mode) {
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        return Fail();
    }
    return ERROR_SUCCESS;
}

// Makes each prefix in turn: "/srv/a/b" leads to "/srv", "/srv/a" and "/srv/a/b". Starting at 1
// skips the leading slash, which would give an empty prefix. Folders made before a failure are
// left in place.
DWORD CreateFolderTree(const std::string& path, DWORD mode) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') {
            continue;
        }
        const std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            return Fail();
        }
    }
    // EEXIST was accepted above for any kind of entry, so the end result is checked here. stat
    // follows links, so a link to a folder counts as a folder.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Fail();
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return ERROR_DIRECTORY;
    }
    return ERROR_SUCCESS;
}

// Makes the folder if needed, then tests for a read-only file system, too little space and missing
// access, in that order. The first obstacle is returned with a text for the operator; on success
// `problem` is left as it was.
DWORD CheckFolderWritable(const std::string& folder, UINT64 minimumFree, std::string* problem) {
    const DWORD made = CreateFolderTree(folder, 0755);
    if (made == ERROR_DIRECTORY) {
        *problem = "'" + folder + "' is not a folder; move it aside";
        return made;
    }
    if (made == ERROR_WRITE_PROTECT) {
        *problem = "the folder '" + folder + "' cannot be made: its file system is read-only; mount it read-write";
        return made;
    }
    if (made == ERROR_DISK_FULL) {
        *problem = "the folder '" + folder + "' cannot be made: its file system is full; free some space on it";
        return made;
    }
    if (made != ERROR_SUCCESS) {
        *problem = "the folder '" + folder + "' cannot be made: " + std::strerror(errno);
        return made;
    }
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) {
        const DWORD error = Fail();
        *problem = "the folder '" + folder + "' cannot be examined: " + std::strerror(errno);
        return error;
    }
    if ((fs.f_flag & ST_RDONLY) != 0) {
        *problem = "the folder '" + folder + "' is on a read-only file system; mount it read-write";
        SetLastError(ERROR_WRITE_PROTECT);
        return ERROR_WRITE_PROTECT;
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes are 4096000 bytes, shown as 4000 KB. The cast comes first so that the product is
    // computed in 64 bits.
    const UINT64 free = static_cast<UINT64>(fs.f_bavail) * fs.f_frsize;
    if (free < minimumFree) {
        *problem = "the file system that holds '" + folder + "' is full (" + std::to_string(free / 1024) +
                   " KB free, at least " + std::to_string(minimumFree / 1024) + " KB needed); free some space on it";
        SetLastError(ERROR_DISK_FULL);
        return ERROR_DISK_FULL;
    }
    // Making an entry in a folder takes search permission as well as write permission, hence both
    // bits.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        const DWORD error = Fail();
        *problem = "the folder '" + folder + "' may not be written by the service account (" +
                   std::strerror(errno) + "); give it write access with chown or chmod";
        return error;
    }
    return ERROR_SUCCESS;
}

// Looks at the entry itself, so a link whose target is gone still exists. Any failure gives false,
// even when the cause is a parent folder that may not be searched.
bool PathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

PathKind GetPathKind(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // Only ENOENT is reported as missing. Other failures, such as a denied search, are kept
        // apart so that a caller does not take an entry it cannot see for an absent one.
        return errno == ENOENT ? ePathKind_Missing : ePathKind_Unknown;
    }
    if (S_ISDIR(st.st_mode)) {
        return ePathKind_Folder;
    }
    // Symbolic links end up here too, since lstat does not follow them.
    if (!S_ISREG(st.st_mode)) {
        return ePathKind_Other;
    }
    return st.st_size == 0 ? ePathKind_EmptyFile : ePathKind_File;
}

// Describes the entry by lstat and, for a regular file, also reads its first bytes. Links, folders
// and devices are not opened: the call succeeds for them with only the first four fields filled,
// so callers must test mIsRegularFile before using the head.
DWORD ProbeServerFile(const std::string& path, ServerFileProbe* probe) {
    *probe = ServerFileProbe();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return Fail();
    }
    probe->mIsLink = S_ISLNK(st.st_mode);
    probe->mIsRegularFile = S_ISREG(st.st_mode);
    probe->mOwnedByService = st.st_uid == geteuid();
    probe->mLinkCount = static_cast<DWORD>(st.st_nlink);
    if (!probe->mIsRegularFile) {
        return ERROR_SUCCESS;
    }
    // The entry may have been replaced since lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK
    // keeps a FIFO from blocking the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return Fail();
    }
    struct stat opened {};
    DWORD result = ERROR_SUCCESS;
    if (fstat(fd, &opened) != 0) {
        result = Fail();
    } else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        // Replaced between the look-up and the open: nothing is claimed.
        *probe = ServerFileProbe();
        SetLastError(ERROR_FILE_INVALID);
        result = ERROR_FILE_INVALID;
    } else {
        ssize_t r;
        // The head is taken with a single read, so mHeadLength tells how many bytes are valid; it
        // is 0 for an empty file.
        do {
            r = read(fd, probe->mHead, sizeof probe->mHead);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            result = Fail();
        } else {
            probe->mHeadLength = static_cast<DWORD>(r);
        }
    }
    close(fd);
    return result;
}

// remove deletes a file or an empty folder. A link is deleted itself, not its target.
DWORD DeletePath(const std::string& path) {
    if (std::remove(path.c_str()) != 0) {
        return Fail();
    }
    return ERROR_SUCCESS;
}

// An existing file at `to` is replaced without notice. The two paths must lie on the same file
// system, or the rename fails.
DWORD RenamePath(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return Fail();
    }
    return ERROR_SUCCESS;
}

// Cuts the file off or extends it with zero bytes; the extension reserves no disk space.
DWORD SetFileSizeByPath(const std::string& path, UINT64 size) {
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        return Fail();
    }
    return ERROR_SUCCESS;
}

DWORD GetFileSizeByPath(const std::string& path, UINT64* size) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Fail();
    }
    *size = static_cast<UINT64>(st.st_size);
    return ERROR_SUCCESS;
}

// True only if no one has a write bit: 0444 is read-only, 0644 is not. A file that cannot be
// examined also gives false.
bool IsFileReadOnly(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

DWORD SetFileReadOnly(const std::string& path, bool readOnly) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Fail();
    }
    mode_t mode = st.st_mode & 07777;
    // Setting the state clears all three write bits, but removing it gives back only the owner's,
    // so the pair does not restore the earlier mode: 0664 becomes 0444 and then 0644.
    mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (chmod(path.c_str(), mode) != 0) {
        return Fail();
    }
    return ERROR_SUCCESS;
}

DWORD SetFileMode(const std::string& path, DWORD mode) {
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        return Fail();
    }
    return ERROR_SUCCESS;
}

// The file type bits are masked off, which leaves the permission, setuid, setgid and sticky bits,
// in the form SetFileMode takes.
DWORD GetFileMode(const std::string& path, DWORD* mode) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Fail();
    }
    *mode = st.st_mode & 07777;
    return ERROR_SUCCESS;
}

DWORD GetServiceFullControlOfPath(const std::string& path, bool* fullControl) {
    *fullControl = false;
    // The kernel checks the calling thread's file identity: on a thread
    // that serves a client the answer would be the client's.
    if (GetThreadToken() || !SettleImpersonation()) {
        SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
        return ERROR_BAD_IMPERSONATION_LEVEL;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Fail();
    }
    // AT_EACCESS asks for the effective user, the identity that real file calls are checked
    // against.
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        // A refusal is an answer and not a failure: the call succeeds and `fullControl` stays
        // false.
        return errno == EACCES || errno == EROFS || errno == EPERM ? ERROR_SUCCESS : Fail();
    }
    // Access alone is not full control: only the owner or root may change a file's mode.
    const uid_t self = geteuid();
    *fullControl = self == 0 || self == st.st_uid;
    return ERROR_SUCCESS;
}

bool IsImmediateChildFolder(const std::string& folder, const std::string& parent, std::string* name) {
    // Judged by the files themselves: a string prefix would take
    // "/srv/vol/../other/bob" or a link inside the root for a child.
    char* resolved = realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    const std::string real(resolved);
    std::free(resolved);
    const std::size_t slash = real.rfind('/');
    if (slash == std::string::npos || slash + 1 >= real.size()) {
        return false;  // the file system's root has no parent
    }
    // "/srv/vol/bob" gives "/srv/vol", and "/bob" gives "/". The parent is taken from the resolved
    // path, so it is the folder that really holds the child.
    const std::string realParent = slash == 0 ? std::string("/") : real.substr(0, slash);
    struct stat child {};
    struct stat up {};
    struct stat expected {};
    if (stat(real.c_str(), &child) != 0 || !S_ISDIR(child.st_mode) || stat(realParent.c_str(), &up) != 0 ||
        stat(parent.c_str(), &expected) != 0) {
        return false;
    }
    // Device and inode are compared instead of text, so `parent` may be spelled in any way or lead
    // through a link.
    if (up.st_dev != expected.st_dev || up.st_ino != expected.st_ino) {
        return false;
    }
    // The name comes from the resolved path. If `folder` is a link, this is the name of its
    // target.
    if (name != nullptr) {
        *name = real.substr(slash + 1);
    }
    return true;
}

// Gives bare names without the folder, in the order readdir returns them, which is not sorted.
// Subfolders, links and special files are left out.
DWORD ListFolderFiles(const std::string& folder, std::vector<std::string>* names) {
    names->clear();
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return SetLastErrorFromErrno(errno);
    }
    // On success the stream owns `fd` and closedir closes it. On failure `fd` is still ours to
    // close, and errno is saved first because close may change it.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        close(fd);
        return SetLastErrorFromErrno(error);
    }
    while (const dirent* entry = readdir(dir)) {
        struct stat st {};
        // Looked up relative to the open folder and without following links. An entry deleted
        // since readdir fails here and is simply skipped.
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            names->emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return ERROR_SUCCESS;
}
