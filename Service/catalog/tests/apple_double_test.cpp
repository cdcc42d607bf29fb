// The AppleDouble reader: generated companions read from real files, and
// every failure the reader maps (open errors, truncated or oversized
// descriptor tables, entries beyond the end) through the in-memory files.
#include "Service/catalog/tests/plain_catalog_files.h"
#include "Common/log_entry_points.h"
#include "Common/tests/LogFixture.h"
#include "Service/catalog/apple_double.h"
#include "Service/catalog/tests/VolumeFixture.h"
#include "Service/catalog/tests/memory_catalog_files.h"
#include "platform/files.h"
#include "platform/win_errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace {

// A companion file: header, descriptors, then each entry's bytes.
struct CompanionRecipe {
    struct Entry {
        DWORD mID;
        std::string mData;
        // When set, replace the descriptor's offset / length.
        std::optional<DWORD> mOffset;
        // Neither override changes the bytes written or the offsets of later entries, so a
        // descriptor can claim data that is not there.
        std::optional<DWORD> mLength;
    };
    std::vector<Entry> mEntries;
    DWORD mMagic = kAppleDoubleMagic;
    DWORD mVersion = kAppleDoubleVersion;
    std::string mHomeFileSystem;
    // Changes only the count field; the descriptors written still follow mEntries, so the two can
    // disagree.
    std::optional<WORD> mNumEntries;  // when set, the count written

    // Lays out 26 header bytes (4 magic, 4 version, 16 file system name, 2 count), then 12 bytes
    // per descriptor, then the data in entry order. No value is checked, which lets tests build
    // broken files.
    std::string Build() const {
        std::string out;
        // Writes the highest byte first, whatever the byte order of the machine: 0x00010000
        // becomes 00 01 00 00.
        auto put32 = [&out](DWORD v) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                out.push_back(static_cast<char>(v >> shift));
            }
        };
        put32(mMagic);
        put32(mVersion);
        std::string filler = mHomeFileSystem;
        // Pads or cuts the name to the fixed field width; "Mac OS X" gets eight zero bytes.
        filler.resize(16, '\0');
        out += filler;
        const WORD count = mNumEntries.value_or(static_cast<WORD>(mEntries.size()));
        out.push_back(static_cast<char>(count >> 8));
        out.push_back(static_cast<char>(count));
        // Data starts after the descriptors really written, not after the number claimed in
        // mNumEntries. Five entries give 26 + 5 * 12 = 86.
        DWORD offset = static_cast<DWORD>(kAppleDoubleHeaderSize + mEntries.size() * kAppleDoubleEntryDescriptorSize);
        for (const Entry& entry : mEntries) {
            put32(entry.mID);
            put32(entry.mOffset.value_or(offset));
            put32(entry.mLength.value_or(static_cast<DWORD>(entry.mData.size())));
            // Advances by the real data size even when mLength is overridden, so the entries after
            // it still point at their own bytes.
            offset += static_cast<DWORD>(entry.mData.size());
        }
        for (const Entry& entry : mEntries) {
            out += entry.mData;
        }
        return out;
    }
};

// Eight letters and 24 bytes of value 1 make 32 bytes. The filler is not zero, so a buffer that
// was only cleared would not compare equal.
std::string FinderInfo() {
    std::string info = "TEXTttxt";
    info.resize(32, '\x01');
    return info;
}

std::string ResourceFork(std::size_t size) {
    std::string fork(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each block by one, so byte 0
        // is 0 and byte 256 is 1. A piece copied twice or to the wrong place therefore shows up in
        // the comparison.
        fork[i] = static_cast<char>(i * 7 + i / 256);
    }
    return fork;
}

class AppleDoubleTest : public LogFixture {
protected:
    void SetUp() override {
        // The base fixture is set up first, then the log is started, so that the messages tests
        // look for are captured.
        LogFixture::SetUp();
        StartLog();
    }
    // Finds the text anywhere in the log so far, so it does not tell which step of the test wrote
    // it.
    bool Logged(const std::string& text) { return LogText().find(text) != std::string::npos; }

