// The access check and the effective rights of one trustee.
#include "platform/access_check.h"

#include "platform/accounts.h"

#include <algorithm>

const GENERIC_MAPPING kFileGenericMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                             FILE_ALL_ACCESS};

namespace {

// S-1-3-4, the well-known OWNER RIGHTS SID, built on first use.
const Sid& OwnerRightsSid() {
    static const Sid sSid = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, {4});
    return sSid;
}

// Every right a file can have: what MAXIMUM_ALLOWED starts from.
constexpr ACCESS_MASK kAllFileRights = FILE_ALL_ACCESS | ACCESS_SYSTEM_SECURITY;

ACCESS_MASK Mapped(ACCESS_MASK mask, const GENERIC_MAPPING& mapping) {
    MapGenericMask(&mask, mapping);
    return mask;
}

// A deny ACE counts as much as an allow ACE here: naming the SID at all is what ends the owner's
// implicit rights. An inherit-only ACE does not count, as it concerns children and not this item.
bool NamesOwnerRights(const Acl& dacl) {
    return std::any_of(dacl.mAces.begin(), dacl.mAces.end(), [](const Ace& ace) {
        return ace.HasMaskAndSid() && !ace.IsInheritOnly() && ace.mSid == OwnerRightsSid();
    });
}

}  // namespace

void MapGenericMask(ACCESS_MASK* mask, const GENERIC_MAPPING& mapping) {
    // Specific and standard bits pass through untouched: GENERIC_READ | DELETE becomes the
    // mapping's GenericRead | DELETE.
    ACCESS_MASK mapped = *mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (*mask & GENERIC_READ) mapped |= mapping.GenericRead;
    if (*mask & GENERIC_WRITE) mapped |= mapping.GenericWrite;
    if (*mask & GENERIC_EXECUTE) mapped |= mapping.GenericExecute;
    if (*mask & GENERIC_ALL) mapped |= mapping.GenericAll;
    *mask = mapped;
}

bool AccessSubject::Has(const Sid& sid) const { return std::find(mSids.begin(), mSids.end(), sid) != mSids.end(); }

AccessSubject SubjectForToken(const AccessToken& token) {
    AccessSubject subject;
    // A token's own SIDs are taken as they are and its ids are then ignored. The user must stay in
    // front, because the anonymous test below looks at the first SID. Privileges are not filled in
    // here: mPrivileges stays 0.
    if (!token.mSids.empty()) {
        subject.mSids = token.mSids;
    } else {
        Sid sid;
        if (GetSidForUid(token.mUid, &sid)) {
            subject.mSids.push_back(sid);
        }
        if (GetSidForGid(token.mGid, &sid)) {
            subject.mSids.push_back(sid);
        }
        for (DWORD gid : token.mGroups) {
            // An id without a SID is skipped, and the primary group, which often appears among the
            // groups again, is not added twice.
            if (GetSidForGid(gid, &sid) && !subject.Has(sid)) {
                subject.mSids.push_back(sid);
            }
        }
    }
    const Sid everyone = MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0});
    const Sid anonymous = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_ANONYMOUS_LOGON_RID});
    const Sid authenticated = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID});
    if (!subject.Has(everyone)) {
        subject.mSids.push_back(everyone);
    }
    if (!subject.mSids.empty() && subject.mSids.front() != anonymous && !subject.Has(authenticated)) {
        subject.mSids.push_back(authenticated);
    }
    return subject;
}

NTSTATUS SeAccessCheck(const SecurityDescriptor& sd, const AccessSubject& subject, ACCESS_MASK desired,
                       const GENERIC_MAPPING& mapping, ACCESS_MASK* granted) {
    const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    ACCESS_MASK wanted = Mapped(desired & ~MAXIMUM_ALLOWED, mapping);
    if (maximum) {
        wanted |= kAllFileRights;
    }
    // The first ACE that mentions a right settles it, because an allow skips what is already
    // denied and a deny skips what is already allowed. Deny write followed by allow read and write
    // leaves read; in the opposite order both stay allowed.
    ACCESS_MASK allowed = 0;
    ACCESS_MASK denied = 0;

    // Rights from privileges are entered before the ACEs are read, so a later deny cannot take
    // them away. The owner's implicit READ_CONTROL and WRITE_DAC below rely on the same order.
    if ((wanted & ACCESS_SYSTEM_SECURITY) && (subject.mPrivileges & kPrivilegeSecurity)) {
        allowed |= ACCESS_SYSTEM_SECURITY;
    }
    if ((wanted & WRITE_OWNER) && (subject.mPrivileges & kPrivilegeTakeOwnership)) {
        allowed |= WRITE_OWNER;
    }
    const bool isOwner = sd.mOwner && subject.Has(*sd.mOwner);
    if (sd.HasNullDacl()) {
        allowed |= wanted & ~ACCESS_SYSTEM_SECURITY;
    } else {
        if (isOwner && !NamesOwnerRights(*sd.mDacl)) {
            allowed |= READ_CONTROL | WRITE_DAC;
        }
        for (const Ace& ace : sd.mDacl->mAces) {
            if (!ace.HasMaskAndSid() || ace.IsInheritOnly() || (!ace.IsAllow() && !ace.IsDeny())) {
                continue;
            }
            const bool applies = subject.Has(ace.mSid) || (isOwner && ace.mSid == OwnerRightsSid());
            if (!applies) {
                continue;
            }
            // An ACE cannot hand out ACCESS_SYSTEM_SECURITY, not even through a generic right that
            // maps to it, so the privilege stays its only source.
            const ACCESS_MASK mask = Mapped(ace.mMask, mapping) & ~ACCESS_SYSTEM_SECURITY;
            if (ace.IsAllow()) {
                allowed |= mask & ~denied;
            } else {
                denied |= mask & ~allowed;
            }
        }
    }
    allowed &= wanted;
    // Computed without the bits that MAXIMUM_ALLOWED added to `wanted`, so a right that was merely
    // hoped for does not fail the check. MAXIMUM_ALLOWED | DELETE still fails when DELETE is not
    // granted. A desired mask of 0 succeeds and grants 0.
    const ACCESS_MASK asked = Mapped(desired & ~MAXIMUM_ALLOWED, mapping);
    if ((asked & ~allowed) != 0 || (maximum && allowed == 0)) {
        *granted = 0;
        return STATUS_ACCESS_DENIED;
    }
    *granted = maximum ? allowed : asked;
    return STATUS_SUCCESS;
}

ACCESS_MASK EffectiveRightsForSid(const SecurityDescriptor& sd, const Sid& sid, const GENERIC_MAPPING& mapping) {
    if (sd.HasNullDacl()) {
        return FILE_ALL_ACCESS;
    }
    ACCESS_MASK allowed = 0;
    ACCESS_MASK denied = 0;
    // The same first-ACE-wins pass as in SeAccessCheck, but for exactly this SID: ownership,
    // privileges, group membership and Everyone add nothing, so the result can be less than the
    // account would get in a real check.
    for (const Ace& ace : sd.mDacl->mAces) {
        if (!ace.HasMaskAndSid() || ace.IsInheritOnly() || ace.mSid != sid) {
            continue;
        }
        const ACCESS_MASK mask = Mapped(ace.mMask, mapping);
        if (ace.IsAllow()) {
            allowed |= mask & ~denied;
        } else if (ace.IsDeny()) {
            denied |= mask & ~allowed;
        }
    }
    return allowed & ~ACCESS_SYSTEM_SECURITY;
}
