// Queue administration: adding, changing, renaming and deleting queues
// with their registry definitions and spool files, suspending and
// resuming them, and the list, settings, status and job records the
// administration commands write.
#include "Service/print/vessik_queue.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Common/admin_pipe_values.h"
#include "Common/debug_out.h"
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/print/queue_announcements.h"
#include "Service/print/tempfile.h"
#include "Service/print/vessik_queue_list.h"
#include "platform/files.h"
#include "platform/registry.h"

#include <cstring>
#include <map>

namespace {

// Caps the whole generated name, suffix included: with " (2)", which is four units long, at most
// 27 units of the requested name remain. A name that is already free is not cut.
constexpr std::size_t kMaxUniqueQueueNameChars = 31;
// Compared with the length of the path string in bytes: 519 is accepted and 520 is refused.
constexpr std::size_t kMaxJobPathChars = 520;
// One minute at most: modify_name waits this long for a running reload and then renames in either
// case.
constexpr DWORD kReloadWaitMs = 60000;

// The keys this writer owns in a queue's value; other strings (written by
// other parts of the server) are kept when the value is written again.
constexpr const char16_t* kOwnKeys[] = {u"ServerPPDOnly=", u"IsPublishable=", u"PPDPath=",     u"Output=",
                                        u"Config=",        u"Validator=",     u"Description=", u"Location="};

// Matches by prefix and without regard to case, so "ppdpath=x" counts as one of the writer's own
// strings. The equals sign belongs to each key, which keeps a string such as "OutputTray=2" from
// being taken for "Output=".
bool IsOwnKey(const WString& text) {
    for (const char16_t* key : kOwnKeys) {
        const std::size_t n = WStrLen(key);
        if (text.size() >= n && EqualsIgnoreCase(WStringView(text).substr(0, n), WStringView(key, n))) {
            return true;
        }
    }
    return false;
}

// Cuts to at most `units` UTF-16 units, never inside a surrogate pair.
WString CutToUnits(const WString& text, std::size_t units) {
    if (text.size() <= units) {
        return text;
    }
    std::size_t n = units;
    // A high surrogate in the last kept place would lose its partner, so it goes as well: with 27
    // units allowed and a pair at indexes 26 and 27, the result has 26 units.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) {
        --n;
    }
    return text.substr(0, n);
}

// Opens the registry key that holds one value per queue; with `create` a missing key is made
// first. On success the caller owns the handle in `key`. On false `error` holds the reason, and a
// missing service object or path is reported as ERROR_PATH_NOT_FOUND without a registry call.
bool OpenQueuesKey(bool create, DWORD access, HKEY* key, LONG* error) {
    std::string path;
    if (gServiceQVNService == nullptr || !gServiceQVNService->GetPrintQueuesRegistryKeyPath(&path)) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    *error = create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, access, nullptr, key, nullptr)
                    : RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, key);
    return *error == ERROR_SUCCESS;
}

