// TMSupportedVolume: the marker, the Bonjour service and the per-user quota
// tables of a Time Machine volume (see tm_supported_volume.h).
#include "Service/volumes/tm_supported_volume.h"

#include "Common/StImpersonator.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/services/bonjour_tm_services.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/seam.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <vector>

// Keeps the marker file, the Bonjour advertisement and the per-user usage accounting of a volume
// in step with its Time Machine flag. Bring-up or a change of the flag empties or loads the
// tables, fills the cache from them and queues a measurement of the loaded folders. A backup
// reported for a user goes through measuring, the two tables and the quota file to the user's
// cached total, from which space answers are taken. Table changes hold mTablesLock and cached
// totals mCacheLock, taken in that order, while the slow folder walks run without either.
const char16_t* const kTimeMachineMarkerName = u".com.apple.timemachine.supported";
const char16_t* const kTimeMachineQuotaFileName = u".com.tarnwell.timemachine.quotas";

namespace {

// Windows refuses an open whose share mode does not admit the access others already hold; with all
// three flags a file or folder in use can still be opened.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A quota file larger than this is not one the server wrote.
constexpr std::size_t kMaxQuotaFileBytes = 16u << 20;

// Names in log lines: a right single quotation mark shown as an apostrophe.
std::string Shown(const WString& text) {
    WString copy = text;
    std::replace(copy.begin(), copy.end(), u'\u2019', u'\'');
    return Utf16ToUtf8(copy);
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

class TMSVLogger final : public Logger {
public:
    void log(const char* file, LONG line, const char* text, LONG level) override {
        if (IsDebugLevelEnabled(eDebugCategory_TMSV, level)) {
            LogTMSVWarn("%s (file '%s', line %ld)", text, file, static_cast<long>(line));
        }
    }
};

TMSVLogger& ScopeLogger() {
    static TMSVLogger sLogger;
    return sLogger;
}

// The context of one queued measurement. Its shared pointer keeps the volume object alive until
// the worker is done, even if every other owner has let go of it.
struct MeasureWork {
    std::shared_ptr<TMSupportedVolume> mVolume;
};

struct FolderSizeWalk {
    const TMSupportedVolume* mVolume;
    const WString* mPath;
    UINT64* mSum;
};

}  // namespace

TMSupportedVolume::TMSupportedVolume(bool isTimeMachine, bool useQuota, LONG quotaGB)
    : mIsTimeMachine(isTimeMachine), mUseQuota(useQuota), mQuotaGB(quotaGB) {}

// The identity, name and root are stored first because the marker, the Bonjour call and the quota
// path read them. LoadTables has to run before InitializeCache, which reads the tables, and before
// QueueLoadedFolderMeasurement, which tests the flag it sets. The root handle is borrowed; nothing
// here closes it.
void TMSupportedVolume::Initialization(DWORD logIdentity, const WString& volumeName, HANDLE root,
                                       const WString& rootPath) {
    mLogIdentity = logIdentity;
    mVolumeName = volumeName;
    mRoot = root;
    mRootPath = rootPath;
    // A restart measures everything again: nothing is counted twice.
    UnloadTables();
    // InitializeCache adds to the cached totals instead of setting them, so a total left over
    // would be charged again.
    ClearCache();
    if (!IsTimeMachine()) {
        RemoveSupportedFile();
        return;
    }
    CreateSupportedFile();
    Register();
    if (UsesQuota()) {
        LoadTables();
        InitializeCache();
        QueueLoadedFolderMeasurement();
    }
}

void TMSupportedVolume::SetQuotaSettings(bool useQuota, LONG quotaGB) {
    mUseQuota.store(useQuota);
    mQuotaGB.store(quotaGB);
}

void TMSupportedVolume::SetTMSupportedVolume(bool isTimeMachine) {
    // The exchange stores the new flag and returns the old one in one step, so of two simultaneous
    // calls with the same value only one does the work.
    const bool changed = mIsTimeMachine.exchange(isTimeMachine) != isTimeMachine;
    QVLOG(TMSV, Debug, "(TMSVOL%08lX)::SetTMSupportedVolume. Setting %s.\n", static_cast<unsigned long>(mLogIdentity),
          changed ? "has changed" : "has not change");
    if (!changed) {
        return;
    }
    if (isTimeMachine) {
        CreateSupportedFile();
        LoadTables();
        InitializeCache();
        QueueLoadedFolderMeasurement();
        Register();
    } else {
        // Only the marker is deleted. The quota file stays, so switching the volume back on finds
        // the user-to-folder pairs again.
        RemoveSupportedFile();
        UnloadTables();
        ClearCache();
        Deregister();
    }
}

// Leaves the marker, the tables and the flag alone. Without a root handle the marker methods
// return early until Initialization supplies a new one.
void TMSupportedVolume::Withdraw() {
    if (IsTimeMachine()) {
        Deregister();
    }
    mRoot = INVALID_HANDLE_VALUE;  // the volume closes it next
}

void TMSupportedVolume::Register() {
    Installed<BonjourTMServices>::Get().Bonjour_Register(eBonjourUpdate_AddTMVolume, mVolumeName);
}

void TMSupportedVolume::Deregister() {
    Installed<BonjourTMServices>::Get().Bonjour_Deregister(eBonjourUpdate_RemoveTMVolume, mVolumeName);
}

// ---- the marker ----

void TMSupportedVolume::CreateSupportedFile() {
    const unsigned long vol = mLogIdentity;
    const HANDLE root = mRoot.load();
    if (root == nullptr || root == INVALID_HANDLE_VALUE) {
        return;  // off line: the next bring-up makes it
    }
    HANDLE marker = NTOpenFileRelative(root, kTimeMachineMarkerName, FILE_GENERIC_WRITE, kShareAll, true, false,
                                       false, false, false, __FILE__, __LINE__);
    if (marker == INVALID_HANDLE_VALUE) {
        QVLOG(TMSV, Debug, "(TMSVOL%08lX) - Hidden file does not exit, creating new one.\n", vol);
        // OPEN_ALWAYS also accepts a marker that someone else created between the failed open and
        // this call.
        marker = NTCreateFileRelative(root, kTimeMachineMarkerName, FILE_GENERIC_WRITE, kShareAll, OPEN_ALWAYS, true,
                                      false, false, false, false, false, __FILE__, __LINE__);
    }
    if (marker == INVALID_HANDLE_VALUE) {
        QVLOG(TMSV, Warn, "(TMSVOL%08lX) - Cannot create Time Machine supported hidden file %s, error 0x%x\n", vol,
              Shown(kTimeMachineMarkerName).c_str(), static_cast<unsigned>(GetLastError()));
        return;
    }
    NTCloseHandle(&marker, __FILE__, __LINE__);
}

void TMSupportedVolume::RemoveSupportedFile() {
    const HANDLE root = mRoot.load();
    if (root == nullptr || root == INVALID_HANDLE_VALUE) {
        return;
    }
    if (NTDeleteFileRelative(root, kTimeMachineMarkerName, __FILE__, __LINE__)) {
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        QVLOG(TMSV, Debug,
              "(TMSVOL%08lX) - Cannot remove Time Machine supported file (%s), ERROR_FILE_NOT_FOUND. Ignore.\n",
              static_cast<unsigned long>(mLogIdentity), Shown(kTimeMachineMarkerName).c_str());
    } else {
        QVLOG(TMSV, Warn, "(TMSVOL%08lX) - Cannot remove Time Machine supported file (%s), error 0x%x\n",
              static_cast<unsigned long>(mLogIdentity), Shown(kTimeMachineMarkerName).c_str(),
              static_cast<unsigned>(error));
    }
}

// ---- the quota file ----

WString TMSupportedVolume::QuotaFilePath() const {
    WString path = mRootPath;
    if (path.empty() || !IsSeparator(path.back())) {
        path += u'/';
    }
    return path + kTimeMachineQuotaFileName;
}

// Merges the quota file into the tables. Reading and decoding happen before the lock is taken, so
// disk work does not hold up other users of the tables. A file that is missing, unreadable or of
// another version leaves the tables as they were, which is empty after UnloadTables.
void TMSupportedVolume::LoadTables() {
    const unsigned long vol = mLogIdentity;
    std::vector<BYTE> bytes;
    std::u16string setAside;
    const DWORD error = ReadServerFile(QuotaFilePath(), kMaxQuotaFileBytes, &bytes, &setAside);
    if (!setAside.empty()) {
        QVLOG(TMSV, Warn, "(TMSVOL%08lX) - A file that was not the server's own lay at the quota file's name; it was "
                          "renamed to '%s'.\n",
              vol, Shown(setAside).c_str());
    }
    if (error != ERROR_SUCCESS) {
        if (error == ERROR_FILE_NOT_FOUND) {
            QVLOG(TMSV, Debug, "(TMSVOL%08lX) Cannot find quota file (error 0x%x). Resetting quotas on this volume.\n",
                  vol, static_cast<unsigned>(error));
        } else {
            QVLOG(TMSV, Warn, "(TMSVOL%08lX) Cannot find quota file (error 0x%x). Resetting quotas on this volume.\n",
                  vol, static_cast<unsigned>(error));
        }
        return;
    }
    std::vector<WString> folders;
    std::vector<std::pair<WString, WString>> pairs;
    const eQuotaFileRead read = DecodeQuotaFile(bytes, &folders, &pairs, mLogIdentity);
    if (read == eQuotaFileRead_OtherVersion) {
        return;
    }
    // A file that ends early is reported but not discarded: whatever the decoder put in the two
    // lists is still merged below.
    if (read == eQuotaFileRead_Short) {
        QVLOG(TMSV, Error, "(TMSVOL%08lX)::LoadTables - failed to read mapping tables, error 0x%x\n", vol,
              static_cast<unsigned>(ERROR_HANDLE_EOF));
    }
    std::lock_guard<std::mutex> tables(mTablesLock);
    for (const WString& folder : folders) {
        // emplace does nothing when the folder is already present, so a size recorded since the
        // tables were emptied is neither reset to 0 nor marked for measuring again.
        if (mFolderSizes.emplace(folder, 0).second) {
            mUnmeasured.insert(folder);
        }
    }
    for (const auto& pair : pairs) {
        const WString& folder = pair.second;
        // The table holds several entries per user and would accept the same pair twice.
        // GetTotalSizeUsed would then count the folder twice: 10 GB would cost the user 20 GB.
        auto [first, last] = mUserFolders.equal_range(pair.first);
        if (std::none_of(first, last, [&folder](const auto& entry) { return entry.second == folder; })) {
            mUserFolders.emplace(pair.first, folder);
        }
    }
    mAnyUnmeasured.store(!mUnmeasured.empty());
    if (read == eQuotaFileRead_Done) {
        QVLOG(TMSV, Debug, "(TMSVOL%08lX)::LoadTables - Done reading data.\n", vol);
    }
}

// Encodes both tables whole and replaces the file. The caller's lock keeps the tables still
// meanwhile and keeps two writers from replacing the file out of order. A failed write is only
// logged; the tables in memory stay in use, and a later call writes them in full again.
void TMSupportedVolume::PersistTables() {
    const unsigned long vol = mLogIdentity;
    const std::vector<BYTE> bytes = EncodeQuotaFile(mFolderSizes, mUserFolders, mLogIdentity);
    std::u16string setAside;
    const DWORD error = ReplaceServerFile(QuotaFilePath(), bytes.data(), bytes.size(), &setAside);
    if (!setAside.empty()) {
        QVLOG(TMSV, Warn, "(TMSVOL%08lX) - A file that was not the server's own lay at the quota file's name; it was "
                          "renamed to '%s'.\n",
              vol, Shown(setAside).c_str());
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(TMSV, Error, "(TMSVOL%08lX)::PersistTables - failed to write mapping tables, error 0x%x\n", vol,
              static_cast<unsigned>(error));
        return;
    }
    QVLOG(TMSV, Debug, "(TMSVOL%08lX)::PersistTables - Done.\n", vol);
}

// ---- tables and cache ----

void TMSupportedVolume::UnloadTables() {
    std::lock_guard<std::mutex> tables(mTablesLock);
    // Raised under the same lock that guards the emptying. A measurement that chose its folders
    // earlier sees a different number when it comes back and drops its results.
    mGeneration.fetch_add(1);
    mFolderSizes.clear();
    mUserFolders.clear();
    mUnmeasured.clear();
    mAnyUnmeasured.store(false);
}

void TMSupportedVolume::ClearCache() {
    std::lock_guard<std::mutex> cache(mCacheLock);
    mCache.clear();
}

void TMSupportedVolume::InitializeCache() {
    std::lock_guard<std::mutex> tables(mTablesLock);
    for (const auto& [user, folder] : mUserFolders) {
        const auto found = mFolderSizes.find(folder);
        if (found == mFolderSizes.end()) {
            QVLOG(TMSV, Warn, "(TMSVOL%08lX) - Cannot find s size used for folder %s, user %s.\n",
                  static_cast<unsigned long>(mLogIdentity), Shown(folder).c_str(), Shown(user).c_str());
            continue;
        }
        std::lock_guard<std::mutex> cache(mCacheLock);
        // A new user starts at 0 and each further folder is added: 10 GB and 30 GB give 40 GB.
        mCache[user] += found->second;
    }
}

void TMSupportedVolume::UpdateCacheTable(const WString& user, UINT64 bytes) {
    std::lock_guard<std::mutex> cache(mCacheLock);
    mCache[user] = bytes;
}

bool TMSupportedVolume::GetCachedUsage(const WString& user, UINT64* bytes) const {
    std::lock_guard<std::mutex> cache(mCacheLock);
    const auto found = mCache.find(user);
    if (found == mCache.end()) {
        return false;
    }
    *bytes = found->second;
    return true;
}

// Records the folder as the user's with its newly measured size. True means the pair is new, which
// tells the caller to write the quota file. The caller must hold mTablesLock. A former owner's
// cached total is corrected here, while the new owner's is left to the caller, which recomputes
// it.
bool TMSupportedVolume::UpdateMapTables(const WString& user, const WString& folder, UINT64 size) {
    const unsigned long vol = mLogIdentity;
    bool newPair = false;
    auto [first, last] = mUserFolders.equal_range(user);
    if (std::none_of(first, last, [&folder](const auto& entry) { return entry.second == folder; })) {
        // The table is keyed by user, so finding a folder's owner takes a scan. The erase below
        // invalidates the iterator, which is why the loop ends with a break right after it.
        for (auto entry = mUserFolders.begin(); entry != mUserFolders.end(); ++entry) {
            if (entry->second != folder || entry->first == user) {
                continue;
            }
            // The folder changed hands: the old user no longer pays for it.
            const WString oldUser = entry->first;
            QVLOG(TMSV, Debug, "(TMSVOL%08lX) - Swapping TM user %s to %s for backup folder path %s.\n", vol,
                  Shown(oldUser).c_str(), Shown(user).c_str(), Shown(folder).c_str());
            mUserFolders.erase(entry);
            std::lock_guard<std::mutex> cache(mCacheLock);
            const auto cached = mCache.find(oldUser);
            if (mUserFolders.count(oldUser) == 0) {
                mCache.erase(oldUser);
                QVLOG(TMSV, Debug, "(TMSVOL%08lX)::UpdateMapTables - Old user %s dropped off from the mapping tables.\n",
                      vol, Shown(oldUser).c_str());
            } else if (cached != mCache.end()) {
                const auto previous = mFolderSizes.find(folder);
                // The old user was charged the recorded size, not the new one, so the recorded
                // size is given back. With a cached total of 30 GB, a recorded 10 GB and a new
                // measurement of 12 GB, the old user drops to 20 GB.
                const UINT64 owed = previous != mFolderSizes.end() ? previous->second : size;
                // The minimum keeps the unsigned subtraction from wrapping: 5 GB less 8 GB becomes
                // 0, not a huge number.
                cached->second -= std::min(cached->second, owed);
                QVLOG(TMSV, Debug, "(TMSVOL%08lX)::UpdateMapTables - User %s now uses %llu.\n", vol,
                      Shown(oldUser).c_str(), static_cast<unsigned long long>(cached->second));
            } else {
                QVLOG(TMSV, Warn, "(TMSVOL%08lX)::UpdateMapTables - Cannot find user %s in cache. Strange!\n", vol,
                      Shown(oldUser).c_str());
            }
            break;
        }
        mUserFolders.emplace(user, folder);
        newPair = true;
    }
    // Must follow the change of owner above, which still needs the old size.
    mFolderSizes[folder] = size;
    // With the folder out of the set, a slower measurement running elsewhere skips it instead of
    // overwriting this newer size.
    mUnmeasured.erase(folder);
    mAnyUnmeasured.store(!mUnmeasured.empty());
    return newPair;
}

// Unmeasured folders count as 0 here, which is why UpdateTMSupportedVolumeMap measures them first.
// An unknown user gives 0, and a folder without a size is logged and left out.
UINT64 TMSupportedVolume::GetTotalSizeUsed(const WString& user) {
    UINT64 total = 0;
    auto [first, last] = mUserFolders.equal_range(user);
    for (auto entry = first; entry != last; ++entry) {
        const auto found = mFolderSizes.find(entry->second);
        if (found == mFolderSizes.end()) {
            QVLOG(TMSV, Warn, "(TMSVOL%08lX)::GetTotalSizeUsed - Error looking up folder %s for user %s\n",
                  static_cast<unsigned long>(mLogIdentity), Shown(entry->second).c_str(), Shown(user).c_str());
            continue;
        }
        total += found->second;
    }
    return total;
}

// ---- measuring ----

namespace {

// NTEnumerateDirectory calls this for an entry with the walk of the folder as context. Each branch
// returns true so that the enumeration goes on, even past a subfolder that cannot be opened.
bool AddEntrySize(void* context, const FILE_BOTH_DIR_INFORMATION* entry) {
    FolderSizeWalk& walk = *static_cast<FolderSizeWalk*>(context);
    const ULONG attributes = entry->FileAttributes;
    // Tested before the directory flag, so a hidden folder or a link is dropped with everything
    // below it.
    if ((attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return true;  // hidden items are not the backup's; links lead elsewhere
    }
    // FileNameLength counts bytes and the name need not be terminated: 24 bytes are 12 UTF-16
    // units.
    const WString name(entry->FileName, entry->FileNameLength / sizeof(char16_t));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        walk.mVolume->GetFolderSize(*walk.mPath + u"/" + name, walk.mSum);
    } else if (entry->EndOfFile > 0) {
        *walk.mSum += static_cast<UINT64>(entry->EndOfFile);
    }
    return true;
}

}  // namespace

// Adds to *sum instead of setting it, so the first caller must start it at 0, and nested calls
// share one total. Only a failure to open the folder itself gives false; a subfolder that cannot
// be opened is logged and adds nothing. One directory handle stays open for each level of nesting.
bool TMSupportedVolume::GetFolderSize(const WString& folder, UINT64* sum) const {
    // Opened as a path beneath the volume: no link is followed and no other
    // file system is entered on the way.
    HANDLE handle = NTOpenFileRelative(nullptr, folder, FILE_GENERIC_READ, kShareAll, true, false, false, false, false,
                                       __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE) {
        QVLOG(TMSV, Warn, "(TMSVOL%08lX) GetFolderSize - Cannot perform FindFirst on path %s, error 0x%x.\n",
              static_cast<unsigned long>(mLogIdentity), Shown(folder).c_str(), static_cast<unsigned>(GetLastError()));
        return false;
    }
    FolderSizeWalk walk{this, &folder, sum};
    NTEnumerateDirectory(handle, &AddEntrySize, &walk, __FILE__, __LINE__);
    NTCloseHandle(&handle, __FILE__, __LINE__);
    return true;
}

bool TMSupportedVolume::MeasureFolder(const WString& folder, UINT64* sum) const {
    // Measured as the service: what a user may not list of the user's own
    // backup still counts.
    StImpersonator asService(ScopeLogger(), __FILE__, __LINE__);
    if (asService.RevertFailed()) {
        return false;
    }
    return GetFolderSize(folder, sum);
}

// The user's loaded folders are measured first because the new total is a sum over all of them:
// with a loaded folder of 40 GB still at 0 and this one at 10 GB, the user would appear to use 10
// GB instead of 50. If the folder cannot be measured, nothing is recorded.
void TMSupportedVolume::UpdateTMSupportedVolumeMap(const WString& user, const WString& folder) {
    MeasureUnmeasuredFolders(&user);
    UINT64 sum = 0;
    if (!MeasureFolder(folder, &sum)) {
        return;
    }
    std::lock_guard<std::mutex> tables(mTablesLock);
    if (UpdateMapTables(user, folder, sum)) {
        PersistTables();
    }
    UpdateCacheTable(user, GetTotalSizeUsed(user));
}

// Works in three steps: choose the folders under the lock, measure them without it, store the
// sizes under it again. A null user means every unmeasured folder, as the pool worker asks. Two
// threads may measure the same folder at once; the first to take it out of mUnmeasured stores its
// size and the other's is ignored.
void TMSupportedVolume::MeasureUnmeasuredFolders(const WString* user) {
    if (!mAnyUnmeasured.load()) {
        return;
    }
    std::vector<WString> folders;
    UINT64 generation = 0;
    {
        std::lock_guard<std::mutex> tables(mTablesLock);
        generation = mGeneration.load();
        if (user != nullptr) {
            auto [first, last] = mUserFolders.equal_range(*user);
            for (auto entry = first; entry != last; ++entry) {
                if (mUnmeasured.count(entry->second) != 0) {
                    folders.push_back(entry->second);
                }
            }
        } else {
            folders.assign(mUnmeasured.begin(), mUnmeasured.end());
        }
    }
    std::vector<std::pair<WString, UINT64>> sizes;
    for (const WString& folder : folders) {
        UINT64 sum = 0;
        // A folder that cannot be listed stays at 0 and is not tried again.
        MeasureFolder(folder, &sum);
        sizes.emplace_back(folder, sum);
    }
    std::lock_guard<std::mutex> tables(mTablesLock);
    if (mGeneration.load() != generation) {
        return;  // the tables were emptied meanwhile
    }
    std::set<WString> users;
    for (const auto& [folder, sum] : sizes) {
        if (mUnmeasured.erase(folder) == 0) {
            continue;  // measured meanwhile by a newer measurement
        }
        mFolderSizes[folder] = sum;
        for (const auto& [owner, owned] : mUserFolders) {
            if (owned == folder) {
                users.insert(owner);
            }
        }
    }
    mAnyUnmeasured.store(!mUnmeasured.empty());
    for (const WString& owner : users) {
        UpdateCacheTable(owner, GetTotalSizeUsed(owner));
    }
}

void TMSupportedVolume::QueueLoadedFolderMeasurement() {
    if (!mAnyUnmeasured.load()) {
        return;
    }
    CThreadPool* pool = CThreadPool::sMasterThreadPool;
    auto work = std::make_unique<MeasureWork>();
    work->mVolume = shared_from_this();
    // Raised before queueing, because the worker may finish before QueueWorkItem returns; raised
    // later, the counter could drop to -1.
    mMeasuring.fetch_add(1);
    if (pool != nullptr && pool->QueueWorkItem(&MeasureOnWorker, work.get())) {
        work.release();  // the work item frees it
        return;
    }
    // Without a pool the first space answers measure what they need.
    mMeasuring.fetch_sub(1);
}

// The pool's OVERLAPPED parameter carries a MeasureWork pointer here and must not be read as an
// OVERLAPPED. This function takes ownership and frees it on return.
void TMSupportedVolume::MeasureOnWorker(DWORD, DWORD, OVERLAPPED* context) {
    std::unique_ptr<MeasureWork> work(reinterpret_cast<MeasureWork*>(context));
    work->mVolume->MeasureUnmeasuredFolders(nullptr);
    work->mVolume->mMeasuring.fetch_sub(1);
}

UINT64 TMSupportedVolume::GetAvailableSpace(const WString* user) {
    // A negative setting counts as 0. The value is widened to 64 bits before the shift turns GB
    // into bytes: 500 becomes 536870912000.
    const UINT64 quota = static_cast<UINT64>(std::max<LONG>(GetQuotaGB(), 0)) << 30;
    if (user == nullptr) {
        return quota;
    }
    MeasureUnmeasuredFolders(user);
    // Taken only after the measuring, which locks this mutex itself; holding it earlier would
    // deadlock.
    std::lock_guard<std::mutex> cache(mCacheLock);
    const auto found = mCache.find(*user);
    if (found == mCache.end()) {
        QVLOG(TMSV, Debug,
              "(TMSVOL%08lX)::GetAvailableSpace - Cannot find user %s in cache, use configured quota %u GB\n",
              static_cast<unsigned long>(mLogIdentity), Shown(*user).c_str(), static_cast<unsigned>(GetQuotaGB()));
        return quota;
    }
    // The comparison keeps the subtraction from wrapping: 300 GB used of 500 leaves 200 GB, and
    // 600 GB used leaves 0.
    return found->second >= quota ? 0 : quota - found->second;
}

// Works on the text of the paths alone. Root "/srv/tm/" and fork
// "/srv/tm/Mac.sparsebundle/bands/0" give "/srv/tm/Mac.sparsebundle". When the result is false,
// *folder is empty.
bool TMSupportedVolume::GetBackupFolderPath(const WString& rootPath, const WString& forkPath, WString* folder) {
    folder->clear();
    // Has to come first, since a name with ".tmp.sparsebundle" would also pass the next test.
    if (forkPath.find(u".tmp.sparsebundle") != WString::npos) {
        QVLOG(TMSV, Debug, "(TMSVOL)::GetBackupFolderPath - This is the temporary sparse bundle folder. Ignore.\n");
        return false;
    }
    if (forkPath.find(u".sparsebundle") == WString::npos) {
        QVLOG(TMSV, Debug, "(TMSVOL)::GetBackupFolderPath - Not a sparse bundle folder.\n");
        return false;
    }
    WString root = rootPath;
    while (root.size() > 1 && IsSeparator(root.back())) {
        root.pop_back();
    }
    const bool rootIsTop = root.size() == 1 && IsSeparator(root[0]);
    // The index where the component starts. "/srv/tm" has 7 characters, so the separator is at 7
    // and the component at 8; a root of "/" is itself the separator, so the component starts at 1.
    const std::size_t below = rootIsTop ? 1 : root.size() + 1;
    // The length test comes first so that the indexing is in range. The separator test turns away
    // a sibling such as "/srv/tm2/Mac.sparsebundle", which begins with the same text.
    if (forkPath.size() <= below || forkPath.compare(0, root.size(), root) != 0 ||
        (!rootIsTop && !IsSeparator(forkPath[root.size()]))) {
        return false;
    }
    std::size_t end = below;
    while (end < forkPath.size() && !IsSeparator(forkPath[end])) {
        ++end;
    }
    const WString component = forkPath.substr(below, end - below);
    // The earlier test searched the whole path. Here the top component itself must match, so
    // "/srv/tm/old/Mac.sparsebundle" is refused because its component is "old".
    if (component.empty() || component.find(u".sparsebundle") == WString::npos) {
        return false;
    }
    *folder = (rootIsTop ? WString(u"/") : root + u"/") + component;
    QVLOG(TMSV, Debug, "(TMSVOL) - Backup folder path %s.\n", Shown(*folder).c_str());
    return true;
}
