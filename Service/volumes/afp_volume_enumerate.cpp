// FPEnumerate on a volume: the reply's head (the two bitmaps and the entry
// count) and the request handed to the folder's scoped node (see
// afp_volume.h).
#include "Service/volumes/afp_volume.h"

#include "Common/byte_reader.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/StCNode.h"
#include "Service/catalog/catalog_session.h"

#include <vector>

namespace {

constexpr DWORD kEnumerateReplyHead = 6;

// The folder's path below the root ('\\'-separated, empty for the root).
WString RelativePath(const WString& full, const WString& root) {
    if (full.size() <= root.size() || full.compare(0, root.size(), root) != 0) {
        return WString();
    }
    WString relative = full.substr(root.size());
    while (!relative.empty() && relative.front() == u'\\') {
        relative.erase(relative.begin());
    }
    return relative;
}

}  // namespace

AFPResult afp_volume::Enumerate(const catalog_session* session, LONG id, const WString& name, WORD fileBitmap,
                                WORD dirBitmap, WORD requestedCount, DWORD startIndex, DWORD maxReplySize,
                                int headerForm, bytes::Writer& out) {
    ASSERT_LOG(maxReplySize >= kEnumerateReplyHead);
    if (maxReplySize < kEnumerateReplyHead) {
        return afpParmErr;
    }
    if (startIndex == 0) {
        QVLOG(AfpVolume, Info, "(VOL%08lX) Rejecting enumeration request for %ld, '%s': start index is 0.\n",
              static_cast<unsigned long>(mLogIdentity), static_cast<long>(id), Utf16ToUtf8(name).c_str());
        return afpParmErr;
    }
    StCNodeOpenOptions options;
    options.mAccess = FILE_GENERIC_READ;
    options.mNoHandle = true;
    AFPResult result = afpNoErr;
    StCNode folder(this, id, name, &result, options);
    if (result != afpNoErr) {
        return result;
    }
    CatNodeEntry* entry = folder.GetEntry();
    if (entry == nullptr || (entry->mAttributes & 0x8000) != 0) {
        return afpObjectNotFound;
    }
    if (!entry->IsDirectory()) {
        return afpObjectTypeErr;
    }

    // Built aside: a failed request sends nothing.
    std::vector<BYTE> reply;
    bytes::Writer replyWriter(&reply);
    replyWriter.U16BE(fileBitmap);
    replyWriter.U16BE(dirBitmap);
    replyWriter.U16BE(0);  // the count, filled in below

    StCNodeEnumerateRequest request;
    request.mHeaderForm = headerForm;
    request.mSession = session;
    request.mOut = &replyWriter;
    request.mMaxReplySize = maxReplySize - kEnumerateReplyHead;
    request.mRequestedCount = requestedCount;
    request.mStartIndex = startIndex;
    request.mFileBitmap = fileBitmap;
    request.mDirBitmap = dirBitmap;
    request.mFolderIndex = entry->GetFileIndex();
    request.mOffspringCount = entry->GetOffspringCount(INVALID_HANDLE_VALUE);
    request.mFolderID = entry->GetID();
    request.mVolume = this;
    request.mAccessRights = entry->GetAccessRightsForSession(session, INVALID_HANDLE_VALUE);
    request.mFolderPath = RelativePath(entry->GetFullPathText(), mRootPath);
    // In the root of a volume that holds the user's home folder, the user
    // sees that folder alone.
    WString home;
    if (entry->GetID() == kAFPID_Root && session != nullptr && session->GetUserHomeDirectoryInVolume(this, &home) &&
        !home.empty()) {
        request.mHomeFolderName = home.substr(0, home.find(u'\\'));
    }

    result = folder.DoEnumerate(request);
    if (result != afpNoErr) {
        return result;
    }
    if (request.mOutCount == 0) {
        return afpObjectNotFound;  // the end of the listing
    }
    replyWriter.PatchU16BE(4, request.mOutCount);
    out.Bytes(reply.data(), reply.size());
    return afpNoErr;
}
