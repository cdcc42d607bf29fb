// StCNode: the scoped access of one AFP operation to one file or folder of
// a volume. The constructor resolves the catalog node through the volume's
// node table, holds it (one reference, read access) and, unless asked not
// to, opens a handle to the item; the destructor gives all of it back. The
// object then carries the item operations of the AFP commands: parameter
// replies, set parameters, the access check, comments and extended
// attributes.
//
// Results are AFP codes (0 success). Every item operation first checks the
// node: none, or one whose item is gone (attribute bit 0x8000), is
// afpObjectNotFound; no handle is afpAccessDenied.
//
// A StCNode belongs to one thread and one operation. Many may hold the same
// entry for reading; a writer that wants modify access waits for them.
// Log lines go to the StCNode category and begin with "(VOL%08lX)".
#pragma once

#include "Service/catalog/CatNodeEntry.h"
#include "Service/foundation/services/afp_result_codes.h"

#include <cstddef>
#include <vector>

class catalog_session;
struct CatSearchCriteria;
namespace catsearch {
class CandidateFolder;
class ParentVerdicts;
}
namespace bytes {
class Writer;
}

// Outcome of the NORMAL constructor (log lines only).
enum eStCNodeNormal_State : int {
    eStCNodeNormal_StateUnknown = 0,
    eStCNodeNormal_Success = 1,
    eStCNodeNormal_NodeNotFound = 2,
    eStCNodeNormal_FailedToResolveDidMaxTries = 3,
    eStCNodeNormal_InUseByOtherProcess = 4,
    eStCNodeNormal_FailedToOpenNode = 5,
};
const char* GetStCNodeNormalStateAsString(int state);

// How many times a node whose item vanished is resolved again.
constexpr int kStCNodeMaxTries = 6;

// The item's options for opening its handle.
struct StCNodeOpenOptions {
    ACCESS_MASK mAccess = SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    DWORD mShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    bool mNoHandle = false;
    bool mBackupIntent = false;
    bool mOverlapped = false;
    bool mSequentialOnly = false;
    bool mWriteThrough = false;
};

// The longest reply of an extended-attribute list, whatever the client asks.
constexpr DWORD kMaxEAListReply = 16384;
// The longest extended attribute listed (larger ones are read by name only).
constexpr UINT64 kMaxListedEASize = 4096;
// The longest listed attribute name in UTF-8 bytes.
constexpr std::size_t kMaxEANameBytes = 128;
// The most characters a Finder comment keeps.
constexpr DWORD kMaxStoredCommentLength = 199;

// One FPEnumerate request as the volume hands it to DoEnumerate.
struct StCNodeEnumerateRequest {
    int mHeaderForm = 0;  // 0 FPEnumerate, 1 FPEnumerateExt, 2 FPEnumerateExt2
    const catalog_session* mSession = nullptr;
    bytes::Writer* mOut = nullptr;  // the entries are appended here
    DWORD mMaxReplySize = 0;        // bytes the entries may take
    WORD mRequestedCount = 0;
    WORD mOutCount = 0;             // entries written
    DWORD mStartIndex = 1;          // from 1
    WORD mFileBitmap = 0;
    WORD mDirBitmap = 0;
    UINT64 mFolderIndex = 0;
    DWORD mOffspringCount = 0;
    LONG mFolderID = 0;
    catalog_volume* mVolume = nullptr;
    DWORD mAccessRights = 0;        // handed to CatNodeEntry::GetParams
    WString mHomeFolderName;        // set: the listing is this one name
    WString mFolderPath;            // below the root, for filters and logs
};

class StCNode {
public:
    // NORMAL: resolves `name` in the folder `id` (the item `id` when the
    // name is empty) and opens the item as `options` say.
    StCNode(catalog_volume* volume, LONG id, const WString& name, AFPResult* result, const StCNodeOpenOptions& options);
    // GETFORKPARAMS: the node by its own ID; with `openHandle` the item is
    // opened for attributes. `outError` is a Windows error (0: found).
    StCNode(catalog_volume* volume, LONG id, bool openHandle, DWORD* outError);
    // CATSEARCH: the item `name` in the folder `folderID`, checked against
    // a catalog search's criteria; `matched` tells whether it met them all.
    // `parents` is the search call's secure-search state and `folder` the
    // folder its candidates are opened in (one of each per call).
    // (StCNodeCatSearch.cpp)
    StCNode(catalog_volume* volume, LONG folderID, const WString& name, const catalog_session* session,
            const CatSearchCriteria& criteria, catsearch::ParentVerdicts& parents, catsearch::CandidateFolder& folder,
            bool* matched);
    ~StCNode();
    StCNode(const StCNode&) = delete;
    StCNode& operator=(const StCNode&) = delete;

