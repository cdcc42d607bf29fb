// The NT file layer's access decisions: what the calling thread's token
// may do to an item, by the access check over the item's descriptor
// (stored or synthesised), the descriptor or permissions a new item
// inherits, and those an item moved with permissions reset takes.
//
// The service itself (a thread that impersonates nobody, or root) is not
// checked, as the kernel does not check root. DELETE comes from the item's
// own DELETE or from FILE_DELETE_CHILD on its folder; a folder without a
// stored descriptor keeps the sticky bit's rule (only the owner of the
// folder or of the item removes it).
#include "platform/linux/nt_internal.h"
#include "platform/linux/nt_security_internal.h"
#include "platform/access_check.h"
#include "platform/accounts.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_security.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace ntlayer {

namespace {

constexpr ACCESS_MASK kEverything = FILE_ALL_ACCESS | ACCESS_SYSTEM_SECURITY;

ACCESS_MASK MaximumFor(const SecurityDescriptor& sd, const AccessToken& token) {
    ACCESS_MASK granted = 0;
    if (SeAccessCheck(sd, SubjectForToken(token), MAXIMUM_ALLOWED, kFileGenericMapping, &granted) !=
        STATUS_SUCCESS) {
        return 0;
    }
    return granted;
}

// The item's magic path, through which attributes and modes of an item
// open only by path are set.
std::string ProcPath(int fd) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return proc;
}

// The POSIX ACL `name` of `fd` (empty when it has none).
std::vector<char> ReadAcl(int fd, const char* name) {
    const ssize_t size = Sys().GetXattr(fd, "", name, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t read = Sys().GetXattr(fd, "", name, value.data(), value.size());
    value.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return value;
}

// A new item without a stored descriptor to inherit follows its folder as
// Linux sees it, whatever umask the service was started with: a folder
// with a default POSIX ACL gave it to the item already (the kernel applies
// it in place of the umask); otherwise the item takes the folder's
// permission bits, a file without execute, never setuid or sticky. The
// volume's mask then takes away what no new item of it may have (on an
// item with an ACL, the group bits narrow its mask entry).
void FollowParentMode(int parentFd, int itemFd, const struct statx& itemSt, unsigned newItemMask) {
    const bool isDirectory = S_ISDIR(itemSt.stx_mode);
    mode_t mode = itemSt.stx_mode & 07777;
    if (Sys().GetXattr(parentFd, "", "system.posix_acl_default", nullptr, 0) <= 0) {
        struct stat parentSt {};
        if (fstat(parentFd, &parentSt) != 0) {
            return;
        }
        mode = parentSt.st_mode & 0777;
        if (isDirectory) {
            mode |= itemSt.stx_mode & S_ISGID;  // a set-group folder's children keep its group
        } else {
            mode &= 0666;
        }
    }
    mode &= ~static_cast<mode_t>(newItemMask & 0777);
    if ((itemSt.stx_mode & 07777) == mode) {
        return;
    }
    const std::string proc = ProcPath(itemFd);
    if (fchmodat(AT_FDCWD, proc.c_str(), mode, 0) != 0) {
        StServiceIdentity service;
        fchmodat(AT_FDCWD, proc.c_str(), mode, 0);
    }
}

}  // namespace

bool CallerImpersonates() {
    const TokenRef token = GetThreadToken();
    return token && token->mUid != 0;
}

ACCESS_MASK CallerMaximumAccessFor(const SecurityDescriptor& sd) {
    const TokenRef token = GetThreadToken();
    return !token || token->mUid == 0 ? kEverything : MaximumFor(sd, *token);
}

ACCESS_MASK CallerMaximumAccess(int fd, const struct statx& st, int parent) {
    const TokenRef token = GetThreadToken();
    if (!token || token->mUid == 0) {
        return kEverything;
    }
    SecurityDescriptor sd;
    if (ItemDescriptor(fd, st, &sd, nullptr) != STATUS_SUCCESS) {
        return 0;
    }
    ACCESS_MASK granted = MaximumFor(sd, *token);
    if (parent >= 0 && !(granted & DELETE)) {
        struct statx parentSt;
        SecurityDescriptor parentSd;
        bool stored = false;
        if (StatFd(parent, &parentSt) == STATUS_SUCCESS &&
            ItemDescriptor(parent, parentSt, &parentSd, &stored) == STATUS_SUCCESS &&
            (MaximumFor(parentSd, *token) & FILE_DELETE_CHILD)) {
            const bool sticky = !stored && (parentSt.stx_mode & S_ISVTX);
            if (!sticky || token->mUid == parentSt.stx_uid || token->mUid == st.stx_uid) {
                granted |= DELETE;
            }
        }
    }
    return granted;
}

