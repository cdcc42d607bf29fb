// Stored and synthesised security descriptors of items, their projection
// onto owner, group, mode and POSIX ACL (libacl), and the kernel object
// security calls over handles.
//
// Writes run as the service: the trusted attribute, chown and the ACL of
// another user's item are beyond an impersonated thread's file
// credentials. The caller's right to make the change is checked first.
#include "platform/access_check.h"
#include "platform/last_error.h"
#include "platform/linux/nt_internal.h"
#include "platform/linux/nt_security_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_security.h"
#include "platform/parked_identity.h"
#include "platform/security_posix.h"
#include "platform/token.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

// Keeps an item's security descriptor in one trusted attribute and, in a second, the permission
// bits that projecting it produced, so that a later chmod can be noticed. A set merges the named
// parts into the item's current descriptor, stores the result, projects it onto owner, group, mode
// and ACL, and then records the resulting bits, in that order. A query takes the stored descriptor
// while the recorded bits still match, otherwise one synthesised from the POSIX permissions. The
// handle's granted rights are checked before StServiceIdentity switches the thread for the writes.
const char* const kSecurityDescriptorXattr = "trusted.quorvant.security_descriptor";

namespace ntlayer {

namespace {

// Gives libacl, chown and chmod, which take paths, a way to the very inode the descriptor holds,
// even if the item was renamed meanwhile. The path is good only while `fd` stays open. The 14
// characters of the prefix, an int and the NUL fit easily in 64.
std::string ProcPathOf(int fd) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return proc;
}

// The permission bits an item had once its stored descriptor was projected
// onto it. Bits changed since (a chmod from outside the service) are what
// the item's owner now wants: the descriptor, which still says the old
// bits, gives way to one made from the item's permissions, and the next
// descriptor written starts from those.
const char* const kProjectedModeXattr = "trusted.quorvant.projected_mode";

// Reads the bits back from the item instead of taking the wanted mode, because an ACL write sets
// the mode's group bits itself. If the bits cannot be read or stored, the old record is removed: a
// stale one would make the new descriptor look outdated.
void RecordProjectedMode(int fd) {
    struct statx now;
    if (StatFd(fd, &now) != STATUS_SUCCESS) {
        Sys().RemoveXattr(fd, "", kProjectedModeXattr);
        return;
    }
    const std::uint32_t mode = now.stx_mode & 0777;
    if (Sys().SetXattr(fd, "", kProjectedModeXattr, &mode, sizeof mode, 0) != 0) {
        Sys().RemoveXattr(fd, "", kProjectedModeXattr);
    }
}

// `known`: the item's statx, read by the caller a moment ago.
bool PermissionsChangedSinceStored(int dirFd, const char* path, const struct statx* known) {
    std::uint32_t recorded = 0;
    // With 0640 recorded, a chmod to 0600 makes the stored descriptor give way. Only the low nine
    // bits are compared, so a change of set-id or sticky bits alone goes unnoticed.
    if (Sys().GetXattr(dirFd, path, kProjectedModeXattr, &recorded, sizeof recorded) !=
        static_cast<ssize_t>(sizeof recorded)) {
        return false;  // none recorded: the stored descriptor stands
    }
    if (known != nullptr) {
        return (known->stx_mode & 0777) != recorded;
    }
    // This looks at `dirFd` itself, so it is right only when `path` is empty; a caller naming an
    // entry of a folder has to pass `known`.
    struct statx now;
    return StatFd(dirFd, &now) == STATUS_SUCCESS && (now.stx_mode & 0777) != recorded;
}

std::vector<PosixAclEntry> ReadPosixAcl(int fd, acl_type_t type) {
    std::vector<PosixAclEntry> entries;
    // Most items have no ACL beyond their mode: the attribute's absence
    // says so at the cost of one look, without the library's walk of the
    // item's path and its reading of the mode.
    const char* attribute = type == ACL_TYPE_DEFAULT ? "system.posix_acl_default" : "system.posix_acl_access";
    // Any other error falls through to the library call, which then gives the answer.
    if (Sys().GetXattr(fd, "", attribute, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP)) {
        return entries;
    }
    acl_t acl = acl_get_file(ProcPathOf(fd).c_str(), type);
    if (acl == nullptr) {
        return entries;
    }
    acl_entry_t entry;
    // acl_get_entry returns 1 for an entry, 0 at the end and -1 on error, so both of the latter
    // end the walk.
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        PosixAclEntry out;
        acl_tag_t tag;
        acl_permset_t perms;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) {
            continue;
        }
        out.mTag = static_cast<int>(tag);
        if (tag == ACL_USER || tag == ACL_GROUP) {
            // Only named users and groups carry an id. The library returns an allocated copy,
            // which is released once the id is taken.
            void* qualifier = acl_get_qualifier(entry);
            if (qualifier == nullptr) {
                continue;
            }
            out.mId = *static_cast<const id_t*>(qualifier);
            acl_free(qualifier);
        }
        out.mPerms = (acl_get_perm(perms, ACL_READ) == 1 ? kPosixRead : 0) |
                     (acl_get_perm(perms, ACL_WRITE) == 1 ? kPosixWrite : 0) |
                     (acl_get_perm(perms, ACL_EXECUTE) == 1 ? kPosixExecute : 0);
        entries.push_back(out);
    }
    acl_free(acl);
    // Three entries say no more than the mode.
    if (type == ACL_TYPE_ACCESS && entries.size() <= 3) {
        // A named entry needs a mask beside it: user::, user:1000, group::, mask:: and other::
        // make five. Default ACLs are kept even with three entries, since the mode does not
        // reflect them.
        entries.clear();
    }
    return entries;
}

