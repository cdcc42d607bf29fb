// Monitored critical sections and the hang monitor.
//
// When UseCriticalSectionMonitor is on, every monitored enter and leave is
// recorded in one list (who waits for or holds which section, since when,
// from which file and line). A monitor thread reports, every interval,
// each section waited for or held longer than one interval; one held past
// the hang threshold (30 s, then 120 s, then 600 s) gets a "Hang" copy of
// the debug log, and the next report that finds nothing old writes
// "Hang_Cleared". A thread that catches an exception at its boundary calls
// ReleaseAllMonitoredCriticalSections to leave what it still holds.
//
// Lock order: log lock, fast-buffer lock, then the list's lock, which is
// innermost: nothing is logged or taken while it is held.
#pragma once

#include "platform/sync.h"
#include "platform/thread.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

BOOL InitializeCriticalSectionChecked(CRITICAL_SECTION* section);

void EnterMonitoredCriticalSectionAt(CRITICAL_SECTION* section, const char* file, LONG line);
void LeaveMonitoredCriticalSectionAt(CRITICAL_SECTION* section, const char* file, LONG line);
BOOL TryEnterMonitoredCriticalSectionAt(CRITICAL_SECTION* section, const char* file, LONG line);
// The same, recording the scoped lock's own location.
void EnterMonitoredCriticalSection(CRITICAL_SECTION* section);
void LeaveMonitoredCriticalSection(CRITICAL_SECTION* section);

void ReleaseAllMonitoredCriticalSections();
bool GetUseCriticalSectionMonitor();

// One monitored enter in progress or held.
struct CriticalSectionInfo {
    const char* mFile;
    LONG mLine;
    DWORD mTime;          // tick count when the enter began
    DWORD mThread;
    LONG mNestedLevel;    // records of this thread for this section, this one included
    CRITICAL_SECTION* mSection;
    bool mbEnteredCriticalSection;
};

class critical_section_monitor {
public:
    static critical_section_monitor& Instance();
    ~critical_section_monitor();

    void StartCriticalSectionMonitor();
    bool IsStarted() const { return mbStartedCriticalSectionMonitor.load(std::memory_order_acquire); }

    CriticalSectionInfo* AddInfo(CRITICAL_SECTION* section, const char* file, LONG line);
    void SetInfoEntered(CriticalSectionInfo* info);
    void RemoveInfo(bool entered, CRITICAL_SECTION* section, const char* file, LONG line);
    void ReleaseAllCriticalSections();

    // One pass of the report loop as of tick count `now`.
    void ReportPass(DWORD now);

    DWORD HangThreshold() const { return mHangThreshold.load(); }
    std::size_t InfoCount();

    // Testing: a first hang threshold other than 30 s (the value a cleared
    // hang returns to); stop the monitor and forget its list so that a test
    // can start it again.
    void SetFirstHangThresholdForTesting(DWORD seconds) {
        mFirstHangThreshold = seconds;
        mHangThreshold = seconds;
    }
    void StopForTesting();

private:
    critical_section_monitor() = default;
    void report_thread();
    void ReportLoop();
    void Stop();

    std::vector<CriticalSectionInfo*> mInfoList;  // newest first; guarded by sInfoListLock
    CRITICAL_SECTION sInfoListLock;
    std::unique_ptr<Event> mStopEvent;
    std::unique_ptr<ThreadHandle> m_report_thread;
    std::atomic<bool> mbStartedCriticalSectionMonitor{false};
    std::atomic<DWORD> mFirstHangThreshold{30};  // seconds
    std::atomic<DWORD> mHangThreshold{30};       // seconds; one value for all records
};
