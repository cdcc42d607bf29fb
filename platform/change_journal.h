// The change journal of a file system: a record of what happened to the
// files and folders on it, kept by this layer while the process runs and
// read through the Windows control codes (query, create, read) with
// version 2 records.
//
// What callers can rely on:
// - One journal per file system, made when the file system is first opened
//   here and ended when its last open handle closes. Its UsnJournalID is
//   new every time a journal is made, so a reader that kept a position
//   from an earlier run sees a different journal.
// - Records are fed from the same change source as directory change
//   notification (platform/directory_changes.h) on the whole file system,
//   so changes made by any program, the server included, are recorded;
//   only the parent hints the file layer records in files are not (see
//   platform/directory_changes.h).
// - Every record carries its sequence number (Usn, rising), the item's and
//   its folder's 64-bit file index (the NT layer's FileInternalInformation),
//   the item's name (one component), its folder attribute and reason bits:
//   an item made gives FILE_CREATE then FILE_CREATE | CLOSE; a rename or a
//   move within the file system RENAME_OLD_NAME (old name and folder),
//   RENAME_NEW_NAME, then RENAME_NEW_NAME | CLOSE; a delete
//   FILE_DELETE | CLOSE (the item's own index is 0 when it was gone before
//   it could be looked up, as it is for every delete); a write
//   DATA_OVERWRITE | DATA_EXTEND | CLOSE; a change of attributes, owner,
//   mode or extended attributes (which hold the named streams)
//   BASIC_INFO_CHANGE | NAMED_DATA_OVERWRITE | CLOSE. OBJECT_ID_CHANGE is
//   never set.
// - The journal holds at most MaximumSize bytes of records; the oldest go
//   first. When the change source itself lost changes, every record so far
//   is dropped. Either way a read from a position whose records are gone
//   fails with ERROR_JOURNAL_ENTRY_DELETED; the reader queries the journal
//   and goes on from NextUsn, knowing it missed changes. A read from
//   position 0 starts at the oldest record still held.
// - A read returns the next position to read (8 bytes) followed by the
//   records from StartUsn on whose reason has a bit of ReasonMask, each
//   8-byte aligned; records the mask leaves out are passed over. With
//   BytesToWaitFor not 0 a read that finds nothing waits for a record, at
//   most Timeout (100-nanosecond units; 0 waits without limit) or until
//   the handle is cancelled.
// - CREATE sets MaximumSize (no smaller than 64 KB, no larger than the
//   layer's limit, see SetChangeJournalSizeLimit) and keeps the records.
//
// Threads: any number of threads may read one handle at once.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <memory>
#include <string>

using USN = LONGLONG;

constexpr DWORD FSCTL_CREATE_USN_JOURNAL = 0x000900E7;
constexpr DWORD FSCTL_READ_USN_JOURNAL = 0x000900BB;
constexpr DWORD FSCTL_QUERY_USN_JOURNAL = 0x000900F4;

constexpr DWORD USN_REASON_DATA_OVERWRITE = 0x00000001;
constexpr DWORD USN_REASON_DATA_EXTEND = 0x00000002;
constexpr DWORD USN_REASON_DATA_TRUNCATION = 0x00000004;
constexpr DWORD USN_REASON_NAMED_DATA_OVERWRITE = 0x00000010;
constexpr DWORD USN_REASON_NAMED_DATA_EXTEND = 0x00000020;
constexpr DWORD USN_REASON_NAMED_DATA_TRUNCATION = 0x00000040;
constexpr DWORD USN_REASON_FILE_CREATE = 0x00000100;
constexpr DWORD USN_REASON_FILE_DELETE = 0x00000200;
constexpr DWORD USN_REASON_EA_CHANGE = 0x00000400;
constexpr DWORD USN_REASON_SECURITY_CHANGE = 0x00000800;
constexpr DWORD USN_REASON_RENAME_OLD_NAME = 0x00001000;
constexpr DWORD USN_REASON_RENAME_NEW_NAME = 0x00002000;
constexpr DWORD USN_REASON_INDEXABLE_CHANGE = 0x00004000;
constexpr DWORD USN_REASON_BASIC_INFO_CHANGE = 0x00008000;
constexpr DWORD USN_REASON_HARD_LINK_CHANGE = 0x00010000;
constexpr DWORD USN_REASON_COMPRESSION_CHANGE = 0x00020000;
constexpr DWORD USN_REASON_ENCRYPTION_CHANGE = 0x00040000;
constexpr DWORD USN_REASON_OBJECT_ID_CHANGE = 0x00080000;
constexpr DWORD USN_REASON_REPARSE_POINT_CHANGE = 0x00100000;
constexpr DWORD USN_REASON_STREAM_CHANGE = 0x00200000;
constexpr DWORD USN_REASON_CLOSE = 0x80000000;

