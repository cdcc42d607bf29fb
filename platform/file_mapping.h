// The server's own data files that it reads and writes through shared
// memory mappings (the catalog-search index files), and the mappings.
//
// ServerDataFile: one such file, open for reading and writing.
// - It is named by an absolute path ("\\?\" prefix and '\' separators
//   allowed), walked from "/" by exact names with no link of any kind
//   followed, so the file can lie inside a shared volume as well as in the
//   server's own folders.
// - The file is the server's own when it is a regular file of the
//   service's user with one name that neither group nor others may write.
//   Anything else found at its path (a link, a folder, a device, another
//   user's file, a second name of some file) is never opened, written or
//   deleted: it is renamed aside beside it, to its name followed by
//   ".set-aside-" and a number, and reported to the caller, so that
//   nothing is lost; the file then counts as missing.
// - An open is exclusive: while one ServerDataFile holds a file, another
//   open of it, in this process or in another, fails with
//   ERROR_SHARING_VIOLATION, and CREATE_ALWAYS does not empty it.
// - Files are made and opened with the service's own identity, whoever
//   the calling thread acts for (mode 0600).
// - Small named streams (an index's header) are kept as the NT file layer
//   keeps small streams: the extended attribute
//   "user.DosStream.<name>:$DATA" holding the stream and one NUL byte.
// - Delete removes the file this object holds, and only while its name
//   still names it: a file put in its place since is left alone.
//
// FileMapping: a shared, writable mapping of such a file, viewed in
// ranges (views). A mapping larger than its file grows the file first,
// with the new space allocated on disk, so that a write through a view
// never meets a full disk. Views stay valid after their mapping and the
// file object are gone, until they are unmapped; the file only grows
// while views of it live.
//
// Every call returns ERROR_SUCCESS or a Windows error (also left in the
// thread's last error where a call returns an object or an address).
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Offsets of views are multiples of this.
constexpr UINT64 kFileMappingGranularity = 0x10000;

class ServerDataFile {
public:
    // `disposition`: OPEN_EXISTING (ERROR_FILE_NOT_FOUND when there is no
    // file of the server's own at the path, ERROR_PATH_NOT_FOUND when the
    // folder is missing) or CREATE_ALWAYS (made, or emptied, at length 0).
    // `setAside`, when given, receives the name an entry that was not the
    // server's own was renamed to (empty when none was). Null on failure,
    // with `*error` set.
    static std::unique_ptr<ServerDataFile> Open(const std::u16string& path, DWORD disposition, DWORD* error,
                                                std::u16string* setAside = nullptr);
    ~ServerDataFile();
    ServerDataFile(const ServerDataFile&) = delete;
    ServerDataFile& operator=(const ServerDataFile&) = delete;

    DWORD GetSize(UINT64* size) const;
    // The whole stream `name` (without the leading ':'): ERROR_FILE_NOT_FOUND
    // when the file has none, ERROR_FILE_TOO_LARGE past 64 KB.
    DWORD ReadStream(const std::u16string& name, std::vector<BYTE>* data) const;
    // Replaces the stream `name` with `length` bytes (at most 64 KB).
    DWORD WriteStream(const std::u16string& name, const void* data, std::size_t length);
    // ERROR_FILE_NOT_FOUND when the path no longer names this file.
    DWORD Delete();
    // Whether `other` is the same file (by identity, not by name).
    bool IsSameFile(const ServerDataFile& other) const;

    int GetDescriptor() const { return mFd; }

private:
    ServerDataFile(int folder, int fd, std::string name);
    int mFolder;        // O_PATH descriptor of the folder that holds the file
    int mFd;            // the file, read and write
    std::string mName;  // its on-disk name in that folder
};

// Small files of the server's own beside the data a volume holds (a Time
// Machine volume's quota file), read and replaced whole. The same rules as
// ServerDataFile: no link followed on the way, the service's identity,
// mode 0600, and an entry at the path that is not the server's own (a
// link, another owner, another kind, a second name) renamed aside first,
// its new name in `setAside` when given.
//
// ReadServerFile: the whole file, at most `maxBytes` (ERROR_FILE_TOO_LARGE
// past them); ERROR_FILE_NOT_FOUND when there is no file of the server's
// own, ERROR_PATH_NOT_FOUND when the folder is missing.
DWORD ReadServerFile(const std::u16string& path, std::size_t maxBytes, std::vector<BYTE>* data,
                     std::u16string* setAside = nullptr);
// ReplaceServerFile: the new content is written under the path's name with
// ".tmp" appended, flushed to the disk, and renamed over the old file, so
// that a crash leaves either the old file or the new one, never a mix.
DWORD ReplaceServerFile(const std::u16string& path, const void* data, std::size_t length,
                        std::u16string* setAside = nullptr);

class FileMapping {
public:
    // A mapping of the first `size` bytes of `file`; a shorter file grows
    // to `size` first. ERROR_FILE_INVALID for a size of 0, ERROR_DISK_FULL
    // when the new space cannot be allocated, or the error of the growth.
    // Null on failure, with `*error` set.
    static std::unique_ptr<FileMapping> Create(const ServerDataFile& file, UINT64 size, DWORD* error);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    UINT64 GetSize() const { return mSize; }
    // A readable and writable view of [offset, offset + length), shared with
    // the file and every other view of it. Null with the error:
    // ERROR_ACCESS_DENIED when the range reaches past the mapping (as
    // Windows answers), ERROR_MAPPED_ALIGNMENT for an offset that is not a
    // multiple of kFileMappingGranularity, ERROR_INVALID_PARAMETER for a
    // length of 0, ERROR_NOT_ENOUGH_MEMORY.
    void* MapView(UINT64 offset, std::size_t length, DWORD* error) const;
    // Unmaps a view made by MapView with that length.
    static DWORD UnmapView(void* base, std::size_t length);

private:
    FileMapping(int fd, UINT64 size) : mFd(fd), mSize(size) {}
    int mFd;  // a duplicate of the file's descriptor
    UINT64 mSize;
};
