// CSearchIndex: one catalog search call answered from the index. The call
// scans records from the position the client sent back, tests each name,
// checks each candidate against the disk and the full criteria, packs the
// matches and hands back the position of the next record. Stale records
// met on the way (the item is gone, or its name is not the record's any
// more) get their file index zeroed; an item that cannot be checked now
// (in use, or not to be placed) keeps its record for later searches. A
// file its open by index cannot place (the kernel no longer names it, and
// it carries no note of its folder: made by another program, never opened
// by the server) has the note written from the folder index its record
// holds, and is opened again; where no note may be written (a read-only
// volume), it is opened in that folder, and nothing is written. The
// search's result list keeps an item from being returned twice.
//
// A client's position is checked before anything is mapped: it must come
// from this index (its generation), name a page that holds data and an
// even offset below the page's end where a record of that page begins.
// Anything else answers afpCatalogChanged and the client starts over; so
// does a position from an index that has since been replaced.
//
// Every record is checked before it is used (search_index_format.h); a
// record that is not sound ends its page like a zero word and is reported
// once per index as corruption. A call stops after the requested matches,
// once the reply holds 512 bytes, or after 900 ms.
#include "Service/volumes/CSearchIndex.h"

#include "Common/event_log.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/CatNodeEntry.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/StCNode.h"
#include "Service/catalog/catsearch_criteria.h"
#include "Service/catalog/catsearch_candidate_folder.h"
#include "Service/catalog/catsearch_parent_verdicts.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/CSearchResultList.h"
#include "Service/volumes/CViewMgr.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/catsearch_records.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/nt_file_folder_note.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace {

constexpr UINT64 kSearchTimeSliceMs = 900;
constexpr UINT64 kResultListIdleMs = 30000;
constexpr DWORD kRecordsBetweenClockReads = 256;
// A blank record this far before the end of the page, this far before the
// end of the data, is not where the data ends.
constexpr UINT64 kBlankRecordPageSlack = 272;
constexpr UINT64 kBlankRecordDataSlack = 1024;

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

DWORD ThreadTag() { return static_cast<DWORD>(std::hash<std::thread::id>()(std::this_thread::get_id())); }

// Whether a candidate's open failed because the item is not there (any
// more): its record is stale. The file layer answers an index that names
// nothing in the volume with ERROR_INVALID_PARAMETER.
bool IsGoneError(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_DELETE_PENDING || error == ERROR_INVALID_PARAMETER;
}

// Whether the item may well be there but could not be checked now: in use,
// or (ERROR_PATH_NOT_FOUND from an open by index) found but not yet placed
// beneath the root, as when the file system can no longer name a file and
// nothing on disk says which folder holds it. Its record stays: zeroing it
// would drop a live item from every later search until a rebuild.
bool IsUncheckableError(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

struct CSearchIndex::SearchCall {
    const catalog_session* mSession = nullptr;
    const CatSearchCriteria* mCriteria = nullptr;
    catsearch::ParentVerdicts* mParents = nullptr;
    catsearch::CandidateFolder* mCandidateFolder = nullptr;
    std::vector<BYTE> mReply;
    DWORD mMatches = 0;
    DWORD mExamined = 0;
    DWORD mLeft = 0;  // candidates that could not be checked now (records kept)
    DWORD mListHandle = 0;
};

DWORD CSearchIndex::EnterSearch() {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    auto slot = std::find(mThreads.begin(), mThreads.end(), false);
    if (slot == mThreads.end()) {
        slot = mThreads.insert(mThreads.end(), false);
    }
    *slot = true;
    QVLOG(Search, Debug, "Thread %08X has entered the search index object for volume '%s'\n",
          static_cast<unsigned>(ThreadTag()), Narrow(GetVolumeName()).c_str());
    return static_cast<DWORD>(slot - mThreads.begin());
}

void CSearchIndex::LeaveSearch(DWORD slot) {
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (slot >= mThreads.size()) {
            return;
        }
        mThreads[slot] = false;
    }
    QVLOG(Search, Debug, "Thread %08X has left the search index object for volume '%s'\n",
          static_cast<unsigned>(ThreadTag()), Narrow(GetVolumeName()).c_str());
    mThreadsLeft.notify_all();
}

