// One print job held by a print queue: a spooled file that an LPR or PAP
// session received, or a record-only job that a Direct Print request over
// HTTP describes.
//
// At construction the job reads what the accounting log and the event-log
// messages need from its spool file and LPR control file (title, user,
// pages, page and image size, copies, validation codes; see
// vessik_job_readers.h); every reader fails soft to a default. The queue's
// processing hands the job to an output method, then deletes it or takes
// it off line: an offline job carries a retry timer and an auto-delete
// timer on the server's timing wheel, whose callbacks run on the file
// thread pool.
//
// Thread use: the queue's processing, the session that made the job, the
// timer callbacks and the administration threads. The job's lock guards
// the status (with the matching change of the queue's offline count), the
// offline time, the last error report and the canceller; it is never held
// while the queue is called to start processing. Log lines go to the
// category VessikJob.
#pragma once

#include "Service/print/ParsePostScript.h"
#include "Service/print/tempfile.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class CTimer;

// What a job asks of the queue that owns it.
class vessik_job_owner {
public:
    virtual ~vessik_job_owner() = default;
    // The queue's "Print Jobs Offline" count, as jobs enter and leave Offline.
    virtual void IncrementNumberOfJobsOffline() = 0;
    virtual void DecrementNumberOfJobsOffline() = 0;
    // Queues the queue's processing unless it is under way.
    virtual void StartProcessing() = 0;
    // The queue's last-success time as it was before its most recent
    // success (FILETIME, 0 before two successes).
    virtual UINT64 GetPreviousSuccessTime() = 0;
};

// Stops the transfer of a running output from another thread.
class JobCanceller {
public:
    virtual ~JobCanceller() = default;
    virtual void Cancel() = 0;
};

enum vessik_job_status : LONG {
    eJobStatus_Pending = 0,
    eJobStatus_Suspended = 1,
    eJobStatus_Offline = 2,
    eJobStatus_Deleting = 3,
};

// The title of jobs received over AppleTalk.
inline constexpr const char* kAppleTalkSpoolFileTitle = "AppleTalk Spool File";

class vessik_job {
public:
    // A spooled job: takes the spool file (may be null), the LPR control
    // file (empty for AppleTalk), the default title (the LPR data-file
    // name), the client's address, the queue's PPD path and whether it
    // came over AppleTalk.
    vessik_job(std::unique_ptr<SpoolFile> spoolFile, const std::string& controlFile, const std::string& defaultTitle,
               const SOCKADDR_STORAGE& clientAddress, const std::string& ppdPath, bool viaAppleTalk);
    // A Direct Print job from its request line ("?User=bob/?PageCount=3/...").
    vessik_job(const WString& request, const SOCKADDR_STORAGE& clientAddress);
    // Deletes the timers (waiting for a running callback), closes and
    // deletes the spool file, and leaves the queue's offline count.
    virtual ~vessik_job();
    vessik_job(const vessik_job&) = delete;
    vessik_job& operator=(const vessik_job&) = delete;

    // A process-wide counter from 1; after 0xFFFFFFFF comes 1 (0 is never
    // issued).
    static DWORD NextJobID();
    // The next id NextJobID gives (tests).
    static void SetNextJobIDForTesting(DWORD next);

    DWORD GetJobID() const { return mJobID; }
    // -1 (unspecified) reads as 0.
    LONG GetPageCount() const { return mPageCount < 0 ? 0 : mPageCount; }
    // Pending or Deleting.
    bool NeedsProcessing() const;
    LONG GetStatus() const;
    // "Pending", "Suspended", "Offline", "Deleting", else "Unknown" (logged).
    const char16_t* GetStatusString() const;
    // Validation code n (1 to 5; empty otherwise).
    WString GetCode(int n) const;

    // ---- texts ----
    void GetTitle(WString* out) const { *out = mTitle; }
    void GetUser(WString* out) const { *out = mUser; }
    void GetJobNumberString(WString* out) const;
    // "net.node.socket" for AppleTalk, else the address text ("Unknown"
    // when it cannot be formed).
    void GetAddressString(WString* out) const;
    // The control file's "H" line; "Spooled via Appletalk"; the Direct
    // Print host or "Unknown"; else "UNKNOWN".
    void GetComputerName(WString* out) const;
    void GetPrinterText(WString* out) const { *out = mPrinterText; }
    // "h:mm on m/d/yyyy" of the received time in local time (a Direct Print
    // job: now), and its date and time parts.
    void GetReceivedString(WString* out) const;
    void GetReceivedDateAndTime(WString* text, WString* date, WString* time) const;
    void GetSizeString(WString* out) const;
    // "Unspecified" for -1.
    void GetPageCountString(WString* out) const;
    // "Unknown" when empty.
    void GetPageSize(WString* out) const;
    void GetImageSize(WString* out) const;
    // "1" when empty.
    void GetCopies(WString* out) const;

