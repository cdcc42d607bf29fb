// CSearchIndex: where the index file lies, opening or rebuilding it, its
// header, appending records and counting stale ones, and the folder
// enumerators (see CSearchIndex.h). The enumeration itself is in
// CSearchIndexEnumPath.cpp, the search in CSearchIndexSearch.cpp.
#include "Service/volumes/CSearchIndex.h"

#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Common/unicode_compare.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/CIndexEnumerator.h"
#include "Service/volumes/CSearchResultList.h"
#include "Service/volumes/CViewMgr.h"
#include "Service/volumes/CViewMgrContainer.h"
#include "Service/volumes/afp_volume.h"
#include "platform/file_mapping.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps one volume's index file and its counters in step, from choosing the path to closing or
// deleting the file. The constructor works out the path; Initialize then loads a file that passes
// its checks, or creates an empty one and starts a walk that fills it. The walk and the journal
// changes both go through AddRecord, which reserves a range under a lock, and WriteRecord, which
// fills it through the calling thread's mapped page. DeleteRecord merely counts stale records
// until their share calls for a rebuild. The counters reach the header stream in the destructor,
// once the enumerators have ended.
const char16_t* const kHeaderStream = u"Header";
// A rebuild is asked for only over this many records.
constexpr DWORD kAutoReindexMinimumRecords = 100000;
// A percentage of all records, stale ones included; DeleteRecord starts from it and lets the
// service's setting replace it.
constexpr DWORD kDefaultAutoReindexThreshold = 80;

// Generations are never 0 (0 is the first word of a fresh position's
// neighbours in some clients) and are handed out once each per process,
// for as long as 16 bits last.
std::atomic<WORD> sGenerations{0};

// The counter is 16 bits wide and wraps. When it holds 65535 the sum is cut to 0, the loop runs
// again, and the next value is 1, so 0 is skipped even after a wrap.
WORD NextGeneration() {
    WORD generation;
    do {
        generation = static_cast<WORD>(sGenerations.fetch_add(1) + 1);
    } while (generation == 0);
    return generation;
}

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

// A folder the index may live in: empty (the volume root), an existing
// folder, or one made now (one level).
bool AcceptIndexFolder(const WString& folder) {
    // An empty name is accepted without a look at the disk; the constructor replaces it with the
    // volume's root path.
    if (folder.empty()) {
        return true;
    }
    const std::string path = Narrow(folder);
    switch (GetPathKind(path)) {
    case ePathKind_Folder:
        return true;
    case ePathKind_Missing:
        // Only the last folder of the path is made, so a missing parent makes this fail and the
        // caller falls back.
        return CreateFolder(path, 0700) == ERROR_SUCCESS;  // the index names every item: the service's alone
    default:
        return false;
    }
}

}  // namespace

// mGeneration is declared last in the class and so is initialised last. The first list handle is
// mixed from it, which is why the handle starts as 0 here and gets its value in the body.
CSearchIndex::CSearchIndex(afp_volume* volume, const WString& fileName)
    : mVolume(volume), mNextListHandle(0), mGeneration(NextGeneration()) {
    WString folder = ResolveIndexFolder();
    if (folder.empty()) {
        folder = mVolume->GetRootPath();
    }
    mFilePath = folder;
    // Either kind of trailing separator is kept as it is, so "/idx" and "/idx/" both give
    // "/idx/name" for the file name "name".
    if (!mFilePath.empty() && mFilePath.back() != u'/' && mFilePath.back() != u'\\') {
        mFilePath += u'/';
    }
    mFilePath += fileName;
    // Result-list handles are hard to guess: a client that forges one
    // should not meet another client's list.
    mNextListHandle = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(this) >> 4) ^
                      (static_cast<DWORD>(mGeneration) << 16) ^ static_cast<DWORD>(GetTickCount64());
    QVLOG(Search, Info, "Created search index object for volume '%s', index file path is '%s'\n",
          Narrow(GetVolumeName()).c_str(), LogPath().c_str());
}

