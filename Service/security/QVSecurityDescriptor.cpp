// QVSecurityDescriptor: reading, merging, committing, repairing, locking
// and the rights of one item's descriptor.
#include "Service/security/QVSecurityDescriptor.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/security/account_mapping.h"
#include "Service/security/sd_cache.h"
#include "Service/security/sid_helpers.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/nt_security.h"
#include "platform/seam.h"
#include "platform/win_errors.h"

namespace {

// Full sharing, so that the second open in GetSDAndDACLFromHandle neither clashes with opens
// already made on the item nor shuts out later ones.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The audit list (SACL) is left out: reading it takes a privilege of its own, and asking for it
// would make the whole read fail without that privilege.
constexpr SECURITY_INFORMATION kAllParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

const Sid& CreatorOwnerSID() {
    static const Sid sSid = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, {0});
    return sSid;
}

// Turns three file rights into one rwx digit and moves it to its class: shift 6 owner, 3 group, 0
// everyone. FILE_READ_DATA with FILE_EXECUTE and shift 6 gives 5 << 6, octal 0500. Generic bits
// are not mapped here, so a mask holding just GENERIC_ALL gives 0.
DWORD UnixBitsOf(ACCESS_MASK mask, int shift) {
    DWORD bits = 0;
    if (mask & FILE_READ_DATA) bits |= 4;
    if (mask & FILE_WRITE_DATA) bits |= 2;
    if (mask & FILE_EXECUTE) bits |= 1;
    return bits << shift;
}

}  // namespace

bool IsEveryoneSID(const Sid& sid) { return sid == GetEveryonePSID(); }

// HasMaskAndSid comes first because an ACE of another kind has no mask and SID to compare. The
// mask must equal kLockMask exactly: an entry that denies more or fewer bits is someone's own
// rule, and LockFolder leaves it in place.
bool IsLockACE(const Ace& ace) {
    return ace.HasMaskAndSid() && ace.mMask == kLockMask && (IsEveryoneSID(ace.mSid) || ace.mSid == GetAnonymousPSID());
}

QVSecurityDescriptor::~QVSecurityDescriptor() { Reset(); }

// Closes the handle only when this object opened it; a borrowed one stays open for its owner. The
// backup goes too, so RestoreSD fails after a Reset until BackupSD has run again.
void QVSecurityDescriptor::Reset() {
    if (mOwnsHandle && mHandle != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&mHandle, __FILE__, __LINE__);
    }
    mHandle = INVALID_HANDLE_VALUE;
    mOwnsHandle = false;
    mSD.reset();
    mBackup.reset();
    mAceCount = 0;
    mMergePosition = 0;
}

// Has to run after each change of mSD to keep the count in step. A count of 0 stands for no
// descriptor, a NULL DACL and an empty DACL alike, so code that must tell them apart tests DACL()
// for null.
void QVSecurityDescriptor::LocateParts() {
    mAceCount = mSD && mSD->mDacl ? static_cast<DWORD>(mSD->mDacl->mAces.size()) : 0;
}

// Replaces the descriptor in memory only. mHandle stays as it was, so nothing reaches the item
// until one of the writing methods runs.
void QVSecurityDescriptor::SetDescriptor(const SecurityDescriptor& sd) {
    mSD = sd;
    LocateParts();
}

