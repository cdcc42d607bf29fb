// Scoped node access for catalog-search candidates: the CATSEARCH
// constructor, the full check of an item against the criteria, and the
// item's match record (see StCNode.h and catsearch_criteria.h).
//
// A candidate is opened once, by its name in the folder the call keeps open
// (catsearch_candidate_folder.h), and its file index checked once against
// the entry's; only when it is not there is it opened by its full path.
//
// Secure search walks up from the item by file index: the folder the item
// was opened in (else the one that holds its handle), then the folder that
// holds that one, each opened by its index beneath the volume root, until
// the root. Names play no part, so a folder renamed or a name spelt twice
// cannot send the check to another folder; the verdicts of one call are
// kept per folder (catsearch_parent_verdicts.h), so each folder is asked
// once per call.
#include "Service/catalog/StCNode.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_services.h"
#include "Service/catalog/catalog_session.h"
#include "Service/catalog/catsearch_candidate_folder.h"
#include "Service/catalog/catsearch_criteria.h"
#include "Service/catalog/catsearch_parent_verdicts.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cstdio>
#include <vector>

namespace {

// The user's search (0x01000000) and read (0x02000000) bits.
constexpr DWORD kSearchOrReadRights = 0x01000000 | 0x02000000;
// A chain of folders longer than any path can hold is not trusted.
constexpr int kMaxParentWalk = 4096;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The Invisible attribute, and the Finder flags' invisible bit (0x4000 of
// the big-endian word at byte 8: 0x40 of byte 8).
constexpr WORD kAttributeInvisible = 0x0001;
constexpr std::size_t kFinderFlagsHighByte = 8;
constexpr BYTE kFinderFlagInvisibleHigh = 0x40;

template <typename T>
bool Within(T value, T low, T high) {
    return value >= low && value <= high;
}

}  // namespace

bool CatSearchSkipsInvisibleItems(const CatSearchCriteria& criteria) {
    const bool byAttributes = criteria.mAttributes && (criteria.mAttributesMask & kAttributeInvisible) != 0 &&
                              (criteria.mAttributesTarget & kAttributeInvisible) == 0;
    const bool byFinderInfo = criteria.mFinderInfo &&
                              (criteria.mFinderInfoMask[kFinderFlagsHighByte] & kFinderFlagInvisibleHigh) != 0 &&
                              (criteria.mFinderInfoValue[kFinderFlagsHighByte] & kFinderFlagInvisibleHigh) == 0;
    return byAttributes || byFinderInfo;
}

WString MakeAlternateTrailingName(const WString& name) {
    if (name.empty()) {
        return WString();
    }
    WString alternate = name;
    if (alternate.back() == u'\xF028') {
        alternate.back() = u' ';
    } else if (alternate.back() == u'\xF029') {
        alternate.back() = u'.';
    } else {
        return WString();
    }
    return alternate;
}

StCNode::StCNode(catalog_volume* volume, LONG folderID, const WString& name, const catalog_session* session,
                 const CatSearchCriteria& criteria, catsearch::ParentVerdicts& parents,
                 catsearch::CandidateFolder& folder, bool* matched)
    : mVolume(volume) {
    *matched = false;
    if (mVolume == nullptr) {
        return;
    }
    mVolume->GetCatNodeEntryFromVolume(folderID, name, mCatalogNode);
    if (!mCatalogNode) {
        QVLOG(StCNode, Warn, "(VOL%08lX) StCNode(CATSEARCH): couldn't find file - exiting\n",
              static_cast<unsigned long>(LogVol()));
        return;
    }
    *matched = InitForCatSearch(session, criteria, parents, folder);
}

bool StCNode::OpenCatSearchCandidate(catsearch::CandidateFolder& folder, UINT64* folderIndex) {
    CatNodeEntry* entry = mCatalogNode.Get();
    HANDLE parent = INVALID_HANDLE_VALUE;
    UINT64 parentIndex = 0;
    if (folder.Get(entry->GetParentID(), &parent, &parentIndex)) {
        mFileHandle = NTOpenFileRelative(parent, entry->GetLongName(), SYNCHRONIZE | FILE_READ_ATTRIBUTES, kShareAll,
                                         false, false, false, false, false, __FILE__, __LINE__);
    }
    if (mFileHandle == INVALID_HANDLE_VALUE) {
        // Not where the entry says (renamed or moved by someone else,
        // say): its path as the catalog knows it.
        parentIndex = 0;
        StCNodeOpenOptions options;
        if (!OpenFileHandle(options, true)) {
            return false;
        }
    }
    // The entry must still describe the item on disk.
    if (NTGetFileID(mFileHandle, __FILE__, __LINE__) != entry->GetFileIndex()) {
        return false;
    }
    *folderIndex = parentIndex;
    return true;
}