// The strings of a stored value (empty when there is none).
std::vector<WString> ReadValueStrings(HKEY key, const WString& name) {
    DWORD size = 0;
    DWORD type = 0;
    // The first call passes no buffer and asks only for the size in bytes. A missing value and a
    // value without data both give an empty list.
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) {
        return {};
    }
    std::vector<BYTE> data(size + sizeof(char16_t), 0);
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    // The size is in bytes but the text is in UTF-16 units, so 10 bytes give 5 units; an odd last
    // byte is dropped.
    WString text(size / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(char16_t));
    std::vector<WString> strings;
    std::size_t start = 0;
    // Splits at the nulls and skips empty pieces, so the extra null that closes the list adds no
    // string. "a", null, "b", null, null gives "a" and "b". Data without a final null still yields
    // its last string, because the end then falls back to the text's size.
    while (start < text.size()) {
        std::size_t end = text.find(u'\0', start);
        if (end == WString::npos) {
            end = text.size();
        }
        if (end > start) {
            strings.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return strings;
}

// Lays out the data of a REG_MULTI_SZ value: each string with its own null, then one more null to
// close the list. The eight own strings are written even when their setting is empty, for example
// "Location=", and the kept strings follow in the order they were read.
WString BuildQueueValue(const QueueDefinition& d, const std::vector<WString>& kept) {
    WString value;
    auto add = [&value](const WString& s) {
        value += s;
        value.push_back(u'\0');
    };
    add(WString(u"ServerPPDOnly=") + (d.mServerPPDOnly ? u"1" : u"0"));
    add(WString(u"IsPublishable=") + (d.mPublishable ? u"1" : u"0"));
    add(u"PPDPath=" + d.mPPDPath);
    add(u"Output=" + d.mOutput);
    add(u"Config=" + d.mConfig);
    add(u"Validator=" + d.mValidator);
    add(u"Description=" + d.mDescription);
    add(u"Location=" + d.mLocation);
    for (const WString& s : kept) {
        add(s);
    }
    // The closing null of the list; without it a reader would not find where the strings end.
    value.push_back(u'\0');
    return value;
}

// The length comes from the string's size and not from a search for a null, so it takes in the
// nulls between the strings and the closing one. A value of 10 units is written as 20 bytes.
LONG SetQueueValue(HKEY key, const WString& name, const WString& value) {
    return RegSetValueExW(key, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                          static_cast<DWORD>(value.size() * sizeof(char16_t)));
}

// Writes the definition under its name, keeping the strings of the stored
// value that are not this writer's. False (logged) when it was not written.
bool WriteQueueDefinition(const QueueDefinition& d) {
    HKEY raw = nullptr;
    LONG error = 0;
    // Asks for the key to be created, so the first queue ever stored does not need it to exist.
    if (!OpenQueuesKey(true, KEY_ALL_ACCESS, &raw, &error)) {
        QVLOG(VessikQueue, Error, "failed to create print queues key (%ld)\n", static_cast<long>(error));
        return false;
    }
    StRegistryKey key(raw);
    std::vector<WString> kept;
    // The old strings are read before the value is set, because setting it replaces all of its
    // data. The writer's own strings are dropped here since BuildQueueValue writes them afresh;
    // keeping them would leave two of each.
    for (WString& s : ReadValueStrings(key.Get(), d.mName)) {
        if (!IsOwnKey(s)) {
            kept.push_back(std::move(s));
        }
    }
    error = SetQueueValue(key.Get(), d.mName, BuildQueueValue(d, kept));
    if (error != ERROR_SUCCESS) {
        QVLOG(VessikQueue, Error, "failed to set 'print queue' value (%ld)\n", static_cast<long>(error));
        return false;
    }
    return true;
}

// Renames the stored value, keeping its data as it stands.
void RenameQueueValue(const WString& oldName, const WString& newName) {
    HKEY raw = nullptr;
    LONG error = 0;
    if (!OpenQueuesKey(false, KEY_ALL_ACCESS, &raw, &error)) {
        QVLOG(VessikQueue, Error, "failed to open key for persistent queue name change\n");
        return;
    }
    StRegistryKey key(raw);
    DWORD size = 0;
    DWORD type = 0;
    if (RegQueryValueExW(key.Get(), oldName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        QVLOG(VessikQueue, Error, "failed to query value info for persistent queue name change\n");
        return;
    }
    // The bytes are copied without being split or rebuilt, so strings written by other parts of
    // the server move along with the definition.
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key.Get(), oldName.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
        QVLOG(VessikQueue, Error, "failed to query value for persistent queue name change\n");
        return;
    }
    // The new value first: a failure then leaves the queue stored under
    // its old name rather than not at all.
    if (RegSetValueExW(key.Get(), newName.c_str(), 0, REG_MULTI_SZ, data.data(), size) != ERROR_SUCCESS) {
        QVLOG(VessikQueue, Error, "failed to add value for persistent queue name change\n");
        return;
    }
    // Registry value names ignore letter case. Renaming "Lab" to "LAB" has just written to the
    // same value, and deleting the old name would then remove the definition itself.
    if (!EqualsIgnoreCase(oldName, newName) && RegDeleteValueW(key.Get(), oldName.c_str()) != ERROR_SUCCESS) {
        QVLOG(VessikQueue, Error, "failed to delete persistent queue for name change\n");
    }
}

// The name must have something before the extension: "17.PS" passes in either letter case, while a
// bare ".ps" does not.
bool IsSpoolFileName(const std::string& name) {
    return name.size() > 3 && EqualsIgnoreCaseA(std::string_view(name).substr(name.size() - 3), ".ps");
}

// The queue's spool folder, and whether it is the queue's own: a name too
// long for a folder of its own puts the queue's files in the common
// folder, among the files of other queues.
bool GetQueueSpoolFolder(const WString& queueName, std::string* folder, bool* own) {
    std::string common;
    // Asks twice, once with the queue's name and once without, which gives the common folder. The
    // comparison of the two answers below decides whether the folder is the queue's own. If either
    // answer is missing the caller gets false and must not use the results.
    if (!GetPrintTempFolder(folder, kSpoolFolderCapacity, &queueName) ||
        !GetPrintTempFolder(&common, kSpoolFolderCapacity, nullptr)) {
        return false;
    }
    // May be null when a caller needs only the path, as MoveSpoolFiles does for the target folder.
    if (own != nullptr) {
        *own = *folder != common;
    }
    return true;
}

// True tells the caller to pass over this file; the path has then been logged, so the caller needs
// no message of its own.
bool IsJobPathTooLong(const std::string& path) {
    if (path.size() < kMaxJobPathChars) {
        return false;
    }
    QVLOG(VessikQueue, Warn,
          "**** Fully qualified path for job file %s is too long, job will not be moved to new temp folder ****\n",
          path.c_str());
    return true;
}

// Deletes the spool files of a deleted queue: every "*.PS" file of its own
// folder; in the common folder only the files of the jobs it held.
void DeleteSpoolFiles(const WString& queueName, const std::vector<std::string>& jobFiles) {
    std::string folder;
    bool own = false;
    if (!GetQueueSpoolFolder(queueName, &folder, &own)) {
        QVLOG(VessikQueue, Warn,
              "Failed to retrieve temporary path for print queue %s - couldn't delete all persisted jobs.\n",
              Utf16ToUtf8(queueName).c_str());
        return;
    }
    std::vector<std::string> paths;
    // An own folder is read from disk, so spool files that no job in memory refers to are found as
    // well.
    if (own) {
        std::vector<std::string> names;
        (void)ListFolderFiles(folder, &names);
        for (const std::string& name : names) {
            if (IsSpoolFileName(name)) {
                paths.push_back(folder + name);
            }
        }
    } else {
        // The list was collected by GetJobFiles while the queue still existed, because its jobs
        // are gone by the time this runs.
        paths = jobFiles;
    }
    for (const std::string& path : paths) {
        if (IsJobPathTooLong(path)) {
            continue;
        }
        // A file that cannot be deleted is logged and the loop goes on, so one failure does not
        // leave the rest behind.
        const DWORD error = DeletePath(path);
        if (error != ERROR_SUCCESS) {
            QVLOG(VessikQueue, Warn, "failed to delete job file %s (%lu)\n", path.c_str(),
                  static_cast<unsigned long>(error));
        }
    }
}

// The words used in the status summary. The default covers eQueueStatus_Suspended along with every
// value not named above it.
const char* StatusWord(LONG status) {
    switch (status) {
    case eQueueStatus_Processing: return "processing";
    case eQueueStatus_Idle: return "idle";
    case eQueueStatus_HadErrors: return "had errors";
    default: return "suspended administratively";
    }
}

}  // namespace

