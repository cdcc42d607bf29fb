// SearchIndexMgr: the volume's index file name, its index, searches,
// state and rebuilds (see SearchIndexMgr.h).
#include "Service/volumes/SearchIndexMgr.h"

#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/volumes/CSearchIndex.h"
#include "Service/volumes/afp_volume.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The name stream holds at most this many bytes (more when this volume's
// own names are longer).
constexpr std::size_t kMaxNameStreamBytes = 127;
// Appended to the root path, this names an NTFS alternate data stream of the volume's root folder,
// so D:\Docs gives D:\Docs:INDEX_NAME.
const char16_t* const kNameStreamSuffix = u":INDEX_NAME";
// MakeIndexFileName spells the same ending in its format string. The two must change together, or
// stored names would be refused at the next start.
const char16_t* const kFileNameSuffix = u"-Quorvant.idx";
constexpr std::size_t kTickDigits = 8;
constexpr DWORD kEnumerationPollMs = 200;
constexpr DWORD kStopPollMs = 20;

// Small letters are refused because MakeIndexFileName writes its digits with %08X.
bool IsUpperHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

}  // namespace

SearchIndexMgr::SearchIndexMgr(afp_volume* volume) : mVolume(volume) {
    ASSERT_LOG(mVolume != 0);
    if (mVolume != nullptr) {
        ASSERT_LOG(!mVolume->GetRootPath().empty());
        mStream = mVolume->GetRootPath() + kNameStreamSuffix;
    }
}

// Releases nothing itself: Shutdown must have run before, or Initialize must have failed, which
// also sets mStop and leaves no index.
SearchIndexMgr::~SearchIndexMgr() {
    ASSERT_LOG(mIndex == 0);
    ASSERT_LOG(!mThread.joinable());
    ASSERT_LOG(mStop == true);
}

std::string SearchIndexMgr::VolumeName() const { return Utf16ToUtf8(mVolume->GetVolumeName()); }

// ---- names ----

WString SearchIndexMgr::MakeIndexFileName() const {
    // For volume "Docs" and tick 0x0012ABCD the name is ".Docs-0012ABCD-Quorvant.idx". If that is
    // the file in use, the loop tries 0012ABCE next.
    DWORD tick = GetTickCount();
    WString current;
    {
        // The mutex is not recursive, so this method must not be called with mGetIndexMutex held,
        // nor from a WithCurrentIndex callback.
        std::lock_guard<std::mutex> lock(mGetIndexMutex);
        if (mIndex != nullptr) {
            const WString& path = mIndex->GetIndexFilePath();
            // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole
            // path is taken as the name.
            current = path.substr(path.find_last_of(u"/\\") + 1);
        }
    }
    WString name;
    do {
        name = FormatW(u".%ls-%08X-Quorvant.idx", mVolume->GetVolumeName().c_str(), static_cast<unsigned>(tick++));
        // A colon from the volume name would otherwise be read as the start of a stream name.
        // IsIndexFileNameOfVolume encodes its prefix in the same way, so the two still match.
        EncodeNTFSIllegalCharsInString(name, kNTFSChars_Colon);
    } while (name == current);  // a rebuild never reuses the file in use
    return name;
}

bool SearchIndexMgr::IsIndexFileNameOfVolume(const WString& name) const {
    WString prefix = u"." + mVolume->GetVolumeName() + u"-";
    EncodeNTFSIllegalCharsInString(prefix, kNTFSChars_Colon);
    const WString suffix = kFileNameSuffix;
    // The length is compared first, which keeps the later accesses in range. For "Docs" it is 6
    // for ".Docs-", 8 digits and 13 for the ending, 27 in all.
    if (name.size() != prefix.size() + kTickDigits + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < prefix.size() + kTickDigits; ++i) {
        if (!IsUpperHex(name[i])) {
            return false;
        }
    }
    // The encoded name holds no separator; "." and ".." cannot take this form.
    return name.find_first_of(u"/\\:") == WString::npos && name.size() <= 255;
}

