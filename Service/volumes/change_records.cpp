// Walking and describing change-journal records (see change_records.h).
#include "Service/volumes/change_records.h"

#include "Common/byte_reader.h"
#include "platform/change_journal.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Turns a buffer of NTFS change-journal records into SearchIndexChange values, handing each to the
// caller's visitor as soon as it has been checked. Records ahead of a bad one have therefore
// already been delivered when the walk reports failure. The reason bits copied out of a record
// later decide whether it counts as processed and how the log line words it. No state is kept
// between calls; fields are read as little-endian values at the fixed offsets below.
constexpr std::size_t kLengthOffset = 0;
constexpr std::size_t kMajorVersionOffset = 4;
constexpr std::size_t kFileReferenceOffset = 8;
constexpr std::size_t kParentReferenceOffset = 16;
constexpr std::size_t kReasonOffset = 40;
constexpr std::size_t kAttributesOffset = 52;
constexpr std::size_t kNameLengthOffset = 56;
constexpr std::size_t kNameOffsetOffset = 58;
constexpr DWORD kFolderAttribute = 0x10;

struct ReasonName {
    DWORD mBit;
    const char* mName;
};

// The modifiers in the order the description lists them.
constexpr ReasonName kModifiers[] = {
    {USN_REASON_FILE_CREATE, "FILE_CREATE"},
    {USN_REASON_RENAME_NEW_NAME, "RENAME_NEW_NAME"},
    {USN_REASON_FILE_DELETE, "FILE_DELETE"},
    {USN_REASON_CLOSE, "CLOSE"},
    {USN_REASON_DATA_OVERWRITE, "DATA_OVERWRITE"},
    {USN_REASON_DATA_EXTEND, "DATA_EXTEND"},
    {USN_REASON_DATA_TRUNCATION, "DATA_TRUNCATION"},
    {USN_REASON_NAMED_DATA_OVERWRITE, "NAMED_DATA_OVERWRITE"},
    {USN_REASON_NAMED_DATA_EXTEND, "NAMED_DATA_EXTEND"},
    {USN_REASON_NAMED_DATA_TRUNCATION, "NAMED_DATA_TRUNCATION"},
    {USN_REASON_EA_CHANGE, "EA_CHANGE"},
    {USN_REASON_SECURITY_CHANGE, "SECURITY_CHANGE"},
    {USN_REASON_RENAME_OLD_NAME, "RENAME_OLD_NAME"},
    {USN_REASON_INDEXABLE_CHANGE, "INDEXABLE_CHANGE"},
    {USN_REASON_BASIC_INFO_CHANGE, "BASIC_INFO_CHANGE"},
    {USN_REASON_HARD_LINK_CHANGE, "HARD_LINK_CHANGE"},
    {USN_REASON_COMPRESSION_CHANGE, "COMPRESSION_CHANGE"},
    {USN_REASON_ENCRYPTION_CHANGE, "ENCRYPTION_CHANGE"},
    {USN_REASON_REPARSE_POINT_CHANGE, "REPARSE_POINT_CHANGE"},
    {USN_REASON_STREAM_CHANGE, "STREAM_CHANGE"},
};

}  // namespace

