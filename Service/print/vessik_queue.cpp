// The print queue object: the queue list, construction, initialisation,
// destruction, status, on-line counters and the PPD check.
#include "Service/print/vessik_queue.h"

#include "Common/event_log.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/print/vessik_queue_list.h"
#include "platform/async_file.h"
#include "platform/nt_names.h"
#include "Service/runtime/xml_parse.h"
#include "platform/clock.h"

#include <cstring>

namespace {

// Both the header check and the product scan read in blocks of this size. The scan also takes a
// read that returns fewer bytes as the end of the file, so the buffer and the requested length
// must stay equal.
constexpr DWORD kPPDBlockBytes = 2048;
// Bounds each of the destructor's two event waits separately, so together they can take two
// minutes. The wait for the use count has no such bound.
constexpr DWORD kDestructionWaitMs = 60000;

// The one "no PPD file" event of the process.
std::atomic<bool> sNoPPDReported{false};

// The counter takes unsigned amounts, so the sign of the delta picks Add or Subtract: -1 becomes
// Subtract(1). Without an instance, or without that counter in it, the call does nothing.
void CountCounter(PerformanceInstance* instance, DWORD counter, LONG delta) {
    if (instance == nullptr) {
        return;
    }
    if (PerformanceCounter32* c = instance->GetCounter(counter)) {
        if (delta >= 0) {
            c->Add(static_cast<DWORD>(delta));
        } else {
            c->Subtract(static_cast<DWORD>(-delta));
        }
    }
}

void SetCounter(PerformanceInstance* instance, DWORD counter, DWORD value) {
    if (instance != nullptr) {
        if (PerformanceCounter32* c = instance->GetCounter(counter)) {
            c->Set(value);
        }
    }
}

// The dot is searched only after the last slash of either kind, so a dot in a folder name does not
// count. Only the last extension goes: "C:\ppd.old\office.v2.ppd" gives "office.v2". An empty path
// gives an empty string.
std::string BaseNameWithoutExtension(const WString& path) {
    const std::size_t slash = path.find_last_of(u"/\\");
    WString base = slash == WString::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind(u'.');
    if (dot != WString::npos) {
        base.resize(dot);
    }
    return Utf16ToUtf8(base);
}

// The data is not zero-terminated, so the size is checked before the view of n characters is
// formed; shorter data never matches.
bool StartsWithIgnoreCaseA(const char* data, std::size_t size, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return size >= n && EqualsIgnoreCaseA(std::string_view(data, n), prefix);
}

// The product of a "*Product:" line in the block, when it holds one.
bool FindProduct(const std::string& block, std::string* product) {
    // With `*Product: "(Model 4)"` and a line break at the start of the block, p moves from 9 past
    // the blank to 10, start is 12 and close is 19, which gives the 7 characters "Model 4". Only
    // the first "*Product:" in the block is looked at.
    const std::size_t at = block.find("*Product:");
    if (at == std::string::npos) {
        return false;
    }
    std::size_t p = at + 9;
    while (p < block.size() && (block[p] == ' ' || block[p] == '\t')) {
        ++p;
    }
    if (p + 2 > block.size() || block[p] != '"' || block[p + 1] != '(') {
        return false;
    }
    const std::size_t start = p + 2;
    // A line without its break counts as not found, because it may be cut at the end of the block.
    // ScanPPDForProduct then reads it again from its start.
    const std::size_t end = block.find_first_of("\r\n", start);
    if (end == std::string::npos) {
        return false;
    }
    // Searching backwards from the line break takes the last parenthesis of the line, so a product
    // name that itself contains parentheses is kept whole.
    const std::size_t close = block.rfind(')', end);
    if (close == std::string::npos || close < start) {
        return false;
    }
    *product = block.substr(start, close - start);
    return true;
}

}  // namespace

// ---- the queue list ----

QueueListState& GetQueueListState() {
    static QueueListState sState;
    return sState;
}

