// What the benchmarks share: the thread pool they run the server's code on,
// socket options for their clients, and the summary of repeated rounds.
#pragma once

#include "Service/runtime/ThreadPool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// A pool of `shards` shards whose blocking workers number between `minimum`
// and `maximum` (growing when busy, never shrinking while measured); it
// publishes no counters.
class BenchPool : public CThreadPool {
public:
    BenchPool(DWORD shards, DWORD minimum, DWORD maximum)
        : mShardCount(shards), mMinimum(minimum), mMaximum(std::max(minimum, maximum)) {}

protected:
    void Configure() override {
        const bool grows = mMaximum > mMinimum;
        mShards = mShardCount;
        mInitialThreads = mMinimum;
        mMinThreadsAllowed = mMinimum;
        mMaxThreadsAllowed = mMaximum;
        mGrowStep = grows ? 8 : 0;
        mGrowStepHigh = grows ? 16 : 0;
        mGrowBusyPercent = grows ? 60 : 100;
        mGrowBusyPercentHigh = grows ? 90 : 100;
        mShrinkDelayPeriods = 1000000;
        mShrinkQuietPercent = 100;
    }
    void PublishStatistics(DWORD*, DWORD*, DWORD*, DWORD*) override {}

private:
    DWORD mShardCount;
    DWORD mMinimum;
    DWORD mMaximum;
};

inline void SetNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The rounds' lowest, median and highest values: "low/median/high".
inline std::string Triple(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f", values.front(), values[values.size() / 2], values.back());
    return text;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
