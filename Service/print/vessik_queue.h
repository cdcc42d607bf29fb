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
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AdminPipe;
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

// Results of adding a queue.
enum eAddQueueResult : LONG {
    eAddQueue_Added = 0,
    eAddQueue_NameInUse = 2,
    // The definition could not be stored; no queue was made.
    eAddQueue_NotStored = 3,
};

// The refusals of the queue administration commands.
inline constexpr const char16_t* kQueueNameInUseText =
    u"The specified queue name is already in use.  Queue names must be unique.";
inline constexpr const char16_t* kQueueDoesNotExistText = u"The print queue does not exist.";
inline constexpr const char16_t* kQueueNewNameExistsText = u"A print queue with the new name already exists.";
inline constexpr const char16_t* kQueueNotStoredText =
    u"The print queue could not be saved in the registry; it was not added.";

// A print queue the system's spooler shares, as a queue can replicate it.
struct WindowsPrinterShare {
    WString mShareName;
    WString mPrinterName;
    WString mRemark;
};

// A requested queue name as queues are named: "." and ":" become "_".
WString QueueNameForAdd(const WString& requested);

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

    void Release();

    vessik_queue(bool persistent, const WString& name, const WString& location);
    ~vessik_queue() override;
    vessik_queue(const vessik_queue&) = delete;
    vessik_queue& operator=(const vessik_queue&) = delete;
    void initialize(const QueueDefinition& definition);

    // ---- facts ----
    // Only where the queue cannot be renamed meanwhile (an administration
    // command holding it, the queue-list lock); elsewhere CurrentName.
    const WString& GetName() const { return mName; }
    // A copy taken under the queue lock, which a rename also holds.
    WString CurrentName() const {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        return mName;
    }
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
    bool check_codes(const std::vector<std::string>& codes) const { return mValidators.check_codes(mName, codes); }
    std::size_t GetValidatorCount() const { return mValidators.GetValidatorCount(); }

    // ---- the print-configuration documents (vessik_queue_http.cpp) ----
    // Each writes a whole HTTP response; the by-name ones send the
    // printer-not-found page for an unknown queue.
    static bool SendPrinterListXML(SOCKET s);
    static bool SendPPDForksByName(SOCKET s, const std::string& name);
    static bool SendPrinterInfoByName(SOCKET s, const std::string& name);
    bool SendPPDForks(SOCKET s);
    bool SendPrinterInfo(SOCKET s);

    // ---- administration (vessik_queue_admin.cpp) ----
    // Adds a queue: "." and ":" in the name become "_"; an existing name is
    // refused, or with `makeUnique` made unique with " (n)" within 31
    // characters. A persistent queue is made only once its definition is
    // stored. `made` receives the name the queue got.
    static LONG AddQueue(const QueueDefinition& definition, bool persistent, bool makeUnique, WString* made = nullptr);
    // The queue of that name removed with its definition and spool files;
    // nothing for an unknown name.
    static void DeleteQueueByName(const WString& name);
    // Renames under the queue-list lock; 0, or the text of the refusal.
    static const char16_t* RenameQueueByName(const WString& oldName, const WString& newName);
    static void RebuildValidatorsOnAllQueues();
    static void GetQueueStatusSummary(WString* text);
    // Every queue's list record, then the end marker (command 70).
    static bool WriteQueueList(AdminPipe& pipe);
    // Stores a changed definition (the name is kept) and acts on what changed.
    void modify_settings(const QueueDefinition& definition);
    // The new name is used as given (callers apply the add rule).
    void modify_name(const WString& newName);
    void SuspendQueue();
    void ResumeQueue();
    bool WriteSettings(AdminPipe& pipe);
    bool WriteQueueStatus(AdminPipe& pipe);
    bool WriteJobList(AdminPipe& pipe);
    // Writes the print log (the accounting events of the event log) to
    // `path` line by line as the accounting log writes them; with `clear`
    // the event log is emptied through a backup that is read and then
    // removed. The file is opened as `administrator` (never as the
    // service). Null when done, else the text of the step that failed.
    static const char16_t* ExportPrintLog(const WString& path, bool clear, const TokenRef& administrator);
    // The spooler's shared printers; replication adds a queue for each
    // one no "Send to Windows Print Queue" queue serves yet.
    static bool EnumerateWindowsPrinters(std::vector<WindowsPrinterShare>* shares);
    static bool ProcessWindowsPrintQueuesThatDoNotConflict(const std::vector<WindowsPrinterShare>& shares, bool create);
    static bool CanReplicateWindowsPrintQueues();
    static void ReplicateWindowsPrintQueues();
    // The queue's definition as stored.
    QueueDefinition GetDefinition() const;
    bool IsPersistent() const { return mPersistent; }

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
    bool StoreDefinition() const;
    void MoveSpoolFiles(const WString& oldName);
    // The spool files of the waiting jobs and of the job being printed.
    std::vector<std::string> GetJobFiles();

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