// Builds the whole ACL in memory and touches the item only in the last step, so a failure before
// that leaves its ACL as it was. Tags are cast straight to libacl's type, as ReadPosixAcl casts
// them the other way, so the kPosix tag values have to equal libacl's.
bool WritePosixAcl(int fd, acl_type_t type, const std::vector<PosixAclEntry>& entries) {
    acl_t acl = acl_init(static_cast<int>(entries.size()));
    if (acl == nullptr) {
        return false;
    }
    bool ok = true;
    for (const PosixAclEntry& in : entries) {
        acl_entry_t entry;
        acl_permset_t perms;
        // acl_create_entry may move the ACL to a larger block, which is why it takes the address
        // of `acl`.
        if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, static_cast<acl_tag_t>(in.mTag)) != 0 ||
            acl_get_permset(entry, &perms) != 0) {
            ok = false;
            break;
        }
        if (in.mTag == kPosixUser || in.mTag == kPosixGroup) {
            id_t id = in.mId;
            acl_set_qualifier(entry, &id);
        }
        acl_clear_perms(perms);
        if (in.mPerms & kPosixRead) acl_add_perm(perms, ACL_READ);
        if (in.mPerms & kPosixWrite) acl_add_perm(perms, ACL_WRITE);
        if (in.mPerms & kPosixExecute) acl_add_perm(perms, ACL_EXECUTE);
        acl_set_permset(entry, perms);
    }
    // acl_valid rejects, among others, a list with named entries but no mask, so `entries` must
    // already hold the mask.
    ok = ok && acl_valid(acl) == 0 && acl_set_file(ProcPathOf(fd).c_str(), type, acl) == 0;
    acl_free(acl);
    return ok;
}