    const WString mDataFile = u"\\\\?\\C:\\Volume\\Folder\\Report.txt";
    // Same folder as mDataFile, with "._" before the file name. Tests add the file under this path
    // but hand the reader mDataFile, so it is found only if the reader derives the name correctly.
    const WString mCompanion = u"\\\\?\\C:\\Volume\\Folder\\._Report.txt";
};

TEST_F(AppleDoubleTest, ReadsAndDeletesARealCompanion) {
    const std::string folder = *mRoot / "Volume";
    ASSERT_EQ(CreateFolderTree(folder), ERROR_SUCCESS);
    const std::string fork = ResourceFork(20000);  // three copy pieces
    CompanionRecipe recipe;
    recipe.mHomeFileSystem = "Mac OS X";
    recipe.mEntries = {{kAppleDoubleEntry_FinderInfo, FinderInfo(), {}, {}},
                     {3, "Report.txt", {}, {}},
                     {kAppleDoubleEntry_ResourceFork, fork, {}, {}}};
    const std::string companion = folder + "/._Report.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(companion, std::ios::binary) << recipe.Build();
    const WString dataFile = Utf8ToUtf16(folder + "/Report.txt");

    auto files = MakePlainCatalogFileSystem();
    {
        AppleDouble reader(*files);
        // Passing true asks for delete access as well, which DeleteFile needs later.
        ASSERT_EQ(reader.InitializeFromDataFile(dataFile, true), eAppleDoubleStatus_OK);
        EXPECT_EQ(reader.GetEntries().size(), 3u);
        char info[32];
        EXPECT_EQ(reader.GetEntry(kAppleDoubleEntry_FinderInfo, info, sizeof(info)), 32u);
        EXPECT_EQ(std::string(info, 32), FinderInfo());
        MemoryCatalogSink sink;
        EXPECT_EQ(reader.CopyEntryToStream(kAppleDoubleEntry_ResourceFork, sink), fork.size());
        EXPECT_EQ(sink.mData, fork);
        // The 20000 bytes arrive in three writes, so this also covers joining the pieces in order.
        EXPECT_EQ(sink.mWrites, 3u);
        char unused[8];
        EXPECT_EQ(reader.GetEntry(4, unused, sizeof(unused)), 0u);  // not present
        // Success means the file is marked for deletion; the name goes away when the reader's
        // handle closes at the end of this block, so the check for its absence has to stand
        // outside it.
        EXPECT_TRUE(reader.DeleteFile());
        EXPECT_TRUE(PathExists(companion));  // until the reader closes it
    }
    EXPECT_FALSE(PathExists(companion));
    EXPECT_TRUE(Logged("AppleDouble::ReadEntries - found entry of type 3"));
    EXPECT_TRUE(Logged("AppleDouble::VerifyHeader - home file system is 'Mac OS X'."));
}

TEST_F(AppleDoubleTest, NoCompanionIsQuiet) {
    auto files = MakePlainCatalogFileSystem();
    AppleDouble reader(*files);
    // The folder is missing too, not just the companion. Both count as the ordinary case of a file
    // without one.
    EXPECT_EQ(reader.InitializeFromDataFile(Utf8ToUtf16(*mRoot / "nothing/here.txt"), false),
              eAppleDoubleStatus_NoCompanion);
    // A missing companion must not raise a warning, since most files would otherwise fill the log.
    EXPECT_EQ(LogText().find("WARN  ApplD"), std::string::npos);
}

