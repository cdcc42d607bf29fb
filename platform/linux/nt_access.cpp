// The NT file layer's access decisions: what the calling thread's token
// may do to an item, by the access check over the item's descriptor
// (stored or synthesised), and the descriptor a new item inherits.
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

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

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

// A new item without a stored descriptor to inherit follows its folder as
// Linux sees it, whatever umask the service was started with: a folder
// with a default POSIX ACL gave it to the item already (the kernel applies
// it in place of the umask); otherwise the item takes the folder's
// permission bits, a file without execute, never setuid or sticky.
void FollowParentMode(int parentFd, int itemFd, const struct statx& itemSt) {
    if (Sys().GetXattr(parentFd, "", "system.posix_acl_default", nullptr, 0) > 0) {
        return;
    }
    struct stat parentSt {};
    if (fstat(parentFd, &parentSt) != 0) {
        return;
    }
    const bool isDirectory = S_ISDIR(itemSt.stx_mode);
    mode_t mode = parentSt.st_mode & 0777;
    if (isDirectory) {
        mode |= itemSt.stx_mode & S_ISGID;  // a set-group folder's children keep its group
    } else {
        mode &= 0666;
    }
    if ((itemSt.stx_mode & 07777) == mode) {
        return;
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", itemFd);
    if (fchmodat(AT_FDCWD, proc, mode, 0) != 0) {
        StServiceIdentity service;
        fchmodat(AT_FDCWD, proc, mode, 0);
    }
}

}  // namespace

bool CallerImpersonates() {
    const TokenRef token = GetThreadToken();
    return token && token->mUid != 0;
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

void InheritOnCreate(int parentFd, int itemFd, const struct statx& itemSt) {
    SecurityDescriptor parent;
    bool stored = false;
    {
        StServiceIdentity service;
        if (ReadStoredDescriptor(parentFd, &parent, &stored) != STATUS_SUCCESS || !stored) {
            FollowParentMode(parentFd, itemFd, itemSt);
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