// Reads the live location and name, so neither may change while the queue sits in a container
// ordered by this; take the queue out, change it and insert it again. Two queues that fold to the
// same location and name count as equal.
bool QueueOrder::operator()(const vessik_queue* a, const vessik_queue* b) const {
    const std::u16string la = ntnames::FoldUtf16(a->GetLocation());
    const std::u16string lb = ntnames::FoldUtf16(b->GetLocation());
    if (la != lb) {
        return la < lb;
    }
    return ntnames::FoldUtf16(a->GetName()) < ntnames::FoldUtf16(b->GetName());
}

vessik_queue* vessik_queue::FindQueueByName(const WString& name) {
    QueueListState& state = GetQueueListState();
    std::lock_guard<std::recursive_mutex> lock(state.mLock);
    for (vessik_queue* queue : state.mQueues) {
        if (EqualsIgnoreCase(queue->mName, name)) {
            // Raised while the list lock is still held. The destructor removes the queue from the
            // list under the same lock before it looks at the count, so it either sees this use or
            // the search no longer finds the queue.
            ++queue->mUseCount;
            return queue;
        }
    }
    return nullptr;
}

bool vessik_queue::build_validators() {
    const bool built = mValidators.build_validators(mName, mValidatorConfig);
    // Taken over whether or not the build succeeded, since a broken configuration can still
    // require codes. IsPublishableOverBonjour and the document facts read this copy.
    mHasValidationCodes = mValidators.RequiresCodes();
    return built;
}

vessik_queue* vessik_queue::FindQueueByUTF8Name(const std::string& name) { return FindQueueByName(Utf8ToUtf16(name)); }

// The answer holds only as long as the list does not change. A caller that acts on it must hold
// the list lock around both steps, which works because the mutex is recursive.
bool vessik_queue::QueueNameExists(const WString& name) {
    QueueListState& state = GetQueueListState();
    std::lock_guard<std::recursive_mutex> lock(state.mLock);
    for (vessik_queue* queue : state.mQueues) {
        if (EqualsIgnoreCase(queue->mName, name)) {
            return true;
        }
    }
    return false;
}

// Gives back one use taken by FindQueueByName. The caller must not touch the queue afterwards, as
// a waiting destructor may go on as soon as the count reaches zero.
void vessik_queue::Release() { --mUseCount; }

void vessik_queue::ResetAutoDeleteTimersOnAllQueues(DWORD which) {
    QueueListState& state = GetQueueListState();
    std::lock_guard<std::recursive_mutex> lock(state.mLock);
    for (vessik_queue* queue : state.mQueues) {
        queue->ResetAutoDeleteTimers(which);
    }
}

std::vector<QueueDocumentFacts> vessik_queue::GetAllQueueDocumentFacts() {
    QueueListState& state = GetQueueListState();
    std::lock_guard<std::recursive_mutex> lock(state.mLock);
    std::vector<QueueDocumentFacts> facts;
    for (vessik_queue* queue : state.mQueues) {
        // Each call opens the queue's PPD file to see whether it exists, so the list lock is held
        // during file access for all queues.
        facts.push_back(queue->GetDocumentFacts());
    }
    return facts;
}

void vessik_queue::AddAllQueuesToBonjourPrinters(const std::function<void(vessik_queue*)>& create) {
    QueueListState& state = GetQueueListState();
    std::lock_guard lock(state.mLock);
    for (vessik_queue* queue : state.mQueues) {
        // The callback runs under the list lock, so it must not wait for another thread that needs
        // the list. The pointer carries no use count; a callback that keeps it has no hold on the
        // queue's lifetime.
        create(queue);
    }
}

std::vector<WString> vessik_queue::GetQueueNames() {
    QueueListState& state = GetQueueListState();
    std::lock_guard<std::recursive_mutex> lock(state.mLock);
    std::vector<WString> names;
    for (vessik_queue* queue : state.mQueues) {
        names.push_back(queue->mName);
    }
    return names;
}

