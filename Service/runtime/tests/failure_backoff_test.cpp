// The back-off of guesses: free attempts, doubling spacing up to the cap
// however many attempts come at once, keys apart, forgetting by success
// and by time, and a bounded table.
#include "Service/runtime/failure_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

FailureBackoff::Policy SmallPolicy() {
    FailureBackoff::Policy policy;
    policy.mFreeAttempts = 2;
    policy.mFirstDelayMs = 100;
    policy.mMaxDelayMs = 400;
    policy.mForgetAfterMs = 10000;
    policy.mMaxKeys = 3;
    return policy;
}

TEST(FailureBackoffTest, AttemptsThatArriveTogetherAreSpacedByADoublingDelayUpToTheCap) {
    FailureBackoff backoff(SmallPolicy());
    std::vector<UINT64> waits;
    for (int i = 0; i < 7; ++i) {
        waits.push_back(backoff.Admit("alice|10.0.0.1", 1000).mWaitMs);
    }
    // Two free, then 100, 200, 400 after each other, then the cap.
    EXPECT_EQ(waits, (std::vector<UINT64>{0, 0, 100, 300, 700, 1100, 1500}));
    // Another key is not slowed by the first one's attempts.
    EXPECT_EQ(backoff.Admit("alice|10.0.0.2", 1000).mWaitMs, 0u);
}

TEST(FailureBackoffTest, ASuccessOrAQuietSpellForgetsTheKey) {
    FailureBackoff backoff(SmallPolicy());
    for (int i = 0; i < 4; ++i) {
        backoff.Admit("k", 0);
    }
    EXPECT_GT(backoff.Admit("k", 0).mWaitMs, 0u);
    backoff.Succeeded("k");
    EXPECT_EQ(backoff.Admit("k", 0).mWaitMs, 0u);
    for (int i = 0; i < 4; ++i) {
        backoff.Admit("q", 0);
    }
    // A quiet spell after the last attempt forgets the count.
    const FailureBackoff::Admission late = backoff.Admit("q", 100000);
    EXPECT_EQ(late.mWaitMs, 0u);
    EXPECT_EQ(late.mAttempts, 1u);
}

TEST(FailureBackoffTest, TheTableStaysWithinItsBoundDroppingTheOldestKey) {
    FailureBackoff backoff(SmallPolicy());
    backoff.Admit("a", 10);
    backoff.Admit("b", 20);
    backoff.Admit("c", 30);
    backoff.Admit("d", 40);
    EXPECT_EQ(backoff.KeyCount(), 3u);
    // "a" had the oldest start and went: it starts afresh.
    EXPECT_EQ(backoff.Admit("a", 50).mAttempts, 1u);
}

// A caller that refuses instead of holding back: only failures count,
// and the key may try again once the same doubling spacing has passed.
TEST(FailureBackoffTest, RefusingCallersSeeTheSameSpacingAndASuccessForgets) {
    FailureBackoff backoff(SmallPolicy());
    UINT64 now = 1000;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(backoff.MayTry("a", now));
        EXPECT_EQ(backoff.Failed("a", now), i == 0 ? 0u : 100u);
    }
    for (UINT64 expected : {100u, 200u, 400u, 400u}) {
        UINT64 wait = 0;
        EXPECT_FALSE(backoff.MayTry("a", now, &wait));
        EXPECT_EQ(wait, expected);
        EXPECT_TRUE(backoff.MayTry("b", now)) << "another key is never held";
        EXPECT_FALSE(backoff.MayTry("a", now + expected - 1));
        now += expected;
        EXPECT_TRUE(backoff.MayTry("a", now));
        EXPECT_EQ(backoff.Failed("a", now), std::min<UINT64>(expected * 2, 400));
    }
    backoff.Succeeded("a");
    EXPECT_TRUE(backoff.MayTry("a", now));
    EXPECT_EQ(backoff.Failed("a", now), 0u);
}

TEST(FailureBackoffTest, AFloodOfNewKeysDoesNotFreeAKeyBeingHeldBack) {
    FailureBackoff backoff(SmallPolicy());
    for (int i = 0; i < 3; ++i) {
        backoff.Failed("held", 1000);
    }
    ASSERT_FALSE(backoff.MayTry("held", 1001));
    for (int i = 0; i < 20; ++i) {
        backoff.Failed("flood" + std::to_string(i), 1001);
    }
    EXPECT_LE(backoff.KeyCount(), 3u);
    EXPECT_FALSE(backoff.MayTry("held", 1001));
}

}  // namespace
