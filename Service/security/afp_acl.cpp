// Reading, building, writing and repairing AFP ACLs over item DACLs.
#include "Service/security/afp_acl.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/security/account_mapping.h"
#include "Service/security/sid_helpers.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <array>
#include <memory>

namespace {

// FixupACL re-opens an item that its caller already holds open. Windows refuses an open whose
// share mode does not allow the access other handles already have, so all three kinds are shared.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Both the size of the array BuildNewACL sorts entries into and the end of its loop over classes.
// The class values it files under must therefore stay within 0 to 5; eAceClass_End is passed
// separately after the loop.
constexpr int kClassCount = 6;

// One matching bit is enough. For mask 0x21 the three calls in the dumps give 'r' (bit 0x01), '-'
// and 'x' (bit 0x20). Bit 0x10000000 is in all three test masks, so an ACE carrying it shows as
// rwx.
char Flag(ACCESS_MASK mask, ACCESS_MASK any, char c) { return (mask & any) ? c : '-'; }

const char* TrueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

// The level test comes first so that normal running does not pay for a SID display lookup per ACE;
// `force` skips it. A null DACL and an empty one are logged apart because Windows treats them as
// opposites: the first grants everything, the second nothing.
void DumpACL(const Acl* dacl, bool force) {
    if (!force && !IsDebugLevelEnabled(eDebugCategory_AfpSecurityACL, eDebugLevel_Debug)) {
        return;
    }
    if (dacl == nullptr) {
        QVLOG(AfpSecurityACL, Info, "\t\thas NULL DACL, giving all access rights\n");
        return;
    }
    if (dacl->mAces.empty()) {
        QVLOG(AfpSecurityACL, Info, "\t\thas DACL with no access rights entries, giving no access\n");
        return;
    }
    for (const Ace& ace : dacl->mAces) {
        if (!ace.IsAllow() && !ace.IsDeny()) {
            QVLOG(AfpSecurityACL, Info, "\tunrecognized ACE type (%ld)\n", static_cast<long>(ace.mType));
            continue;
        }
        QVLOG(AfpSecurityACL, Info, "\t%s: mask=0x%08lX (%c%c%c) Flags=0x%02X %s SID=%s\n",
              ace.IsAllow() ? "allowed" : " denied", static_cast<unsigned long>(ace.mMask),
              Flag(ace.mMask, 0x90000001, 'r'), Flag(ace.mMask, 0x50000002, 'w'), Flag(ace.mMask, 0x30000020, 'x'),
              ace.mFlags, ace.IsInherited() ? "INHERITED" : "         ", GetSIDDisplayString(ace.mSid).c_str());
    }
}

// Reads flags and rights as they stand, so the entries must be in host byte order. That holds for
// a list that has been through BuildNewACL's first pass, but not for the list GetFileOrDirACL
// hands out, which is in network order.
void DumpAFPACL(const AFP_ACL* acl, bool force) {
    if (!force && !IsDebugLevelEnabled(eDebugCategory_AfpSecurityACL, eDebugLevel_Debug)) {
        return;
    }
    if (acl == nullptr) {
        QVLOG(AfpSecurityACL, Info, "NULL AFP DACL found giving all access rights\n");
        return;
    }
    if (acl->mEntries.empty()) {
        QVLOG(AfpSecurityACL, Info, "EMPTY AFP DACL found giving no access rights\n");
        return;
    }
    QVLOG(AfpSecurityACL, Info, "******* START DUMP OF AFP ACL\n");
    for (const AFP_ACE& ace : acl->mEntries) {
        const DWORD kind = ace.mFlags & kAFPAceKindMask;
        if (kind == 0) {
            QVLOG(AfpSecurityACL, Info, "\tunrecognized ACE type Flags:(%08X)\n", static_cast<unsigned>(ace.mFlags));
            continue;
        }
        // Shown as a Windows mask so that this dump can be compared line by line with DumpACL's.
        const ACCESS_MASK mask = ConvertAFPRightsToWinAccessMask(ace.mRights);
        std::string name;
        WORD type = 3;
        // The result is not needed: when no name is found the entry is still logged, with its UUID
        // to identify it. Type 3 accepts a user or a group.
        GetNameFromUUID(ace.mUUID, &name, &type);
        QVLOG(AfpSecurityACL, Info, "\t%s: Win rights=0x%08lX (%c%c%c) Flags: 0x%08X %s UUID=%s User: %s\n",
              kind == kAFPAcePermit ? "allowed" : " denied", static_cast<unsigned long>(mask), Flag(mask, 0x90000001, 'r'),
              Flag(mask, 0x50000002, 'w'), Flag(mask, 0x30000020, 'x'), static_cast<unsigned>(ace.mFlags),
              (ace.mFlags & kAFPAceInherited) ? "INHERITED" : "         ", FormatUUIDString(ace.mUUID.data()).c_str(),
              name.c_str());
    }
    QVLOG(AfpSecurityACL, Info, "END DUMP OF AFP ACL ***********\n");
}

// Turns the item's DACL into AFP entries in network byte order, ready to send. When the caller
// passes a descriptor, that is the source and the handle only identifies the item in the log;
// otherwise a temporary one is read from the handle and freed on return.
AFPResult GetFileOrDirACL(HANDLE fileHandle, AFP_ACL* acl, QVSecurityDescriptor* sd, bool skipInherited,
                          BYTE skipUNIXPermissionAces, bool forMac) {
    std::unique_ptr<QVSecurityDescriptor> own;
    if (sd == nullptr) {
        own = std::make_unique<QVSecurityDescriptor>();
        sd = own.get();
        const DWORD error = sd->GetSDAndDACLFromHandle(fileHandle, READ_CONTROL);
        if (error != ERROR_SUCCESS) {
            const AFPResult afpError = Win32ErrorToAFPError(error);
            if (error == ERROR_DELETE_PENDING) {
                QVLOG(AfpSecurity, Info,
                      "GetFileOrDirACL failed to get ACL from SD because of a pending delete: fileHandle = 0x%08lX, "
                      "AFP Error: %d\n",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(fileHandle)), afpError);
            } else {
                QVLOG(AfpSecurity, Warn,
                      "GetFileOrDirACL failed to get ACL from SD: fileHandle = 0x%08lX, Windows Error: %d, AFP Error: "
                      "%d\n",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(fileHandle)), static_cast<int>(error),
                      afpError);
            }
            return afpError;
        }
    }
    QVLOG(AfpSecurityACL, Debug,
          "************* GetFileOrDirACL for handle: %08X skipInherited: %s skipUNIXPermissionAces: %02X DACL "
          "Defaulted: %s  forMac: %s\n",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(fileHandle)), TrueFalse(skipInherited),
          skipUNIXPermissionAces, TrueFalse(sd->GetControl() & SE_DACL_DEFAULTED), TrueFalse(forMac));
    DumpACL(sd->DACL(), false);
    QVLOG(AfpSecurityACL, Debug, "\tsd control info: %04X\n", sd->GetControl());
    QVLOG(AfpSecurityACL, Debug, "END GetFileOrDirACL for handle: %08X *************************\n\n",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(fileHandle)));

    // Cleared only once the descriptor is at hand, so a failed read above leaves the caller's list
    // as it was.
    acl->mFlags = 0;
    acl->mEntries.clear();
    for (DWORD index = 0;; ++index) {
        const Ace* ace = nullptr;
        const DWORD error = sd->GetNextACE(index, &ace);
        if (error != ERROR_SUCCESS) {
            QVLOG(AfpSecurity, Warn, "GetFileOrDirACL failed to get ACE from ACL: fileHandle = 0x%08lX, Windows Error: %ld\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(fileHandle)), static_cast<long>(error));
            break;
        }
        // A null ACE without an error marks the end of the list.
        if (ace == nullptr) {
            break;
        }
        // A nonzero mask of any value hides lock ACEs. The test stands before the allow-only block
        // below so that it covers deny entries too.
        if (skipUNIXPermissionAces != 0 && IsLockACE(*ace)) {
            continue;
        }
        // The mask picks which allow entries to hide: 1 owner, 2 group, 4 Everyone. Owner entries
        // go whatever their flags, but group and Everyone entries go only when they are neither
        // inherited nor inheritable. With mask 6, a plain Everyone allow is hidden, while one
        // inherited from the parent is kept, as is an owner entry. Deny entries pass through.
        if (ace->IsAllow() && skipUNIXPermissionAces != 0) {
            if ((skipUNIXPermissionAces & 1) && sd->IsOwner(ace->mSid)) {
                continue;
            }
            if (!(ace->mFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE)) &&
                (((skipUNIXPermissionAces & 2) && sd->IsGroup(ace->mSid)) ||
                 ((skipUNIXPermissionAces & 4) && IsEveryoneSID(ace->mSid)))) {
                continue;
            }
        }
        if (skipInherited && ace->IsInherited()) {
            continue;
        }
        AFP_ACE entry;
        // An ACE that cannot be converted is left out and the rest of the list is still returned.
        if (!ConvertWinAceToAFPAce(*ace, &entry)) {
            continue;
        }
        // Must be the last step on an entry, since its flags and rights can no longer be tested
        // once swapped.
        AFPAceHostToNetwork(&entry);
        acl->mEntries.push_back(entry);
    }
    QVLOG(AfpSecurityACL, Debug, "Dumping AFP ACL in GetFileOrDirACL\n");
    return 0;
}