// ---- life cycle ----

vessik_queue::vessik_queue(bool persistent, const WString& name, const WString& location)
    : mName(name), mPersistent(persistent), mLocation(location) {
    IncrementPrintPerformanceCounter32(ePerfCounter_PrintQueues);
    // Matches the initial value of mOnline, which is true. From here on SetQueueOnline and
    // SetQueueOffline move the queue between the two totals.
    IncrementPrintPerformanceCounter32(ePerfCounter_PrintQueuesOnline);
    QueueListState& state = GetQueueListState();
    std::lock_guard<std::recursive_mutex> lock(state.mLock);
    // The list is ordered by location and name, so both must be set before this line. From here on
    // other threads can find the queue.
    state.mQueues.insert(this);
}

// The returned queue has a use count of zero, unlike one from FindQueueByName, so the caller must
// not call Release for it.
vessik_queue* vessik_queue::CreateAndInitializeQueue(bool persistent, const QueueDefinition& definition) {
    auto* queue = new vessik_queue(persistent, definition.mName, definition.mLocation);
    queue->initialize(definition);
    return queue;
}

void vessik_queue::initialize(const QueueDefinition& definition) {
    // Made first because CreateOutputMethodOrSuspend may take the queue off line, which sets a
    // counter of this instance.
    mInstance = GetPerformanceManager().CreatePrintQueueInstance(mName);
    SetCounter(mInstance.get(), ePerfCounter_IsQueueOnline, 1);
    mProcessEvent.Set();
    if (!definition.mHasOutput) {
        QVLOG(VessikQueue, Debug, "vessik_queue::initialize - output parameter is NULL.\n");
    }
    mOutput = definition.mOutput;
    mServerPPDOnly = definition.mServerPPDOnly;
    mPublishable = definition.mPublishable;
    mPPDPath = definition.mPPDPath;
    mOutputConfig = definition.mConfig;
    CreateOutputMethodOrSuspend();
    {
        // The lock ends with this block because CheckPPDFile takes it again and std::mutex is not
        // recursive. Clearing the flag lets the check that follows report a problem with the new
        // definition.
        std::lock_guard<std::mutex> lock(mPPDLock);
        mPPDReported = false;
    }
    CheckPPDFile();
    mValidatorConfig = definition.mValidator;
    build_validators();
    mDescription = definition.mDescription;
    // Reset before the work item is queued; the other way round, a quick reload could signal the
    // event first and the reset would then wipe that out.
    mReloadEvent.Reset();
    CThreadPool* pool = GetQueueListState().mPool.get();
    if (pool == nullptr || !pool->QueueWorkItem(&ReloadPersistedJobsWorkItem, this)) {
        QVLOG(VessikQueue, Error, "vessik_queue::initialize - QueueWorkItem failed.\n");
        // No reload will run to signal the event, so it is set here. Otherwise WaitForReload and
        // the destructor would wait for their full timeouts.
        mReloadEvent.Set();
    }
}

void vessik_queue::CreateOutputMethodOrSuspend() {
    // The method is built outside the queue lock, which is held only to exchange the pointer. Code
    // that copied the old shared pointer keeps that method alive until it is done with it.
    std::shared_ptr<vessik_output> method = CreateOutputMethod(mOutput, mOutputConfig);
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        mOutputMethod = method;
    }
    if (method) {
        return;
    }
    // Without a method the queue stays in the list but is suspended and off line. The reverse does
    // not happen here: finding a method leaves an existing suspension as it is.
    mSuspended = true;
    SetQueueOffline();
    if (!mOutput.empty()) {
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                              u"The queue '%ls' has an unrecognized processing method ('%ls') configured; jobs will "
                              u"not be processed.",
                              mName.c_str(), mOutput.c_str());
    } else {
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                              u"The queue '%ls' has no processing method configured; jobs will not be processed.",
                              mName.c_str());
    }
}