UINT64 CSearchIndex::ReadFileIndex(const BYTE* record) {
    std::lock_guard<std::mutex> lock(mFileIndexMutex);
    return bytes::LoadU64LE(record + kIndexRecordFileIndexOffset);
}

void CSearchIndex::ZeroFileIndex(BYTE* record) {
    std::lock_guard<std::mutex> lock(mFileIndexMutex);
    std::memset(record + kIndexRecordFileIndexOffset, 0, 8);
}

void CSearchIndex::SweepResultLists(UINT64 now) {
    if (now - mLastSweep < kResultListIdleMs) {
        return;
    }
    mLastSweep = now;
    std::erase_if(mResultLists, [&](const auto& entry) {
        const UINT64 idle = now - entry.second->GetLastUse();
        if (idle < kResultListIdleMs) {
            return false;
        }
        QVLOG(Search, Info, "Search result list 0x%08lX in volume '%s' has been inactive for %d milliseconds and will be "
              "deleted\n",
              static_cast<unsigned long>(entry.first), Narrow(GetVolumeName()).c_str(), static_cast<int>(idle));
        return true;
    });
}

DWORD CSearchIndex::FindOrMakeResultList(DWORD handle, bool* known) {
    const UINT64 now = GetTickCount64();
    std::lock_guard<std::mutex> lock(mResListMutex);
    SweepResultLists(now);
    if (handle != 0) {
        for (auto& [listHandle, list] : mResultLists) {
            if (listHandle == handle) {
                list->Touch(now);
                *known = true;
                return handle;
            }
        }
        // Gone (idle too long) or never ours: the search goes on without
        // suppressing repeats, and keeps its handle.
        *known = false;
        return handle;
    }
    do {
        mNextListHandle = mNextListHandle * 1103515245u + 12345u;
        handle = mNextListHandle;
    } while (handle == 0 || std::any_of(mResultLists.begin(), mResultLists.end(),
                                        [&](const auto& entry) { return entry.first == handle; }));
    mResultLists.emplace_back(handle, std::make_unique<CSearchResultList>(now));
    QVLOG(Search, Info, "Created search result list 0x%08X for volume '%s'\n", static_cast<unsigned>(handle),
          Narrow(GetVolumeName()).c_str());
    *known = true;
    return handle;
}

bool CSearchIndex::WasHandedOut(DWORD page, DWORD offset) {
    std::lock_guard<std::mutex> lock(mHandedOutMutex);
    return std::find(mHandedOut.begin(), mHandedOut.end(), std::make_pair(page, offset)) != mHandedOut.end();
}

void CSearchIndex::NoteHandedOut(DWORD page, DWORD offset) {
    std::lock_guard<std::mutex> lock(mHandedOutMutex);
    if (mHandedOut.size() < kHandedOutKept) {
        mHandedOut.emplace_back(page, offset);
        return;
    }
    mHandedOut[mNextHandedOut] = {page, offset};
    mNextHandedOut = (mNextHandedOut + 1) % kHandedOutKept;
}

namespace {

// The item's present name on disk, lowercased; empty when it cannot be had.
WString LowercaseNameOnDisk(HANDLE root, UINT64 fileIndex) {
    HANDLE item = NTOpenFileByID(root, fileIndex, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, false, false, false,
                                 __FILE__, __LINE__);
    if (item == INVALID_HANDLE_VALUE) {
        return WString();
    }
    const WString path = NTGetFullPathByHandle(item, 0, __FILE__, __LINE__);
    NTCloseHandle(&item, __FILE__, __LINE__);
    const std::size_t slash = path.find_last_of(u"/\\");
    WString name = slash == WString::npos ? path : path.substr(slash + 1);
    LowercaseWString(name);
    return name;
}

}  // namespace