bool StCNode::InitForCatSearch(const catalog_session* session, const CatSearchCriteria& criteria,
                               catsearch::ParentVerdicts& parents, catsearch::CandidateFolder& candidateFolder) {
    CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr || (entry->mAttributes & 0x8000) != 0) {
        return false;
    }
    const bool folder = entry->IsDirectory();
    // The search asks for this kind of item at all.
    if ((folder ? criteria.mDirBitmap : criteria.mFileBitmap) == 0) {
        return false;
    }
    if (criteria.mParentID && !Within(entry->GetParentID(), criteria.mParentIDLow, criteria.mParentIDHigh)) {
        return false;
    }
    UINT64 folderIndex = 0;
    if (mFileHandle != INVALID_HANDLE_VALUE
            ? NTGetFileID(mFileHandle, __FILE__, __LINE__) != entry->GetFileIndex()
            : !OpenCatSearchCandidate(candidateFolder, &folderIndex)) {
        return false;
    }
    if (folder && criteria.mOffspringCount &&
        !Within(entry->GetOffspringCount(mFileHandle), criteria.mOffspringLow, criteria.mOffspringHigh)) {
        return false;
    }
    if (criteria.mAttributes &&
        (entry->GetAttributesForReply() & criteria.mAttributesMask) !=
            (criteria.mAttributesTarget & criteria.mAttributesMask)) {
        return false;
    }
    if (criteria.mCreateDate && !Within(entry->mCreateDate, criteria.mCreateDateLow, criteria.mCreateDateHigh)) {
        return false;
    }
    if (criteria.mModDate && !Within(entry->mModDate, criteria.mModDateLow, criteria.mModDateHigh)) {
        return false;
    }
    if (criteria.mBackupDate && !Within(entry->mBackupTime, criteria.mBackupDateLow, criteria.mBackupDateHigh)) {
        return false;
    }
    if (!folder) {
        if (criteria.mDataForkLength &&
            !Within(entry->GetDataForkSize(), criteria.mDataForkLow, criteria.mDataForkHigh)) {
            return false;
        }
        if (criteria.mResourceForkLength &&
            !Within(entry->GetResourceForkSize(), criteria.mResourceForkLow, criteria.mResourceForkHigh)) {
            return false;
        }
    }
    if (criteria.mFinderInfo) {
        BYTE finderInfo[32];
        entry->GetFinderInfoForReply(finderInfo);
        for (int i = 0; i < 32; ++i) {
            if ((finderInfo[i] & criteria.mFinderInfoMask[i]) != criteria.mFinderInfoValue[i]) {
                return false;
            }
        }
    }
    if (criteria.mSkipInvisible) {
        // Read from the disk now: the entry may predate a change of the
        // hidden attribute. Unreadable attributes do not hide an item.
        const WString& name = entry->GetLongName();
        DWORD attributes = 0;
        if ((!name.empty() && name.front() == u'.') ||
            (NTGetFileAttributes(mFileHandle, &attributes, __FILE__, __LINE__) &&
             (attributes & FILE_ATTRIBUTE_HIDDEN) != 0)) {
            return false;
        }
    }
    if (parents.IsSecure() && !ParentsAreOpenToUser(session, parents, folderIndex)) {
        return false;
    }
    // An item the user could not see in a listing is not found by a search
    // either (the reply block refuses it; see GetCatSearchMatchParams).
    return true;
}

