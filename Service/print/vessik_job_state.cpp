// A print job's status, its offline timers and its error reports.
#include "Service/print/vessik_job.h"

#include "Common/event_log.h"
#include "Common/TimingWheel.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/clock.h"

namespace {

// Moves a job between Pending, Offline and Deleting, and limits how often its errors reach the
// event log. SetJobOffline marks the job and primes two timers: one leads to Retry, which makes
// the job Pending and starts the queue, the other to MarkForDeletion, which deletes the job or
// waits for another period. mLock guards the status, the offline time, the delete-timer flag, the
// last report time and the canceller. It is not recursive, so methods leave its scope before
// calling another one that takes it. InitTimers has to come first, as priming a null timer only
// logs a warning.
UINT64 Now() { return Installed<Clock>::Get().SystemTime100ns(); }

}  // namespace

// The wheel receives a bare `this`, which keeps nothing alive, so the timers must be gone before
// the job is.
void vessik_job::InitTimers() {
    CTimingWheel* wheel = gTimingWheel;
    if (wheel == nullptr) {
        return;
    }
    mRetryTimer = wheel->CreateTimer(&vessik_job::RetryTimerFired, this);
    mDeleteTimer = wheel->CreateTimer(&vessik_job::DeleteTimerFired, this);
}

void vessik_job::RetryTimerFired(void* job) { static_cast<vessik_job*>(job)->Retry(); }

void vessik_job::DeleteTimerFired(void* job) {
    vessik_job* self = static_cast<vessik_job*>(job);
    {
        // Cleared before MarkForDeletion, which may prime the timer again and set the flag back to
        // true. The inner scope ends first because that method takes mLock itself.
        std::lock_guard<std::mutex> lock(self->mLock);
        self->mDeleteTimerPrimed = false;
    }
    self->MarkForDeletion();
}

void vessik_job::PrimeTimer(CTimer* timer, DWORD seconds) {
    if (seconds == 0) {
        timer->Unprime();
    } else {
        // Widened before multiplying: 5,000,000 seconds give 5,000,000,000 milliseconds, more than
        // 32 bits hold.
        timer->PrimeFromNow(static_cast<UINT64>(seconds) * 1000);
    }
}

UINT64 vessik_job::GetOfflineSince() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mOfflineSince;
}

// Deleting is final: no later call, such as a late retry, can bring the job back. An unchanged
// status returns early too, so a job set Offline twice is counted once in the queue's offline
// number. The queue's counters are called with mLock held and therefore must not call back into a
// method that takes it.
void vessik_job::SetStatus(LONG status) {
    vessik_job_owner* queue = mQueue.load();
    std::lock_guard<std::mutex> lock(mLock);
    if (mStatus == eJobStatus_Deleting || mStatus == status) {
        return;
    }
    if (status == eJobStatus_Offline && queue != nullptr) {
        queue->IncrementNumberOfJobsOffline();
    } else if (mStatus == eJobStatus_Offline && queue != nullptr) {
        queue->DecrementNumberOfJobsOffline();
    }
    mStatus = status;
}

void vessik_job::SetJobOffline() {
    SetStatus(eJobStatus_Offline);
    bool deleteTimerPrimed = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Only the first time is kept. A job that is retried and fails again still counts as
        // offline since then, which is what MarkForDeletion compares against.
        if (mOfflineSince == 0) {
            mOfflineSince = Now();
        }
        deleteTimerPrimed = mDeleteTimerPrimed;
    }
    PrimeRetryTimer();
    // A delete timer already running is left alone; priming it after each failed retry would keep
    // pushing the deletion back.
    if (!deleteTimerPrimed) {
        PrimeDeleteTimer();
    }
}

void vessik_job::PrimeRetryTimer() {
    if (mRetryTimer == nullptr) {
        QVLOG(VessikJob, Warn, "vessik_job::PrimeRetryTimer - retry timer is null\n");
        return;
    }
    PrimeTimer(mRetryTimer, GetServerAutoRetryJobsFrequency());
}

void vessik_job::PrimeDeleteTimer() {
    if (mDeleteTimer == nullptr) {
        QVLOG(VessikJob, Warn, "vessik_job::SetJobOffline - delete timer is null\n");
        return;
    }
    const DWORD seconds = GetServerAutoDeleteOfflineJobsTime();
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Set before the timer is primed. In the reverse order a timer firing at once could clear
        // the flag first, and the flag would then stay true with nothing pending.
        mDeleteTimerPrimed = seconds != 0;
    }
    PrimeTimer(mDeleteTimer, seconds);
}

void vessik_job::Retry() {
    SetStatus(eJobStatus_Pending);
    vessik_job_owner* queue = mQueue.load();
    if (queue == nullptr) {
        QVLOG(VessikJob, Warn, "vessik_job::Retry() - mQueue is NULL.\n");
        return;
    }
    queue->StartProcessing();
}

