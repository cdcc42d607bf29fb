// The parameter replies of scoped node access: FPGetFileDirParms and the
// parameter blocks of files, forks and folders (see StCNode.h).
#include "Service/catalog/StCNode.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Common/unicode_compare.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/base/server_settings.h"

#include <vector>

namespace {

// The rights bits that decide visibility. A node is hidden when both are clear, so the read bit
// alone (0x02000000) is enough to show it.
constexpr DWORD kUserReadBit = 0x02000000;
constexpr DWORD kUserWriteBit = 0x04000000;

}  // namespace

// The file, fork and folder replies share this path and differ in the handle and mode they pass.
// The checks come before PackParams, so a refused request leaves `out` as it was.
AFPResult StCNode::GetFileForkOrDirParams(const catalog_session* session, bytes::Writer& out, WORD bitmap,
                                          HANDLE handle, eParamsMode mode) {
    CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr) {
        return afpObjectNotFound;
    }
    // Fork mode skips this test, so a fork that is already open still gets its reply while the
    // same entry is answered as not found in the other two modes.
    if (mode != eParamsMode_Fork && (entry->mAttributes & 0x8000) != 0) {
        return afpObjectNotFound;
    }
    if (mode == eParamsMode_Directory && !entry->IsDirectory()) {
        return afpParmErr;
    }
    const bool folder = entry->IsDirectory();
    const bool showInaccessible = folder ? GetShowInaccessibleFolders() : GetShowInaccessibleFiles();
    // Rights are worked out when the reply carries them or when hiding depends on them. Otherwise
    // the lookup is skipped and PackParams gets 0.
    const bool needsRights =
        folder ? (bitmap & (kFPAccessRightsBit | kFPUnixPrivsBit)) != 0 : (bitmap & kFPUnixPrivsBit) != 0;
    DWORD rights = 0;
    if (!showInaccessible || needsRights) {
        rights = entry->GetAccessRightsForSession(session, handle);
        if (!showInaccessible && (rights & (kUserReadBit | kUserWriteBit)) == 0) {
            return afpObjectNotFound;  // hidden from a user who may neither read nor write it
        }
    }
    UINT64 forkSize = 0;
    const UINT64* forkSizeArgument = nullptr;
    // A size that cannot be read is no error: the pointer stays null and the other parameters are
    // still packed.
    if (mode == eParamsMode_Fork && handle != INVALID_HANDLE_VALUE && NTGetFileSize(handle, &forkSize, __FILE__, __LINE__)) {
        forkSizeArgument = &forkSize;
    }
    entry->PackParams(session, out, bitmap, rights, mode, forkSizeArgument, true);
    return afpNoErr;
}

AFPResult StCNode::GetFileParams(const catalog_session* session, bytes::Writer& out, WORD bitmap) {
    return GetFileForkOrDirParams(session, out, bitmap, mFileHandle, eParamsMode_File);
}

AFPResult StCNode::GetForkParams(const catalog_session* session, bytes::Writer& out, HANDLE forkHandle, WORD bitmap) {
    return GetFileForkOrDirParams(session, out, bitmap, forkHandle, eParamsMode_Fork);
}

AFPResult StCNode::GetDirParams(const catalog_session* session, bytes::Writer& out, WORD bitmap) {
    return GetFileForkOrDirParams(session, out, bitmap, mFileHandle, eParamsMode_Directory);
}

AFPResult StCNode::GetFileDirParams(const catalog_session* session, bytes::Writer& out, WORD fileBitmap,
                                    WORD dirBitmap) {
    CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr || (entry->mAttributes & 0x8000) != 0 || !IsReturnableByGetFileDirParms(session)) {
        return afpObjectNotFound;
    }
    const bool folder = entry->IsDirectory();
    // The block is built aside: nothing goes out with an error.
    std::vector<BYTE> block;
    bytes::Writer blockWriter(&block);
    // The client sends both bitmaps because it may not know what the item is. The entry decides
    // which one applies.
    const AFPResult result = GetFileForkOrDirParams(session, blockWriter, folder ? dirBitmap : fileBitmap, mFileHandle,
                                                    folder ? eParamsMode_Directory : eParamsMode_File);
    if (result == afpNoErr) {
        out.U8(folder ? 0x80 : 0);
        out.U8(0);
        out.Bytes(block.data(), block.size());
    }
    return result;
}

// Restricts children of the root alone. Deeper items, calls without a session and users with no
// home directory in this volume pass.
bool StCNode::IsReturnableByGetFileDirParms(const catalog_session* session) {
    CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr || session == nullptr || entry->GetParentID() != kAFPID_Root) {
        return true;
    }
    WString home;
    if (!session->GetUserHomeDirectoryInVolume(mVolume, &home)) {
        return true;
    }
    const WString& name = entry->GetLongName();
    if (!name.empty() && name[0] == u'.') {
        return true;
    }
    if (name == u"Network Trash Folder" || name == u"TheVolumeSettingsFolder" || name == WString(u"Icon") + u'\xF00D') {
        return true;
    }
    // Only the user's own home folder is seen in the root.
    const WString first = home.substr(0, home.find(u'\\'));
    // With a home of Users\ann, `first` is Users, so that root folder is shown and a sibling named
    // Projects is not. A home without a backslash is compared whole, because find then returns
    // npos.
    return CompareNormalizedUnicode(name.c_str(), first.c_str(), false) == 0;
}