TEST_F(AppleDoubleTest, OpenErrorsMapToResultCodes) {
    const struct {
        DWORD error;
        AppleDoubleStatus expected;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, eAppleDoubleStatus_NoCompanion},
        {ERROR_PATH_NOT_FOUND, eAppleDoubleStatus_NoCompanion},
        {ERROR_DELETE_PENDING, eAppleDoubleStatus_NoCompanion},
        {ERROR_ACCESS_DENIED, eAppleDoubleStatus_AccessDenied},
        {ERROR_SHARING_VIOLATION, eAppleDoubleStatus_SharingViolation},
        {ERROR_LOCK_VIOLATION, eAppleDoubleStatus_SharingViolation},
        {ERROR_INVALID_NAME, eAppleDoubleStatus_OpenFailed},
    };
    for (const auto& c : cases) {
        MemoryCatalogFileSystem files;
        // The companion has a valid header, so the injected open error alone decides the result.
        // Each pass uses a new file system and reader, so nothing carries over from the case
        // before.
        files.Add(mCompanion, CompanionRecipe{}.Build()).mOpenError = c.error;
        AppleDouble reader(files);
        EXPECT_EQ(reader.InitializeFromDataFile(mDataFile, false), c.expected) << c.error;
    }
    // 123 is ERROR_INVALID_NAME, the one case in the table without a result code of its own; the
    // log keeps the number that OpenFailed loses.
    EXPECT_TRUE(Logged("AppleDouble::InitializeFromDataFile: error 123 opening handle.  Path is "));

    MemoryCatalogFileSystem files;
    AppleDouble reader(files);
    // Without a backslash there is no folder to split off and no companion name to build. The
    // result is OpenFailed, not NoCompanion, although the file system is empty.
    EXPECT_EQ(reader.InitializeFromDataFile(u"NoSeparator.txt", false), eAppleDoubleStatus_OpenFailed);
    EXPECT_TRUE(Logged("AppleDouble::OpenFileHandleFromPath - path 'NoSeparator.txt' does not contain backslash."));
}

TEST_F(AppleDoubleTest, MalformedCompanionsAreRefused) {
    CompanionRecipe good;
    good.mEntries = {{kAppleDoubleEntry_FinderInfo, FinderInfo(), {}, {}}};
    CompanionRecipe appleSingle = good;
    appleSingle.mMagic = kAppleSingleMagic;
    CompanionRecipe version1 = good;
    version1.mVersion = 0x00010000;
    CompanionRecipe cutTable = good;
    // Three descriptors need 3 * 12 = 36 bytes but only 12 follow the header, which are the
    // numbers in the log line checked below.
    cutTable.mNumEntries = 3;  // two descriptors short, and no data behind them
    // The data has to go: 12 descriptor bytes plus 32 data bytes make 44, enough to fill the
    // 36-byte table with data taken for descriptors.
    cutTable.mEntries[0].mData.clear();
    CompanionRecipe hugeTable = good;
    // Claims 65535 * 12 = 786420 bytes of descriptors, while 44 bytes follow the header.
    hugeTable.mNumEntries = 0xFFFF;

    // Cutting at 25 bytes leaves the header one byte short of 26. A header with a count of zero is
    // valid and gives an empty reader, not an error.
    const struct {
        const char* name;
        std::string bytes;
        AppleDoubleStatus expected;
    } cases[] = {
        {"empty", "", eAppleDoubleStatus_HeaderUnreadable},
        {"short header", good.Build().substr(0, 25), eAppleDoubleStatus_HeaderUnreadable},
        {"AppleSingle", appleSingle.Build(), eAppleDoubleStatus_WrongMagic},
        {"version 1", version1.Build(), eAppleDoubleStatus_WrongVersion},
        {"cut descriptor table", cutTable.Build(), eAppleDoubleStatus_EntriesUnreadable},
        {"oversized descriptor table", hugeTable.Build(), eAppleDoubleStatus_EntriesUnreadable},
        {"header only, no entries", CompanionRecipe{}.Build(), eAppleDoubleStatus_OK},
        {"well formed", good.Build(), eAppleDoubleStatus_OK},
    };
    for (const auto& c : cases) {
        MemoryCatalogFileSystem files;
        files.Add(mCompanion, c.bytes);
        AppleDouble reader(files);
        EXPECT_EQ(reader.InitializeFromDataFile(mDataFile, false), c.expected) << c.name;
    }
    // Logged in decimal: 333312 is 0x00051600, and the 65536 in the next check is the 0x00010000
    // set above.
    EXPECT_TRUE(Logged("AppleDouble::VerifyHeader - wrong file type: 333312"));
    EXPECT_TRUE(Logged("AppleDouble::VerifyHeader - wrong version: 65536"));
    EXPECT_TRUE(Logged("AppleDouble::ReadEntries - only read 12 bytes - expected to read 36"));

    MemoryCatalogFileSystem files;
    // Here the open succeeds and the read fails. The result code is the same as for an empty file,
    // so the logged error 1117 (ERROR_IO_DEVICE) is what tells them apart.
    files.Add(mCompanion, good.Build()).mReadError = ERROR_IO_DEVICE;
    AppleDouble reader(files);
    EXPECT_EQ(reader.InitializeFromDataFile(mDataFile, false), eAppleDoubleStatus_HeaderUnreadable);
    EXPECT_TRUE(Logged("AppleDouble::InitializeFromDataFile: error 1117 reading file"));
}

