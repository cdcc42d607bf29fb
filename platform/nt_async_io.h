// Overlapped reads and writes through handles of the NT file layer.
//
// A handle bound to a completion queue (CompletionQueue::AssociateNtFile)
// belongs to one shard of it, as sockets do: the shard of the thread that
// binds it when that thread serves one, else the next in turn. Its
// overlapped operations are tried at once on the calling thread without
// waiting for the disk; what would block (or the rest of it) goes to the
// queue's blocking work (a helper of the caller's shard, else the blocking
// runner), and the completion comes back as a packet on the handle's shard
// with the key given when binding. Named streams cannot be tried without
// waiting: their operations always go to the blocking work.
//
// The results are those of Windows for a handle bound to a completion port:
// - TRUE: the operation finished at once (*transferred set); its packet is
//   queued all the same.
// - FALSE with ERROR_IO_PENDING in the last-error slot: it finishes later;
//   the packet brings its result (an error, ERROR_HANDLE_EOF for a read
//   that starts at or past the end, or the bytes moved).
// - FALSE with another error: it failed at once; no packet follows. A read
//   that starts at or past the end fails so with ERROR_HANDLE_EOF.
// A handle that is not bound runs the operation on the calling thread,
// sets the OVERLAPPED's event when it has one, and returns TRUE or FALSE
// with the error; no packet.
//
// The offset is the OVERLAPPED's; the handle's file position is neither
// used nor moved. A read returns the bytes up to the end of the data; a
// write moves every byte or fails (ERROR_DISK_FULL when the file system
// takes nothing more). Byte-range locks of other handles are checked when
// the operation starts (ERROR_LOCK_VIOLATION). An operation still queued
// when its handle is closed ends with ERROR_OPERATION_ABORTED. The caller
// keeps the OVERLAPPED and the buffer until the completion has come.
#pragma once

#include "platform/nt_file.h"
#include "platform/overlapped.h"

BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten, OVERLAPPED* overlapped);
