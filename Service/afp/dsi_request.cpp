// The DSI request record pool and the DSIWrite I/O buffers.
#include "Service/afp/dsi_request.h"

#include "Service/runtime/BlockPool.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Hands out and takes back the records that carry DSI packets and the separate buffers for write
// data, both from block pools created on first use and never destroyed. NewDSIRequest resets a
// pooled record, GrowDSIRequest may move its bytes to a heap array, AttachDSIIOBuffer ties a
// buffer to it, and FreeDSIRequest releases all of these together. A buffer has to be freed with
// the size it was requested with, because the pool is told the size on both calls.
BlockPool& RequestPool() {
    static BlockPool* sPool = [] {
        auto* pool = new BlockPool();
        pool->InitBlockPool(static_cast<LONG>(sizeof(DSIRequest)), true);
        return pool;
    }();
    return *sPool;
}

// Created without a block size, since that depends on the quantum passed to
// InitializeDSIIOBufferPool.
BlockPool& IOBufferPool() {
    static BlockPool* sPool = new BlockPool();
    return *sPool;
}

std::once_flag sIOBufferPoolOnce;

}  // namespace

// The pool returns raw memory and no constructor runs, so a field added to DSIRequest must also be
// set here or it keeps whatever the block held before.
DSIRequest* NewDSIRequest(afp_session* session) {
    auto* request = static_cast<DSIRequest*>(RequestPool().AllocateFromBlockPool(sizeof(DSIRequest)));
    request->mData = request->mInline;
    request->mDataSize = static_cast<DWORD>(kDSIRequestDataSize);
    // The data area is overwritten by what is received or built; only the
    // header's bytes start clean.
    std::memset(request->mData, 0, kDSIHeaderSize);
    request->mOverlapped = OVERLAPPED();
    request->mOperation = eDSIOperation_None;
    request->mBufferCount = 0;
    request->mBuffers[0] = WSABUF{0, nullptr};
    request->mBuffers[1] = WSABUF{0, nullptr};
    request->mRequested = 0;
    request->mTransferred = 0;
    request->mSession = session;
    request->mSelf = request;
    request->mPoolThread = nullptr;
    request->mIOBuffer = nullptr;
    request->mIOBufferSize = 0;
    request->mHave = 0;
    request->mHeader = DSIHeader();
    request->mHeaderParsed = false;
    request->mWriteHave = 0;
    request->mDrainLeft = 0;
    request->mWriteInSocket = 0;
    request->mNext = nullptr;
    request->mSentWith = nullptr;
    request->mForkIO = false;
    request->mShortAsUser = false;
    request->mRead = DSIReadFields();
    return request;
}

void FreeDSIRequest(DSIRequest* request) {
    if (request == nullptr) {
        return;
    }
    if (request->mIOBuffer != nullptr) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
        request->mIOBuffer = nullptr;
    }
    // mData differs from mInline only after GrowDSIRequest has put a heap array there.
    if (request->mData != request->mInline) {
        delete[] request->mData;
        request->mData = request->mInline;
    }
    request->mSelf = nullptr;
    RequestPool().FreeToBlockPool(request, sizeof(DSIRequest));
}

// May replace mData, so pointers taken into the old payload, including those in mBuffers, must not
// be used afterwards.
void GrowDSIRequest(DSIRequest* request, DWORD payloadLength) {
    const std::size_t size = kDSIHeaderSize + static_cast<std::size_t>(payloadLength);
    // A payload of 17408 bytes needs 17424 with the header and just fits the inline room; 17409
    // takes a heap array.
    if (size <= request->mDataSize) {
        return;
    }
    BYTE* larger = new BYTE[size];
    // Copies only the mHave bytes received so far; the rest of the new array is uninitialized.
    std::memcpy(larger, request->mData, request->mHave);
    if (request->mData != request->mInline) {
        delete[] request->mData;
    }
    request->mData = larger;
    request->mDataSize = static_cast<DWORD>(size);
}

void InitializeDSIIOBufferPool(DWORD quantum) {
    // Only the first call sets the size; a later call with another quantum has no effect.
    std::call_once(sIOBufferPoolOnce, [quantum] {
        IOBufferPool().InitBlockPool(static_cast<LONG>(quantum + kDSIIOBufferHeaderSize), true);
    });
}

// The pool serves one quantum from its free list and any other size from
// the heap, counting those.
BYTE* GetDSIIOBuffer(DWORD size) {
    return static_cast<BYTE*>(
        IOBufferPool().AllocateFromBlockPool(static_cast<std::size_t>(size) + kDSIIOBufferHeaderSize));
}

void FreeDSIIOBuffer(BYTE* buffer, DWORD size) {
    IOBufferPool().FreeToBlockPool(buffer, static_cast<std::size_t>(size) + kDSIIOBufferHeaderSize);
}

// The record now owns the buffer. It must not already hold one, since the old pointer is
// overwritten.
void AttachDSIIOBuffer(DSIRequest* request, BYTE* buffer, DWORD size) {
    request->mIOBuffer = buffer;
    request->mIOBufferSize = size;
}

const BlockPool& GetDSIRequestPool() { return RequestPool(); }
const BlockPool& GetDSIIOBufferPool() { return IOBufferPool(); }
