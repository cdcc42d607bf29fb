// Condition waits on inotify and pidfds.
#include "tests/support/Wait.h"

#include <poll.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <thread>

namespace {

constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;

// Watches each folder, or its nearest existing parent while it is missing
// (adding a watch twice keeps one).
void WatchFolders(int fd, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        std::filesystem::path path(folder);
        std::error_code error;
        // Climbs to the nearest folder that exists. For "/a/b/c" with only "/a" present it watches
        // "/a"; making "b" wakes the wait, and the next round watches "/a/b".
        while (!path.empty() && !std::filesystem::is_directory(path, error)) {
            const std::filesystem::path parent = path.parent_path();
            // The parent of "/" is "/" itself, so the climb has to stop here.
            if (parent == path) {
                break;
            }
            path = parent;
        }
        if (!path.empty()) {
            inotify_add_watch(fd, path.c_str(), kFolderEvents);
        }
    }
}

void Drain(int fd) {
    alignas(inotify_event) char buffer[16384];
    // The events themselves do not matter, only that they came. The descriptor is non-blocking, so
    // read fails once the queue is empty and ends the loop; unread events would make the next poll
    // return at once.
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, const WaitSources& sources,
               std::chrono::milliseconds deadline) {
    // The steady clock keeps the deadline unmoved when the system time is set.
    const auto end = std::chrono::steady_clock::now() + deadline;
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::vector<pollfd> fds;
    fds.push_back({watch, POLLIN, 0});
    for (const int pid : sources.mProcesses) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        // A process that is already gone and reaped gets no descriptor; the first look at the
        // condition covers that case.
        if (fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
        }
    }
    // Nothing can wake a wait with no sources: it looks again after 5 ms,
    // then twice as long each time, up to a quarter of a second.
    const bool unwatched = sources.mFolders.empty() && sources.mProcesses.empty();
    std::chrono::milliseconds backOff(5);
    bool held = false;
    while (true) {
        // Watches first, then the look: a change after the look wakes the poll.
        WatchFolders(watch, sources.mFolders);
        held = condition();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The condition is looked at before the time left, so it counts even when it comes true at
        // the very end, and is checked once with a deadline of zero.
        if (held || left.count() <= 0) {
            break;
        }
        // With sources, one poll may last for all the time left. Without them the waits run 5, 10,
        // 20, 40, 80, 160 and then 250 ms, each cut to what is left.
        const auto timeout = unwatched ? std::min(left, backOff) : left;
        backOff = std::min(backOff * 2, std::chrono::milliseconds(250));
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
        // A signal only leads to another round; any other failure of poll ends the wait with one
        // last look.
        if (ready < 0 && errno != EINTR) {
            held = condition();
            break;
        }
        Drain(watch);
        // An ended process stays readable: stop polling it once its end
        // has woken the wait.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) != 0) {
                fds[i].events = 0;
            }
        }
    }
    for (const pollfd& fd : fds) {
        close(fd.fd);
    }
    return held;
}

bool WaitForFile(const std::string& path, const std::function<bool()>& condition,
                 std::chrono::milliseconds deadline) {
    return WaitUntil(condition, {{FolderOf(path)}, {}}, deadline);
}

bool WaitForProcessEnd(int pid, std::chrono::milliseconds deadline) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno == ESRCH;  // already gone (and reaped)
    }
    pollfd wait = {fd, POLLIN, 0};
    int ready = 0;
    const auto end = std::chrono::steady_clock::now() + deadline;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The time left is worked out anew after each signal, so interruptions do not stretch the
        // deadline. It is held at 0 or more because poll takes a negative timeout as no limit.
        ready = poll(&wait, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    close(fd);
    return ready > 0;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // A bare "x" gives ".", and "/x" gives "/" rather than an empty string.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool WaitForMemoryState(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool WaitUntilChangeTimeIsBehind(const std::string& path, std::chrono::milliseconds margin,
                                 std::chrono::milliseconds deadline) {
    struct statx st {};
    // For a symbolic link this takes the change time of the link itself. It is read once, so a
    // change made during the wait goes unnoticed.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME, &st) != 0) {
        return false;
    }
    const long long changed = st.stx_ctime.tv_sec * 1000000000LL + st.stx_ctime.tv_nsec;
    const long long needed = std::chrono::duration_cast<std::chrono::nanoseconds>(margin).count();
    return WaitForMemoryState(
        [&] {
            struct timespec now {};
            // File times come from the real-time clock, so the age is measured against that one.
            // With a change at 10.0 s and a margin of 1000 ms, the wait ends just after 11.0 s.
            clock_gettime(CLOCK_REALTIME, &now);
            return now.tv_sec * 1000000000LL + now.tv_nsec - changed > needed;
        },
        deadline);
}