vessik_queue::~vessik_queue() {
    mStopping = true;
    DecrementPrintPerformanceCounter32(ePerfCounter_PrintQueues);
    // Takes the queue out of whichever total it is counted in at this moment, so mOnline must not
    // change afterwards.
    DecrementPrintPerformanceCounter32(mOnline ? ePerfCounter_PrintQueuesOnline : ePerfCounter_PrintQueuesOffline);
    mSuspended = false;
    {
        // Leaving the list comes before the wait for the use count, because after that no search
        // can raise the count again. The lock is released before the wait, so a user of the queue
        // that needs the list can still finish and call Release.
        QueueListState& state = GetQueueListState();
        std::lock_guard<std::recursive_mutex> lock(state.mLock);
        if (state.mQueues.erase(this) == 0) {
            QVLOG(VessikQueue, Error, "Cannot find queue '%s' to remove.\n", Utf16ToUtf8(mName).c_str());
        }
    }
    while (mUseCount.load() != 0) {
        // Polls every 100 ms and logs a warning after each 30 rounds, about every 3 seconds, for
        // as long as the queue is in use.
        for (int i = 0; i < 30 && mUseCount.load() != 0; ++i) {
            Sleep(100);
        }
        if (mUseCount.load() != 0) {
            QVLOG(VessikQueue, Warn, "removing queue '%s', still marked for use (%ld)\n", Utf16ToUtf8(mName).c_str(),
                  static_cast<long>(mUseCount.load()));
        }
    }
    mCancelEvent.Set();  // a running output stops at its next progress report
    // The event is set while no work item is queued or running. On a timeout the failure is logged
    // and destruction continues.
    if (mProcessEvent.Wait(kDestructionWaitMs) != WAIT_OBJECT_0) {
        AssertLogFailed("WaitForSingleObject(m_process_queue_event) == WAIT_OBJECT_0", __FILE__, __LINE__);
    }
    if (mReloadEvent.Wait(kDestructionWaitMs) != WAIT_OBJECT_0) {
        AssertLogFailed("WaitForSingleObject(m_reload_event) == WAIT_OBJECT_0", __FILE__, __LINE__);
    }
    std::lock_guard<std::recursive_mutex> lock(mLock);
    while (!mJobs.empty()) {
        std::unique_ptr<vessik_job> job = std::move(mJobs.front());
        mJobs.pop_front();
        job->CloseSpoolFile(false);  // found again by the next start's reload
    }
    SetCounter(mInstance.get(), ePerfCounter_IsQueueOnline, 0);
}

// ---- facts ----

LONG vessik_queue::GetStatus() {
    // Errors outrank suspension, and both outrank the jobs: a suspended queue with ready jobs
    // reports Suspended. The two flags are atomic and need no lock, but the job list does.
    if (mHadErrors) {
        return eQueueStatus_HadErrors;
    }
    if (mSuspended) {
        return eQueueStatus_Suspended;
    }
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return HasReadyJob() ? eQueueStatus_Processing : eQueueStatus_Idle;
}

bool vessik_queue::IsDirectPrint() const { return mOutput == kOutputName_DirectPrint; }

bool vessik_queue::IsPublishableOverBonjour() const {
    return mPublishable && !mHasValidationCodes && !IsDirectPrint();
}

std::string vessik_queue::GetProduct() {
    std::lock_guard<std::mutex> lock(mPPDLock);
    return mProduct;
}