// Turns each '.' and ':' into '_', so "Lab:2.1" becomes "Lab_2_1". Different requests can end in
// one name, as "a.b" and "a:b" do, so callers must convert first and look for a clash afterwards.
// Adding and renaming both go through here.
WString QueueNameForAdd(const WString& requested) {
    WString name = requested;
    for (char16_t& c : name) {
        if (c == u'.' || c == u':') {
            c = u'_';
        }
    }
    return name;
}

// ---- adding ----

LONG vessik_queue::AddQueue(const QueueDefinition& requested, bool persistent, bool makeUnique, WString* made) {
    // Works on a copy, since the stored name can differ from the requested one; the caller learns
    // the final name through `made`.
    QueueDefinition d = requested;
    d.mName = QueueNameForAdd(requested.mName);
    d.mHasOutput = true;
    QueueListState& state = GetQueueListState();
    // Held from the name check until the queue is in the list, so two adds cannot both find the
    // same name free.
    std::unique_lock<std::recursive_mutex> lock(state.mLock);
    if (QueueNameExists(d.mName)) {
        if (!makeUnique) {
            return eAddQueue_NameInUse;
        }
        WString candidate;
        // Counting starts at 2 because the existing queue counts as the first: if "Lab" is taken,
        // "Lab (2)" is tried, then "Lab (3)".
        for (unsigned n = 2;; ++n) {
            const WString suffix = Utf8ToUtf16(FormatA(" (%u)", n));
            // The base name gives way and the number stays whole: a 31-unit name with " (10)"
            // keeps its first 26 units. The cut is made anew for each number, because the suffix
            // grows.
            candidate = CutToUnits(d.mName, kMaxUniqueQueueNameChars - suffix.size()) + suffix;
            if (!QueueNameExists(candidate)) {
                break;
            }
        }
        d.mName = candidate;
    }
    // The definition is stored before the queue is made, so a failed write leaves neither a new
    // queue nor an announcement.
    if (persistent && !WriteQueueDefinition(d)) {
        return eAddQueue_NotStored;
    }
    CreateAndInitializeQueue(persistent, d);
    // Released before the announcement, so this call does not hold the queue list while the change
    // is passed on.
    lock.unlock();
    QVLOG(VessikQueue, Info, "added queue '%s'\n", Utf16ToUtf8(d.mName).c_str());
    AnnounceQueueChange(eQueueChange_Added, d.mName);
    if (made != nullptr) {
        *made = d.mName;
    }
    return eAddQueue_Added;
}

