// A print queue: the named destination Mac clients print to, with its
// definition (PPD file, output method and its configuration, validation
// codes, description, location, flags), the ordered list of jobs waiting
// for it and the method that prints them.
//
// All queues live in one process-wide list ordered by location, then name
// (both compared case-insensitively; a name is unique in any letter case).
// Persistent queues are defined in the registry, one REG_MULTI_SZ per
// queue under Parameters4\PrintQueues, and come up at the start of print
// support; each queue then reloads the jobs left in its spool folder.
//
// Jobs are processed one at a time per queue on the print thread pool:
// at most one work item per queue exists, guarded by the process event
// under the queue lock. A printed job is counted, recorded and deleted; a
// failed one goes back to the end of the list off line until its retry
// timer makes it ready again.
//
// Locks: the queue-list lock before any queue's lock. A queue found by
// name carries a use count the finder releases (Release); destruction
// waits for it. Log lines go to the category VessikQueue.
#pragma once

#include "Service/print/queue_documents.h"
#include "Service/print/queue_validation.h"
#include "Service/print/vessik_job.h"
#include "Service/print/vessik_output.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PerformanceInstance;

enum vessik_queue_status : LONG {
    eQueueStatus_Idle = 1,
    eQueueStatus_Processing = 3,
    eQueueStatus_Suspended = 4,
    eQueueStatus_HadErrors = 5,
    eQueueStatus_DirectPrint = 6,
};

// One queue definition as the registry holds it.
struct QueueDefinition {
    WString mName;
    bool mServerPPDOnly = false;
    bool mPublishable = true;
    WString mPPDPath;
    bool mHasOutput = false;
    WString mOutput;
    WString mConfig;
    WString mValidator;
    WString mDescription;
    WString mLocation;
};

// Parses the strings of a queue's REG_MULTI_SZ (keys in any order and
// letter case, the last of a repeated key counting; others logged and
// skipped).
QueueDefinition ParseQueueDefinition(const WString& name, const std::vector<WString>& strings);

class vessik_queue final : public vessik_job_owner {
public:
    // ---- the queue list ----
    // Start of print support: the pools, the output methods, then one
    // queue per registry value. False only when a pool cannot be made.
    static bool LoadQueuesFromRegistry();
    // End of print support: every queue destroyed (its jobs' spool files
    // kept for the next start), then the pools.
    static void StopAllQueues();
    static vessik_queue* CreateAndInitializeQueue(bool persistent, const QueueDefinition& definition);
    // The queue of that name in any letter case, with its use count raised:
    // the caller calls Release when done.
    static vessik_queue* FindQueueByName(const WString& name);
    static vessik_queue* FindQueueByUTF8Name(const std::string& name);
    static bool QueueNameExists(const WString& name);
    static void ResetAutoDeleteTimersOnAllQueues(DWORD which);
    // What the HTTP documents say of every queue, in list order.
    static std::vector<QueueDocumentFacts> GetAllQueueDocumentFacts();
    // Names of the queues in list order.
    static std::vector<WString> GetQueueNames();
    // Hands every queue, in list order and under the queue-list lock, to
    // the Bonjour printers registrar.
    static void AddAllQueuesToBonjourPrinters(const std::function<void(vessik_queue*)>& create);
    // Tells Bonjour that a queue was added or loaded, modified, removed or
    // renamed (eBonjourUpdate_AddPrintQueue ... _RenamePrintQueue;
    // `oldName` for a rename). The one place queue changes reach Bonjour;
    // call it without holding the queue-list lock.
    static void PostBonjourQueueUpdate(DWORD state, vessik_queue* queue, const WString* oldName = nullptr);
    void Release();

    vessik_queue(bool persistent, const WString& name, const WString& location);
    ~vessik_queue() override;
    vessik_queue(const vessik_queue&) = delete;
    vessik_queue& operator=(const vessik_queue&) = delete;
    void initialize(const QueueDefinition& definition);

    // ---- facts ----
    const WString& GetName() const { return mName; }
    const WString& GetLocation() const { return mLocation; }
    void GetNameUTF8(std::string* name) const { *name = Utf16ToUtf8(mName); }
    LONG GetStatus();
    bool IsDirectPrint() const;
    bool IsPublishableOverBonjour() const;
    bool IsSuspended() const { return mSuspended.load(); }
    bool IsOnline() const { return mOnline.load(); }
    std::string GetProduct();
    QueueDocumentFacts GetDocumentFacts();
    std::string GetPPDPathUTF8() const { return Utf16ToUtf8(mPPDPath); }
    // The PPD file's bytes (false when it cannot be read).
    bool ReadPPDFile(std::string* bytes);

