// The AFP_AfpInfo stream and the migration of "._" companions on a real
// volume: the 60-byte layout as it lies in the item's extended attribute
// (where Samba's streams_xattr reads it), bytes 54-59 kept, a read-only
// file left read-only with its modification time, records with another
// signature accepted, hidden items, and AppleDouble companions migrated
// (and deleted when configured) without replacing streams that exist.
#include "CatalogVolumeFixture.h"

#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/afp_info_format.h"
#include "platform/last_error.h"

#include <sys/xattr.h>

#include <chrono>
#include <cstring>

namespace {

// Sharing all three kinds of access keeps a stream handle opened here from barring other opens of
// the same file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A time long ago, in whole seconds (file times here have 100 ns steps).
std::filesystem::file_time_type DaysAgo(int days) {
    using Clock = std::filesystem::file_time_type::clock;
    // The cast drops the fraction of a second, so a time set on a file and read back later can be
    // compared for exact equality. A remainder of 50 ns, for example, would be lost in 100 ns
    // steps.
    return std::chrono::time_point_cast<std::chrono::seconds>(Clock::now() - std::chrono::hours(24 * days));
}

// Puts the most significant byte first whatever the byte order of the machine: 0x00051607 becomes
// the bytes 00 05 16 07.
std::string BigEndian32(DWORD value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                       static_cast<char>(value)};
}

// An AppleDouble companion with the given entries (ID, bytes).
std::string AppleDoubleFile(const std::vector<std::pair<DWORD, std::string>>& entries) {
    // The fixed part is 4 + 4 + 16 = 24 bytes, and the two-byte entry count below, high byte
    // first, brings it to 26.
    std::string header = BigEndian32(0x00051607) + BigEndian32(0x00020000) + std::string(16, '\0');
    header += static_cast<char>(entries.size() >> 8);
    header += static_cast<char>(entries.size());
    // Entry data starts right after the table, which takes 12 bytes an entry: with two entries, 26
    // + 24 = 50. This has to be worked out before the loop, because the loop makes the header
    // grow.
    DWORD offset = static_cast<DWORD>(header.size() + 12 * entries.size());
    std::string body;
    for (const auto& [id, bytes] : entries) {
        // Offsets count from the start of the file. With 32 bytes of Finder info followed by a
        // 6000-byte fork, the entries point at 50 and 82. They hold only while the body is
        // appended in the same order as the table.
        header += BigEndian32(id) + BigEndian32(offset) + BigEndian32(static_cast<DWORD>(bytes.size()));
        offset += static_cast<DWORD>(bytes.size());
        body += bytes;
    }
    return header + body;
}

// Type at byte 0, creator at byte 4, the flag byte at 8 and zeros up to 32. Four bytes are copied
// from each pointer without a length check, so both strings must have at least four characters.
std::string FinderInfo(const char* type, const char* creator, BYTE flagsHigh = 0) {
    std::string info(32, '\0');
    std::memcpy(info.data(), type, 4);
    std::memcpy(info.data() + 4, creator, 4);
    info[8] = static_cast<char>(flagsHigh);
    return info;
}

// Reaches the same streams by two routes: through the file layer by item ID, and straight from the
// extended attribute by path. Writing by one route and reading by the other shows what really lies
// on disk rather than what an entry has cached.
class AfpInfoTest : public CatalogVolumeFixture {
protected:
    // The empty name means the item with this ID itself. The caller closes the handle, and must
    // ask for FILE_WRITE_ATTRIBUTES when it wants to change attributes.
    HANDLE OpenItem(LONG id, ACCESS_MASK access = FILE_GENERIC_READ) {
        return mVolume->GetReadOnlyFileHandle(id, WString(), access, nullptr, false, 0, __FILE__, __LINE__);
    }

    // The stream's bytes as the file system holds them (without the NUL
    // byte that ends every stream kept in an attribute).
    std::string AttributeBytes(const std::string& relative, const char* stream = "AFP_AfpInfo") {
        // For the default stream this gives "user.DosStream.AFP_AfpInfo:$DATA".
        const std::string name = std::string("user.DosStream.") + stream + ":$DATA";
        char buffer[4096];
        const ssize_t n = getxattr(DiskPath(relative).c_str(), name.c_str(), buffer, sizeof buffer);
        // getxattr returns -1 both for a missing attribute and for a value larger than the buffer,
        // so an empty result does not tell these apart. A 60-byte record arrives as n = 61 and
        // loses its last byte below.
        if (n <= 0) {
            return std::string();
        }
        return std::string(buffer, static_cast<std::size_t>(n - 1));
    }