// Collects the spool paths of the waiting jobs and of the one being printed. Jobs without a spool
// file add nothing.
std::vector<std::string> vessik_queue::GetJobFiles() {
    std::vector<std::string> paths;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    for (const auto& job : mJobs) {
        if (SpoolFile* file = job->GetSpoolFile()) {
            paths.push_back(file->Path());
        }
    }
    // Processing takes the current job out of mJobs, so the loop above cannot have seen it.
    if (mCurrentJob != nullptr && mCurrentJob->GetSpoolFile() != nullptr) {
        paths.push_back(mCurrentJob->GetSpoolFile()->Path());
    }
    return paths;
}

// Takes a copy of the settings that can be stored or written out after the locks are released. The
// list lock comes before the queue lock, as in modify_settings and modify_name; taking them in the
// opposite order could deadlock with those. Both are needed because the name and location change
// under both.
QueueDefinition vessik_queue::GetDefinition() const {
    QueueDefinition d;
    std::lock_guard<std::recursive_mutex> listLock(GetQueueListState().mLock);
    std::lock_guard<std::recursive_mutex> lock(mLock);
    d.mName = mName;
    d.mServerPPDOnly = mServerPPDOnly;
    d.mPublishable = mPublishable;
    d.mPPDPath = mPPDPath;
    d.mHasOutput = true;
    d.mOutput = mOutput;
    d.mConfig = mOutputConfig;
    d.mValidator = mValidatorConfig;
    d.mDescription = mDescription;
    d.mLocation = mLocation;
    return d;
}

// A queue that is not persistent has nothing to store and counts as a success, so false means that
// a registry write failed.
bool vessik_queue::StoreDefinition() const {
    if (!mPersistent) {
        return true;
    }
    if (!WriteQueueDefinition(GetDefinition())) {
        QVLOG(VessikQueue, Error, "failed to update print queue registry item\n");
        return false;
    }
    return true;
}

// ---- changing ----

