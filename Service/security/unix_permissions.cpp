// Owner, group and AFP access rights of items, and the UNIX and basic ways
// of writing them.
#include "Service/security/unix_permissions.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_acl.h"
#include "Service/security/sid_helpers.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <mutex>

namespace {

// Translates between Windows descriptors and the AFP rights word, which holds execute 1, read 2
// and write 4 for the owner in the low byte, the group in the next and Everyone in the third, with
// the calling user's own rights in the top byte. Readers load a descriptor and reduce its DACL, or
// an evaluation of it, to that word. Both writers hold this lock while they read the item, settle
// the requested accounts, compare, write and read the result back into the caller's variables. One
// writer hands AFP entries to the ACL code for merging, the other builds the whole DACL itself.
std::recursive_mutex sUNIXPermissionLock;  // serialises every permission write

// Three bits for each of three classes. Requests are masked with it because a client's word may
// also carry the user's byte, which cannot be set.
constexpr DWORD kAllRights = 0x70707;
constexpr ACCESS_MASK kEveryFileRight = 0x1F01FF;

// The bit order is AFP's, not that of a UNIX mode, where read is 4 and write 2. FILE_GENERIC_READ,
// 0x120089, contains FILE_READ_DATA but neither of the others and gives 0x2.
DWORD ClassBits(ACCESS_MASK mask) {
    DWORD bits = 0;
    if (mask & FILE_EXECUTE) bits |= 0x1;
    if (mask & FILE_READ_DATA) bits |= 0x2;
    if (mask & FILE_WRITE_DATA) bits |= 0x4;
    return bits;
}

// Allow minus deny over the ACEs naming `sid`, in any order.
ACCESS_MASK AllowMinusDeny(const Acl& dacl, const Sid& sid) {
    ACCESS_MASK allow = 0;
    ACCESS_MASK deny = 0;
    for (const Ace& ace : dacl.mAces) {
        // The SID must match exactly: membership of the account in some group that has an entry is
        // not followed here.
        if (!ace.HasMaskAndSid() || ace.mSid != sid) continue;
        if (ace.IsAllow()) allow |= ace.mMask;
        if (ace.IsDeny()) deny |= ace.mMask;
    }
    // A deny wins wherever it stands, unlike in an access check, which takes entries in order.
    // Allow 0x120089 with deny 0x1 leaves 0x120088, so the read bit is gone.
    return allow & ~deny;
}

ACCESS_MASK OwnerMask(DWORD bits) {
    // Building 7 from the parts below would give 0x1F01BF, without FILE_DELETE_CHILD (0x40), so
    // full access is answered separately.
    if (bits == 0x7) return kEveryFileRight;
    // The base holds DELETE, WRITE_DAC and WRITE_OWNER, so an owner with no bits can still change
    // the permissions back. Bits 6 give 0x1F0198 | 0x1 | 0x120116 = 0x1F019F.
    ACCESS_MASK mask = 0x1F0198;
    if (bits & 0x2) mask |= 0x1;
    if (bits & 0x4) mask |= 0x120116;
    if (bits & 0x1) mask |= 0x1200A0;
    return mask;
}

ACCESS_MASK OtherMask(DWORD bits) {
    // Full access for group or Everyone, 0x1201FF, leaves out the three rights that would let them
    // remove the item or take control of it.
    if (bits == 0x7) return kEveryFileRight & ~(DELETE | WRITE_DAC | WRITE_OWNER);
    // The base allows reading attributes and the descriptor, but no data. Bits 3, read and
    // execute, give 0x120088 | 0x120089 | 0x1200A0 = 0x1200A9.
    ACCESS_MASK mask = 0x120088;
    if (bits & 0x2) mask |= 0x120089;
    if (bits & 0x4) mask |= 0x120116;
    if (bits & 0x1) mask |= 0x1200A0;
    return mask;
}

// The owner or group a request asks for: `current` stays when the ID is 0,
// the unknown account, has no SID, or (owners) is not a user.
Sid RequestedAccount(const char* what, const char* caller, DWORD requested, DWORD currentID, const Sid* current,
                     bool mustBeUser, bool* changed) {
    *changed = false;
    // Empty when the item has no such account; callers must expect an empty SID back.
    const Sid kept = current ? *current : Sid();
    // Clients often send back the ID they were given, so an equal ID counts as no change and needs
    // no lookup.
    if (requested == 0 || requested == currentID) {
        return kept;
    }
    if (requested == kAFPUnknownAccountID) {
        QVLOG(AfpSecurity, Warn, "\tattempt to set %s to <Account Unknown>\n", what);
        return kept;
    }
    const Sid sid = GetSIDForAFPID(requested);
    if (sid.empty()) {
        QVLOG(AfpSecurity, Warn, "\tfailed to map new %s %lu (0x%08lX) to SID\n", what,
              static_cast<unsigned long>(requested), static_cast<unsigned long>(requested));
        return kept;
    }
    // 1 is SidTypeUser. Groups are not checked this way, so a group request may name an account of
    // another type.
    if (mustBeUser && GetSIDAccountType(sid) != 1) {
        QVLOG(AfpSecurity, Info,
              "%s: owner sid type not a user. Keeping original owner. CurrentOwner: %s RequestedOwner: %s\n", caller,
              GetSIDDisplayString(kept).c_str(), GetSIDDisplayString(sid).c_str());
        return kept;
    }
    QVLOG(AfpSecurity, Debug, "Got new %s: %s\n", what, GetSIDDisplayString(sid).c_str());
    QVLOG(AfpSecurity, Debug, "\tnew %s = %s\n", what, GetSIDDisplayString(sid).c_str());
    *changed = true;
    // The changed flag is set on this path alone, so a caller that sees it holds a mapped,
    // non-empty SID that is safe to compare with the kept one.
    return sid;
}

// The result is dropped: the writers answer for their write, and this read serves to refresh the
// caller's values.
void ReadBack(HANDLE handle, DWORD* ownerID, DWORD* groupID, DWORD* rights) {
    bool allInherited = false;
    GetFolderSecurityInfoByHandle(handle, ownerID, groupID, rights, &allInherited);
}

}  // namespace

