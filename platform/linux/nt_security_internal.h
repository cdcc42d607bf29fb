// What the NT file layer's units share about item security: stored and
// synthesised descriptors (nt_security.cpp) and the access decisions of
// opens, creates, deletes and renames (nt_access.cpp).
#pragma once

#include "platform/linux/nt_objects.h"
#include "platform/security_descriptor.h"
#include "platform/security_posix.h"
#include "platform/token.h"

#include <sys/stat.h>

namespace ntlayer {

// Runs the scope as the service and returns the thread to the token it
// impersonated (if any) at the end.
class StServiceIdentity {
public:
    StServiceIdentity();
    ~StServiceIdentity();
    StServiceIdentity(const StServiceIdentity&) = delete;
    StServiceIdentity& operator=(const StServiceIdentity&) = delete;

private:
    TokenRef mToken;
};

// The stored descriptor of the item (*stored false and `sd` untouched when
// it has none). STATUS_INVALID_SECURITY_DESCR when the stored bytes do not
// decode: such an item is refused to everyone but the service.
NTSTATUS ReadStoredDescriptor(int fd, SecurityDescriptor* sd, bool* stored);
// The same for the entry `path` of folder `dirFd` (never followed), whose
// statx the caller has just read (`known`).
NTSTATUS ReadStoredDescriptorAt(int dirFd, const char* path, const struct statx* known, SecurityDescriptor* sd,
                                bool* stored);
// The descriptor as NtQuerySecurityObject gives the parts `information`
// names (self-relative bytes).
std::vector<BYTE> EncodeQueriedDescriptor(SECURITY_INFORMATION information, const SecurityDescriptor& sd);
// The stored descriptor, or one synthesised from the item's permissions.
NTSTATUS ItemDescriptor(int fd, const struct statx& st, SecurityDescriptor* sd, bool* stored);
PosixPermissions ReadPosixPermissions(int fd, const struct statx& st);
// Stores the descriptor and projects it onto the item (as the service).
NTSTATUS StoreDescriptor(int fd, const struct statx& st, const SecurityDescriptor& sd);

// ---- Access decisions (nt_access.cpp) ----

// Whether the calling thread acts for a user (impersonates a token).
bool CallerImpersonates();
// Everything the calling thread may do to the item: the access check for
// MAXIMUM_ALLOWED, with DELETE also granted by FILE_DELETE_CHILD on
// `parent` (when given). 0 when the item's descriptor cannot be read.
ACCESS_MASK CallerMaximumAccess(int fd, const struct statx& st, int parent);
// Everything the calling thread may do to an item with descriptor `sd`
// (without the folder's delete-child right).
ACCESS_MASK CallerMaximumAccessFor(const SecurityDescriptor& sd);
// STATUS_SUCCESS when the caller has `rights` on folder `folderFd`.
NTSTATUS CheckFolderRights(int folderFd, ACCESS_MASK rights);
// Whether the caller may remove the entry `st` of `parent`.
bool CallerMayDelete(int fd, const struct statx& st, int parent);
// Gives a new item inside `parentFd` the descriptor inherited from the
// folder's, when the folder has a stored one; otherwise the folder's
// default ACL or permission bits, less the volume's `newItemMask`.
void InheritOnCreate(int parentFd, int itemFd, const struct statx& itemSt, unsigned newItemMask);

}  // namespace ntlayer
