// Shared security answers of listed files (see nt_listed_security.h).
//
// The answers are the calling thread's own: a listing runs on one thread
// at a time, and a thread's identity is what the answers depend on. They
// are dropped whenever that identity may have changed (the token layer's
// epoch) or the SIDs of ids may have (the account mapping's generation).
#include "platform/linux/nt_listed_security.h"

#include "platform/accounts.h"
#include "platform/linux/applied_credentials.h"
#include "platform/linux/nt_security_internal.h"
#include "platform/nt_security.h"
#include "platform/security_posix.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ntlayer {

namespace {

// A folder mixes a handful of owners and modes at most; a listing that
// mixes more costs one synthesis per change, as without the cache.
constexpr std::size_t kKeptAnswers = 4;

struct KeptAnswer {
    bool mUsed = false;
    DWORD mUid = 0;
    DWORD mGid = 0;
    DWORD mMode = 0;
    SynthesisedSecurity mSecurity;
};

struct ThreadAnswers {
    std::uint64_t mIdentityEpoch = 0;
    std::uint64_t mMappingGeneration = 0;
    std::array<KeptAnswer, kKeptAnswers> mAnswers;
    std::size_t mNext = 0;  // the slot the next new answer takes
};

thread_local ThreadAnswers tAnswers;

void Work(DWORD uid, DWORD gid, DWORD mode, SynthesisedSecurity* security) {
    PosixPermissions posix;
    posix.mUid = uid;
    posix.mGid = gid;
    posix.mMode = mode;
    security->mDescriptor = SynthesiseDescriptor(posix, false);
    security->mEncoded = EncodeQueriedDescriptor(
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, security->mDescriptor);
    security->mMaximum = CallerMaximumAccessFor(security->mDescriptor);
}

}  // namespace

const SynthesisedSecurity& SynthesisedFileSecurity(DWORD uid, DWORD gid, DWORD mode) {
    ThreadAnswers& kept = tAnswers;
    const std::uint64_t epoch = ThreadIdentityEpoch();
    const std::uint64_t generation = AccountMappingGeneration();
    if (kept.mIdentityEpoch != epoch || kept.mMappingGeneration != generation) {
        for (KeptAnswer& answer : kept.mAnswers) {
            answer.mUsed = false;
        }
        kept.mIdentityEpoch = epoch;
        kept.mMappingGeneration = generation;
    }
    for (const KeptAnswer& answer : kept.mAnswers) {
        if (answer.mUsed && answer.mUid == uid && answer.mGid == gid && answer.mMode == mode) {
            return answer.mSecurity;
        }
    }
    KeptAnswer& answer = kept.mAnswers[kept.mNext];
    kept.mNext = (kept.mNext + 1) % kKeptAnswers;
    answer.mUsed = false;  // until worked out: the work may itself change the thread's identity
    Work(uid, gid, mode, &answer.mSecurity);
    answer.mUid = uid;
    answer.mGid = gid;
    answer.mMode = mode;
    answer.mUsed = ThreadIdentityEpoch() == epoch && AccountMappingGeneration() == generation;
    return answer.mSecurity;
}

bool PermissionBitsLetCallerRead(const VolumeRoot& volume, const struct statx& st) {
    // A file system mounted inside the volume may check access its own way.
    if (!volume.mBitsDecideAccess || KeyOf(st).mDevice != volume.mKey.mDevice) {
        return false;
    }
    DWORD uid = 0;
    DWORD gid = 0;
    const std::vector<DWORD>* groups = nullptr;
    if (!KnownFileIdentity(&uid, &gid, &groups)) {
        return false;
    }
    // The kernel takes the first class that names the caller, never a
    // union: an owner denied by the owner's bits is denied, whatever the
    // group's and others' bits give.
    unsigned bits = st.stx_mode;
    if (uid == st.stx_uid) {
        bits >>= 6;
    } else if (gid == st.stx_gid || std::find(groups->begin(), groups->end(), st.stx_gid) != groups->end()) {
        bits >>= 3;
    }
    return (bits & S_IROTH) != 0;
}

}  // namespace ntlayer
