// Creating files and folders in the folder a StCNode holds, the item's ACL,
// the home-folder path and the item-kind word (see StCNode.h).
#include "Service/catalog/StCNode.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_services.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/services/afp_util.h"
#include "platform/last_error.h"

namespace {

// What an item of `name` in the folder is: afpObjectNotFound when there
// is none, afpObjectTypeErr / afpObjectExists for a folder / a file, or
// the error that kept it from being looked at.
AFPResult LookForExisting(catalog_volume* volume, LONG folderID, const WString& name, bool* isFolder) {
    // Here a successful open is the bad news: it proves that the name is taken, and the handle
    // serves to tell a folder from a file.
    HANDLE existing = volume->GetReadOnlyFileHandle(folderID, name, SYNCHRONIZE | FILE_READ_ATTRIBUTES, nullptr, false,
                                                    0, __FILE__, __LINE__);
    if (existing == INVALID_HANDLE_VALUE) {
        // The callers go on to create when this yields afpObjectNotFound, so the mapping of the
        // Windows error decides whether a name counts as free. *isFolder is left unset on this
        // path.
        AFPResult result = afpMiscErr;
        MapWin32ErrorToAFPError(GetLastError(), &result);
        return result;
    }
    *isFolder = NTIsDirectory(existing, __FILE__, __LINE__);
    NTCloseHandle(&existing, __FILE__, __LINE__);
    return *isFolder ? afpObjectTypeErr : afpObjectExists;
}

}  // namespace

// Creates `name` in the folder this node holds. The node is the parent, not the new file, so its
// handle must be open and its ID is the one searched for an existing item.
AFPResult StCNode::CreateFile(const catalog_session* session, const WString& name, bool hardCreate) {
    const AFPResult found = ValidateCNode(false);
    if (found != afpNoErr) {
        return found;
    }
    // The handle is tested apart from ValidateCNode(false), so that a parent that could not be
    // opened is answered with afpAccessDenied.
    if (mFileHandle == INVALID_HANDLE_VALUE) {
        QVLOG(StCNode, Info, "(VOL%08lX) attempt to create file, but couldn't open parent directory\n",
              static_cast<unsigned long>(LogVol()));
        return afpAccessDenied;
    }
    bool isFolder = false;
    const AFPResult existing = LookForExisting(mVolume, mCatalogNode->GetID(), name, &isFolder);
    // Any other error from the look ends here as well, hard create or not, since it leaves open
    // whether the name is taken.
    if (existing != afpObjectNotFound) {
        // A file is replaced by a hard create; a folder never.
        if (!(existing == afpObjectExists && hardCreate)) {
            return existing;
        }
    }
    AFPResult result = afpNoErr;
    // Without a session the empty user is a mere placeholder: the call below gets a null pointer,
    // which keeps "no user" distinct from a real one. The copy must outlive that call, as its
    // address is passed.
    const CatalogUser user = session != nullptr ? session->GetCatalogUser() : CatalogUser{};
    mVolume->CreateFileOnDisk(session != nullptr ? &user : nullptr, mFileHandle, name, hardCreate, &result);
    return result;
}

// Creates a folder in the folder this node holds and replies with its new ID. The reply is written
// on success alone. There is no hard create here: an existing item is never replaced.
AFPResult StCNode::CreateDir(const catalog_session* session, bytes::Writer& out, const WString& name) {
    const AFPResult found = ValidateCNode(false);
    if (found != afpNoErr) {
        return found;
    }
    if (mFileHandle == INVALID_HANDLE_VALUE) {
        QVLOG(StCNode, Info, "****  (VOL%08lX) attempt to create directory, but couldn't open parent directory  ****\n",
              static_cast<unsigned long>(LogVol()));
        return afpAccessDenied;
    }
    bool isFolder = false;
    const AFPResult existing = LookForExisting(mVolume, mCatalogNode->GetID(), name, &isFolder);
    // Both kinds of existing item give afpObjectExists, whereas CreateFile answers
    // afpObjectTypeErr when a folder has the name.
    if (existing == afpObjectTypeErr || existing == afpObjectExists) {
        return afpObjectExists;
    }
    if (existing != afpObjectNotFound) {
        return existing;
    }
    AFPResult result = afpNoErr;
    const CatalogUser user = session != nullptr ? session->GetCatalogUser() : CatalogUser{};
    const LONG id = mVolume->CreateDirectoryOnDisk(session != nullptr ? &user : nullptr, mFileHandle, name, &result);
    // Success needs both a clean result and a positive ID. ID 300, for example, goes out as the
    // bytes 00 00 01 2C.
    if (result == afpNoErr && id > 0) {
        QVLOG(StCNode, Debug, "(VOL%08lX) created directory, has dir ID = %ld\n", static_cast<unsigned long>(LogVol()),
              static_cast<long>(id));
        out.U32BE(static_cast<DWORD>(id));
    } else if (result == afpNoErr) {
        // A creation reported as successful but without a usable ID becomes an error, so the
        // client is not told of success with an empty reply.
        result = afpMiscErr;
    }
    return result;
}

