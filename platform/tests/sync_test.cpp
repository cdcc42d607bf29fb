// Critical sections (recursive, owner recorded) and events.
#include "platform/sync.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(CriticalSection, IsRecursiveAndRecordsItsOwner) {
    CRITICAL_SECTION section;
    // An owner of 0 means that no thread holds the section.
    EXPECT_EQ(section.OwningThread(), 0u);
    section.Enter();
    section.Enter();
    EXPECT_EQ(section.OwningThread(), GetCurrentThreadId());
    EXPECT_EQ(section.RecursionCount(), 2);
    // Tried from another thread, because the owner's own attempt would succeed as one more level
    // of recursion.
    std::thread other([&] { EXPECT_FALSE(section.TryEnter()); });
    other.join();
    // The count goes from 2 to 1, so the owner must stay recorded; only the Leave that matches the
    // first Enter clears it.
    section.Leave();
    EXPECT_EQ(section.OwningThread(), GetCurrentThreadId());
    section.Leave();
    EXPECT_EQ(section.OwningThread(), 0u);
    // The section must be free for any thread after the last Leave, not just for its former owner.
    // It is left on the thread that took it.
    std::thread after([&] {
        EXPECT_TRUE(section.TryEnter());
        section.Leave();
    });
    after.join();
}

TEST(CriticalSection, ExcludesOtherThreads) {
    CRITICAL_SECTION section;
    // A plain long on purpose: if two threads were ever inside together, increments could be lost
    // and the total would fall short of 40000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                // Entered twice so that recursion is exercised under contention: the first Leave
                // must keep the other threads out, the second lets one in.
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 8 * 5000);
}

TEST(Event, ManualResetReleasesEveryWaiterUntilReset) {
    Event event(eEventReset_Manual);
    // The event starts unset unless told otherwise, so this short wait runs out.
    EXPECT_EQ(event.Wait(10), WAIT_TIMEOUT);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait() == WAIT_OBJECT_0) {
                ++released;
            }
        });
    }
    // The waiters need not be waiting yet: a manual event stays set, so a thread that comes to
    // Wait after this call passes as well. The Reset comes only after all four have been joined.
    event.Set();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released, 4);
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetReleasesOneWaitPerSet) {
    // Made already set: the first wait takes the signal and resets the event, so the second finds
    // nothing.
    Event event(eEventReset_Auto, true);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
    std::atomic<int> released{0};
    // The comparison adds 1 for a wait that was satisfied and 0 for one that timed out.
    std::thread a([&] { released += event.Wait(2000) == WAIT_OBJECT_0; });
    std::thread b([&] { released += event.Wait(300) == WAIT_OBJECT_0; });
    // The signal is kept until one wait takes it, whichever thread comes first. The other runs
    // into its timeout, so the test takes about 300 ms if a wins and about two seconds if b does.
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(released, 1);
}

TEST(Thread, StartsWithAStackSizeAndJoins) {
    std::atomic<DWORD> seen{0};
    auto thread = StartThread([&] { seen = GetCurrentThreadId(); }, 256 * 1024);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->Join(5000), WAIT_OBJECT_0);
    EXPECT_TRUE(thread->HasEnded());
    // The id the thread sees for itself must be the one its object reports to others.
    EXPECT_EQ(seen.load(), thread->ThreadId());
    EXPECT_NE(seen.load(), GetCurrentThreadId());
}

TEST(Thread, TimesAndPriorityOfTheCallingThread) {
    UINT64 user = 0, kernel = 0;
    // Volatile keeps the compiler from dropping the loop, whose only purpose is to use enough
    // processor time for the user figure to rise above zero. The kernel figure is not checked, as
    // the loop makes no system calls.
    volatile double sink = 0;
    for (int i = 0; i < 20000000; ++i) {
        sink = sink + i * 0.5;
    }
    ASSERT_TRUE(GetCurrentThreadTimes(&user, &kernel));
    EXPECT_GT(user, 0u);
    EXPECT_EQ(GetCurrentThreadPriority(), 0);
}

// Thread ids are unique across the host's processes (cross-process locks
// record them): a forked child must not keep its parent's.
TEST(Thread, AForkedChildHasItsOwnThreadId) {
    // Asked before the fork, so an id remembered for this thread would be copied into the child
    // along with its memory.
    const DWORD parent = GetCurrentThreadId();
    const pid_t child = fork();
    if (child == 0) {
        // On Linux the first thread of a process has the process id as its thread id. The result
        // travels as the exit code because a failed expectation in the child would not reach the
        // parent, and _exit keeps the child from running the parent's exit handlers or flushing
        // its copied buffers.
        _exit(GetCurrentThreadId() == static_cast<DWORD>(getpid()) && GetCurrentThreadId() != parent ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Thread, PriorityOfTheCallingThreadGoesDownAndBackUp) {
    // On a thread of its own: the change stays with the thread.
    LONG lowered = 1, restored = 1;
    bool raised = false;
    auto thread = StartThread([&] {
        SetCurrentThreadPriority(kThreadPriorityLowest);
        lowered = GetCurrentThreadPriority();
        raised = SetCurrentThreadPriority(kThreadPriorityNormal);
        restored = GetCurrentThreadPriority();
    });
    ASSERT_NE(thread, nullptr);
    // Joining orders the thread's writes before the reads below, so plain variables are enough.
    thread->Join();
    EXPECT_EQ(lowered, kThreadPriorityLowest);
    if (raised) {  // raising again needs privilege
        EXPECT_EQ(restored, kThreadPriorityNormal);
    }
    EXPECT_EQ(GetCurrentThreadPriority(), 0);
}

}  // namespace
