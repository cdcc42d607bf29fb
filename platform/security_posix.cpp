// Synthesis of descriptors from UNIX permissions, projection back, and the
// inheritance of a new item's DACL.
#include "platform/security_posix.h"

#include "platform/access_check.h"
#include "platform/accounts.h"

#include <algorithm>
#include <map>

namespace {

const Sid& Everyone() {
    static const Sid sSid = MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0});
    return sSid;
}
const Sid& AuthenticatedUsers() {
    static const Sid sSid = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID});
    return sSid;
}
const Sid& CreatorOwner() {
    static const Sid sSid = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, {0});
    return sSid;
}
const Sid& CreatorGroup() {
    static const Sid sSid = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, {1});
    return sSid;
}

// Rights everyone has on Linux whatever the mode: looking at an item.
constexpr ACCESS_MASK kAlwaysRights = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
// What the owner may do to an item whatever its bits (chmod, utimes).
constexpr ACCESS_MASK kOwnerRights = WRITE_DAC | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;

const PosixAclEntry* FindEntry(const std::vector<PosixAclEntry>& acl, int tag) {
    for (const PosixAclEntry& entry : acl) {
        if (entry.mTag == tag) {
            return &entry;
        }
    }
    return nullptr;
}

void AddAllow(Acl& acl, const Sid& sid, ACCESS_MASK mask, BYTE flags) {
    if (!sid.empty()) {
        acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid));
    }
}

// The bits of one class from the mode, or from the ACL when it has one.
struct Classes {
    DWORD mOwner = 0;
    DWORD mGroup = 0;
    DWORD mOther = 0;
    std::vector<PosixAclEntry> mNamed;  // limited by the mask already
};

Classes ClassesOf(DWORD mode, const std::vector<PosixAclEntry>& acl) {
    Classes classes;
    classes.mOwner = (mode >> 6) & 7;
    classes.mGroup = (mode >> 3) & 7;
    classes.mOther = mode & 7;
    if (acl.empty()) {
        return classes;
    }
    const PosixAclEntry* mask = FindEntry(acl, kPosixMask);
    const DWORD limit = mask ? mask->mPerms : 7;
    if (const PosixAclEntry* e = FindEntry(acl, kPosixUserObj)) classes.mOwner = e->mPerms;
    if (const PosixAclEntry* e = FindEntry(acl, kPosixGroupObj)) classes.mGroup = e->mPerms & limit;
    if (const PosixAclEntry* e = FindEntry(acl, kPosixOther)) classes.mOther = e->mPerms;
    for (const PosixAclEntry& entry : acl) {
        if (entry.mTag == kPosixUser || entry.mTag == kPosixGroup) {
            PosixAclEntry limited = entry;
            limited.mPerms &= limit;
            classes.mNamed.push_back(limited);
        }
    }
    return classes;
}

Sid SidOfEntry(const PosixAclEntry& entry) {
    Sid sid;
    if (entry.mTag == kPosixUser) {
        GetSidForUid(entry.mId, &sid);
    } else {
        GetSidForGid(entry.mId, &sid);
    }
    return sid;
}

void AddDeny(Acl& acl, const Sid& sid, ACCESS_MASK mask, BYTE flags) {
    if (!sid.empty() && mask != 0) {
        acl.mAces.push_back(MakeAce(ACCESS_DENIED_ACE_TYPE, flags, mask, sid));
    }
}

