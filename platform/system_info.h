// Machine and process figures for the debug log's status reports: CPU time
// of all processors, memory status and the process's address-space usage.
// Each query returns false when the figures cannot be read; the caller then
// shows zeros or leaves its line out.
#pragma once

#include "platform/win_types.h"

#include <string>

// CPU time summed over all processors, in 100 ns units. Kernel time does
// not include idle time.
struct ProcessorTimes {
    UINT64 mIdle = 0;
    UINT64 mKernel = 0;
    UINT64 mUser = 0;
};
bool GetProcessorTimes(ProcessorTimes* out);

// Memory status in bytes. The "page file" is the commit limit of the
// machine (RAM plus swap as the kernel accounts it); "virtual" is the
// process's user address space.
struct MemoryStatus {
    DWORD mMemoryLoad = 0;  // percent of physical memory in use
    UINT64 mTotalPhys = 0;
    UINT64 mAvailPhys = 0;
    UINT64 mTotalPageFile = 0;
    UINT64 mAvailPageFile = 0;
    UINT64 mTotalVirtual = 0;
    UINT64 mAvailVirtual = 0;
};
bool GetMemoryStatus(MemoryStatus* out);

// The process's address space by state and kind, in bytes: committed
// regions are those the process may touch, reserved ones are mapped without
// access (guard areas, reservations); "image" regions are executable code
// of files, "mapped" other file mappings, "private" anonymous memory.
struct AddressSpaceUsage {
    UINT64 mFree = 0;
    UINT64 mCommittedPrivate = 0;
    UINT64 mCommittedMapped = 0;
    UINT64 mCommittedImage = 0;
    UINT64 mReservedPrivate = 0;
    UINT64 mReservedMapped = 0;
    UINT64 mReservedImage = 0;
};
bool GetAddressSpaceUsage(AddressSpaceUsage* out);

// This machine's name as Windows shows a computer name: the host name up to
// its first dot. Empty when it cannot be read.
std::string GetLocalComputerName();
