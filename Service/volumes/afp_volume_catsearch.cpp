// FPCatSearch on a volume without an index: a walk of the folder tree from
// the catalog position of the previous call. Entries are filtered quickly
// by name and dates from their directory records; candidates are checked
// fully through a CATSEARCH StCNode and, when they match, packed into the
// reply. A call stops after a time slice, once the reply holds more than
// kCatSearchMaxPendingReply bytes, or at the requested number of matches,
// and hands back the file index of the last item it touched; the next call
// walks back to that item by its path and goes on after it.
//
// The walk never leaves the volume: it opens each folder relative to its
// parent and does not descend through reparse points. The secure-search
// setting is taken once per call, and the verdicts on the folders above
// the candidates are kept for the call (catsearch_parent_verdicts.h).
#include "Service/volumes/afp_volume.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/StCNode.h"
#include "Service/catalog/catsearch_criteria.h"
#include "Service/catalog/catsearch_candidate_folder.h"
#include "Service/catalog/catsearch_parent_verdicts.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/volumes/catsearch_index.h"
#include "Service/volumes/catsearch_records.h"
#include "platform/clock.h"

#include <vector>

namespace {

using bytes::StoreU16BE;
using bytes::StoreU32BE;
using bytes::StoreU64LE;

// A call ends once it has walked this long.
constexpr UINT64 kCatSearchTimeSliceMs = 500;

struct CatSearchContext {
    afp_volume* mVolume = nullptr;
    const catalog_session* mSession = nullptr;
    const CatSearchCriteria* mCriteria = nullptr;
    std::vector<BYTE>* mReply = nullptr;
    DWORD mMatches = 0;
    AFPResult mResult = afpNoErr;
    UINT64 mLastTouched = 0;
    WString mResumePath;  // below the root, folders separated by '/'
    UINT64 mStartTick = 0;
    bool mStopped = false;
    catsearch::ParentVerdicts* mParents = nullptr;
    catsearch::CandidateFolder* mCandidateFolder = nullptr;
};

struct FolderWalk {
    CatSearchContext* mContext;
    HANDLE mFolder;
    LONG mFolderID;  // 0 until first needed
    UINT64 mFolderIndex;  // with mFolderID
};

bool WalkFolder(CatSearchContext& context, HANDLE folder);

LONG FolderID(FolderWalk& walk) {
    if (walk.mFolderID == 0) {
        walk.mFolderIndex = NTGetFileID(walk.mFolder, __FILE__, __LINE__);
        walk.mFolderID = walk.mContext->mVolume->GetIDFromIndex(walk.mFolderIndex, true);
    }
    return walk.mFolderID;
}

DWORD AFPTimeOf(LONGLONG fileTime) {
    FILETIME ft{};
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<UINT64>(fileTime));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<UINT64>(fileTime) >> 32);
    return static_cast<DWORD>(FileTimeToAFPTime(ft));
}

// The quick test from the directory record alone.
bool QuickMatch(const CatSearchCriteria& criteria, const WString& name, const FILE_BOTH_DIR_INFORMATION* record) {
    if (criteria.HasNameCriterion()) {
        WString lowered = name;
        LowercaseWString(lowered);
        if (!CatSearchNameMatches(criteria, lowered)) {
            return false;
        }
    }
    if (criteria.mCreateDate) {
        const DWORD created = AFPTimeOf(record->CreationTime);
        if (created < criteria.mCreateDateLow || created > criteria.mCreateDateHigh) {
            return false;
        }
    }
    if (criteria.mModDate) {
        const DWORD modified = AFPTimeOf(record->LastWriteTime);
        if (modified < criteria.mModDateLow || modified > criteria.mModDateHigh) {
            return false;
        }
    }
    return true;
}

// Examines one entry; false stops the walk.
bool VisitEntry(FolderWalk& walk, const WString& name, const FILE_BOTH_DIR_INFORMATION* record) {
    CatSearchContext& context = *walk.mContext;
    const CatSearchCriteria& criteria = *context.mCriteria;
    if (context.mReply->size() > kCatSearchMaxPendingReply || context.mMatches >= criteria.mRequestedMatches) {
        context.mResult = afpNoErr;
        context.mStopped = true;
        return false;
    }
    bool candidate = false;
    if (QuickMatch(criteria, name, record)) {
        candidate = true;
        bool matched = false;
        const LONG folderID = FolderID(walk);
        if (folderID > 0 && walk.mFolderIndex != 0) {
            context.mCandidateFolder->Lend(folderID, walk.mFolderIndex, walk.mFolder);
        }
        StCNode node(context.mVolume, folderID, name, context.mSession, criteria, *context.mParents,
                     *context.mCandidateFolder, &matched);
        CatNodeEntry* entry = node.GetEntry();
        if (entry == nullptr) {
            QVLOG(AfpVolume, Info, "CatSearch returned item %s, but an entry couldn't be created for it.\n",
                  Utf16ToUtf8(name).c_str());
            candidate = false;
        } else {
            context.mLastTouched = entry->GetFileIndex();
            if (matched && AppendCatSearchRecord(*context.mReply, node, context.mSession, criteria)) {
                ++context.mMatches;
            }
        }
    }
    if (GetTickCount64() - context.mStartTick > kCatSearchTimeSliceMs) {
        if (candidate) {
            context.mStopped = true;
            return false;
        }
        CatNodeEntryRef holder;
        context.mVolume->GetCatNodeEntry(FolderID(walk), name, holder);
        if (holder) {
            context.mLastTouched = holder->GetFileIndex();
            context.mStopped = true;
            return false;
        }
    }
    return true;
}