QueueDocumentFacts vessik_queue::GetDocumentFacts() {
    QueueDocumentFacts facts;
    facts.mName = mName;
    facts.mLocation = mLocation;
    facts.mDescription = mDescription;
    facts.mProduct = GetProduct();
    facts.mPPDFileExists = PPDFileExists();
    facts.mServerPPDOnly = mServerPPDOnly;
    facts.mPublishable = mPublishable;
    facts.mHasValidationCodes = mHasValidationCodes;
    facts.mDirectPrint = IsDirectPrint();
    // Host and queue name are read from the output configuration only for direct printing, where
    // clients need them to reach the printer themselves; otherwise both fields keep their
    // defaults.
    if (facts.mDirectPrint) {
        XML_GetStringValueW(mOutputConfig, WString(u"host"), facts.mDirectPrintHost);
        XML_GetStringValueW(mOutputConfig, WString(u"queue"), facts.mDirectPrintQueue);
    }
    return facts;
}

// ---- on line / off line ----

void vessik_queue::SetQueueOnline() {
    SetCounter(mInstance.get(), ePerfCounter_IsQueueOnline, 1);
    // The exchange returns the old state, so the process totals move only on a real change.
    // Repeated calls, even from several threads, count the queue once.
    if (!mOnline.exchange(true)) {
        QVLOG(VessikQueue, Info, "queue '%s' is on line\n", Utf16ToUtf8(CurrentName()).c_str());
        IncrementPrintPerformanceCounter32(ePerfCounter_PrintQueuesOnline);
        DecrementPrintPerformanceCounter32(ePerfCounter_PrintQueuesOffline);
    }
}

void vessik_queue::SetQueueOffline() {
    SetCounter(mInstance.get(), ePerfCounter_IsQueueOnline, 0);
    if (mOnline.exchange(false)) {
        QVLOG(VessikQueue, Info, "queue '%s' is off line\n", Utf16ToUtf8(CurrentName()).c_str());
        IncrementPrintPerformanceCounter32(ePerfCounter_PrintQueuesOffline);
        DecrementPrintPerformanceCounter32(ePerfCounter_PrintQueuesOnline);
    }
}

void vessik_queue::IncrementNumberOfJobsOffline() {
    if (mInstance == nullptr) {
        QVLOG(VessikQueue, Debug, "vessik_queue::IncrementNumberOfJobsOffline - mInstance is NULL.\n");
        return;
    }
    CountCounter(mInstance.get(), ePerfCounter_PrintJobsOffline, 1);
}

void vessik_queue::DecrementNumberOfJobsOffline() {
    if (mInstance == nullptr) {
        QVLOG(VessikQueue, Debug, "vessik_queue::DecrementNumberOfJobsOffline - mInstance is NULL.\n");
        return;
    }
    CountCounter(mInstance.get(), ePerfCounter_PrintJobsOffline, -1);
}

// ---- PPD ----

bool vessik_queue::PPDFileExists() {
    if (mPPDPath.empty()) {
        return false;
    }
    DWORD error = 0;
    // Existence is tested by opening for reading, so a file that is there but cannot be opened
    // counts as missing. The handle is closed at the end of this statement.
    return AsyncFile::Open(Utf16ToUtf8(mPPDPath), kFileAccessRead, eFileDisposition_OpenExisting, &error) != nullptr;
}

bool vessik_queue::ReadPPDFile(std::string* bytes) {
    std::lock_guard<std::mutex> lock(mPPDLock);
    DWORD error = 0;
    std::unique_ptr<AsyncFile> file =
        mPPDPath.empty() ? nullptr
                         : AsyncFile::Open(Utf16ToUtf8(mPPDPath), kFileAccessRead, eFileDisposition_OpenExisting, &error);
    if (!file) {
        // A failed open leaves the caller's string untouched, whereas a read error further down
        // leaves it holding the bytes read so far. The content is valid only when true is
        // returned.
        return false;
    }
    bytes->clear();
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (file->ReadAtFilePointer(buffer, sizeof buffer, &got) != ERROR_SUCCESS) {
            return false;
        }
        // A successful read of zero bytes marks the end of the file, so an empty file gives true
        // and an empty string.
        if (got == 0) {
            return true;
        }
        bytes->append(buffer, got);
    }
}

