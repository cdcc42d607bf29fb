// Overlapped I/O vocabulary: the OVERLAPPED record an operation is started
// with, the completion routine a finished operation is handed to, and the
// scatter/gather buffer of socket operations.
//
// The caller owns the OVERLAPPED and the buffers until the operation's
// completion has been delivered. An OVERLAPPED is usually the first member
// of a larger request object, which the completion routine gets back.
#pragma once

#include "platform/win_errors.h"
#include "platform/win_types.h"

#include <cstdint>

class Event;

using ULONG_PTR = std::uintptr_t;

struct OVERLAPPED {
    // Set when the operation finishes: its Windows error (ERROR_SUCCESS when
    // it succeeded) and the bytes it transferred.
    ULONG_PTR Internal = 0;
    ULONG_PTR InternalHigh = 0;
    // File position of a file operation.
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    // Set when a file operation on a file that is not bound to a completion
    // queue finishes. Not used by socket operations.
    Event* hEvent = nullptr;
};

inline UINT64 OverlappedOffset(const OVERLAPPED& overlapped) {
    return (static_cast<UINT64>(overlapped.OffsetHigh) << 32) | overlapped.Offset;
}

inline void SetOverlappedOffset(OVERLAPPED* overlapped, UINT64 offset) {
    overlapped->Offset = static_cast<DWORD>(offset);
    overlapped->OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// (error, bytes transferred, the operation's OVERLAPPED)
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD errorCode, DWORD bytesTransferred, OVERLAPPED* overlapped);

struct WSABUF {
    ULONG len;
    char* buf;
};

constexpr DWORD WSA_IO_PENDING = ERROR_IO_PENDING;