bool GetAccessRightsFromDACL(const Acl* dacl, const Sid* ownerSid, DWORD groupID, const Sid* groupSid,
                             DWORD* rights, bool* allInherited) {
    *rights = 0;
    *allInherited = false;
    // A null DACL means no access control, so each class has everything. It is not counted as
    // inherited.
    if (dacl == nullptr) {
        *rights = kAllRights;
        return true;
    }
    // An empty DACL grants nothing. Returning here also keeps the inherited flag false, which the
    // loop below would leave true when it has no entries to look at.
    if (dacl->mAces.empty()) {
        return true;
    }
    *allInherited = true;
    for (const Ace& ace : dacl->mAces) {
        *allInherited = *allInherited && ace.IsInherited();
    }
    if (ownerSid) *rights |= ClassBits(AllowMinusDeny(*dacl, *ownerSid));
    // A group with ID 0 is left out. Owner 0x1F01FF, group 0x120089 and Everyone 0x120089 make 0x7
    // | 0x200 | 0x20000 = 0x20207.
    if (groupSid && groupID != 0) *rights |= ClassBits(AllowMinusDeny(*dacl, *groupSid)) << 8;
    *rights |= ClassBits(AllowMinusDeny(*dacl, GetEveryonePSID())) << 16;
    QVLOG(AfpSecurity, Debug, "\taccess_rights = 0x%08lX\n", static_cast<unsigned long>(*rights));
    return true;
}

