// Scoped node access for catalog-search candidates: the CATSEARCH
// constructor, the full check of an item against the criteria, and the
// item's match record (see StCNode.h and catsearch_criteria.h).
#include "Service/catalog/StCNode.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_session.h"
#include "Service/catalog/catsearch_criteria.h"

#include <vector>

namespace {

template <typename T>
bool Within(T value, T low, T high) {
    return value >= low && value <= high;
}

}  // namespace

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
                 const CatSearchCriteria& criteria, bool* matched)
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
    *matched = InitForCatSearch(session, criteria);
}

bool StCNode::InitForCatSearch(const catalog_session* session, const CatSearchCriteria& criteria) {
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
    // The entry must still describe the item on disk.
    if (mFileHandle == INVALID_HANDLE_VALUE) {
        StCNodeOpenOptions options;
        if (!OpenFileHandle(options, true)) {
            return false;
        }
    }
    if (NTGetFileID(mFileHandle, __FILE__, __LINE__) != entry->GetFileIndex()) {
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
    // An item the user could not see in a listing is not found by a search
    // either (the reply block refuses it; see GetCatSearchMatchParams).
    (void)session;
    return true;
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