bool WalkChangeRecords(const BYTE* batch, std::size_t size, const ChangeRecordVisitor& visit, std::size_t* badAt) {
    std::size_t at = 0;
    while (at < size) {
        const std::size_t left = size - at;
        const BYTE* record = batch + at;
        // With fewer than 4 bytes left the length counts as 0, so a short tail fails the next test
        // instead of being read past the batch.
        const DWORD length = left >= 4 ? bytes::LoadU32LE(record + kLengthOffset) : 0;
        // The order matters: the version is loaded only once `left` is known to cover the fixed
        // part. The minimum length also guarantees that the walk moves forward, since a zero
        // length would loop forever.
        const bool good = left >= kUsnRecordNameOffset && length >= kUsnRecordNameOffset && length <= left &&
                          bytes::LoadU16LE(record + kMajorVersionOffset) == 2;
        const WORD nameBytes = good ? bytes::LoadU16LE(record + kNameLengthOffset) : 0;
        const WORD nameOffset = good ? bytes::LoadU16LE(record + kNameOffsetOffset) : 0;
        // The name must start after the fixed part and end inside the record: 12 name bytes at
        // offset 60 need a length of at least 72. An odd byte count cannot be UTF-16.
        if (!good || nameBytes % 2 != 0 || nameOffset < kUsnRecordNameOffset ||
            static_cast<std::size_t>(nameOffset) + nameBytes > length) {
            if (badAt != nullptr) {
                *badAt = at;
            }
            return false;
        }
        SearchIndexChange change;
        change.mFileReference = bytes::LoadU64LE(record + kFileReferenceOffset);
        change.mParentReference = bytes::LoadU64LE(record + kParentReferenceOffset);
        change.mReason = bytes::LoadU32LE(record + kReasonOffset);
        change.mFileAttributes = bytes::LoadU32LE(record + kAttributesOffset);
        change.mFileName.resize(nameBytes / 2);
        for (std::size_t i = 0; i < change.mFileName.size(); ++i) {
            change.mFileName[i] = static_cast<char16_t>(bytes::LoadU16LE(record + nameOffset + 2 * i));
        }
        visit(change);
        // Steps by the record's own length rather than the end of its name, which skips any
        // padding.
        at += length;
    }
    return true;
}

// FILE_CREATE is compared for equality because the journal accumulates reasons until the file is
// closed: 0x100 passes, while the later 0x80000100 for the same file does not. A delete counts
// only with CLOSE, so 0x200 alone is refused and 0x80000200 accepted.
bool IsProcessedChangeRecord(DWORD reason) {
    return reason == USN_REASON_FILE_CREATE || (reason & USN_REASON_RENAME_NEW_NAME) != 0 ||
           ((reason & USN_REASON_FILE_DELETE) != 0 && (reason & USN_REASON_CLOSE) != 0);
}

std::string DescribeChangeRecord(const SearchIndexChange& change, bool parentForm, bool processed) {
    const DWORD reason = change.mReason;
    char id[32];
    std::snprintf(id, sizeof id, "0x%016" PRIX64, parentForm ? change.mParentReference : change.mFileReference);
    std::string text = std::string("For NTFS ID ") + id;
    // All three labels are 8 characters wide, which keeps the log columns aligned.
    text += parentForm ? "(parent)" : (change.mFileAttributes & kFolderAttribute) != 0 ? "(folder)" : "(file)  ";
    text += "CJ reason = ";
    // Collects the bits the headline already names, so the modifier list leaves them out. It stays
    // 0 for an unprocessed record, whose listed bits then all appear as modifiers.
    DWORD named = 0;
    if (!processed) {
        text += "not processed";
    } else if (reason == USN_REASON_FILE_CREATE) {
        text += "FILE_CREATE";
        named = USN_REASON_FILE_CREATE;
    } else if ((reason & USN_REASON_RENAME_NEW_NAME) != 0) {
        text += "RENAME_NEW_NAME";
        named = USN_REASON_RENAME_NEW_NAME;
    } else if ((reason & USN_REASON_FILE_DELETE) != 0 && (reason & USN_REASON_CLOSE) != 0) {
        text += "FILE_DELETE | CLOSE";
        named = USN_REASON_FILE_DELETE | USN_REASON_CLOSE;
    } else if ((reason & USN_REASON_OBJECT_ID_CHANGE) != 0) {
        text += "OBJECT_ID_CHANGE";
        named = USN_REASON_OBJECT_ID_CHANGE;
    } else {
        text += "UNKNOWN";
    }
    text += " (other modifiers are ";
    // Each name brings its own bar: a processed 0x80002000 reads "RENAME_NEW_NAME (other modifiers
    // are CLOSE|)".
    for (const ReasonName& modifier : kModifiers) {
        if ((reason & modifier.mBit) != 0 && (named & modifier.mBit) == 0) {
            text += modifier.mName;
            text += "|";
        }
    }
    text += ")\n";
    return text;
}
