// The catalog-search side of scoped node access: the CATSEARCH
// constructor, the match test of one candidate against a request, and its
// match record (see StCNode.h).
#include "Service/catalog/StCNode.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_services.h"
#include "Service/catalog/catalog_session.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace {

constexpr UINT64 kFourGB = 0x100000000ULL;
constexpr DWORD kSearchOrReadRights = 0x01000000 | 0x02000000;
// The deepest folder walk of a secure search (a loop in the IDs ends it).
constexpr int kMaxParentWalk = 4096;

template <typename T>
bool Within(T value, T low, T high) {
    return value >= low && value <= high;
}

}  // namespace

StCNode::StCNode(catalog_volume* volume, LONG id, const WString& name, const StCNodeCatSearchRequest& request,
                 bool* matched)
    : mVolume(volume) {
    *matched = false;
    if (mVolume == nullptr) {
        return;
    }
    mVolume->GetCatNodeEntryFromVolume(id, name, mCatalogNode);
    if (!mCatalogNode) {
        QVLOG(StCNode, Warn, "(VOL%08lX) StCNode(CATSEARCH): couldn't find file - exiting\n",
              static_cast<unsigned long>(LogVol()));
        return;
    }
    *matched = InitForCatSearch(request);
}

bool StCNode::InitForCatSearch(const StCNodeCatSearchRequest& request) {
    CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr || (entry->mAttributes & 0x8000) != 0) {
        return false;
    }
    const bool folder = entry->IsDirectory();
    if ((folder ? request.mDirBitmap : request.mFileBitmap) == 0) {
        return false;
    }
    const DWORD criteria = request.mCriteria;
    if ((criteria & kCatSearch_ParentDirID) != 0 &&
        !Within(entry->GetParentID(), request.mParentIDLow, request.mParentIDHigh)) {
        return false;
    }
    // The item must still be the one the entry describes.
    if (mFileHandle == INVALID_HANDLE_VALUE) {
        StCNodeOpenOptions options;
        if (!OpenFileHandle(options, true)) {
            return false;
        }
    }
    if (NTGetFileID(mFileHandle, __FILE__, __LINE__) != entry->GetFileIndex()) {
        return false;
    }
    if ((criteria & kCatSearch_Attributes) != 0 &&
        (entry->GetAttributesForReply() & request.mAttributesMask) != (request.mAttributes & request.mAttributesMask)) {
        return false;
    }
    if ((criteria & kCatSearch_CreateDate) != 0 &&
        !Within(entry->mCreateDate, request.mCreateDateLow, request.mCreateDateHigh)) {
        return false;
    }
    if ((criteria & kCatSearch_ModDate) != 0 && !Within(entry->mModDate, request.mModDateLow, request.mModDateHigh)) {
        return false;
    }
    if ((criteria & kCatSearch_BackupDate) != 0 &&
        !Within(entry->mBackupTime, request.mBackupDateLow, request.mBackupDateHigh)) {
        return false;
    }
    if (folder) {
        if ((criteria & kCatSearch_OffspringCount) != 0 &&
            !Within(entry->GetOffspringCount(mFileHandle), request.mOffspringLow, request.mOffspringHigh)) {
            return false;
        }
    } else {
        if ((criteria & kCatSearch_DataForkLength) != 0) {
            const UINT64 length = entry->GetDataForkSize();
            if (length >= kFourGB || !Within(length, request.mDataForkLengthLow, request.mDataForkLengthHigh)) {
                return false;
            }
        }
        if ((criteria & kCatSearch_ResourceForkLength) != 0) {
            const UINT64 length = entry->GetResourceForkSize();
            if (length >= kFourGB ||
                !Within(length, request.mResourceForkLengthLow, request.mResourceForkLengthHigh)) {
                return false;
            }
        }
    }
    if ((criteria & kCatSearch_FinderInfo) != 0) {
        BYTE finderInfo[32];
        entry->GetFinderInfoForReply(finderInfo);
        for (int i = 0; i < 32; ++i) {
            if ((finderInfo[i] & request.mFinderInfoMask[i]) != (request.mFinderInfo[i] & request.mFinderInfoMask[i])) {
                return false;
            }
        }
    }
    if (request.mSkipInvisible) {
        DWORD attributes = 0;
        if ((!entry->GetLongName().empty() && entry->GetLongName()[0] == u'.') ||
            (NTGetFileAttributes(mFileHandle, &attributes, __FILE__, __LINE__) &&
             (attributes & FILE_ATTRIBUTE_HIDDEN) != 0)) {
            return false;
        }
    }
    if (request.mSecureSearch && !ParentsAreOpenToUser(request.mSession)) {
        return false;
    }
    return true;
}

bool StCNode::ParentsAreOpenToUser(const catalog_session* session) {
    if (session == nullptr) {
        return true;
    }
    const CatalogUser user = session->GetCatalogUser();
    CatNodeEntry* entry = mCatalogNode.Get();
    LONG parentID = entry->GetParentID();
    for (int depth = 0; parentID >= kAFPID_Root && depth < kMaxParentWalk; ++depth) {
        CatNodeEntryRef parent;
        mVolume->GetCatNodeEntryFromVolume(parentID, WString(), parent);
        if (!parent) {
            return true;  // not a refusal: the walk just ends
        }
        HANDLE handle = parent->CreateFileHandle(SYNCHRONIZE | FILE_READ_ATTRIBUTES);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_ACCESS_DENIED) {
                return true;
            }
        } else {
            DWORD rights = 0;
            const DWORD error =
                Installed<CatalogSecurityServices>::Get().GetUserAccessRights(handle, true, user, 0, &rights);
            NTCloseHandle(&handle, __FILE__, __LINE__);
            if (error == 0 && (rights & kSearchOrReadRights) != 0) {
                if (parentID == kAFPID_Root) {
                    return true;
                }
                parentID = parent->GetParentID();
                continue;
            }
        }
        QVLOG(StCNode, Info, "(VOL%08lX) StCNode(CATSEARCH): '%s' has an inaccessible parent '%s'\n",
              static_cast<unsigned long>(LogVol()), Utf16ToUtf8(entry->GetLongName()).c_str(),
              Utf16ToUtf8(parent->GetLongName()).c_str());
        return false;
    }
    return true;
}

AFPResult StCNode::GetCatSearchMatchParams(bytes::Writer& out, const StCNodeCatSearchRequest& request) {
    const CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr) {
        return afpObjectNotFound;
    }
    const bool folder = entry->IsDirectory();
    // The block is built aside: a failed one leaves no record behind.
    std::vector<BYTE> record;
    bytes::Writer writer(&record);
    writer.U8(folder ? 0x80 : 0x00);
    if (request.mExtForm) {
        writer.U8(0);
    }
    const AFPResult result =
        GetFileForkOrDirParams(request.mSession, writer, folder ? request.mDirBitmap : request.mFileBitmap,
                               mFileHandle, folder ? eParamsMode_Directory : eParamsMode_File);
    if (result == afpNoErr) {
        out.Bytes(record.data(), record.size());
    }
    return result;
}
