// Monitored critical sections and the hang monitor.
#include "tests/support/ManualClock.h"
#include "tests/support/Wait.h"
#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "LogFixture.h"
#include "platform/clock.h"
#include "platform/files.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// SYSTEMTIME lists the day of the week before the day: 0 is Sunday and 7 the day of the month, so
// this is noon on 7 March 2027.
const SYSTEMTIME kNoon{2027, 3, 0, 7, 12, 0, 0, 0};

// Entering a monitored section adds a record, leaving it removes one, and InfoCount shows how many
// exist. Most tests hand ReportPass a tick count in the future instead of waiting, so a section
// entered just now looks minutes old. Only the test with the short interval leaves the work to the
// monitor's own thread.
class HangMonitor : public LogFixture {
protected:
    // Settings come before the start, so a test that wants another interval sets it before calling
    // this. A failed ASSERT here returns from this helper only; the calling test continues.
    void StartMonitor() {
        gDebugLogSettings.mUseCriticalSectionMonitor = 1;
        gDebugLogSettings.mCopyDebugLog = 1;
        SetDebugSettingsRead(true);
        FreezeLocalTime(kNoon);
        StartLog();
        critical_section_monitor::Instance().StartCriticalSectionMonitor();
        ASSERT_TRUE(critical_section_monitor::Instance().IsStarted());
    }
    bool CopyExists(const char* reason) {
        // Works because local time is frozen at kNoon. The whole file name is compared, so "Hang"
        // is not satisfied by a "Hang_Cleared" copy.
        return PathExists(LogDir() + "Quorvant 3_7_2027 at 12-00-00 " + reason + ".TXT");
    }
    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t count = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    // GoogleTest builds a new fixture for each test, so both sections start out free.
    CRITICAL_SECTION mA;
    CRITICAL_SECTION mB;
};

TEST_F(HangMonitor, RecursiveEnterAndOneLeaveLeavesTheFirstRecord) {
    StartMonitor();
    critical_section_monitor& monitor = critical_section_monitor::Instance();
    const DWORD started = GetTickCount();
    EnterMonitoredCriticalSectionAt(&mA, "first.cpp", 10);
    EnterMonitoredCriticalSectionAt(&mA, "second.cpp", 20);
    EXPECT_EQ(monitor.InfoCount(), 2u);
    // Removes the newer of the two records. The section is still held once, by the enter in
    // first.cpp, and the report below must name that place at nested level 1.
    LeaveMonitoredCriticalSectionAt(&mA, "second.cpp", 21);
    EXPECT_EQ(monitor.InfoCount(), 1u);

    // 61 seconds is just over the 60-second report interval, so this pass is due.
    monitor.ReportPass(started + 61000);
    LogMainInfo("flush\n");
    const std::string text = LogText();
    EXPECT_NE(text.find("ENTERED CRITICAL SECTION: ((001) info0x"), std::string::npos);
    EXPECT_NE(text.find("nested level(1), time = "), std::string::npos);
    EXPECT_NE(text.find("file = 'first.cpp'"), std::string::npos);
    LeaveMonitoredCriticalSectionAt(&mA, "first.cpp", 11);
    EXPECT_EQ(monitor.InfoCount(), 0u);
}

TEST_F(HangMonitor, FailedTryEnterLeavesNoRecord) {
    StartMonitor();
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        ST_CRITICAL_SECTION(lock, &mA);
        held = true;
        while (!release) {
            std::this_thread::yield();
        }
    });
    // Waits until the other thread really owns the section; without this the attempt below could
    // succeed.
    while (!held) {
        std::this_thread::yield();
    }
    EXPECT_EQ(critical_section_monitor::Instance().InfoCount(), 1u);
    EXPECT_FALSE(TryEnterMonitoredCriticalSectionAt(&mA, __FILE__, __LINE__));
    EXPECT_EQ(critical_section_monitor::Instance().InfoCount(), 1u);
    release = true;
    // Joining guarantees that the guard in the thread has left the section before the next
    // attempt.
    owner.join();
    EXPECT_TRUE(TryEnterMonitoredCriticalSectionAt(&mA, __FILE__, __LINE__));
    LeaveMonitoredCriticalSectionAt(&mA, __FILE__, __LINE__);
    EXPECT_EQ(critical_section_monitor::Instance().InfoCount(), 0u);
}