NTSTATUS CheckFolderRights(int folderFd, ACCESS_MASK rights) {
    const TokenRef token = GetThreadToken();
    if (!token || token->mUid == 0) {
        return STATUS_SUCCESS;
    }
    struct statx st;
    NTSTATUS status = StatFd(folderFd, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    SecurityDescriptor sd;
    if (ItemDescriptor(folderFd, st, &sd, nullptr) != STATUS_SUCCESS) {
        return STATUS_ACCESS_DENIED;
    }
    ACCESS_MASK granted = 0;
    return SeAccessCheck(sd, SubjectForToken(*token), rights, kFileGenericMapping, &granted);
}

bool CallerMayDelete(int fd, const struct statx& st, int parent) {
    return (CallerMaximumAccess(fd, st, parent) & DELETE) != 0;
}

void InheritOnCreate(int parentFd, int itemFd, const struct statx& itemSt, unsigned newItemMask) {
    SecurityDescriptor parent;
    bool stored = false;
    {
        StServiceIdentity service;
        if (ReadStoredDescriptor(parentFd, &parent, &stored) != STATUS_SUCCESS || !stored) {
            FollowParentMode(parentFd, itemFd, itemSt, newItemMask);
            return;
        }
    }
    const TokenRef token = GetThreadToken();
    Sid owner;
    Sid group;
    if (token && !token->mSids.empty()) {
        owner = token->mSids.front();
    } else {
        GetSidForUid(token ? token->mUid : itemSt.stx_uid, &owner);
    }
    GetSidForGid(token ? token->mGid : itemSt.stx_gid, &group);
    SecurityDescriptor sd;
    if (!owner.empty()) sd.mOwner = owner;
    if (!group.empty()) sd.mGroup = group;
    const bool isDirectory = S_ISDIR(itemSt.stx_mode);
    if (std::optional<Acl> inherited = InheritedDacl(parent, isDirectory, owner, group)) {
        sd.SetDacl(std::move(inherited));
        sd.mControl = static_cast<WORD>(sd.mControl | SE_DACL_AUTO_INHERITED);
    } else {
        // Nothing to inherit: the creator and the system have the item.
        Acl acl;
        if (!owner.empty()) acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, owner));
        acl.mAces.push_back(
            MakeAce(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID})));
        sd.SetDacl(acl);
    }
    StoreDescriptor(itemFd, itemSt, sd);
}

}  // namespace ntlayer

using namespace ntlayer;

NTSTATUS NtFollowFolderPermissions(HANDLE item, HANDLE folder) {
    ObjectRef itemObject = LookupHandle(item);
    ObjectRef folderObject = LookupHandle(folder);
    if (!itemObject || !folderObject) {
        return STATUS_INVALID_HANDLE;
    }
    const int itemFd = itemObject->mFd->Get();
    const int folderFd = folderObject->mFd->Get();
    struct statx itemSt;
    NTSTATUS status = StatFd(itemFd, &itemSt);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (S_ISLNK(itemSt.stx_mode)) {
        return STATUS_SUCCESS;  // a link has no permissions of its own
    }
    StServiceIdentity service;
    SecurityDescriptor sd;
    bool stored = false;
    if (ReadStoredDescriptor(folderFd, &sd, &stored) == STATUS_SUCCESS && stored) {
        return STATUS_SUCCESS;
    }
    if (Sys().RemoveXattr(itemFd, "", kSecurityDescriptorXattr) != 0 && errno != ENODATA && errno != ENOTSUP) {
        return StatusFromErrno(errno);
    }
    const bool isDirectory = S_ISDIR(itemSt.stx_mode);
    const std::string path = ProcPath(itemFd);
    const std::vector<char> inherited = ReadAcl(folderFd, "system.posix_acl_default");
    mode_t mode = 0;
    if (!inherited.empty()) {
        // What the kernel gives a new item: the default ACL as the item's
        // own, limited by the mode a create asks (no execute for a file).
        if (Sys().SetXattr(itemFd, "", "system.posix_acl_access", inherited.data(), inherited.size(), 0) != 0 ||
            (isDirectory &&
             Sys().SetXattr(itemFd, "", "system.posix_acl_default", inherited.data(), inherited.size(), 0) != 0)) {
            return StatusFromErrno(errno);
        }
        if (StatFd(itemFd, &itemSt) != STATUS_SUCCESS) {
            return STATUS_FILE_DELETED;
        }
        mode = itemSt.stx_mode & (isDirectory ? 0777 : 0666);
    } else {
        struct statx folderSt;
        status = StatFd(folderFd, &folderSt);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        // The folder's bits alone: whatever entries the item had go.
        for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
            if (Sys().RemoveXattr(itemFd, "", name) != 0 && errno != ENODATA && errno != ENOTSUP) {
                return StatusFromErrno(errno);
            }
        }
        mode = folderSt.stx_mode & (isDirectory ? 0777 : 0666);
        if (isDirectory) {
            mode |= itemSt.stx_mode & S_ISGID;
        }
    }
    if (itemObject->mVolume) {
        mode &= ~static_cast<mode_t>(itemObject->mVolume->mNewItemMask.load(std::memory_order_relaxed) & 0777);
    }
    if (chmod(path.c_str(), mode) != 0) {
        return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}