    // ---- on line / off line ----
    void SetQueueOnline();
    void SetQueueOffline();

    // ---- PPD ----
    void CheckPPDFile();
    bool PPDFileExists();

    // ---- validation codes (queue_validation.h) ----
    // Rebuilds the validators from the validation configuration.
    bool build_validators();
    // Jobs must carry codes (also while the configuration is broken).
    bool RequiresCodes() const { return mValidators.RequiresCodes(); }
    bool validate_code(LONG n, const std::string& code) const { return mValidators.validate_code(n, code); }
    bool get_client_validation_config(LONG n, WString* out) const {
        return mValidators.get_client_validation_config(n, out);
    }
    bool get_validation_browse_codes(LONG n, std::string* out) const {
        return mValidators.get_validation_browse_codes(n, out);
    }
    bool check_codes_in_postscript(const SpoolReader& data) const {
        return mValidators.check_codes_in_postscript(mName, data);
    }

    // ---- jobs ----
    void AddJob(std::unique_ptr<vessik_job> job);
    void StartProcessing() override;
    bool SuspendJob(DWORD id);
    bool ResumeJob(DWORD id);
    bool DeleteJob(DWORD id);
    bool MoveJob(DWORD id, bool up, bool toEnd);
    bool CancelActiveJob(DWORD id);
    void ResetAutoDeleteTimers(DWORD which);
    // Ids of the waiting jobs in order, and the current job's (0 for none).
    std::vector<DWORD> GetJobIDs();
    DWORD GetCurrentJobID();

    // ---- the job's side ----
    void IncrementNumberOfJobsOffline() override;
    void DecrementNumberOfJobsOffline() override;
    UINT64 GetPreviousSuccessTime() override { return mPreviousSuccess.load(); }

    // The processing step and the reload (pool work items).
    void process_queue();
    void ReloadPersistedJobs();
    static bool ProcessProgressCallback(void* queue, BYTE progress);

    // Waits until no work item of the queue is queued or running (tests).
    bool WaitUntilIdle(DWORD timeoutMs) { return mProcessEvent.Wait(timeoutMs) == WAIT_OBJECT_0; }
    bool WaitForReload(DWORD timeoutMs) { return mReloadEvent.Wait(timeoutMs) == WAIT_OBJECT_0; }

private:
    bool HasReadyJob() const;
    vessik_job* FindJobByID(DWORD id) const;
    std::unique_ptr<vessik_job> TakeNextReadyJob();
    void QueueWorkItem();
    void ActOnResult(std::unique_ptr<vessik_job> job, LONG result, const WString& message);
    void FinishStep();
    void CreateOutputMethodOrSuspend();
    void ScanPPDForProduct(class AsyncFile& file);

    WString mName;
    std::string mProduct;  // guarded by mPPDLock
    bool mServerPPDOnly = false;
    bool mPublishable = true;
    WString mPPDPath;
    WString mOutput;
    WString mOutputConfig;
    std::list<std::unique_ptr<vessik_job>> mJobs;  // guarded by mLock
    mutable std::recursive_mutex mLock;
    std::shared_ptr<vessik_output> mOutputMethod;  // guarded by mLock
    Event mProcessEvent{eEventReset_Manual, true};
    std::atomic<bool> mStopping{false};
    std::atomic<LONG> mUseCount{0};
    const bool mPersistent;
    bool mHasValidationCodes = false;
    WString mValidatorConfig;
    QueueValidators mValidators;
    Event mCancelEvent{eEventReset_Manual, false};
    vessik_job* mCurrentJob = nullptr;  // guarded by mLock
    std::atomic<bool> mSuspended{false};
    std::atomic<bool> mHadErrors{false};
    std::atomic<BYTE> mProgress{0};
    bool mPPDReported = false;  // guarded by mPPDLock
    std::mutex mPPDLock;
    std::unique_ptr<PerformanceInstance> mInstance;
    std::atomic<bool> mOnline{true};
    Event mReloadEvent{eEventReset_Manual, false};
    WString mDescription;
    WString mLocation;
    std::atomic<UINT64> mLastSuccess{0};
    std::atomic<UINT64> mPreviousSuccess{0};
    bool mCleanRun = true;  // guarded by mLock
};