// The caller must hold mPPDLock, since the result goes straight into mProduct. When no product is
// found or a read fails, mProduct stays as it was.
void vessik_queue::ScanPPDForProduct(AsyncFile& file) {
    UINT64 offset = 0;
    std::string block(kPPDBlockBytes, '\0');
    for (;;) {
        DWORD got = 0;
        if (file.ReadAtOffset(offset, block.data(), kPPDBlockBytes, &got) != ERROR_SUCCESS) {
            return;
        }
        const std::string text = block.substr(0, got);
        if (FindProduct(text, &mProduct)) {
            return;
        }
        if (got < kPPDBlockBytes) {
            return;
        }
        // The next block starts after this block's last line break, so that
        // a product line cut at the block's end is read whole.
        std::size_t lineEnd = text.rfind('\n');
        if (lineEnd == std::string::npos) {
            lineEnd = text.rfind('\r');
        }
        // With the last break at index 2000 of a full block, the next read starts 2001 bytes
        // further on and the remaining 47 bytes are read again. A block with no break, or only one
        // at index 0, is skipped whole, so the offset always advances.
        offset += lineEnd == std::string::npos || lineEnd == 0 ? got : lineEnd + 1;
    }
}

void vessik_queue::CheckPPDFile() {
    std::lock_guard<std::mutex> lock(mPPDLock);
    mProduct.clear();
    if (mPPDPath.empty()) {
        // The order of the tests matters: a queue that has already reported does not use up the
        // one event of the process. The first queue without a path is named in the event, and
        // later ones stay silent.
        if (!mPPDReported && !sNoPPDReported.exchange(true)) {
            AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE,
                                  u"One or more print queues (including '%ls') have no PPD file specified; Macintosh "
                                  u"clients must choose a local file during configuration.",
                                  mName.c_str());
        }
        mPPDReported = true;
        return;
    }
    DWORD error = 0;
    std::unique_ptr<AsyncFile> file =
        AsyncFile::Open(Utf16ToUtf8(mPPDPath), kFileAccessRead, eFileDisposition_OpenExisting, &error);
    bool isPPD = false;
    if (!file) {
        if (!mPPDReported) {
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                QVLOG(VessikQueue, Warn,
                      "The PPD file for queue '%s' could not be found; Macintosh clients must choose a local file "
                      "during configuration.\n",
                      Utf16ToUtf8(mName).c_str());
            } else {
                QVLOG(VessikQueue, Warn,
                      "An error (%ld) occurred opening the PPD file for queue '%s'; Macintosh clients must choose a "
                      "local file during configuration.\n",
                      static_cast<long>(error), Utf16ToUtf8(mName).c_str());
            }
            mPPDReported = true;
        }
    } else {
        char head[kPPDBlockBytes];
        DWORD got = 0;
        if (file->ReadAtOffset(0, head, kPPDBlockBytes, &got) == ERROR_SUCCESS) {
            // Only the bytes actually read are compared, so a file shorter than the 10 characters
            // of the mark is not taken for a PPD file. A failed read leaves isPPD false and leads
            // to the same warning.
            isPPD = StartsWithIgnoreCaseA(head, got, "*PPD-Adobe");
        }
        if (isPPD) {
            ScanPPDForProduct(*file);
        } else if (!mPPDReported) {
            AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                                  u"The PPD file specified for queue '%ls' does not appear to be a valid PPD file.  "
                                  u"Macintosh clients may have problems if they download it during configuration.",
                                  mName.c_str());
            mPPDReported = true;
        }
    }
    // Reached when the file is missing, is not a PPD file or names no product. The file name then
    // stands in: a path ending in "\office.ppd" gives "office". A queue without a path has
    // returned earlier and keeps an empty product.
    if (mProduct.empty()) {
        mProduct = BaseNameWithoutExtension(mPPDPath);
    }
}
