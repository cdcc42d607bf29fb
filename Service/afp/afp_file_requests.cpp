// Reading the requests of the AFP file and directory commands (see
// afp_file_requests.h).
#include "Service/afp/afp_file_requests.h"

#include "Common/byte_reader.h"
#include "Service/afp/afp_command_names.h"
#include "Service/foundation/services/afp_names.h"

namespace {

// How the request goes on after its fixed fields.
enum eLayout {
    eLayout_Path,           // one path
    eLayout_PathThenData,   // a path, then (even offset) parameters or a comment
    eLayout_PathAndName,    // a path, then a new name (FPRename)
    eLayout_TwoPaths,       // source and destination paths (FPExchangeFiles)
    eLayout_TwoPathsAndName,  // FPMoveAndRename, FPCopyFile
    eLayout_None,           // nothing after the fixed fields
};

// How one command's request is laid out. For a command without a path the offset is simply the
// length of its fixed fields.
struct Shape {
    std::size_t mPathOffset;  // where the first path starts
    eLayout mLayout;
};

// The one list of the commands read here. Offsets add up from the command byte: command 1, flag 1,
// volume ID 2 and directory ID 4 make 8; a bitmap makes 10, a second bitmap or directory ID 12.
bool ShapeOf(BYTE command, Shape* shape) {
    switch (command) {
    case kAFPGetFileDirParms: *shape = {12, eLayout_Path}; return true;
    case kAFPGetFileParms:
    case kAFPGetDirParms: *shape = {10, eLayout_Path}; return true;
    case kAFPSetFileDirParms:
    case kAFPSetFileParms:
    case kAFPSetDirParms: *shape = {10, eLayout_PathThenData}; return true;
    case kAFPCreateFile:
    case kAFPCreateDir:
    case kAFPDelete:
    case kAFPGetComment:
    case kAFPRemoveComment:
    case kAFPCreateID: *shape = {8, eLayout_Path}; return true;
    case kAFPAddComment: *shape = {8, eLayout_PathThenData}; return true;
    case kAFPRename: *shape = {8, eLayout_PathAndName}; return true;
    case kAFPMoveAndRename: *shape = {12, eLayout_TwoPathsAndName}; return true;
    case kAFPExchangeFiles: *shape = {12, eLayout_TwoPaths}; return true;
    // 14 is the common 8 bytes plus a destination volume ID (2) and a destination directory ID
    // (4).
    case kAFPCopyFile: *shape = {14, eLayout_TwoPathsAndName}; return true;
    case kAFPDeleteID: *shape = {8, eLayout_None}; return true;
    case kAFPResolveID: *shape = {10, eLayout_None}; return true;
    default: return false;
    }
}

// Reads a type byte, then the name in the form that type selects. The type is stored only on
// success; after a failure the name may be left empty or incomplete and must not be used.
bool ReadName(bytes::Reader& reader, BYTE* type, WString* name, eAFPNameField field) {
    BYTE nameType = 0;
    if (!reader.U8(&nameType)) {
        return false;
    }
    name->clear();
    if (!GetAFPName(nameType, reader, *name, field)) {
        return false;
    }
    *type = nameType;
    return true;
}

}  // namespace

bool AreFileDirBitmapsAnswerable(WORD fileBitmap, WORD dirBitmap) {
    constexpr WORD kNoFolderParameter = 0x4000;
    // For example (0x0001, 0) passes, while (0, 0) and (0, 0x4001) do not. The bit is refused in
    // the folder bitmap only.
    return (fileBitmap != 0 || dirBitmap != 0) && (dirBitmap & kNoFolderParameter) == 0;
}

bool IsAFPFileRequestCommand(BYTE command) {
    Shape shape{};
    return ShapeOf(command, &shape);
}