bool SearchIndexMgr::ReadIndexFileName(WString* name) {
    const std::string stream = Utf16ToUtf8(mStream);
    HANDLE handle = NTOpenFileRelative(nullptr, mStream, FILE_GENERIC_READ, 0, false, false, false, false, false,
                                       __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE) {
        QVLOG(Search, Info, "Failed to open index file name stream %s (error code = %d)\n", stream.c_str(),
              static_cast<int>(GetLastError()));
        return false;
    }
    // This volume's own names may be longer than the usual limit.
    const std::size_t limit = std::max(kMaxNameStreamBytes, (MakeIndexFileName().size() + 1) * sizeof(char16_t));
    UINT64 size = 0;
    bool read = false;
    std::vector<BYTE> bytes;
    // The size is held against the limit before any buffer is allocated. For "Docs" the name needs
    // (27 + 1) * 2 = 56 bytes, so 127 applies; a name of 83 characters raises the limit to 168.
    if (!NTGetFileSize(handle, &size, __FILE__, __LINE__)) {
        QVLOG(Search, Warn, "Failed to read index file name stream %s (error code = %d)\n", stream.c_str(),
              static_cast<int>(GetLastError()));
    } else if (size > limit) {
        QVLOG(Search, Warn, "Failed to read index file name stream %s - contents are too big (%ld bytes)\n",
              stream.c_str(), static_cast<long>(size));
    } else {
        bytes.resize(static_cast<std::size_t>(size));
        DWORD got = 0;
        // An empty stream counts as read, but yields an empty text that the name check below turns
        // down.
        read = size == 0 || (ReadFile(handle, bytes.data(), static_cast<DWORD>(size), &got) && got == size);
        if (!read) {
            QVLOG(Search, Warn, "Failed to read index file name stream %s (error code = %d)\n", stream.c_str(),
                  static_cast<int>(GetLastError()));
        }
    }
    NTCloseHandle(&handle, __FILE__, __LINE__);
    if (!read) {
        return false;
    }
    WString text;
    // Units are stored low byte first: 2E 00 44 00 reads as ".D". Reading ends at the first zero
    // unit, and an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    // The name decides which file the index uses and may later delete, so only this volume's own
    // form is accepted. After a volume is renamed the prefix differs, and the old name is refused
    // here too.
    if (text.find(u'-') == WString::npos || !IsIndexFileNameOfVolume(text)) {
        QVLOG(Search, Warn, "Index file name stream %s does not name an index file of volume %s; a new one is made\n",
              stream.c_str(), VolumeName().c_str());
        return false;
    }
    *name = text;
    return true;
}

bool SearchIndexMgr::WriteIndexFileName(const WString& name) {
    const std::string stream = Utf16ToUtf8(mStream);
    // CREATE_ALWAYS empties an existing stream, so no tail of a longer earlier name remains.
    HANDLE handle = NTCreateFileRelative(nullptr, mStream, FILE_GENERIC_WRITE, 0, CREATE_ALWAYS, false, false, false,
                                         false, false, false, __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE) {
        QVLOG(Search, Warn, "Failed to create index file name stream %s (error code = %d)\n", stream.c_str(),
              static_cast<int>(GetLastError()));
        return false;
    }
    std::vector<BYTE> bytes;
    for (char16_t unit : name) {
        bytes.push_back(static_cast<BYTE>(unit));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    // The closing zero unit is what the + 1 in the limit of ReadIndexFileName makes room for.
    bytes.push_back(0);
    bytes.push_back(0);
    DWORD written = 0;
    // A short write counts as a failure, since a cut name would be refused when read back.
    const bool ok = WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written) &&
                    written == bytes.size();
    if (!ok) {
        QVLOG(Search, Warn, "Failed to write index file name stream %s (error code = %d)\n", stream.c_str(),
              static_cast<int>(GetLastError()));
    }
    NTCloseHandle(&handle, __FILE__, __LINE__);
    return ok;
}

// ---- life ----

