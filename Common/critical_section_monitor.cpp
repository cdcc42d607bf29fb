// The monitored enter/leave operations and the hang monitor thread.
#include "Common/critical_section_monitor.h"

#include "Common/nt_thread_queries.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "platform/clock.h"
#include "platform/thread.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// Assertion texts gathered while the list's lock is held and written after
// it is released (nothing may be logged inside it).
struct DeferredAsserts {
    // Holds pointers and not copies, so the texts passed to Check must outlive the Flush; string
    // literals do.
    const char* mFailed[4] = {};
    int mCount = 0;
    // Keeps the first four failures and drops later ones, so that checking allocates nothing while
    // the list's lock is held.
    void Check(bool condition, const char* text) {
        if (!condition && mCount < 4) {
            mFailed[mCount++] = text;
        }
    }
    // `line` is that of the Flush call, one for the whole batch; the text is what tells the failed
    // checks apart.
    void Flush(LONG line) const {
        for (int i = 0; i < mCount; ++i) {
            AssertLogFailed(mFailed[i], __FILE__, line);
        }
    }
};

// For log output only. Where unsigned long has 32 bits, as on 64-bit Windows, the upper half of
// the address is cut off, so the number must not be turned back into a pointer.
unsigned long AsNumber(const void* pointer) { return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pointer)); }

}  // namespace

BOOL InitializeCriticalSectionChecked(CRITICAL_SECTION* section) {
    const BOOL success = InitializeCriticalSectionAndSpinCount(section, 1000);
    // The check reports through the log, so it is skipped for sections that are set up before the
    // log itself is ready. The caller still gets the result.
    if (sbDebugLogInitialized) {
        ASSERT_LOG(success == 1);
    }
    return success;
}

bool GetUseCriticalSectionMonitor() { return gDebugLogSettings.mUseCriticalSectionMonitor.load() != 0; }

// The record is added before the blocking call, so a thread stuck here shows up in the reports as
// WAITING. SetInfoEntered turns it to ENTERED once the section is owned. While the monitor is not
// running this is a plain enter.
void EnterMonitoredCriticalSectionAt(CRITICAL_SECTION* section, const char* file, LONG line) {
    critical_section_monitor& monitor = critical_section_monitor::Instance();
    if (!monitor.IsStarted()) {
        EnterCriticalSection(section);
        return;
    }
    CriticalSectionInfo* info = monitor.AddInfo(section, file, line);
    EnterCriticalSection(section);
    monitor.SetInfoEntered(info);
}

void LeaveMonitoredCriticalSectionAt(CRITICAL_SECTION* section, const char* file, LONG line) {
    critical_section_monitor& monitor = critical_section_monitor::Instance();
    if (monitor.IsStarted()) {
        // The record goes before the section is left. Once left, another thread may enter or even
        // destroy the section, while ReportPass still reads its owner through the record's
        // pointer.
        monitor.RemoveInfo(true, section, file, line);
    }
    LeaveCriticalSection(section);
}

BOOL TryEnterMonitoredCriticalSectionAt(CRITICAL_SECTION* section, const char* file, LONG line) {
    critical_section_monitor& monitor = critical_section_monitor::Instance();
    if (!monitor.IsStarted()) {
        return TryEnterCriticalSection(section);
    }
    CriticalSectionInfo* info = monitor.AddInfo(section, file, line);
    const BOOL entered = TryEnterCriticalSection(section);
    if (entered) {
        monitor.SetInfoEntered(info);
    } else {
        // The attempt failed, so the record added above is taken out again; `false` tells
        // RemoveInfo to expect a record that was not yet marked as entered.
        monitor.RemoveInfo(false, section, file, line);
    }
    return entered;
}

void EnterMonitoredCriticalSection(CRITICAL_SECTION* section) {
    // For callers that have no source position to give: the record carries this fixed label in
    // place of a file and line.
    EnterMonitoredCriticalSectionAt(section, "StCriticalSection", 14);
}

void LeaveMonitoredCriticalSection(CRITICAL_SECTION* section) {
    LeaveMonitoredCriticalSectionAt(section, "StCriticalSection", 15);
}

void ReleaseAllMonitoredCriticalSections() {
    critical_section_monitor& monitor = critical_section_monitor::Instance();
    if (monitor.IsStarted()) {
        monitor.ReleaseAllCriticalSections();
    }
}

critical_section_monitor& critical_section_monitor::Instance() {
    static critical_section_monitor sMonitor;
    return sMonitor;
}

// The instance is a function-local static, so this runs at process exit and ends the report thread
// before the members it uses are destroyed.
critical_section_monitor::~critical_section_monitor() { Stop(); }

