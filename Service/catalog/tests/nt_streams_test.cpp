// Named streams on a real volume: the attribute tier as other SMB servers
// read it (checked with getfattr), the stream depot for large streams and
// the moves between the two, streams following renames and going with
// deletes, stream lists, and whole-file copies.
#include "Service/catalog/nt_streams.h"
#include "Service/catalog/tests/VolumeFixture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/hex_text.h"

#include <cstdio>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace {

// Exercises named streams through the NT-style calls, then looks at the same volume from outside
// with getfattr, setfattr and std::filesystem, so both the answers and the layout on disk are
// pinned. Tests work through StreamFixture's open, write and read helpers on the volume of
// VolumeFixture. Small streams are expected as user.DosStream attributes ending in a NUL, large
// ones as files under .qvnt-streams in a folder derived from the item's file ID. The free helpers
// compute expected paths, bytes and sizes, so a change of layout must be made here and in the code
// under test together.
WString Wide(const std::string& text) { return Utf8ToUtf16(text); }

// The extended attributes of a file as getfattr shows them (name -> hex).
std::map<std::string, std::string> Getfattr(const std::string& path) {
    std::map<std::string, std::string> attributes;
    std::string dump;
    // The pattern "-" lists attributes of all namespaces, and hex values keep NUL bytes visible.
    // The exit status is not looked at: a failed run gives an empty map, and the at() calls of the
    // tests then throw.
    RunProgram({"getfattr", "-d", "-m", "-", "-e", "hex", path}, &dump, ProgramOptions().Errors(eErrorOutput_Discard));
    std::istringstream in(dump);
    for (std::string text; std::getline(in, text);) {
        // A carriage return left at the end would become part of the hex value and spoil the
        // comparison.
        while (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // Entries have the form name=0x..., split at the first equals sign. The "# file:" heading
        // and the closing blank line fail the test below.
        const std::size_t equals = text.find('=');
        if (!text.empty() && text[0] != '#' && equals != std::string::npos) {
            attributes[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    return attributes;
}

// The tool is optional: a test that rests on it skips, the others leave out only the checks that
// need it.
bool HaveGetfattr() { return HaveProgram("getfattr"); }

// The low byte of the ID, in two hex digits, names the bucket, and the whole ID in sixteen digits
// the folder inside it. ID 0x1234 gives /.qvnt-streams/34/0000000000001234, which is 34 characters
// and a NUL in the buffer of 64.
std::string DepotFolderOf(const std::string& volume, UINT64 index) {
    char name[64];
    std::snprintf(name, sizeof name, "/.qvnt-streams/%02x/%016llx", static_cast<unsigned>(index & 0xFF),
                  static_cast<unsigned long long>(index));
    return volume + name;
}

// Repeatable bytes that depend on position and seed, so content that is shifted, cut or swapped
// shows in a comparison. The i >> 9 term adds one every 512 bytes, so blocks do not simply repeat:
// with seed 1, byte 0 is 7, byte 1 is 138 and byte 512 is 8.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    }
    return bytes;
}

// The map makes the order of the listing irrelevant; a name listed twice would collapse into its
// last size. Keys have the full form, "::$DATA" for the unnamed data and ":Comments:$DATA" for a
// named stream. A bad status is recorded as a failure, but the walk still runs.
std::map<std::string, UINT64> StreamSizes(HANDLE handle) {
    std::map<std::string, UINT64> sizes;
    StreamInformationList list(handle);
    EXPECT_EQ(list.Status(), STATUS_SUCCESS);
    WStringView name;
    UINT64 size;
    while (list.Next(&name, &size)) {
        sizes[Utf16ToUtf8(name)] = size;
    }
    return sizes;
}

// WriteStream and ReadStream each open a handle of their own and let it go on return, so what one
// test line writes is closed before the next line reads it.
class StreamFixture : public VolumeFixture {
protected:
    // OPEN_ALWAYS makes a missing stream and, with it, a missing file, which tests rely on when
    // they write to a name they never created. With a parent handle the path is relative to that
    // item, so ":name" means a stream of the item itself.
    StHandle OpenStream(const std::u16string& path, DWORD disposition = OPEN_ALWAYS,
                        ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, HANDLE parent = nullptr) {
        return Create(path, disposition, false, access, parent);
    }

    // ASSERT_TRUE returns from this helper alone: a failed open marks the test as failed, but the
    // calling test goes on with its next line.
    void WriteStream(const std::u16string& path, const std::string& bytes) {
        StHandle stream = OpenStream(path);
        ASSERT_TRUE(stream.Valid()) << Utf16ToUtf8(path) << " " << GetLastError();
        WriteAll(stream.Get(), bytes);
    }

    // ASSERT macros need a void function, so a failed open is recorded with EXPECT and answered
    // with an empty string. A test that expects "" therefore still fails when the stream is
    // missing.
    std::string ReadStream(const std::u16string& path) {
        StHandle stream = Open(path, GENERIC_READ);
        EXPECT_TRUE(stream.Valid()) << Utf16ToUtf8(path) << " " << GetLastError();
        return stream.Valid() ? ReadAll(stream.Get()) : std::string();
    }
};

TEST_F(StreamFixture, SmallStreamsAreExtendedAttributesOtherServersRead) {
    if (!HaveGetfattr()) {
        GTEST_SKIP() << "getfattr (package attr) is not installed";
    }
    // The length is passed because of the NULs inside; a plain literal would end after "AFP".
    // These 8 bytes, 8 of text and 44 zeros make the 60 asserted below.
    std::string afpInfo("AFP\0\0\1\0\0", 8);
    afpInfo += std::string("TEXTttxt") + std::string(44, '\0');
    ASSERT_EQ(afpInfo.size(), 60u);
    StHandle file = Create(u"Letter.txt");
    WriteAll(file.Get(), "Dear reader");
    WriteStream(u"Letter.txt:AFP_AfpInfo", afpInfo);
    WriteStream(u"Letter.txt:Comments", "A comment");
    WriteStream(u":com.apple.FinderTag", "tag");  // relative to... the root folder
    {
        // With the file's own handle as parent and no file name in the path, the stream must land
        // on Letter.txt, unlike the one above that goes to the root folder.
        StHandle ea = OpenStream(u":com.apple.lastuseddate", OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE, file.Get());
        ASSERT_TRUE(ea.Valid()) << GetLastError();
        WriteAll(ea.Get(), std::string("\x01\x02\x00\x03", 4));
    }

    const auto attributes = Getfattr(DiskPath("Letter.txt"));
    // The attribute holds the stream's bytes and one NUL, so 60 bytes become 61 on disk, and its
    // name includes the :$DATA type.
    EXPECT_EQ(attributes.at("user.DosStream.AFP_AfpInfo:$DATA"), "0x" + Hex(afpInfo + '\0'));
    EXPECT_EQ(attributes.at("user.DosStream.Comments:$DATA"), "0x" + Hex(std::string("A comment") + '\0'));
    EXPECT_EQ(attributes.at("user.DosStream.com.apple.lastuseddate:$DATA"), "0x" + Hex(std::string("\x01\x02\x00\x03\x00", 5)));
    EXPECT_EQ(Getfattr(mVolumePath).at("user.DosStream.com.apple.FinderTag:$DATA"), "0x" + Hex(std::string("tag") + '\0'));

    // Stream names match ignoring case, like file names.
    EXPECT_EQ(ReadStream(u"letter.TXT:afp_afpinfo"), afpInfo);
    // The type may be spelled out after the name and leads to the same stream.
    EXPECT_EQ(ReadStream(u"Letter.txt:COMMENTS:$DATA"), "A comment");
    // Sizes leave the stored NUL out: 60, not 61. The 11 bytes of "Dear reader" are listed as the
    // unnamed stream.
    EXPECT_EQ(StreamSizes(file.Get()),
              (std::map<std::string, UINT64>{{"::$DATA", 11},
                                             {":AFP_AfpInfo:$DATA", 60},
                                             {":Comments:$DATA", 9},
                                             {":com.apple.lastuseddate:$DATA", 4}}));
    // Each output starts with a value other than the expected one, so a call that left one
    // untouched would fail the checks.
    UINT64 data = 0, resource = 1;
    bool hasData = false, hasResource = true, hasInfo = false;
    ASSERT_TRUE(NTGetDataAndResourceForkSizes(file.Get(), &data, &resource, &hasData, &hasResource, &hasInfo));
    EXPECT_EQ(data, 11u);
    EXPECT_TRUE(hasData && hasInfo && !hasResource);
    EXPECT_EQ(resource, 0u);
    // There are streams here but no AFP_Resource among them, so the answer is false. A folder
    // without any streams gets true and 0 bytes in a later test.
    EXPECT_FALSE(NTGetResourceForkSize(file.Get(), &resource));

    // A stream written by another server reads back without its NUL.
    std::string printed;
    // 0x616200 is "ab" and the closing NUL, so two bytes are expected back, here through a name in
    // other case.
    ASSERT_EQ(RunProgram({"setfattr", "-n", "user.DosStream.Foreign:$DATA", "-v", "0x616200", DiskPath("Letter.txt")},
                         &printed),
              0)
        << printed;
    EXPECT_EQ(ReadStream(u"Letter.txt:foreign"), "ab");
}

TEST_F(StreamFixture, LargeStreamsLiveInTheDepotAndComeBackWhenCut) {
    StHandle file = Create(u"App");
    const UINT64 index = NTGetFileID(file.Get(), __FILE__, __LINE__);
    const std::string fork = Pattern(1 << 20, 1);
    WriteStream(u"App:AFP_Resource", fork);

    // AFP_Resource comes through the depot's escaping unchanged, so the file there has the
    // stream's own name.
    const std::string depotFile = DepotFolderOf(mVolumePath, index) + "/AFP_Resource";
    ASSERT_TRUE(std::filesystem::exists(depotFile));
    EXPECT_EQ(std::filesystem::file_size(depotFile), fork.size());
    EXPECT_EQ(ReadFileText(depotFile), fork);
    if (HaveGetfattr()) {
        // A stream may live in one place only; an attribute left behind would be a second, stale
        // copy.
        EXPECT_EQ(Getfattr(DiskPath("App")).count("user.DosStream.AFP_Resource:$DATA"), 0u);
    }
    EXPECT_EQ(StreamSizes(file.Get()), (std::map<std::string, UINT64>{{"::$DATA", 0}, {":AFP_Resource:$DATA", 1 << 20}}));
    UINT64 size = 0;
    ASSERT_TRUE(NTGetResourceForkSize(file.Get(), &size));
    EXPECT_EQ(size, 1u << 20);
    EXPECT_EQ(ReadStream(u"app:afp_resource"), fork);

    // Cut to a small size: back into an attribute, the depot entry gone.
    {
        StHandle stream = OpenStream(u"App:AFP_Resource");
        ASSERT_TRUE(SetFilePointerEx(stream.Get(), 100, nullptr, FILE_BEGIN));
        // The cut moves the content from the depot to an attribute while this handle is open, and
        // the same handle must then read the 100 bytes that remain.
        ASSERT_TRUE(SetEndOfFile(stream.Get())) << GetLastError();
        EXPECT_EQ(ReadAll(stream.Get()), fork.substr(0, 100));
    }
    EXPECT_FALSE(std::filesystem::exists(depotFile));
    if (HaveGetfattr()) {
        EXPECT_EQ(Getfattr(DiskPath("App")).at("user.DosStream.AFP_Resource:$DATA"), "0x" + Hex(fork.substr(0, 100) + '\0'));
    }
    // Growing it with a write far out moves it to the depot again.
    {
        StHandle stream = OpenStream(u"App:AFP_Resource");
        // The write starts at 5000 in a stream of 100 bytes. The 4900 bytes between must read as
        // zeros, and 3 more make the 5003 checked at the end.
        LONGLONG offset = 5000;
        IO_STATUS_BLOCK io;
        ASSERT_EQ(NtWriteFile(stream.Get(), nullptr, nullptr, nullptr, &io, "end", 3, &offset, nullptr), STATUS_SUCCESS);
        const std::string content = ReadAll(stream.Get());
        EXPECT_EQ(content, fork.substr(0, 100) + std::string(4900, '\0') + "end");
    }
    EXPECT_EQ(std::filesystem::file_size(depotFile), 5003u);
}

// A volume without a depot is not searched for one at every listing, yet
// the depot the first large stream makes serves every item from then on.
TEST_F(StreamFixture, TheDepotMadeAfterItWasFoundMissingIsUsed) {
    StHandle small = Create(u"Small");
    // This listing has to come before the first large write, since it is what meets the volume
    // without a depot.
    EXPECT_EQ(StreamSizes(small.Get()), (std::map<std::string, UINT64>{{"::$DATA", 0}}));
    ASSERT_FALSE(std::filesystem::exists(mVolumePath + "/.qvnt-streams"));
    const std::string fork = Pattern(10000, 2);
    WriteStream(u"Big:AFP_Resource", fork);
    WriteStream(u"Small:AFP_Resource", fork);
    ASSERT_TRUE(std::filesystem::exists(mVolumePath + "/.qvnt-streams"));
    const std::map<std::string, UINT64> expected{{"::$DATA", 0}, {":AFP_Resource:$DATA", fork.size()}};
    // The handle that listed before the depot existed must see the new stream, so a remembered
    // absence has to end once the depot is made.
    EXPECT_EQ(StreamSizes(small.Get()), expected);
    // The temporary handle lives to the end of the full expression, so it is still open while
    // StreamSizes runs.
    EXPECT_EQ(StreamSizes(Open(u"Big").Get()), expected);
    EXPECT_EQ(ReadStream(u"Big:AFP_Resource"), fork);
}

// Within a depot, a bucket found missing by a listing is not looked for at
// every listing either, yet the bucket a large stream makes is used at once.
TEST_F(StreamFixture, ABucketMadeAfterItWasFoundMissingIsUsed) {
    const std::string fork = Pattern(10000, 3);
    WriteStream(u"First:AFP_Resource", fork);
    StHandle late = Create(u"Late");
    // parent_path drops the item's folder and leaves the bucket, named by the low byte of the ID.
    const std::string bucket = std::filesystem::path(DepotFolderOf(mVolumePath, NTGetFileID(late.Get(), __FILE__, __LINE__))).parent_path();
    // The file system hands out the IDs. When both end in the same byte, the first write has
    // already made the bucket and the case of a missing one cannot be set up.
    if (std::filesystem::exists(bucket)) {
        GTEST_SKIP() << "both files fell in one bucket";
    }
    // Here the depot exists but the bucket does not, and what this listing learns must not hide
    // the stream written next.
    EXPECT_EQ(StreamSizes(late.Get()), (std::map<std::string, UINT64>{{"::$DATA", 0}}));
    WriteStream(u"Late:AFP_Resource", fork);
    ASSERT_TRUE(std::filesystem::exists(bucket));
    EXPECT_EQ(StreamSizes(late.Get()),
              (std::map<std::string, UINT64>{{"::$DATA", 0}, {":AFP_Resource:$DATA", fork.size()}}));
    EXPECT_EQ(ReadStream(u"Late:AFP_Resource"), fork);
}

// A stream whose name, escaped for the depot, is longer than a file name may
// be still grows into the depot, lists under its own name and goes with the
// item.
TEST_F(StreamFixture, LongStreamNamesStayUsableInTheDepot) {
    StHandle file = Create(u"Notes");
    const UINT64 index = NTGetFileID(file.Get(), __FILE__, __LINE__);
    // 234 bytes, the longest name an attribute can carry; every '%' grows
    // three times when escaped.
    const std::string name = "TNWAFP_" + std::string(227, '%');
    const WString path = u"Notes:" + Wide(name);
    const std::string data = Pattern(20000, 3);
    WriteStream(path, data);
    EXPECT_EQ(ReadStream(path), data);
    // The listing must give the full name back, although no file name in the depot can hold its
    // escaped form.
    EXPECT_EQ(StreamSizes(file.Get()).at(":" + name + ":$DATA"), data.size());
    // The shortened file name is not pinned, only that there is exactly one file and that its name
    // fits.
    const std::vector<std::string> files = ListFolder(DepotFolderOf(mVolumePath, index));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_LE(files[0].size(), 255u);
    {
        // DELETE has to be asked for, since the helper's default access lacks it and the deletion
        // goes through this handle. The result is checked after the block, when the handle is
        // closed.
        StHandle stream = OpenStream(path, OPEN_EXISTING, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE);
        ASSERT_TRUE(stream.Valid()) << GetLastError();
        EXPECT_TRUE(NTDeleteFile(stream.Get(), __FILE__, __LINE__)) << GetLastError();
    }
    EXPECT_EQ(StreamSizes(file.Get()).count(":" + name + ":$DATA"), 0u);
    EXPECT_TRUE(ListFolder(DepotFolderOf(mVolumePath, index)).empty());
}

TEST_F(StreamFixture, StreamsFollowRenamesAndGoWithTheItem) {
    StHandle folder = Create(u"Dest", CREATE_NEW, true);
    StHandle file = Create(u"Movie");
    const UINT64 index = NTGetFileID(file.Get(), __FILE__, __LINE__);
    const std::string fork = Pattern(300000, 2);
    WriteStream(u"Movie:AFP_Resource", fork);
    WriteStream(u"Movie:AFP_AfpInfo", "info");
    // Attributes belong to the file and the depot folder is named by file ID, so neither place
    // depends on the path that changes here.
    ASSERT_TRUE(NTRenameFileRelative(file.Get(), folder.Get(), u"Film", __FILE__, __LINE__)) << GetLastError();
    EXPECT_EQ(ReadStream(u"Dest\\Film:AFP_Resource"), fork);
    EXPECT_EQ(ReadStream(u"Dest\\Film:AFP_AfpInfo"), "info");

    // A second name keeps the streams when the first goes.
    std::filesystem::create_hard_link(DiskPath("Dest/Film"), DiskPath("Link"));
    // Closed before the delete, so no open handle plays a part in whether the streams outlive the
    // first name.
    file.Close();
    ASSERT_TRUE(NTDeleteFileRelative(mRoot, u"Dest\\Film", __FILE__, __LINE__)) << GetLastError();
    EXPECT_EQ(ReadStream(u"Link:AFP_Resource"), fork);
    ASSERT_TRUE(NTDeleteFileRelative(mRoot, u"Link", __FILE__, __LINE__)) << GetLastError();
    // Only now, with the last name gone, may the depot folder go too.
    EXPECT_FALSE(std::filesystem::exists(DepotFolderOf(mVolumePath, index)));

    // Folders have streams too, and lose them the same way.
    WriteStream(u"Dest:AFP_AfpInfo", Pattern(5000, 3));
    const UINT64 folderIndex = NTGetFileID(folder.Get(), __FILE__, __LINE__);
    EXPECT_TRUE(std::filesystem::exists(DepotFolderOf(mVolumePath, folderIndex)));
    // A folder without streams has a resource fork of 0 bytes; one whose
    // streams hold none has none.
    UINT64 size = 9;
    EXPECT_FALSE(NTGetResourceForkSize(folder.Get(), &size));
    EXPECT_EQ(size, 0u);
    StHandle bare = Create(u"Bare", CREATE_NEW, true);
    size = 9;
    EXPECT_TRUE(NTGetResourceForkSize(bare.Get(), &size));
    EXPECT_EQ(size, 0u);
    folder.Close();
    ASSERT_TRUE(NTDeleteFileRelative(mRoot, u"Dest", __FILE__, __LINE__)) << GetLastError();
    // An empty list means that the buckets went as well, not only the folders of the deleted
    // items.
    EXPECT_EQ(ListFolder(mVolumePath + "/.qvnt-streams"), std::vector<std::string>{});
}

TEST_F(StreamFixture, DeletingAStreamAndMissingStreams) {
    Create(u"Doc");
    WriteStream(u"Doc:Comments", "note");
    EXPECT_FALSE(Open(u"Doc:Absent").Valid());
    // The temporary handle is already destroyed here, so closing an invalid handle must leave the
    // error of the open in place.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Create(u"Doc:Comments", CREATE_NEW).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Only the type after the second colon is wrong; $DATA in that place is accepted. The name is
    // refused as invalid, not reported as missing.
    EXPECT_FALSE(Open(u"Doc:bad:type").Valid());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // A path that names a stream deletes that stream alone.
    ASSERT_TRUE(NTDeleteFileRelative(mRoot, u"Doc:Comments", __FILE__, __LINE__)) << GetLastError();
    EXPECT_FALSE(Open(u"Doc:Comments").Valid());
    EXPECT_TRUE(Open(u"Doc").Valid());  // the file stays
    // A stream of a missing file makes the file when the stream is made.
    WriteStream(u"New:AFP_AfpInfo", "x");
    EXPECT_TRUE(std::filesystem::is_regular_file(DiskPath("New")));
    // An open that may not create must not leave the file behind as a side effect either.
    EXPECT_FALSE(Open(u"Nothing:AFP_AfpInfo").Valid());
    EXPECT_FALSE(std::filesystem::exists(DiskPath("Nothing")));
}

TEST_F(StreamFixture, ListsManyStreamsCompletely) {
    StHandle file = Create(u"Crowded");
    std::set<std::string> names;
    // In UTF-16, with the leading colon and ":$DATA", these 60 names alone take 10 * 94 + 50 * 96
    // = 5740 bytes.
    for (int i = 0; i < 60; ++i) {
        const std::string name = "com.example.attribute-with-a-long-name-" + std::to_string(i);
        WriteStream(u"Crowded:" + Wide(name), std::to_string(i));
        names.insert(":" + name);
    }
    StreamInformationList list(file.Get());
    ASSERT_EQ(list.Status(), STATUS_SUCCESS);
    ASSERT_EQ(list.Count(), 61u);  // records far beyond the inner 2048 bytes
    std::set<std::string> listed;
    // Entry 0 is the unnamed data, so the named streams start at 1. GetStreamName gives ":name"
    // without the type, while Next on the list gives it with ":$DATA".
    for (std::size_t n = 1; n < list.Count(); ++n) {
        WString name;
        ASSERT_TRUE(GetStreamName(n, list, &name));
        listed.insert(Utf16ToUtf8(name));
    }
    EXPECT_EQ(listed, names);
    WString first;
    ASSERT_TRUE(GetStreamName(0, list, &first));
    EXPECT_EQ(first, u":");
    // Valid indexes run from 0 to 60, so 61 is the first that must be refused.
    EXPECT_FALSE(GetStreamName(61, list, &first));
}

// A refresh reads the attributes, times and fork sizes together: the same
// answers as each read alone, for a file whose stream records overflow the
// first buffer and for a folder (no forks).
TEST_F(StreamFixture, BasicInformationAndForkSizesReadTogether) {
    StHandle file = Create(u"Doc");
    WriteAll(file.Get(), "data!");
    WriteStream(u"Doc:AFP_Resource", Pattern(3000, 1));
    WriteStream(u"Doc:AFP_AfpInfo", std::string(60, 'i'));
    // With the data and the two AFP streams this makes 43 records, whose names alone fill 3820
    // bytes and more.
    for (int i = 0; i < 40; ++i) {
        WriteStream(u"Doc:com.example.attribute-with-a-long-name-" + Wide(std::to_string(i)), "x");
    }
    StHandle folder = Create(u"Folder", CREATE_NEW, true);
    ASSERT_TRUE(folder.Valid());
    for (HANDLE handle : {file.Get(), folder.Get()}) {
        FILE_BASIC_INFORMATION basic{};
        ForkSizes together;
        ASSERT_TRUE(NTGetBasicInformationAndForkSizes(handle, &basic, &together)) << GetLastError();
        DWORD attributes = 0;
        UINT64 times[4] = {};
        ASSERT_TRUE(NTGetAttributesAndFileTimes(handle, &attributes, &times[0], &times[1], &times[2], &times[3],
                                                __FILE__, __LINE__));
        // times[1] is not compared, so the two reads need not agree on that one.
        EXPECT_EQ(basic.FileAttributes, attributes);
        EXPECT_EQ(static_cast<UINT64>(basic.CreationTime), times[0]);
        EXPECT_EQ(static_cast<UINT64>(basic.LastWriteTime), times[2]);
        EXPECT_EQ(static_cast<UINT64>(basic.ChangeTime), times[3]);
        // A folder has no unnamed data stream and this one has no named ones, so all three flags
        // must be false and the fork comparison is skipped.
        if (handle == folder.Get()) {
            EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
            EXPECT_FALSE(together.mHasData || together.mHasResource || together.mHasAfpInfo);
            continue;
        }
        ForkSizes alone;
        ASSERT_TRUE(NTGetDataAndResourceForkSizes(handle, &alone.mData, &alone.mResource, &alone.mHasData,
                                                  &alone.mHasResource, &alone.mHasAfpInfo));
        // The fixed numbers are checked besides the comparison, because two calls that are wrong
        // in the same way would still agree.
        EXPECT_EQ(together.mData, 5u);
        EXPECT_EQ(together.mResource, 3000u);
        EXPECT_TRUE(together.mHasData && together.mHasResource && together.mHasAfpInfo);
        EXPECT_EQ(together.mData, alone.mData);
        EXPECT_EQ(together.mResource, alone.mResource);
        EXPECT_EQ(together.mHasAfpInfo, alone.mHasAfpInfo);
    }
}

// The context is the vector handed to NTCopyFile, and returning true lets the copy go on.
bool RecordProgress(void* context, BYTE percent) {
    static_cast<std::vector<int>*>(context)->push_back(percent);
    return true;
}

// The percent is noted before it is judged, so the last entry is the report that stopped the copy.
bool CancelAtHalf(void* context, BYTE percent) {
    static_cast<std::vector<int>*>(context)->push_back(percent);
    return percent < 50;
}

TEST_F(StreamFixture, CopyFileCopiesEveryStreamTheTimeAndTheAttributes) {
    const std::string data = Pattern(300000, 4);
    const std::string fork = Pattern(1 << 20, 5);
    {
        StHandle source = Create(u"Original");
        WriteAll(source.Get(), data);
    }
    WriteStream(u"Original:AFP_Resource", fork);
    WriteStream(u"Original:AFP_AfpInfo", "metadata");
    WriteStream(u"Original:Comments", "said so");
    { StHandle empty = OpenStream(u"Original:Empty"); }
    // FILE_WRITE_ATTRIBUTES is needed for setting the time and the attributes through the same
    // handle that is then copied from.
    StHandle source = Open(u"Original", GENERIC_READ | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ);
    // Set only after all streams are written, since writing could move the time. A copy that kept
    // its own time of writing cannot match this fixed value.
    const UINT64 lastWrite = 131500000000000000ULL;
    ASSERT_TRUE(NTSetFileTimes(source.Get(), nullptr, nullptr, &lastWrite, nullptr, __FILE__, __LINE__));
    ASSERT_TRUE(NTSetFileAttributes(source.Get(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, __FILE__, __LINE__));

    { Create(u"Copy"); }
    // Only attribute rights are asked for, so the copy must manage without data access on the
    // handle it is given.
    StHandle destination = Open(u"Copy", FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE);
    std::vector<int> progress;
    ASSERT_TRUE(NTCopyFile(source.Get(), destination.Get(), &RecordProgress, &progress)) << GetLastError();

    EXPECT_EQ(ReadStream(u"Copy"), data);
    EXPECT_EQ(ReadStream(u"Copy:AFP_Resource"), fork);
    EXPECT_EQ(ReadStream(u"Copy:AFP_AfpInfo"), "metadata");
    EXPECT_EQ(ReadStream(u"Copy:Comments"), "said so");
    EXPECT_EQ(ReadStream(u"Copy:Empty"), "");
    // Comparing whole listings also catches a stream too many, and covers the empty one with its
    // size of 0.
    EXPECT_EQ(StreamSizes(destination.Get()), StreamSizes(source.Get()));
    UINT64 copiedWrite = 0;
    DWORD attributes = 0;
    ASSERT_TRUE(NTNativeAPI::GetFileTimes(destination.Get(), nullptr, nullptr, &copiedWrite, nullptr, __FILE__, __LINE__));
    EXPECT_EQ(copiedWrite, lastWrite);
    ASSERT_TRUE(NTGetFileAttributes(destination.Get(), &attributes, __FILE__, __LINE__));
    EXPECT_EQ(attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    // Each stream reports its way to 100 %.
    ASSERT_FALSE(progress.empty());
    // Five streams are copied but four reach 100, as the empty one has no bytes to report on.
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 4);  // data, fork, info, comments
    // Percentages start over with each stream, so the order is checked for the first three reports
    // only.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.begin() + 3));

    // Cancelling at half way stops the copy with ERROR_OPERATION_ABORTED.
    { Create(u"Half"); }
    StHandle half = Open(u"Half", FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE);
    std::vector<int> seen;
    EXPECT_FALSE(NTCopyFile(source.Get(), half.Get(), &CancelAtHalf, &seen));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // Reports may come in steps larger than one percent, so the last one is 50 or more, not
    // exactly 50.
    EXPECT_GE(seen.back(), 50);
}

TEST_F(StreamFixture, CopiesIntoADestinationItMayNotRead) {
    StHandle source = Create(u"From");
    WriteAll(source.Get(), Pattern(10000, 6));
    // FILE_GENERIC_WRITE holds no right to read data, so a copy that looked at the destination's
    // content would fail here.
    StHandle to = Create(u"To", CREATE_NEW, false, FILE_GENERIC_WRITE);
    ASSERT_TRUE(CopyStreamWithoutDestinationReadAccess(source.Get(), to.Get(), nullptr, nullptr)) << GetLastError();
    // ReadStream needs the read right that this handle lacks, so it opens the file afresh.
    to.Close();
    EXPECT_EQ(ReadStream(u"To"), Pattern(10000, 6));
    // An empty source gives an empty destination.
    StHandle empty = Create(u"Empty");
    StHandle target = Create(u"Target");
    // The old bytes show that the copy cuts the destination: with nothing to write, a bare copy
    // loop would leave them there.
    WriteAll(target.Get(), "old");
    EXPECT_TRUE(NTCopyStream(empty.Get(), target.Get(), nullptr, nullptr));
    EXPECT_EQ(ReadAll(target.Get()), "");
}

// A stream only looked at is read in one step through its item's handle,
// and left to a stream open wherever that open would weigh more: no read
// right on the item, another spelling, the depot, or a stream handle open.
TEST_F(StreamFixture, SmallStreamsReadThroughTheItemsHandleWhenNothingElseWeighs) {
    const std::string afpInfo = Pattern(60, 7);
    WriteStream(u"Note:AFP_AfpInfo", afpInfo);
    WriteStream(u"Big:AFP_Resource", Pattern(10000, 8));
    StHandle note = Open(u"Note", FILE_GENERIC_READ);
    ASSERT_TRUE(note.Valid()) << GetLastError();
    BYTE record[60] = {};
    ULONG read = 0;
    ASSERT_EQ(QuerySmallStream(note.Get(), u"AFP_AfpInfo", record, sizeof record, &read), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record), read), afpInfo);
    // A buffer that is too small gets the first 16 of 60 bytes, and read counts the bytes given,
    // not the size needed.
    ASSERT_EQ(QuerySmallStream(note.Get(), u"AFP_AfpInfo", record, 16, &read), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record), read), afpInfo.substr(0, 16));

    StHandle attributesOnly = Open(u"Note", FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    StHandle big = Open(u"Big", FILE_GENERIC_READ);
    // STATUS_NOT_FOUND means that this short way gives no answer, not that the stream is missing:
    // three of these four exist and can be reached by opening them.
    const struct {
        HANDLE mItem;
        const char16_t* mStream;
    } unsettled[] = {
        {attributesOnly.Get(), u"AFP_AfpInfo"},  // no read right on the data
        {note.Get(), u"afp_afpinfo"},            // stored under another spelling
        {note.Get(), u"Comments"},               // none at all
        {big.Get(), u"AFP_Resource"},            // in the depot
    };
    for (const auto& item : unsettled) {
        EXPECT_EQ(QuerySmallStream(item.mItem, item.mStream, record, sizeof record, &read), STATUS_NOT_FOUND)
            << Utf16ToUtf8(item.mStream);
        // Before the loop read was 16, from the overflow above, so 0 shows that the call resets
        // it.
        EXPECT_EQ(read, 0u);
    }
    {
        // A writer that shares nothing: only an open may say what a reader gets.
        StHandle writer = Open(u"Note:AFP_AfpInfo", GENERIC_WRITE | SYNCHRONIZE, 0);
        ASSERT_TRUE(writer.Valid()) << GetLastError();
        // The item's handle has not changed since the successful reads; the open writer alone
        // turns the answer around.
        EXPECT_EQ(QuerySmallStream(note.Get(), u"AFP_AfpInfo", record, sizeof record, &read), STATUS_NOT_FOUND);
    }
    // The writer closed at the end of the block, so the refusal must not be remembered.
    EXPECT_EQ(QuerySmallStream(note.Get(), u"AFP_AfpInfo", record, sizeof record, &read), STATUS_SUCCESS);
    EXPECT_EQ(QuerySmallStream(nullptr, u"AFP_AfpInfo", record, sizeof record, &read), STATUS_INVALID_HANDLE);
}

}  // namespace