// The kernel takes the first class that names a user, never a union: the
// owner gets only the owner bits, a named user only its entry, a member of
// the owning or a named group only the group entries, even where "other"
// grants more. Allow entries alone would let the owner read a mode 0077
// file through Everyone, so each class is denied what the classes after it
// would give it, just before its own allow entry: in the kernel's order,
// so that the owner who is also a member of the owning group has the
// owner's bits before the group's denial is reached. (A user in two groups
// may be denied a right only the second group's entry gives: the server
// then refuses what the kernel would allow, never the reverse.)
void AddClasses(Acl& acl, const Classes& classes, bool isDirectory, const Sid& owner, const Sid& group, BYTE flags) {
    DWORD groupClass = classes.mGroup;
    DWORD anyone = classes.mGroup | classes.mOther;
    for (const PosixAclEntry& entry : classes.mNamed) {
        anyone |= entry.mPerms;
        if (entry.mTag == kPosixGroup) groupClass |= entry.mPerms;
    }
    auto rights = [&](DWORD bits) { return RightsOfPosixBits(bits, isDirectory); };
    auto beyond = [&](DWORD others, DWORD own, ACCESS_MASK keep) { return rights(others) & ~rights(own) & ~keep; };

    AddDeny(acl, owner, beyond(anyone, classes.mOwner, kAlwaysRights | kOwnerRights), flags);
    AddAllow(acl, owner, rights(classes.mOwner) | kOwnerRights | kAlwaysRights, flags);
    for (const PosixAclEntry& entry : classes.mNamed) {
        if (entry.mTag == kPosixUser) {
            AddDeny(acl, SidOfEntry(entry), beyond(groupClass | classes.mOther, entry.mPerms, kAlwaysRights), flags);
            AddAllow(acl, SidOfEntry(entry), rights(entry.mPerms) | kAlwaysRights, flags);
        }
    }
    AddDeny(acl, group, beyond(classes.mOther, classes.mGroup, kAlwaysRights), flags);
    AddAllow(acl, group, rights(classes.mGroup) | kAlwaysRights, flags);
    for (const PosixAclEntry& entry : classes.mNamed) {
        if (entry.mTag == kPosixGroup) {
            AddDeny(acl, SidOfEntry(entry), beyond(classes.mOther, entry.mPerms, kAlwaysRights), flags);
            AddAllow(acl, SidOfEntry(entry), rights(entry.mPerms) | kAlwaysRights, flags);
        }
    }
    AddAllow(acl, Everyone(), rights(classes.mOther) | kAlwaysRights, flags);
}

bool IsWorld(const Sid& sid) { return sid == Everyone() || sid == AuthenticatedUsers(); }

// What the projection gathers per kind of trustee from a set of ACEs.
struct Gathered {
    bool mAll = false;  // a NULL DACL
    DWORD mWorld = 0;
    DWORD mOwner = 0;
    DWORD mGroup = 0;
    std::map<DWORD, DWORD> mUsers;
    std::map<DWORD, DWORD> mGroups;
};

Gathered Gather(const std::vector<const Ace*>& aces, bool isDirectory, const Sid& owner, const Sid& group) {
    Gathered g;
    for (const Ace* ace : aces) {
        ACCESS_MASK mask = ace->mMask;
        MapGenericMask(&mask, kFileGenericMapping);
        const DWORD bits = PosixBitsOfRights(mask, isDirectory);
        if (bits == 0) {
            continue;
        }
        DWORD id = 0;
        if (IsWorld(ace->mSid)) {
            g.mWorld |= bits;
        } else if (ace->mSid == owner || ace->mSid == CreatorOwner()) {
            g.mOwner |= bits;
        } else if (ace->mSid == group || ace->mSid == CreatorGroup()) {
            g.mGroup |= bits;
        } else if (GetUidForSid(ace->mSid, &id)) {
            g.mUsers[id] |= bits;
        } else if (GetGidForSid(ace->mSid, &id)) {
            g.mGroups[id] |= bits;
        }
    }
    return g;
}

