// NtQueryDirectoryFile: folder listings with full information per entry.
//
// One getdents64 buffer is kept per handle; an entry is consumed only once
// its record is in the caller's buffer, so a full buffer loses nothing.
// Per entry the cost is one statx plus, when the item changed since the
// layer last looked, one extended-attribute read for its DOS information.
// FileNamesInformation skips both (the entry's type comes from the folder).
// The layer's own FileIdNamesInformation listing skips both too: the entry's
// type comes from the folder (a statx only for folders, to see a mount,
// and where the file system gives no type), and the file index from the
// item's handle as for FileIdBothDirectoryInformation. FileKindNamesInformation
// is that listing without the file index.
//
// FileIdNamesInformation writes nothing in the files it lists: a walk meets
// every file of a volume, and a note of each file's folder would double
// what a listing costs. Whoever keeps a listed index for later keeps the
// folder's index beside it (the catalog-search index does), and has the
// note written once an open by the index cannot place the file
// (nt_file_folder_note.h).
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_id_names_listing.h"
#include "platform/nt_names.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ntlayer {

struct DirectoryScan {
    std::vector<char> mBuffer = std::vector<char>(32768);
    long mLength = 0;
    long mOffset = 0;
    bool mEnd = false;
    bool mHasPattern = false;
    std::u16string mPattern;  // folded
    bool mAnyReturned = false;
};

// Defined here, where a scan is a complete type.
FileObject::FileObject() = default;
FileObject::~FileObject() = default;

namespace {

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::size_t NameOffset(FILE_INFORMATION_CLASS infoClass) {
    if (infoClass == FileDirectoryInformation) {
        return offsetof(FILE_DIRECTORY_INFORMATION, FileName);
    }
    if (infoClass == FileBothDirectoryInformation) {
        return offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
    }
    if (infoClass == FileIdNamesInformation || infoClass == FileKindNamesInformation) {
        return offsetof(FILE_ID_NAMES_INFORMATION, FileName);
    }
    if (infoClass == FileNamesInformation) {
        return offsetof(FILE_NAMES_INFORMATION, FileName);
    }
    return offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
}

// Fills the common leading fields, which all three records share.
void FillCommon(FILE_DIRECTORY_INFORMATION* record, const struct statx& st, const dosinfo::DosInfo& dos,
                ULONG nameBytes) {
    record->NextEntryOffset = 0;
    record->FileIndex = 0;
    record->CreationTime = CreationTimeOf(st, dos);
    record->LastAccessTime = FileTimeOf(st.stx_atime);
    record->LastWriteTime = FileTimeOf(st.stx_mtime);
    record->ChangeTime = FileTimeOf(st.stx_ctime);
    record->EndOfFile = S_ISDIR(st.stx_mode) ? 0 : static_cast<LONGLONG>(st.stx_size);
    record->AllocationSize = static_cast<LONGLONG>(st.stx_blocks * 512);
    record->FileAttributes = AttributesOf(st, dos);
    record->FileNameLength = nameBytes;
}

// A folder entry's type from the item's statx (a special file as a fifo).
unsigned char EntryTypeOf(const struct statx& st) {
    return S_ISDIR(st.stx_mode) ? DT_DIR : S_ISREG(st.stx_mode) ? DT_REG : S_ISLNK(st.stx_mode) ? DT_LNK : DT_FIFO;
}

// The file index of `name` in `dirFd` from its handle; 0 when it has none.
std::uint64_t FileIdOf(int dirFd, const char* name) {
    FileHandleBuffer handle;
    int mountId;
    if (Sys().NameToHandleAt(dirFd, name, handle.Get(), &mountId, 0) == 0 && handle.Get()->handle_bytes == 8) {
        return handle.Index();
    }
    return 0;
}

enum class Fill { kDone, kSkip, kNoRoom, kFailed };

// The attributes a FileIdNamesInformation record holds, from the folder's
// entry type. kSkip for an item a listing leaves out (gone since the
// folder was read, or a fifo, socket or device), as the full listing
// does; kFailed, with `error` set, when the item could not be looked at
// (an I/O error, say): skipped, a folder's whole tree would be missing
// from a walk that took the listing for whole.
Fill NamesListingAttributes(int dirFd, const struct dirent64& entry, ULONG* attributes, int* error) {
    unsigned char type = entry.d_type;
    bool mountRoot = false;
    if (type == DT_DIR || type == DT_UNKNOWN) {
        struct statx st;
        constexpr unsigned int kTypeOnly = 0x0001U /*STATX_TYPE*/;
        if (Sys().Statx(dirFd, entry.d_name, AT_SYMLINK_NOFOLLOW, kTypeOnly, &st) != 0) {
            *error = errno;
            return *error == ENOENT ? Fill::kSkip : Fill::kFailed;
        }
        type = EntryTypeOf(st);
        mountRoot = (st.stx_attributes_mask & st.stx_attributes & 0x00200000 /*STATX_ATTR_MOUNT_ROOT*/) != 0;
    }
    switch (type) {
    case DT_DIR:
        *attributes = FILE_ATTRIBUTE_DIRECTORY | (mountRoot ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
        return Fill::kDone;
    case DT_LNK: *attributes = FILE_ATTRIBUTE_REPARSE_POINT; return Fill::kDone;
    case DT_REG: *attributes = FILE_ATTRIBUTE_NORMAL; return Fill::kDone;
    default: return Fill::kSkip;
    }
}

static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, FileNameLength) == offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength));
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, EaSize) == offsetof(FILE_BOTH_DIR_INFORMATION, EaSize));