bool GetFolderSecurityInfoFromSD(HANDLE, DWORD* ownerID, DWORD* groupID, DWORD* rights, bool* allInherited,
                                 const QVSecurityDescriptor& sd) {
    // Decides both how SIDs become IDs and whether rights come from an evaluation of the
    // descriptor or from plain arithmetic on its entries.
    const bool mapped = GetSupportUUIDsAndACLs();
    auto idOf = [&](const Sid* sid, const char* what) -> DWORD {
        if (sid == nullptr) {
            QVLOG(AfpSecurity, Debug, "\tdirectory has NULL %s\n", what);
            return 0;
        }
        DWORD id = 0;
        // The UID lookup is the fallback when the mapped one has no answer, and the first choice
        // when mapping is off.
        if (!mapped || !GetIDFromSID(*sid, &id)) {
            id = GetUIDForSID(*sid);
        }
        QVLOG(AfpSecurity, Debug, "\t%s is %lu, SID=%s\n", what, static_cast<unsigned long>(id),
              GetSIDDisplayString(*sid).c_str());
        return id;
    };
    *ownerID = idOf(sd.Owner(), "owner");
    *groupID = idOf(sd.Group(), "group");
    *allInherited = false;
    // On this path the inherited flag stays false, since the entries themselves are not inspected.
    if (mapped && sd.HasDescriptor()) {
        DWORD bits = 0;
        if (sd.GetEffectiveUNIXPermissions(&bits) != ERROR_SUCCESS) {
            return false;  // an evaluation that failed is not "no rights"
        }
        *rights = ConvertUNIXModeToAFPAccessRights(bits);
        return true;
    }
    // Uses the group ID just stored above, so the IDs have to be worked out before the rights.
    return GetAccessRightsFromDACL(sd.DACL(), sd.Owner(), *groupID, sd.Group(), rights, allInherited);
}

bool GetFolderSecurityInfoByHandle(HANDLE handle, DWORD* ownerID, DWORD* groupID, DWORD* rights, bool* allInherited) {
    QVSecurityDescriptor sd;
    const DWORD error = sd.GetSecurityInfoByHandle(handle, nullptr, nullptr, nullptr, READ_CONTROL);
    // Denied access and a pending delete are logged as information and other errors as warnings;
    // the caller gets false for each and its variables are not touched.
    if (error == ERROR_ACCESS_DENIED) {
        QVLOG(AfpSecurity, Info,
              "\tGetFolderSecurityInfoByHandle() failed because access was denied... error = ERROR_ACCESS_DENIED)\n");
        return false;
    }
    if (error == ERROR_DELETE_PENDING) {
        QVLOG(AfpSecurity, Info,
              "\tGetFolderSecurityInfoByHandle() failed because of folder is being deleted... error = "
              "ERROR_DELETE_PENDING\n");
        return false;
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Warn, "\tGetFolderSecurityInfoByHandle() failed... (error = %ld)\n", static_cast<long>(error));
        return false;
    }
    return GetFolderSecurityInfoFromSD(handle, ownerID, groupID, rights, allInherited, sd);
}

// Adds bits to the caller's word and never clears any, so the word must be initialised first. On
// failure it is left as it was.
bool GetFolderUserAccessRightsFromSIDandTokenBySD(const TokenRef& token, DWORD* rights, const QVSecurityDescriptor& sd) {
    if (sd.DACL() == nullptr) {
        *rights |= 0x87000000;
        return true;
    }
    if (sd.DACL()->mAces.empty()) {
        return true;
    }
    ACCESS_MASK granted = 0;
    // Unlike the class arithmetic, this evaluates the whole token, so rights through the user's
    // groups count and the order of entries matters.
    const DWORD error = sd.GetAccessRightsFromToken(token, &granted);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Error,
              "\t\t\tGetFolderUserAccessRightsFromSIDandTokenByHandle(1) ::AccessCheck() unexpectedly failed... error "
              "(0x%08lX)\n",
              static_cast<unsigned long>(error));
        return false;
    }
    // The same execute 1, read 2 and write 4 as in the classes, moved up 24 bits: read is 0x2 <<
    // 24 = 0x2000000.
    if (granted & FILE_READ_DATA) *rights |= 0x2000000;
    if (granted & FILE_WRITE_DATA) *rights |= 0x4000000;
    if (granted & FILE_EXECUTE) *rights |= 0x1000000;
    // Either right is enough, as each one gives control over who may use the item.
    if (granted & (WRITE_DAC | WRITE_OWNER)) *rights |= 0x80000000;
    return true;
}

bool GetFolderUserAccessRightsFromSIDandTokenByHandle(HANDLE handle, const TokenRef& token, DWORD* rights) {
    QVSecurityDescriptor sd;
    if (sd.GetSDAndDACLFromHandle(handle, READ_CONTROL) != ERROR_SUCCESS) {
        return false;
    }
    return GetFolderUserAccessRightsFromSIDandTokenBySD(token, rights, sd);
}

