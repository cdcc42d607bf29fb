// Queue processing: jobs entering a queue, the processing step on the
// print pool, the action on each output result, and job control.
#include "Service/print/vessik_queue.h"

#include "Common/event_log.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/print/print_accounting.h"
#include "Service/print/print_settings.h"
#include "Service/print/vessik_queue_list.h"
#include "platform/clock.h"

namespace {

// Ten rounds of 100 ms give a job about one second to stop by itself before CancelActiveJob calls
// its canceller.
constexpr int kCancelRounds = 10;
constexpr DWORD kCancelRoundMs = 100;

// Does nothing without an instance, for an amount of 0 or when the counter does not exist, so
// callers need no checks.
void CountInstance(PerformanceInstance* instance, DWORD counter, DWORD amount) {
    if (instance != nullptr && amount != 0) {
        if (PerformanceCounter32* c = instance->GetCounter(counter)) {
            c->Add(amount);
        }
    }
}

}  // namespace

void ProcessQueueWorkItem(DWORD, DWORD, OVERLAPPED* context) {
    // The context is no real OVERLAPPED but the queue pointer that QueueWorkItem handed to the
    // pool.
    auto* queue = reinterpret_cast<vessik_queue*>(context);
    if (queue == nullptr) {
        AssertLogFailed("queue != 0", __FILE__, __LINE__);
        return;
    }
    queue->process_queue();
}

// ---- entering and scheduling ----

void vessik_queue::AddJob(std::unique_ptr<vessik_job> job) {
    // Set before the job is in the list, so that a processing step cannot take a job that does not
    // know its queue.
    job->SetQueue(this);
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mJobs.push_back(std::move(job));
    StartProcessing();
}

// A set event means that no step is queued or running. Resetting it under the lock claims the
// queue, so only one step exists at a time. A call made during a step does nothing, because
// FinishStep looks for ready jobs again.
void vessik_queue::StartProcessing() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mProcessEvent.IsSet()) {
        mProcessEvent.Reset();
        QueueWorkItem();
    }
}

void vessik_queue::QueueWorkItem() {
    // Callers reset the event first; while it is reset, it marks the step as outstanding.
    if (mProcessEvent.IsSet()) {
        AssertLogFailed("!IsSignalled(m_process_queue_event)", __FILE__, __LINE__);
    }
    CThreadPool* pool = GetQueueListState().mPool.get();
    if (pool == nullptr || !pool->QueueWorkItem(&ProcessQueueWorkItem, this)) {
        // The queue then stays without processing until it is destroyed;
        // the event is set again so that its destruction does not wait.
        QVLOG(VessikQueue, Error, "vessik_queue::QueueWorkItem - QueueWorkItem failed.\n");
        mProcessEvent.Set();
    }
}

bool vessik_queue::HasReadyJob() const {
    for (const auto& job : mJobs) {
        if (job->NeedsProcessing()) {
            return true;
        }
    }
    return false;
}

vessik_job* vessik_queue::FindJobByID(DWORD id) const {
    for (const auto& job : mJobs) {
        if (job->GetJobID() == id) {
            return job.get();
        }
    }
    return nullptr;
}

// Takes the first job in list order that is ready and passes over the others. It leaves the list
// and belongs to the caller; null means none was ready. The caller must hold mLock.
std::unique_ptr<vessik_job> vessik_queue::TakeNextReadyJob() {
    for (auto it = mJobs.begin(); it != mJobs.end(); ++it) {
        if ((*it)->NeedsProcessing()) {
            std::unique_ptr<vessik_job> job = std::move(*it);
            mJobs.erase(it);
            return job;
        }
    }
    return nullptr;
}

// Called by the output method during a transfer. False asks it to end, either for a cancel or
// because the queue is stopping.
bool vessik_queue::ProcessProgressCallback(void* context, BYTE progress) {
    auto* queue = static_cast<vessik_queue*>(context);
    queue->mProgress = progress;
    return !queue->mCancelEvent.IsSet() && !queue->mStopping;
}

// ---- the step ----