// The fixed part of one full record (the three system classes) of `size`
// bytes into `record`, which has `room` bytes.
Fill FillFullRecord(int dirFd, const char* name, FILE_INFORMATION_CLASS infoClass, unsigned char* record, ULONG room,
                    ULONG size, ULONG nameBytes) {
    struct statx st;
    if (Sys().Statx(dirFd, name, AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0 ||
        !(S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode) || S_ISLNK(st.stx_mode))) {
        // Gone since the folder was read, or a special file (fifo,
        // socket, device) that has no meaning to a client.
        return Fill::kSkip;
    }
    if (size > room) {
        return Fill::kNoRoom;
    }
    dosinfo::DosInfo dos;
    ReadDosInfo(dirFd, name, st, &dos);
    FillCommon(reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(record), st, dos, nameBytes);
    if (infoClass != FileDirectoryInformation) {
        auto* both = reinterpret_cast<FILE_BOTH_DIR_INFORMATION*>(record);
        both->EaSize = 0;
        both->ShortNameLength = 0;
        std::memset(both->ShortName, 0, sizeof both->ShortName);
    }
    if (infoClass == FileIdBothDirectoryInformation) {
        reinterpret_cast<FILE_ID_BOTH_DIR_INFORMATION*>(record)->FileId = static_cast<LONGLONG>(FileIdOf(dirFd, name));
    }
    return Fill::kDone;
}

// The fixed part of one FileIdNamesInformation record, or of one
// FileKindNamesInformation record when `withId` is false.
Fill FillNamesRecord(int dirFd, const struct dirent64& entry, bool withId, unsigned char* out, ULONG room, ULONG size,
                     ULONG nameBytes, int* error) {
    ULONG attributes = 0;
    const Fill looked = NamesListingAttributes(dirFd, entry, &attributes, error);
    if (looked != Fill::kDone) {
        return looked;
    }
    if (size > room) {
        return Fill::kNoRoom;
    }
    auto* record = reinterpret_cast<FILE_ID_NAMES_INFORMATION*>(out);
    record->NextEntryOffset = 0;
    record->FileAttributes = attributes;
    record->FileId = withId ? static_cast<LONGLONG>(FileIdOf(dirFd, entry.d_name)) : 0;
    record->FileNameLength = nameBytes;
    return Fill::kDone;
}

// The fixed part of one FileNamesInformation record: the folder's entry
// type decides, as the statx of a full record would (an entry of no known
// type is looked at).
Fill FillNameOnlyRecord(int dirFd, const struct dirent64& entry, unsigned char* out, ULONG room, ULONG size,
                        ULONG nameBytes) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct statx st;
        constexpr unsigned int kTypeOnly = 0x0001U /*STATX_TYPE*/;
        if (Sys().Statx(dirFd, entry.d_name, AT_SYMLINK_NOFOLLOW, kTypeOnly, &st) != 0) {
            return Fill::kSkip;
        }
        type = EntryTypeOf(st);
    }
    if (type != DT_REG && type != DT_DIR && type != DT_LNK) {
        return Fill::kSkip;
    }
    if (size > room) {
        return Fill::kNoRoom;
    }
    auto* record = reinterpret_cast<FILE_NAMES_INFORMATION*>(out);
    record->NextEntryOffset = 0;
    record->FileIndex = 0;
    record->FileNameLength = nameBytes;
    return Fill::kDone;
}

Fill FillRecord(int dirFd, const struct dirent64& entry, FILE_INFORMATION_CLASS infoClass, unsigned char* out,
                ULONG room, ULONG size, ULONG nameBytes, int* error) {
    if (infoClass == FileIdNamesInformation || infoClass == FileKindNamesInformation) {
        return FillNamesRecord(dirFd, entry, infoClass == FileIdNamesInformation, out, room, size, nameBytes, error);
    }
    if (infoClass == FileNamesInformation) {
        return FillNameOnlyRecord(dirFd, entry, out, room, size, nameBytes);
    }
    return FillFullRecord(dirFd, entry.d_name, infoClass, out, room, size, nameBytes);
}

}  // namespace

}  // namespace ntlayer

using namespace ntlayer;