// Does nothing when the monitor isn't running, so it may be called repeatedly. The order matters:
// the thread is signalled and joined first, because it waits on mStopEvent and walks the records,
// and the event is dropped last.
void critical_section_monitor::Stop() {
    if (!IsStarted()) {
        return;
    }
    mStopEvent->Set();
    if (m_report_thread) {
        m_report_thread->Join();
        m_report_thread.reset();
    }
    mbStartedCriticalSectionMonitor.store(false, std::memory_order_release);
    EnterCriticalSection(&sInfoListLock);
    for (CriticalSectionInfo* info : mInfoList) {
        delete info;
    }
    mInfoList.clear();
    LeaveCriticalSection(&sInfoListLock);
    mStopEvent.reset();
}

// Also puts both thresholds, which are in seconds, back to 30, so that a hang seen in one run
// doesn't leave a raised threshold for the next.
void critical_section_monitor::StopForTesting() {
    Stop();
    mFirstHangThreshold = 30;
    mHangThreshold = 30;
}

void critical_section_monitor::StartCriticalSectionMonitor() {
    // The settings must have been read: the switch below is one of them.
    if (!AreDebugSettingsRead()) {
        // Only reports the early call; the start goes on with whatever the switch currently holds.
        AssertLogFailed("sServiceQVNService.IsDebugRefreshRegistrySettings()", __FILE__, __LINE__);
    }
    if (IsStarted() || !GetUseCriticalSectionMonitor()) {
        return;
    }
    // Manual reset keeps the event signalled once Stop has set it, so the thread sees it even if
    // it is in the middle of a report at that moment. The event and the list's lock must both
    // exist before the started flag is set, since from then on AddInfo takes that lock.
    mStopEvent = std::make_unique<Event>(eEventReset_Manual);
    InitializeCriticalSectionAndSpinCount(&sInfoListLock, 1000);
    // Records are kept from here on; the thread only reports them.
    mbStartedCriticalSectionMonitor.store(true, std::memory_order_release);
    m_report_thread = StartThread([this] { report_thread(); }, GetThreadStackSize());
    if (IsDebugLevelEnabled(eDebugCategory_CriticalSectionMonitor, eDebugLevel_Info)) {
        LogCriticalSectionMonitorInfo(
            "critical_section_monitor::StartCriticalSectionMonitor() starting... mStopEvent = 0x%08lX, "
            "m_report_thread = 0x%08lX\n",
            AsNumber(mStopEvent.get()), AsNumber(m_report_thread.get()));
    }
}

// The list owns the record; it is deleted by RemoveInfo, ReleaseAllCriticalSections or Stop. The
// returned pointer lets SetInfoEntered find this very record among several for the same thread and
// section.
CriticalSectionInfo* critical_section_monitor::AddInfo(CRITICAL_SECTION* section, const char* file, LONG line) {
    ASSERT_LOG(mbStartedCriticalSectionMonitor);
    auto* info = new CriticalSectionInfo{file, line, GetTickCount(), GetCurrentThreadId(), 0, section, false};
    EnterCriticalSection(&sInfoListLock);
    // New records go to the front, so a search from the start meets a thread's latest entry first.
    // RemoveInfo relies on this, and the reports walk backwards to list the oldest first.
    mInfoList.insert(mInfoList.begin(), info);
    LeaveCriticalSection(&sInfoListLock);
    return info;
}

// Sets the nesting level by counting this thread's records for the section, the new one included:
// 1 for the first enter, 2 when the thread enters again before leaving.
void critical_section_monitor::SetInfoEntered(CriticalSectionInfo* info) {
    DeferredAsserts asserts;
    EnterCriticalSection(&sInfoListLock);
    bool bMatchedInfo = false;
    LONG count = 0;
    for (CriticalSectionInfo* matchInfo : mInfoList) {
        if (matchInfo->mThread != info->mThread || matchInfo->mSection != info->mSection) {
            continue;
        }
        ++count;
        if (matchInfo == info) {
            bMatchedInfo = true;
            asserts.Check(info->mbEnteredCriticalSection == false, "info->mbEnteredCriticalSection == false");
        } else {
            // The thread's other records for this section must already be entered, because a
            // thread waits for one section at a time.
            asserts.Check(matchInfo->mbEnteredCriticalSection == true, "matchInfo->mbEnteredCriticalSection == true");
        }
    }
    asserts.Check(bMatchedInfo == true, "bMatchedInfo == true");
    info->mbEnteredCriticalSection = true;
    info->mNestedLevel = count;
    LeaveCriticalSection(&sInfoListLock);
    asserts.Flush(__LINE__);
}

