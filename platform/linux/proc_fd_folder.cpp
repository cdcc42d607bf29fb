// This process's /proc fd folder, kept open (see proc_fd_folder.h).
#include "platform/linux/proc_fd_folder.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

namespace {

// -1 until the first call opens it.
std::atomic<int> sFolder{-1};

// The child's only thread runs this before fork() returns: the descriptor
// it inherited names the parent's descriptors, never its own.
void ForgetFolderInForkChild() {
    const int inherited = sFolder.exchange(-1);
    if (inherited >= 0) {
        close(inherited);
    }
}

const bool sForkHandlerInstalled = pthread_atfork(nullptr, nullptr, &ForgetFolderInForkChild) == 0;

}  // namespace

int ProcFdFolder() {
    int folder = sFolder.load(std::memory_order_acquire);
    if (folder >= 0 || !sForkHandlerInstalled) {
        return folder;
    }
    // A failure is not kept (descriptors may be short only for a moment):
    // the caller spells the whole path, and the next call tries again.
    const int opened = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) {
        return -1;
    }
    // Two threads may both open it: the first kept wins.
    if (sFolder.compare_exchange_strong(folder, opened, std::memory_order_acq_rel)) {
        return opened;
    }
    close(opened);
    return folder;
}

ProcFdEntry::ProcFdEntry(int fd) {
    // An int always fits.
    char* const end = std::to_chars(mText, mText + sizeof mText - 1, fd).ptr;
    *end = '\0';
}