// Tries the configured folder first and the server's default second, logging each fallback. An
// empty result is a valid answer, not an error: it stands for the volume root, whether it was
// configured so or is the last resort.
WString CSearchIndex::ResolveIndexFolder() const {
    const WString configured = mVolume->GetSearchIndexPathOrDefault();
    if (AcceptIndexFolder(configured)) {
        return configured;
    }
    const WString& name = GetVolumeName();
    QVLOG(Search, Warn,
          "Failed to resolve custom search index file path '%s' for volume '%s', will use default path instead\n",
          Narrow(configured).c_str(), Narrow(name).c_str());
    AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                          u"Failed to resolve custom search index file path '%ls' for volume '%ls', will use default "
                          u"path instead",
                          configured.c_str(), name.c_str());
    const WString fallback = afp_volume::GetDefaultSearchIndexPath();
    if (fallback == configured) {
        return configured;
    }
    if (AcceptIndexFolder(fallback)) {
        return fallback;
    }
    QVLOG(Search, Warn,
          "Failed to resolve default search index file path '%s' for volume '%s', will use volume root path instead\n",
          Narrow(fallback).c_str(), Narrow(name).c_str());
    return WString();
}

// The order matters. Searches leave first, since they use the views and result lists; then the
// change readers let go of the index, so that they bring no more records. The enumerators come
// next, because their threads write through mViewMgr, and the view manager goes before the file it
// was built on. Moving a step up would leave a running thread with a freed member.
CSearchIndex::~CSearchIndex() {
    const std::string name = Narrow(GetVolumeName());
    QVLOG(Search, Debug, "Deleting search index object for volume '%s'\n", name.c_str());
    {
        std::unique_lock<std::mutex> lock(mThreadMutex);
        // mThreads holds one flag for each search slot, and the wait ends when no flag is set. An
        // empty vector passes at once, so an index that was never searched does not block here.
        mThreadsLeft.wait(lock, [this] { return std::none_of(mThreads.begin(), mThreads.end(), [](bool in) { return in; }); });
    }
    {
        std::lock_guard<std::mutex> lock(mResListMutex);
        mResultLists.clear();
    }
    // Set as the last step of Initialize, so an index whose start failed is not taken out of a
    // list it never joined.
    if (mRegistered) {
        Installed<SearchIndexChangeReaders>::Get().RemoveIndex(*this);
    }
    std::vector<std::unique_ptr<CIndexEnumerator>> folders;
    {
        std::lock_guard<std::mutex> lock(mEnumMutex);
        // The enumerators are moved out under the lock and destroyed after it is released, so that
        // mEnumMutex is not held while their threads are waited for.
        folders.swap(mFolderEnums);
    }
    folders.clear();  // each stops and is waited for
    mMainEnum.reset();
    mViewMgr.reset();
    // Without a file there is nothing to save or delete: Initialize was not called, or it failed
    // and has already cleaned up.
    if (mIndexFile == nullptr) {
        return;
    }
    // Read only after the enumerators have ended, because a walk that is stopped early sets this
    // flag from its own thread. Read before that, the flag could still be false and an incomplete
    // index would get a valid header.
    if (mDeleteFile.load()) {
        QVLOG(Search, Info, "Deleting index file '%s' for volume '%s'\n", LogPath().c_str(), name.c_str());
        const DWORD error = mIndexFile->Delete();
        if (error != ERROR_SUCCESS) {
            QVLOG(Search, Warn, "Failed to delete index file '%s' (error code = %d)\n", LogPath().c_str(),
                  static_cast<int>(error));
        }
    } else {
        WriteHeader();
    }
    mIndexFile.reset();
}

const WString& CSearchIndex::GetVolumePath() const { return mVolume->GetRootPath(); }
const WString& CSearchIndex::GetVolumeName() const { return mVolume->GetVolumeName(); }
HANDLE CSearchIndex::GetVolumeRootHandle() const { return mVolume->GetRootHandle(); }
std::string CSearchIndex::LogPath() const { return Narrow(mFilePath); }

// The header has a stream of its own beside the records, so record positions count from 0 in the
// main data. The three counters are loaded one by one, which gives a consistent set only because
// the destructor calls this when no writer is left.
void CSearchIndex::WriteHeader() {
    SearchIndexHeader header;
    header.mEndOfData = mEndOfData.load();
    header.mTotalRecords = mTotalRecords.load();
    header.mDeletedRecords = mDeletedRecords.load();
    BYTE bytes[kIndexHeaderSize];
    EncodeSearchIndexHeader(header, bytes);
    QVLOG(Search, Debug, "Saving index header for volume '%s', index size = %llu bytes\n",
          Narrow(GetVolumeName()).c_str(), static_cast<unsigned long long>(header.mEndOfData));
    const DWORD error = mIndexFile->WriteStream(kHeaderStream, bytes, sizeof bytes);
    if (error != ERROR_SUCCESS) {
        QVLOG(Search, Warn,
              "Failed to write index header stream '%s:Header' (error code = %d), index will be rebuilt next time the "
              "service is started\n",
              LogPath().c_str(), static_cast<int>(error));
    }
}