bool SearchIndexMgr::Initialize() {
    const std::string volume = VolumeName();
    // Each failure sets mStop, so a later RequestReindex answers that indexing is stopping, and
    // the destructor's check on mStop holds without a Shutdown.
    auto fail = [&] {
        std::lock_guard<std::mutex> lock(mStopMutex);
        mStop = true;
        return false;
    };
    HANDLE root = NTOpenFileRelative(nullptr, mVolume->GetRootPath(), FILE_READ_ATTRIBUTES, kShareAll, true, false,
                                     false, false, false, __FILE__, __LINE__);
    if (root == INVALID_HANDLE_VALUE) {
        QVLOG(Search, Warn, "Failed to create search index object for %s volume - volume path doesn't exist (%ld).\n",
              volume.c_str(), static_cast<long>(GetLastError()));
        return fail();
    }
    DWORD attributes = 0;
    const bool gotAttributes = NTGetFileAttributes(root, &attributes, __FILE__, __LINE__);
    // Closed before the result is looked at, so that none of the returns below leaks the handle.
    NTCloseHandle(&root, __FILE__, __LINE__);
    if (!gotAttributes) {
        QVLOG(Search, Warn, "Failed to create search index object for %s volume - could not get volume attributes.\n",
              volume.c_str());
        return fail();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        QVLOG(Search, Warn, "Failed to create search index object for %s volume - volume points to a file.\n",
              volume.c_str());
        return fail();
    }
    WString name;
    // A stored name leads back to the index file of the previous run. A missing or refused one is
    // no error: a new name is made instead.
    if (!ReadIndexFileName(&name)) {
        name = MakeIndexFileName();
        // The name must be stored before the index is created, or the next start could not find
        // the file again.
        if (!WriteIndexFileName(name)) {
            AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                                  u"Failed to preserve search index file name for volume %ls. Search index "
                                  u"initialization will be aborted",
                                  mVolume->GetVolumeName().c_str());
            return fail();
        }
    }
    // Kept local until Initialize succeeds, so searches cannot reach an index that is only half
    // set up.
    auto index = std::make_unique<CSearchIndex>(mVolume, name);
    if (!index->Initialize()) {
        QVLOG(Search, Warn, "Failed to initialize search index object for %s volume\n", volume.c_str());
        index->Shutdown(true);
        index.reset();
        return fail();
    }
    {
        std::lock_guard<std::mutex> lock(mGetIndexMutex);
        mIndex = std::move(index);
    }
    QVLOG(Search, Info, "Search index object for %s volume initialized successfully\n", volume.c_str());
    return true;
}

bool SearchIndexMgr::Shutdown(bool deleteFile) {
    std::thread rebuild;
    {
        // RequestReindex starts its thread under the same mutex. Either that thread is already in
        // mThread and is joined below, or the request comes later, sees mStop and is turned down.
        std::lock_guard<std::mutex> lock(mStopMutex);
        mStop = true;
        rebuild = std::move(mThread);
    }
    if (rebuild.joinable()) {
        // The event only cuts short the wait for the enumeration; the thread still installs its
        // new index before it ends.
        mStopEvent.Set();
        // Must come before mIndex is taken, or the rebuild could install an index after this
        // method had finished. The join runs without mStopMutex, so state queries are not blocked
        // by it.
        rebuild.join();
    }
    std::unique_ptr<CSearchIndex> index;
    {
        std::lock_guard<std::mutex> lock(mGetIndexMutex);
        // From here on Search finds no index and returns false, while searches already inside go
        // on until the reset below.
        index = std::move(mIndex);
    }
    if (index == nullptr) {
        return false;
    }
    const bool result = index->Shutdown(deleteFile);
    index.reset();  // waits for the searches still inside it
    return result;
}

// ---- searches and state ----

bool SearchIndexMgr::Search(const catalog_session* session, const CatSearchCriteria& criteria, bytes::Writer& out,
                            AFPResult* result) {
    CSearchIndex* index = nullptr;
    DWORD slot = 0;
    {
        // Entering the search under the lock closes the gap in which a rebuild or Shutdown could
        // take and destroy the index between reading the pointer and registering the search. The
        // search itself runs without the lock, so it does not hold up others.
        std::lock_guard<std::mutex> lock(mGetIndexMutex);
        if (mIndex == nullptr) {
            return false;
        }
        index = mIndex.get();
        slot = index->EnterSearch();
    }
    // The index is not destroyed before the search leaves it.
    *result = index->Search(session, criteria, out, slot);
    return true;
}

BYTE SearchIndexMgr::GetIndexState() {
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        // A finished thread stays joinable until someone collects it. It clears mThreadRunning as
        // its last step, so the join below waits only for the thread to return.
        if (mThread.joinable()) {
            if (mThreadRunning.load()) {
                return eSearchIndexState_Reindexing;
            }
            mThread.join();
        }
    }
    std::lock_guard<std::mutex> lock(mGetIndexMutex);
    // The 0 asks for the present state without waiting. Having no index at all is also reported as
    // building.
    return mIndex != nullptr && mIndex->IsEnumerationDone(0) ? eSearchIndexState_Ready : eSearchIndexState_Building;
}

void SearchIndexMgr::WithCurrentIndex(const std::function<void(CSearchIndex*)>& use) {
    // `use` runs under the lock and gets null when there is no index. It must not call back into
    // methods that take mGetIndexMutex, such as Search or GetIndexState, and must not keep the
    // pointer, which a rebuild may invalidate once the lock is gone.
    std::lock_guard<std::mutex> lock(mGetIndexMutex);
    use(mIndex.get());
}