bool GetCompleteFolderUserAccessRights(HANDLE handle, const TokenRef& token, DWORD* userRights, DWORD* ownerID,
                                       DWORD* groupID, DWORD* classRights, bool* allInherited) {
    // One descriptor serves both halves, so the class bits and the user's bits describe the same
    // state of the item.
    QVSecurityDescriptor sd;
    const DWORD error = sd.GetSDAndDACLFromHandle(handle, READ_CONTROL);
    if (error != ERROR_SUCCESS) {
        if (error != ERROR_ACCESS_DENIED) {
            QVLOG(AfpSecurity, Warn,
                  "\t\t\tGetCompleteFolderUserAccessRights: AccessCheck() failed... unexpected error (0x%08lX)\n",
                  static_cast<unsigned long>(error));
        }
        return false;
    }
    if (!GetFolderSecurityInfoFromSD(handle, ownerID, groupID, classRights, allInherited, sd)) {
        return false;
    }
    *userRights = *classRights;
    // The user's bits are added to a copy of the class bits. Classes 0x20207 and a token with full
    // access give 0x87020207.
    return GetFolderUserAccessRightsFromSIDandTokenBySD(token, userRights, sd);
}

DWORD GetSpecificAccessRights(HANDLE handle, const TokenRef& token, const Sid& sid, ACCESS_MASK* mask) {
    *mask = 0;
    QVSecurityDescriptor sd;
    DWORD error = sd.GetSDAndDACLFromHandle(handle, READ_CONTROL);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Warn, "GetSpecificAccessRights error %ld getting security info for handle: %08X for SID=%s\n",
              static_cast<long>(error), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)),
              GetSIDDisplayString(sid).c_str());
        return error;
    }
    // Without a token the answer is success with an empty mask; the SID is not tried.
    if (!token) {
        return ERROR_SUCCESS;
    }
    error = sd.GetAccessRightsFromToken(token, mask);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Debug, "GetSpecificAccessRights failed GetAccessRightsForToken ... trying Authz\n");
        // Second attempt, by SID instead of token. Its error replaces the first, so the caller
        // sees a failure only when both ways failed.
        error = sd.GetAccessRightsForSID(&sid, mask);
    }
    return error;
}

