// Queue definitions in the registry, the start and stop of all queues,
// and the reload of the jobs left in a queue's spool folder.
#include "Service/print/vessik_queue.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/print/job_data.h"
#include "Service/print/print_settings.h"
#include "Service/print/tempfile.h"
#include "Service/print/vessik_queue_list.h"
#include "platform/files.h"
#include "platform/registry.h"

#include <cstring>

namespace {

// A count of exactly 100 stays silent; the broadcast warning starts at 101.
constexpr std::size_t kMaxBroadcastQueues = 100;
// Refusal starts at this length, so the longest job path accepted has 519 characters.
constexpr std::size_t kMaxJobPathChars = 520;

// The match ignores case, and `rest` is written only on success. With the key "PPDPath=", the text
// "ppdpath=C:\a.ppd" yields "C:\a.ppd"; a text equal to the key yields an empty rest and still
// counts as a match.
bool StartsWithKey(const WString& text, const char16_t* key, WString* rest) {
    const std::size_t n = WStrLen(key);
    if (text.size() < n || !EqualsIgnoreCase(WStringView(text).substr(0, n), WStringView(key, n))) {
        return false;
    }
    *rest = text.substr(n);
    return true;
}

// The C library's decimal conversion of a flag: a non-number counts 0.
bool ParseFlag(const WString& text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) {
        negative = text[at] == u'-';
        ++at;
    }
    long value = 0;
    // Digits are taken only while the value is below 1000000, so it can reach 9999999 at most and
    // can't overflow a long. The digits left out don't matter, because the caller learns only
    // whether the number is zero. Reading stops at the first non-digit: " 2x" gives 2 and so true,
    // "yes" gives 0 and so false.
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9' && value < 1000000; ++at) {
        value = value * 10 + (text[at] - u'0');
    }
    return (negative ? -value : value) != 0;
}

// Cuts registry data of null-terminated strings into its parts: "A\0B\0\0" becomes "A" and "B".
// Empty data gives an empty list.
std::vector<WString> SplitMultiString(const WString& data) {
    std::vector<WString> strings;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find(u'\0', start);
        // The last string may lack its terminator; it then runs to the end of the data, and the
        // step past `end` finishes the loop.
        if (end == WString::npos) {
            end = data.size();
        }
        // Empty strings are dropped, among them the one that closes the list. One in the middle
        // doesn't end the reading; the strings after it are still returned.
        if (end > start) {
            strings.push_back(data.substr(start, end - start));
        }
        start = end + 1;
    }
    return strings;
}

// Silent when neither Bonjour nor AppleTalk is switched on, however many queues there are, because
// `text` then stays null.
void LogBroadcastWarning(std::size_t count) {
    if (count <= kMaxBroadcastQueues) {
        return;
    }
    const bool bonjour = GetPrintServerSupportRendezvous();
    const bool appleTalk = GetSupportAppleTalkPrinting();
    const char* text = nullptr;
    if (bonjour && appleTalk) {
        text = "Quorvant is currently broadcasting %ld print queues over Bonjour and Appletalk.  Tarnwell suggests "
               "that Bonjour and Appletalk broadcasting be disabled when there are more than 100 print queues.";
    } else if (bonjour) {
        text = "Quorvant is currently broadcasting %ld print queues over Bonjour.  Tarnwell suggests that Bonjour "
               "broadcasting be disabled when there are more than 100 print queues.";
    } else if (appleTalk) {
        text = "Quorvant is currently broadcasting %ld print queues over Appletalk.  Tarnwell suggests that Appletalk "
               "broadcasting be disabled when there are more than 100 print queues.";
    }
    if (text != nullptr) {
        // The texts use %ld, so the count has to be passed as a long; a std::size_t is wider than
        // that on 64-bit Windows.
        const std::string line = FormatA(text, static_cast<long>(count));
        QVLOG(VessikQueue, Warn, "%s\n", line.c_str());
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE, "%s", line.c_str());
    }
}