bool ReadAFPFileRequestFields(const BYTE* request, std::size_t length, AFPFileRequest* out) {
    Shape shape{};
    // The order of the tests matters: the command byte is read only once the request is known to
    // hold one. An FPCopyFile request of 13 bytes fails on the last test.
    if (request == nullptr || length == 0 || !ShapeOf(request[0], &shape) || length < shape.mPathOffset) {
        return false;
    }
    bytes::Reader reader(request, length);
    // The results of the single reads are not looked at; the Ok test at the end covers them
    // together.
    reader.U8(&out->mCommand);
    reader.U8(&out->mFlag);
    reader.U16BE(&out->mVolumeID);
    switch (out->mCommand) {
    case kAFPGetFileDirParms:
        reader.U32BE(&out->mDirectoryID);
        reader.U16BE(&out->mBitmap);
        reader.U16BE(&out->mDirectoryBitmap);
        break;
    case kAFPGetFileParms:
    case kAFPGetDirParms:
    case kAFPSetFileDirParms:
    case kAFPSetFileParms:
    case kAFPSetDirParms:
        reader.U32BE(&out->mDirectoryID);
        reader.U16BE(&out->mBitmap);
        break;
    case kAFPMoveAndRename:
    case kAFPExchangeFiles:
        reader.U32BE(&out->mDirectoryID);
        reader.U32BE(&out->mDestinationDirectoryID);
        break;
    case kAFPCopyFile:
        // The destination volume ID lies between the two directory IDs, so these reads must keep
        // this order.
        reader.U32BE(&out->mDirectoryID);
        reader.U16BE(&out->mDestinationVolumeID);
        reader.U32BE(&out->mDestinationDirectoryID);
        break;
    case kAFPDeleteID: reader.U32BE(&out->mFileID); break;
    case kAFPResolveID:
        reader.U32BE(&out->mFileID);
        reader.U16BE(&out->mBitmap);
        break;
    // Commands with nothing but a directory ID after the volume: the create commands, delete,
    // rename, the comment commands and FPCreateID.
    default: reader.U32BE(&out->mDirectoryID); break;
    }
    // The offset test ties this switch to ShapeOf: a command whose reads do not end exactly where
    // its shape says the path starts is refused, not misread.
    return reader.Ok() && reader.Offset() == shape.mPathOffset;
}

bool ReadAFPFileRequestNames(const BYTE* request, std::size_t length, AFPFileRequest* out) {
    Shape shape{};
    // Tests the request again, as this function reads the command byte itself and relies on
    // nothing kept from the first step.
    if (request == nullptr || length < 1 || !ShapeOf(request[0], &shape) || length < shape.mPathOffset) {
        return false;
    }
    if (shape.mLayout == eLayout_None) {
        return true;
    }
    bytes::Reader reader(request, length);
    reader.Seek(shape.mPathOffset);
    if (!ReadName(reader, &out->mPathType, &out->mPath, eAFPNameField_Path)) {
        return false;
    }
    switch (shape.mLayout) {
    case eLayout_PathThenData:
        // The data starts at an even offset counted from the command byte.
        if (reader.Offset() % 2 != 0 && !reader.Skip(1)) {
            // The path ended at an odd offset and no byte is left for the padding.
            return false;
        }
        // With a path that ends at 15, the data starts at 16. For the set commands it may be
        // empty, and the length is then 0.
        out->mData = reader.Cursor();
        out->mDataLength = reader.Remaining();
        // A comment needs at least its length byte.
        return out->mCommand != kAFPAddComment || out->mDataLength > 0;
    case eLayout_PathAndName:
        return ReadName(reader, &out->mNewNameType, &out->mNewName, eAFPNameField_SingleName);
    case eLayout_TwoPaths: {
        // Read because it precedes the name, then dropped: the record keeps no type for the
        // destination path.
        BYTE type = 0;
        return ReadName(reader, &type, &out->mDestinationPath, eAFPNameField_Path);
    }
    case eLayout_TwoPathsAndName: {
        BYTE type = 0;
        return ReadName(reader, &type, &out->mDestinationPath, eAFPNameField_Path) &&
               ReadName(reader, &out->mNewNameType, &out->mNewName, eAFPNameField_SingleName);
    }
    default: return true;
    }
}