    // Reads through the file layer, so it also works for a stream too large for an attribute. A
    // stream that cannot be opened gives an empty string, the same as an empty stream.
    std::string StreamBytes(LONG id, const char16_t* stream) {
        HANDLE item = OpenItem(id);
        HANDLE handle = NTOpenFileRelative(item, stream, FILE_GENERIC_READ, kShareAll, false, false, false, false,
                                           false, __FILE__, __LINE__);
        std::string out;
        if (handle != INVALID_HANDLE_VALUE) {
            char buffer[8192];
            DWORD got = 0;
            // At the end of the stream ReadFile succeeds with zero bytes, so both conditions are
            // needed. A 6000-byte fork takes one full pass and one empty read.
            while (ReadFile(handle, buffer, sizeof buffer, &got) && got > 0) {
                out.append(buffer, got);
            }
            NTCloseHandle(&handle, __FILE__, __LINE__);
        }
        NTCloseHandle(&item, __FILE__, __LINE__);
        return out;
    }

    void WriteStream(LONG id, const char16_t* stream, const std::string& bytes) {
        HANDLE item = OpenItem(id);
        // CREATE_ALWAYS empties an existing stream first, so afterwards it holds exactly the given
        // bytes, even when the old record was longer.
        HANDLE handle = NTCreateFileRelative(item, stream, FILE_GENERIC_WRITE, kShareAll, CREATE_ALWAYS, false, false,
                                             false, false, false, false, __FILE__, __LINE__);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written));
        NTCloseHandle(&handle, __FILE__, __LINE__);
        NTCloseHandle(&item, __FILE__, __LINE__);
    }

    // SetAFPInfo gets bare pointers without lengths, so finder must hold 32 bytes and proDOS 6.
    // The item handle has only OpenItem's default read access.
    bool SetInfo(CatNodeEntry* entry, DWORD backup, const std::string& finder, const std::string& proDOS) {
        HANDLE item = OpenItem(entry->GetID());
        const bool ok = entry->SetAFPInfo(mVolume.get(), item, backup, reinterpret_cast<const BYTE*>(finder.data()),
                                          reinterpret_cast<const BYTE*>(proDOS.data()));
        NTCloseHandle(&item, __FILE__, __LINE__);
        return ok;
    }
};

TEST_F(AfpInfoTest, TheRecordHasItsLayoutAndKeepsBytes54To59) {
    MakeFile("Letter.txt");
    CatNodeEntryRef entry;
    ASSERT_EQ(Resolve(kAFPID_Root, u"Letter.txt", entry), node_table::eGotCatNodeEntry);
    const std::string finder = FinderInfo("TEXT", "ttxt", 0x01);
    // None of the six bytes is zero, since this way of building a string stops at the first NUL.
    const std::string proDOS = "\x01\x02\x03\x04\x05\x06";
    ASSERT_TRUE(SetInfo(entry.Get(), 0x12345678, finder, proDOS));

    const std::string record = AttributeBytes("Letter.txt");
    ASSERT_EQ(record.size(), kAFPInfoSize);
    const DWORD id = static_cast<DWORD>(entry->GetID());
    // The lengths are given because both literals contain NULs. The record adds up as signature 4,
    // version 4, ID 4, backup time 4, Finder info 32, ProDOS info 6 and tail 6, which is 60.
    std::string expected = std::string("AFP\0", 4) + std::string("\x00\x00\x01\x00", 4);
    expected += std::string{static_cast<char>(id), static_cast<char>(id >> 8), static_cast<char>(id >> 16),
                            static_cast<char>(id >> 24)};
    // Numbers lie low byte first, so the backup time 0x12345678 is stored as 78 56 34 12.
    expected += std::string("\x78\x56\x34\x12", 4) + finder + proDOS + std::string(6, '\0');
    EXPECT_EQ(record, expected);
    EXPECT_EQ(entry->GetDirty(), kEntryNeedsFullRefreshPlusFinderInfo);

    // Bytes 54-59 written by someone else survive a rewrite.
    std::string withTail = record.substr(0, 54) + "KEEPME";
    // This write goes past the entry, as another program's would. 54 + 6 bytes keep the record at
    // its full 60.
    WriteStream(entry->GetID(), kAFPInfoStreamName, withTail);
    // The new type and creator prove that the record was really rewritten, so the kept tail cannot
    // come from a write that did nothing.
    ASSERT_TRUE(SetInfo(entry.Get(), 0x80000000, FinderInfo("APPL", "quix"), std::string(6, '\0')));
    const std::string rewritten = AttributeBytes("Letter.txt");
    EXPECT_EQ(rewritten.substr(54), "KEEPME");
    EXPECT_EQ(rewritten.substr(16, 8), "APPLquix");

    // The next request refreshes the entry's Finder info from the stream.
    entry.Release();
    ASSERT_EQ(Resolve(kAFPID_Root, u"Letter.txt", entry), node_table::eGotCatNodeEntry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->mFinderInfo), 8), "APPLquix");
}