bool SetSecurityInfoByHandleUNIX(HANDLE handle, DWORD* ownerID, DWORD* groupID, DWORD* rights, bool isDirectory,
                                 bool lastCmdWasSETACL) {
    // Held until the read-back is done, so no other write through these functions can fall between
    // the comparison and the change.
    std::lock_guard<std::recursive_mutex> lock(sUNIXPermissionLock);
    // WRITE_OWNER only when the owner or the group is to change: the owner
    // of an item holds WRITE_DAC but never WRITE_OWNER (only the service
    // may give an item away), so asking for it always would refuse an
    // owner's change of the rights alone, such as a copy's.
    const ACCESS_MASK access = READ_CONTROL | WRITE_DAC | (*ownerID != 0 || *groupID != 0 ? WRITE_OWNER : 0);
    QVSecurityDescriptor sd;
    const DWORD error = sd.GetSDAndDACLFromHandle(handle, access);
    if (error != ERROR_SUCCESS) {
        if (error == ERROR_ACCESS_DENIED || error == ERROR_FILE_NOT_FOUND || error == ERROR_DELETE_PENDING) {
            QVLOG(AfpSecurity, Info,
                  "SetSecurityInfoByHandleUNIX: Failed to acquire security descriptor for target. Win error: %d.\n",
                  static_cast<int>(error));
        } else {
            QVLOG(AfpSecurity, Warn,
                  "SetSecurityInfoByHandleUNIX: Failed to acquire security descriptor for target. Win error: %d.\n",
                  static_cast<int>(error));
        }
        return false;
    }
    QVLOG(AfpSecurity, Debug, "SetSecurityInfoByHandleUNIX called and lastCmdWasSETACL is %s. New rights are %08X\n",
          lastCmdWasSETACL ? "TRUE" : "FALSE", static_cast<unsigned>(*rights));
    const DWORD currentOwner = sd.Owner() ? GetUIDForSID(*sd.Owner()) : 0;
    const DWORD currentGroup = sd.Group() ? GetUIDForSID(*sd.Group()) : 0;
    const DWORD requested = *rights & kAllRights;
    QVLOG(AfpSecurity, Debug, "SetSecurityInfoByHandleUNIX: new rights %08X\n", static_cast<unsigned>(requested));
    bool ownerChanged = false;
    bool groupChanged = false;
    // An account can be marked as changed only when its requested ID is not 0, and in that case
    // the handle above was opened with WRITE_OWNER.
    const Sid owner = RequestedAccount("owner", "SetSecurityInfoByHandleUNIX", *ownerID, currentOwner, sd.Owner(),
                                       true, &ownerChanged);
    const Sid group = RequestedAccount("group", "SetSecurityInfoByHandleUNIX", *groupID, currentGroup, sd.Group(),
                                       false, &groupChanged);

    // What the item has already is a success without a write.
    DWORD currentIDs[2] = {0, 0};
    DWORD currentRights = 0;
    bool allInherited = false;
    // The rights are compared only after they were read successfully. When the evaluation fails,
    // the request goes on to the write instead of passing as already met.
    if (!ownerChanged && !groupChanged &&
        GetFolderSecurityInfoFromSD(handle, &currentIDs[0], &currentIDs[1], &currentRights, &allInherited, sd) &&
        (currentRights & kAllRights) == requested) {
        ReadBack(handle, ownerID, groupID, rights);
        return true;
    }

    // 0x30307 splits into owner 7, group 3 and Everyone 3, which is mode 0755 in UNIX terms.
    DWORD ownerBits = requested & 0x7;
    DWORD groupBits = (requested >> 8) & 0x7;
    DWORD everyoneBits = (requested >> 16) & 0x7;
    // With Everyone as the group, two entries would name the same SID. Merging the bits leaves
    // one: group 7 and Everyone 2 become Everyone 7.
    if (IsEveryoneSID(group)) {
        everyoneBits |= groupBits;
        groupBits = 0;
    }
    const DWORD flags = isDirectory ? 0xE5 : 0x5;
    AFP_ACL acl;
    auto add = [&](const Sid& sid, ACCESS_MASK mask, const char* what) {
        AFP_ACE ace;
        if (!GetUUIDFromSID(sid, &ace.mUUID)) {
            QVLOG(AfpSecurity, Warn, "SetSecurityInfoByHandleUNIX: Unable to get UUID for %s %s\n", what,
                  GetSIDDisplayString(sid).c_str());
            return false;
        }
        ace.mFlags = flags;
        ace.mRights = ConvertWinAccessMaskToAFPRights(mask);
        // Converts the entry in place, so it must come after the flags and rights have been filled
        // in.
        AFPAceHostToNetwork(&ace);
        acl.mEntries.push_back(ace);
        return true;
    };
    QVLOG(AfpSecurity, Debug, "New owner specific mask: %08X\n", static_cast<unsigned>(OwnerMask(ownerBits)));
    // An item without an owner has no UUID to give the owner entry: the
    // add logs it and nothing is written.
    bool ok = add(owner, OwnerMask(ownerBits), "owner");
    // The owner gets an entry even with no bits, because its mask still holds the control rights.
    // Group and Everyone without bits get none.
    if (ok && groupBits != 0 && !group.empty()) {
        ok = add(group, OtherMask(groupBits), "group");
    }
    if (ok && everyoneBits != 0) {
        ok = add(GetEveryonePSID(), OtherMask(everyoneBits), "everyone");
    }
    // Stays false when an account had no UUID, so a partly built list is never written.
    bool written = false;
    if (ok) {
        QVLOG(AfpSecurity, Debug, "Setting ACL in SetSecurityInfoByHandleUNIX\n");
        // A null owner or group tells the call that this part is not to change. The descriptor
        // passed is the one opened above with the write rights.
        written = SetFileOrDirACL(handle, &acl, &sd, ownerChanged ? &owner : nullptr, groupChanged ? &group : nullptr,
                                  7, isDirectory, 5, false) == 0;
        if (written) {
            QVLOG(AfpSecurity, Debug, "Successfully set new UNIX security for handle: %08X\n",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)));
        }
    }
    ReadBack(handle, ownerID, groupID, rights);
    return written;
}

