// Thread start parameters shared by every thread the server starts.
#include "Common/thread_settings.h"

#include <atomic>

namespace {
std::atomic<std::size_t> sStackSize{0};
std::atomic<DWORD> sCreationFlags{0};
}  // namespace

std::size_t GetThreadStackSize() { return sStackSize.load(std::memory_order_relaxed); }

DWORD GetThreadCreationFlags() { return sCreationFlags.load(std::memory_order_relaxed); }

void SetThreadStartParameters(std::size_t stackSize, DWORD creationFlags) {
    sStackSize.store(stackSize, std::memory_order_relaxed);
    sCreationFlags.store(creationFlags, std::memory_order_relaxed);
}