    CatNodeEntry* GetEntry() const { return mCatalogNode.Get(); }
    HANDLE GetHandle() const { return mFileHandle; }
    int GetState() const { return mState; }
    bool OpenFileHandle(const StCNodeOpenOptions& options, bool fallBackToPath);
    // Hands the item's handle to the caller, who closes it.
    HANDLE TakeFileHandle() {
        HANDLE handle = mFileHandle;
        mFileHandle = INVALID_HANDLE_VALUE;
        return handle;
    }
    void CloseFileHandle();

    // ---- the access check ----
    // Whether the session's user is granted `desired` on the item.
    AFPResult CheckAccess(const catalog_session* session, ACCESS_MASK desired);
    // Whether the session's user could reach the item by its path: the
    // folder that holds it must open for traversal as the user, which the
    // file layer grants only when every folder above lets the user search
    // it too. afpNoErr, or afpAccessDenied (also when the folder cannot be
    // found: nothing is told about an item that cannot be placed).
    // Without a session (the service itself) always afpNoErr. (StCNodeReach.cpp)
    AFPResult CheckReachableByUser(const catalog_session* session);

    // ---- parameter replies (StCNodeReplies.cpp) ----
    AFPResult GetFileForkOrDirParams(const catalog_session* session, bytes::Writer& out, WORD bitmap, HANDLE handle,
                                     eParamsMode mode);
    AFPResult GetFileParams(const catalog_session* session, bytes::Writer& out, WORD bitmap);
    AFPResult GetForkParams(const catalog_session* session, bytes::Writer& out, HANDLE forkHandle, WORD bitmap);
    AFPResult GetDirParams(const catalog_session* session, bytes::Writer& out, WORD bitmap);
    // FPGetFileDirParms: the kind byte (0x80 folder, 0 file), a pad byte,
    // then the block of the folder's or the file's bitmap.
    AFPResult GetFileDirParams(const catalog_session* session, bytes::Writer& out, WORD fileBitmap, WORD dirBitmap);
    bool IsReturnableByGetFileDirParms(const catalog_session* session);

    // ---- folder listings (StCNodeEnumerate.cpp) ----
    // Appends the entries from the start index of the folder's cached
    // listing, each whole (an entry that would pass the maximum size is
    // taken back), and stores their number in mOutCount. Entries that
    // vanished are skipped and the listing marked out of date; while none
    // was written the walk goes on past the requested range. An AFP result.
    AFPResult DoEnumerate(StCNodeEnumerateRequest& request);

    // ---- catalog search (StCNodeCatSearch.cpp) ----
    // Whether the item meets every criterion the search switches on, and,
    // with secure search on, whether every folder above it lets the
    // session's user search or read it.
    bool InitForCatSearch(const catalog_session* session, const CatSearchCriteria& criteria,
                          catsearch::ParentVerdicts& parents, catsearch::CandidateFolder& candidateFolder);
    // One match record without its length: the kind byte (0x80 folder, 0
    // file), a pad byte in the extended form, then the block of the
    // folder's or the file's result bitmap. An AFP result (nothing written
    // on an error).
    AFPResult GetCatSearchMatchParams(const catalog_session* session, bytes::Writer& out,
                                      const CatSearchCriteria& criteria);

    // ---- set parameters (StCNodeSetParams.cpp) ----
    AFPResult SetFileParams(const catalog_session* session, const BYTE* request, std::size_t length, WORD bitmap);
    AFPResult SetDirParams(const catalog_session* session, const BYTE* request, std::size_t length, WORD bitmap);
    AFPResult SetFileDirParams(const catalog_session* session, const BYTE* request, std::size_t length, WORD bitmap);