void vessik_queue::modify_settings(const QueueDefinition& d) {
    // Noted before any change, so that the end of the method can tell whether the queue appeared
    // or disappeared for Bonjour.
    const bool wasAdvertised = IsPublishableOverBonjour();
    QueueListState& state = GetQueueListState();
    {
        std::lock_guard<std::recursive_mutex> listLock(state.mLock);
        std::lock_guard<std::recursive_mutex> lock(mLock);
        mPublishable = d.mPublishable;
        mServerPPDOnly = d.mServerPPDOnly;
        mDescription = d.mDescription;
        // The list is a set ordered by location and then name. The queue leaves it while its old
        // location still holds and returns with the new one; changing the location in place would
        // break the order, and later searches or erasures could miss the queue.
        state.mQueues.erase(this);
        mLocation = d.mLocation;
        state.mQueues.insert(this);
    }
    if (d.mPPDPath != mPPDPath) {
        QVLOG(VessikQueue, Info, "vessik_queue::modify_settings() for queue '%s', changing PPD path '%s' to '%s'\n",
              Utf16ToUtf8(mName).c_str(), Utf16ToUtf8(mPPDPath).c_str(), Utf16ToUtf8(d.mPPDPath).c_str());
        {
            // SendPPDForks holds this lock while it reads and sends, so the path changes only
            // between transfers. The lock is dropped again before CheckPPDFile is called.
            std::lock_guard<std::mutex> lock(mPPDLock);
            mPPDPath = d.mPPDPath;
            mPPDReported = false;
        }
        CheckPPDFile();
    }
    // A change in either the output or its configuration calls for a new output method; if neither
    // differs, the present one stays in place.
    if (d.mOutput != mOutput || d.mConfig != mOutputConfig) {
        QVLOG(VessikQueue, Info,
              "vessik_queue::modify_settings() for queue '%s', changing action from '%s' to '%s', and/or changing "
              "congfiguration from '%s' to '%s'\n",
              Utf16ToUtf8(mName).c_str(), Utf16ToUtf8(mOutput).c_str(), Utf16ToUtf8(d.mOutput).c_str(),
              Utf16ToUtf8(mOutputConfig).c_str(), Utf16ToUtf8(d.mConfig).c_str());
        {
            std::lock_guard<std::recursive_mutex> lock(mLock);
            mOutput = d.mOutput;
            mOutputConfig = d.mConfig;
        }
        // A job being printed keeps the method it started with; the old
        // method goes when that job's step lets it go.
        CreateOutputMethodOrSuspend();
    }
    if (d.mValidator != mValidatorConfig) {
        QVLOG(VessikQueue, Info,
              "vessik_queue::modify_settings() for queue '%s', changing validation configuration from '%s' to '%s'\n",
              Utf16ToUtf8(mName).c_str(), Utf16ToUtf8(mValidatorConfig).c_str(), Utf16ToUtf8(d.mValidator).c_str());
        {
            std::lock_guard<std::recursive_mutex> lock(mLock);
            mValidatorConfig = d.mValidator;
        }
        build_validators();
    }
    // Comes after all the changes, because StoreDefinition reads the members and not `d`. The new
    // settings are already in force in memory, whatever the write returns.
    StoreDefinition();
    // Announces an appearance or disappearance only when the state really changed. Turning
    // publishing off on an advertised queue gives a removal and then the settings change; a new
    // description alone gives only the settings change.
    if (wasAdvertised != IsPublishableOverBonjour()) {
        AnnounceQueueChange(IsPublishableOverBonjour() ? eQueueChange_Added : eQueueChange_Removed, mName);
    }
    AnnounceQueueChange(eQueueChange_SettingsChanged, mName);
}

// ---- renaming ----

const char16_t* vessik_queue::RenameQueueByName(const WString& oldName, const WString& requestedName) {
    // Converted before the search below, so the clash check sees the name that will really be
    // used.
    const WString newName = QueueNameForAdd(requestedName);
    QueueListState& state = GetQueueListState();
    // Covers the search and the rename together; otherwise an add could take the new name in
    // between.
    std::unique_lock<std::recursive_mutex> lock(state.mLock);
    // The queue found comes with a reference, and each way out below must give it back with
    // Release.
    vessik_queue* queue = FindQueueByName(oldName);
    if (queue == nullptr) {
        return kQueueDoesNotExistText;
    }
    // Another queue of the new name refuses; the queue's own name in
    // another letter case does not.
    vessik_queue* other = FindQueueByName(newName);
    // This second reference is given back at once, since the pointer is then only compared.
    // Renaming "Lab" to "LAB" finds the queue itself and goes on.
    if (other != nullptr) {
        other->Release();
        if (other != queue) {
            queue->Release();
            return kQueueNewNameExistsText;
        }
    }
    // An empty name gets the same answer as a name in use.
    if (newName.empty()) {
        queue->Release();
        return kQueueNewNameExistsText;
    }
    // Copied now because modify_name overwrites the member, and the announcement needs both names.
    const WString previous = queue->mName;
    queue->modify_name(newName);
    lock.unlock();
    queue->Release();
    AnnounceQueueChange(eQueueChange_Renamed, newName, previous);
    // Null means success; a refusal returns the text that gives the reason.
    return nullptr;
}

void vessik_queue::modify_name(const WString& newName) {
    // The reload of the spooled jobs reads the old folder by the old name:
    // it finishes first.
    if (!WaitForReload(kReloadWaitMs)) {
        QVLOG(VessikQueue, Warn, "the reload of queue '%s' is still running; renaming it anyway\n",
              Utf16ToUtf8(mName).c_str());
    }
    QueueListState& state = GetQueueListState();
    // RenameQueueByName already holds this lock; taking it again works because it is recursive.
    std::lock_guard<std::recursive_mutex> listLock(state.mLock);
    const WString oldName = mName;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        // The name is part of the list's order, so the queue has to be out of the set while it
        // changes.
        state.mQueues.erase(this);
        mName = newName;
        state.mQueues.insert(this);
    }
    if (mPersistent) {
        RenameQueueValue(oldName, newName);
    }
    // Must follow the change of name: the old folder comes from the argument, but the new one is
    // worked out from mName.
    MoveSpoolFiles(oldName);
    QVLOG(VessikQueue, Info, "renamed queue '%s' to '%s'\n", Utf16ToUtf8(oldName).c_str(),
          Utf16ToUtf8(newName).c_str());
}

