// Fixed-size block pools.
#include "Service/runtime/BlockPool.h"

#include "Common/StCriticalSection.h"

#include <new>

namespace {

// Each pool block is one heap allocation of the block size plus 4 bytes,
// and at least large enough to hold the free list's link.
std::size_t AllocationSize(LONG blockSize) {
    // A free block keeps its link in its own memory, hence the pointer-sized minimum. With 8-byte
    // pointers a block size of 2 gives 6, raised to 8; a size of 100 gives 104.
    const std::size_t size = static_cast<std::size_t>(blockSize) + 4;
    return size < sizeof(void*) ? sizeof(void*) : size;
}

void* NewBlock(std::size_t size) { return ::operator new(size, std::align_val_t{BlockPool::kBlockAlignment}); }
// The alignment must be the one NewBlock used: memory from aligned operator new has to go back
// through the matching aligned delete.
void DeleteBlock(void* block) { ::operator delete(block, std::align_val_t{BlockPool::kBlockAlignment}); }

}  // namespace

// Must run before any other call, since it creates the lock. It drops the free list without
// freeing it, so it is not a way to reset a pool in use.
void BlockPool::InitBlockPool(LONG blockSize, bool keepBlocksAtDestroy) {
    mBlockSize = blockSize;
    mKeepBlocksAtDestroy = keepBlocksAtDestroy;
    mFreeList = nullptr;
    mIn = 0;
    mNotIn = 0;
    mMisSizedCreated = 0;
    mMisSizedOutstanding = 0;
    InitializeCriticalSection(&mLock);
}

void* BlockPool::AllocateFromBlockPool(std::size_t size) {
    // Other sizes never take the lock, which is why their counters are atomic. They are raised
    // after NewBlock, so a thrown bad_alloc leaves them unchanged.
    if (size != static_cast<std::size_t>(mBlockSize)) {
        void* block = NewBlock(size);
        ++mMisSizedCreated;
        ++mMisSizedOutstanding;
        return block;
    }
    EnterScopedCriticalSection lock(&mLock);
    if (mFreeList == nullptr) {
        // Linked in the order allocated; the last one ends the list.
        FreeBlock* head = nullptr;
        FreeBlock* tail = nullptr;
        for (DWORD i = 0; i < kRefillCount; ++i) {
            auto* block = static_cast<FreeBlock*>(NewBlock(AllocationSize(mBlockSize)));
            block->mNext = nullptr;
            if (tail != nullptr) {
                tail->mNext = block;
            } else {
                head = block;
            }
            tail = block;
        }
        mFreeList = head;
        // The block handed out below is then moved over, so the first allocation leaves mIn at 255
        // and mNotIn at 1.
        mIn += kRefillCount;
    }
    FreeBlock* block = mFreeList;
    mFreeList = block->mNext;
    --mIn;
    ++mNotIn;
    return block;
}

void BlockPool::FreeToBlockPool(void* block, std::size_t size) {
    if (block == nullptr) {
        return;
    }
    // The size alone decides where the block goes, so it must equal the one given at allocation.
    if (size != static_cast<std::size_t>(mBlockSize)) {
        DeleteBlock(block);
        --mMisSizedOutstanding;
        return;
    }
    EnterScopedCriticalSection lock(&mLock);
    auto* freed = static_cast<FreeBlock*>(block);
    freed->mNext = mFreeList;
    mFreeList = freed;
    ++mIn;
    --mNotIn;
}

void BlockPool::GetBlockPoolStats(DWORD* in, DWORD* notIn, LONG* misSizedCreated, LONG* misSizedOutstanding) const {
    *in = mIn.load(std::memory_order_relaxed);
    *notIn = mNotIn.load(std::memory_order_relaxed);
    *misSizedCreated = mMisSizedCreated.load(std::memory_order_relaxed);
    *misSizedOutstanding = mMisSizedOutstanding.load(std::memory_order_relaxed);
}

void BlockPool::DestroyBlockPool() {
    if (!mKeepBlocksAtDestroy) {
        // This inner scope releases the lock before DeleteCriticalSection destroys it.
        EnterScopedCriticalSection lock(&mLock);
        while (mFreeList != nullptr) {
            FreeBlock* next = mFreeList->mNext;
            DeleteBlock(mFreeList);
            mFreeList = next;
            --mIn;
        }
    }
    DeleteCriticalSection(&mLock);
}