// Loads the descriptor through the caller's handle, or through a new one if that handle lacks
// rights. mHandle is overwritten without being closed, so callers run Reset first. If reading or
// decoding fails after the open, the new handle stays in mHandle until Reset or the destructor
// closes it.
DWORD QVSecurityDescriptor::GetSDAndDACLFromHandle(HANDLE handle, ACCESS_MASK access) {
    ACCESS_MASK granted = 0;
    if (!NTGetFileAccess(handle, &granted, __FILE__, __LINE__)) {
        const DWORD error = GetLastError();
        QVLOG(AfpSecurity, Warn, "Failed to retrieve access rights (error code = %d)\n", static_cast<int>(error));
        return error;
    }
    // Every requested bit must be granted, not just some. With READ_CONTROL | WRITE_DAC (0x60000)
    // asked for and 0x120089 granted, the AND gives 0x20000, so the item is opened again.
    if ((granted & access) == access) {
        mHandle = handle;
        mOwnsHandle = false;
    } else {
        // An empty name relative to the handle opens the same object again, which works without
        // knowing its path and still reaches the right item after a rename.
        HANDLE reopened = NTOpenFileRelative(handle, WString(), access | SYNCHRONIZE, kShareAll, false, false, false,
                                             false, false, __FILE__, __LINE__);
        if (reopened == INVALID_HANDLE_VALUE) {
            // The error code is fetched before any logging, since a later system call could
            // overwrite it.
            const DWORD error = GetLastError();
            QVLOG(AfpSecurity, Debug, "GetSDAndDACLFromHandle failed to open handle %08X with rights %08X error: %d\n",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)), static_cast<unsigned>(access),
                  static_cast<int>(error));
            if (error == ERROR_ACCESS_DENIED) {
                QVLOG(AfpSecurity, Info, "Failed to open handle (error code = %d)\n", static_cast<int>(error));
            } else if (error == ERROR_DELETE_PENDING) {
                QVLOG(AfpSecurity, Info, "Failed to open handle because the file has a pending delete\n");
            } else {
                QVLOG(AfpSecurity, Warn, "Failed to open a read control accessible handle (error code = %d)\n",
                      static_cast<int>(error));
            }
            return error;
        }
        mHandle = reopened;
        mOwnsHandle = true;
        QVLOG(AfpSecurity, Debug, "GetSDAndDACLFromHandle opened handle %08X with rights %08X\n",
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(reopened)), static_cast<unsigned>(access));
    }
    std::vector<BYTE> bytes;
    if (!GetKernelObjectSecurity(mHandle, kAllParts, &bytes)) {
        const DWORD error = GetLastError();
        QVLOG(AfpSecurity, Warn, "GetKernelObjectSecurity failed: %d\n", static_cast<int>(error));
        return error;
    }
    SecurityDescriptor sd;
    if (DecodeSecurityDescriptor(bytes, &sd) != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Info, "Invalid security descriptor encountered\n");
        return ERROR_INVALID_SECURITY_DESCR;
    }
    mSD = std::move(sd);
    LocateParts();
    // Neither finding is a failure: such a descriptor is valid and is kept, and the caller still
    // gets ERROR_SUCCESS. The log says "Empty DACL" for a NULL DACL as well, because both count 0
    // entries.
    if (mAceCount == 0 || !mSD->mOwner) {
        QVLOG(AfpSecurity, Info, "GetSDAndDACLFromHandle: error(s) %sfor file '%s'\n",
              (std::string(mAceCount == 0 ? "Empty DACL, " : "") + (!mSD->mOwner ? "NULL owner SID, " : "")).c_str(),
              Utf16ToUtf8(NTGetFullPathByHandle(mHandle, 0, __FILE__, __LINE__)).c_str());
    }
    return ERROR_SUCCESS;
}

// Each out pointer may be null when the caller does not want that part. On failure they are left
// unwritten, so the return value has to be checked before they are used.
DWORD QVSecurityDescriptor::GetSecurityInfoByHandle(HANDLE handle, const Sid** owner, const Sid** group,
                                                    const Acl** dacl, ACCESS_MASK access) {
    Reset();
    const DWORD error = GetSDAndDACLFromHandle(handle, access);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (owner) *owner = Owner();
    if (group) *group = Group();
    if (dacl) *dacl = DACL();
    return ERROR_SUCCESS;
}

WORD QVSecurityDescriptor::GetControl() const { return mSD ? mSD->mControl : 0; }

// An index past the end is no error: the result is ERROR_SUCCESS with a null ACE, which is how a
// caller's loop learns that it is done. A NULL DACL looks the same at index 0. The ACE returned
// lies inside mSD and must not be used after the descriptor is replaced or reset.
DWORD QVSecurityDescriptor::GetNextACE(DWORD index, const Ace** ace) const {
    *ace = nullptr;
    if (!mSD) {
        QVLOG(AfpSecurity, Warn, "QVSecurityDescriptor::GetNextACE called before SD initialized\n");
        return ERROR_INVALID_HANDLE;
    }
    if (mSD->mDacl && index < mSD->mDacl->mAces.size()) {
        *ace = &mSD->mDacl->mAces[index];
    }
    return ERROR_SUCCESS;
}

// A descriptor without an owner or group matches no SID, so callers need no null test of their
// own.
bool QVSecurityDescriptor::IsOwner(const Sid& sid) const { return Owner() && *Owner() == sid; }
bool QVSecurityDescriptor::IsGroup(const Sid& sid) const { return Group() && *Group() == sid; }

