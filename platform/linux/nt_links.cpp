// Symbolic links made and read through handles, and FIFOs made in place of
// empty files. The layer never follows a link: a link's text is only data,
// stored and given back as it is.
#include "platform/linux/nt_internal.h"
#include "platform/linux/nt_security_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_links.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

using namespace ntlayer;

namespace {

// A fresh item beside the file, made by `make` (0 or -1 with errno) under
// a name no one can have prepared.
template <typename Make>
int MakeBeside(Make make, std::string* name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return -1;
        }
        char text[40];
        std::snprintf(text, sizeof text, ".tmp-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                      random[3], random[4], random[5], random[6], random[7]);
        if (make(text) == 0) {
            *name = text;
            return 0;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// The open file to be replaced: its status, its folder and name, checked
// for the caller's right to delete it.
struct Replaced {
    int mFd = -1;
    struct statx mStat {};
    FdRef mFolder;
    std::string mName;
    NodeKey mFolderKey;
};

NTSTATUS FindReplaced(const ObjectRef& object, Replaced* out) {
    if (object->mKind != ObjectKind::File || !object->mNode) {
        return STATUS_INVALID_PARAMETER;
    }
    out->mFd = object->mFd->Get();
    NTSTATUS status = StatFd(out->mFd, &out->mStat);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    status = Locate(*object->mNode, out->mFd, &out->mFolder, &out->mName);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    struct statx folderSt;
    status = StatFd(out->mFolder->Get(), &folderSt);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    out->mFolderKey = KeyOf(folderSt);
    // Replacing the file is deleting it.
    if (!(object->mGranted & DELETE) && !CallerMayDelete(out->mFd, out->mStat, out->mFolder->Get())) {
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// What the file leaves behind once its name holds something else or
// nothing: its depot streams and its remembered DOS information.
void ForgetReplaced(const ObjectRef& object, const Replaced& replaced) {
    if (replaced.mStat.stx_nlink <= 1) {
        std::uint64_t index = 0;
        if (FileIndexOf(replaced.mFd, &index, nullptr) == STATUS_SUCCESS) {
            RemoveDepotEntry(object->mVolume, index);
        }
        ForgetDosInfo(KeyOf(replaced.mStat));
    }
}

}  // namespace

NTSTATUS NtReplaceWithSymbolicLink(HANDLE file, const std::string& target) {
    ObjectRef object = LookupHandle(file);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (target.empty() || target.size() >= PATH_MAX || target.find('\0') != std::string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    Replaced replaced;
    const NTSTATUS status = FindReplaced(object, &replaced);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    const int folder = replaced.mFolder->Get();
    StFolderChange change(folder, replaced.mFolderKey, false);
    // The link is made by the caller (the kernel checks the folder) and
    // then takes the file's name in one step.
    std::string temporary;
    if (MakeBeside([&](const char* name) { return symlinkat(target.c_str(), folder, name); }, &temporary) != 0) {
        return StatusFromErrno(errno);
    }
    if (Sys().RenameAt2(folder, temporary.c_str(), folder, replaced.mName.c_str(), 0) != 0) {
        const int error = errno;
        Sys().UnlinkAt(folder, temporary.c_str(), 0);
        return StatusFromErrno(error);
    }
    change.Removed(replaced.mName);
    change.Added(replaced.mName);
    ForgetReplaced(object, replaced);
    return STATUS_SUCCESS;
}

NTSTATUS NtReplaceWithSpecialFile(HANDLE file, ULONG mode) {
    ObjectRef object = LookupHandle(file);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    Replaced replaced;
    NTSTATUS status = FindReplaced(object, &replaced);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (!S_ISREG(replaced.mStat.stx_mode) || replaced.mStat.stx_size != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const int folder = replaced.mFolder->Get();
    StFolderChange change(folder, replaced.mFolderKey, false);
    if (!S_ISFIFO(mode)) {
        // Only the empty file itself gives way: the name must still be it.
        struct statx now;
        if (Sys().Statx(folder, replaced.mName.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &now) == 0 &&
            KeyOf(now) == KeyOf(replaced.mStat) && Sys().UnlinkAt(folder, replaced.mName.c_str(), 0) == 0) {
            change.Removed(replaced.mName);
            ForgetReplaced(object, replaced);
        }
        return STATUS_ACCESS_DENIED;
    }
    // Made by the caller (the kernel checks the folder), given the file's
    // owner, group and the bits asked (not the process's creation mask),
    // then put in the file's place in one step.
    const mode_t permissions = static_cast<mode_t>(mode & 0777);
    std::string temporary;
    if (MakeBeside([&](const char* name) { return mknodat(folder, name, S_IFIFO | permissions, 0); }, &temporary) !=
        0) {
        return StatusFromErrno(errno);
    }
    auto undo = [&](int error) {
        Sys().UnlinkAt(folder, temporary.c_str(), 0);
        return StatusFromErrno(error);
    };
    if (fchownat(folder, temporary.c_str(), replaced.mStat.stx_uid, replaced.mStat.stx_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        StServiceIdentity service;
        if (fchownat(folder, temporary.c_str(), replaced.mStat.stx_uid, replaced.mStat.stx_gid, AT_SYMLINK_NOFOLLOW) !=
            0) {
            return undo(errno);
        }
    }
    if (fchmodat(folder, temporary.c_str(), permissions, 0) != 0) {
        return undo(errno);
    }
    if (Sys().RenameAt2(folder, temporary.c_str(), folder, replaced.mName.c_str(), 0) != 0) {
        return undo(errno);
    }
    change.Removed(replaced.mName);
    change.Added(replaced.mName);
    ForgetReplaced(object, replaced);
    return STATUS_SUCCESS;
}

NTSTATUS NtReadSymbolicLink(HANDLE link, std::string* target) {
    ObjectRef object = LookupHandle(link);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->mKind != ObjectKind::Link) {
        return STATUS_NOT_A_REPARSE_POINT;
    }
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(object->mFd->Get(), "", buffer, sizeof buffer);
    if (length < 0) {
        return StatusFromErrno(errno);
    }
    target->assign(buffer, static_cast<std::size_t>(length));
    return STATUS_SUCCESS;
}