// The entries (or just the mode bits) for what was gathered.
std::vector<PosixAclEntry> EntriesOf(const Gathered& g, DWORD uid, DWORD gid, const GroupMembership& isMember,
                                     DWORD* modeBits) {
    if (g.mAll) {
        *modeBits = 0777;
        return {};
    }
    auto groupsOf = [&](DWORD user) {
        DWORD bits = 0;
        if (isMember && isMember(user, gid)) bits |= g.mGroup;
        for (const auto& [group, groupBits] : g.mGroups) {
            if (isMember && isMember(user, group)) bits |= groupBits;
        }
        return bits;
    };
    const DWORD owner = g.mOwner | g.mWorld | groupsOf(uid);
    const DWORD group = g.mGroup | g.mWorld;
    std::vector<PosixAclEntry> entries;
    DWORD mask = group;
    for (const auto& [user, bits] : g.mUsers) {
        if (user == uid) continue;
        const DWORD all = bits | g.mWorld | groupsOf(user);
        entries.push_back({kPosixUser, user, all});
        mask |= all;
    }
    for (const auto& [groupId, bits] : g.mGroups) {
        if (groupId == gid) continue;
        entries.push_back({kPosixGroup, groupId, bits | g.mWorld});
        mask |= bits | g.mWorld;
    }
    *modeBits = owner << 6 | (entries.empty() ? group : mask) << 3 | g.mWorld;
    if (entries.empty()) {
        return {};
    }
    entries.insert(entries.begin(), {kPosixUserObj, 0, owner});
    entries.push_back({kPosixGroupObj, 0, group});
    entries.push_back({kPosixMask, 0, mask});
    entries.push_back({kPosixOther, 0, g.mWorld});
    return entries;
}

}  // namespace

ACCESS_MASK RightsOfPosixBits(DWORD perms, bool isDirectory) {
    // Nothing inside a folder can be changed without search.
    if (isDirectory && !(perms & kPosixExecute)) {
        perms &= ~kPosixWrite;
    }
    ACCESS_MASK rights = 0;
    if (perms & kPosixRead) rights |= FILE_GENERIC_READ;
    if (perms & kPosixWrite) rights |= FILE_GENERIC_WRITE | (isDirectory ? FILE_DELETE_CHILD : 0);
    if (perms & kPosixExecute) rights |= FILE_GENERIC_EXECUTE;
    return rights;
}