// Handed to ProjectDescriptor as its membership test. A user without an account entry, or a failed
// lookup, counts as not being a member.
bool IsMemberOfGroup(DWORD uid, DWORD gid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    // The strings in `pw` point into this buffer, so it must outlive the getgrouplist calls that
    // use pw_name.
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    if (pw.pw_gid == gid) {
        return true;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, the call fails and puts the needed number in `count`: for a
    // user in 90 groups the first call sets 90, and the second fills the resized array.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Takes the token before reverting, as it could not be found afterwards. Without a token there is
// nothing to restore, and the destructor leaves the thread alone.
StServiceIdentity::StServiceIdentity() : mToken(GetThreadToken()) {
    if (mToken) {
        RevertToSelf();
    } else {
        SettleImpersonation();
    }
}

StServiceIdentity::~StServiceIdentity() {
    if (mToken) {
        ImpersonateToken(mToken);
    }
}

NTSTATUS ReadStoredDescriptor(int fd, SecurityDescriptor* sd, bool* stored) {
    return ReadStoredDescriptorAt(fd, "", nullptr, sd, stored);
}

NTSTATUS ReadStoredDescriptorAt(int dirFd, const char* path, const struct statx* known, SecurityDescriptor* sd,
                                bool* stored) {
    *stored = false;
    std::vector<BYTE> bytes(512);
    ssize_t got = Sys().GetXattr(dirFd, path, kSecurityDescriptorXattr, bytes.data(), bytes.size());
    // A 700-byte descriptor takes three calls: the first fails with ERANGE, the second returns
    // 700, the third reads it. If the value grows again in between, the third call's error is
    // returned.
    if (got < 0 && errno == ERANGE) {
        got = Sys().GetXattr(dirFd, path, kSecurityDescriptorXattr, nullptr, 0);
        if (got > 0) {
            bytes.resize(static_cast<std::size_t>(got));
            got = Sys().GetXattr(dirFd, path, kSecurityDescriptorXattr, bytes.data(), bytes.size());
        }
    }
    if (got < 0) {
        // No attribute, or a file system without support for it, is a normal answer: success with
        // *stored left false.
        return errno == ENODATA || errno == ENOTSUP ? STATUS_SUCCESS : StatusFromErrno(errno);
    }
    bytes.resize(static_cast<std::size_t>(got));
    SecurityDescriptor decoded;
    // Decoding comes before the permission check, so undecodable bytes are an error even when the
    // mode has changed since. It goes into a local, so `sd` stays untouched unless the descriptor
    // is accepted.
    if (DecodeSecurityDescriptor(bytes, &decoded) != 0) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    if (PermissionsChangedSinceStored(dirFd, path, known)) {
        return STATUS_SUCCESS;
    }
    *sd = std::move(decoded);
    *stored = true;
    return STATUS_SUCCESS;
}

PosixPermissions ReadPosixPermissions(int fd, const struct statx& st) {
    PosixPermissions posix;
    posix.mUid = st.stx_uid;
    posix.mGid = st.stx_gid;
    posix.mMode = st.stx_mode & 07777;
    // Linux keeps no POSIX ACLs on symbolic links, and a default ACL exists only on folders.
    if (!S_ISLNK(st.stx_mode)) {
        posix.mAccess = ReadPosixAcl(fd, ACL_TYPE_ACCESS);
        if (S_ISDIR(st.stx_mode)) {
            posix.mDefault = ReadPosixAcl(fd, ACL_TYPE_DEFAULT);
        }
    }
    return posix;
}

NTSTATUS ItemDescriptor(int fd, const struct statx& st, SecurityDescriptor* sd, bool* stored) {
    bool found = false;
    if (!S_ISLNK(st.stx_mode)) {
        const NTSTATUS status = ReadStoredDescriptor(fd, sd, &found);
        // An unreadable or undecodable descriptor is passed on as an error; synthesising one here
        // would replace its restrictions with those of the mode bits.
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    // Reached for links, for items with nothing stored, and for items whose permissions changed
    // since the descriptor was stored.
    if (!found) {
        *sd = SynthesiseDescriptor(ReadPosixPermissions(fd, st), S_ISDIR(st.stx_mode));
    }
    if (stored != nullptr) {
        *stored = found;
    }
    return STATUS_SUCCESS;
}

// Expects to run under the service's identity, which StoreDescriptor sets up. The steps are not
// undone on failure: an error from a later one leaves the earlier ones applied.
NTSTATUS ProjectOntoItem(int fd, const struct statx& st, const SecurityDescriptor& sd) {
    const bool isDirectory = S_ISDIR(st.stx_mode);
    const PosixPermissions current = ReadPosixPermissions(fd, st);
    const PosixPermissions wanted = ProjectDescriptor(sd, isDirectory, current, &IsMemberOfGroup);
    const std::string path = ProcPathOf(fd);
    // The owner changes before the mode because the kernel may clear the set-id bits on chown; the
    // chmod further down then puts back those that are wanted.
    if ((wanted.mUid != current.mUid || wanted.mGid != current.mGid) &&
        chown(path.c_str(), wanted.mUid, wanted.mGid) != 0) {
        return StatusFromErrno(errno);
    }
    if (wanted.mAccess.empty()) {
        // An extended ACL would keep its named entries through a chmod.
        if (Sys().RemoveXattr(fd, "", "system.posix_acl_access") != 0 && errno != ENODATA) {
            return StatusFromErrno(errno);
        }
        if (chmod(path.c_str(), wanted.mMode & 07777) != 0) {
            return StatusFromErrno(errno);
        }
    } else {
        if (!WritePosixAcl(fd, ACL_TYPE_ACCESS, wanted.mAccess)) {
            return StatusFromErrno(errno);
        }
        // The ACL set the permission bits; the special ones are the mode's.
        struct statx now;
        if (StatFd(fd, &now) == STATUS_SUCCESS && (now.stx_mode & 07000) != (wanted.mMode & 07000)) {
            // If the ACL left 0750 and 02750 is wanted, this sets 0750 | 02000. The low nine bits
            // come from the item as it is now, since with an extended ACL the group bits are its
            // mask and other bits would alter it.
            chmod(path.c_str(), (now.stx_mode & 0777) | (wanted.mMode & 07000));
        }
    }
    if (isDirectory) {
        // Who may search the folder may have changed: what was found of
        // who can reach the folders beneath it no longer holds.
        ForgetFolderAccess();
        if (wanted.mDefault.empty()) {
            acl_delete_def_file(path.c_str());
        } else if (!WritePosixAcl(fd, ACL_TYPE_DEFAULT, wanted.mDefault)) {
            return StatusFromErrno(errno);
        }
    }
    return STATUS_SUCCESS;
}

// The caller must have checked the right to make the change, as everything from the identity
// switch on runs as the service. The descriptor is written before the projection, so when
// projecting fails the error is returned but the new descriptor remains stored.
NTSTATUS StoreDescriptor(int fd, const struct statx& st, const SecurityDescriptor& sd) {
    if (S_ISLNK(st.stx_mode)) {
        return STATUS_NOT_SUPPORTED;
    }
    const std::vector<BYTE> bytes = EncodeSecurityDescriptor(sd);
    if (bytes.empty()) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    StServiceIdentity service;
    if (Sys().SetXattr(fd, "", kSecurityDescriptorXattr, bytes.data(), bytes.size(), 0) != 0) {
        return StatusFromErrno(errno);
    }
    const NTSTATUS status = ProjectOntoItem(fd, st, sd);
    if (status == STATUS_SUCCESS) {
        RecordProjectedMode(fd);
    } else {
        // An old record left here could differ from the half-changed mode, and the next read would
        // then discard the descriptor just written.
        Sys().RemoveXattr(fd, "", kProjectedModeXattr);  // the descriptor stands as written
    }
    return status;
}

}  // namespace ntlayer

using namespace ntlayer;

namespace {

// Puts the parts `information` names of `from` into `into`.
void MergeParts(SECURITY_INFORMATION information, const SecurityDescriptor& from, SecurityDescriptor* into) {
    // A part that is named but missing in `from` is cleared in `into`; parts not named keep their
    // value.
    if (information & OWNER_SECURITY_INFORMATION) into->mOwner = from.mOwner;
    if (information & GROUP_SECURITY_INFORMATION) into->mGroup = from.mGroup;
    if (information & DACL_SECURITY_INFORMATION) {
        // The control bits travel with their list. Merging a DACL marked present and protected
        // into a descriptor with both lists present gives DACL present, DACL protected and SACL
        // present; the SACL's bits are not touched.
        constexpr WORD kDaclControl =
            SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERIT_REQ;
        into->mDacl = from.mDacl;
        into->mControl = static_cast<WORD>((into->mControl & ~kDaclControl) | (from.mControl & kDaclControl));
    }
    if (information & SACL_SECURITY_INFORMATION) {
        constexpr WORD kSaclControl =
            SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_AUTO_INHERITED | SE_SACL_PROTECTED | SE_SACL_AUTO_INHERIT_REQ;
        into->mSacl = from.mSacl;
        into->mControl = static_cast<WORD>((into->mControl & ~kSaclControl) | (from.mControl & kSaclControl));
    }
}

// Has to stay in step with MergeParts: a part merged there without a right demanded here could be
// changed through a handle that was never granted it. Other information bits demand nothing and
// merge nothing.
ACCESS_MASK RightsToWrite(SECURITY_INFORMATION information) {
    ACCESS_MASK rights = 0;
    if (information & DACL_SECURITY_INFORMATION) rights |= WRITE_DAC;
    if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) rights |= WRITE_OWNER;
    if (information & SACL_SECURITY_INFORMATION) rights |= ACCESS_SYSTEM_SECURITY;
    return rights;
}

}  // namespace

namespace ntlayer {

std::vector<BYTE> EncodeQueriedDescriptor(SECURITY_INFORMATION information, const SecurityDescriptor& sd) {
    SecurityDescriptor answer;
    // The present bits are dropped first and MergeParts brings back those asked for, so a caller
    // asking for the DACL alone is not told of a SACL that is missing from the answer.
    answer.mControl = static_cast<WORD>(SE_SELF_RELATIVE | (sd.mControl & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)));
    MergeParts(information, sd, &answer);
    return EncodeSecurityDescriptor(answer);
}

}  // namespace ntlayer

