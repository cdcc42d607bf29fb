// The access check as a table: each case a DACL, who asks, what they ask
// for and what they get.
#include "platform/access_check.h"
#include "platform/win_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exercises SeAccessCheck and EffectiveRightsForSid on security descriptors built in memory. Allow
// and Deny make the ACEs; the table test wraps each ACE list in a fresh descriptor, runs the check
// for the listed SIDs and compares both the status and the granted mask. Two further tests cover
// rights that come from privileges and the rights of a single SID. The SIDs below are shared
// constants, and the order of the ACEs within a list is part of what is tested.
const Sid kAlice = MakeSid(5, {21, 1, 2, 3, 3001});
const Sid kBob = MakeSid(5, {21, 1, 2, 3, 3003});
const Sid kStaff = MakeSid(5, {21, 1, 2, 3, 3005});
// S-1-1-0. Cases whose ACEs name it also list it among the subject's SIDs, so membership is
// spelled out.
const Sid kEveryone = MakeSid(1, {0});
// S-1-3-4. It appears only in ACEs, never in a subject: the check has to match it through the
// descriptor's owner.
const Sid kOwnerRights = MakeSid(3, {4});

Ace Allow(const Sid& sid, ACCESS_MASK mask, BYTE flags = 0) {
    return MakeAce(ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
Ace Deny(const Sid& sid, ACCESS_MASK mask, BYTE flags = 0) {
    return MakeAce(ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// One row of the table. The owner is not a field because the loop makes kAlice the owner every
// time; a row tests owner rights by listing kAlice in mSubject.
struct Case {
    const char* mWhat;
    // An empty list must be written std::vector<Ace>{}, since a bare {} would give nullopt and
    // turn "grants nothing" into "grants anything".
    std::optional<std::vector<Ace>> mDacl;  // nullopt: NULL DACL
    std::vector<Sid> mSubject;
    ACCESS_MASK mDesired;
    NTSTATUS mStatus;
    // Zero in every denied row: asking for FILE_READ_DATA | DELETE when only FILE_READ_DATA is
    // allowed yields 0, not the part that matched.
    ACCESS_MASK mGranted;
};

TEST(AccessCheck, Table) {
    const ACCESS_MASK kRead = FILE_GENERIC_READ;
    // Deny and allow rows come in both orders because the first ACE to decide a right wins. With
    // the deny first, MAXIMUM_ALLOWED gives 0x1F01FF without 0x2, that is 0x1F01FD; with the allow
    // first, FILE_WRITE_DATA is granted.
    const std::vector<Case> cases = {
        {"NULL DACL grants anything", std::nullopt, {kBob}, FILE_ALL_ACCESS, STATUS_SUCCESS, FILE_ALL_ACCESS},
        {"NULL DACL, maximum", std::nullopt, {kBob}, MAXIMUM_ALLOWED, STATUS_SUCCESS, FILE_ALL_ACCESS},
        {"empty DACL grants nothing", std::vector<Ace>{}, {kBob}, FILE_READ_DATA, STATUS_ACCESS_DENIED, 0},
        {"empty DACL, maximum", std::vector<Ace>{}, {kBob}, MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED, 0},
        {"empty DACL still lets the owner read and change it", std::vector<Ace>{}, {kAlice},
         READ_CONTROL | WRITE_DAC, STATUS_SUCCESS, READ_CONTROL | WRITE_DAC},
        {"owner's implicit rights under maximum", std::vector<Ace>{}, {kAlice}, MAXIMUM_ALLOWED, STATUS_SUCCESS,
         READ_CONTROL | WRITE_DAC},
        {"OWNER RIGHTS replaces the implicit rights", std::vector<Ace>{Allow(kOwnerRights, FILE_READ_DATA)},
         {kAlice}, WRITE_DAC, STATUS_ACCESS_DENIED, 0},
        {"OWNER RIGHTS grants what it names", std::vector<Ace>{Allow(kOwnerRights, FILE_READ_DATA)}, {kAlice},
         MAXIMUM_ALLOWED, STATUS_SUCCESS, FILE_READ_DATA},
        {"deny before allow wins", std::vector<Ace>{Deny(kBob, FILE_WRITE_DATA), Allow(kEveryone, FILE_ALL_ACCESS)},
         {kBob, kEveryone}, FILE_WRITE_DATA, STATUS_ACCESS_DENIED, 0},
        {"deny before allow, maximum leaves the rest",
         std::vector<Ace>{Deny(kBob, FILE_WRITE_DATA), Allow(kEveryone, FILE_ALL_ACCESS)}, {kBob, kEveryone},
         MAXIMUM_ALLOWED, STATUS_SUCCESS, FILE_ALL_ACCESS & ~FILE_WRITE_DATA},
        {"allow before deny: the allow already granted it",
         std::vector<Ace>{Allow(kEveryone, FILE_ALL_ACCESS), Deny(kBob, FILE_WRITE_DATA)}, {kBob, kEveryone},
         FILE_WRITE_DATA, STATUS_SUCCESS, FILE_WRITE_DATA},
        {"a deny for someone else does not apply",
         std::vector<Ace>{Deny(kAlice, FILE_ALL_ACCESS), Allow(kEveryone, kRead)}, {kBob, kEveryone}, kRead,
         STATUS_SUCCESS, kRead},
        {"inherit-only allow takes no part",
         std::vector<Ace>{Allow(kBob, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE)}, {kBob},
         FILE_READ_DATA, STATUS_ACCESS_DENIED, 0},
        {"inherit-only deny takes no part",
         std::vector<Ace>{Deny(kBob, FILE_ALL_ACCESS, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE), Allow(kBob, kRead)},
         {kBob}, kRead, STATUS_SUCCESS, kRead},
        {"inherited allow counts", std::vector<Ace>{Allow(kBob, kRead, INHERITED_ACE)}, {kBob}, FILE_READ_DATA,
         STATUS_SUCCESS, FILE_READ_DATA},
        {"generic read asked for is mapped", std::vector<Ace>{Allow(kBob, kRead)}, {kBob}, GENERIC_READ,
         STATUS_SUCCESS, kRead},
        {"generic all in an ACE grants every file right", std::vector<Ace>{Allow(kBob, GENERIC_ALL)}, {kBob},
         MAXIMUM_ALLOWED, STATUS_SUCCESS, FILE_ALL_ACCESS},
        {"generic write asked, only read granted", std::vector<Ace>{Allow(kBob, kRead)}, {kBob}, GENERIC_WRITE,
         STATUS_ACCESS_DENIED, 0},
        {"rights add up across ACEs",
         std::vector<Ace>{Allow(kBob, FILE_READ_DATA), Allow(kStaff, FILE_WRITE_DATA)}, {kBob, kStaff},
         FILE_READ_DATA | FILE_WRITE_DATA, STATUS_SUCCESS, FILE_READ_DATA | FILE_WRITE_DATA},
        {"group membership: a group's deny applies to members",
         std::vector<Ace>{Deny(kStaff, FILE_WRITE_DATA), Allow(kBob, FILE_ALL_ACCESS)}, {kBob, kStaff},
         FILE_WRITE_DATA, STATUS_ACCESS_DENIED, 0},
        {"group membership: not a member", std::vector<Ace>{Allow(kStaff, FILE_ALL_ACCESS)}, {kBob},
         FILE_READ_DATA, STATUS_ACCESS_DENIED, 0},
        {"part of the asked rights missing", std::vector<Ace>{Allow(kBob, FILE_READ_DATA)}, {kBob},
         FILE_READ_DATA | DELETE, STATUS_ACCESS_DENIED, 0},
        {"maximum with more asked", std::vector<Ace>{Allow(kBob, FILE_READ_DATA)}, {kBob},
         MAXIMUM_ALLOWED | FILE_READ_DATA, STATUS_SUCCESS, FILE_READ_DATA},
        {"system security needs its privilege", std::nullopt, {kBob}, ACCESS_SYSTEM_SECURITY, STATUS_ACCESS_DENIED,
         0},
    };
    for (const Case& c : cases) {
        SecurityDescriptor sd;
        sd.mOwner = kAlice;
        sd.mGroup = kStaff;
        // Tests whether a list is present, not whether it has entries, so an empty list still
        // becomes a DACL with no ACEs.
        if (c.mDacl) {
            Acl acl;
            acl.mAces = *c.mDacl;
            sd.SetDacl(acl);
        } else {
            sd.SetDacl(std::nullopt);
        }
        // No privileges are set, which is why the last row expects ACCESS_SYSTEM_SECURITY to be
        // denied even under a NULL DACL.
        AccessSubject subject;
        subject.mSids = c.mSubject;
        // A non-zero start value shows that the check writes the mask on denial too.
        ACCESS_MASK granted = 0xDEAD;
        EXPECT_EQ(SeAccessCheck(sd, subject, c.mDesired, kFileGenericMapping, &granted), c.mStatus) << c.mWhat;
        EXPECT_EQ(granted, c.mGranted) << c.mWhat;
    }
}

TEST(AccessCheck, PrivilegesGrantOwnershipAndSystemSecurity) {
    SecurityDescriptor sd;
    sd.mOwner = kAlice;
    // An empty DACL and a subject who is not the owner leave the privileges as the only source of
    // rights.
    sd.SetDacl(Acl{});
    AccessSubject subject;
    subject.mSids = {kBob};
    subject.mPrivileges = kPrivilegeTakeOwnership | kPrivilegeSecurity;
    ACCESS_MASK granted = 0;
    EXPECT_EQ(SeAccessCheck(sd, subject, WRITE_OWNER | ACCESS_SYSTEM_SECURITY, kFileGenericMapping, &granted),
              STATUS_SUCCESS);
    EXPECT_EQ(granted, WRITE_OWNER | ACCESS_SYSTEM_SECURITY);
}

TEST(AccessCheck, EffectiveRightsOfOneSid) {
    SecurityDescriptor sd;
    Acl acl;
    // Only the first two ACEs should count for kBob: the third is inherit-only and the fourth
    // names another SID. Counting either would not bring back FILE_WRITE_DATA, which the leading
    // deny has settled, but would add rights such as DELETE.
    acl.mAces = {Deny(kBob, FILE_WRITE_DATA), Allow(kBob, GENERIC_READ | GENERIC_WRITE),
                 Allow(kBob, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE), Allow(kStaff, FILE_ALL_ACCESS)};
    sd.SetDacl(acl);
    // 0x120089 | 0x120116 is 0x12019F; without 0x2 it leaves 0x12019D.
    EXPECT_EQ(EffectiveRightsForSid(sd, kBob, kFileGenericMapping),
              (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_WRITE_DATA);
    sd.SetDacl(std::nullopt);
    EXPECT_EQ(EffectiveRightsForSid(sd, kBob, kFileGenericMapping), FILE_ALL_ACCESS);
}

}  // namespace
