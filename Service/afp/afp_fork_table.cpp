/*
 * Turns fork reference numbers into vector slots and back by adding or taking off 256. Add fills
 * the first empty slot or appends one, Find and Remove map a number back to its slot, and the slot
 * methods serve callers that walk the table. Emptying a slot writes null and leaves the vector's
 * length alone, so the other forks keep their numbers. Each lock is held only for the one call, so
 * Slots followed by AtSlot may see changes in between.
 */
#include "Service/afp/afp_fork_table.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"

namespace {

constexpr WORD kFirstForkRefNum = 256;
constexpr WORD kLastForkRefNum = 0x7FFF;

}  // namespace

afp_fork_table::afp_fork_table() { InitializeCriticalSectionAndSpinCount(&mLock, 1000); }

afp_fork_table::~afp_fork_table() { DeleteCriticalSection(&mLock); }

// The kMaxOpenForks limit is not tested here; that is left to IsFull. A null fork must not be
// passed, since its slot would still count as empty.
WORD afp_fork_table::Add(afp_fork* fork) {
    ST_CRITICAL_SECTION(lock, &mLock);
    for (std::size_t slot = 0; slot < mForks.size(); ++slot) {
        if (mForks[slot] == nullptr) {
            mForks[slot] = fork;
            return static_cast<WORD>(slot + kFirstForkRefNum);
        }
    }
    // The sum is the number a new slot would get: with 32511 slots it is 32767 and still fits,
    // with 32512 it is 32768 and the answer is 0.
    if (mForks.size() + kFirstForkRefNum > kLastForkRefNum) {
        return 0;
    }
    mForks.push_back(fork);
    return static_cast<WORD>(mForks.size() - 1 + kFirstForkRefNum);
}

afp_fork* afp_fork_table::Find(WORD refNum) {
    if (refNum < kFirstForkRefNum) {
        return nullptr;
    }
    ST_CRITICAL_SECTION(lock, &mLock);
    ASSERT_LOG((mForks.size() + kFirstForkRefNum) <= kLastForkRefNum);
    const std::size_t slot = refNum - kFirstForkRefNum;
    return slot < mForks.size() ? mForks[slot] : nullptr;
}

afp_fork* afp_fork_table::Remove(WORD refNum) {
    if (refNum < kFirstForkRefNum) {
        return nullptr;
    }
    ST_CRITICAL_SECTION(lock, &mLock);
    const std::size_t slot = refNum - kFirstForkRefNum;
    if (slot >= mForks.size()) {
        return nullptr;
    }
    afp_fork* fork = mForks[slot];
    // Nulled, not erased: erasing would shift every later fork to a lower number. A second Remove
    // of the same number gets null.
    mForks[slot] = nullptr;
    return fork;
}

std::vector<afp_fork*> afp_fork_table::RemoveAll() {
    std::vector<afp_fork*> forks;
    ST_CRITICAL_SECTION(lock, &mLock);
    for (afp_fork*& fork : mForks) {
        if (fork != nullptr) {
            forks.push_back(fork);
            fork = nullptr;
        }
    }
    return forks;
}

std::size_t afp_fork_table::Count() {
    ST_CRITICAL_SECTION(lock, &mLock);
    std::size_t count = 0;
    for (const afp_fork* fork : mForks) {
        count += fork != nullptr ? 1 : 0;
    }
    return count;
}

std::size_t afp_fork_table::Slots() {
    ST_CRITICAL_SECTION(lock, &mLock);
    return mForks.size();
}

afp_fork* afp_fork_table::AtSlot(std::size_t slot) {
    ST_CRITICAL_SECTION(lock, &mLock);
    return slot < mForks.size() ? mForks[slot] : nullptr;
}

void afp_fork_table::ClearSlot(std::size_t slot) {
    ST_CRITICAL_SECTION(lock, &mLock);
    if (slot < mForks.size()) {
        mForks[slot] = nullptr;
    }
}

void afp_fork_table::ForEach(const std::function<void(std::size_t, afp_fork*)>& visit) {
    ST_CRITICAL_SECTION(lock, &mLock);
    for (std::size_t slot = 0; slot < mForks.size(); ++slot) {
        if (mForks[slot] != nullptr) {
            // Runs with the lock held, so a slow visitor holds up every other user of the table.
            visit(slot, mForks[slot]);
        }
    }
}

void afp_fork_table::Exchange(std::vector<afp_fork*>* forks) {
    ST_CRITICAL_SECTION(lock, &mLock);
    mForks.swap(*forks);
}