// Relies on the rights granted when the handle was opened and makes no new access check.
// `descriptor` is written only on success.
NTSTATUS NtQuerySecurityObject(HANDLE handle, SECURITY_INFORMATION information, std::vector<BYTE>* descriptor) {
    ObjectRef object = LookupHandle(handle);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if ((information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) &&
        !(object->mGranted & READ_CONTROL)) {
        return STATUS_ACCESS_DENIED;
    }
    // Checked second, so a handle lacking both rights gets STATUS_ACCESS_DENIED here, whereas
    // NtSetSecurityObject reports the missing privilege first.
    if ((information & SACL_SECURITY_INFORMATION) && !(object->mGranted & ACCESS_SYSTEM_SECURITY)) {
        return STATUS_PRIVILEGE_NOT_HELD;
    }
    struct statx st;
    NTSTATUS status = StatFd(object->mFd->Get(), &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // The descriptor's attributes are read with the caller's file identity:
    // the trusted ones need the service's capability, which an impersonating
    // thread keeps, and the kernel checks no file rights for them or for
    // the POSIX ACLs (an access check reads them the same way).
    SecurityDescriptor sd;
    status = ItemDescriptor(object->mFd->Get(), st, &sd, nullptr);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    *descriptor = EncodeQueriedDescriptor(information, sd);
    return STATUS_SUCCESS;
}

NTSTATUS NtSetSecurityObject(HANDLE handle, SECURITY_INFORMATION information, const BYTE* bytes,
                             std::size_t length) {
    ObjectRef object = LookupHandle(handle);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    // Refused ahead of the rights check, so the answer is the same whatever the handle was
    // granted.
    if (object->mKind == ObjectKind::Stream || object->mKind == ObjectKind::Link) {
        return STATUS_NOT_SUPPORTED;
    }
    const ACCESS_MASK needed = RightsToWrite(information);
    if ((object->mGranted & needed) != needed) {
        return (needed & ACCESS_SYSTEM_SECURITY) && !(object->mGranted & ACCESS_SYSTEM_SECURITY)
                   ? STATUS_PRIVILEGE_NOT_HELD
                   : STATUS_ACCESS_DENIED;
    }
    SecurityDescriptor given;
    if (DecodeSecurityDescriptor(bytes, length, &given) != 0) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    // WRITE_OWNER on the handle is not enough for an impersonating thread: the new owner must also
    // be among its token's identities. A thread without a token may set any owner. This has to
    // come before StServiceIdentity, which takes the token off the thread.
    if (const TokenRef token = GetThreadToken(); token && (information & OWNER_SECURITY_INFORMATION)) {
        // Ownership may be taken, never given away.
        if (!given.mOwner || !SubjectForToken(*token).Has(*given.mOwner)) {
            return STATUS_INVALID_OWNER;
        }
    }
    const int fd = object->mFd->Get();
    struct statx st;
    NTSTATUS status = StatFd(fd, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // The whole current descriptor is read because the stored attribute is replaced as a whole;
    // without it, a change of the DACL alone would lose the owner and group.
    SecurityDescriptor sd;
    {
        StServiceIdentity service;
        status = ItemDescriptor(fd, st, &sd, nullptr);
    }
    // Undecodable stored bytes do not block the write, so a damaged descriptor can be replaced.
    // `sd` is then still empty and receives just the parts given.
    if (status != STATUS_SUCCESS && status != STATUS_INVALID_SECURITY_DESCR) {
        return status;
    }
    MergeParts(information, given, &sd);
    return StoreDescriptor(fd, st, sd);
}

// The last error is set only on failure; a success leaves the earlier value in place.
BOOL GetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION information, std::vector<BYTE>* descriptor) {
    const NTSTATUS status = NtQuerySecurityObject(handle, information, descriptor);
    if (status != STATUS_SUCCESS) {
        SetLastErrorFromNtStatus(status);
        return FALSE;
    }
    return TRUE;
}

BOOL SetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION information, const BYTE* descriptor,
                             std::size_t length) {
    const NTSTATUS status = NtSetSecurityObject(handle, information, descriptor, length);
    if (status != STATUS_SUCCESS) {
        SetLastErrorFromNtStatus(status);
        return FALSE;
    }
    return TRUE;
}

// Asks for no particular right on the handle. False also covers an invalid handle, bytes that do
// not decode, and a descriptor outdated by a later change of the permission bits.
bool HasStoredSecurityDescriptor(HANDLE handle) {
    ObjectRef object = LookupHandle(handle);
    if (!object) {
        return false;
    }
    SecurityDescriptor sd;
    bool stored = false;
    StServiceIdentity service;
    return ReadStoredDescriptor(object->mFd->Get(), &sd, &stored) == STATUS_SUCCESS && stored;
}