bool StCNode::ParentsAreOpenToUser(const catalog_session* session, catsearch::ParentVerdicts& parents,
                                   UINT64 folderIndex) {
    if (session == nullptr) {
        return true;  // the service searching for itself
    }
    CatNodeEntry* entry = mCatalogNode.Get();
    const UINT64 rootIndex = mVolume->GetRootIndex();
    if (entry->GetFileIndex() == rootIndex) {
        return true;  // nothing above the root belongs to the volume
    }
    const HANDLE root = mVolume->GetRootHandle();
    const CatalogUser user = session->GetCatalogUser();
    CatalogSecurityServices& security = Installed<CatalogSecurityServices>::Get();
    auto nameOf = [&](HANDLE folder, UINT64 index) {
        WString path = folder != INVALID_HANDLE_VALUE
                           ? NTGetFullPathByHandle(folder, mVolume->GetDriveLetter(), __FILE__, __LINE__)
                           : WString();
        if (path.empty()) {
            char text[48];
            std::snprintf(text, sizeof text, "file index 0x%llX", static_cast<unsigned long long>(index));
            path = Utf8ToUtf16(text);
        }
        return path;
    };

    if (folderIndex == 0) {
        folderIndex = NTGetContainingFolderID(mFileHandle);
    }
    if (folderIndex == 0) {
        // The item moved since it was opened: its folder as the catalog
        // knows it.
        folderIndex = mVolume->GetIndexFromID(entry->GetParentID());
    }
    std::vector<UINT64> walked;  // the folders asked, from the parent up
    bool open = true;
    WString blamed;
    bool decided = false;
    for (int depth = 0; folderIndex != 0 && !decided; ++depth) {
        const WString* known = nullptr;
        if (parents.Find(folderIndex, &open, &known)) {
            if (known != nullptr) {
                blamed = *known;
            }
            decided = true;
            break;
        }
        if (depth == kMaxParentWalk) {
            open = false;
            blamed = nameOf(INVALID_HANDLE_VALUE, folderIndex);
            decided = true;
            break;
        }
        walked.push_back(folderIndex);
        HANDLE folder = NTOpenFileByID(root, folderIndex, SYNCHRONIZE | FILE_READ_ATTRIBUTES, kShareAll, false, false,
                                       false, false, __FILE__, __LINE__);
        if (folder == INVALID_HANDLE_VALUE) {
            // Refused: the user may not reach it. Any other failure (the
            // folder is gone, say) ends the walk without refusing.
            open = GetLastError() != ERROR_ACCESS_DENIED;
            if (!open) {
                blamed = nameOf(INVALID_HANDLE_VALUE, folderIndex);
            }
            decided = true;
            break;
        }
        DWORD rights = 0;
        const DWORD error = security.GetUserAccessRights(folder, true, user, 0, &rights);
        if (error != 0 || (rights & kSearchOrReadRights) == 0) {
            open = false;
            blamed = nameOf(folder, folderIndex);
            decided = true;
        } else if (folderIndex == rootIndex) {
            decided = true;
        } else {
            folderIndex = NTGetContainingFolderID(folder);
        }
        NTCloseHandle(&folder, __FILE__, __LINE__);
    }
    // A walk that lost its way (a folder moved meanwhile) ends without
    // refusing, as a failed open does.
    if (open) {
        parents.RememberOpen(walked);
        return true;
    }
    parents.RememberClosed(walked, blamed);
    QVLOG(StCNode, Info, "(VOL%08lX) StCNode(CATSEARCH): '%s' has an inaccessible parent '%s'\n",
          static_cast<unsigned long>(LogVol()), Utf16ToUtf8(entry->GetLongName()).c_str(), Utf16ToUtf8(blamed).c_str());
    return false;
}

AFPResult StCNode::GetCatSearchMatchParams(const catalog_session* session, bytes::Writer& out,
                                           const CatSearchCriteria& criteria) {
    CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr) {
        return afpObjectNotFound;
    }
    const bool folder = entry->IsDirectory();
    std::vector<BYTE> block;
    bytes::Writer blockWriter(&block);
    const AFPResult result =
        GetFileForkOrDirParams(session, blockWriter, folder ? criteria.mDirBitmap : criteria.mFileBitmap, mFileHandle,
                               folder ? eParamsMode_Directory : eParamsMode_File);
    if (result != afpNoErr) {
        return result;
    }
    out.U8(folder ? 0x80 : 0);
    if (criteria.mExtendedReply) {
        out.U8(0);
    }
    out.Bytes(block.data(), block.size());
    return afpNoErr;
}