// Takes out the calling thread's newest record for the section, so nested enters are undone from
// the innermost outwards. `entered` is the state the record should be in: true when leaving, false
// after a failed try. With no matching record, an assertion line is all that results.
void critical_section_monitor::RemoveInfo(bool entered, CRITICAL_SECTION* section, const char*, LONG) {
    DeferredAsserts asserts;
    const DWORD self = GetCurrentThreadId();
    EnterCriticalSection(&sInfoListLock);
    auto found = std::find_if(mInfoList.begin(), mInfoList.end(), [&](const CriticalSectionInfo* info) {
        return info->mThread == self && info->mSection == section;
    });
    const bool bFoundEntryToRemove = found != mInfoList.end();
    asserts.Check(bFoundEntryToRemove == true, "bFoundEntryToRemove == true");
    if (bFoundEntryToRemove) {
        CriticalSectionInfo* vectorEntry = *found;
        asserts.Check(vectorEntry->mbEnteredCriticalSection == entered,
                      "vectorEntry->mbEnteredCriticalSection == bHasEnteredCriticalSection");
        mInfoList.erase(found);
        delete vectorEntry;
    }
    LeaveCriticalSection(&sInfoListLock);
    asserts.Flush(__LINE__);
}

// Leaves the sections recorded for the calling thread, oldest first, with one leave for each
// record. A section entered twice has two records and is therefore left twice.
void critical_section_monitor::ReleaseAllCriticalSections() {
    DeferredAsserts asserts;
    std::vector<std::string> lines;
    const DWORD self = GetCurrentThreadId();
    EnterCriticalSection(&sInfoListLock);
    for (auto it = mInfoList.end(); it != mInfoList.begin();) {
        --it;
        CriticalSectionInfo* vectorEntry = *it;
        if (vectorEntry->mThread != self) {
            continue;
        }
        asserts.Check(vectorEntry->mbEnteredCriticalSection == true, "vectorEntry->mbEnteredCriticalSection == true");
        // Formatted while the record still exists, as it is deleted a few lines on. Output beyond
        // 512 bytes is cut off, so a very long file path shortens the line.
        char line[512];
        std::snprintf(line, sizeof line,
                      "****  ReleaseAllCriticalSections() (thread 0x%08X) (info0x%08lX) leaving critsection0x%08lX) "
                      "nested level(%d), time = %u, line = %d, file = '%s'  ****\n",
                      vectorEntry->mThread, AsNumber(vectorEntry), AsNumber(vectorEntry->mSection),
                      vectorEntry->mNestedLevel, vectorEntry->mTime, vectorEntry->mLine, vectorEntry->mFile);
        lines.emplace_back(line);
        // erase answers the position after the removed record, and the step back at the top of the
        // loop then reaches the next newer one. With C, B, A in the list, removing A gives the
        // end, and stepping back gives B.
        it = mInfoList.erase(it);
        LeaveCriticalSection(vectorEntry->mSection);
        delete vectorEntry;
    }
    LeaveCriticalSection(&sInfoListLock);
    asserts.Flush(__LINE__);
    for (const std::string& line : lines) {
        LogCriticalSectionMonitorInfo("%s", line.c_str());
    }
}

std::size_t critical_section_monitor::InfoCount() {
    // Needed before the lock is touched, since the list's lock is first initialised by
    // StartCriticalSectionMonitor.
    if (!IsStarted()) {
        return 0;
    }
    EnterCriticalSection(&sInfoListLock);
    const std::size_t count = mInfoList.size();
    LeaveCriticalSection(&sInfoListLock);
    return count;
}