// An empty result means that there is no descriptor or, as WriteDescriptor treats it, that it
// could not be encoded.
std::vector<BYTE> QVSecurityDescriptor::Bytes() const {
    return mSD ? EncodeSecurityDescriptor(*mSD) : std::vector<BYTE>();
}

// Starts a merge: besides clearing the list it sets mMergePosition back to 0. Without this,
// AddNewACE would go on from where the previous merge stopped and leave out the existing entries
// before that point.
DWORD QVSecurityDescriptor::InitNewACL(Acl* acl) {
    mMergePosition = 0;
    if (acl == nullptr) {
        QVLOG(AfpSecurityACL, Error, "QVSecurityDescriptro::InitNewACL. aclBuffer is NULL, aclSize %d\n", 0);
        return ERROR_INVALID_ACL;
    }
    *acl = Acl{};
    return ERROR_SUCCESS;
}

// One step of a merge of the client's new entries into the existing DACL. Existing entries of a
// lower class than inType are first copied or dropped, then the new one is appended;
// mMergePosition carries the place to the next call. Callers therefore pass new entries in rising
// class order and finish with a null ace and eAceClass_End, which handles the rest. Commit the
// result only after that, as mMergePosition indexes the old DACL.
DWORD QVSecurityDescriptor::AddNewACE(Acl* acl, const Ace* ace, int inType, WORD inheritDisp, bool isDirectory,
                                      DWORD flags) {
    const Acl* existing = DACL();
    for (;;) {
        int existingClass = eAceClass_End;
        const Ace* current = nullptr;
        if (existing && mMergePosition < existing->mAces.size()) {
            current = &existing->mAces[mMergePosition];
            // Gives the canonical order as a number: explicit deny 0, explicit allow 1, inherited
            // deny 4, inherited allow 5.
            existingClass = (current->IsAllow() ? 1 : 0) + (current->IsInherited() ? 4 : 0);
        }
        QVLOG(AfpSecurityACL, Debug, "Adding ACE aceType: %d   inType: %d\n", existingClass, inType);
        // Equal classes stop too, so a new entry lands ahead of the existing ones of its class.
        // With existing classes 0, 1, 5 and inType 1, the 0 is handled, the new entry is added,
        // and 1 and 5 wait for a later call. An exhausted list has class eAceClass_End and also
        // stops here, before current, then null, is used.
        if (existingClass >= inType) {
            break;
        }
        // The default, which the tests below may override: dispositions 1 and 3 keep inherited
        // entries, 5 keeps all, and any other value drops the entry.
        bool keep = (current->IsInherited() && (inheritDisp == 1 || inheritDisp == 3)) || inheritDisp == 5;
        bool decided = false;
        // Allow entries behind the UNIX classes are decided by flags alone: a set bit drops the
        // owner's (1), the group's (2) or Everyone's (4), a clear bit keeps it. Owner is tested
        // first, so a SID that is both owner and group follows bit 1. An inherit-only entry on a
        // file grants nothing there and is not treated as a UNIX entry.
        if (current->IsAllow() && (isDirectory || !current->IsInheritOnly())) {
            if (IsOwner(current->mSid)) {
                keep = !(flags & 1);
                // Once decided, the UUID test below must not run, or an entry whose SID has no
                // UUID would be kept against the caller's flag.
                decided = true;
            } else if (!(current->mFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE))) {
                if (IsGroup(current->mSid)) {
                    keep = !(flags & 2);
                    decided = true;
                } else if (IsEveryoneSID(current->mSid)) {
                    keep = !(flags & 4);
                    decided = true;
                }
            }
        }
        if (!decided) {
            AFPUUID uuid{};
            if (current->IsInheritOnly() && !isDirectory) {
                keep = true;
            } else if (!current->HasMaskAndSid() || !GetUUIDFromSID(current->mSid, &uuid)) {
                // The client cannot see it, so it cannot have meant to drop it.
                if (current->HasMaskAndSid()) {
                    QVLOG(AfpSecurityACL, Debug, "FAILED TO GET UUID FROM SID for SID %s\n",
                          GetSIDDisplayString(current->mSid).c_str());
                }
                keep = true;
            }
        }
        if (keep) {
            acl->mAces.push_back(*current);  // every ACE kind by its own size
            QVLOG(AfpSecurityACL, Debug, "\tAdded existing ACE  Mask: %08X flags %02X SID=%s\n",
                  static_cast<unsigned>(current->mMask), current->mFlags,
                  current->HasMaskAndSid() ? GetSIDDisplayString(current->mSid).c_str() : "");
        }
        // Moves on for dropped entries as well, so each existing entry is judged once per merge.
        ++mMergePosition;
    }
    if (ace == nullptr) {
        return ERROR_SUCCESS;
    }
    Ace added = *ace;
    const bool allow = inType == eAceClass_ExplicitAllow || inType == eAceClass_UNIXAllow ||
                       inType == eAceClass_InheritedAllow;
    added.mType = allow ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE;
    // Allow entries get SYNCHRONIZE because ordinary synchronous opens ask for it and would
    // otherwise be refused. The owner's explicit entry gets further bits whatever the client sent:
    // a mask of 0x1 ends up as 0x1F0199. Deny masks stay as passed, since added bits would deny
    // more than was asked.
    if (allow) {
        added.mMask |= SYNCHRONIZE;
        if (!added.IsInherited() && IsOwner(added.mSid)) {
            added.mMask |= 0x1F0198;
        }
    }
    acl->mAces.push_back(added);
    QVLOG(AfpSecurityACL, Debug, allow ? "\t%s passed allowed ace: mask %08X Flags %08X SID=%s\n"
                                       : "\t%s passed denied ace: mask %08X Flags %08X SID=%s\n",
          "Added", static_cast<unsigned>(added.mMask), static_cast<unsigned>(added.mFlags),
          GetSIDDisplayString(added.mSid).c_str());
    return ERROR_SUCCESS;
}