// Checks in turn that the file opens, the header stream reads and decodes, the version matches and
// the length agrees. Members are set only after the last check, so a false return leaves the
// object untouched, and the local file object is released before Initialize goes on to CreateNew.
bool CSearchIndex::OpenExisting() {
    const std::string stream = LogPath() + ":Header";
    DWORD error = 0;
    std::u16string setAside;
    auto file = ServerDataFile::Open(mFilePath, OPEN_EXISTING, &error, &setAside);
    if (!setAside.empty()) {
        QVLOG(Search, Warn, "'%s' was not the server's own index file; it was renamed to '%s' and is left alone\n",
              LogPath().c_str(), Narrow(setAside).c_str());
    }
    if (file == nullptr) {
        QVLOG(Search, Info, "Failed to open search index header stream '%s' (error code = %d), index will be rebuilt\n",
              stream.c_str(), static_cast<int>(error));
        return false;
    }
    std::vector<BYTE> data;
    error = file->ReadStream(kHeaderStream, &data);
    SearchIndexHeader header;
    if (error == ERROR_FILE_NOT_FOUND) {
        QVLOG(Search, Info, "Failed to open search index header stream '%s' (error code = %d), index will be rebuilt\n",
              stream.c_str(), static_cast<int>(error));
        return false;
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(Search, Info, "Failed to read index header stream '%s', index will be rebuilt\n", stream.c_str());
        return false;
    }
    if (!DecodeSearchIndexHeader(data.data(), data.size(), &header)) {
        QVLOG(Search, Info, "Index header stream '%s' is corrupted, index will be rebuilt\n", stream.c_str());
        return false;
    }
    if (header.mVersion != kIndexVersion) {
        QVLOG(Search, Info, "Index stream '%s' contains wrong version number, index will be rebuilt\n", stream.c_str());
        return false;
    }
    QVLOG(Search, Info, "Loaded index file header '%s', version = %04X, records = %d, deleted records = %d\n",
          stream.c_str(), static_cast<unsigned>(header.mVersion), static_cast<int>(header.mTotalRecords),
          static_cast<int>(header.mDeletedRecords));
    UINT64 size = 0;
    // The expected length is derived from the end of data in the header, so a file that was cut
    // short or grew after its header was saved is turned down if its length no longer fits.
    if (file->GetSize(&size) != ERROR_SUCCESS || size != IndexFileLengthFor(header.mEndOfData)) {
        QVLOG(Search, Info, "Index file '%s' exists but is a wrong size, likely corrupted and will be rebuilt\n",
              LogPath().c_str());
        return false;
    }
    mIndexFile = std::move(file);
    mEndOfData.store(header.mEndOfData);
    mTotalRecords.store(header.mTotalRecords);
    mDeletedRecords.store(header.mDeletedRecords);
    return true;
}

// Starts from zero counters, to match the empty file that CREATE_ALWAYS gives. On failure
// mIndexFile stays null, which makes Shutdown return false and lets the destructor finish early.
bool CSearchIndex::CreateNew() {
    mEndOfData.store(0);
    mTotalRecords.store(0);
    mDeletedRecords.store(0);
    DWORD error = 0;
    std::u16string setAside;
    mIndexFile = ServerDataFile::Open(mFilePath, CREATE_ALWAYS, &error, &setAside);
    if (!setAside.empty()) {
        QVLOG(Search, Warn, "'%s' was not the server's own index file; it was renamed to '%s' and is left alone\n",
              LogPath().c_str(), Narrow(setAside).c_str());
    }
    if (mIndexFile != nullptr) {
        return true;
    }
    const WString& name = GetVolumeName();
    QVLOG(Search, Error,
          "Failed to create index file '%s' (error code = %d), search indexing will not be available for volume "
          "'%s'\n",
          LogPath().c_str(), static_cast<int>(error), Narrow(name).c_str());
    AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                          u"Failed to create index file '%ls' (error code = %d), search indexing will not be "
                          u"available for volume '%ls'",
                          mFilePath.c_str(), static_cast<int>(error), name.c_str());
    QVLOG(Search, Error,
          "Failed to acquire file handle to index file '%s' for volume '%s', search indexing for the volume will not "
          "be available\n",
          LogPath().c_str(), Narrow(name).c_str());
    AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                          u"Failed to acquire file handle to index file '%ls' for volume '%ls', search indexing for "
                          u"the volume will not be available",
                          mFilePath.c_str(), name.c_str());
    return false;
}