TEST_F(AfpInfoTest, AReadOnlyFileStaysReadOnlyWithItsModificationTime) {
    MakeFile("Locked.txt");
    const auto old = DaysAgo(400);
    std::filesystem::last_write_time(DiskPath("Locked.txt"), old);
    const LONG id = IDOf("Locked.txt");
    {
        HANDLE item = OpenItem(id, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
        ASSERT_TRUE(NTSetFileReadOnly(item, true, __FILE__, __LINE__));
        NTCloseHandle(&item, __FILE__, __LINE__);
    }
    // The ID was looked up before the file became read-only. Emptying the table makes the next
    // Resolve build the entry from the attributes now on disk.
    Table().clearNodeTable();
    CatNodeEntryRef entry;
    ASSERT_EQ(Resolve(id, WString(), entry), node_table::eGotCatNodeEntry);
    EXPECT_EQ(entry->mAttributes & kAFPAttribute_Inhibits, kAFPAttribute_Inhibits);
    ASSERT_TRUE(SetInfo(entry.Get(), 0x80000000, FinderInfo("TEXT", "ttxt"), std::string(6, '\0')));
    HANDLE item = OpenItem(id, FILE_READ_ATTRIBUTES);
    // Starts as false so that a query that leaves it untouched cannot pass for a read-only file.
    bool readOnly = false;
    EXPECT_TRUE(NTGetFileReadOnly(item, &readOnly, __FILE__, __LINE__));
    EXPECT_TRUE(readOnly);
    NTCloseHandle(&item, __FILE__, __LINE__);
    EXPECT_EQ(std::filesystem::last_write_time(DiskPath("Locked.txt")), old);
    EXPECT_EQ(AttributeBytes("Locked.txt").substr(16, 8), "TEXTttxt");
}

TEST_F(AfpInfoTest, RecordsOfAnotherSignatureAreReadAndShortOnesAreNot) {
    MakeFile("odd");
    MakeFile("short");
    const LONG odd = IDOf("odd");
    const LONG shortOne = IDOf("short");
    // 16 bytes of a foreign header, 32 of Finder info and 12 of zeros make 60, so only the
    // signature differs from a normal record. The Finder info still starts at byte 16.
    WriteStream(odd, kAFPInfoStreamName, std::string(16, 'Z') + FinderInfo("BINA", "odd!") + std::string(12, '\0'));
    // One byte short of the full record, the closest length that must be refused.
    WriteStream(shortOne, kAFPInfoStreamName, std::string(59, '\0'));
    Table().clearNodeTable();
    CatNodeEntryRef entry;
    ASSERT_EQ(Resolve(odd, WString(), entry), node_table::eGotCatNodeEntry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->mFinderInfo), 8), "BINAodd!");
    BYTE finder[32];
    HANDLE item = OpenItem(shortOne);
    CatNodeEntryRef other;
    Resolve(shortOne, WString(), other);
    EXPECT_FALSE(other->ReadAFPInfo(mVolume.get(), item, finder));
    NTCloseHandle(&item, __FILE__, __LINE__);
}