// Writes only the parts named and leaves mSD alone; callers decide when memory follows. Windows
// wants WRITE_DAC on the handle for the DACL and WRITE_OWNER for owner or group, so mHandle must
// have been opened with the rights for those parts.
DWORD QVSecurityDescriptor::WriteDescriptor(const SecurityDescriptor& sd, SECURITY_INFORMATION parts) {
    const std::vector<BYTE> bytes = EncodeSecurityDescriptor(sd);
    if (bytes.empty()) {
        QVLOG(AfpSecurityACL, Error, "We built a mal formed ACL\n");
        return ERROR_INVALID_ACL;
    }
    if (!SetKernelObjectSecurity(mHandle, parts, bytes.data(), bytes.size())) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

// Builds the new descriptor on a copy and takes it over only after the write succeeded, so after a
// failure mSD still holds the earlier state. The DACL is always written; owner and group join in
// only when given, because naming them would make a handle with just WRITE_DAC fail.
DWORD QVSecurityDescriptor::CommitSD(const Sid* newOwner, const Sid* newGroup, const Acl& newDacl) {
    if (!mSD) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    SecurityDescriptor sd = *mSD;
    SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION;
    if (newOwner) {
        sd.mOwner = *newOwner;
        parts |= OWNER_SECURITY_INFORMATION;
    }
    if (newGroup) {
        sd.mGroup = *newGroup;
        parts |= GROUP_SECURITY_INFORMATION;
    }
    // The DACL is now one set on purpose, so it may no longer be marked as a default.
    sd.mControl = static_cast<WORD>(sd.mControl & ~SE_DACL_DEFAULTED);
    sd.SetDacl(newDacl);
    // An empty DACL is still written, though it grants nobody access; the log entry is there to
    // explain a file that has become unreachable.
    if (newDacl.mAces.empty()) {
        QVLOG(AfpSecurity, Info, "Empty DACL found in CommitSD for file '%s'\n",
              Utf16ToUtf8(NTGetFullPathByHandle(mHandle, 0, __FILE__, __LINE__)).c_str());
    }
    const DWORD error = WriteDescriptor(sd, parts);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurityACL, Error,
              "Failed to add changes to Security Descriptor. Windows Error: %ld. Handle: %08X pNewOwner: %08X  "
              "pNewGroup: %08X aclBuffer: %08X\n",
              static_cast<long>(error), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(mHandle)),
              newOwner ? 1u : 0u, newGroup ? 1u : 0u, 1u);
        return error;
    }
    mSD = std::move(sd);
    LocateParts();
    return ERROR_SUCCESS;
}

