// Between security descriptors and UNIX permissions: the descriptor an
// item without a stored one is given (from its owner, group, mode and POSIX
// ACL), and the owner, group, mode and POSIX ACL a stored descriptor is
// projected onto. No I/O: the NT file layer reads and writes the files.
//
// Projection rule: the kernel must never refuse what the descriptor allows
// (the server has already decided, and opens data with the user's
// credentials), so each POSIX entry gets the union of every right the
// descriptor could give that entry's users: a named user also gets what
// Everyone and the groups the user belongs to are allowed, a group what
// Everyone is allowed. Deny ACEs are left to the server's own check. A
// folder gets search (x) wherever anything is allowed, since Windows lets
// every user pass through folders. Inheritable ACEs become the folder's
// default ACL in the same way, so that files Linux tools create inside get
// sensible permissions.
//
// Synthesis rule: owner, group and named entries become allow ACEs of
// their SIDs with the file rights of their rwx bits (named entries and the
// group limited by the mask), others become Everyone; a folder's default
// ACL becomes inheritable ACEs for CREATOR OWNER, CREATOR GROUP, the named
// entries and Everyone. Ids without a SID are left out.
#pragma once

#include "platform/security_descriptor.h"

#include <functional>
#include <optional>
#include <vector>

// POSIX ACL tags and permission bits, as libacl numbers them.
constexpr int kPosixUserObj = 0x01;
constexpr int kPosixUser = 0x02;
constexpr int kPosixGroupObj = 0x04;
constexpr int kPosixGroup = 0x08;
constexpr int kPosixMask = 0x10;
constexpr int kPosixOther = 0x20;
constexpr DWORD kPosixRead = 4;
constexpr DWORD kPosixWrite = 2;
constexpr DWORD kPosixExecute = 1;

struct PosixAclEntry {
    int mTag = 0;
    DWORD mId = 0;     // for kPosixUser and kPosixGroup
    DWORD mPerms = 0;  // rwx as 4, 2, 1
    bool operator==(const PosixAclEntry&) const = default;
};

struct PosixPermissions {
    DWORD mUid = 0;
    DWORD mGid = 0;
    DWORD mMode = 0;  // the nine permission bits (and the special bits, kept)
    // The access ACL beyond the mode (empty: the mode says it all); when
    // present it holds user_obj, group_obj, mask and other as well.
    std::vector<PosixAclEntry> mAccess;
    // A folder's default ACL (empty: none).
    std::vector<PosixAclEntry> mDefault;
};

// The file rights of rwx bits on a file or a folder.
ACCESS_MASK RightsOfPosixBits(DWORD perms, bool isDirectory);
// The rwx bits the kernel must allow for these file rights.
DWORD PosixBitsOfRights(ACCESS_MASK rights, bool isDirectory);

SecurityDescriptor SynthesiseDescriptor(const PosixPermissions& posix, bool isDirectory);

// Whether user `uid` belongs to group `gid` (primary or supplementary).
using GroupMembership = std::function<bool(DWORD uid, DWORD gid)>;

// The permissions that carry `sd` onto an item that has `current` (whose
// owner and group stay where the descriptor's have no id, and whose
// special mode bits are kept).
PosixPermissions ProjectDescriptor(const SecurityDescriptor& sd, bool isDirectory, const PosixPermissions& current,
                                   const GroupMembership& isMember);

// The descriptor a new item gets inside a folder with `parent`: owner and
// group the creator's, the DACL from the parent's inheritable ACEs
// (CREATOR OWNER and CREATOR GROUP replaced by the new owner and group,
// generic rights mapped, no-propagate honoured); nullopt when the parent
// passes nothing on, so that the caller picks its default.
std::optional<Acl> InheritedDacl(const SecurityDescriptor& parent, bool isDirectory, const Sid& owner,
                                 const Sid& group);
