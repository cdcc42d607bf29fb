// NtQueryDirectoryFile: folder listings with full information per entry.
//
// One getdents64 buffer is kept per handle; an entry is consumed only once
// its record is in the caller's buffer, so a full buffer loses nothing.
// Per entry the cost is one statx plus, when the item changed since the
// layer last looked, one extended-attribute read for its DOS information.
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_names.h"

#include <dirent.h>
#include <fcntl.h>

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
    switch (infoClass) {
    case FileDirectoryInformation: return offsetof(FILE_DIRECTORY_INFORMATION, FileName);
    case FileBothDirectoryInformation: return offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
    default: return offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
    }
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

static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, FileNameLength) == offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength));
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, EaSize) == offsetof(FILE_BOTH_DIR_INFORMATION, EaSize));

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
        FileInformationClass != FileIdBothDirectoryInformation) {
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
        struct statx st;
        if (Sys().Statx(dirFd, name, AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0 ||
            !(S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode) || S_ISLNK(st.stx_mode))) {
            // Gone since the folder was read, or a special file (fifo,
            // socket, device) that has no meaning to a client.
            scan.mOffset += dirent->d_reclen;
            continue;
        }
        const ULONG nameBytes = static_cast<ULONG>(wide.size() * 2);
        const ULONG start = (used + 7) & ~7U;
        const ULONG size = static_cast<ULONG>(nameOffset + nameBytes);
        if (start + size > Length) {
            if (!anyThisCall) {
                status = STATUS_BUFFER_OVERFLOW;
            }
            break;
        }
        dosinfo::DosInfo dos;
        ReadDosInfo(dirFd, name, st, &dos);
        auto* record = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(out + start);
        FillCommon(record, st, dos, nameBytes);
        if (FileInformationClass != FileDirectoryInformation) {
            auto* both = reinterpret_cast<FILE_BOTH_DIR_INFORMATION*>(record);
            both->EaSize = 0;
            both->ShortNameLength = 0;
            std::memset(both->ShortName, 0, sizeof both->ShortName);
        }
        if (FileInformationClass == FileIdBothDirectoryInformation) {
            auto* withId = reinterpret_cast<FILE_ID_BOTH_DIR_INFORMATION*>(record);
            FileHandleBuffer handle;
            int mountId;
            std::uint64_t index = 0;
            if (Sys().NameToHandleAt(dirFd, name, handle.Get(), &mountId, 0) == 0 && handle.Get()->handle_bytes == 8) {
                index = handle.Index();
            }
            withId->FileId = static_cast<LONGLONG>(index);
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