bool CSearchIndex::NoteFolderOfCandidate(UINT64 fileIndex, UINT64 folderIndex) {
    const NTSTATUS status = ::NoteFolderOfFile(mVolume->GetRootHandle(), fileIndex, folderIndex);
    if (status != STATUS_SUCCESS) {
        QVLOG(Search, Debug,
              "CSearchIndex::Search - item 0x%016llX could not be noted in folder 0x%016llX (status 0x%08X)\n",
              static_cast<unsigned long long>(fileIndex), static_cast<unsigned long long>(folderIndex),
              static_cast<unsigned>(status));
        return false;
    }
    return true;
}

void CSearchIndex::ExamineCandidate(SearchCall& call, BYTE* record, const WString& name) {
    const UINT64 fileIndex = ReadFileIndex(record);
    if (fileIndex == 0) {
        return;
    }
    const LONG id = mVolume->GetIDFromIndex(fileIndex, true);
    if (id <= 0) {
        return;
    }
    bool matched = false;
    std::optional<StFolderOfFileForOpen> inFolder;
    std::optional<StCNode> node;
    auto open = [&] {
        node.reset();
        SetLastError(ERROR_SUCCESS);
        node.emplace(mVolume, id, WString(), call.mSession, *call.mCriteria, *call.mParents, *call.mCandidateFolder,
                     &matched);
        return node->GetEntry() != nullptr ? ERROR_SUCCESS : GetLastError();
    };
    DWORD error = open();
    const UINT64 folderIndex = bytes::LoadU64LE(record + kIndexRecordFolderIndexOffset);
    if (error == ERROR_PATH_NOT_FOUND && folderIndex != 0) {
        // Noted, the file is placed by any later open too. Where no note
        // may be written (a read-only volume), this candidate's opens are
        // given the folder instead, until it is examined.
        if (!NoteFolderOfCandidate(fileIndex, folderIndex)) {
            inFolder.emplace(fileIndex, folderIndex);
        }
        error = open();
    }
    const CatNodeEntry* entry = node->GetEntry();
    if (entry == nullptr) {
        if (IsGoneError(error)) {
            ZeroFileIndex(record);
        } else if (IsUncheckableError(error)) {
            ++call.mLeft;
        } else {
            QVLOG(Search, Warn,
                  "CSearchIndex::Search - Encountered error %ld when trying to build a node.  Determine whether or not "
                  "we should zero-out the ID in this case, and fix the code.\n",
                  static_cast<long>(error));
        }
        return;
    }
    WString current = entry->GetLongName();
    LowercaseWString(current);
    if (current != name) {
        // The catalog may not have heard yet of a rename made by another
        // program: only a name on disk that differs too makes the record
        // stale (zeroing it would lose the item's only live record).
        // A name that cannot be read proves nothing either.
        const WString onDisk = LowercaseNameOnDisk(mVolume->GetRootHandle(), fileIndex);
        if (onDisk.empty()) {
            ++call.mLeft;
        } else if (onDisk != name) {
            ZeroFileIndex(record);  // the item is known by another name now
        }
        return;
    }
    if (!matched) {
        return;
    }
    if (call.mListHandle != 0) {
        std::unique_lock<std::mutex> lock(mResListMutex);
        const auto found = std::find_if(mResultLists.begin(), mResultLists.end(),
                                        [&](const auto& list) { return list.first == call.mListHandle; });
        if (found != mResultLists.end()) {
            if (found->second->Contains(fileIndex)) {
                lock.unlock();
                QVLOG(Search, Info,
                      "Entry 0x%016llX already exists in search result list 0x%08X in volume '%s' and will not be "
                      "returned to the client\n",
                      static_cast<unsigned long long>(fileIndex), static_cast<unsigned>(call.mListHandle),
                      Narrow(GetVolumeName()).c_str());
                ZeroFileIndex(record);
                return;
            }
            if (!found->second->Add(fileIndex)) {
                QVLOG(Search, Info,
                      "Search result list 0x%08X in volume '%s' has reached its maximum size, entry 0x%016llX will not "
                      "be added\n",
                      static_cast<unsigned>(call.mListHandle), Narrow(GetVolumeName()).c_str(),
                      static_cast<unsigned long long>(fileIndex));
            }
        }
    }
    if (AppendCatSearchRecord(call.mReply, *node, call.mSession, *call.mCriteria)) {
        ++call.mMatches;
    }
}