// A full copy, so later commits do not touch it. There is one slot: a second call replaces the
// earlier backup.
DWORD QVSecurityDescriptor::BackupSD() {
    if (!mSD) {
        QVLOG(AfpSecurity, Debug, "Invalid security descriptor found during BackupSD call\n");
        return ERROR_INVALID_SECURITY_DESCR;
    }
    mBackup = mSD;
    return ERROR_SUCCESS;
}

// Writes owner, group and DACL together, so the handle needs the rights for all of them. With
// force, memory takes the new descriptor even if the write failed; the error is returned either
// way.
DWORD QVSecurityDescriptor::SetNewSD(const SecurityDescriptor& sd, bool force) {
    const DWORD error = WriteDescriptor(sd, kAllParts);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Warn, "Unable to SetKernelObjectSecurity in QVSecurityDescriptor::SetNewSD. Error: %d\n",
              static_cast<int>(error));
        if (!force) {
            return error;
        }
    }
    mSD = sd;
    LocateParts();
    return error;
}

DWORD QVSecurityDescriptor::RestoreSD() {
    if (!mBackup) {
        QVLOG(AfpSecurity, Debug, "Invalid security descriptor found during RestoreSD call\n");
        return ERROR_INVALID_SECURITY_DESCR;
    }
    // The backup is used up before the write is tried, so a second RestoreSD returns
    // ERROR_INVALID_SECURITY_DESCR even when the first write failed.
    const SecurityDescriptor backup = std::move(*mBackup);
    mBackup.reset();
    return SetNewSD(backup, true);
}

// Rebuilds the DACL from what the parent passes down, plus a full-access entry for the owner if
// asked. The item's present entries are not carried over, explicit ones included. A parent with a
// NULL DACL, or an item whose DACL is protected from inheritance, is left unchanged and counts as
// success.
DWORD QVSecurityDescriptor::RepairFileSD(const QVSecurityDescriptor& parent, bool isDirectory, bool addOwner,
                                         const Sid* owner) {
    const Acl* parentDacl = parent.DACL();
    if (parentDacl == nullptr) {
        QVLOG(AfpSecurityACL, Debug, "In RepairFileSD DACL is NULL - will return ERROR_SUCCESS.\n");
        return ERROR_SUCCESS;
    }
    QVLOG(AfpSecurityACL, Debug, "In RepairFileSD addOwner: %s\n", addOwner ? "TRUE" : "FALSE");
    if (!mSD) {
        QVLOG(AfpSecurity, Warn, "Unable to get security descriptor control in ReparFileSD. Error: %ld\n",
              static_cast<long>(ERROR_INVALID_SECURITY_DESCR));
        return ERROR_INVALID_SECURITY_DESCR;
    }
    if (GetControl() & SE_DACL_PROTECTED) {
        QVLOG(AfpSecurityACL, Debug, "Skipping repair because DACL is protected\n");
        return ERROR_SUCCESS;
    }
    Acl acl;
    InitNewACL(&acl);
    // The owner passed in wins, then the item's present owner; with neither, the SID is empty and
    // no owner entry is added.
    const Sid repairOwner = owner ? *owner : (Owner() ? *Owner() : Sid());
    if (addOwner && !repairOwner.empty()) {
        // Goes in first because it is explicit, and explicit entries stand before inherited ones
        // in a canonical DACL.
        acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, repairOwner));
    }
    for (const Ace& parentAce : parentDacl->mAces) {
        Ace ace = parentAce;
        if (isDirectory) {
            if (!(ace.mFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE))) continue;
        } else {
            // A file takes only entries meant for objects. CREATOR OWNER is a placeholder that no
            // token carries, so on a file, which passes nothing on, it would have no effect.
            if (!(ace.mFlags & OBJECT_INHERIT_ACE) || (ace.HasMaskAndSid() && ace.mSid == CreatorOwnerSID())) continue;
            // A file has nothing to pass on, and INHERIT_ONLY has to go or the entry would not
            // apply to the file itself. Flags 0x0B become 0 here and 0x10 once INHERITED_ACE is
            // added.
            ace.mFlags = static_cast<BYTE>(ace.mFlags & ~(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE));
        }
        // Such an entry goes down one level only, so it loses the flags that would hand it on: on
        // a folder 0x07 becomes 0x04, then 0x14.
        if (ace.mFlags & NO_PROPAGATE_INHERIT_ACE) {
            ace.mFlags = static_cast<BYTE>(ace.mFlags & ~(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
        }
        ace.mFlags = static_cast<BYTE>(ace.mFlags | INHERITED_ACE);
        acl.mAces.push_back(ace);
        QVLOG(AfpSecurityACL, Debug, "\tAdded inherited ACE  Mask: %08X flags %02X SID=%s\n",
              static_cast<unsigned>(ace.mMask), ace.mFlags,
              ace.HasMaskAndSid() ? GetSIDDisplayString(ace.mSid).c_str() : "");
    }
    // The owner is written only if the caller named one; a fallback to the present owner would
    // change nothing and would still need WRITE_OWNER.
    const DWORD error = CommitSD(owner ? &repairOwner : nullptr, nullptr, acl);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurityACL, Error, "Failed to save new ACL in RepairFileSD.  Win error: %ld\n",
              static_cast<long>(error));
    }
    return error;
}