bool CSearchIndex::Initialize() {
    const bool loaded = OpenExisting();
    if (!loaded && !CreateNew()) {
        return false;
    }
    // Must exist before the enumerator starts: AddRecord refuses records while mViewMgr is null,
    // so the first items of the walk would be lost.
    mViewMgr = std::make_unique<CViewMgr>(*mIndexFile);
    if (!loaded) {
        // Only a new file needs the walk. For a loaded index mMainEnum stays null, which
        // IsEnumerationDone takes as done.
        mMainEnum = std::make_unique<CIndexEnumerator>(GetVolumePath(), this);
        if (!mMainEnum->Start()) {
            QVLOG(Search, Warn, "Failed to start enumerating '%s' for volume '%s' (error code = %d)\n",
                  Narrow(GetVolumePath()).c_str(), Narrow(GetVolumeName()).c_str(), static_cast<int>(GetLastError()));
            mMainEnum.reset();
            mViewMgr.reset();
            // Undoes the start in reverse: views first, then the file. The empty file is deleted
            // here because the destructor returns early once mIndexFile is null.
            mDeleteFile.store(true);
            mIndexFile->Delete();
            mIndexFile.reset();
            return false;
        }
    }
    // Registered last, when records can be taken. During a build the journal's changes may
    // therefore arrive alongside the walk; the position lock keeps the two from reserving the same
    // space.
    Installed<SearchIndexChangeReaders>::Get().AddIndex(*this);
    mRegistered = true;
    return true;
}

// Tears nothing down: views, file and folder enumerators stay until the destructor. The deletion
// mark is set before the check below, so it holds even when this returns false.
bool CSearchIndex::Shutdown(bool deleteFile) {
    const std::string name = Narrow(GetVolumeName());
    QVLOG(Search, Debug, "Shutting down search index object for volume '%s'\n", name.c_str());
    if (deleteFile) {
        // Never cleared here: an incomplete index does not survive its object.
        mDeleteFile.store(true);
    }
    if (mIndexFile == nullptr || mViewMgr == nullptr) {
        QVLOG(Search, Debug, "Search index object for volume '%s' has not been initialized\n", name.c_str());
        return false;
    }
    if (mMainEnum != nullptr) {
        QVLOG(Search, Debug, "Shutting down main enumerator object for volume '%s'\n", name.c_str());
        mMainEnum->Stop();
    }
    return true;
}

// Looks at the main build only; enumerations started by EnumerateFolder are not counted.
bool CSearchIndex::IsEnumerationDone(DWORD milliseconds) {
    return mMainEnum == nullptr || !mMainEnum->HasThread() || mMainEnum->IsDone(milliseconds);
}

// Writes into space the caller has reserved and maps one page only, so the record must lie wholly
// inside that page. The caller also limits `units` and holds an StThreadViewScope, since the
// mapped view is kept for the thread from one record to the next.
bool CSearchIndex::WriteRecord(UINT64 position, UINT64 fileIndex, UINT64 folderIndex, const char16_t* name,
                               DWORD units) {
    const auto page = static_cast<DWORD>(position / kIndexPageSize);
    ThreadView& current = CurrentThreadView();
    // The manager is compared as well as the page number, because a thread may still hold the same
    // page number of another index's file.
    if (current.mManager != mViewMgr.get() || current.mPage != page) {
        if (current.mManager != nullptr) {
            current.mManager->ReleaseView(current.mPage);
        }
        // Cleared before the new view is asked for, so that a failed GetView leaves an empty view
        // and not a pointer into the page just released.
        current = ThreadView();
        if (BYTE* base = mViewMgr->GetView(page); base != nullptr) {
            current = ThreadView{mViewMgr.get(), page, base};
        }
    }
    if (current.mBase == nullptr) {
        QVLOG(Search, Warn, "Index file page %lu in file '%s' is not available, index record will not be created\n",
              static_cast<unsigned long>(page), LogPath().c_str());
        return false;
    }
    // With a page size of P, position 2P + 40 is offset 40 in page 2.
    BYTE* record = current.mBase + position % kIndexPageSize;
    bytes::StoreU64LE(record + kIndexRecordFileIndexOffset, fileIndex);
    bytes::StoreU64LE(record + kIndexRecordFolderIndexOffset, folderIndex);
    auto* text = reinterpret_cast<char16_t*>(record + kIndexRecordNameOffset);
    std::memcpy(text, name, units * sizeof(char16_t));
    // Lowercased in place, so the index does not keep the item's original spelling.
    LowercaseUTF16(text, units);
    // The offset is in bytes: after a name of 5 units the terminator takes bytes 10 and 11 from
    // the start of the name.
    bytes::StoreU16LE(record + kIndexRecordNameOffset + 2 * units, 0);
    // Published last: a search that reads the length sees the record whole.
    std::atomic_ref<WORD>(*reinterpret_cast<WORD*>(record))
        .store(static_cast<WORD>(IndexRecordLength(units)), std::memory_order_release);
    return true;
}

