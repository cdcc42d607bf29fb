// The file indexes of items as last read, kept by the item's change time
// (see kept_by_change_time.h). A node made by name asks its item's index,
// which costs a system call a time; an item keeps its index while it
// lives, and an item made later under a reused inode number has a later
// change time, so the index read once is given again while the change time
// stays where it was.
//
// The index is read through a descriptor of the item that was open since
// `st` was read, and is kept no sooner than a clock step after the item's
// change time: no other item can have taken its inode number with that
// change time meanwhile.
#include "platform/linux/kept_by_change_time.h"

#include <ctime>

namespace ntlayer {

namespace {

KeptByChangeTime<std::uint64_t>& KeptIndexes() {
    static auto* sKept = new KeptByChangeTime<std::uint64_t>(4096);  // lives until the process ends
    return *sKept;
}

}  // namespace

bool FindKeptFileIndex(const struct statx& st, std::uint64_t* index) {
    return KeptIndexes().Find(st, [index](std::uint64_t kept) {
        *index = kept;
        return kept != 0;
    });
}

void KeepFileIndex(const struct statx& st, std::uint64_t index) {
    struct timespec now;
    if (index != 0 && clock_gettime(CLOCK_REALTIME, &now) == 0) {
        KeptIndexes().Keep(st, index, now);
    }
}

}  // namespace ntlayer
