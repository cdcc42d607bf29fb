// The descriptor cache under load: with every entry held by a thread that
// is still computing, a lookup for another descriptor computes its bits
// without the cache and answers at once; the held entries then finish
// with their own answers.
#include "Service/security/QVSecurityDescriptor.h"
#include "Service/security/sd_cache.h"
#include "platform/access_check.h"
#include "platform/clock.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

thread_local bool tHeldAtTheClock = false;

// Holds the threads that ask for it in their first tick-count read (the
// rights evaluation times itself) until the test opens the gate.
class GateClock final : public Clock {
public:
    UINT64 TickCount64() override {
        if (tHeldAtTheClock) {
            tHeldAtTheClock = false;
            std::unique_lock<std::mutex> lock(mMutex);
            ++mHeld;
            mChanged.notify_all();
            mChanged.wait(lock, [&] { return mOpen; });
        }
        return Clock::TickCount64();
    }

    bool WaitUntilHeld(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kTestDeadline, [&] { return mHeld >= count; });
    }

    void Open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mHeld = 0;
    bool mOpen = false;
};

// Descriptors that differ by owner only, with no explicit entry for owner,
// group or Everyone (so the bits come from the evaluation and its cache):
// everyone reads through one inherited entry.
SecurityDescriptor Numbered(DWORD n) {
    SecurityDescriptor sd;
    sd.mOwner = MakeSid(SECURITY_NT_AUTHORITY, {21, 7, 8, 9, 5000 + n});
    sd.mGroup = MakeSid(SECURITY_NT_AUTHORITY, {21, 7, 8, 9, 513});
    Acl acl;
    acl.mAces = {MakeAce(ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, FILE_GENERIC_READ, MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}))};
    sd.SetDacl(acl);
    return sd;
}

DWORD BitsOf(const SecurityDescriptor& descriptor, DWORD* error) {
    QVSecurityDescriptor sd;
    sd.SetDescriptor(descriptor);
    DWORD bits = 0;
    *error = sd.GetEffectiveUNIXPermissions(&bits);
    return bits;
}

TEST(DescriptorCache, WithEveryEntryBusyALookupComputesWithoutTheCache) {
    InitSDList();
    GateClock clock;
    StInstalled<Clock> installed(clock);

    std::vector<DWORD> bits(kSDCacheEntries, 0);
    std::vector<DWORD> errors(kSDCacheEntries, 0xFFFFFFFF);
    std::vector<std::thread> holders;
    // However the test ends, the held threads are let go and joined.
    struct StRelease {
        GateClock& mClock;
        std::vector<std::thread>& mThreads;
        ~StRelease() {
            mClock.Open();
            for (std::thread& thread : mThreads) {
                if (thread.joinable()) thread.join();
            }
        }
    } release{clock, holders};
    for (int i = 0; i < kSDCacheEntries; ++i) {
        holders.emplace_back([&, i] {
            tHeldAtTheClock = true;
            bits[i] = BitsOf(Numbered(static_cast<DWORD>(i)), &errors[i]);
        });
    }
    ASSERT_TRUE(clock.WaitUntilHeld(kSDCacheEntries));
    const SDCacheStatistics busy = GetSDCacheStatistics();
    EXPECT_EQ(busy.mInUse, kSDCacheEntries);
    EXPECT_EQ(busy.mFree, 0);

    DWORD error = 0;
    EXPECT_EQ(BitsOf(Numbered(kSDCacheEntries), &error), 0444u);
    EXPECT_EQ(error, 0u);
    const SDCacheStatistics after = GetSDCacheStatistics();
    EXPECT_EQ(after.mMisses, busy.mMisses);  // the cache was not asked to keep it
    EXPECT_EQ(after.mInUse, kSDCacheEntries);

    clock.Open();
    for (std::thread& holder : holders) {
        holder.join();
    }
    for (int i = 0; i < kSDCacheEntries; ++i) {
        EXPECT_EQ(errors[i], 0u) << i;
        EXPECT_EQ(bits[i], 0444u) << i;
    }
    // Every held entry kept its answer: asking again is a hit.
    const SDCacheStatistics done = GetSDCacheStatistics();
    EXPECT_EQ(BitsOf(Numbered(3), &error), 0444u);
    EXPECT_EQ(GetSDCacheStatistics().mHits, done.mHits + 1);
}

}  // namespace
