// Reading, writing and flushing through NT file handles, and the
// Win32-shaped conveniences (ReadFile, SetFilePointerEx, ...) over them.
#include "platform/last_error.h"
#include "platform/linux/nt_internal.h"
#include "platform/linux/nt_security_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/linux/write_behind.h"
#include "platform/win_errors.h"

#include <cerrno>
#include <unistd.h>

namespace ntlayer {

namespace {

// Carries out reads, writes and flushes on handles, with Win32-style calls on top. A transfer
// looks up and checks its handle, settles the start offset, tests the range locks, moves the bytes
// through the file descriptor or the stream functions, and on success stores the new file
// position. That position lives in the FileObject behind its own lock, so calls that pass no
// offset carry on where the last successful one ended. The Win32-style functions call the NT ones
// and turn a failing status into FALSE plus the last error.
constexpr LONGLONG kUseFilePosition = -2;  // FILE_USE_FILE_POINTER_POSITION
// Works for writes alone: NtReadFile turns it down as an invalid parameter.
constexpr LONGLONG kWriteToEnd = -1;       // FILE_WRITE_TO_END_OF_FILE

// The offset an I/O starts at; false for an offset that names none.
bool StartOffset(FileObject& object, const LONGLONG* byteOffset, std::uint64_t* offset, bool* atEnd) {
    *atEnd = false;
    // A missing offset and -2 mean the same thing: start at the stored position.
    if (byteOffset == nullptr || *byteOffset == kUseFilePosition) {
        std::lock_guard<std::mutex> lock(object.mPositionLock);
        *offset = object.mPosition;
        return true;
    }
    // Here the offset is left unset, so the caller must find the end itself once it sees atEnd.
    if (*byteOffset == kWriteToEnd) {
        *atEnd = true;
        return true;
    }
    // With -1 and -2 already handled, what is left below zero, such as -3, names no place in a
    // file. The test has to precede the cast, which would turn -3 into a huge unsigned offset.
    if (*byteOffset < 0) {
        return false;
    }
    *offset = static_cast<std::uint64_t>(*byteOffset);
    return true;
}

void AdvancePosition(FileObject& object, std::uint64_t position) {
    std::lock_guard<std::mutex> lock(object.mPositionLock);
    object.mPosition = position;
}

// A stream's size is asked of the stream functions, while other kinds take it from a stat of the
// descriptor.
NTSTATUS CurrentSize(FileObject& object, std::uint64_t* size) {
    if (object.mKind == ObjectKind::Stream) {
        return StreamSize(object, size);
    }
    struct statx st;
    const NTSTATUS status = StatFd(object.mFd->Get(), &st);
    *size = st.stx_size;
    return status;
}

// The checks a read and a write share: arguments, a synchronous call, a
// handle to data opened with `access` (read or write rights).
NTSTATUS CheckDataRequest(HANDLE handle, HANDLE event, void* apcRoutine, void* apcContext,
                          IO_STATUS_BLOCK* ioStatusBlock, const void* buffer, ULONG length, ACCESS_MASK access,
                          ObjectRef* object) {
    // These refusals return before the status block is touched. A null buffer is accepted when the
    // length is zero.
    if (ioStatusBlock == nullptr || (buffer == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    ioStatusBlock->Information = 0;
    // Transfers finish before the call returns, so an event or APC would never be signalled.
    // Asking for one is refused rather than ignored.
    if (event != nullptr || apcRoutine != nullptr || apcContext != nullptr) {
        return ioStatusBlock->Status = STATUS_NOT_SUPPORTED;
    }
    *object = LookupHandle(handle);
    if (!*object) {
        return ioStatusBlock->Status = STATUS_INVALID_HANDLE;
    }
    // The kind is tested before the rights, so a folder or link gets this status whatever access
    // its handle was granted.
    if ((*object)->mKind == ObjectKind::Directory || (*object)->mKind == ObjectKind::Link) {
        return ioStatusBlock->Status = STATUS_INVALID_DEVICE_REQUEST;
    }
    // One of the bits in `access` is enough: a read passes with FILE_READ_DATA or FILE_EXECUTE
    // alone, a write with FILE_WRITE_DATA or FILE_APPEND_DATA alone.
    if (!((*object)->mGranted & access) || ((*object)->mKind == ObjectKind::File && (*object)->mPathOnly)) {
        return ioStatusBlock->Status = STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Applies the read checks without reading, then hands out the file's descriptor for the caller to
// send from. The output is set only once the rights and the range locks have passed.
NTSTATUS FileDataForSending(HANDLE handle, std::uint64_t offset, std::uint64_t length, FdRef* fd) {
    const ObjectRef object = LookupHandle(handle);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    // As a read refuses the handle (a stream is read, not sent).
    if (object->mKind != ObjectKind::File) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!(object->mGranted & (FILE_READ_DATA | FILE_EXECUTE)) || object->mPathOnly || !object->mFd) {
        return STATUS_ACCESS_DENIED;
    }
    if (const NTSTATUS locked = CheckRangeLocks(*object, offset, length); locked != STATUS_SUCCESS) {
        return locked;
    }
    *fd = object->mFd;
    return STATUS_SUCCESS;
}

// The write-side counterpart, which gives back the whole object instead of just its descriptor.
// The range lock test covers exactly the offset and length passed in, so bytes outside them have
// not been checked.
NTSTATUS FileDataForReceiving(HANDLE handle, std::uint64_t offset, std::uint64_t length, ObjectRef* file) {
    const ObjectRef object = LookupHandle(handle);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->mKind != ObjectKind::File) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // As a positioned write: a handle that may only append cannot say where.
    if (!(object->mGranted & FILE_WRITE_DATA) || object->mPathOnly || !object->mFd) {
        return STATUS_ACCESS_DENIED;
    }
    if (const NTSTATUS locked = CheckRangeLocks(*object, offset, length); locked != STATUS_SUCCESS) {
        return locked;
    }
    *file = object;
    return STATUS_SUCCESS;
}

}  // namespace ntlayer

using namespace ntlayer;

BOOL IsFileRangeInMemory(HANDLE file, ULONGLONG offset, ULONGLONG length) {
    const ObjectRef object = LookupHandle(file);
    // Refusing a zero length also keeps `offset + length - 1` below from wrapping when the offset
    // is 0.
    if (!object || object->mKind != ObjectKind::File || object->mPathOnly || !object->mFd || length == 0) {
        return FALSE;
    }
    static const std::uint64_t kPage = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Counts the pages the range touches, not length divided by page size. With 4096-byte pages,
    // offset 4000 and length 200 end at byte 4199, so 1 - 0 + 1 gives 2 pages.
    const std::uint64_t pages = (offset + length - 1) / kPage - offset / kPage + 1;
    std::uint64_t cached = 0;
    if (Sys().CachedPages(object->mFd->Get(), offset, length, &cached) != 0) {
        return FALSE;
    }
    return cached >= pages ? TRUE : FALSE;
}

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                    IO_STATUS_BLOCK* IoStatusBlock, void* Buffer, ULONG Length, LONGLONG* ByteOffset, ULONG* Key) {
    (void)Key;
    ObjectRef object;
    const NTSTATUS checked = CheckDataRequest(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length,
                                              FILE_READ_DATA | FILE_EXECUTE, &object);
    if (checked != STATUS_SUCCESS) {
        return checked;
    }
    std::uint64_t offset = 0;
    bool atEnd;
    if (!StartOffset(*object, ByteOffset, &offset, &atEnd) || atEnd) {
        return IoStatusBlock->Status = STATUS_INVALID_PARAMETER;
    }
    // The test needs the settled offset, so it follows StartOffset, and it comes before any byte
    // reaches the buffer.
    if (const NTSTATUS locked = CheckRangeLocks(*object, offset, Length); locked != STATUS_SUCCESS) {
        return IoStatusBlock->Status = locked;
    }
    std::size_t done = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (object->mKind == ObjectKind::Stream) {
        status = StreamRead(*object, offset, Buffer, Length, &done);
    } else {
        const TransferOutcome read = ReadFull(object->mFd->Get(), Buffer, Length, static_cast<off_t>(offset));
        done = read.mDone;
        if (read.mError != 0) {
            status = StatusFromErrno(read.mError);
        }
    }
    // No bytes for a non-zero request means the end was reached. A short read stays a success, and
    // so does a request for zero bytes.
    if (status == STATUS_SUCCESS && done == 0 && Length != 0) {
        status = STATUS_END_OF_FILE;
    }
    // The position moves after a read at an explicit offset too: 20 bytes read at offset 100 leave
    // it at 120. STATUS_END_OF_FILE is an error status, so a read at the end leaves the position
    // alone.
    if (NT_SUCCESS(status)) {
        AdvancePosition(*object, offset + done);
    }
    IoStatusBlock->Information = done;
    return IoStatusBlock->Status = status;
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                     IO_STATUS_BLOCK* IoStatusBlock, const void* Buffer, ULONG Length, LONGLONG* ByteOffset,
                     ULONG* Key) {
    (void)Key;
    ObjectRef object;
    const NTSTATUS checked = CheckDataRequest(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length,
                                              FILE_WRITE_DATA | FILE_APPEND_DATA, &object);
    if (checked != STATUS_SUCCESS) {
        return checked;
    }
    std::uint64_t offset = 0;
    bool atEnd;
    // An invalid negative offset is refused here even for an append-only handle, whose offset
    // would be replaced below.
    if (!StartOffset(*object, ByteOffset, &offset, &atEnd)) {
        return IoStatusBlock->Status = STATUS_INVALID_PARAMETER;
    }
    // A handle that may only append writes at the end whatever it asks.
    if (atEnd || !(object->mGranted & FILE_WRITE_DATA)) {
        // The end is the size at this moment, replacing whatever StartOffset found. In a 100-byte
        // file, an append-only handle asking for offset 0 writes at 100, and the lock test below
        // then covers the range really written.
        const NTSTATUS status = CurrentSize(*object, &offset);
        if (status != STATUS_SUCCESS) {
            return IoStatusBlock->Status = status;
        }
    }
    if (const NTSTATUS locked = CheckRangeLocks(*object, offset, Length); locked != STATUS_SUCCESS) {
        return IoStatusBlock->Status = locked;
    }
    std::size_t done = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (object->mKind == ObjectKind::Stream) {
        status = StreamWrite(*object, offset, Buffer, Length);
        // A stream write reports all or nothing, whereas the file branch can report a partial
        // count.
        done = status == STATUS_SUCCESS ? Length : 0;
    } else {
        const TransferOutcome written = WriteFull(object->mFd->Get(), Buffer, Length, static_cast<off_t>(offset));
        done = written.mDone;
        // Called before the error is looked at, so bytes written ahead of a failure are passed on
        // as well.
        WriteBehind(*object, done);
        if (written.mError != 0) {
            status = StatusFromErrno(written.mError);
        }
    }
    // After a failed write the position stays put, even if some bytes went out; Information still
    // tells how many.
    if (NT_SUCCESS(status)) {
        AdvancePosition(*object, offset + done);
    }
    IoStatusBlock->Information = done;
    return IoStatusBlock->Status = status;
}

NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, IO_STATUS_BLOCK* IoStatusBlock) {
    if (IoStatusBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IoStatusBlock->Information = 0;
    ObjectRef object = LookupHandle(FileHandle);
    if (!object) {
        return IoStatusBlock->Status = STATUS_INVALID_HANDLE;
    }
    if (object->mKind == ObjectKind::Stream) {
        return IoStatusBlock->Status = StreamFlush(*object);
    }
    if (object->mKind == ObjectKind::Directory) {
        // A folder stands for its volume, as a volume handle does: every
        // write made to the file system reaches the disk. Anyone may ask
        // for that; the folder is read only to reach its file system.
        StServiceIdentity service;
        // The service identity is declared before this open and lives to the end of the block, so
        // the open and the sync both fall within its lifetime.
        const int fd = Sys().OpenAt2(object->mFd->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0);
        if (fd < 0) {
            return IoStatusBlock->Status = StatusFromErrno(errno);
        }
        Fd owner(fd);
        // The return value, errno included, is worked out before `owner` is destroyed, so closing
        // the descriptor cannot disturb the reported error.
        return IoStatusBlock->Status = Sys().SyncFs(fd) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
    }
    if (object->mPathOnly) {
        return IoStatusBlock->Status = STATUS_SUCCESS;  // nothing written through it
    }
    return IoStatusBlock->Status = Sys().FSync(object->mFd->Get()) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
}

// ---- Win32-shaped conveniences ----------------------------------------------------

DWORD SetLastErrorFromNtStatus(NTSTATUS status) {
    const DWORD error = NtStatusToWinError(status);
    SetLastError(error);
    return error;
}

namespace {

// Returns FALSE so that a caller can record the error and return in one expression.
BOOL Fail(NTSTATUS status) {
    SetLastErrorFromNtStatus(status);
    return FALSE;
}

}  // namespace

BOOL CloseHandle(HANDLE handle) {
    const NTSTATUS status = NtClose(handle);
    return NT_SUCCESS(status) ? TRUE : Fail(status);
}

BOOL GetFileSizeEx(HANDLE handle, LONGLONG* size) {
    IO_STATUS_BLOCK io;
    FILE_STANDARD_INFORMATION info{};
    const NTSTATUS status = NtQueryInformationFile(handle, &io, &info, sizeof info, FileStandardInformation);
    if (!NT_SUCCESS(status)) {
        return Fail(status);
    }
    *size = info.EndOfFile;
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LONGLONG distance, LONGLONG* newPosition, DWORD moveMethod) {
    IO_STATUS_BLOCK io;
    LONGLONG base = 0;
    if (moveMethod == FILE_CURRENT) {
        FILE_POSITION_INFORMATION position{};
        const NTSTATUS status = NtQueryInformationFile(handle, &io, &position, sizeof position, FilePositionInformation);
        if (!NT_SUCCESS(status)) {
            return Fail(status);
        }
        base = position.CurrentByteOffset;
    } else if (moveMethod == FILE_END) {
        // GetFileSizeEx has already set the last error, so it is not set again here.
        if (!GetFileSizeEx(handle, &base)) {
            return FALSE;
        }
    } else if (moveMethod != FILE_BEGIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const LONGLONG target = base + distance;
    // In a 100-byte file, FILE_END with -10 gives 90, while -101 gives -1 and fails here with the
    // position unchanged. A target past the end is not refused by this test.
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    FILE_POSITION_INFORMATION position{target};
    const NTSTATUS status = NtSetInformationFile(handle, &io, &position, sizeof position, FilePositionInformation);
    if (!NT_SUCCESS(status)) {
        return Fail(status);
    }
    if (newPosition != nullptr) {
        *newPosition = target;
    }
    return TRUE;
}

// Makes the current position the new end: after a seek to 50 in a 100-byte file, the size
// requested is 50.
BOOL SetEndOfFile(HANDLE handle) {
    IO_STATUS_BLOCK io;
    FILE_POSITION_INFORMATION position{};
    NTSTATUS status = NtQueryInformationFile(handle, &io, &position, sizeof position, FilePositionInformation);
    if (!NT_SUCCESS(status)) {
        return Fail(status);
    }
    FILE_END_OF_FILE_INFORMATION end{position.CurrentByteOffset};
    status = NtSetInformationFile(handle, &io, &end, sizeof end, FileEndOfFileInformation);
    return NT_SUCCESS(status) ? TRUE : Fail(status);
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead) {
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, length, nullptr, nullptr);
    // A failed read reports 0 bytes here, even if NtReadFile had moved some before the error.
    if (bytesRead != nullptr) {
        *bytesRead = NT_SUCCESS(status) ? static_cast<DWORD>(io.Information) : 0;
    }
    // Must be tested before NT_SUCCESS, which counts this status as a failure. Callers recognise
    // the end by TRUE with a count of 0.
    if (status == STATUS_END_OF_FILE) {
        return TRUE;  // a read at the end reads nothing, successfully
    }
    return NT_SUCCESS(status) ? TRUE : Fail(status);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten) {
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtWriteFile(handle, nullptr, nullptr, nullptr, &io, buffer, length, nullptr, nullptr);
    // Unlike ReadFile, the count is passed on after a failure too, so a write that stopped partway
    // returns FALSE along with the bytes it managed.
    if (bytesWritten != nullptr) {
        *bytesWritten = static_cast<DWORD>(io.Information);
    }
    return NT_SUCCESS(status) ? TRUE : Fail(status);
}

// Given a folder's handle, this syncs the whole file system the folder is on, as
// NtFlushBuffersFile does.
BOOL FlushFileBuffers(HANDLE handle) {
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtFlushBuffersFile(handle, &io);
    return NT_SUCCESS(status) ? TRUE : Fail(status);
}
