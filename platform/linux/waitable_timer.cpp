// Waitable timers on timerfd (monotonic clock), with an eventfd as the stop
// signal watched by the same poll.
#include "platform/waitable_timer.h"

#include "platform/last_error.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Lets a thread sleep until a timer expires, a stop is signalled or a timeout passes, by polling
// two descriptors together. Create opens both or neither: if the second fails, the first is closed
// and null is returned with the last error set. Set and Cancel program the timer, SignalStop wakes
// the waiter, and WaitForStopOrTimer tells which event came.
std::unique_ptr<WaitableTimer> WaitableTimer::Create() {
    const int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timerFd < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        SetLastErrorFromErrno(errno);
        close(timerFd);
        return nullptr;
    }
    return std::unique_ptr<WaitableTimer>(new WaitableTimer(timerFd, stopFd));
}

WaitableTimer::WaitableTimer(int timerFd, int stopFd) : mTimerFd(timerFd), mStopFd(stopFd) {}

// Both descriptors belong to this object, so no thread may still be waiting on them.
WaitableTimer::~WaitableTimer() {
    close(mTimerFd);
    close(mStopFd);
}

bool WaitableTimer::Set(DWORD dueMs, DWORD periodMs) {
    itimerspec timing{};
    // A zero value would disarm the timer; "at once" is one nanosecond.
    timing.it_value.tv_sec = dueMs / 1000;
    // The nanosecond part must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    timing.it_value.tv_nsec = dueMs == 0 ? 1 : static_cast<long>(dueMs % 1000) * 1000000L;
    // A period of 0 leaves the interval zero, and the timer fires once.
    timing.it_interval.tv_sec = periodMs / 1000;
    timing.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
    if (timerfd_settime(mTimerFd, 0, &timing, nullptr) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool WaitableTimer::Cancel() {
    // All zeroes disarm the timer. This doesn't wake a waiter.
    itimerspec timing{};
    if (timerfd_settime(mTimerFd, 0, &timing, nullptr) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

void WaitableTimer::SignalStop() {
    // Adds to the eventfd's counter, which stays readable until a wait reads it. Three signals
    // before a wait still give one stop result.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(mStopFd, &one, sizeof one);
}

DWORD WaitableTimer::WaitForStopOrTimer(DWORD timeoutMs) {
    pollfd entries[2] = {{mStopFd, POLLIN, 0}, {mTimerFd, POLLIN, 0}};
    const int r = poll(entries, 2, timeoutMs == INFINITE ? -1 : static_cast<int>(timeoutMs));
    if (r < 0) {
        // A signal handler's interruption is reported as a timeout, so WAIT_TIMEOUT may come
        // before timeoutMs has passed.
        if (errno == EINTR) {
            return WAIT_TIMEOUT;
        }
        SetLastErrorFromErrno(errno);
        return WAIT_FAILED;
    }
    std::uint64_t value = 0;
    // Stop is tested first and wins when both are ready; the expiry stays unread for the next
    // wait.
    if ((entries[0].revents & POLLIN) && read(mStopFd, &value, sizeof value) > 0) {
        return WAIT_OBJECT_0;
    }
    // One read takes all expiries since the last, so several missed periods give one result.
    if ((entries[1].revents & POLLIN) && read(mTimerFd, &value, sizeof value) > 0) {
        return WAIT_OBJECT_0 + 1;
    }
    return WAIT_TIMEOUT;
}