AFPResult CSearchIndex::Search(const catalog_session* session, const CatSearchCriteria& criteria, bytes::Writer& out,
                               DWORD slot) {
    const std::string volumeName = Narrow(GetVolumeName());
    const UINT64 start = GetTickCount64();
    catsearch::ParentVerdicts parents(GetUseSecureSearch());
    catsearch::CandidateFolder candidateFolder(mVolume);
    SearchCall call;
    call.mSession = session;
    call.mCriteria = &criteria;
    call.mParents = &parents;
    call.mCandidateFolder = &candidateFolder;
    call.mReply.assign(kCatSearchReplyHead, 0);
    bytes::StoreU16BE(&call.mReply[16], criteria.mFileBitmap);
    bytes::StoreU16BE(&call.mReply[18], criteria.mDirBitmap);

    const IndexCatalogPosition from = ReadIndexCatalogPosition(criteria.mPosition);
    IndexCatalogPosition next = from;
    next.mFresh = false;
    next.mGeneration = mGeneration;
    auto finish = [&](AFPResult result) {
        WriteIndexCatalogPosition(next, call.mReply.data());
        bytes::StoreU32BE(&call.mReply[kCatSearchCountOffset], call.mMatches);
        out.Bytes(call.mReply.data(), call.mReply.size());
        LeaveSearch(slot);
        return result;
    };
    auto restart = [&](const char* why) {
        QVLOG(Search, Info, "Volume '%s' received a catalog position %s; the client starts its search over\n",
              volumeName.c_str(), why);
        return finish(afpCatalogChanged);
    };
    if (from.IsFinished()) {
        return finish(afpEofError);
    }
    if (!from.mFresh && from.mGeneration != mGeneration) {
        QVLOG(Search, Info, "Volume '%s' received a search request for an index that no longer exists\n",
              volumeName.c_str());
        return restart("of an index that has been replaced");
    }
    bool listKnown = false;
    call.mListHandle = FindOrMakeResultList(from.mFresh ? 0 : from.mResultList, &listKnown);
    next.mResultList = call.mListHandle;
    if (!listKnown) {
        call.mListHandle = 0;  // no repeats suppressed; the client keeps its handle
    }

    const UINT64 endAtStart = GetEndOfData();
    DWORD page = from.mFresh ? 0 : from.mPage;
    UINT64 offset = from.mFresh ? 0 : from.mOffset;
    auto endOfIndex = [&] {
        next.mOffset = next.mPage = kIndexNoPage;
        std::lock_guard<std::mutex> lock(mResListMutex);
        const auto before = mResultLists.size();
        std::erase_if(mResultLists, [&](const auto& entry) { return entry.first == next.mResultList; });
        if (mResultLists.size() != before) {
            QVLOG(Search, Info,
                  "Search result list 0x%08X in volume '%s' will be deleted because the end of the search index has "
                  "been reached\n",
                  static_cast<unsigned>(next.mResultList), volumeName.c_str());
        }
        return afpEofError;
    };
    if (from.mFresh && endAtStart == 0) {
        return finish(endOfIndex());
    }
    if (page >= IndexPagesWithData(endAtStart) || offset >= kIndexPageSize || offset % 2 != 0) {
        return restart("that lies outside its search index");
    }
    BYTE* base = mViewMgr->GetView(page);
    if (base == nullptr) {
        QVLOG(Search, Warn, "Index page %lu in file '%s' is not available, search request will be aborted\n",
              static_cast<unsigned long>(page), LogPath().c_str());
        return finish(endOfIndex());
    }
    if (!WasHandedOut(page, static_cast<DWORD>(offset)) && !IsIndexRecordStart(base, offset)) {
        mViewMgr->ReleaseView(page);
        return restart("that is not the start of a record");
    }

    AFPResult result = afpNoErr;
    // The clock is read after every candidate (each costs opening the
    // item) and every so many records otherwise: read for every record, it
    // took a tenth of the scan.
    bool timeUp = false;
    DWORD recordsSinceClock = 0;
    WString name;  // the record's name; its buffer serves the whole call
    for (;;) {
        if (call.mMatches >= criteria.mRequestedMatches || call.mReply.size() >= kCatSearchMaxPendingReply || timeUp) {
            next.mPage = page;
            next.mOffset = static_cast<DWORD>(offset);
            NoteHandedOut(page, next.mOffset);
            mViewMgr->ReleaseView(page);
            break;
        }
        const WORD length = LoadIndexRecordLength(base + offset);
        const eIndexRecord check = CheckIndexRecord(base, offset, length);
        bool pageDone = check != eIndexRecord_Valid;
        const UINT64 fileOffset = static_cast<UINT64>(page) * kIndexPageSize + offset;
        if (check == eIndexRecord_Bad ||
            (check == eIndexRecord_End && kIndexPageSize - offset > kBlankRecordPageSlack &&
             fileOffset + kBlankRecordDataSlack < endAtStart)) {
            if (!mCorruptionReported.exchange(true)) {
                QVLOG(Search, Warn,
                      "CSearchIndex::Search - reached %s search record at offset 0x%08llX for volume '%s' but are not "
                      "at the end of the index (0x%08llX).  This suggests the index is corrupted.\n",
                      check == eIndexRecord_Bad ? "an unreadable" : "blank", static_cast<unsigned long long>(fileOffset),
                      volumeName.c_str(), static_cast<unsigned long long>(endAtStart));
                AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                                      u"Quorvant reached a blank search record at offset 0x%08llX for volume '%ls' but "
                                      u"this is not the end of the index (0x%08llX).  This suggests the index is "
                                      u"corrupted.",
                                      static_cast<unsigned long long>(fileOffset), GetVolumeName().c_str(),
                                      static_cast<unsigned long long>(endAtStart));
            }
        }
        if (check == eIndexRecord_Valid) {
            ++call.mExamined;
            BYTE* record = base + offset;
            name.assign(reinterpret_cast<const char16_t*>(record + kIndexRecordNameOffset),
                        (length - kIndexRecordFixedSize) / 2);
            const bool candidate = criteria.HasNameCriterion() && CatSearchNameMatches(criteria, name);
            if (candidate) {
                ExamineCandidate(call, record, name);
            }
            if (candidate || ++recordsSinceClock == kRecordsBetweenClockReads) {
                recordsSinceClock = 0;
                timeUp = GetTickCount64() - start >= kSearchTimeSliceMs;
            }
            offset += length;
            pageDone = offset + kIndexRecordFixedSize >= kIndexPageSize;
        }
        if (!pageDone) {
            continue;
        }
        mViewMgr->ReleaseView(page);
        QVLOG(Search, Debug,
              "CSearchIndex::Search - reached the end of the current page (%lu).  Releasing and moving on to the next "
              "page.\n",
              static_cast<unsigned long>(page));
        ++page;
        offset = 0;
        if (static_cast<UINT64>(page) * kIndexPageSize >= GetEndOfData()) {
            QVLOG(Search, Debug, "Index page %lu in file '%s' does not exist - we've hit the end of the index.  We're "
                  "done!\n",
                  static_cast<unsigned long>(page), LogPath().c_str());
            result = endOfIndex();
            break;
        }
        base = mViewMgr->GetView(page);
        if (base == nullptr) {
            QVLOG(Search, Error, "Index page %lu in file '%s' is not available, search request will be aborted\n",
                  static_cast<unsigned long>(page), LogPath().c_str());
            result = endOfIndex();
            break;
        }
    }
    if (call.mLeft != 0) {
        QVLOG(Search, Info,
              "CSearchIndex::Search - %d candidate(s) in '%s' could not be checked now (in use, or not to be found "
              "beneath the volume root) and were left for later searches\n",
              static_cast<int>(call.mLeft), LogPath().c_str());
    }
    QVLOG(Search, Info, "Search completed in %d ms, %d of %d items in '%s' matched search criteria\n",
          static_cast<int>(GetTickCount64() - start), static_cast<int>(call.mMatches),
          static_cast<int>(call.mExamined), LogPath().c_str());
    return finish(result);
}
