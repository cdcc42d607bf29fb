// Block pools: refill boundary, LIFO reuse, other sizes served and counted,
// alignment.
#include "Service/runtime/BlockPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <thread>
#include <vector>

namespace {

// Checks the block pool mainly through its four counters, which StatsOf copies into a Stats so
// that one comparison covers them all and a failure prints them all. The fixture sets up a fresh
// pool of 64-byte blocks for each test. Requests of 64 bytes move the first two counters, other
// sizes the last two, and every block is freed with the size it was requested with.
struct Stats {
    DWORD mIn = 0;
    DWORD mNotIn = 0;
    LONG mCreated = 0;
    LONG mOutstanding = 0;
    bool operator==(const Stats&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Stats& s) {
    return out << "{in " << s.mIn << ", not in " << s.mNotIn << ", mis-sized " << s.mCreated << "/"
               << s.mOutstanding << "}";
}

Stats StatsOf(const BlockPool& pool) {
    Stats s;
    pool.GetBlockPoolStats(&s.mIn, &s.mNotIn, &s.mCreated, &s.mOutstanding);
    return s;
}

class BlockPoolTest : public ::testing::Test {
protected:
    void SetUp() override { mPool.InitBlockPool(64, false); }
    void TearDown() override { mPool.DestroyBlockPool(); }
    BlockPool mPool;
};

TEST_F(BlockPoolTest, RefillsInBatchesAndReusesTheLastFreedBlockFirst) {
    void* first = mPool.AllocateFromBlockPool(64);
    // The empty pool took in 256 blocks at once and handed one out, which leaves 255.
    EXPECT_EQ(StatsOf(mPool), (Stats{255, 1, 0, 0}));
    mPool.FreeToBlockPool(first, 64);
    EXPECT_EQ(StatsOf(mPool), (Stats{256, 0, 0, 0}));
    EXPECT_EQ(mPool.AllocateFromBlockPool(64), first);

    std::vector<void*> held{first};
    for (int i = 1; i < 256; ++i) {
        held.push_back(mPool.AllocateFromBlockPool(64));
    }
    // The first block was taken again above and the loop adds 255 more, so exactly one batch is
    // out and the pool is empty without a second refill.
    EXPECT_EQ(StatsOf(mPool), (Stats{0, 256, 0, 0}));
    held.push_back(mPool.AllocateFromBlockPool(64));  // the 257th: a second refill
    EXPECT_EQ(StatsOf(mPool), (Stats{255, 257, 0, 0}));
    for (void* block : held) {
        std::memset(block, 0xA5, 64);  // every block holds its full size
        mPool.FreeToBlockPool(block, 64);
    }
    // The 255 blocks left from the second batch and the 257 returned make 512: freed blocks stay
    // in the pool.
    EXPECT_EQ(StatsOf(mPool), (Stats{512, 0, 0, 0}));
}

TEST_F(BlockPoolTest, OtherSizesComeFromTheHeapAndAreOnlyCounted) {
    void* odd = mPool.AllocateFromBlockPool(100);
    std::memset(odd, 0, 100);
    EXPECT_EQ(StatsOf(mPool), (Stats{0, 0, 1, 1}));
    mPool.FreeToBlockPool(odd, 100);
    // The created count is a running total and stays at 1 after the free; only the outstanding
    // count goes back to 0.
    EXPECT_EQ(StatsOf(mPool), (Stats{0, 0, 1, 0}));
    mPool.FreeToBlockPool(nullptr, 64);
    EXPECT_EQ(StatsOf(mPool), (Stats{0, 0, 1, 0}));
}

TEST_F(BlockPoolTest, EveryBlockStartsOnACacheLine) {
    // Pool blocks and heap blocks of odd sizes alike: I/O buffers carved
    // from them keep the kernel's copies aligned.
    std::vector<std::pair<void*, std::size_t>> held;
    for (const std::size_t size : {64, 64, 64, 1, 100, 1000003}) {
        void* block = mPool.AllocateFromBlockPool(size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % BlockPool::kBlockAlignment, 0u) << "size " << size;
        held.emplace_back(block, size);
    }
    for (const auto& [block, size] : held) {
        mPool.FreeToBlockPool(block, size);
    }
}

TEST_F(BlockPoolTest, ManyThreadsShareOnePool) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            std::vector<std::pair<void*, std::size_t>> held;
            for (int round = 0; round < 2000; ++round) {
                const std::size_t size = round % 7 == 0 ? 10 : 64;
                held.emplace_back(mPool.AllocateFromBlockPool(size), size);
                // Frees in bursts of 41, so the threads keep emptying and refilling the pool
                // against each other. In 2000 rounds that is 48 bursts, and the 32 blocks left
                // over are freed after the loop.
                if (held.size() > 40) {
                    for (const auto& [block, blockSize] : held) {
                        mPool.FreeToBlockPool(block, blockSize);
                    }
                    held.clear();
                }
            }
            for (const auto& [block, blockSize] : held) {
                mPool.FreeToBlockPool(block, blockSize);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const Stats stats = StatsOf(mPool);
    EXPECT_EQ(stats.mNotIn, 0u);
    // How many refills happen depends on how the threads interleave, so only a whole number of
    // batches can be expected; a lost or doubly linked block would break it.
    EXPECT_EQ(stats.mIn % BlockPool::kRefillCount, 0u);
    EXPECT_EQ(stats.mOutstanding, 0);
    EXPECT_EQ(stats.mCreated, 4 * 286);  // rounds 0, 7, ..., 1995 of each thread
}

}  // namespace