    // ---- creating items in this folder (StCNodeCreate.cpp) ----
    // FPCreateFile: an existing folder of that name is afpObjectTypeErr, an
    // existing file afpObjectExists unless `hardCreate` (it is replaced).
    AFPResult CreateFile(const catalog_session* session, const WString& name, bool hardCreate);
    // FPCreateDir: an existing item of either kind is afpObjectExists; on
    // success the new folder's ID (4 bytes, big-endian) is appended.
    AFPResult CreateDir(const catalog_session* session, bytes::Writer& out, const WString& name);
    // The session user's home folder below the volume root, for the root
    // folder only; false for any other folder and when there is none.
    bool GetHomeDirectoryBelowRoot(const catalog_session* session, WString* path) const;
    // "Folder" or "File", for the file name policy's messages.
    const char* GetItemKindName() const;

    // ---- ACLs (StCNodeCreate.cpp) ----
    // FPGetACL: the item's ACL as the client reads it (entry count, flags
    // word, 24-byte entries, big-endian). Nothing is appended on failure.
    AFPResult GetACL(bytes::Writer& out);
    // FPSetACL: `acl` as it came (count, flags, entries); a count of
    // 0xFFFFFFFF changes nothing. Entries are merged into the item's list,
    // or replace it with `replaceAll`.
    AFPResult SetACL(const BYTE* acl, std::size_t length, bool replaceAll);

    // ---- inherited permissions after a move (StCNodeInherit.cpp) ----
    // For a folder just moved: closes this object's handle and queues, on
    // the file thread pool, the reset of the inherited entries of every
    // item below it from its new parent (each item keeps its own entries).
    // Files are left alone. Failures are logged; the move has succeeded
    // whatever happens here.
    void SetInheritPermissionsForNode(const catalog_session* session);

    // ---- comments (StCNodeComments.cpp) ----
    // A length byte and the comment in Mac Roman.
    AFPResult GetComment(bytes::Writer& out);
    AFPResult AddComment(const BYTE* pascalString, std::size_t length);
    AFPResult RemoveComment();

    // ---- extended attributes (StCNodeExtAttrs.cpp) ----
    // Replies: the bitmap, a 4-byte length, then the names (each with a
    // zero byte) or the attribute's bytes. A reply size of 0 asks only for
    // the length.
    AFPResult EAList(bytes::Writer& out, DWORD replySize, WORD bitmap);
    AFPResult EAGet(const WString& name, bytes::Writer& out, DWORD replySize, WORD bitmap);
    AFPResult EASet(const WString& name, const BYTE* data, std::size_t size);
    AFPResult EARemove(const WString& name);

private:
    // afpObjectNotFound / afpAccessDenied / 0, as the item operations start.
    AFPResult ValidateCNode(bool needsHandle = true) const;
    AFPResult SetParamsOfKind(const catalog_session* session, const BYTE* request, std::size_t length, WORD bitmap,
                              eSetParamsKind kind);
    // Opens a catalog-search candidate by its name in the call's folder
    // (else by its path) and checks that it is the entry's item;
    // `folderIndex` gets the folder it was found in (0: not known).
    bool OpenCatSearchCandidate(catsearch::CandidateFolder& folder, UINT64* folderIndex);
    // Whether every folder from the item's parent (`folderIndex`, else
    // asked of the item's handle, which must be open) up to the root lets
    // the session's user search or read it.
    bool ParentsAreOpenToUser(const catalog_session* session, catsearch::ParentVerdicts& parents,
                              UINT64 folderIndex);
    DWORD LogVol() const;

    catalog_volume* mVolume;
    CatNodeEntryRef mCatalogNode;
    HANDLE mFileHandle = INVALID_HANDLE_VALUE;
    int mState = eStCNodeNormal_StateUnknown;
};

// The stream that holds an extended attribute: the server's own streams
// for the Finder info and the resource fork, else the name itself with
// the characters the file system forbids in their stored form. False for
// names that may never reach a stream: empty ones, those holding NUL, and
// those naming the server's own streams under any spelling.
bool MapEANameToStreamName(const WString& name, WString* streamName);
// Turns one stream name as the file layer lists it (":name:$DATA") into a
// listed attribute name; false for streams that are not attributes.
// `kind`: 0 ordinary, 1 resource fork, 2 Finder info.
bool EANameCleanup(DWORD logVol, const WString& streamName, int* kind, std::string* utf8Name);
