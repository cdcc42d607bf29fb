// The command recorder's output file: creation with its name rules, the
// writers' buffers and the flusher thread.
#include "Service/afp/recorder/nps_async_file.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Service/runtime/BlockPool.h"
#include "platform/async_file.h"
#include "platform/files.h"
#include "platform/last_error.h"

#include <cstring>

namespace nps {

namespace {

// Collects the bytes of several writers into one file without making the writers do the disk
// writes. A writer fills a pooled buffer; QueueBuffer passes it through mQueue to the flusher
// thread, which writes it and returns it to the pool, so a buffer has one owner at a time. Open
// starts the flusher once the header is written. Close joins it before patching the header, and
// writers must be released first for their counts to reach the total.
BlockPool& BufferPool() {
    static BlockPool* sPool = [] {
        auto* pool = new BlockPool();  // lives until the process ends
        pool->InitBlockPool(static_cast<LONG>(sizeof(AsyncFileBuffer)), true);
        return pool;
    }();
    return *sPool;
}

// Whether the file at `path` is a recording this server made earlier: a
// regular file of the service's own user, with no other name, that begins
// as a recording does. Otherwise `why` says what it is.
bool IsEarlierRecording(const std::string& path, std::string* why) {
    ServerFileProbe probe;
    const DWORD error = ProbeServerFile(path, &probe);
    if (error != ERROR_SUCCESS) {
        *why = "it cannot be examined (error " + std::to_string(error) + ")";
        return false;
    }
    // The checks run in order and the first that fails supplies the reason.
    if (probe.mIsLink) {
        *why = "it is a symbolic link";
        return false;
    }
    if (!probe.mIsRegularFile) {
        *why = "it is not a regular file";
        return false;
    }
    if (!probe.mOwnedByService) {
        *why = "it belongs to another user";
        return false;
    }
    if (probe.mLinkCount != 1) {
        *why = "it has other names (hard links)";
        return false;
    }
    // The length test comes first, so a shorter file is never compared. The eight bytes must be 00
    // 00 00 02 00 00 00 0C. The record total behind them is not looked at, so a recording that was
    // never closed, with its total still 0, counts too.
    if (probe.mHeadLength < 8 || bytes::LoadU32BE(probe.mHead) != kNPSFileVersion ||
        bytes::LoadU32BE(probe.mHead + 4) != kNPSFileHeaderSize) {
        *why = "it is not a command recording";
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers

AsyncFileBuffer* AsyncFile::NewBuffer() {
    auto* buffer = static_cast<AsyncFileBuffer*>(BufferPool().AllocateFromBlockPool(sizeof(AsyncFileBuffer)));
    // Only the bookkeeping is set here; mData is left as the pool hands it out, and only its first
    // mUsed bytes have meaning.
    buffer->mCapacity = kAsyncFileBufferCapacity;
    buffer->mUsed = 0;
    return buffer;
}

void AsyncFile::FreeBuffer(AsyncFileBuffer* buffer) { BufferPool().FreeToBlockPool(buffer, sizeof(AsyncFileBuffer)); }

const BlockPool& AsyncFile::GetBufferPool() { return BufferPool(); }

// ---------------------------------------------------------------------------
// Writers

AsyncFileWriter::AsyncFileWriter(AsyncFile* owner) : mOwner(owner), mBuffer(AsyncFile::NewBuffer()) {}

void AsyncFileWriter::BeginRecord() {
    mInRecord = true;
    // This offset serves twice: Write moves the bytes from here on to a fresh buffer, and
    // EndRecord cuts back to it when the record is lost.
    mRecordStart = mBuffer->mUsed;
    mRecordLost = false;
}

DWORD AsyncFileWriter::Write(const void* bytes, DWORD length) {
    if (mRecordLost) {
        return 0;  // the record is lost already; nothing more of it is kept
    }
    if (mBuffer->mUsed + length <= mBuffer->mCapacity) {
        std::memcpy(mBuffer->mData + mBuffer->mUsed, bytes, length);
        mBuffer->mUsed += length;
        return length;
    }
    // Outside a record nothing has to stay together, so nothing is carried over.
    const DWORD carried = mInRecord ? mBuffer->mUsed - mRecordStart : 0;
    // With 10 bytes carried, a write of 65520 makes 65530 and fits a fresh buffer of 65535; a
    // write of 65526 would not.
    if (static_cast<UINT64>(carried) + length > kAsyncFileBufferCapacity) {
        // Outside a record only this write is dropped, and later writes are still accepted.
        mRecordLost = mInRecord;
        return 0;
    }
    AsyncFileBuffer* fresh = AsyncFile::NewBuffer();
    if (carried > 0) {
        // The unfinished record moves whole to the fresh buffer.
        std::memcpy(fresh->mData, mBuffer->mData + mRecordStart, carried);
        // Cuts the moved bytes off the old buffer, which would otherwise put them into the file
        // twice.
        mBuffer->mUsed = mRecordStart;
    }
    fresh->mUsed = carried;
    mRecordStart = 0;
    // Comes after the copy: once queued, the buffer belongs to the flusher, which may write and
    // free it at any moment.
    mOwner->QueueBuffer(mBuffer);
    mBuffer = fresh;
    std::memcpy(mBuffer->mData + mBuffer->mUsed, bytes, length);
    mBuffer->mUsed += length;
    return length;
}

bool AsyncFileWriter::EndRecord() {
    const bool kept = !mRecordLost;
    if (!kept) {
        // This also holds when the record moved to a fresh buffer earlier, because Write then set
        // mRecordStart to 0.
        mBuffer->mUsed = mRecordStart;
    }
    mInRecord = false;
    mRecordLost = false;
    return kept;
}

// ---------------------------------------------------------------------------
// The file

AsyncFile::AsyncFile() { InitializeCriticalSection(&mLock); }

AsyncFile::~AsyncFile() {
    // Must come first, since the flusher uses the lock and the queue until Close has joined it.
    Close();
    // Buffers queued on a file that never opened go back to the pool.
    for (AsyncFileBuffer* buffer : mQueue) {
        FreeBuffer(buffer);
    }
    DeleteCriticalSection(&mLock);
}

bool AsyncFile::Open(const std::string& name) {
    std::string candidate = name;
    DWORD error = ERROR_SUCCESS;
    // The pass with `number` n + 1 tries "<name> (n)", the first pass the plain name. At 10000 the
    // taken name was "<name> (9999)", and the search ends.
    for (DWORD number = 2;; ++number) {
        mFile = ::AsyncFile::Open(candidate, kFileAccessWrite, eFileDisposition_CreateNew, &error);
        if (mFile) {
            break;
        }
        if (error != ERROR_FILE_EXISTS) {
            SetLastError(error);
            return false;
        }
        std::string why;
        // Asked for each candidate, so a foreign file at "<name> (2)" ends the search just as one
        // at the plain name does.
        if (!IsEarlierRecording(candidate, &why)) {
            QVLOG(AfpSession, Warn,
                  "AsyncFile::Open: '%s' is taken and is not an earlier recording of this server (%s); "
                  "nothing will be recorded\n",
                  candidate.c_str(), why.c_str());
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        if (number > kNPSFileMaxNameNumber) {
            QVLOG(AfpSession, Warn, "AsyncFile::Open: every name from '%s' to '%s' is taken\n", name.c_str(),
                  candidate.c_str());
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        // Built from `name`, not from the last candidate, so the suffixes do not pile up.
        candidate = name + " (" + std::to_string(number) + ")";
    }

    BYTE header[kNPSFileHeaderSize];
    bytes::StoreU32BE(header, kNPSFileVersion);
    bytes::StoreU32BE(header + 4, kNPSFileHeaderSize);
    bytes::StoreU32BE(header + kNPSFileRecordTotalOffset, 0);
    DWORD written = 0;
    // Written before the flusher starts, so the header precedes the buffers and no two threads use
    // the file pointer at once.
    error = mFile->WriteAtFilePointer(header, kNPSFileHeaderSize, &written);
    if (error == ERROR_SUCCESS) {
        // Cleared before the thread starts; a flag left set by an earlier Close would end the new
        // flusher after its first wake.
        mStop = false;
        mFlusher = StartThread([this] { FlusherThread(); }, GetThreadStackSize());
        if (!mFlusher) {
            error = GetLastError();
        }
    }
    if (error != ERROR_SUCCESS) {
        // A file without its header or its flusher would never become a
        // recording; it goes again, so that the name is free next time.
        mFile.reset();
        DeletePath(candidate);
        // Set last, from the saved value, so that the cleanup above cannot replace the error the
        // caller reads.
        SetLastError(error);
        return false;
    }
    mPath = candidate;
    return true;
}

AsyncFileWriter* AsyncFile::GetWriter() { return new AsyncFileWriter(this); }

void AsyncFile::ReleaseWriter(AsyncFileWriter* writer) {
    if (writer == nullptr) {
        return;
    }
    // A partly filled buffer is queued as well; this is how a session's last records reach the
    // file.
    QueueBuffer(writer->mBuffer);
    writer->mBuffer = nullptr;
    {
        ST_CRITICAL_SECTION(lock, &mLock);
        mRecordTotal += writer->mRecordCount;
    }
    delete writer;
}

void AsyncFile::QueueBuffer(AsyncFileBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (buffer->mUsed == 0) {
        FreeBuffer(buffer);
        return;
    }
    {
        ST_CRITICAL_SECTION(lock, &mLock);
        mQueue.push_back(buffer);
    }
    // Several calls may merge into one wake of this auto-reset event, which is why FlushQueue goes
    // on until the queue is empty.
    mQueued.Set();
}

DWORD AsyncFile::GetRecordTotal() {
    ST_CRITICAL_SECTION(lock, &mLock);
    return mRecordTotal;
}

void AsyncFile::FlushQueue() {
    for (;;) {
        AsyncFileBuffer* buffer = nullptr;
        {
            ST_CRITICAL_SECTION(lock, &mLock);
            if (mQueue.empty()) {
                return;
            }
            buffer = mQueue.front();
            // The lock covers only the removal; the write below runs without it, so writers can
            // queue buffers meanwhile.
            mQueue.pop_front();
        }
        QVLOG(AfpSession, Debug, "...Flushing %ld bytes\n", static_cast<long>(buffer->mUsed));
        DWORD written = 0;
        const DWORD error = mFile->WriteAtFilePointer(buffer->mData, buffer->mUsed, &written);
        if (error != ERROR_SUCCESS) {
            // The recording goes on; what this buffer held is lost.
            QVLOG(AfpSession, Warn, "...writing %lu bytes to the NPS output file '%s' failed (%lu)\n",
                  static_cast<unsigned long>(buffer->mUsed), mPath.c_str(), static_cast<unsigned long>(error));
        }
        FreeBuffer(buffer);
    }
}

void AsyncFile::FlusherThread() {
    for (;;) {
        mQueued.Wait();
        // Read before the queue is emptied: every buffer queued before the
        // stop was asked for is written before the thread ends.
        const bool stop = mStop.load();
        // If the stop is requested after the flag was read, the Set that follows it in Close wakes
        // the next Wait, and one more pass ends the thread.
        FlushQueue();
        if (stop) {
            QVLOG(AfpSession, Debug, "...Flusher dying...\n");
            return;
        }
    }
}

void AsyncFile::Close() {
    // A second Close, or one on a file that never opened, does nothing.
    if (!mFile) {
        return;
    }
    if (mDefaultWriter != nullptr) {
        ReleaseWriter(mDefaultWriter);
        mDefaultWriter = nullptr;
    }
    // Set before the event, so that the flusher woken by it finds the flag.
    mStop = true;
    QVLOG(AfpSession, Debug, "...Requesting AsyncFile flusher finish & die...\n");
    mQueued.Set();
    if (mFlusher) {
        // From here on this thread alone uses the file, so it may move the file pointer.
        mFlusher->Join();
        mFlusher.reset();
    }
    QVLOG(AfpSession, Debug, "...Flusher thread is dead...\n");
    BYTE total[4];
    bytes::StoreU32BE(total, GetRecordTotal());
    DWORD written = 0;
    // The four bytes at offset 8 end at 12, where the first buffer's bytes begin. Five records are
    // stored as 00 00 00 05.
    DWORD error = mFile->SetFilePointer(kNPSFileRecordTotalOffset);
    if (error == ERROR_SUCCESS) {
        error = mFile->WriteAtFilePointer(total, sizeof total, &written);
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSession, Warn, "...writing the record total of the NPS output file '%s' failed (%lu)\n",
              mPath.c_str(), static_cast<unsigned long>(error));
    }
    mFile.reset();
    ST_CRITICAL_SECTION(lock, &mLock);
    // Buffers queued after the flusher's last pass go back to the pool unwritten.
    for (AsyncFileBuffer* buffer : mQueue) {
        FreeBuffer(buffer);
    }
    mQueue.clear();
}

}  // namespace nps