// Locks by putting two deny entries at the head of the DACL and unlocks by taking them out;
// everything else keeps its order. The lock thus lives in the item's own descriptor and lasts
// beyond this process.
DWORD QVSecurityDescriptor::LockFolder(HANDLE handle, bool lock) {
    Reset();
    DWORD error = GetSDAndDACLFromHandle(handle, READ_CONTROL | WRITE_DAC);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Warn, "LockFolder failed to get ACL from handle. Handle: 0x%08X Win error: %ld\n",
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)), static_cast<long>(error));
        return error;
    }
    const Acl* dacl = DACL();
    if (dacl == nullptr || dacl->mAces.empty()) {
        // A NULL DACL lets everyone in anyway and an empty one no one: a
        // lock would change neither, so neither is touched.
        return ERROR_SUCCESS;
    }
    if (lock && IsLockACE(dacl->mAces[0])) {
        return ERROR_SUCCESS;  // locked already: exactly one pair stays
    }
    Acl acl;
    InitNewACL(&acl);
    // InitNewACL has just reset the revision. The old one is carried over because object ACEs, if
    // present, need a higher ACL revision than plain ones.
    acl.mRevision = dacl->mRevision;
    if (lock) {
        acl.mAces.push_back(MakeAce(ACCESS_DENIED_ACE_TYPE, 0, kLockMask, GetEveryonePSID()));
        // Anonymous needs an entry of its own, since an anonymous token need not contain Everyone.
        acl.mAces.push_back(MakeAce(ACCESS_DENIED_ACE_TYPE, 0, kLockMask, GetAnonymousPSID()));
    }
    // Lock entries in the leading explicit denies are dropped: the pair
    // being removed, or stale ones.
    bool seenAllowOrInherited = false;
    for (const Ace& ace : dacl->mAces) {
        // Stays true from the first allow or inherited entry on, that entry included, so a
        // lock-like deny further down is kept. Locking [deny X, lock Everyone, allow Y] gives
        // [lock Everyone, lock Anonymous, deny X, allow Y].
        seenAllowOrInherited = seenAllowOrInherited || ace.IsAllow() || ace.IsInherited();
        if (!seenAllowOrInherited && ace.IsDeny() && IsLockACE(ace)) {
            continue;
        }
        acl.mAces.push_back(ace);
    }
    error = CommitSD(nullptr, nullptr, acl);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurityACL, Error, "LockFolder failed to save new ACL.  Win error: %ld\n", static_cast<long>(error));
    }
    return error;
}

// Looks at the first entry only, because LockFolder puts its pair at the head. False also covers a
// descriptor that could not be read. Reset discards whatever this object held before.
bool QVSecurityDescriptor::IsFolderLocked(HANDLE handle) {
    Reset();
    const DWORD error = GetSDAndDACLFromHandle(handle, READ_CONTROL);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Debug, "Error %d getting ACE for handle %08X in IsFolderLocked\n", static_cast<int>(error),
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)));
        return false;
    }
    const Acl* dacl = DACL();
    return dacl && !dacl->mAces.empty() && IsLockACE(dacl->mAces[0]);
}

// Works on a temporary object whose destructor closes the handle if one had to be opened. True
// means no error, which includes a folder left as it was because its DACL is NULL or empty.
bool LockFolderByHandle(HANDLE handle, bool lock) {
    QVSecurityDescriptor sd;
    return sd.LockFolder(handle, lock) == ERROR_SUCCESS;
}

bool IsFolderLockedByHandle(HANDLE handle) {
    QVSecurityDescriptor sd;
    return sd.IsFolderLocked(handle);
}