// Collects the log lines and hangs under the list's lock and writes them afterwards. The Hang
// entries copy the thread and the section address, because the record may be deleted as soon as
// the lock is released; the address is then printed and not followed.
void critical_section_monitor::ReportPass(DWORD now) {
    struct Hang {
        DWORD mThread;
        const CRITICAL_SECTION* mSection;
    };
    std::vector<std::string> lines;
    std::vector<Hang> hangs;
    const DWORD interval = gDebugLogSettings.mCriticalSectionMonitorLogFrequencyInMilliseconds.load();

    EnterCriticalSection(&sInfoListLock);
    LONG number = 0;
    for (auto it = mInfoList.rbegin(); it != mInfoList.rend(); ++it) {
        const CriticalSectionInfo* info = *it;
        // The signed comparison deals with a record added after `now` was read: with now = 1000
        // and mTime = 1005 the difference is -5 and the record is skipped, where unsigned it would
        // look weeks old. The unsigned subtraction inside also survives the wrap of the tick
        // count: from 0xFFFFFF00 to 0x100 is 512 ms.
        if (static_cast<LONG>(now - info->mTime) <= static_cast<LONG>(interval)) {
            continue;
        }
        char line[512];
        std::snprintf(line, sizeof line,
                      "%s CRITICAL SECTION: ((%03d) info0x%08lX), (thread 0x%08X, owningthread 0x%08X), "
                      "(critsection0x%08lX) nested level(%d), time = %u, line = %d, file = '%s'\n",
                      info->mbEnteredCriticalSection ? "ENTERED" : "WAITING", ++number, AsNumber(info),
                      info->mThread, info->mSection->OwningThread(), AsNumber(info->mSection), info->mNestedLevel,
                      info->mTime, info->mLine, info->mFile);
        lines.emplace_back(line);
        const DWORD ageSeconds = (now - info->mTime) / 1000;
        // Read afresh for each record, so once one record has raised the threshold, others of the
        // same age in this pass don't report a hang again.
        const DWORD threshold = mHangThreshold.load();
        if (threshold != 0 && ageSeconds > threshold) {
            hangs.push_back({info->mThread, info->mSection});
            // Raises the bar so that a lasting hang is logged a few times and not on each pass.
            // Starting from 30, an age of 31 seconds reports and sets 120, 121 reports and sets
            // 600, and 601 reports and sets 0, which turns hang reports off until the hang clears.
            mHangThreshold = ageSeconds < 120 ? 120 : ageSeconds < 600 ? 600 : 0;
        }
    }
    LeaveCriticalSection(&sInfoListLock);

    // Everything below logs, so it runs after the list's lock is released.
    for (const std::string& line : lines) {
        LogFastBufferInfo("%s", line.c_str());
    }
    for (const Hang& hang : hangs) {
        LogFastBufferInfo("**** CRITICAL SECTION HANG LOG generated for (thread 0x%08X)(critsection0x%08lX)  ****\n",
                          hang.mThread, AsNumber(hang.mSection));
        CopyDebugLog(u"Hang");
    }
    // `number` counts the records that were printed, so zero means that none has outlasted the
    // interval.
    if (number == 0) {
        LogFastBufferInfo("NOT CURRENTLY IN ANY CRITICAL SECTIONS\n");
        // A threshold that differs from the first one shows that a hang was reported since the
        // last reset. Putting it back makes this run once per hang and arms the detection again.
        if (mHangThreshold != mFirstHangThreshold) {
            LogFastBufferInfo("**** CRITICAL SECTION HANG_CLEARED LOG generated...  ****\n");
            CopyDebugLog(u"Hang_Cleared");
            mHangThreshold = mFirstHangThreshold.load();
        }
    }
}

void critical_section_monitor::ReportLoop() {
    ASSERT_LOG(GetUseCriticalSectionMonitor());
    for (;;) {
        // Read on each turn, so a changed log frequency takes effect from the next wait.
        const DWORD interval = gDebugLogSettings.mCriticalSectionMonitorLogFrequencyInMilliseconds.load();
        // The wait is both the pause between passes and the stop signal: a timeout leads to a
        // report, while a set event ends the loop at once without a last pass.
        if (mStopEvent->Wait(interval) == WAIT_OBJECT_0) {
            return;
        }
        ReportPass(GetTickCount());
    }
}

void critical_section_monitor::report_thread() {
    // Decided once at the start, so that switching timing on while the thread runs can't produce a
    // total measured from 0.
    const bool timing = IsTimingEnabledFor(eDebugCategory_CriticalSectionMonitor);
    const double started = timing ? DebugLog::Microseconds() : 0;
    ReportLoop();
    if (timing) {
        const double totalMs = (DebugLog::Microseconds() - started) / 1000.0;
        const double threshold = 1.0;
        // The total is the whole life of the thread in milliseconds. When only times over the
        // threshold are wanted, a run of 800 microseconds gives 0.8 and is not logged, while 2500
        // gives 2.5 and is.
        if (!IsTimingOnlyOverThreshold() || totalMs > threshold) {
            double user = 0, kernel = 0;
            // Must be called here, on the report thread itself and before it ends, for the user
            // and kernel times to belong to it.
            NTQueryInformationThreadTimes(&user, &kernel);
            LogCriticalSectionMonitorInfo(
                "critical_section_monitor::report_thread() thread shutdown... totalTime = %.3f, (UT=%.3f, "
                "KT=%.3f)(threshold = %.3f)\n",
                totalMs, user, kernel, threshold);
        }
    }
}