// Only a job that is still off line is deleted: one that a retry made
// Pending again waits for its turn.
void vessik_job::MarkForDeletion() {
    if (GetServerAutoDeleteOfflineJobsTime() == 0 || GetStatus() != eJobStatus_Offline) {
        return;
    }
    vessik_job_owner* queue = mQueue.load();
    const UINT64 previousSuccess = queue != nullptr ? queue->GetPreviousSuccessTime() : 0;
    const UINT64 offlineSince = GetOfflineSince();
    // The job goes only if the queue has printed something since it went offline. With
    // offlineSince 1000, a last success of 900 or 1000 keeps it and primes another period, while
    // 1001 lets the deletion proceed. Without a queue the success time is 0, so the job is kept.
    if (previousSuccess <= offlineSince) {
        QVLOG(VessikJob, Debug,
              "vessik_job::MarkForDeletion() - not auto-deleting job because no other jobs have been successfully "
              "printed since this job went offline.  Last success = %llu, offline at %llu.\n",
              static_cast<unsigned long long>(previousSuccess), static_cast<unsigned long long>(offlineSince));
        PrimeDeleteTimer();
        return;
    }
    // Leaving Offline here also lowers the queue's offline count.
    SetStatus(eJobStatus_Deleting);
    const EventValues v = GetEventValues();
    const char16_t* format =
        u"Server is automatically deleting offline job #%ls '%ls', (received from user '%ls', computer '%ls', "
        u"address '%ls' at %ls)";
    AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, format, v.mNumber.c_str(), v.mTitle.c_str(), v.mUser.c_str(),
                          v.mComputer.c_str(), v.mAddress.c_str(), v.mReceived.c_str());
    QVLOG(VessikJob, Info, "%s\n",
          Utf16ToUtf8(FormatW(format, v.mNumber.c_str(), v.mTitle.c_str(), v.mUser.c_str(), v.mComputer.c_str(),
                              v.mAddress.c_str(), v.mReceived.c_str()))
              .c_str());
    if (queue == nullptr) {
        QVLOG(VessikJob, Warn, "vessik_job::MarkForDeletion() - mQueue is NULL.\n");
        return;
    }
    queue->StartProcessing();
}

void vessik_job::ReportError(const WString& message) {
    const DWORD frequency = GetServerLogsJobErrorFrequency();
    const UINT64 now = Now();
    bool report = true;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Frequency 0 sends every error to the event log, and a last report of 0 means none was
        // made yet. With 600 seconds, errors at 0, 300 and 600 seconds give an event, a log line
        // and an event. Suppressed errors do not move mLastErrorReport, so a steadily failing job
        // is still reported once per period.
        if (frequency != 0 && mLastErrorReport != 0 && now - mLastErrorReport < frequency * k100nsPerSecond) {
            report = false;
        } else {
            mLastErrorReport = now;
        }
    }
    const EventValues v = GetEventValues();
    if (!report) {
        QVLOG(VessikJob, Info, "%s\n",
              Utf16ToUtf8(FormatW(u"An error occurred while auto-retrying processing of job #%ls '%ls', (received "
                                  u"from user '%ls', computer '%ls', address '%ls' at %ls): %ls",
                                  v.mNumber.c_str(), v.mTitle.c_str(), v.mUser.c_str(), v.mComputer.c_str(),
                                  v.mAddress.c_str(), v.mReceived.c_str(), message.c_str()))
                  .c_str());
        return;
    }
    const char16_t* format = u"An error occurred while processing job #%ls '%ls', (received from user '%ls', "
                             u"computer '%ls', address '%ls' at %ls): %ls";
    AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, format, v.mNumber.c_str(), v.mTitle.c_str(), v.mUser.c_str(),
                          v.mComputer.c_str(), v.mAddress.c_str(), v.mReceived.c_str(), message.c_str());
    QVLOG(VessikJob, Error, "%s\n",
          Utf16ToUtf8(FormatW(format, v.mNumber.c_str(), v.mTitle.c_str(), v.mUser.c_str(), v.mComputer.c_str(),
                              v.mAddress.c_str(), v.mReceived.c_str(), message.c_str()))
              .c_str());
}

// Returned by value: callers hold the result in a local so that the c_str() pointers stay valid
// through the formatting calls.
vessik_job::EventValues vessik_job::GetEventValues() const {
    EventValues values;
    GetJobNumberString(&values.mNumber);
    GetTitle(&values.mTitle);
    GetUser(&values.mUser);
    GetComputerName(&values.mComputer);
    GetAddressString(&values.mAddress);
    GetReceivedString(&values.mReceived);
    return values;
}

void vessik_job::SetCanceller(std::unique_ptr<JobCanceller> canceller) {
    // Declared before the lock guard so that it is destroyed after it: the old canceller's
    // destructor runs with mLock released.
    std::unique_ptr<JobCanceller> previous;
    std::lock_guard<std::mutex> lock(mLock);
    previous = std::move(mCanceller);
    mCanceller = std::move(canceller);
}

void vessik_job::Cancel() {
    // Holding mLock through the call keeps SetCanceller from destroying the canceller while it is
    // in use.
    std::lock_guard<std::mutex> lock(mLock);
    if (mCanceller) {
        mCanceller->Cancel();
    }
}
