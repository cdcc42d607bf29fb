// The server's working copy of one file's or folder's security descriptor
// (owner, group, DACL): read through a file handle, walked ACE by ACE,
// rebuilt by merging new entries into the old ones, written back in one
// call, repaired from a parent folder, locked against adding and removing
// items, and asked for rights and UNIX permission bits.
//
// Invariants: one object serves one thread for one operation; after a
// failed read it holds no descriptor; a commit either writes owner, group
// and DACL together or leaves both the item and the object as they were.
// New lists are growable Acl values: nothing is ever cut to a fixed size.
//
// Errors: Windows error codes (0 success); ERROR_INVALID_ACL (1336) for a
// list that cannot be built or, from GetExplicitUNIXPermissions, "no
// explicit entries"; ERROR_INVALID_SECURITY_DESCR (1338) without a backup.
#pragma once

#include "platform/access_check.h"
#include "platform/security_descriptor.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <optional>
#include <vector>

// Folder lock entries: deny 0x46 for Everyone and the anonymous logon.
constexpr ACCESS_MASK kLockMask = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD;
bool IsEveryoneSID(const Sid& sid);
bool IsLockACE(const Ace& ace);

// AddNewACE classes (the order of a canonical DACL with the UNIX-permission
// entries between the explicit and the inherited ones).
enum AceClass {
    eAceClass_ExplicitDeny = 0,
    eAceClass_ExplicitAllow = 1,
    eAceClass_UNIXDeny = 2,
    eAceClass_UNIXAllow = 3,
    eAceClass_InheritedDeny = 4,
    eAceClass_InheritedAllow = 5,
    eAceClass_End = 6,
};

class QVSecurityDescriptor {
public:
    QVSecurityDescriptor() = default;
    ~QVSecurityDescriptor();
    QVSecurityDescriptor(const QVSecurityDescriptor&) = delete;
    QVSecurityDescriptor& operator=(const QVSecurityDescriptor&) = delete;

    void Reset();

    // ---- reading ----
    // `access` names what the handle is needed for (READ_CONTROL; with
    // WRITE_DAC to change the DACL; 0xE0000 for owner and group too); a
    // handle that lacks it is reopened and owned by the object.
    DWORD GetSDAndDACLFromHandle(HANDLE handle, ACCESS_MASK access);
    DWORD GetSecurityInfoByHandle(HANDLE handle, const Sid** owner, const Sid** group, const Acl** dacl,
                                  ACCESS_MASK access);
    // Takes a descriptor that was read elsewhere (no handle).
    void SetDescriptor(const SecurityDescriptor& sd);
    WORD GetControl() const;
    // 6 (ERROR_INVALID_HANDLE) before a descriptor was read; *ace null past
    // the end and without a DACL.
    DWORD GetNextACE(DWORD index, const Ace** ace) const;
    bool IsOwner(const Sid& sid) const;
    bool IsGroup(const Sid& sid) const;
    bool HasDescriptor() const { return mSD.has_value(); }
    const SecurityDescriptor* Descriptor() const { return mSD ? &*mSD : nullptr; }
    const Acl* DACL() const { return mSD && mSD->mDacl ? &*mSD->mDacl : nullptr; }
    const Sid* Owner() const { return mSD && mSD->mOwner ? &*mSD->mOwner : nullptr; }
    const Sid* Group() const { return mSD && mSD->mGroup ? &*mSD->mGroup : nullptr; }
    DWORD AceCount() const { return mAceCount; }
    HANDLE Handle() const { return mHandle; }

    // ---- writing ----
    DWORD InitNewACL(Acl* acl);
    // The merge step: existing ACEs of classes below `inType` are copied or
    // dropped by `inheritDisp` and `flags` (1 owner, 2 group, 4 Everyone
    // explicit allow entries dropped), then `ace` is appended (none: the
    // closing call with class 6).
    DWORD AddNewACE(Acl* acl, const Ace* ace, int inType, WORD inheritDisp, bool isDirectory, DWORD flags);
    DWORD CommitSD(const Sid* newOwner, const Sid* newGroup, const Acl& newDacl);
    DWORD BackupSD();
    DWORD SetNewSD(const SecurityDescriptor& sd, bool force);
    DWORD RestoreSD();
    DWORD RepairFileSD(const QVSecurityDescriptor& parent, bool isDirectory, bool addOwner, const Sid* owner);
    DWORD LockFolder(HANDLE handle, bool lock);
    bool IsFolderLocked(HANDLE handle);

    // ---- rights ----
    DWORD GetAccessRightsFromToken(const TokenRef& token, ACCESS_MASK* mask) const;
    DWORD SDGetEffectiveRightsFromAcl(const Sid& sid, ACCESS_MASK* mask) const;
    DWORD GetAccessRightsForSID(const Sid* sid, ACCESS_MASK* mask) const;
    DWORD GetExplicitUNIXPermissions(DWORD* bits) const;
    DWORD ComputeEffectiveUNIXPermissions(DWORD* bits) const;
    DWORD GetEffectiveUNIXPermissions(DWORD* bits) const;

    // The descriptor's bytes (what the cache keys on).
    std::vector<BYTE> Bytes() const;

private:
    DWORD WriteDescriptor(const SecurityDescriptor& sd, SECURITY_INFORMATION parts);
    void LocateParts();

    DWORD mAceCount = 0;
    HANDLE mHandle = INVALID_HANDLE_VALUE;
    std::optional<SecurityDescriptor> mSD;
    DWORD mMergePosition = 0;
    bool mOwnsHandle = false;
    std::optional<SecurityDescriptor> mBackup;
};

bool LockFolderByHandle(HANDLE handle, bool lock);
bool IsFolderLockedByHandle(HANDLE handle);
