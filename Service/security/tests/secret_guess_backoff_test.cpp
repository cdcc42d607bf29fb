// The back-off of failed secret checks: free failures, doubling closings
// up to the ceiling, keys apart from each other, bounded memory.
#include "Service/security/secret_guess_backoff.h"

#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

namespace {

// Records failures and successes per key and checks when MayTry lets a key through, on a clock
// that moves only when the test advances it. The member order matters: the clock is installed
// before mBackoff is built and stays installed until after it is destroyed.
class SecretGuessBackoffTest : public ::testing::Test {
protected:
    void SetUp() override { mClock.SetTickCount(1000); }
    ManualClock mClock;
    StInstalled<Clock> mInstalled{mClock};
    SecretGuessBackoff mBackoff;
};

TEST_F(SecretGuessBackoffTest, ClosingsDoubleAfterTheFreeFailuresAndASuccessForgets) {
    for (DWORD i = 0; i < SecretGuessBackoff::kFreeFailures; ++i) {
        EXPECT_TRUE(mBackoff.MayTry("a"));
        EXPECT_EQ(mBackoff.Failed("a"), 0u);
    }
    UINT64 expected = SecretGuessBackoff::kFirstClosingMs;
    for (int round = 0; round < 12; ++round) {
        EXPECT_EQ(mBackoff.Failed("a"), expected);
        UINT64 wait = 0;
        EXPECT_FALSE(mBackoff.MayTry("a", &wait));
        EXPECT_EQ(wait, expected);
        EXPECT_TRUE(mBackoff.MayTry("b")) << "another guesser is never held";
        // The closing ends exactly at its length: one millisecond short is still refused, the next
        // is allowed.
        mClock.Advance(expected - 1);
        EXPECT_FALSE(mBackoff.MayTry("a"));
        mClock.Advance(1);
        EXPECT_TRUE(mBackoff.MayTry("a"));
        expected = std::min(expected * 2, SecretGuessBackoff::kLongestClosingMs);
    }
    mBackoff.Succeeded("a");
    EXPECT_EQ(mBackoff.Failed("a"), 0u);
}

TEST_F(SecretGuessBackoffTest, KeysAreBoundedAndAClosedKeyOutlivesTheFlood) {
    // The <= makes one failure more than the free ones, and that one closes the key.
    for (DWORD i = 0; i <= SecretGuessBackoff::kFreeFailures; ++i) {
        mBackoff.Failed("held");
    }
    ASSERT_FALSE(mBackoff.MayTry("held"));
    // Makes "held" older than the flood's keys, so evicting purely by age would drop it first.
    mClock.Advance(1);
    for (std::size_t i = 0; i < 3 * SecretGuessBackoff::kMaxKeys; ++i) {
        mBackoff.Failed("flood" + std::to_string(i));
    }
    EXPECT_LE(mBackoff.KeyCount(), SecretGuessBackoff::kMaxKeys);
    EXPECT_FALSE(mBackoff.MayTry("held")) << "a flood of new keys does not open a closed one";
}

}  // namespace
