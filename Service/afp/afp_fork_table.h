// A session's table of open forks. Slot i holds the fork whose reference
// number is i + 256; an empty slot is reused lowest first and the table
// never shrinks while the session lives, so a look-up is an index. The
// table owns the forks it holds; whoever takes one out closes and deletes
// it. Every operation takes the table's lock, which comes after the
// session's command lock.
#pragma once

#include "platform/sync.h"
#include "platform/win_types.h"

#include <cstddef>
#include <functional>
#include <vector>

class afp_fork;

class afp_fork_table {
public:
    // The most forks one session holds open. Each takes descriptors of the
    // process (the item, its data, its folder), which every session shares:
    // a Mac keeps a few dozen open at most, so a session past this is
    // refused (afpTooManyFilesOpen) before it can starve the others.
    static constexpr std::size_t kMaxOpenForks = 1024;

    afp_fork_table();
    ~afp_fork_table();
    afp_fork_table(const afp_fork_table&) = delete;
    afp_fork_table& operator=(const afp_fork_table&) = delete;

    // The fork's reference number, or 0 when no number up to 0x7FFF is left.
    WORD Add(afp_fork* fork);
    // The open fork, or null (numbers below 256, past the table, empty).
    afp_fork* Find(WORD refNum);
    // Empties the fork's slot and gives the fork back (null for an empty one).
    afp_fork* Remove(WORD refNum);
    // Empties every slot and gives back the forks they held.
    std::vector<afp_fork*> RemoveAll();
    std::size_t Count();
    bool IsFull() { return Count() >= kMaxOpenForks; }

    // By slot, for the administrator's closes and list.
    std::size_t Slots();
    afp_fork* AtSlot(std::size_t slot);
    void ClearSlot(std::size_t slot);
    // Visits every open fork under the table's lock.
    void ForEach(const std::function<void(std::size_t slot, afp_fork* fork)>& visit);

    // A reconnect hands the whole table over, slot for slot, so that every
    // reference number the client holds names the same fork: `forks`
    // becomes the table and the forks it held come back in `forks`.
    void Exchange(std::vector<afp_fork*>* forks);

    CRITICAL_SECTION* Lock() { return &mLock; }

private:
    CRITICAL_SECTION mLock;
    std::vector<afp_fork*> mForks;  // guarded by mLock
};