TEST_F(AppleDoubleTest, EntriesOutsideTheFileAreRefused) {
    const std::string fork = ResourceFork(9000);
    CompanionRecipe recipe;
    // Data begins at 86 and the file ends at 86 + 9000 + 36 = 9122. Entry 10 ends at 0x80000030,
    // past the signed 32-bit limit. Entry 11 ends at 0x1000000F0, which cut to 32 bits is 240 and
    // would look as if it lay inside the file, so the sum needs more than 32 bits.
    recipe.mEntries = {
        {kAppleDoubleEntry_ResourceFork, fork, {}, DWORD{20000}},        // longer than the file
        {10, "", DWORD{0x7FFFFFF0}, DWORD{64}},                         // starts past the end
        {11, "", DWORD{0xFFFFFFF0}, DWORD{0x100}},                      // offset + length wraps 32 bits
        {12, "", {}, DWORD{0}},                                         // empty
        {kAppleDoubleEntry_FinderInfo, FinderInfo() + "MORE", {}, {}},  // 36 bytes
    };
    MemoryCatalogFileSystem files;
    files.Add(mCompanion, recipe.Build());
    AppleDouble reader(files);
    // Opening succeeds despite the bad ranges: descriptors are taken as they stand, and a range
    // matters only when its entry is fetched.
    ASSERT_EQ(reader.InitializeFromDataFile(mDataFile, false), eAppleDoubleStatus_OK);

    // The typed braces keep every element a DWORD, as the list in a range-based for must have a
    // single element type.
    for (DWORD id : {kAppleDoubleEntry_ResourceFork, DWORD{10}, DWORD{11}, DWORD{12}}) {
        MemoryCatalogSink sink;
        EXPECT_EQ(reader.CopyEntryToStream(id, sink), 0u) << id;
        EXPECT_TRUE(sink.mData.empty()) << id;  // refused before anything is written
    }
    EXPECT_TRUE(Logged("AppleDouble::CopyEntryToStream - entry of type 2 (offset 86, length 20000) lies beyond"));

    // As large as the length entry 10 claims, so the 0 bytes come from its offset and not from a
    // small buffer.
    char buffer[64];
    EXPECT_EQ(reader.GetEntry(10, buffer, sizeof(buffer)), 0u);
    EXPECT_TRUE(Logged("AppleDouble::GetEntry: only read 0 bytes - expected to read 64"));
    EXPECT_EQ(reader.GetEntry(12, buffer, sizeof(buffer)), 0u);
    // The resource fork entry reads what there is, and says so.
    std::string partial(20000, '\0');
    // Reads from offset 86 to the end of the file at 9122, which is 9036 bytes: the fork and the
    // 36 bytes of the entry behind it. Unlike CopyEntryToStream, GetEntry returns a short result,
    // so callers must compare the count.
    EXPECT_EQ(reader.GetEntry(kAppleDoubleEntry_ResourceFork, partial.data(), 20000), 9000u + 32u + 4u);

    // A Finder information entry longer than the buffer fills the buffer.
    char info[32];
    EXPECT_EQ(reader.GetEntry(kAppleDoubleEntry_FinderInfo, info, sizeof(info)), 32u);
    // The first 32 of the entry's 36 bytes; "MORE" is cut off.
    EXPECT_EQ(std::string(info, 32), FinderInfo());
    EXPECT_TRUE(Logged("AppleDouble::GetEntry - buffer (size 32) is too small (need 36 bytes to read entire contents)"));
}

