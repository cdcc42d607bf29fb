// The attribute lists of listed files, kept by the file's change time
// (see kept_by_change_time.h). A cold listing needs each file's list (its
// streams, whether it has a stored descriptor or a POSIX ACL); on most file
// systems that list costs more than the read of a stream, as it walks every
// attribute the file has. What a listing found is kept and given again
// while the file's change time stays where it was.
//
// The file's index (its handle) is kept with its list. A handle changes
// only when the inode is freed and used again for a new file, whose change
// time is its making, later than any look at the old one.
#include "platform/linux/kept_by_change_time.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace ntlayer {

namespace {

constexpr std::size_t kLongestKept = 192;  // longer lists are read each time

struct KeptListing {
    std::string mList;
    std::uint64_t mIndex;
};

KeptByChangeTime<KeptListing>& KeptLists() {
    static auto* sKept = new KeptByChangeTime<KeptListing>(2048);  // lives until the process ends
    return *sKept;
}

}  // namespace

bool CallerSeesTrustedAttributes() {
    // The service keeps this capability effective on every thread from its
    // start, or never has it: one look per thread settles it.
    thread_local const bool sees = [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        return syscall(SYS_capget, &header, data) == 0 &&
               (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
    }();
    return sees;
}

bool FindKeptAttributeList(const struct statx& st, char* buffer, std::size_t size, std::size_t* length,
                           std::uint64_t* index) {
    return KeptLists().Find(st, [buffer, size, length, index](const KeptListing& kept) {
        if (kept.mList.size() > size) {
            return false;
        }
        std::memcpy(buffer, kept.mList.data(), kept.mList.size());
        *length = kept.mList.size();
        *index = kept.mIndex;
        return true;
    });
}

void KeepAttributeList(const struct statx& st, std::string_view list, std::uint64_t index,
                       const struct timespec& lookedAt) {
    if (list.size() <= kLongestKept) {
        KeptLists().Keep(st, KeptListing{std::string(list), index}, lookedAt);
    }
}

}  // namespace ntlayer