// Each value under the key describes one queue: the value's name is the queue's name and its data
// the list of settings. When the key can't be found, opened or queried, the function returns
// without creating a queue, and the caller isn't told.
void LoadQueueDefinitions() {
    QVLOG(VessikQueue, Info, "reading print queue list\n");
    std::string path;
    if (gServiceQVNService == nullptr || !gServiceQVNService->GetPrintQueuesRegistryKeyPath(&path)) {
        return;
    }
    HKEY raw = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) {
        return;
    }
    StRegistryKey key(raw);
    DWORD values = 0;
    DWORD longestName = 0;
    DWORD longestData = 0;
    // Asking for the longest name and data first lets one pair of buffers serve every value. The
    // name length comes back in characters without the terminator, the data length in bytes.
    if (RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName,
                         &longestData, nullptr, nullptr) != ERROR_SUCCESS) {
        return;
    }
    // The extra character is for the terminating null, which RegEnumValueW counts in the room it
    // needs for a name.
    std::vector<char16_t> nameBuffer(longestName + 1);
    std::vector<BYTE> dataBuffer(longestData + sizeof(char16_t));
    for (DWORD index = 0; index < values; ++index) {
        // Both sizes must be set again on each pass: RegEnumValueW takes them as the room
        // available and overwrites them with the lengths it stored. Without this, a short value
        // would leave too little room for a longer one after it.
        DWORD nameSize = static_cast<DWORD>(nameBuffer.size());
        DWORD dataSize = static_cast<DWORD>(dataBuffer.size());
        DWORD type = 0;
        // A value that can't be read, for example because it has grown since the sizes were
        // queried, is passed over and the rest are still loaded.
        if (RegEnumValueW(key.Get(), index, nameBuffer.data(), &nameSize, nullptr, &type, dataBuffer.data(),
                          &dataSize) != ERROR_SUCCESS) {
            continue;
        }
        // The size is in bytes, so it is halved for UTF-16; an odd last byte is dropped, 7 bytes
        // giving 3 characters. The count is the one returned for this value, so nothing left in
        // the buffer by an earlier value gets in.
        WString data(dataSize / sizeof(char16_t), u'\0');
        std::memcpy(data.data(), dataBuffer.data(), data.size() * sizeof(char16_t));
        const QueueDefinition definition = ParseQueueDefinition(WString(nameBuffer.data(), nameSize),
                                                                SplitMultiString(data));
        // The key's default value has an empty name and so is skipped here too. Among equal names
        // the queue that exists already stays.
        if (definition.mName.empty() || vessik_queue::QueueNameExists(definition.mName)) {
            QVLOG(VessikQueue, Warn, "a print queue named '%s' exists already; this definition is skipped\n",
                  Utf16ToUtf8(definition.mName).c_str());
            continue;
        }
        QVLOG(VessikQueue, Info, "creating queue\n");
        vessik_queue::CreateAndInitializeQueue(true, definition);
    }
}

// The length test refuses a file named just ".ps"; "a.PS" passes, since case is ignored.
bool HasPSExtension(const std::string& name) {
    return name.size() > 3 && EqualsIgnoreCaseA(std::string_view(name).substr(name.size() - 3), ".ps");
}

}  // namespace

