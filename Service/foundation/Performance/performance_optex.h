// The optex: a lock shared by every process that uses the performance
// counter section (the service processes of this host and the outside
// reader), guarding the reservation and release of instance slots.
//
// It spins, then sleeps on an auto-reset event; it is recursive per thread
// (thread ids are unique across the host's processes); waiters are woken
// one at a time. Its state lives in a small shared-memory block named
// "KPV_Optex_MMF_<name>":
//   offset  0  spin count (u32)
//   offset  4  lock count (i32: holders and waiters, plus nested entries)
//   offset  8  owning thread id (u32, 0 when free)
//   offset 12  recursion count of the owner (u32)
//   offset 16  the auto-reset event (u32 futex word: 1 signalled)
//   offset 20  reserved up to 32 bytes
// The block is created 0640 for the service account; an existing block of
// another owner, mode or size is refused (see platform/shared_memory.h).
//
// A process that dies while holding the optex leaves it held: the others
// then wait in Enter. Instance slots are held for a handful of
// instructions only.
#pragma once

#include "platform/shared_memory.h"
#include "platform/text.h"

#include <cstdint>
#include <string>

class Optex {
public:
    Optex() = default;
    ~Optex();
    Optex(const Optex&) = delete;
    Optex& operator=(const Optex&) = delete;

    // Creates or opens the shared block of `name` (narrow or UTF-16) and
    // stores the spin count in it on a machine with several processors.
    // True when the block is mapped; false after an ERROR line naming the
    // problem.
    bool Initialize(const std::string& name, DWORD spinCount);
    bool Initialize(const WString& name, DWORD spinCount);

    void Enter();
    bool TryEnter();
    void Leave();

    // Unmaps the block.
    void Close();
    // Removes the block's name (after Close by the last user).
    void DeleteSharedObjects();

    const std::string& GetObjectName() const { return mObjectName; }

private:
    struct SharedBlock {
        std::uint32_t mSpinCount;
        std::int32_t mLockCount;
        std::uint32_t mOwner;
        std::uint32_t mRecursion;
        std::uint32_t mEvent;
        std::uint32_t mReserved[3];
    };
    static_assert(sizeof(SharedBlock) == 32);

    void SetEvent();
    void WaitForEvent();

    bool mSingleProcessor = false;
    SharedMemorySection mSection;
    SharedBlock* mBlock = nullptr;
    std::string mObjectName;
};