void vessik_queue::process_queue() {
    std::unique_ptr<vessik_job> job;
    std::shared_ptr<vessik_output> method;
    // A suspended or stopping queue takes no job but still reaches FinishStep, which sets the
    // event.
    if (!mSuspended && !mStopping) {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        if (!mJobs.empty()) {
            job = TakeNextReadyJob();
            mCurrentJob = job.get();
            mProgress = 0;
            method = mOutputMethod;  // kept alive for this step whatever a settings change does
        }
    }
    if (job && job->GetStatus() == eJobStatus_Deleting) {
        {
            // The pointer is cleared under the lock before the job is destroyed, since other
            // threads reach the job through it.
            std::lock_guard<std::recursive_mutex> lock(mLock);
            mCurrentJob = nullptr;
        }
        job.reset();
    } else if (job) {
        WString message;
        LONG result = eOutputResult_Failed;
        if (method) {
            // Runs without the queue lock, so jobs can be added, moved or cancelled during a long
            // transfer.
            result = method->Process(*job, &ProcessProgressCallback, this, &message);
        } else {
            message = u"The queue has no processing method.";
        }
        job->SetLastResult(result);
        // A transfer ended by the service's stop, not by a cancel: the job
        // was not printed and goes on after the next start.
        const bool stoppedWithTheQueue = result == eOutputResult_Cancelled && mStopping && !mCancelledByUser;
        // Cleared only after the line above has read the flag. An event left set would make the
        // progress callback end the next job's transfer at once.
        mCancelledByUser = false;
        mCancelEvent.Reset();
        if (stoppedWithTheQueue) {
            KeepForTheNextStart(std::move(job));
        } else {
            ActOnResult(std::move(job), result, message);
        }
    }
    FinishStep();
}

void vessik_queue::ActOnResult(std::unique_ptr<vessik_job> job, LONG result, const WString& message) {
    if (result < eOutputResult_Done || result > eOutputResult_LastFailure) {
        // A method that answers outside 0 to 5 failed in a way it did not
        // say: the job is kept as a failed one rather than left current.
        QVLOG(VessikJob, Warn, "vessik_queue::process_queue - result is unknown value (%ld)\n",
              static_cast<long>(result));
        result = eOutputResult_Failed;
    }
    if (result == eOutputResult_Done) {
        // Moves the old time along before the next line overwrites it.
        mPreviousSuccess = mLastSuccess.load();
        mLastSuccess = Installed<Clock>::Get().SystemTime100ns();
        {
            std::lock_guard<std::recursive_mutex> lock(mLock);
            mCleanRun = true;
            mCurrentJob = nullptr;
        }
        SetQueueOnline();
        CountInstance(mInstance.get(), ePerfCounter_TotalJobsPrinted, 1);
        CountInstance(mInstance.get(), ePerfCounter_TotalPagesPrinted, static_cast<DWORD>(job->GetPageCount()));
        // Must come before the return, which destroys the job whose details are recorded.
        if (GetLogPrintJobProcessing()) {
            WriteAccountingRecords(*job, CurrentName(), message);
        }
        return;  // the job is deleted with its spool file
    }
    if (result == eOutputResult_Cancelled) {
        WString number, title, user, host, address, received;
        job->GetJobNumberString(&number);
        job->GetTitle(&title);
        job->GetUser(&user);
        job->GetComputerName(&host);
        job->GetAddressString(&address);
        job->GetReceivedString(&received);
        AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE,
                              u"Job #%ls '%ls', (received from user '%ls', computer '%ls', address '%ls' at %ls) was "
                              u"cancelled by user intervention.",
                              number.c_str(), title.c_str(), user.c_str(), host.c_str(), address.c_str(),
                              received.c_str());
        std::lock_guard<std::recursive_mutex> lock(mLock);
        mCurrentJob = nullptr;
        return;
    }
    job->ReportError(message);
    CountInstance(mInstance.get(), ePerfCounter_JobErrors, 1);
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // The move below empties `job`, so a plain pointer is kept. It stays valid because the list
    // owns the job and the lock is held.
    vessik_job* failed = job.get();
    // A failed job goes to the end, behind the jobs that are already waiting.
    mJobs.push_back(std::move(job));
    // Only a job's first failure counts. If A fails after a success, the queue stays on line and
    // the clean run ends; if B then fails for the first time, the queue goes off line. A failing
    // again changes nothing here.
    if (failed->GetOfflineSince() == 0) {
        // A second job failing for the first time with no success between
        // takes the queue off line.
        if (!mCleanRun) {
            SetQueueOffline();
        }
        mCleanRun = false;
    }
    failed->SetJobOffline();
    mCurrentJob = nullptr;
}

void vessik_queue::KeepForTheNextStart(std::unique_ptr<vessik_job> job) {
    QVLOG(VessikQueue, Info, "queue '%s' stopped while printing job %lu; the job stays spooled\n",
          Utf16ToUtf8(CurrentName()).c_str(), static_cast<unsigned long>(job->GetJobID()));
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // Goes to the front, so it keeps its place ahead of the waiting jobs.
    mJobs.push_front(std::move(job));  // closed, not deleted, with the queue
    mCurrentJob = nullptr;
}

