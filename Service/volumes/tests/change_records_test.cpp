// The change-journal record walker against well-formed and broken batches:
// a bad record ends the walk where it lies, never reading past the batch,
// and the records before it are still taken; and the description lines.
#include "Service/volumes/change_records.h"
#include "platform/change_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Builds version 2 change-journal records byte by byte, feeds them to WalkChangeRecords in batches
// of two, then checks which reasons count as processed and the text made from a change. Record
// copies the fixed part, puts the name right behind it and pads to a multiple of 8: "a.txt" needs
// 60 + 10 bytes and gets 72. The walk test starts from such valid records and overwrites single
// fields of the second through Set16 and Set32, or shortens the batch, so that a bad case differs
// from the good one in a single respect.
std::vector<BYTE> Record(UINT64 item, UINT64 parent, DWORD reason, DWORD attributes, const std::u16string& name) {
    const std::size_t nameBytes = name.size() * 2;
    std::vector<BYTE> bytes((kUsnRecordNameOffset + nameBytes + 7) / 8 * 8, 0);
    USN_RECORD header{};
    header.RecordLength = static_cast<DWORD>(bytes.size());
    header.MajorVersion = 2;
    header.FileReferenceNumber = item;
    header.ParentFileReferenceNumber = parent;
    header.Reason = reason;
    header.FileAttributes = attributes;
    header.FileNameLength = static_cast<WORD>(nameBytes);
    header.FileNameOffset = static_cast<WORD>(kUsnRecordNameOffset);
    std::memcpy(bytes.data(), &header, kUsnRecordNameOffset);
    std::memcpy(bytes.data() + kUsnRecordNameOffset, name.data(), nameBytes);
    return bytes;
}

// The offsets passed in are those of the version 2 record: 0 for its length, 4 for the major
// version, 56 for the name length and 58 for the name offset. The caller must keep them inside the
// vector, as no bound is checked.
void Set16(std::vector<BYTE>& bytes, std::size_t at, WORD value) { std::memcpy(bytes.data() + at, &value, 2); }
void Set32(std::vector<BYTE>& bytes, std::size_t at, DWORD value) { std::memcpy(bytes.data() + at, &value, 4); }