// Asks the access check for MAXIMUM_ALLOWED, which answers with the rights the token would get.
// The descriptor goes in with its owner, so the owner's standing rights count here, unlike in
// SDGetEffectiveRightsFromAcl.
DWORD QVSecurityDescriptor::GetAccessRightsFromToken(const TokenRef& token, ACCESS_MASK* mask) const {
    *mask = 0;
    if (!mSD || !token) {
        QVLOG(AfpSecurityACL, Error, "GetAccessRightsFromToken failed with error code: %d\n",
              static_cast<int>(ERROR_INVALID_PARAMETER));
        return ERROR_INVALID_PARAMETER;
    }
    // A mapping of all ones: any generic bit asks for everything.
    const GENERIC_MAPPING allOnes = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    ACCESS_MASK granted = 0;
    if (SeAccessCheck(*mSD, SubjectForToken(*token), MAXIMUM_ALLOWED, allOnes, &granted) != STATUS_SUCCESS) {
        granted = 0;  // nothing granted is an answer, not a failure
    }
    *mask = granted;
    return ERROR_SUCCESS;
}

DWORD QVSecurityDescriptor::SDGetEffectiveRightsFromAcl(const Sid& sid, ACCESS_MASK* mask) const {
    const UINT64 start = Installed<Clock>::Get().TickCount64();
    // The trustee with the groups every account is in, as the effective
    // rights of a trustee are reckoned; the owner's standing rights do not
    // count here.
    *mask = 0;
    if (mSD) {
        SecurityDescriptor withoutOwner = *mSD;
        withoutOwner.mOwner.reset();
        AccessSubject subject;
        subject.mSids = {sid, GetEveryonePSID()};
        // Authenticated Users takes in each account that has logged on, which the anonymous logon
        // has not. Other group memberships of the SID are not looked up, so a right that comes
        // only through such a group is missing from the result.
        if (sid != GetAnonymousPSID()) {
            subject.mSids.push_back(MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}));
        }
        ACCESS_MASK granted = 0;
        // A refused check leaves the mask at 0 and still counts as success: no rights is a valid
        // answer.
        if (SeAccessCheck(withoutOwner, subject, MAXIMUM_ALLOWED, kFileGenericMapping, &granted) == STATUS_SUCCESS) {
            *mask = granted & ~ACCESS_SYSTEM_SECURITY;
        }
    }
    const UINT64 end = Installed<Clock>::Get().TickCount64();
    // Slowness is only logged; the result stands.
    if (end - start > 2000) {
        QVLOG(AfpSecurity, Warn,
              "QVSecurityDescriptor::SDGetEffectiveRightsFromAcl - GetEffectiveRightsFromAcl took %ld ms to complete "
              "for path '%s'.  Start time = %ld, end time = %ld. SID: %s\n",
              static_cast<long>(end - start), "unknown", static_cast<long>(start), static_cast<long>(end),
              GetSIDDisplayString(sid).c_str());
    }
    return ERROR_SUCCESS;
}

// A missing SID is an error rather than "no rights", so a descriptor without owner or group makes
// ComputeEffectiveUNIXPermissions fail. A NULL DACL needs no reckoning: it lets everyone do
// everything.
DWORD QVSecurityDescriptor::GetAccessRightsForSID(const Sid* sid, ACCESS_MASK* mask) const {
    *mask = 0;
    if (sid == nullptr || sid->empty()) {
        QVLOG(AfpSecurity, Warn, "GetAccessRightsForSID passed a null SID pointer. Error: %d\n",
              static_cast<int>(ERROR_INVALID_SID));
        return ERROR_INVALID_SID;
    }
    if (DACL() == nullptr) {
        *mask = FILE_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    const DWORD error = SDGetEffectiveRightsFromAcl(*sid, mask);
    if (error == ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Debug, "Rights of 0x%08X determined by GetEffectiveRightsFromAcl for SID %s\n",
              static_cast<unsigned>(*mask), GetSIDDisplayString(*sid).c_str());
    }
    return error;
}