void vessik_queue::FinishStep() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // With more work the event stays reset, so StartProcessing cannot queue a second step.
    // Checking and setting under one lock also means that a job added just afterwards finds the
    // event set and starts a step itself.
    if (!mSuspended && !mStopping && HasReadyJob()) {
        QueueWorkItem();
    } else {
        mProcessEvent.Set();
    }
}

// ---- job control ----

bool vessik_queue::SuspendJob(DWORD id) {
    // Only waiting jobs are found here; an unknown number, or that of the job being printed,
    // changes nothing and still returns true.
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (vessik_job* job = FindJobByID(id)) {
        job->SetStatus(eJobStatus_Suspended);
    }
    return true;
}

bool vessik_queue::ResumeJob(DWORD id) {
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        if (vessik_job* job = FindJobByID(id)) {
            job->SetStatus(eJobStatus_Pending);
        }
    }
    // The queue may have gone idle while the job was suspended, so a step has to be started for
    // it.
    StartProcessing();
    return true;
}

bool vessik_queue::DeleteJob(DWORD id) {
    // Declared before the lock so that it is destroyed after it: the job is deleted once the queue
    // is free again.
    std::unique_ptr<vessik_job> doomed;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    for (auto it = mJobs.begin(); it != mJobs.end(); ++it) {
        if ((*it)->GetJobID() == id) {
            doomed = std::move(*it);
            mJobs.erase(it);
            break;
        }
    }
    // With the last waiting job gone no failed one remains in the list, so the queue goes back on
    // line and the count of failures starts afresh.
    if (doomed && mJobs.empty()) {
        SetQueueOnline();
        mCleanRun = true;
    }
    return true;
}

bool vessik_queue::MoveJob(DWORD id, bool up, bool toEnd) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    auto it = mJobs.begin();
    while (it != mJobs.end() && (*it)->GetJobID() != id) {
        ++it;
    }
    if (it == mJobs.end()) {
        return true;
    }
    if (up && toEnd) {
        mJobs.splice(mJobs.begin(), mJobs, it);
    } else if (up) {
        if (it != mJobs.begin()) {
            // Places the job before its predecessor: in A, B, C, moving C up gives A, C, B. The
            // first job stays where it is.
            mJobs.splice(std::prev(it), mJobs, it);
        }
    } else if (toEnd) {
        mJobs.splice(mJobs.end(), mJobs, it);
    } else {
        auto next = std::next(it);
        if (next != mJobs.end()) {
            // Splicing inserts before a position, so the target is two places on: in A, B, C,
            // moving A down gives B, A, C.
            mJobs.splice(std::next(next), mJobs, it);
        }
    }
    return true;
}

bool vessik_queue::CancelActiveJob(DWORD id) {
    vessik_job* current = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        // The number is compared and the cancel signalled under one lock, so the request cannot
        // reach a job that became current in between.
        if (mCurrentJob != nullptr && mCurrentJob->GetJobID() == id) {
            current = mCurrentJob;
            mCancelledByUser = true;
            mCancelEvent.Set();
        }
    }
    for (int round = 0; round < kCancelRounds; ++round) {
        Sleep(kCancelRoundMs);
        std::lock_guard<std::recursive_mutex> lock(mLock);
        // Ends the wait when the job is no longer current. If the number never matched, `current`
        // is null and this returns after the first round, so past the loop `current` is not null.
        if (mCurrentJob == nullptr || mCurrentJob != current || current == nullptr) {
            return true;
        }
    }
    // Still printing: the job's canceller ends its transfer. Asked under
    // the queue lock, while the job is still current: a job stops being
    // current under this lock before it is deleted.
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mCurrentJob == current) {
        current->Cancel();
    }
    return true;
}

void vessik_queue::ResetAutoDeleteTimers(DWORD which) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    for (const auto& job : mJobs) {
        // 0 restarts the delete timers and 1 the retry timers of the waiting jobs; another value
        // changes none and is logged for each job.
        if (which == 0) {
            job->PrimeDeleteTimer();
        } else if (which == 1) {
            job->PrimeRetryTimer();
        } else {
            QVLOG(VessikQueue, Warn, "vessik_queue::ResetAutoDeleteTimers: invalid timer type %ld.\n",
                  static_cast<long>(which));
        }
    }
}

// Returns a copy, so the numbers can go out of date once the lock is released. The job being
// printed is not among them; GetCurrentJobID gives that one.
std::vector<DWORD> vessik_queue::GetJobIDs() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    std::vector<DWORD> ids;
    for (const auto& job : mJobs) {
        ids.push_back(job->GetJobID());
    }
    return ids;
}

DWORD vessik_queue::GetCurrentJobID() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // 0 stands for no job being printed.
    return mCurrentJob != nullptr ? mCurrentJob->GetJobID() : 0;
}