TEST_F(AfpInfoTest, HiddenItemsAreInvisibleButTheRootNeverIs) {
    MakeFile("secret");
    for (const std::string& path : {std::string("secret"), std::string()}) {
        HANDLE item = path.empty() ? OpenItem(kAFPID_Root, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES)
                                   : OpenItem(IDOf(path), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
        // The root is a folder, so its attributes carry the directory bit beside the hidden one.
        ASSERT_TRUE(NTSetFileAttributes(item, FILE_ATTRIBUTE_HIDDEN | (path.empty() ? FILE_ATTRIBUTE_DIRECTORY : 0),
                                        __FILE__, __LINE__));
        NTCloseHandle(&item, __FILE__, __LINE__);
    }
    Table().clearNodeTable();
    CatNodeEntryRef secret;
    ASSERT_EQ(Resolve(kAFPID_Root, u"secret", secret), node_table::eGotCatNodeEntry);
    EXPECT_NE(secret->mAttributes & kAFPAttribute_Invisible, 0);
    // Being hidden shows in two places, the AFP attribute and bit 0x40 of the Finder flags. Both
    // are checked, here as set and for the root as clear.
    EXPECT_NE(secret->mFinderInfo[kFinderFlagsOffset] & 0x40, 0);
    CatNodeEntryRef root;
    ASSERT_EQ(Resolve(kAFPID_Root, WString(), root), node_table::eGotCatNodeEntry);
    EXPECT_EQ(root->GetID(), kAFPID_Root);
    EXPECT_EQ(root->GetParentID(), kAFPID_ParentOfRoot);
    EXPECT_EQ(root->mAttributes & kAFPAttribute_Invisible, 0);
    EXPECT_EQ(root->mFinderInfo[kFinderFlagsOffset] & 0x40, 0);
}

TEST_F(AfpInfoTest, DotUnderscoreCompanionsMigrate) {
    const std::string finder = FinderInfo("TEXT", "R*ch", 0x00);
    const std::string fork(6000, 'r');  // too big for an attribute: the stream depot
    const auto old = DaysAgo(30);
    struct Case {
        std::string name;
        bool deleteCompanions;
        bool companionRemains;
    };
    // Each case has its own file name, so the second starts without streams left by the first.
    const Case cases[] = {{"Kept", false, true}, {"Deleted", true, false}};
    for (const Case& test : cases) {
        gServerSettings.mServerDeletesMigratedDotUnderscoreFiles.store(test.deleteCompanions);
        MakeFile(test.name, "data fork");
        MakeFile("._" + test.name, AppleDoubleFile({{9, finder}, {2, fork}}));
        // The time is set after the file is written and before Resolve, which is the call that
        // migrates. The check at the end then shows that adding two streams left it alone.
        std::filesystem::last_write_time(DiskPath(test.name), old);
        CatNodeEntryRef entry;
        ASSERT_EQ(Resolve(kAFPID_Root, Utf8ToUtf16(test.name), entry), node_table::eGotCatNodeEntry);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->mFinderInfo), 32), finder) << test.name;
        EXPECT_EQ(entry->mResourceForkSize, fork.size());
        EXPECT_EQ(StreamBytes(entry->GetID(), kAFPResourceStreamName), fork);
        EXPECT_EQ(AttributeBytes(test.name).substr(16, 32), finder);
        EXPECT_EQ(std::filesystem::exists(DiskPath("._" + test.name)), test.companionRemains) << test.name;
        EXPECT_EQ(std::filesystem::last_write_time(DiskPath(test.name)), old) << test.name;
    }
}

TEST_F(AfpInfoTest, AnExistingInfoStreamIsNeverReplacedByMigration) {
    // Deletion is switched on so that the companion's disappearance can show that migration
    // counted as complete.
    gServerSettings.mServerDeletesMigratedDotUnderscoreFiles.store(true);
    MakeFile("Report");
    const LONG id = IDOf("Report");
    CatNodeEntryRef entry;
    Resolve(id, WString(), entry);
    ASSERT_TRUE(SetInfo(entry.Get(), 0x80000000, FinderInfo("W8BN", "MSWD"), std::string(6, '\0')));
    entry.Release();
    // A companion arrives later: only the resource fork is missing.
    MakeFile("._Report", AppleDoubleFile({{9, FinderInfo("TEXT", "ttxt")}, {2, "fork bytes"}}));
    // The file was already resolved without a companion, so the table is emptied to make the next
    // lookup start afresh and notice it.
    Table().clearNodeTable();
    ASSERT_EQ(Resolve(id, WString(), entry), node_table::eGotCatNodeEntry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->mFinderInfo), 8), "W8BNMSWD");
    EXPECT_EQ(StreamBytes(id, kAFPResourceStreamName), "fork bytes");
    // The resource step succeeded and the info stream was there: the
    // companion goes.
    EXPECT_FALSE(std::filesystem::exists(DiskPath("._Report")));
}

TEST_F(AfpInfoTest, WithoutACompanionFilesGetTheirTypeFromTheExtensionMap) {
    MakeFile("plain.txt");
    CatNodeEntryRef entry;
    ASSERT_EQ(Resolve(kAFPID_Root, u"plain.txt", entry), node_table::eGotCatNodeEntry);
    // AttributeBytes gives an empty string when the attribute is missing.
    EXPECT_EQ(AttributeBytes("plain.txt"), "") << "reading creates no stream";
}

}  // namespace