// Reads the mode straight from the explicit allow entries, ignoring denies and inherited ones.
// Owner read and write, group read and execute, everyone read give 0600 | 0050 | 0004 = 0654.
// ERROR_INVALID_ACL means that no entry matched a class and tells GetEffectiveUNIXPermissions to
// look further; an empty DACL is a definite 0.
DWORD QVSecurityDescriptor::GetExplicitUNIXPermissions(DWORD* bits) const {
    *bits = 0;
    const Acl* dacl = DACL();
    if (dacl == nullptr) {
        *bits = 0777;
        return ERROR_SUCCESS;
    }
    if (dacl->mAces.empty()) {
        return ERROR_SUCCESS;
    }
    bool found = false;
    for (const Ace& ace : dacl->mAces) {
        if (!ace.IsAllow() || ace.IsInherited()) {
            continue;
        }
        // A folder's entries are also passed on to what it holds; those
        // that apply to the folder itself give its bits as well.
        const bool inheritOnly = ace.IsInheritOnly();
        if (IsOwner(ace.mSid)) {
            QVLOG(AfpSecurityACL, Debug, "GetExplicitUNIXPermissions found Owner ACE\n");
            *bits |= UnixBitsOf(ace.mMask, 6);
            found = true;
            // An entry for the owner counts for the owner class alone, even if the same SID is
            // also the group.
            continue;
        }
        // The group may be Everyone: then one entry gives both classes.
        if (!inheritOnly && IsGroup(ace.mSid)) {
            QVLOG(AfpSecurityACL, Debug, "GetExplicitUNIXPermissions found Group ACE\n");
            *bits |= UnixBitsOf(ace.mMask, 3);
            found = true;
        }
        // Tested on its own, not as an else: with Everyone as the group, one read entry gives 0040
        // | 0004 = 0044.
        if (!inheritOnly && IsEveryoneSID(ace.mSid)) {
            QVLOG(AfpSecurityACL, Debug, "GetExplicitUNIXPermissions found Everyone ACE\n");
            *bits |= UnixBitsOf(ace.mMask, 0);
            found = true;
        }
    }
    QVLOG(AfpSecurityACL, Debug, "GetExplicitUNIXPermissions setting unixPermissions to %08X\n",
          static_cast<unsigned>(*bits));
    return found ? ERROR_SUCCESS : ERROR_INVALID_ACL;
}

// Runs an access reckoning for each class, so denies and inherited entries count, at a higher cost
// than reading the explicit entries. The sum is handed out only once all three have worked; after
// a failure the caller sees 0 with the error.
DWORD QVSecurityDescriptor::ComputeEffectiveUNIXPermissions(DWORD* bits) const {
    *bits = 0;
    struct Which {
        const Sid* mSid;
        int mShift;
        const char* mName;
    };
    const Which classes[] = {{Owner(), 6, "owner"}, {Group(), 3, "group"}, {&GetEveryonePSID(), 0, "everyone"}};
    DWORD result = 0;
    for (const Which& which : classes) {
        ACCESS_MASK mask = 0;
        const DWORD error = GetAccessRightsForSID(which.mSid, &mask);
        QVLOG(AfpSecurity, Debug, "GetEffectiveUNIXPermissions GetAccessRightsForSID called for %s. Rights %08X error: %d\n",
              which.mName, static_cast<unsigned>(mask), static_cast<int>(error));
        if (error != ERROR_SUCCESS) {
            QVLOG(AfpSecurity, Warn, "QVSecurityDescriptor: Failed GetEffectiveUNIXPermissions with win error: %ld\n",
                  static_cast<long>(error));
            return error;
        }
        result |= UnixBitsOf(mask, which.mShift);
    }
    QVLOG(AfpSecurity, Debug, "GetEffectiveUNIXPermissions setting unixPermissions to %08X \n",
          static_cast<unsigned>(result));
    *bits = result;
    return ERROR_SUCCESS;
}

// Tries the cheapest source first: explicit entries, then the cache, then a direct computation.
DWORD QVSecurityDescriptor::GetEffectiveUNIXPermissions(DWORD* bits) const {
    *bits = 0;
    if (!mSD) {
        QVLOG(AfpSecurity, Warn, "GetEffectiveUNIXPermissions found uninitialized SD\n");
        return ERROR_INVALID_SECURITY_DESCR;
    }
    // Only "no matching entry" leads further. Explicit entries that add up to 0 are an answer and
    // must not be replaced by computed rights.
    if (GetExplicitUNIXPermissions(bits) != ERROR_INVALID_ACL) {
        return ERROR_SUCCESS;
    }
    if (FindSD(bits, *this) == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    // No cache entry to spare, or the computation failed: compute directly;
    // a failure stays a failure (never "no rights").
    return ComputeEffectiveUNIXPermissions(bits);
}
