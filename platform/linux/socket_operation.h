// A socket's pending receives and sends (overlapped_socket.cpp): each
// WSARecv or WSASend that cannot finish at once becomes an operation that
// waits, in order, on its socket's list until readiness lets it move on;
// the operation keeps the caller's buffers as an iovec list it advances
// through as bytes move.
#pragma once

#include "platform/linux/nt_internal.h"
#include "platform/overlapped.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

// Every receive and send makes an operation and its completion frees it,
// once or twice a request on a shard: a few freed ones are kept per thread
// for the next, so the hot path does not go through the allocator. Blocks
// are all of one size, an operation's.
class OperationCache {
public:
    static void* Take(std::size_t size) {
        if (!tCacheGone && tCache.mCount > 0) {
            return tCache.mBlocks[--tCache.mCount];
        }
        return ::operator new(size);
    }

    static void Give(void* block) {
        if (!tCacheGone && tCache.mCount < kKept) {
            tCache.mBlocks[tCache.mCount++] = block;
            return;
        }
        ::operator delete(block);
    }

    ~OperationCache() {
        tCacheGone = true;  // what the thread frees after this goes to the allocator
        for (std::size_t i = 0; i < mCount; ++i) {
            ::operator delete(mBlocks[i]);
        }
    }

private:
    static constexpr std::size_t kKept = 8;
    static thread_local OperationCache tCache;
    static thread_local bool tCacheGone;
    void* mBlocks[kKept] = {};
    std::size_t mCount = 0;
};

inline thread_local OperationCache OperationCache::tCache;
inline thread_local bool OperationCache::tCacheGone = false;

struct SocketOperation {
    SocketOperation(OVERLAPPED* overlapped, const WSABUF* buffers, DWORD count, bool waitAll)
        : mOverlapped(overlapped), mWaitAll(waitAll) {
        mIov = count <= kInline ? mInline : (mHeap = std::make_unique<iovec[]>(count)).get();
        mIovCount = static_cast<int>(count);
        for (DWORD i = 0; i < count; ++i) {
            mIov[i].iov_base = buffers[i].buf;
            mIov[i].iov_len = buffers[i].len;
            mTotal += buffers[i].len;
        }
    }

    // Moves past `bytes` transferred.
    void Advance(std::size_t bytes) {
        mDone += bytes;
        while (bytes > 0 && mIovCount > 0) {
            if (bytes >= mIov->iov_len) {
                bytes -= mIov->iov_len;
                ++mIov;
                --mIovCount;
            } else {
                mIov->iov_base = static_cast<char*>(mIov->iov_base) + bytes;
                mIov->iov_len -= bytes;
                bytes = 0;
            }
        }
    }

    bool Full() const { return mDone >= mTotal; }

    // A transmit's file part, sent after the buffers (TransmitFile): the
    // descriptor, kept open by the reference, where its next byte is and
    // how many are left. Counted in mTotal and mDone like the buffers.
    void AddFile(ntlayer::FdRef file, std::uint64_t offset, std::size_t count) {
        mFile = std::move(file);
        mFileOffset = static_cast<off_t>(offset);
        mFileLeft = count;
        mTotal += count;
    }

    static void* operator new(std::size_t size) { return OperationCache::Take(size); }
    static void operator delete(void* block) { OperationCache::Give(block); }

    static constexpr DWORD kInline = 8;
    SocketOperation* mNext = nullptr;
    OVERLAPPED* mOverlapped;
    const bool mWaitAll;
    iovec* mIov;
    int mIovCount;
    std::size_t mTotal = 0;
    std::size_t mDone = 0;
    int mErrno = 0;           // set when the operation failed
    bool mFileEnded = false;  // the file ended before its part was sent
    ntlayer::FdRef mFile;
    off_t mFileOffset = 0;
    std::size_t mFileLeft = 0;
    iovec mInline[kInline];
    std::unique_ptr<iovec[]> mHeap;
};

// A FIFO of pending operations, linked through the operations.
struct OperationList {
    bool Empty() const { return mHead == nullptr; }
    SocketOperation* Front() const { return mHead; }

    void PushBack(SocketOperation* op) {
        op->mNext = nullptr;
        if (mTail != nullptr) {
            mTail->mNext = op;
        } else {
            mHead = op;
        }
        mTail = op;
    }

    SocketOperation* PopFront() {
        SocketOperation* op = mHead;
        if (op != nullptr) {
            mHead = op->mNext;
            if (mHead == nullptr) {
                mTail = nullptr;
            }
        }
        return op;
    }

    // Unlinks the operations for `overlapped` (all when null) into `out`.
    void RemoveMatching(OVERLAPPED* overlapped, std::vector<SocketOperation*>* out) {
        OperationList kept;
        for (SocketOperation* op = mHead; op != nullptr;) {
            SocketOperation* next = op->mNext;
            if (overlapped == nullptr || op->mOverlapped == overlapped) {
                out->push_back(op);
            } else {
                kept.PushBack(op);
            }
            op = next;
        }
        *this = kept;
    }

    SocketOperation* mHead = nullptr;
    SocketOperation* mTail = nullptr;
};