NTSTATUS NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                              IO_STATUS_BLOCK* IoStatusBlock, void* FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                              UNICODE_STRING* FileName, BOOLEAN RestartScan) {
    if (IoStatusBlock == nullptr || FileInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IoStatusBlock->Information = 0;
    if (Event != nullptr || ApcRoutine != nullptr || ApcContext != nullptr) {
        return IoStatusBlock->Status = STATUS_NOT_SUPPORTED;
    }
    if (FileInformationClass != FileDirectoryInformation && FileInformationClass != FileBothDirectoryInformation &&
        FileInformationClass != FileIdBothDirectoryInformation && FileInformationClass != FileIdNamesInformation &&
        FileInformationClass != FileKindNamesInformation && FileInformationClass != FileNamesInformation) {
        return IoStatusBlock->Status = STATUS_INVALID_INFO_CLASS;
    }
    ObjectRef object = LookupHandle(FileHandle);
    if (!object) {
        return IoStatusBlock->Status = STATUS_INVALID_HANDLE;
    }
    if (object->mKind != ObjectKind::Directory) {
        return IoStatusBlock->Status = STATUS_INVALID_PARAMETER;
    }
    if (!(object->mGranted & FILE_LIST_DIRECTORY) || object->mPathOnly) {
        return IoStatusBlock->Status = STATUS_ACCESS_DENIED;
    }
    const int dirFd = object->mFd->Get();
    std::lock_guard<std::mutex> lock(object->mScanLock);
    if (!object->mScan || RestartScan) {
        object->mScan = std::make_unique<DirectoryScan>();
        Sys().LSeek(dirFd, 0, SEEK_SET);
        if (FileName != nullptr && FileName->Length != 0 && FileName->Buffer != nullptr) {
            const std::u16string_view pattern(FileName->Buffer, FileName->Length / 2);
            if (pattern != u"*") {
                object->mScan->mHasPattern = true;
                object->mScan->mPattern = ntnames::FoldUtf16(pattern);
            }
        }
    }
    DirectoryScan& scan = *object->mScan;
    const std::size_t nameOffset = NameOffset(FileInformationClass);
    auto* out = static_cast<unsigned char*>(FileInformation);
    ULONG used = 0;
    ULONG lastRecord = 0;
    bool anyThisCall = false;
    NTSTATUS status = STATUS_SUCCESS;
    std::u16string wide;
    for (;;) {
        if (scan.mOffset >= scan.mLength) {
            if (scan.mEnd) {
                break;
            }
            scan.mLength = Sys().GetDents64(dirFd, scan.mBuffer.data(), scan.mBuffer.size());
            scan.mOffset = 0;
            if (scan.mLength < 0) {
                status = StatusFromErrno(errno);
                scan.mLength = 0;
                break;
            }
            if (scan.mLength == 0) {
                scan.mEnd = true;
                break;
            }
        }
        const auto* dirent = reinterpret_cast<const struct dirent64*>(scan.mBuffer.data() + scan.mOffset);
        const char* name = dirent->d_name;
        if (IsDotOrDotDot(name) || IsPrivateName(name)) {
            scan.mOffset += dirent->d_reclen;
            continue;
        }
        ntnames::FromDiskName(name, &wide);
        if (scan.mHasPattern && !ntnames::MatchFoldedPattern(scan.mPattern, ntnames::FoldUtf16(wide))) {
            scan.mOffset += dirent->d_reclen;
            continue;
        }
        const ULONG nameBytes = static_cast<ULONG>(wide.size() * 2);
        const ULONG start = (used + 7) & ~7U;
        const ULONG size = static_cast<ULONG>(nameOffset + nameBytes);
        const ULONG room = Length - std::min(start, Length);
        int error = 0;
        const Fill fill = FillRecord(dirFd, *dirent, FileInformationClass, out + start, room, size, nameBytes, &error);
        if (fill == Fill::kSkip) {
            scan.mOffset += dirent->d_reclen;
            continue;
        }
        if (fill == Fill::kFailed) {
            // The entry stays: the records before it are returned now, and
            // the next call reports the failure.
            if (!anyThisCall) {
                status = StatusFromErrno(error);
            }
            break;
        }
        if (fill == Fill::kNoRoom) {
            if (!anyThisCall) {
                status = STATUS_BUFFER_OVERFLOW;
            }
            break;
        }
        std::memcpy(out + start + nameOffset, wide.data(), nameBytes);
        if (anyThisCall) {
            reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(out + lastRecord)->NextEntryOffset = start - lastRecord;
        }
        lastRecord = start;
        used = start + size;
        anyThisCall = true;
        scan.mAnyReturned = true;
        scan.mOffset += dirent->d_reclen;
        if (ReturnSingleEntry) {
            break;
        }
    }
    if (status == STATUS_SUCCESS && !anyThisCall) {
        status = scan.mHasPattern && !scan.mAnyReturned ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
    }
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = anyThisCall ? used : 0;
    return status;
}