// The order of the strings doesn't matter, except that for a repeated key the last one wins. A key
// that is absent leaves the default of QueueDefinition, and an unknown one is logged without
// rejecting the definition.
QueueDefinition ParseQueueDefinition(const WString& name, const std::vector<WString>& strings) {
    QueueDefinition d;
    d.mName = name;
    for (const WString& s : strings) {
        WString v;
        if (StartsWithKey(s, u"ServerPPDOnly=", &v)) {
            d.mServerPPDOnly = ParseFlag(v);
            QVLOG(VessikQueue, Debug, "ServerPPDOnly = '%ld'\n", static_cast<long>(d.mServerPPDOnly));
        } else if (StartsWithKey(s, u"IsPublishable=", &v)) {
            d.mPublishable = ParseFlag(v);
            QVLOG(VessikQueue, Debug, "IsPublishable = '%ld'\n", static_cast<long>(d.mPublishable));
        } else if (StartsWithKey(s, u"PPDPath=", &v)) {
            d.mPPDPath = v;
            QVLOG(VessikQueue, Debug, "PPD path = '%s'\n", Utf16ToUtf8(v).c_str());
        } else if (StartsWithKey(s, u"Output=", &v)) {
            d.mOutput = v;
            // Tells an "Output=" entry with nothing after it from a definition that has no such
            // entry; mOutput is empty in both cases.
            d.mHasOutput = true;
            QVLOG(VessikQueue, Debug, "output = '%s'\n", Utf16ToUtf8(v).c_str());
        } else if (StartsWithKey(s, u"Config=", &v)) {
            d.mConfig = v;
            QVLOG(VessikQueue, Debug, "config = '%s'\n", Utf16ToUtf8(v).c_str());
        } else if (StartsWithKey(s, u"Validator=", &v)) {
            d.mValidator = v;
            QVLOG(VessikQueue, Debug, "validator_config = '%s'\n", Utf16ToUtf8(v).c_str());
        } else if (StartsWithKey(s, u"Description=", &v)) {
            d.mDescription = v;
            QVLOG(VessikQueue, Debug, "description = '%s'\n", Utf16ToUtf8(v).c_str());
        } else if (StartsWithKey(s, u"Location=", &v)) {
            d.mLocation = v;
            QVLOG(VessikQueue, Debug, "location = '%s'\n", Utf16ToUtf8(v).c_str());
        } else if (StartsWithKey(s, u"BonjourName=", &v)) {
            // The printer's Bonjour name after a collision: Bonjour's own.
            QVLOG(VessikQueue, Debug, "Bonjour name = '%s'\n", Utf16ToUtf8(v).c_str());
        } else {
            QVLOG(VessikQueue, Warn, "unrecognized section of queue information: '%s'\n", Utf16ToUtf8(s).c_str());
        }
    }
    return d;
}

// False means that one of the two thread pools failed to initialize, and then neither is kept.
// Unreadable queue definitions or a failure of the output methods still give true.
bool vessik_queue::LoadQueuesFromRegistry() {
    QueueListState& state = GetQueueListState();
    // StopAllQueues leaves this flag set, so it has to be cleared for a later start.
    state.mShuttingDown = false;
    auto pool = std::make_unique<PrintThreadPool>();
    if (!pool->Initialize()) {
        QVLOG(VessikQueue, Error, "Error initializing print queue thread pool.\n");
        return false;
    }
    auto appleTalkPool = std::make_unique<AppletalkRegistrationThreadPool>();
    if (!appleTalkPool->Initialize()) {
        QVLOG(VessikQueue, Error, "Error initializing appletalk registration thread pool.\n");
        // The first pool is still local at this point, so StopAllQueues would not find it; it has
        // to be shut down here.
        pool->Shutdown();
        return false;
    }
    // The pools go into the shared state only once both are up, and before the first queue is
    // created.
    state.mPool = std::move(pool);
    state.mAppleTalkPool = std::move(appleTalkPool);
    if (!RegisterOutputMethods()) {
        QVLOG(VessikQueue, Error, "couldn't init IP printing output methods\n");
    }
    LoadQueueDefinitions();
    std::size_t count = 0;
    {
        // The lock covers only the reading of the count; the warning is logged after its release.
        std::lock_guard<std::recursive_mutex> lock(state.mLock);
        count = state.mQueues.size();
    }
    LogBroadcastWarning(count);
    return true;
}

