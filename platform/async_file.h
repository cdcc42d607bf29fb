// Files opened for overlapped I/O, and sending a file over a socket.
//
// An AsyncFile reads and writes at the offset its OVERLAPPED names. Bound to
// a completion queue (to one of its shards, as sockets are), an operation
// returns ERROR_IO_PENDING and its packet, with the file's key, follows on
// the file's shard. The operation is first tried on the calling thread
// without waiting for the disk (RWF_NOWAIT); what would block goes to the
// queue's blocking runner and its completion comes back to the file's
// shard. A file whose file system refuses RWF_NOWAIT is remembered as such,
// and its operations go to the runner at once. Not bound, an operation runs
// at once on the calling thread, sets the OVERLAPPED's event (when it has
// one) and returns its result. Closing the file (destroying the object)
// completes operations that have not run yet with ERROR_OPERATION_ABORTED.
//
// A read that starts at or past the end of the file fails with
// ERROR_HANDLE_EOF; one that reaches the end returns the bytes up to it.
// A write writes every byte or fails (a file system that takes nothing is
// full: ERROR_DISK_FULL).
//
// These are the server's own files (spool files, recordings), opened by
// path; items of AFP volumes go through the NT file layer.
#pragma once

#include "platform/overlapped.h"
#include "platform/socket.h"
#include "platform/win_types.h"

#include <memory>
#include <string>

constexpr DWORD kFileAccessRead = 0x1;
constexpr DWORD kFileAccessWrite = 0x2;

enum FileDisposition {
    eFileDisposition_OpenExisting,  // ERROR_FILE_NOT_FOUND when missing
    eFileDisposition_OpenAlways,    // opens, creating when missing
    eFileDisposition_CreateAlways,  // creates, emptying an existing file
    eFileDisposition_CreateNew,     // ERROR_FILE_EXISTS when present (a link too: never followed)
};

class AsyncFile {
public:
    // Null with the Windows error in *error (and the last-error slot).
    // Files are created with mode 0600.
    static std::unique_ptr<AsyncFile> Open(const std::string& path, DWORD access, FileDisposition disposition,
                                           DWORD* error);
    ~AsyncFile();
    AsyncFile(const AsyncFile&) = delete;
    AsyncFile& operator=(const AsyncFile&) = delete;

    // ERROR_SUCCESS (finished now, *transferred set), ERROR_IO_PENDING
    // (bound: the packet follows), or the error of a failed operation.
    DWORD Read(void* buffer, DWORD length, OVERLAPPED* overlapped, DWORD* transferred);
    DWORD Write(const void* buffer, DWORD length, OVERLAPPED* overlapped, DWORD* transferred);

    // Synchronous reads and writes at the file pointer, which they advance.
    // A read at the end returns ERROR_SUCCESS with 0 bytes.
    DWORD ReadAtFilePointer(void* buffer, DWORD length, DWORD* transferred);
    DWORD WriteAtFilePointer(const void* buffer, DWORD length, DWORD* transferred);
    DWORD SetFilePointer(UINT64 offset);
    // A synchronous read of up to `length` bytes at `offset`, bound or not,
    // leaving the file pointer where it is; fewer bytes only at the end.
    DWORD ReadAtOffset(UINT64 offset, void* buffer, DWORD length, DWORD* transferred);

    DWORD GetSize(UINT64* size);
    // Moves the end of file (extends with zeros or truncates); the file
    // pointer stays where it is.
    DWORD SetSize(UINT64 size);

    // Sends the file from the file pointer to its end over a blocking
    // socket, looping until every byte is sent; the file pointer moves past
    // what was sent. ERROR_SUCCESS, a file error, or the WinSock error of a
    // failed send; *sent holds the bytes sent either way.
    DWORD TransmitToSocket(SOCKET s, UINT64* sent);

    // Small named streams of the file (the job data a spool file carries),
    // kept beside it as the server keeps every small stream. CreateStream
    // fails with ERROR_FILE_EXISTS when the stream is there already;
    // ReadStream with ERROR_FILE_NOT_FOUND when it is missing.
    DWORD CreateStream(const std::string& name, const std::string& bytes);
    DWORD ReadStream(const std::string& name, std::string* bytes);

    // The platform layer's own view of the file (binding to a queue).
    struct Core;
    Core& GetCore() { return *mCore; }

private:
    friend class OpenFolder;
    explicit AsyncFile(std::shared_ptr<Core> core);
    std::shared_ptr<Core> mCore;
};

// A folder the server writes delivered files into, held open so that the
// files land beneath the folder that was opened whatever happens to its
// path meanwhile.
class OpenFolder {
public:
    // Null with the Windows error in *error (ERROR_DIRECTORY: not a folder).
    static std::unique_ptr<OpenFolder> Open(const std::string& path, DWORD* error);
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // Creates the file `name` (one path component: ERROR_INVALID_NAME for
    // an empty name, ".", ".." or one holding '/') for writing, never
    // replacing anything and never through a link (ERROR_FILE_EXISTS when
    // the name is taken). The file takes the folder's default ACL, or else
    // the folder's permission bits without the execute ones.
    std::unique_ptr<AsyncFile> CreateNewFile(const std::string& name, DWORD* error);
    DWORD DeleteFile(const std::string& name);

private:
    explicit OpenFolder(int fd) : mFd(fd) {}
    int mFd;
};