// Opens a folder below `parent` and walks it; false stops the walk.
bool Descend(CatSearchContext& context, HANDLE parent, const WString& name) {
    HANDLE folder = NTOpenFileRelative(parent, name, FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       false, false, false, false, false, __FILE__, __LINE__);
    if (folder == INVALID_HANDLE_VALUE) {
        return true;  // gone or closed to the user: the walk goes on
    }
    const bool goOn = WalkFolder(context, folder);
    context.mCandidateFolder->Forget(folder);
    NTCloseHandle(&folder, __FILE__, __LINE__);
    return goOn;
}

bool EnumerateCallback(void* argument, const FILE_BOTH_DIR_INFORMATION* record) {
    FolderWalk& walk = *static_cast<FolderWalk*>(argument);
    CatSearchContext& context = *walk.mContext;
    const WString name(record->FileName, record->FileNameLength / sizeof(char16_t));
    const bool folder = (record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!context.mResumePath.empty()) {
        // Walking back to where the previous call stopped.
        if (name == context.mResumePath) {
            context.mResumePath.clear();
            return folder ? Descend(context, walk.mFolder, name) : true;
        }
        const std::size_t separator = context.mResumePath.find(u'/');
        if (separator != WString::npos && folder && context.mResumePath.compare(0, separator, name) == 0) {
            context.mResumePath.erase(0, separator + 1);
            return Descend(context, walk.mFolder, name);
        }
        return true;
    }
    if (!VisitEntry(walk, name, record)) {
        return false;
    }
    return folder ? Descend(context, walk.mFolder, name) : true;
}

bool WalkFolder(CatSearchContext& context, HANDLE folder) {
    FolderWalk walk{&context, folder, 0, 0};
    NTEnumerateCatSearchDirectory(folder, &EnumerateCallback, &walk, __FILE__, __LINE__);
    return !context.mStopped;
}

}  // namespace

AFPResult afp_volume::CatSearch(const catalog_session* session, CatSearchCriteria& criteria, bytes::Writer& out) {
    if (criteria.mFinderInfo) {
        for (int i = 0; i < 32; ++i) {
            criteria.mFinderInfoValue[i] &= criteria.mFinderInfoMask[i];
        }
    }
    LowercaseWString(criteria.mLongNameText);
    LowercaseWString(criteria.mLongNameAlternate);
    LowercaseWString(criteria.mUTF8NameText);
    LowercaseWString(criteria.mUTF8NameAlternate);
    if (mUseSearchIndexing && criteria.HasNameCriterion()) {
        AFPResult indexResult = afpNoErr;
        if (Installed<VolumeSearchIndex>::Get().Search(*this, session, criteria, out, &indexResult)) {
            return indexResult;
        }
    }

    // Built aside, so that a refused call sends the head alone.
    std::vector<BYTE> reply(kCatSearchReplyHead, 0);
    StoreU16BE(&reply[0], 0xFFFF);
    StoreU16BE(&reply[16], criteria.mFileBitmap);
    StoreU16BE(&reply[18], criteria.mDirBitmap);
    auto finish = [&](UINT64 position, DWORD count, AFPResult result) {
        StoreU64LE(&reply[4], position);
        StoreU32BE(&reply[kCatSearchCountOffset], count);
        out.Bytes(reply.data(), reply.size());
        return result;
    };
    if (criteria.mPositionIndex == kCatSearchPositionFinished) {
        return finish(kCatSearchPositionFinished, 0, afpEofError);
    }
    if (!GetAllowNonIndexedSearches()) {
        return finish(criteria.mPositionIndex, 0, afpCallNotSupported);
    }

    catsearch::ParentVerdicts parents(GetUseSecureSearch());
    catsearch::CandidateFolder candidateFolder(this);
    CatSearchContext context;
    context.mParents = &parents;
    context.mCandidateFolder = &candidateFolder;
    context.mVolume = this;
    context.mSession = session;
    context.mCriteria = &criteria;
    context.mReply = &reply;
    if (criteria.mPositionIndex != 0) {
        const LONG lastID = GetIDFromIndex(criteria.mPositionIndex, false);
        CatNodeEntryRef last;
        if (lastID != kAFPID_None && lastID > 0) {
            GetCatNodeEntry(lastID, WString(), last);
        }
        if (!last || last->GetFileIndex() != criteria.mPositionIndex) {
            QVLOG(AfpVolume, Info, "Search aborted - the last file we touched no longer exists in the volume.\n");
            return finish(criteria.mPositionIndex, 0, afpCatalogChanged);
        }
        const WString& full = last->GetFullPathText();
        WString relative;
        if (full.size() > mRootPath.size() && full.compare(0, mRootPath.size(), mRootPath) == 0) {
            relative = full.substr(mRootPath.size());
            while (!relative.empty() && (relative.front() == u'/' || relative.front() == u'\\')) {
                relative.erase(relative.begin());
            }
        }
        if (relative.empty()) {
            QVLOG(AfpVolume, Info, "Search aborted - the entry for the last file we touched is invalid (%s).\n",
                  Utf16ToUtf8(full).c_str());
            return finish(criteria.mPositionIndex, 0, afpMiscErr);
        }
        context.mResumePath = relative;
        context.mLastTouched = criteria.mPositionIndex;
    }
    context.mStartTick = GetTickCount64();
    WalkFolder(context, mRootHandle);
    if (!context.mStopped) {
        // The walk reached the end of the tree: nothing is left.
        return finish(kCatSearchPositionFinished, context.mMatches, afpEofError);
    }
    return finish(context.mLastTouched, context.mMatches, afpNoErr);
}