    // ---- what the queue and the outputs use ----
    SpoolFile* GetSpoolFile() { return mSpoolFile.get(); }
    const std::string& GetControlFile() const { return mControlFile; }
    const std::string& GetDefaultTitle() const { return mDefaultTitle; }
    const std::string& GetPPDPath() const { return mPPDPath; }
    const SOCKADDR_STORAGE& GetClientAddress() const { return mClientAddress; }
    bool IsViaAppleTalk() const { return mViaAppleTalk != 0; }
    bool IsRecordOnly() const { return mRecordOnly != 0; }
    UINT64 GetSpoolSize() const { return mSpoolSize; }
    UINT64 GetReceivedTime() const { return mReceived; }
    LONG GetApplication() const { return mApplication; }
    const WString& GetHostText() const { return mHostText; }
    const WString& GetQueueText() const { return mQueueText; }
    const WString& GetTimeText() const { return mTimeText; }
    UINT64 GetOfflineSince() const;
    vessik_job_owner* GetQueue() const { return mQueue.load(); }
    void SetQueue(vessik_job_owner* queue) { mQueue.store(queue); }
    LONG GetLastResult() const { return mLastResult; }
    void SetLastResult(LONG result) { mLastResult = result; }

    // ---- state ----
    // Nothing changes once Deleting; entering and leaving Offline moves the
    // queue's offline count.
    void SetStatus(LONG status);
    // After a failed output run: Offline, the offline time set the first
    // time, the retry timer primed and the delete timer primed unless it
    // is already.
    void SetJobOffline();
    // ServerAutoRetryJobsFrequency / ServerAutoDeleteOfflineJobsTime seconds
    // from now; a setting of 0 unprimes the timer.
    void PrimeRetryTimer();
    void PrimeDeleteTimer();
    // The timer callbacks: back to Pending and the queue started; the
    // automatic deletion of an offline job once its queue has printed
    // twice since it went off line.
    void Retry();
    void MarkForDeletion();
    // An error of an output run: an event-log entry at most once every
    // ServerLogsJobErrorFrequency seconds, a log line otherwise.
    void ReportError(const WString& message);

    // Replaces (and deletes) the canceller; Cancel calls the one there is.
    void SetCanceller(std::unique_ptr<JobCanceller> canceller);
    void Cancel();

    // Closes the spool file (deleting it when asked); the job then has none.
    void CloseSpoolFile(bool deleteFile);

    // The readers the constructor runs, over the spool file.
    bool PSGetJobNameFromFile(WString* title) const;
    void ScanPostScriptFeatures();

private:
    void InitFromSpoolFile();
    void InitFromRequest(const WString& request);
    void InitTimers();
    void PrimeTimer(CTimer* timer, DWORD seconds);
    // The seven values of the job's event texts, in order.
    struct EventValues {
        WString mNumber, mTitle, mUser, mComputer, mAddress, mReceived;
    };
    EventValues GetEventValues() const;

    static void RetryTimerFired(void* job);
    static void DeleteTimerFired(void* job);

    std::string mPPDPath;
    std::unique_ptr<SpoolFile> mSpoolFile;
    std::string mControlFile;
    std::string mDefaultTitle;
    UINT64 mReceived = 0;  // FILETIME (UTC)
    SOCKADDR_STORAGE mClientAddress{};
    BYTE mViaAppleTalk = 0;
    DWORD mJobID = 0;
    UINT64 mSpoolSize = 0;
    WString mTitle;
    WString mUser;
    WString mCodes[5];
    WString mPageSize;
    LONG mPageCount = -1;
    BYTE mRecordOnly = 0;
    WString mSizeText;
    WString mTimeText;
    WString mPrinterText;
    WString mImageSize;
    WString mCopies;
    WString mHostText;
    WString mQueueText;
    LONG mApplication = kPSApplication_Other;
    WORD mFeatureOrder[kFeatureOrderSize] = {};
    LONG mStatus = eJobStatus_Pending;     // guarded by mLock
    UINT64 mLastErrorReport = 0;           // guarded by mLock; FILETIME
    CTimer* mRetryTimer = nullptr;
    CTimer* mDeleteTimer = nullptr;
    bool mDeleteTimerPrimed = false;       // guarded by mLock
    std::atomic<vessik_job_owner*> mQueue{nullptr};
    std::atomic<LONG> mLastResult{0};
    mutable std::mutex mLock;
    UINT64 mOfflineSince = 0;              // guarded by mLock; FILETIME
    std::unique_ptr<JobCanceller> mCanceller;  // guarded by mLock
};