void vessik_queue::MoveSpoolFiles(const WString& oldName) {
    std::string from;
    std::string to;
    bool fromOwn = false;
    // Both folders must be known before anything moves, so a failure here leaves every file where
    // it was.
    if (!GetQueueSpoolFolder(oldName, &from, &fromOwn) || !GetQueueSpoolFolder(mName, &to, nullptr)) {
        QVLOG(VessikQueue, Warn,
              "Failed to retrieve temporary path for print queue '%s' (either old or new path) - any persisted "
              "print jobs won't make it to the renamed queue.\n",
              Utf16ToUtf8(mName).c_str());
        return;
    }
    // Happens when neither name has a folder of its own: the files already lie in the common
    // folder.
    if (from == to) {
        return;
    }
    // Under the queue lock: the waiting jobs learn where their files went
    // before processing can take one; the job being printed keeps its
    // file where it is and deletes it there when done.
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // Maps each old path to the spool file object of its waiting job, so that the object can be
    // told its new path after the move.
    std::map<std::string, SpoolFile*> waiting;
    for (const auto& job : mJobs) {
        if (SpoolFile* file = job->GetSpoolFile()) {
            waiting[file->Path()] = file;
        }
    }
    // From its own folder the queue takes every spool file; from the
    // common folder only those of its own jobs, never another queue's.
    std::vector<std::string> names;
    if (fromOwn) {
        (void)ListFolderFiles(from, &names);
    } else {
        for (const auto& entry : waiting) {
            const std::string& path = entry.first;
            // Accepts only files lying directly in the folder. With "/spool/" as the folder,
            // "/spool/7.ps" gives "7.ps", while "/spool/lab/7.ps" is passed over because another
            // '/' follows.
            if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
                path.find('/', from.size()) == std::string::npos) {
                names.push_back(path.substr(from.size()));
            }
        }
    }
    // Empty when no job with a spool file is printing; it then matches no source, as each source
    // has a file name.
    const std::string current =
        mCurrentJob != nullptr && mCurrentJob->GetSpoolFile() != nullptr ? mCurrentJob->GetSpoolFile()->Path() : "";
    for (const std::string& name : names) {
        // Checked between files, so a stopping queue ends the loop without breaking off a single
        // move.
        if (mStopping) {
            break;
        }
        const std::string source = from + name;
        const std::string target = to + name;
        // Both ends are checked, since a short source path can become too long in a folder with a
        // longer name.
        if (!IsSpoolFileName(name) || source == current || IsJobPathTooLong(source) || IsJobPathTooLong(target)) {
            continue;
        }
        const DWORD error = RenamePath(source, target);
        if (error != ERROR_SUCCESS) {
            QVLOG(VessikQueue, Warn, "failed to move job file %s (%lu)\n", source.c_str(),
                  static_cast<unsigned long>(error));
            // The job's path is left as it was, so it still points to where the file lies.
            continue;
        }
        // A file from the queue's own folder may belong to no waiting job; it moves, and there is
        // no path to update.
        const auto found = waiting.find(source);
        if (found != waiting.end()) {
            found->second->SetPath(target);
        }
    }
}

// ---- deleting ----