// Works in two passes: sort the client's entries into classes, then convert them to Windows ACEs
// class by class. The entries of `acl` are swapped to host order in place, so the same list must
// not be passed in twice. `newDacl` is assigned only on success, and failures come back as AFP
// errors.
LONG BuildNewACL(AFP_ACL* acl, QVSecurityDescriptor& sd, Acl* newDacl, bool isDirectory, WORD inheritDisp,
                 bool fromMac, bool newOwner, bool newGroup, DWORD flags) {
    const bool ignoreInherited = inheritDisp == 3 || inheritDisp == 4;
    // The UUIDs are thrown away; the calls matter for their side effect. With UUID support on, a
    // miss in the identity map leads to a directory search whose answer is stored there.
    AFPUUID unused{};
    if (sd.Owner()) GetUUIDFromSID(*sd.Owner(), &unused);
    if (sd.Group()) GetUUIDFromSID(*sd.Group(), &unused);

    std::array<std::vector<AFP_ACE>, kClassCount> classes;
    LONG result = 0;
    for (AFP_ACE& entry : acl->mEntries) {
        AFPAceNetworkToHost(&entry);
        if (result != 0) {
            continue;  // converted, but nothing more is filed
        }
        // Has to run before the inherited test below: an only-inherit entry from a Mac is
        // relabelled as inherited, and so is dropped as well when inheritDisp is 3 or 4.
        if (fromMac && (entry.mFlags & kAFPAceOnlyInherit)) {
            entry.mFlags = (entry.mFlags & ~kAFPAceOnlyInherit) | kAFPAceInherited;
        }
        if (ignoreInherited && (entry.mFlags & kAFPAceInherited)) {
            continue;
        }
        int cls = -1;
        // The low five bits choose the class: 1 is allow, 2 is deny, 4 marks a UNIX entry and 16
        // an inherited one. So 18 (16+2) is an inherited deny, while 22 (16+4+2) is a UNIX deny,
        // because the UNIX mark outranks the inherited one. A value with neither or both of allow
        // and deny, such as 0 or 3, fails the whole list.
        switch (entry.mFlags & 0x1F) {
            case 2: cls = eAceClass_ExplicitDeny; break;
            case 1: cls = eAceClass_ExplicitAllow; break;
            case 6: case 22: cls = eAceClass_UNIXDeny; break;
            case 5: case 21: cls = eAceClass_UNIXAllow; break;
            case 18: cls = eAceClass_InheritedDeny; break;
            case 17: cls = eAceClass_InheritedAllow; break;
            default:
                QVLOG(AfpSecurity, Error, "Invalid AFP ACE type encounted: %d\n", static_cast<int>(entry.mFlags & 0x1F));
                result = afpParmErr;
                continue;
        }
        // The class now records that this is a UNIX entry, so the mark is removed before the entry
        // is converted.
        if (cls == eAceClass_UNIXDeny || cls == eAceClass_UNIXAllow) {
            entry.mFlags &= ~kAFPAceUNIXPermission;
        }
        classes[static_cast<std::size_t>(cls)].push_back(entry);
    }
    if (result != 0) {
        return result;
    }
    QVLOG(AfpSecurityACL, Debug, "In BuildNewACL: fromMac: %s   newOwner: %s   newGroup: %s \n", TrueFalse(fromMac),
          TrueFalse(newOwner), TrueFalse(newGroup));
    Acl built;
    DWORD error = sd.InitNewACL(&built);
    // The new list takes the revision of the DACL it replaces; with no DACL it keeps what
    // InitNewACL set.
    if (sd.DACL()) built.mRevision = sd.DACL()->mRevision;
    // Classes are handed over in numeric order, and entries within a class in the client's order.
    // Windows checks ACEs in list order, so renumbering the classes can change who gets access.
    for (int cls = 0; cls < kClassCount && error == ERROR_SUCCESS; ++cls) {
        int number = 0;
        for (const AFP_ACE& entry : classes[static_cast<std::size_t>(cls)]) {
            Ace ace;
            // One unmappable UUID rejects the whole list. Dropping just that entry could lose a
            // deny and so widen access without the client knowing.
            if (!ConvertAFPAceToWinAce(entry, &ace)) {
                QVLOG(AfpSecurity, Warn,
                      "BuildNewACL rejecting ACL because UUID does not map to SID. ACE class: %d ACE# in class: %d "
                      "UUID: %s\n",
                      cls, number, FormatUUIDString(entry.mUUID.data()).c_str());
                error = ERROR_ACCESS_DENIED;
                break;
            }
            error = sd.AddNewACE(&built, &ace, cls, inheritDisp, isDirectory, flags);
            if (error != ERROR_SUCCESS) {
                break;
            }
            ++number;
        }
    }
    if (error == ERROR_SUCCESS) {
        // The call with no ACE tells the descriptor that the last entry has been added. It is made
        // even when `acl` is empty, but not after an error.
        error = sd.AddNewACE(&built, nullptr, eAceClass_End, inheritDisp, isDirectory, flags);
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Error, "Failed to create new ACL in BuildNewACL. Error: %ld ... ACL follows in log\n",
              static_cast<long>(error));
        // Forced, so the rejected list is logged at any debug level. The first pass has already
        // put every entry in host order, as the dump needs.
        DumpAFPACL(acl, true);
        return Win32ErrorToAFPError(error);
    }
    *newDacl = std::move(built);
    QVLOG(AfpSecurityACL, Debug, "Finished BuildNewACL\n");
    return 0;
}

