// The command recorder's output file, one per process while recording, and
// the writers through which sessions fill it.
//
// Each session writes through a writer of its own into a 64 KiB buffer; a
// record is begun and ended around its bytes, and a record never spans two
// buffers (when one does not fit, its bytes so far move to the next
// buffer). A full buffer is queued on the file, and one flusher thread
// writes queued buffers, oldest first, with one write each, so that no
// command thread ever waits for the disk. Buffers of different sessions
// follow each other in the order they filled.
//
// The file is a 12-byte header (the big-endian values 2, 12 and the number
// of command records of the writers released before the close, patched
// then) followed by the buffers' bytes. It is created new, mode 0600,
// never through a symbolic link; a name that is taken by an earlier
// recording of this server moves on to "<name> (2)", "<name> (3)", ...;
// anything else at the name (a link, another user's file, a file that is
// no recording) is refused and nothing is recorded.
//
// These classes live in namespace nps: the platform's overlapped file
// (platform/async_file.h) is called AsyncFile too.
//
// Locks: the file's lock guards the queue and the record total, and is
// taken only to queue a buffer, to add a released writer's count and by
// the flusher to take a buffer. A writer is used by one party at a time
// (its session's recorder, under the recorder's lock); the flusher is the
// only thread that writes the file until Close, which patches the header
// after the flusher has ended.
#pragma once

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win_types.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>

class AsyncFile;  // the platform's file
class BlockPool;

namespace nps {

constexpr DWORD kAsyncFileBufferSize = 65536;
// The capacity a buffer is filled to: one byte less than its data area.
constexpr DWORD kAsyncFileBufferCapacity = 0xFFFF;
// The header: format version, header size, command records.
constexpr DWORD kNPSFileVersion = 2;
constexpr DWORD kNPSFileHeaderSize = 12;
constexpr DWORD kNPSFileRecordTotalOffset = 8;
// How far "<name> (n)" counts before a taken name is given up.
constexpr DWORD kNPSFileMaxNameNumber = 9999;

// A buffer from the recorder's pool of buffers.
struct AsyncFileBuffer {
    BYTE mData[kAsyncFileBufferSize];
    DWORD mCapacity;
    DWORD mUsed;
};

class AsyncFile;

class AsyncFileWriter {
public:
    AsyncFileWriter(const AsyncFileWriter&) = delete;
    AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;

    // Marks the start of a record: its bytes stay together in one buffer.
    void BeginRecord();
    // Appends bytes to the current buffer (the next one when they do not
    // fit); `length`, or 0 when they cannot be stored (more than a buffer
    // holds, with the record's bytes so far): they are lost, and so is the
    // record they belong to.
    DWORD Write(const void* bytes, DWORD length);
    // Ends the record. False when one of its writes was lost: the record is
    // then taken out of the buffer whole, so that the file holds no part of
    // it.
    bool EndRecord();
    // One more command record written (the header's total counts these).
    void CountCommandRecord() { ++mRecordCount; }
    DWORD GetRecordCount() const { return mRecordCount; }
    // The bytes of the current buffer not yet queued.
    DWORD GetBufferedBytes() const { return mBuffer != nullptr ? mBuffer->mUsed : 0; }

private:
    friend class AsyncFile;
    explicit AsyncFileWriter(AsyncFile* owner);
    ~AsyncFileWriter() = default;

    AsyncFile* mOwner;
    AsyncFileBuffer* mBuffer;
    bool mInRecord = false;
    DWORD mRecordStart = 0;
    bool mRecordLost = false;
    DWORD mRecordCount = 0;
};

class AsyncFile {
public:
    // No default writer: every session gets its own.
    AsyncFile();
    // Closes the file when it is open.
    ~AsyncFile();
    AsyncFile(const AsyncFile&) = delete;
    AsyncFile& operator=(const AsyncFile&) = delete;

    // Creates the file (see the header comment), writes its header and
    // starts the flusher. False with the Windows error in the last-error
    // slot: ERROR_FILE_EXISTS when the name is refused (logged with the
    // reason), the error of the creation, the header's write or the
    // thread's start otherwise (the file is then removed again).
    bool Open(const std::string& name);
    bool IsOpen() const { return mFile != nullptr; }
    // The name the file was created under.
    const std::string& GetPath() const { return mPath; }

    // A writer with a fresh buffer; the file owns it until ReleaseWriter.
    AsyncFileWriter* GetWriter();
    // Queues the writer's buffer, adds its record count to the total and
    // deletes it.
    void ReleaseWriter(AsyncFileWriter* writer);
    // Ends the flusher once it has written every queued buffer, patches the
    // record total into the header and closes the file. Writers must have
    // been released before.
    void Close();

    // Hands a buffer to the flusher (an empty one goes back to the pool).
    void QueueBuffer(AsyncFileBuffer* buffer);
    // Command records of the writers released so far.
    DWORD GetRecordTotal();

    static AsyncFileBuffer* NewBuffer();
    static void FreeBuffer(AsyncFileBuffer* buffer);
    // The buffers' pool (the debug log's pool report).
    static const BlockPool& GetBufferPool();

private:
    void FlusherThread();
    // Writes what is queued, oldest first, until the queue is empty.
    void FlushQueue();

    std::unique_ptr<::AsyncFile> mFile;
    std::string mPath;
    std::unique_ptr<ThreadHandle> mFlusher;
    CRITICAL_SECTION mLock;
    Event mQueued{eEventReset_Auto};
    std::atomic<bool> mStop{false};
    AsyncFileWriter* mDefaultWriter = nullptr;
    DWORD mRecordTotal = 0;                 // guarded by mLock
    std::deque<AsyncFileBuffer*> mQueue;    // guarded by mLock
};

}  // namespace nps