void vessik_queue::DeleteQueueByName(const WString& name) {
    // One delete at a time: two for one queue must not both destroy it.
    static std::mutex sDeleteLock;
    std::lock_guard<std::mutex> deleting(sDeleteLock);
    vessik_queue* queue = FindQueueByName(name);
    if (queue == nullptr) {
        return;
    }
    // Everything needed after the queue is destroyed is copied out first: the persistence flag,
    // the name as stored and the spool paths.
    const bool persistent = queue->mPersistent;
    const WString actual = queue->mName;
    const std::vector<std::string> jobFiles = queue->GetJobFiles();
    AnnounceQueueChange(eQueueChange_Removed, actual);
    // The reference from the search is given back before the delete, as the object must not be
    // used after it.
    queue->Release();
    delete queue;
    HKEY raw = nullptr;
    LONG error = 0;
    if (OpenQueuesKey(false, KEY_ALL_ACCESS, &raw, &error)) {
        StRegistryKey key(raw);
        // Tried for every queue, but a failure is logged only for a persistent one, since a
        // temporary queue normally has no value to delete.
        if (RegDeleteValueW(key.Get(), actual.c_str()) != ERROR_SUCCESS && persistent) {
            QVLOG(VessikQueue, Error, "failed to delete print queue from registry\n");
        }
    } else if (persistent) {
        QVLOG(VessikQueue, Error, "failed to delete print queue from registry\n");
    }
    // Destroying a queue closes its jobs without deleting them, so their files have to be removed
    // separately, after the queue is gone.
    DeleteSpoolFiles(actual, jobFiles);
    QVLOG(VessikQueue, Info, "deleted queue '%s'\n", Utf16ToUtf8(actual).c_str());
}

// ---- suspending and resuming ----

void vessik_queue::SuspendQueue() {
    // A direct-print queue is left unchanged by a suspend request.
    if (IsDirectPrint()) {
        return;
    }
    // Keeps process_queue from taking another job; a job already printing runs to its end.
    mSuspended = true;
    mHadErrors = false;
    SetQueueOffline();
}

void vessik_queue::ResumeQueue() {
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        // Without an output method there is nothing to print with, so the queue keeps its present
        // state.
        if (!mOutputMethod) {
            return;
        }
    }
    mHadErrors = false;
    // Cleared before StartProcessing, because a step that still saw the flag would take no job.
    mSuspended = false;
    SetQueueOnline();
    StartProcessing();
}

void vessik_queue::RebuildValidatorsOnAllQueues() {
    QueueListState& state = GetQueueListState();
    // Held through the loop so that no queue joins or leaves the set while it is being walked.
    std::lock_guard<std::recursive_mutex> lock(state.mLock);
    for (vessik_queue* queue : state.mQueues) {
        queue->build_validators();
    }
}

// ---- records ----

void vessik_queue::GetQueueStatusSummary(WString* text) {
    unsigned counts[4] = {};  // processing, idle, had errors, suspended
    {
        QueueListState& state = GetQueueListState();
        std::lock_guard<std::recursive_mutex> lock(state.mLock);
        for (vessik_queue* queue : state.mQueues) {
            switch (queue->GetStatus()) {
            case eQueueStatus_Processing: ++counts[0]; break;
            case eQueueStatus_Idle: ++counts[1]; break;
            case eQueueStatus_HadErrors: ++counts[2]; break;
            case eQueueStatus_Suspended: ++counts[3]; break;
            default: break;
            }
        }
    }
    // Must stay in the same order as the counts above, because the loop below uses one index for
    // both.
    static constexpr LONG kOrder[4] = {eQueueStatus_Processing, eQueueStatus_Idle, eQueueStatus_HadErrors,
                                       eQueueStatus_Suspended};
    std::string out = "Print queue status: ";
    if (counts[0] + counts[1] + counts[2] + counts[3] == 0) {
        out += "No queues defined. ";
    }
    // States with no queues are left out, and a single queue gets its own wording. Counts of 1, 3,
    // 0 and 0 give "1 queue processing. 3 queues idle. ".
    for (int i = 0; i < 4; ++i) {
        if (counts[i] == 1) {
            out += FormatA("1 queue %s. ", StatusWord(kOrder[i]));
        } else if (counts[i] > 1) {
            out += FormatA("%u queues %s. ", counts[i], StatusWord(kOrder[i]));
        }
    }
    out += " See the 'Print Queues' window for more information.";
    *text = Utf8ToUtf16(out);
}

