#include "platform/linux/write_behind.h"

#include "platform/linux/nt_objects.h"
#include "platform/linux/sys_calls.h"

#include <fcntl.h>

namespace ntlayer {

void WriteBehind(FileObject& object, std::uint64_t written) {
    if (written == 0 || !object.mFd) {
        return;
    }
    std::uint64_t since = object.mWrittenSinceWriteBehind.fetch_add(written, std::memory_order_relaxed) + written;
    if (since < kWriteBehindBytes) {
        return;
    }
    // The writer that takes the count starts the write-back; one that
    // raced it goes on counting.
    if (!object.mWrittenSinceWriteBehind.compare_exchange_strong(since, 0, std::memory_order_relaxed)) {
        return;
    }
    // Every dirty page of the file not yet on its way, whoever wrote it. A
    // failure is the flush's to report, as it would have been.
    Sys().SyncFileRange(object.mFd->Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace ntlayer