TEST_F(HangMonitor, LongHoldGivesHangCopyAndReleaseGivesHangCleared) {
    StartMonitor();
    critical_section_monitor& monitor = critical_section_monitor::Instance();
    const DWORD started = GetTickCount();
    EnterMonitoredCriticalSectionAt(&mA, "holder.cpp", 1);

    // The age of 45 seconds is already over the threshold of 30, so it is the interval that holds
    // the copy back.
    monitor.ReportPass(started + 45000);  // younger than the 60 s interval
    EXPECT_FALSE(CopyExists("Hang"));
    EXPECT_EQ(monitor.HangThreshold(), 30u);

    // 100 seconds lies above 30 and below 120: one copy is made and the threshold moves up a
    // single step.
    monitor.ReportPass(started + 100000);
    EXPECT_TRUE(CopyExists("Hang"));
    EXPECT_EQ(monitor.HangThreshold(), 120u);
    monitor.ReportPass(started + 110000);  // still held, under the raised threshold: no new copy
    EXPECT_EQ(monitor.HangThreshold(), 120u);

    LeaveMonitoredCriticalSectionAt(&mA, "holder.cpp", 2);
    // With the section released, the pass makes the second kind of copy and puts the threshold
    // back to 30, ready for a new hang.
    monitor.ReportPass(started + 170000);
    EXPECT_TRUE(CopyExists("Hang_Cleared"));
    EXPECT_EQ(monitor.HangThreshold(), 30u);
    LogMainInfo("flush\n");
    const std::string text = ReadFileText(LogDir() + "Quorvant 3_7_2027 at 12-00-00 Hang_Cleared.TXT");
    EXPECT_NE(text.find("**** CRITICAL SECTION HANG LOG generated for (thread 0x"), std::string::npos);
    EXPECT_NE(text.find("NOT CURRENTLY IN ANY CRITICAL SECTIONS"), std::string::npos);
}

TEST_F(HangMonitor, EscalatesTo600ThenStopsCopying) {
    StartMonitor();
    critical_section_monitor& monitor = critical_section_monitor::Instance();
    const DWORD started = GetTickCount();
    EnterMonitoredCriticalSectionAt(&mA, "holder.cpp", 1);
    // The age is 181 seconds, past both 30 and 120, so one pass climbs two steps to 600.
    monitor.ReportPass(started + 121000 + 60000);
    EXPECT_EQ(monitor.HangThreshold(), 600u);
    monitor.ReportPass(started + 700000);
    // 700 seconds is past the last step. The threshold becomes 0 although the section is still
    // held.
    EXPECT_EQ(monitor.HangThreshold(), 0u);
    LeaveMonitoredCriticalSectionAt(&mA, "holder.cpp", 2);
}

TEST_F(HangMonitor, MonitorThreadWithAShortInterval) {
    gDebugLogSettings.mCriticalSectionMonitorLogFrequencyInMilliseconds = 400;
    StartMonitor();
    // Lowers the first threshold to one second, so the real monitor thread reaches it quickly.
    critical_section_monitor::Instance().SetFirstHangThresholdForTesting(1);
    {
        // The guard's block ends before the second wait. Hang_Cleared can appear only after this
        // release.
        ST_CRITICAL_SECTION(lock, &mA);
        EXPECT_TRUE(WaitUntil([&] { return CopyExists("Hang"); }, {{LogDir()}, {}})) << LogText();
    }
    EXPECT_TRUE(WaitUntil([&] { return CopyExists("Hang_Cleared"); }, {{LogDir()}, {}}));
}

TEST_F(HangMonitor, ReleaseAllLeavesEverySectionOfTheThreadOldestFirst) {
    StartMonitor();
    std::thread dying([this] {
        EnterMonitoredCriticalSectionAt(&mA, "a.cpp", 1);
        EnterMonitoredCriticalSectionAt(&mB, "b.cpp", 2);
        ReleaseAllMonitoredCriticalSections();
    });
    dying.join();
    EXPECT_EQ(critical_section_monitor::Instance().InfoCount(), 0u);
    // Enters the section directly, past the monitor, from another thread than the one that held
    // it. This succeeds only if the section was truly left and not just struck from the records.
    EXPECT_TRUE(mA.TryEnter());
    EXPECT_TRUE(mB.TryEnter());
    mA.Leave();
    mB.Leave();
    const std::string text = LogText();
    EXPECT_EQ(Count(text, "****  ReleaseAllCriticalSections() (thread 0x"), 2u);
    EXPECT_LT(text.find("file = 'a.cpp'"), text.find("file = 'b.cpp'"));
}

TEST_F(HangMonitor, ReleaseAllDoesNothingWhileTheMonitorIsOff) {
    StartLog();
    EnterMonitoredCriticalSectionAt(&mA, "a.cpp", 1);
    ReleaseAllMonitoredCriticalSections();
    // With the monitor not started, the call must leave the section with its owner; the thread
    // still has to leave it itself below.
    EXPECT_EQ(mA.OwningThread(), GetCurrentThreadId());
    LeaveMonitoredCriticalSectionAt(&mA, "a.cpp", 2);
}

TEST_F(HangMonitor, ManyThreadsContendWhileReportsRun) {
    gDebugLogSettings.mCriticalSectionMonitorLogFrequencyInMilliseconds = 400;
    StartMonitor();
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ST_CRITICAL_SECTION(outer, &mA);
                ST_CRITICAL_SECTION(inner, &mA);
                // A plain long is enough because mA guards it. A lost exclusion would show as a
                // total below 12000.
                ++counter;
                if (i % 500 == 0) {
                    LogFastBufferDebug("progress %d\n", i);
                }
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        // Reports from this thread run alongside the workers and the monitor's own 400 ms passes,
        // to provoke clashes over the records.
        critical_section_monitor::Instance().ReportPass(GetTickCount() + 61000);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 6 * 2000);
    // Every record goes once its section is left (the monitor's own report
    // may still hold one for a moment when the workers end).
    EXPECT_TRUE(WaitForMemoryState([] { return critical_section_monitor::Instance().InfoCount() == 0; }));
}

}  // namespace