// ---- rebuilds ----

bool SearchIndexMgr::RequestReindex(BYTE* result) {
    BYTE ignored = 0;
    BYTE& answer = result != nullptr ? *result : ignored;
    const std::string volume = VolumeName();
    std::lock_guard<std::mutex> lock(mStopMutex);
    if (mThread.joinable()) {
        if (mThreadRunning.load()) {
            QVLOG(Search, Warn, "Reindexing volume %s has been requested, but it is already being reindexed\n",
                  volume.c_str());
            answer = eReindexResult_AlreadyRunning;
            return false;
        }
        // The finished thread has to be joined before mThread is assigned again, because assigning
        // to a joinable std::thread ends the process.
        mThread.join();
    }
    if (mStop) {
        QVLOG(Search, Warn, "Reindexing volume %s has been requested while indexing the volume is being stopped\n",
              volume.c_str());
        answer = eReindexResult_Stopping;
        return false;
    }
    // Set before the thread exists: if it were set afterwards, a rebuild that ended quickly could
    // clear the flag first, and the volume would count as being reindexed from then on.
    mThreadRunning.store(true);
    try {
        mThread = std::thread([this] { ReindexThread(); });
    } catch (const std::system_error& error) {
        mThreadRunning.store(false);
        QVLOG(Search, Warn, "Failed to create reindexing thread for volume %s (error code = %d)\n", volume.c_str(),
              error.code().value());
        answer = eReindexResult_ThreadFailed;
        return false;
    }
    QVLOG(Search, Info, "Reindexing thread for volume %s has been started\n", volume.c_str());
    answer = eReindexResult_Started;
    return true;
}

// Builds a second index beside the current one and swaps it in. If the new index cannot be
// initialized or its name cannot be stored, it is discarded and mIndex stays as it was.
void SearchIndexMgr::ReindexThread() {
    const std::string volume = VolumeName();
    try {
        const WString name = MakeIndexFileName();
        auto fresh = std::make_unique<CSearchIndex>(mVolume, name);
        // Initialized before its name is stored, so the stream is not pointed at an index that
        // could not be set up.
        bool ready = fresh->Initialize();
        if (!ready) {
            QVLOG(Search, Warn, "Failed to initialize a new search index object, volume %s will not be reindexed\n",
                  volume.c_str());
        } else if (!WriteIndexFileName(name)) {
            QVLOG(Search, Warn, "Failed to save new index file name, volume %s will not be reindexed\n",
                  volume.c_str());
            ready = false;
        }
        if (!ready) {
            fresh->Shutdown(true);
            fresh.reset();
            mThreadRunning.store(false);
            return;
        }
        // The current index goes on answering, and is deleted once replaced.
        // Only this thread and Shutdown (which waits for it) change it.
        CSearchIndex* current = nullptr;
        {
            std::lock_guard<std::mutex> lock(mGetIndexMutex);
            current = mIndex.get();
        }
        if (current != nullptr) {
            current->Shutdown(true);
        }
        // Each pass gives the enumeration 200 ms and then the stop event 20 ms, so Shutdown does
        // not have to wait for a long build to complete.
        while (!fresh->IsEnumerationDone(kEnumerationPollMs)) {
            if (mStopEvent.Wait(kStopPollMs) == WAIT_OBJECT_0) {
                // A stop leaves only the loop. The unfinished index is still moved into mIndex,
                // where Shutdown finds it after the join and shuts it down in the ordinary way.
                break;
            }
        }
        std::unique_ptr<CSearchIndex> old;
        {
            // The lock covers just the two moves. Destroying the old index inside it would make
            // every new search wait for the old ones to end.
            std::lock_guard<std::mutex> lock(mGetIndexMutex);
            old = std::move(mIndex);
            mIndex = std::move(fresh);
        }
        old.reset();  // waits for the searches still inside it, deletes its file
        QVLOG(Search, Info, "Volume %s has been reindexed successfully\n", volume.c_str());
    } catch (...) {
        QVLOG(Search, Error, "*** CAUGHT EXCEPTION in ReindexThread for volume %s ***\n", volume.c_str());
    }
    // Has to stay the last step, also after an exception: GetIndexState and RequestReindex take a
    // cleared flag as leave to join this thread while holding mStopMutex.
    mThreadRunning.store(false);
}