// Builds the complete DACL in memory first and writes it with a single CommitSD. A descriptor
// passed in is the one used for both steps, and the handle then serves only the log. Like
// BuildNewACL, it leaves the entries of `acl` in host byte order.
LONG SetFileOrDirACL(HANDLE fileHandle, AFP_ACL* acl, QVSecurityDescriptor* sd, const Sid* newOwner,
                     const Sid* newGroup, DWORD flags, bool isDirectory, WORD inheritDisp, bool fromMac) {
    std::unique_ptr<QVSecurityDescriptor> own;
    if (sd == nullptr) {
        own = std::make_unique<QVSecurityDescriptor>();
        sd = own.get();
        // WRITE_OWNER only to change the owner or group, which an item's
        // owner may not do (it holds WRITE_DAC, never WRITE_OWNER).
        const ACCESS_MASK access =
            READ_CONTROL | WRITE_DAC | (newOwner != nullptr || newGroup != nullptr ? WRITE_OWNER : 0);
        const DWORD error = sd->GetSDAndDACLFromHandle(fileHandle, access);
        if (error != ERROR_SUCCESS) {
            QVLOG(AfpSecurity, Info,
                  "SetFileOrDirACL unable to get Security descriptor with read/write access: fileHandle = 0x%08lX, "
                  "Error: %d\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(fileHandle)), static_cast<int>(error));
            return Win32ErrorToAFPError(error);
        }
    }
    QVLOG(AfpSecurityACL, Debug, "*** SetFileOrDirACL Handle: %08X fromMac: %s isDirectory: %s  inheritDisp %d\n",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(fileHandle)), TrueFalse(fromMac),
          TrueFalse(isDirectory), inheritDisp);
    DumpACL(sd->DACL(), false);
    Acl newDacl;
    const LONG result =
        BuildNewACL(acl, *sd, &newDacl, isDirectory, inheritDisp, fromMac, newOwner != nullptr, newGroup != nullptr, flags);
    // Nothing has been written yet, so a rejected list leaves the item's old DACL in place.
    if (result != 0) {
        QVLOG(AfpSecurityACL, Error, "SetFileOrDirACL error processing new ACL mFileHandle = 0x%08lX, Error: %d\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(fileHandle)), static_cast<int>(result));
        return result;
    }
    QVLOG(AfpSecurityACL, Debug, "*START* -- Dump ACL before commit in SetFileOrDirACL\n");
    DumpACL(&newDacl, false);
    QVLOG(AfpSecurityACL, Debug, "**END** -- Dump ACL before commit in SetFileOrDirACL\n");
    const DWORD error = sd->CommitSD(newOwner, newGroup, newDacl);
    DumpACL(sd->DACL(), false);
    QVLOG(AfpSecurityACL, Debug, "END SetFileOrDirACL ***********\n");
    return static_cast<LONG>(error);
}

// Repairs an item's DACL from its parent's under the server's own identity, since the session's
// user may lack the rights to do it. With a null session the thread's identity is left alone.
// Returns a Windows error code, not an AFP one.
DWORD FixupACL(HANDLE parentHandle, HANDLE itemHandle, const ImpersonationSession* session, bool isDirectory,
               bool addOwner) {
    QVLOG(AfpSecurityACL, Debug, "----------- In FixupACL\n");
    // If the revert fails, nothing has been opened or changed, so returning at once needs no
    // cleanup.
    if (session != nullptr && !RevertToSelf()) {
        const DWORD error = GetLastError();
        QVLOG(AfpSecurity, Warn, "\tFixupACL: failed to revert to self (%ld)\n", static_cast<long>(error));
        return error;
    }
    DWORD error = ERROR_SUCCESS;
    // An empty name relative to the item's handle opens the same object again. This is needed
    // because a handle's access is fixed when it is opened, and the caller's may lack the right to
    // change the DACL.
    HANDLE item = NTOpenFileRelative(itemHandle, WString(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE,
                                     kShareAll, false, false, false, false, false, __FILE__, __LINE__);
    if (item == INVALID_HANDLE_VALUE) {
        // Read before logging, which could overwrite the thread's last error.
        error = GetLastError();
        QVLOG(AfpSecurity, Warn, "\tFixedACL: failed to re-open object (%ld)\n", static_cast<long>(error));
    } else {
        QVSecurityDescriptor itemSd;
        QVSecurityDescriptor parentSd;
        error = itemSd.GetSDAndDACLFromHandle(item, READ_CONTROL | WRITE_DAC);
        if (error == ERROR_SUCCESS) {
            error = parentSd.GetSDAndDACLFromHandle(parentHandle, READ_CONTROL);
        }
        if (error != ERROR_SUCCESS) {
            QVLOG(AfpSecurity, Error, "FixupACL failed. Error: %ld\n", static_cast<long>(error));
        } else {
            Sid owner;
            // The user comes from the session's token because the thread has reverted and no
            // longer carries it. Without a session, or without addOwner, `owner` stays empty and
            // RepairFileSD gets a null pointer.
            if (addOwner && session != nullptr) {
                owner = CopyTokenUserSID(session->GetAccessToken());
            }
            QVLOG(AfpSecurityACL, Debug, "*** here is the parent DACL before we inherit it\n");
            DumpACL(parentSd.DACL(), false);
            QVLOG(AfpSecurityACL, Debug, "end the parent DACL before we inherit it ***\n");
            error = itemSd.RepairFileSD(parentSd, isDirectory, addOwner, owner.empty() ? nullptr : &owner);
            if (error != ERROR_SUCCESS) {
                QVLOG(AfpSecurity, Error, "FixupACL failed. Error: %ld\n", static_cast<long>(error));
            }
        }
        // Only the re-opened handle is closed, whether or not the repair worked; the two passed in
        // still belong to the caller.
        NTCloseHandle(&item, __FILE__, __LINE__);
    }
    // Reached after a failed open or repair as well, since otherwise the thread would go on
    // serving the client under the server's identity. The value returned stays that of the repair.
    if (session != nullptr && !ImpersonateToken(session->GetAccessToken())) {
        QVLOG(AfpSecurity, Warn, "\tFixedACL: failed to return to guest context (%ld)\n", static_cast<long>(GetLastError()));
    }
    QVLOG(AfpSecurityACL, Debug, "------------- Ended FixupACL with error code: %ld\n", static_cast<long>(error));
    return error;
}