bool SetSecurityInfoByHandleBasic(HANDLE handle, DWORD* ownerID, DWORD* groupID, DWORD* rights) {
    std::lock_guard<std::recursive_mutex> lock(sUNIXPermissionLock);
    QVSecurityDescriptor sd;
    // Reading is enough to find out whether anything differs; the rights to write are asked for
    // only once a change is needed.
    if (sd.GetSDAndDACLFromHandle(handle, READ_CONTROL) != ERROR_SUCCESS) {
        return false;
    }
    if (IsDebugLevelEnabled(eDebugCategory_AfpSecurity, eDebugLevel_Debug)) {
        QVLOG(AfpSecurity, Debug, "*** Start Dump of ACL at start of SetSecurityInfoByHandleBasic\n");
        DumpACL(sd.DACL(), true);
        QVLOG(AfpSecurity, Debug, "END Dump of ACL at start of SetSecurityInfoByHandleBasic ***\n");
    }
    const DWORD currentOwner = sd.Owner() ? GetUIDForSID(*sd.Owner()) : 0;
    const DWORD currentGroup = sd.Group() ? GetUIDForSID(*sd.Group()) : 0;
    DWORD current = 0;
    bool allInherited = false;
    // Compares by the entries alone, whatever the mapping setting says. A null DACL counts as
    // 0x70707 here.
    GetAccessRightsFromDACL(sd.DACL(), sd.Owner(), currentGroup, sd.Group(), &current, &allInherited);
    current &= kAllRights;
    const DWORD requested = *rights & kAllRights;
    bool ownerChanged = false;
    bool groupChanged = false;
    const Sid owner = RequestedAccount("owner", "SetSecurityInfoByHandleBasic", *ownerID, currentOwner, sd.Owner(),
                                       true, &ownerChanged);
    const Sid group = RequestedAccount("group", "SetSecurityInfoByHandleBasic", *groupID, currentGroup, sd.Group(),
                                       false, &groupChanged);
    if (!ownerChanged && !groupChanged && requested == current) {
        ReadBack(handle, ownerID, groupID, rights);
        return true;  // what the item has already
    }
    DWORD bits[3] = {requested & 7, (requested >> 8) & 7, (requested >> 16) & 7};
    const bool ownerIsEveryone = IsEveryoneSID(owner);
    // When Everyone owns the item its bits move to the Everyone class, and that class is then
    // treated as the owner when it has full access.
    if (ownerIsEveryone) {
        bits[2] |= bits[0];
        bits[0] = 0;
    }
    if (IsEveryoneSID(group)) {
        bits[2] |= bits[1];
        bits[1] = 0;
    }
    const Acl empty;
    // A null DACL has no entries to carry over, so it is handled as an empty one from here on.
    const Acl& old = sd.DACL() ? *sd.DACL() : empty;
    Acl acl;
    acl.mRevision = old.mRevision;
    const Sid* sids[3] = {&owner, &group, &GetEveryonePSID()};
    for (int cls = 0; cls < 3; ++cls) {
        const DWORD b = bits[cls];
        // A class without bits gets no entry, the owner included, and an item without an owner or
        // group has no SID to name.
        if (b == 0 || sids[cls]->empty()) continue;
        ACCESS_MASK generic = 0;
        ACCESS_MASK specific = 0;
        if (b == 7) {
            if (cls == 0 || (cls == 2 && ownerIsEveryone)) {
                generic = GENERIC_ALL;
                specific = kEveryFileRight;
            } else if (((cls == 1 && !groupChanged) || (cls == 2 && !ownerIsEveryone)) &&
                       ((current >> (8 * cls)) & 7) == 7) {
                // Full access that was there before keeps its exact mask instead of the standard
                // one. A changed group is excluded, because the current bits belong to the old
                // group.
                const ACCESS_MASK effective = AllowMinusDeny(old, *sids[cls]);
                generic = effective & 0xF0010000;
                specific = effective & kEveryFileRight;
            } else {
                generic = 0xE0010000;
                // Includes DELETE but neither WRITE_DAC nor WRITE_OWNER, so a group given full
                // access cannot change the permissions.
                specific = 0x1301BF;
            }
        } else {
            const bool read = (b & 0x2) != 0;
            // The owner's masks hold WRITE_DAC and WRITE_OWNER even without read, so the owner can
            // always undo a restriction.
            if (cls == 0) {
                generic = read ? 0x800C0000 : 0xC0000;
                specific = read ? 0x1E0089 : 0x1E0000;
            } else {
                generic = read ? 0x80000000 : 0;
                specific = read ? 0x120089 : 0x120000;
            }
            // Owner bits 6 give the specific mask 0x1E0089 | 0x120196 = 0x1E019F, which reads back
            // as 6 because FILE_EXECUTE (0x20) is not in it.
            if (b & 0x4) {
                generic |= 0x40000080;
                specific |= 0x120196;
            }
            if (b & 0x1) {
                generic |= 0x20000000;
                specific |= 0x1200A0;
            }
        }
        // A pair for each class: the first entry is passed on to files created inside and does not
        // apply to the item itself, so it can carry generic rights. The second applies to the item
        // and is inherited by subfolders.
        acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, generic, *sids[cls]));
        acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, specific, *sids[cls]));
    }
    // The old entries after the new ones.
    const Sid localSystem = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
    // Creator owner and creator group stand for whoever creates a child item. Their old entries go
    // with those of owner and group, otherwise new items would still inherit the former rights.
    const Sid creatorOwner = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, {0});
    const Sid creatorGroup = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, {1});
    for (const Ace& ace : old.mAces) {
        const bool allowOrDeny = ace.IsAllow() || ace.IsDeny();
        // In this mode the old DACL is dropped except for SYSTEM, so entries for other accounts do
        // not survive a change.
        if (gServerSettings.mUseMacStylePermissions) {
            if (allowOrDeny && ace.mSid == localSystem) acl.mAces.push_back(ace);
            continue;
        }
        // Entries of the three classes have new versions above. When owner or group changes, the
        // previous account's entries go too, or it would keep its access. Entry types other than
        // allow and deny are kept.
        const bool replaced = allowOrDeny &&
                              (ace.mSid == owner || ace.mSid == creatorOwner || ace.mSid == group ||
                               ace.mSid == creatorGroup || IsEveryoneSID(ace.mSid) ||
                               (ownerChanged && sd.Owner() && ace.mSid == *sd.Owner()) ||
                               (groupChanged && sd.Group() && ace.mSid == *sd.Group()));
        if (!replaced) acl.mAces.push_back(ace);
    }
    if (IsDebugLevelEnabled(eDebugCategory_AfpSecurity, eDebugLevel_Debug)) {
        QVLOG(AfpSecurity, Debug, "*** Start Dump of ACL at end of SetSecurityInfoByHandleBasic\n");
        DumpACL(&acl, true);
        QVLOG(AfpSecurity, Debug, "END Dump of ACL at end of SetSecurityInfoByHandleBasic ***\n");
    }
    // The write goes through a handle opened for it; the parts not changed
    // are written as they were read.
    QVSecurityDescriptor writer;
    DWORD error = writer.GetSDAndDACLFromHandle(handle, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Info, "\tfailed to re-open file to write security info (%ld)\n", static_cast<long>(error));
    } else {
        // The list was built from the earlier read, which the lock keeps in step with other
        // writers here. Null again means that the owner or group stays.
        error = writer.CommitSD(ownerChanged ? &owner : nullptr, groupChanged ? &group : nullptr, acl);
        if (error != ERROR_SUCCESS) {
            QVLOG(AfpSecurity, Warn, "\tSetKernelObjectSecurity failed (%ld)\n", static_cast<long>(error));
        }
    }
    ReadBack(handle, ownerID, groupID, rights);
    // Covers both the failed reopen and the failed write; the caller's values were refreshed in
    // either case.
    return error == ERROR_SUCCESS;
}