DWORD PosixBitsOfRights(ACCESS_MASK rights, bool isDirectory) {
    DWORD bits = 0;
    if (rights & FILE_READ_DATA) bits |= kPosixRead;
    if (rights & (isDirectory ? (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD)
                              : (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
        bits |= kPosixWrite;
    }
    if (rights & FILE_EXECUTE) bits |= kPosixExecute;
    if (isDirectory && bits != 0) bits |= kPosixExecute;
    return bits;
}

SecurityDescriptor SynthesiseDescriptor(const PosixPermissions& posix, bool isDirectory) {
    SecurityDescriptor sd;
    Sid owner;
    Sid group;
    if (GetSidForUid(posix.mUid, &owner)) sd.mOwner = owner;
    if (GetSidForGid(posix.mGid, &group)) sd.mGroup = group;
    Acl acl;
    AddClasses(acl, ClassesOf(posix.mMode, posix.mAccess), isDirectory, owner, group, 0);
    if (isDirectory && !posix.mDefault.empty()) {
        // The default ACL describes what new items get; its own mode bits
        // are in its entries.
        AddClasses(acl, ClassesOf(0, posix.mDefault), isDirectory, CreatorOwner(), CreatorGroup(),
                   OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE);
    }
    sd.SetDacl(acl);
    return sd;
}

PosixPermissions ProjectDescriptor(const SecurityDescriptor& sd, bool isDirectory, const PosixPermissions& current,
                                   const GroupMembership& isMember) {
    PosixPermissions out = current;
    DWORD id = 0;
    if (sd.mOwner && GetUidForSid(*sd.mOwner, &id)) out.mUid = id;
    if (sd.mGroup && GetGidForSid(*sd.mGroup, &id)) out.mGid = id;
    const Sid owner = sd.mOwner.value_or(Sid{});
    const Sid group = sd.mGroup.value_or(Sid{});

    std::vector<const Ace*> effective;
    std::vector<const Ace*> inheritable;
    if (sd.mDacl) {
        for (const Ace& ace : sd.mDacl->mAces) {
            if (!ace.IsAllow()) {
                continue;
            }
            if (!ace.IsInheritOnly()) effective.push_back(&ace);
            if (isDirectory && (ace.mFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))) inheritable.push_back(&ace);
        }
    }
    Gathered now = Gather(effective, isDirectory, owner, group);
    now.mAll = sd.HasNullDacl();
    DWORD modeBits = 0;
    out.mAccess = EntriesOf(now, out.mUid, out.mGid, isMember, &modeBits);
    out.mMode = (current.mMode & ~0777u) | modeBits;
    out.mDefault.clear();
    if (isDirectory && !inheritable.empty()) {
        // Folders and files inside alike: the union over both kinds.
        Gathered later = Gather(inheritable, true, owner, group);
        DWORD defaultBits = 0;
        out.mDefault = EntriesOf(later, out.mUid, out.mGid, isMember, &defaultBits);
        if (out.mDefault.empty()) {
            out.mDefault = {{kPosixUserObj, 0, (defaultBits >> 6) & 7},
                            {kPosixGroupObj, 0, (defaultBits >> 3) & 7},
                            {kPosixOther, 0, defaultBits & 7}};
        }
    }
    return out;
}

std::optional<Acl> InheritedDacl(const SecurityDescriptor& parent, bool isDirectory, const Sid& owner,
                                 const Sid& group) {
    if (!parent.mDacl) {
        return std::nullopt;
    }
    Acl acl;
    acl.mRevision = parent.mDacl->mRevision;
    for (const Ace& ace : parent.mDacl->mAces) {
        if (!ace.HasMaskAndSid() || !(ace.mFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))) {
            continue;
        }
        const bool noPropagate = (ace.mFlags & NO_PROPAGATE_INHERIT_ACE) != 0;
        if (!isDirectory) {
            if (!(ace.mFlags & OBJECT_INHERIT_ACE)) continue;
            Ace copy = ace;
            copy.mFlags = static_cast<BYTE>((ace.mFlags & ~VALID_INHERIT_FLAGS) | INHERITED_ACE);
            if (copy.mSid == CreatorOwner()) copy.mSid = owner;
            if (copy.mSid == CreatorGroup()) copy.mSid = group;
            MapGenericMask(&copy.mMask, kFileGenericMapping);
            if (!copy.mSid.empty()) acl.mAces.push_back(std::move(copy));
            continue;
        }
        const bool container = (ace.mFlags & CONTAINER_INHERIT_ACE) != 0;
        const bool creator = ace.mSid == CreatorOwner() || ace.mSid == CreatorGroup();
        const bool hasGeneric = (ace.mMask & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) != 0;
        if (container) {
            // Effective on the new folder.
            Ace effective = ace;
            effective.mFlags = INHERITED_ACE;
            if (ace.mSid == CreatorOwner()) effective.mSid = owner;
            if (ace.mSid == CreatorGroup()) effective.mSid = group;
            MapGenericMask(&effective.mMask, kFileGenericMapping);
            // One ACE serves both jobs when nothing had to change for the
            // folder itself and the entry goes on.
            if (!noPropagate && !creator && !hasGeneric) {
                effective.mFlags = static_cast<BYTE>((ace.mFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) |
                                                     INHERITED_ACE);
                if (!effective.mSid.empty()) acl.mAces.push_back(std::move(effective));
                continue;
            }
            if (!effective.mSid.empty()) acl.mAces.push_back(std::move(effective));
        }
        if (!noPropagate) {
            // Passed on to what is created inside, unchanged.
            Ace passOn = ace;
            passOn.mFlags = static_cast<BYTE>((ace.mFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) |
                                              INHERIT_ONLY_ACE | INHERITED_ACE);
            acl.mAces.push_back(std::move(passOn));
        }
    }
    if (acl.mAces.empty()) {
        return std::nullopt;
    }
    return acl;
}