bool vessik_queue::WriteQueueList(AdminPipe& pipe) {
    struct Record {
        WString mName, mDescription, mLocation;
        BYTE mStatus;
        DWORD mJobs;
    };
    std::vector<Record> records;
    {
        QueueListState& state = GetQueueListState();
        std::lock_guard<std::recursive_mutex> lock(state.mLock);
        for (vessik_queue* queue : state.mQueues) {
            std::lock_guard<std::recursive_mutex> queueLock(queue->mLock);
            // Direct printing takes precedence over the ordinary status. The job count written
            // with it covers the waiting jobs only, since the current one is not in mJobs.
            const BYTE status =
                queue->IsDirectPrint() ? BYTE{eQueueStatus_DirectPrint} : static_cast<BYTE>(queue->GetStatus());
            records.push_back(
                {queue->mName, queue->mDescription, queue->mLocation, status, static_cast<DWORD>(queue->mJobs.size())});
        }
    }
    // Written after the lock: a slow administrator does not hold up the queues.
    for (const Record& r : records) {
        // Each record starts with a 32-bit zero, which tells the reader that a queue follows and
        // not the end marker.
        if (!WriteBEUInt32ToHandle(pipe, 0) || !WriteWStringToHandle(pipe, r.mName) ||
            !WriteUInt8ToHandle(pipe, r.mStatus) || !WriteBEUInt32ToHandle(pipe, r.mJobs) ||
            !WriteWStringToHandle(pipe, r.mDescription) || !WriteWStringToHandle(pipe, r.mLocation)) {
            return false;
        }
    }
    // Stands where the zero of another record would be and ends the list. An empty list consists
    // of this marker alone.
    return WriteBEUInt32ToHandle(pipe, 0xFFFFFFFF);
}

// The fields carry no tags, so the reader relies on this order. The chain stops at the first
// failed write, and no lock is held while writing because the values come from a copy.
bool vessik_queue::WriteSettings(AdminPipe& pipe) {
    const QueueDefinition d = GetDefinition();
    return WriteUInt8ToHandle(pipe, d.mServerPPDOnly ? 1 : 0) && WriteUInt8ToHandle(pipe, d.mPublishable ? 1 : 0) &&
           WriteWStringToHandle(pipe, d.mPPDPath) && WriteWStringToHandle(pipe, d.mOutput) &&
           WriteWStringToHandle(pipe, d.mConfig) && WriteWStringToHandle(pipe, d.mValidator) &&
           WriteWStringToHandle(pipe, d.mDescription) && WriteWStringToHandle(pipe, d.mLocation);
}

bool vessik_queue::WriteQueueStatus(AdminPipe& pipe) {
    if (!WriteUInt8ToHandle(pipe, mSuspended ? 1 : 0)) {
        return false;
    }
    WString title;
    DWORD id = 0;
    BYTE progress = 0;
    {
        // The job's details are copied while the lock keeps it current; processing clears
        // mCurrentJob under this lock before it lets a job go.
        std::lock_guard<std::recursive_mutex> lock(mLock);
        if (mCurrentJob != nullptr) {
            mCurrentJob->GetTitle(&title);
            id = mCurrentJob->GetJobID();
            progress = mProgress.load();
        }
    }
    // An empty title tells the reader that no active job follows, so the number and progress are
    // not sent.
    if (title.empty()) {
        return WriteWStringToHandle(pipe, WString());
    }
    return WriteWStringToHandle(pipe, title) && WriteBEUInt32ToHandle(pipe, id) && WriteUInt8ToHandle(pipe, progress);
}

bool vessik_queue::WriteJobList(AdminPipe& pipe) {
    struct Record {
        DWORD mId;
        // Sent in index order, so the numbering below fixes the format: title, user, computer,
        // address, received time, size, pages, status.
        WString mTexts[8];
    };
    std::vector<Record> records;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        // Covers the waiting jobs; the one being printed is reported by WriteQueueStatus.
        for (const auto& job : mJobs) {
            Record r;
            r.mId = job->GetJobID();
            job->GetTitle(&r.mTexts[0]);
            job->GetUser(&r.mTexts[1]);
            job->GetComputerName(&r.mTexts[2]);
            job->GetAddressString(&r.mTexts[3]);
            job->GetReceivedString(&r.mTexts[4]);
            job->GetSizeString(&r.mTexts[5]);
            job->GetPageCountString(&r.mTexts[6]);
            r.mTexts[7] = job->GetStatusString();
            records.push_back(std::move(r));
        }
    }
    for (const Record& r : records) {
        if (!WriteBEUInt32ToHandle(pipe, 0) || !WriteBEUInt32ToHandle(pipe, r.mId)) {
            return false;
        }
        for (const WString& text : r.mTexts) {
            if (!WriteWStringToHandle(pipe, text)) {
                return false;
            }
        }
    }
    // This list ends with 0x0FFFFFFF, where the queue list ends with 0xFFFFFFFF, so a reader must
    // look for the marker of the list it asked for.
    return WriteBEUInt32ToHandle(pipe, 0x0FFFFFFF);
}