// The order matters: the flag is raised first, then the queues go, then the output methods, and
// the pools last, so that both pools exist for as long as a queue does.
void vessik_queue::StopAllQueues() {
    QueueListState& state = GetQueueListState();
    state.mShuttingDown = true;
    // One queue at a time, the list lock released while it goes: a queue's
    // destruction takes the lock itself to leave the list.
    for (;;) {
        vessik_queue* queue = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(state.mLock);
            if (state.mQueues.empty()) {
                break;
            }
            // Fetched afresh on each pass, because deleting a queue changes the container. The
            // loop ends only because each destroyed queue takes itself out of mQueues.
            queue = *state.mQueues.begin();
        }
        delete queue;
    }
    DestroyOutputMethods();
    // The pools may be absent, after a failed start or an earlier stop; the tests make a repeated
    // call harmless here.
    if (state.mPool) {
        state.mPool->Shutdown();
        state.mPool.reset();
    }
    if (state.mAppleTalkPool) {
        state.mAppleTalkPool->Shutdown();
        state.mAppleTalkPool.reset();
    }
}

// ---- reload ----

void ReloadPersistedJobsWorkItem(DWORD, DWORD, OVERLAPPED* context) {
    // The OVERLAPPED argument only carries the queue's pointer and must not be used as a real
    // OVERLAPPED. Whoever queues this work item has to pass a vessik_queue there and keep it alive
    // until the item has run.
    auto* queue = reinterpret_cast<vessik_queue*>(context);
    if (queue == nullptr) {
        AssertLogFailed("queue != 0", __FILE__, __LINE__);
        return;
    }
    queue->ReloadPersistedJobs();
}

void vessik_queue::ReloadPersistedJobs() {
    std::string folder;
    std::vector<std::string> names;
    // On failure `names` stays empty, so the loop below does nothing and the event at the end is
    // still set.
    if (!GetPrintTempFolder(&folder, kSpoolFolderCapacity, &mName)) {
        QVLOG(VessikQueue, Warn,
              "**** Failed to retrieve temporary path for print queue %s, persisted print jobs will not be processed "
              "****\n",
              Utf16ToUtf8(mName).c_str());
    } else {
        (void)ListFolderFiles(folder, &names);
    }
    JobData data;
    for (const std::string& name : names) {
        // Tested before each file, so a stop waits for the work on one file at most; the remaining
        // files are not opened.
        if (mStopping) {
            break;
        }
        if (!HasPSExtension(name)) {
            continue;
        }
        // Joined without a separator, so the folder text must already end in one.
        const std::string path = folder + name;
        if (path.size() >= kMaxJobPathChars) {
            QVLOG(VessikQueue, Warn, "**** Fully qualified path for job file %s is too long, job will not be processed ****\n",
                  path.c_str());
            continue;
        }
        DWORD error = 0;
        // Only an existing file is opened, never a new one made. A file that vanished since the
        // listing or can't be opened is logged, and the loop goes on with the next.
        std::unique_ptr<AsyncFile> file =
            AsyncFile::Open(path, kFileAccessRead | kFileAccessWrite, eFileDisposition_OpenExisting, &error);
        if (!file) {
            QVLOG(VessikQueue, Warn, "**** Failed to open job file %s, job will not be processed (error code = %d) ****\n",
                  path.c_str(), static_cast<int>(error));
            continue;
        }
        // The open file now belongs to the spool object, which passes to the job below. When
        // loading fails, the `continue` destroys the spool object and no job is made.
        auto spool = std::make_unique<SpoolFile>(std::move(file), path);
        if (!data.Load(*spool)) {
            QVLOG(VessikQueue, Warn,
                  "**** Failed to load transient job data for job file %s, job will not be processed ****\n",
                  path.c_str());
            continue;
        }
        auto job = std::make_unique<vessik_job>(std::move(spool), data.mControlFile, data.mDataFileName,
                                                data.mClientAddress, data.mPPDPath, data.mAppleTalk != 0);
        QVLOG(VessikQueue, Info, "reloaded job file %s for queue '%s'\n", path.c_str(), Utf16ToUtf8(mName).c_str());
        AddJob(std::move(job));
    }
    // Also reached after a stop, a missing folder or an empty one, so a thread waiting for the
    // reload to finish is released in those cases too.
    mReloadEvent.Set();
}
