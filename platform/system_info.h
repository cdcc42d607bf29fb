// Machine and process figures for the debug log's status reports: CPU time
// of all processors, memory status, the process's address-space usage, and
// per-process figures (CPU times, I/O counters, threads, descriptors).
// Each query returns false when the figures cannot be read; the caller then
// shows zeros or leaves its line out.
#pragma once

#include "platform/win_types.h"

#include <string>

// CPU time summed over the processors this process may run on (the same
// processors GetProcessorCount counts), in 100 ns units. Kernel time does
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

// A process's I/O as Windows counts it: read and write calls with the bytes
// they moved (files, pipes and sockets alike). Linux keeps no count of the
// other I/O operations, which stay 0.
struct ProcessIoCounters {
    UINT64 mReadOperationCount = 0;
    UINT64 mWriteOperationCount = 0;
    UINT64 mOtherOperationCount = 0;
    UINT64 mReadTransferCount = 0;
    UINT64 mWriteTransferCount = 0;
    UINT64 mOtherTransferCount = 0;
};
// `pid` 0 is this process. False when the kernel keeps no I/O accounting or
// the process cannot be read.
bool GetProcessIoCounters(DWORD pid, ProcessIoCounters* out);

// A process's CPU times (100 ns units), threads, open descriptors ("handles")
// and memory in bytes. `pid` 0 is this process; false when it cannot be read
// (gone, or not ours to read).
struct ProcessFigures {
    UINT64 mKernelTime = 0;
    UINT64 mUserTime = 0;
    DWORD mThreadCount = 0;
    DWORD mHandleCount = 0;
    UINT64 mWorkingSet = 0;      // resident set
    UINT64 mWorkingSetPeak = 0;  // its high-water mark
    UINT64 mVirtualBytes = 0;    // address space in use
    UINT64 mPageFaults = 0;      // minor and major
};
bool GetProcessFigures(DWORD pid, ProcessFigures* out);

// The lowest process id whose program name (as /proc/<pid>/comm shows it,
// cut to 15 characters) is `name`; 0 when there is none.
DWORD FindProcessByName(const std::string& name);

// This machine's name as Windows shows a computer name: the host name up to
// its first dot. Empty when it cannot be read.
std::string GetLocalComputerName();

// What the host's operating system says about itself: uname's system
// name, kernel release and version and machine, and the distribution's
// name from <root>/etc/os-release (else <root>/usr/lib/os-release):
// PRETTY_NAME, else NAME and VERSION; empty when neither file has one.
struct OperatingSystemFacts {
    std::string mSystemName;  // "Linux"
    std::string mRelease;     // "6.1.0-18-amd64"
    std::string mVersion;     // "#1 SMP PREEMPT_DYNAMIC Debian ..."
    std::string mMachine;     // "x86_64"
    std::string mDistribution;
    DWORD mKernelMajor = 0;
    DWORD mKernelMinor = 0;
    DWORD mKernelPatch = 0;
};
// False (last error set) when uname fails.
bool GetOperatingSystemFacts(OperatingSystemFacts* facts);
