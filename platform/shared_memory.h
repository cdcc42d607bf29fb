// Named shared memory between processes of this host, and waiting on a
// 32-bit word inside it.
//
// Objects are POSIX shared-memory objects (/dev/shm). Their names come from
// `SharedMemoryObjectName`: under the default root the object is named by
// the base name itself; under any other QVNT_ROOT a tag derived from the
// root is added, so that servers (and tests) under different roots never
// meet in one object.
//
// `SharedMemorySection::CreateOrOpen` creates an object exclusively with
// mode 0640, owned by the calling account, sized and backed in full (so
// that a full /dev/shm is an error at creation rather than a fault on a
// later write). An object that exists already is only used when it is
// owned by the calling account, writable by no one else and of exactly the
// size asked for; anything else is refused, never reused or resized.
//
// The wait and wake calls are futex operations on a word of a shared
// mapping; they work between processes that map the same object.
#pragma once

#include "platform/win_errors.h"
#include "platform/win_types.h"

#include <cstdint>
#include <string>

// "/<base>" under the default root, "/<base>.<tag>" under any other.
std::string SharedMemoryObjectName(const std::string& baseName);
// The file that shows the object to other programs ("/dev/shm/<name>").
std::string SharedMemoryObjectPath(const std::string& objectName);

class SharedMemorySection {
public:
    SharedMemorySection() = default;
    ~SharedMemorySection();
    SharedMemorySection(const SharedMemorySection&) = delete;
    SharedMemorySection& operator=(const SharedMemorySection&) = delete;

    // Creates or opens `objectName` with `size` bytes and maps it
    // read-write. `*existed` tells whether the object was there before (a
    // new object reads as zeros). Errors, with `*problem` saying what is
    // wrong and what to do about it:
    //   ERROR_INVALID_OWNER   the object belongs to another account;
    //   ERROR_ACCESS_DENIED   its mode lets group members write or others in;
    //   ERROR_BAD_LENGTH      it has another size;
    //   ERROR_DISK_FULL       the shared-memory file system has no room;
    //   otherwise the translated errno of the failing call.
    DWORD CreateOrOpen(const std::string& objectName, UINT64 size, bool* existed, std::string* problem);

    void* Address() const { return mAddress; }
    UINT64 Size() const { return mSize; }
    bool IsMapped() const { return mAddress != nullptr; }

    // Sets every byte of the object to zero, for this mapping and every
    // other, and keeps it backed in full. ERROR_DISK_FULL when its pages
    // cannot all be backed again; ERROR_INVALID_HANDLE when not mapped.
    DWORD Clear();

    // Unmaps; the object itself stays until DeleteSharedMemoryObject.
    void Close();

private:
    void* mAddress = nullptr;
    UINT64 mSize = 0;
    int mFd = -1;  // kept for Clear
};

// Removes the object's name (mappings stay valid until unmapped).
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or the translated errno.
DWORD DeleteSharedMemoryObject(const std::string& objectName);

// Blocks while `*word` holds `expected` and no wake arrives; may return
// early (spuriously): callers recheck their condition.
void WaitOnSharedWord(std::uint32_t* word, std::uint32_t expected);
// Wakes up to `count` waiters on `word`.
void WakeSharedWord(std::uint32_t* word, int count);