constexpr DWORD ERROR_JOURNAL_DELETE_IN_PROGRESS = 1178;
constexpr DWORD ERROR_JOURNAL_NOT_ACTIVE = 1179;
constexpr DWORD ERROR_JOURNAL_ENTRY_DELETED = 1181;

#pragma pack(push, 4)
struct USN_JOURNAL_DATA {
    ULONGLONG UsnJournalID;
    USN FirstUsn;
    USN NextUsn;
    USN LowestValidUsn;
    USN MaxUsn;
    ULONGLONG MaximumSize;
    ULONGLONG AllocationDelta;
};
static_assert(sizeof(USN_JOURNAL_DATA) == 56);

struct CREATE_USN_JOURNAL_DATA {
    ULONGLONG MaximumSize;
    ULONGLONG AllocationDelta;
};

struct READ_USN_JOURNAL_DATA {
    USN StartUsn;
    DWORD ReasonMask;
    DWORD ReturnOnlyOnClose;
    ULONGLONG Timeout;
    ULONGLONG BytesToWaitFor;
    ULONGLONG UsnJournalID;
};
static_assert(sizeof(READ_USN_JOURNAL_DATA) == 40);

// Version 2; the name (UTF-16, not terminated) at FileNameOffset, which is 60.
struct USN_RECORD {
    DWORD RecordLength;
    WORD MajorVersion;
    WORD MinorVersion;
    ULONGLONG FileReferenceNumber;
    ULONGLONG ParentFileReferenceNumber;
    USN Usn;
    LONGLONG TimeStamp;
    DWORD Reason;
    DWORD SourceInfo;
    DWORD SecurityId;
    DWORD FileAttributes;
    WORD FileNameLength;  // bytes
    WORD FileNameOffset;
    char16_t FileName[1];
};
#pragma pack(pop)
constexpr std::size_t kUsnRecordNameOffset = 60;
static_assert(offsetof(USN_RECORD, FileName) == kUsnRecordNameOffset);

// An open of the journal of the file system that holds a path.
class ChangeJournalVolume {
public:
    virtual ~ChangeJournalVolume() = default;
    // ERROR_SUCCESS with `*returned` bytes of output, or a Windows error.
    virtual DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) = 0;
    // Ends the reads waiting on this handle (ERROR_OPERATION_ABORTED), now
    // and later.
    virtual void Cancel() = 0;
    // This reader wants records only for items below `folder` (a folder on
    // this file system), besides those named before; a handle that names
    // none wants the whole file system. While every open handle has named
    // folders, the journal may leave out changes elsewhere, so that writes
    // outside them cost nothing; moves are still recorded whenever either
    // end lies on the file system, so an item moved in from outside shows
    // as a rename. A folder that cannot be found changes nothing.
    virtual void AddFolderOfInterest(const std::u16string& folder) = 0;
};

// The folder where the file system holding `path` is mounted (as Windows'
// volume path name); false with a Windows error.
bool GetVolumePathName(const std::u16string& path, std::u16string* mountPoint, DWORD* error);

// The journal of the file system holding `path` (a folder); null with a
// Windows error when the change source refuses that file system.
std::unique_ptr<ChangeJournalVolume> OpenChangeJournalVolume(const std::u16string& path, DWORD* error);

// The most bytes of records any journal keeps, whatever CREATE asks
// (default 64 MB); journals made later and CREATE calls later obey it.
void SetChangeJournalSizeLimit(ULONGLONG bytes);
