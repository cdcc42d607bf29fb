// Symbolic links made and read through handles. The layer never follows a
// link: a link's text is only data, stored and given back as it is.
#include "platform/linux/nt_internal.h"
#include "platform/linux/nt_security_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_links.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

using namespace ntlayer;

namespace {

// A fresh link beside the file, by a name no one can have prepared.
int MakeLinkBeside(int folder, const std::string& target, std::string* name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return -1;
        }
        char text[40];
        std::snprintf(text, sizeof text, ".tmp-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                      random[3], random[4], random[5], random[6], random[7]);
        if (symlinkat(target.c_str(), folder, text) == 0) {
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

}  // namespace

NTSTATUS NtReplaceWithSymbolicLink(HANDLE file, const std::string& target) {
    ObjectRef object = LookupHandle(file);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->mKind != ObjectKind::File || !object->mNode) {
        return STATUS_INVALID_PARAMETER;
    }
    if (target.empty() || target.size() >= PATH_MAX || target.find('\0') != std::string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const int fd = object->mFd->Get();
    struct statx st;
    NTSTATUS status = StatFd(fd, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    FdRef folder;
    std::string name;
    status = Locate(*object->mNode, fd, &folder, &name);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    struct statx folderSt;
    status = StatFd(folder->Get(), &folderSt);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // Replacing the file is deleting it.
    if (!(object->mGranted & DELETE) && !CallerMayDelete(fd, st, folder->Get())) {
        return STATUS_ACCESS_DENIED;
    }
    StFolderChange change(folder->Get(), KeyOf(folderSt), false);
    // The link is made by the caller (the kernel checks the folder) and
    // then takes the file's name in one step.
    std::string temporary;
    if (MakeLinkBeside(folder->Get(), target, &temporary) != 0) {
        return StatusFromErrno(errno);
    }
    if (Sys().RenameAt2(folder->Get(), temporary.c_str(), folder->Get(), name.c_str(), 0) != 0) {
        const int error = errno;
        Sys().UnlinkAt(folder->Get(), temporary.c_str(), 0);
        return StatusFromErrno(error);
    }
    change.Removed(name);
    change.Added(name);
    if (st.stx_nlink <= 1) {
        std::uint64_t index = 0;
        if (FileIndexOf(fd, &index, nullptr) == STATUS_SUCCESS) {
            RemoveDepotEntry(object->mVolume, index);
        }
        ForgetDosInfo(KeyOf(st));
    }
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