TEST_F(AppleDoubleTest, FailedWritesEndTheCopy) {
    CompanionRecipe recipe;
    recipe.mEntries = {{kAppleDoubleEntry_ResourceFork, ResourceFork(20000), {}, {}}};
    MemoryCatalogFileSystem files;
    files.Add(mCompanion, recipe.Build());
    AppleDouble reader(files);
    ASSERT_EQ(reader.InitializeFromDataFile(mDataFile, false), eAppleDoubleStatus_OK);

    MemoryCatalogSink failing;
    failing.mFailAtWrite = 2;
    // One failed write makes the whole result 0, not a partial count, so a caller must not take 0
    // to mean that nothing reached the sink.
    EXPECT_EQ(reader.CopyEntryToStream(kAppleDoubleEntry_ResourceFork, failing), 0u);
    EXPECT_TRUE(Logged("CatNodeEntry::CreateAndWriteStream - error 112 writing to stream"));

    MemoryCatalogSink shortWrite;
    // A write that takes fewer bytes than it was given is a failure too. The copy stops there, as
    // the write count of 1 shows, instead of going on with a gap in the data.
    shortWrite.mShortAtWrite = 1;
    EXPECT_EQ(reader.CopyEntryToStream(kAppleDoubleEntry_ResourceFork, shortWrite), 0u);
    EXPECT_EQ(shortWrite.mWrites, 1u);
    EXPECT_TRUE(Logged("ASSERT_LOG(bytesWritten == bytesRead) failed..."));
}

TEST_F(AppleDoubleTest, ManyEntriesAreStillRead) {
    CompanionRecipe recipe;
    // Ids 100 to 124 make 25 entries, above the 20 that the reader's logged assertion expects. The
    // assertion only leaves a line in the log; it neither stops the reading nor drops entries.
    for (DWORD id = 100; id < 125; ++id) {
        recipe.mEntries.push_back({id, "x", {}, {}});
    }
    MemoryCatalogFileSystem files;
    files.Add(mCompanion, recipe.Build());
    AppleDouble reader(files);
    EXPECT_EQ(reader.InitializeFromDataFile(mDataFile, false), eAppleDoubleStatus_OK);
    EXPECT_EQ(reader.GetEntries().size(), 25u);
    EXPECT_TRUE(Logged("ASSERT_LOG(numEntries < 20) failed..."));
}

TEST_F(AppleDoubleTest, DeleteNeedsTheDeleteAccessThatWasDenied) {
    CompanionRecipe recipe;
    recipe.mEntries = {{kAppleDoubleEntry_FinderInfo, FinderInfo(), {}, {}}};
    MemoryCatalogFileSystem files;
    files.Add(mCompanion, recipe.Build()).mDenyDelete = true;
    {
        AppleDouble reader(files);
        ASSERT_EQ(reader.InitializeFromDataFile(mDataFile, true), eAppleDoubleStatus_OK);
        // The first open asks for delete access and is refused; the second asks without it, so the
        // companion can still be read where it may not be deleted.
        ASSERT_EQ(files.mOpens.size(), 2u);
        // The two masks differ by 0x10000, the DELETE right.
        EXPECT_EQ(files.mOpens[0].mAccess, 0x130089u);
        EXPECT_EQ(files.mOpens[1].mAccess, 0x120089u);
        EXPECT_EQ(files.mOpens[1].mShareMode, kFileShare_Read);
        // The handle came from the second open and lacks DELETE, so this fails with error 5,
        // access denied, and the file outlives the reader.
        EXPECT_FALSE(reader.DeleteFile());
    }
    EXPECT_TRUE(files.Has(mCompanion));
    EXPECT_TRUE(Logged("AppleDouble::DeleteFile - error 5 deleting file"));

    // Any other failure of the first open is final.
    MemoryCatalogFileSystem busy;
    busy.Add(mCompanion, recipe.Build()).mOpenError = ERROR_SHARING_VIOLATION;
    AppleDouble reader(busy);
    EXPECT_EQ(reader.InitializeFromDataFile(mDataFile, true), eAppleDoubleStatus_SharingViolation);
    // Only a refused delete right is worth a second try; a sharing violation ends after one open.
    EXPECT_EQ(busy.mOpens.size(), 1u);
}

