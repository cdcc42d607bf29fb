// Fixed-size block pools: blocks of one size handed out from a free list,
// so that objects made and dropped at a high rate (DSI requests, fork I/O
// buffers, command-recorder records) do not go to the general heap each
// time. A request of any other size is served by the heap and only counted.
// Pools never shrink: freed blocks go back to the free list (last in,
// first out), refilled 256 blocks at a time.
//
// Every block, from the pool or the heap, starts on a cache line: data
// copied in or out by the kernel (a socket's receive, a file's read) moves
// measurably faster into a destination that starts on one.
//
// Callers free a block with the size they allocated it with; the pool does
// not check it. Any thread may allocate and free.
#pragma once

#include "platform/sync.h"
#include "platform/win_types.h"

#include <atomic>
#include <cstddef>

class BlockPool {
public:
    static constexpr DWORD kRefillCount = 256;
    static constexpr std::size_t kBlockAlignment = 64;

    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    void InitBlockPool(LONG blockSize, bool keepBlocksAtDestroy);
    // A pool block when `size` is the block size, else a heap block of
    // exactly `size` bytes; either starts on kBlockAlignment. Heap
    // exhaustion throws std::bad_alloc.
    void* AllocateFromBlockPool(std::size_t size);
    // Null is ignored.
    void FreeToBlockPool(void* block, std::size_t size);
    // A snapshot read without the lock: blocks on the free list, pool
    // blocks handed out, other-size blocks ever made and not yet freed.
    void GetBlockPoolStats(DWORD* in, DWORD* notIn, LONG* misSizedCreated, LONG* misSizedOutstanding) const;
    // Frees the free list unless the pool keeps its blocks at destroy.
    // Blocks still handed out are never freed by the pool.
    void DestroyBlockPool();

    LONG BlockSize() const { return mBlockSize; }

private:
    struct FreeBlock {
        FreeBlock* mNext;
    };

    LONG mBlockSize = 0;
    FreeBlock* mFreeList = nullptr;  // guarded by mLock
    CRITICAL_SECTION mLock;
    bool mKeepBlocksAtDestroy = true;
    std::atomic<DWORD> mIn{0};     // changed under mLock
    std::atomic<DWORD> mNotIn{0};  // changed under mLock
    std::atomic<LONG> mMisSizedCreated{0};
    std::atomic<LONG> mMisSizedOutstanding{0};
};