TEST(ChangeRecords, BrokenRecordsEndTheWalkWhereTheyLie) {
    const std::vector<BYTE> good = Record(7, 2, USN_REASON_FILE_CREATE, 0x20, u"a.txt");
    struct Case {
        const char* mWhat;
        std::function<void(std::vector<BYTE>&)> mBreak;  // applied to the second record
        std::size_t mCut;                                // bytes taken off the batch's end
        bool mWhole;
    };
    // Both records take 72 bytes. 59 is one short of the fixed part, and a length of zero would
    // leave a walk standing on the same record. Cutting 8 bytes leaves 64, enough for the fixed
    // part but not for the stated length; 30 bytes do not even hold the fixed part. A name of 200
    // bytes at offset 60 would end at 260, and 3 bytes are no whole number of UTF-16 units.
    const Case cases[] = {
        {"well formed", [](std::vector<BYTE>&) {}, 0, true},
        {"length below the fixed part", [](std::vector<BYTE>& r) { Set32(r, 0, 59); }, 0, false},
        {"length zero", [](std::vector<BYTE>& r) { Set32(r, 0, 0); }, 0, false},
        {"length past the batch", [](std::vector<BYTE>& r) { Set32(r, 0, 4096); }, 0, false},
        {"batch cut inside the record", [](std::vector<BYTE>&) {}, 8, false},
        {"batch cut inside the fixed part", [](std::vector<BYTE>& r) { r.resize(30); }, 0, false},
        {"version 3", [](std::vector<BYTE>& r) { Set16(r, 4, 3); }, 0, false},
        {"name past the record", [](std::vector<BYTE>& r) { Set16(r, 56, 200); }, 0, false},
        {"name offset inside the fixed part", [](std::vector<BYTE>& r) { Set16(r, 58, 8); }, 0, false},
        {"odd name length", [](std::vector<BYTE>& r) { Set16(r, 56, 3); }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        std::vector<BYTE> second = Record(8, 2, USN_REASON_RENAME_NEW_NAME, 0x10, u"folder");
        c.mBreak(second);
        std::vector<BYTE> batch = good;
        batch.insert(batch.end(), second.begin(), second.end());
        batch.resize(batch.size() - c.mCut);
        // Exactly the batch's bytes, so that a read past it is caught.
        auto exact = std::make_unique<BYTE[]>(batch.size());
        std::memcpy(exact.get(), batch.data(), batch.size());
        std::vector<SearchIndexChange> taken;
        std::size_t badAt = 0;
        const bool whole = WalkChangeRecords(exact.get(), batch.size(),
                                             [&](const SearchIndexChange& change) { taken.push_back(change); }, &badAt);
        EXPECT_EQ(whole, c.mWhole);
        // An assertion that ends the test, since the lines below index into the vector.
        ASSERT_EQ(taken.size(), c.mWhole ? 2u : 1u);
        EXPECT_EQ(taken[0].mFileReference, 7u);
        EXPECT_EQ(taken[0].mFileName, u"a.txt");
        if (!c.mWhole) {
            // The reported position is an offset into the batch: the second record starts where
            // the first ends, at 72.
            EXPECT_EQ(badAt, good.size());
        } else {
            EXPECT_EQ(taken[1].mFileName, u"folder");
            EXPECT_EQ(taken[1].mFileAttributes, 0x10u);
        }
    }
}

TEST(ChangeRecords, OnlyTheFirstCreateRenamesAndTheFinalDeleteAreProcessedAndDescribed) {
    struct Case {
        DWORD mReason;
        bool mProcessed;
        const char* mDescription;
    };
    // Journal reasons add up while a file stays open, so a create joined by another flag is a
    // later record of a file already reported. A delete counts only once the close has come with
    // it.
    const Case cases[] = {
        {USN_REASON_FILE_CREATE, true, "CJ reason = FILE_CREATE (other modifiers are )\n"},
        {USN_REASON_FILE_CREATE | USN_REASON_DATA_EXTEND, false, "CJ reason = not processed (other modifiers are FILE_CREATE|DATA_EXTEND|)\n"},
        {USN_REASON_FILE_CREATE | USN_REASON_CLOSE, false, "CJ reason = not processed (other modifiers are FILE_CREATE|CLOSE|)\n"},
        {USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE, true, "CJ reason = RENAME_NEW_NAME (other modifiers are CLOSE|)\n"},
        {USN_REASON_FILE_DELETE, false, "CJ reason = not processed (other modifiers are FILE_DELETE|)\n"},
        {USN_REASON_FILE_DELETE | USN_REASON_CLOSE, true, "CJ reason = FILE_DELETE | CLOSE (other modifiers are )\n"},
    };
    for (const Case& c : cases) {
        SearchIndexChange change;
        change.mFileReference = 0x1234;
        change.mParentReference = 0x99;
        change.mReason = c.mReason;
        EXPECT_EQ(IsProcessedChangeRecord(c.mReason), c.mProcessed) << std::hex << c.mReason;
        // The delete flag alone picks the parent form, even for a delete that is not processed.
        const bool parentForm = (c.mReason & USN_REASON_FILE_DELETE) != 0;
        const std::string text = DescribeChangeRecord(change, parentForm, c.mProcessed);
        // Flags named as the reason are left out of the modifiers; an unprocessed record lists all
        // its flags there, each followed by a bar.
        EXPECT_EQ(text.substr(text.find("CJ")), c.mDescription);
        // The prefix is 12 characters of text, 18 of hexadecimal number and 8 of suffix; "(file)"
        // carries two spaces to be as wide as "(parent)".
        EXPECT_EQ(text.substr(0, 38), parentForm ? "For NTFS ID 0x0000000000000099(parent)"
                                                 : "For NTFS ID 0x0000000000001234(file)  ");
    }
}

}  // namespace