// The process-wide reader goes through the NT file layer: the companion of
// a file in a volume is read, copied into the file's own stream and
// deleted; a writer's deny mode and a planted link both keep it unread.
class AppleDoubleVolume : public VolumeFixture {};

TEST_F(AppleDoubleVolume, CompanionsAreReadThroughTheFileLayer) {
    const std::string fork = ResourceFork(9000);
    CompanionRecipe recipe;
    recipe.mEntries = {{kAppleDoubleEntry_FinderInfo, FinderInfo(), {}, {}},
                     {kAppleDoubleEntry_ResourceFork, fork, {}, {}}};
    WriteFileText(DiskPath("Report.txt"), "data");
    WriteFileText(DiskPath("._Report.txt"), recipe.Build());
    const WString dataFile = Utf8ToUtf16(DiskPath("Report.txt"));

    {
        // A writer that shares nothing: the reader backs off with code 7.
        StHandle writer = Open(u"._Report.txt", GENERIC_WRITE | SYNCHRONIZE, 0);
        ASSERT_TRUE(writer.Valid()) << GetLastError();
        AppleDouble reader;
        EXPECT_EQ(reader.InitializeFromDataFile(dataFile, true), eAppleDoubleStatus_SharingViolation);
    }
    {
        AppleDouble reader;
        ASSERT_EQ(reader.InitializeFromDataFile(dataFile, true), eAppleDoubleStatus_OK);
        char info[32];
        EXPECT_EQ(reader.GetEntry(kAppleDoubleEntry_FinderInfo, info, sizeof(info)), 32u);
        EXPECT_EQ(std::string(info, 32), FinderInfo());
        // Opened for reading as well as writing by Create's default access, so the same handle
        // serves the sink and the comparison. CREATE_ALWAYS replaces a stream that already exists.
        StHandle stream = Create(u"Report.txt:AFP_Resource", CREATE_ALWAYS);
        ASSERT_TRUE(stream.Valid()) << GetLastError();
        NTHandleFileSink sink(stream.Get());
        EXPECT_EQ(reader.CopyEntryToStream(kAppleDoubleEntry_ResourceFork, sink), fork.size());
        EXPECT_EQ(ReadAll(stream.Get()), fork);
        // Only reading is shared while the reader holds the companion.
        EXPECT_FALSE(Open(u"._Report.txt", GENERIC_WRITE | SYNCHRONIZE).Valid());
        // The temporary StHandle above holds no valid handle, so its destructor makes no close
        // call that could change the last error first.
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_TRUE(reader.DeleteFile());
        EXPECT_TRUE(PathExists(DiskPath("._Report.txt")));
    }
    EXPECT_FALSE(PathExists(DiskPath("._Report.txt")));

    // A companion that is a link to a file outside the volume is never read.
    WriteFileText(*mTemp / "outside", recipe.Build());
    WriteFileText(DiskPath("Planted.txt"), "data");
    std::filesystem::create_symlink(*mTemp / "outside", DiskPath("._Planted.txt"));
    AppleDouble reader;
    EXPECT_NE(reader.InitializeFromDataFile(Utf8ToUtf16(DiskPath("Planted.txt")), true), eAppleDoubleStatus_OK);
    EXPECT_TRUE(reader.GetEntries().empty());
    // With no companion open there is nothing to delete, and the link itself must stay in place.
    EXPECT_FALSE(reader.DeleteFile());
    EXPECT_TRUE(std::filesystem::is_symlink(DiskPath("._Planted.txt")));
}

}  // namespace