// Reserves space, writes the record, then counts it. The counters rise only after a successful
// write, so a record that failed is not part of the total. Many threads may call this at once, as
// each gets a range of its own.
bool CSearchIndex::AddRecord(UINT64 fileIndex, UINT64 folderIndex, const char16_t* name, DWORD length) {
    if (mViewMgr == nullptr || length > kIndexMaxNameUnits) {
        return false;
    }
    const DWORD recordLength = IndexRecordLength(length);
    UINT64 position;
    {
        // Covers the reservation alone, so a slow page mapping in one thread does not hold up the
        // others. The end of data moves before the record is written and may for a moment take in
        // a record whose length word is not yet stored.
        std::lock_guard<std::mutex> lock(mPosMutex);
        position = PlaceIndexRecord(mEndOfData.load(), recordLength);
        mEndOfData.store(position + recordLength, std::memory_order_release);
    }
    // Tested in 64 bits, because WriteRecord cuts the page number down to a DWORD and a position
    // too far out would otherwise land in a low page, over other records.
    if (position / kIndexPageSize >= kIndexNoPage) {
        return false;
    }
    StThreadViewScope scope;
    if (!WriteRecord(position, fileIndex, folderIndex, name, length)) {
        return false;
    }
    const DWORD total = mTotalRecords.fetch_add(1) + 1;
    const DWORD adds = mAdds.fetch_add(1) + 1;
    // Guards the string copies and conversions below, which would otherwise be made for each item
    // of a walk.
    if (IsDebugLevelEnabled(eDebugCategory_Search, eDebugLevel_Debug)) {
        const DWORD deleted = mDeletedRecords.load();
        const WString original(name, length);
        WString stored = original;
        LowercaseUTF16(stored.data(), stored.size());
        QVLOG(Search, Debug,
              "(total = %d, deleted = %d %%deleted = %d%%) (since startup: %d adds, %d deletes, %d renames) added "
              "record for index on Volume '%s' NTFS ID 0x%016llX, fileName '%s', fileNameInIndex '%s', to index '%s'\n",
              static_cast<int>(total), static_cast<int>(deleted), static_cast<int>(deleted * 100 / std::max<DWORD>(total, 1)),
              static_cast<int>(adds), static_cast<int>(mDeletes.load()), static_cast<int>(mRenames.load()),
              Narrow(GetVolumeName()).c_str(),
              static_cast<unsigned long long>(fileIndex),
              Narrow(original).c_str(), Narrow(stored).c_str(), LogPath().c_str());
    }
    return true;
}

// The new name is recorded first, and the record of the old name is then counted as stale. The
// result tells only whether the new record was added.
bool CSearchIndex::AddRecordFromChangeRecord(const SearchIndexChange& change) {
    bool added;
    {
        // Ends before DeleteRecord runs, so the thread is out of the scope when a rebuild may be
        // requested from the volume.
        StThreadViewScope scope;
        added = AddRecord(change.mFileReference, change.mParentReference, change.mFileName.data(),
                          static_cast<DWORD>(change.mFileName.size()));
    }
    if ((change.mReason & kChangeReason_RenameNewName) != 0) {
        // mReason is a set of bits, but DeleteRecord compares its argument for equality, so the
        // single constant is passed and not the whole set.
        DeleteRecord(kChangeReason_RenameNewName);
    }
    return added;
}