// Answers for the volume's root node alone, and only when the session's user has a home folder in
// this volume. On false, *path keeps what the caller had in it.
bool StCNode::GetHomeDirectoryBelowRoot(const catalog_session* session, WString* path) const {
    const CatNodeEntry* entry = mCatalogNode.Get();
    if (session == nullptr || entry == nullptr || entry->GetID() != kAFPID_Root) {
        return false;
    }
    WString home;
    if (!session->GetUserHomeDirectoryInVolume(mVolume, &home) || home.empty()) {
        return false;
    }
    *path = home;
    return true;
}

// A node without an entry counts as "File". The strings are literals, so the caller must not free
// them.
const char* StCNode::GetItemKindName() const {
    const CatNodeEntry* entry = mCatalogNode.Get();
    return entry != nullptr && entry->IsDirectory() ? "Folder" : "File";
}

AFPResult StCNode::GetACL(bytes::Writer& out) {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        QVLOG(StCNode, Info, "StCNode::GetACL failed ValidateCNode: mFileHandle = 0x%08lX, Windows Error: %08X\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(mFileHandle)), static_cast<unsigned>(valid));
        return valid;
    }
    // Collected in a local buffer first, so that a failed call adds nothing to the reply.
    std::vector<BYTE> acl;
    const LONG result =
        Installed<CatalogSecurityServices>::Get().GetItemACL(mFileHandle, mCatalogNode->IsDirectory(), &acl);
    if (result != afpNoErr) {
        // Passed on without a mapping from Windows errors, so the service's result is taken to be
        // an AFP code already.
        return static_cast<AFPResult>(result);
    }
    out.Bytes(acl.data(), acl.size());
    return afpNoErr;
}

AFPResult StCNode::SetACL(const BYTE* acl, std::size_t length, bool replaceAll) {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        QVLOG(StCNode, Info, "StCNode::SetACL failed ValidateCNode: mFileHandle = 0x%08lX, Error: %d\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(mFileHandle)), static_cast<int>(valid));
        return valid;
    }
    // Reads just the leading count; fewer than four bytes is a parameter error. The service below
    // is given the whole buffer, count included, with its length, and the entries themselves are
    // not checked here.
    bytes::Reader reader(acl, length);
    DWORD count = 0;
    if (!reader.U32BE(&count)) {
        return afpParmErr;
    }
    if (count == 0xFFFFFFFF) {
        return afpNoErr;  // "no change"
    }
    const LONG result = Installed<CatalogSecurityServices>::Get().SetItemACL(
        mFileHandle, mCatalogNode->IsDirectory(), acl, length, replaceAll);
    if (result != 0) {
        QVLOG(StCNode, Error, "StCNode::SetACL failed to set ACL: mFileHandle = 0x%08lX, Error: %d\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(mFileHandle)), static_cast<int>(result));
        // The sign tells the two error families apart. A positive result is a Windows error, such
        // as 5 for access denied, and is mapped. A negative one is an AFP code, such as -5000, and
        // is returned as it is, like zero for success.
        if (result > 0) {
            AFPResult mapped = afpMiscErr;
            MapWin32ErrorToAFPError(static_cast<DWORD>(result), &mapped);
            return mapped;
        }
    }
    return static_cast<AFPResult>(result);
}
