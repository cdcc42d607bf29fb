// A kernel whose items all keep one change time, the real time at which
// it is made, as the file system's coarse clock leaves changes made close
// together; and a thread held up for longer than that clock's step, as a
// loaded machine can hold one up between two steps of its work.
#pragma once

#include "platform/linux/sys_calls.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>

class ChangeTimeStillFromNow : public SysCalls {
public:
    ChangeTimeStillFromNow() { clock_gettime(CLOCK_REALTIME, &mChanged); }
    int Statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) override {
        const int result = SysCalls::Statx(dirfd, path, flags, mask, out);
        if (result == 0) {
            out->stx_ctime.tv_sec = mChanged.tv_sec;
            out->stx_ctime.tv_nsec = static_cast<std::uint32_t>(mChanged.tv_nsec);
        }
        return result;
    }

private:
    struct timespec mChanged {};
};

// Returns once 300 ms of real time have passed: longer than any change
// time's step. The hold-up is the scenario itself, not a wait for the
// system under test.
inline void HoldUpForAClockStep() {
    struct timespec start, now;
    clock_gettime(CLOCK_REALTIME, &start);
    do {
        std::this_thread::yield();
        clock_gettime(CLOCK_REALTIME, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) < 300000000LL);
}

// The kernel of a test in which another program changes an item once, just
// after the layer has read it, and the layer's thread is then held up for a
// clock step before it keeps what it read.
class ChangedJustAfterTheRead : public ChangeTimeStillFromNow {
protected:
    template <typename Change>
    void ChangeOnceThenHoldUp(Change change) {
        if (!mChangedOnce.exchange(true)) {
            change();
            HoldUpForAClockStep();
        }
    }

private:
    std::atomic<bool> mChangedOnce{false};
};