// Raises the stale count, then asks for a rebuild if automatic reindexing is on, the index is
// large enough and the stale share has reached the threshold. It takes no file index, as the
// record itself is not looked up.
bool CSearchIndex::DeleteRecord(DWORD reason) {
    // Once a rebuild has been requested the counters no longer matter for that decision, so later
    // deletes are not counted.
    if (mReindexRequested.load()) {
        return true;
    }
    if (reason == kChangeReason_FileDelete) {
        mDeletes.fetch_add(1);
        QVLOG(Search, Spew, "CSearchIndex::DeleteRecord - Processing deleted record.\n");
    } else if (reason == kChangeReason_RenameNewName) {
        mRenames.fetch_add(1);
        QVLOG(Search, Spew, "CSearchIndex::DeleteRecord - Processing rename record.\n");
    } else {
        // An unexpected reason is logged but still counts as a stale record below.
        QVLOG(Search, Warn, "CSearchIndex::DeleteRecord - unexpected reason code (%ld).  Fix the code.\n",
              static_cast<long>(reason));
    }
    const DWORD deleted = mDeletedRecords.fetch_add(1) + 1;
    const DWORD total = mTotalRecords.load();
    // Multiplied in 64 bits, since 32 bits would overflow above 42,949,672 stale records. The
    // division rounds down: 90,000 of 110,000 gives 81, which reaches the default of 80, while
    // 87,900 of 110,000 gives 79 and does not. The lower bound of 1 avoids dividing by zero in an
    // empty index.
    const DWORD percent = static_cast<DWORD>(static_cast<UINT64>(deleted) * 100 / std::max<DWORD>(total, 1));
    const std::string name = Narrow(GetVolumeName());
    QVLOG(Search, Debug,
          "(total = %d, deleted = %d %%deleted = %d%%) (since startup: %d adds, %d deletes, %d renames) deleted record "
          "for index on Volume '%s'\n",
          static_cast<int>(total), static_cast<int>(deleted), static_cast<int>(percent), static_cast<int>(mAdds.load()),
          static_cast<int>(mDeletes.load()), static_cast<int>(mRenames.load()), name.c_str());
    DWORD threshold = kDefaultAutoReindexThreshold;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetAutoReindexingThreshold(&threshold);
    }
    if (!GetUseAutoReindexing() || total < kAutoReindexMinimumRecords || percent < threshold) {
        return true;
    }
    // Several threads can get past the test at the top together; the exchange lets just one of
    // them go on to make the request.
    if (mReindexRequested.exchange(true)) {
        return true;
    }
    QVLOG(Search, Info, "Volume '%s': total records = %d, deleted records = %d, starting reindexing\n", name.c_str(),
          static_cast<int>(total), static_cast<int>(deleted));
    DWORD sparseEvents = 0;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetEventLogOnSparse(&sparseEvents);
    }
    // The event log entry depends on a service setting and is left out when there is no service
    // object; the log lines around it are written either way.
    if (sparseEvents != 0) {
        AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE,
                              u"Volume '%ls': total records = %d, deleted records = %d, starting reindexing",
                              GetVolumeName().c_str(), static_cast<int>(total), static_cast<int>(deleted));
    }
    QVLOG(Search, Warn, "Volume '%s': %d%% of %lu entries were deleted. Re-indexing volume.\n", name.c_str(),
          static_cast<int>(percent), static_cast<unsigned long>(total));
    return RequestReindex();
}

// The thread is started before the lock is taken, and an enumerator that fails to start never
// enters the list. Finished slots are used again, so the list grows only when every slot is still
// busy.
bool CSearchIndex::EnumerateFolder(const WString& path) {
    auto enumerator = std::make_unique<CIndexEnumerator>(path, this);
    if (!enumerator->Start()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mEnumMutex);
    for (auto& slot : mFolderEnums) {
        // A wait of 0 only polls. Replacing a slot destroys its old enumerator, which waits for
        // the thread, so a busy one must be passed over or it would be stopped half way.
        if (slot == nullptr || slot->IsDone(0)) {
            slot = std::move(enumerator);  // a finished one is waited for and freed
            return true;
        }
    }
    mFolderEnums.push_back(std::move(enumerator));
    return true;
}

// The index does not rebuild itself: the volume takes the request, and this object keeps its file
// and counters as they are.
bool CSearchIndex::RequestReindex(BYTE* result) { return mVolume->RequestSearchIndexRebuild(result); }
