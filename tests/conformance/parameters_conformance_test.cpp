// FPGetFileDirParms, FPEnumerateExt2 and FPOpenFork replies as a Mac reads
// them: every variable-length field reached through its offset, whichever
// other fields were asked with it; and the bitmaps no reply can answer,
// refused with afpBitmapErr before anything is changed.
#include "tests/conformance/ConformanceFixture.h"

namespace {

using namespace conformance;

// Adds nothing to the shared fixture; a type of its own gives these tests their own suite name.
class ParametersConformanceTest : public ConformanceFixture {};

// The UTF-8 name field at `block`: the offset, then the hint and the name.
std::string UTF8NameAt(const Bytes& reply, std::size_t block, std::size_t offsetAt) {
    // `offsetAt` counts from the start of the reply, but the offset stored there counts from the
    // start of the parameter block, so `block` is added to it. With the block at 6 and a stored
    // offset of 4, the field starts at byte 10.
    const std::size_t at = block + U16(reply, offsetAt);
    // Six bytes come before the name: a four-byte hint, which is skipped, and a two-byte length. A
    // field that doesn't fit gives a marker text instead of a read past the end, so the caller's
    // comparison fails and prints which check stopped it.
    if (at + 6 > reply.size()) {
        return "(no name)";
    }
    const std::size_t length = U16(reply, at + 4);
    // A name may end exactly at the reply's last byte; only one running beyond it counts as cut
    // short.
    if (at + 6 + length > reply.size()) {
        return "(cut short)";
    }
    return std::string(reply.begin() + static_cast<long>(at + 6), reply.begin() + static_cast<long>(at + 6 + length));
}

TEST_F(ParametersConformanceTest, TheNamesComeWhenAskedAloneOrWithOtherFields) {
    WriteFile(mOne + "/Unicode file.txt", "x");
    fs::create_directory(mOne + "/Folder e");
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        Client alice = Login(*mAlice, version);
        struct Row {
            const char* mPath;
            bool mFolder;
            std::uint16_t mBitmap;
            std::size_t mOffsetAt;  // of the UTF-8 name's offset, in the parameter block
        };
        // The UTF-8 name's offset moves with the fields asked before it. Alone it is at 0; after
        // the attributes (0x0001, two bytes) at 2; after the node ID (0x0100) or the parent ID
        // (0x0002), four bytes each, at 4.
        const Row rows[] = {
            {"Unicode file.txt", false, 0x2000, 0},
            {"Unicode file.txt", false, 0x2001, 2},
            {"Unicode file.txt", false, 0x2100, 4},
            {"Folder e", true, 0x2000, 0},
            {"Folder e", true, 0x2002, 4},
        };
        for (const Row& row : rows) {
            // The bitmap goes only into the argument for the item's own kind and the other stays
            // 0, so the block holds nothing but the fields of this row.
            const Packet reply = alice.Ask(alice.GetFileDirParms(row.mPath, row.mFolder ? 0 : row.mBitmap,
                                                                 row.mFolder ? row.mBitmap : 0));
            ASSERT_EQ(reply.mErrorCode, kNoErr) << row.mPath << " " << row.mBitmap;
            // File bitmap, folder bitmap, the folder flag and a pad byte.
            EXPECT_EQ(UTF8NameAt(reply.mPayload, 6, 6 + row.mOffsetAt), row.mPath) << std::hex << row.mBitmap;
        }
        // The long name alone, too (its offset is the block's first field).
        const Packet reply = alice.Ask(alice.GetFileDirParms("Folder e", 0, 0x0040));
        ASSERT_EQ(reply.mErrorCode, kNoErr);
        // The stored offset counts from the block at 6, so 6 is added again to reach the name
        // itself.
        const std::size_t at = 6 + U16(reply.mPayload, 6);
        ASSERT_LT(at, reply.mPayload.size());
        // The long name begins with its length byte, 8 for "Folder e".
        EXPECT_EQ(reply.mPayload.at(at), std::string("Folder e").size());
        // FPOpenFork with the UTF-8 name alone: bitmap, reference number,
        // then the block.
        const Packet opened = alice.Ask(alice.OpenFork("Unicode file.txt", kForkRead, 0x2000));
        ASSERT_EQ(opened.mErrorCode, kNoErr);
        EXPECT_EQ(UTF8NameAt(opened.mPayload, 4, 4), "Unicode file.txt");
    }
}

Bytes EnumerateExt2(std::uint16_t volume, std::uint16_t fileBitmap, std::uint16_t dirBitmap) {
    Bytes r{kEnumerateExt2, 0};
    PutU16(r, volume);
    PutU32(r, kRootID);
    PutU16(r, fileBitmap);
    PutU16(r, dirBitmap);
    PutU16(r, 100);  // request count
    PutU32(r, 1);    // start index
    PutU32(r, 8192); // reply size
    Append(r, UTF8Path(""));
    return r;
}

// Getting and setting share the layout up to the bitmap, so one builder serves both commands.
Bytes VolumeBitmap(std::uint8_t command, std::uint16_t volume, std::uint16_t bitmap) {
    Bytes r{command, 0};
    PutU16(r, volume);
    PutU16(r, bitmap);
    // A set request carries four bytes of value whatever the bitmap, so the row with bitmap 0
    // sends them too, with no bit to claim them.
    if (command == kSetVolParms) {
        PutU32(r, 1);
    }
    return r;
}

Bytes OpenVolume(std::uint16_t bitmap, const std::string& name) {
    Bytes r{kOpenVol, 0};
    PutU16(r, bitmap);
    // The name goes out behind a single length byte, so it must be no longer than 255 bytes.
    r.push_back(static_cast<std::uint8_t>(name.size()));
    r.insert(r.end(), name.begin(), name.end());
    return r;
}

Bytes SetFileDirParms(std::uint16_t volume, const std::string& path, std::uint16_t bitmap) {
    Bytes r{kSetFileDirParms, 0};
    PutU16(r, volume);
    PutU32(r, kRootID);
    PutU16(r, bitmap);
    Append(r, UTF8Path(path));
    // The values must start on an even byte counted from the command. The fields before the path
    // take ten bytes, so the path's length alone decides whether a pad byte is needed.
    if (r.size() % 2 != 0) {
        r.push_back(0);
    }
    // Four bytes, the width of the node ID or parent ID that the rows try to set.
    PutU32(r, 0);
    return r;
}

Bytes ForkBitmap(std::uint8_t command, std::uint16_t fork, std::uint16_t bitmap) {
    Bytes r = Client::Ref(command, fork);
    PutU16(r, bitmap);
    if (command == kSetForkParms) {
        PutU64(r, 0);
    }
    return r;
}

TEST_F(ParametersConformanceTest, BitmapsNoReplyCanAnswerAreRefused) {
    // Written once, before the loop, so a change let through under one version would still show in
    // the passes after it.
    WriteFile(mOne + "/file.txt", "data");
    fs::create_directory(mOne + "/Folder");
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        Client alice = Login(*mAlice, version);
        // The fork has to be open before the table is built, since the fork rows store its
        // reference number in their request bytes, and it stays open until every row has been
        // sent.
        const std::uint16_t fork = alice.Open("file.txt", kForkRead);
        const std::uint16_t v = alice.mVolume;
        struct Row {
            const char* mWhat;
            Bytes mRequest;
            std::int32_t mExpected;
        };
        // Refused bits are mostly paired with a request that succeeds without them: 0x4100 is
        // 0x4000 with the node ID's 0x0100, and 0x0100 alone is answered, so the refusal comes
        // from 0x4000. A bad folder bitmap is refused even when the path names a file whose own
        // bitmap is good.
        const Row rows[] = {
            {"FPGetFileDirParms of a file, both bitmaps 0", alice.GetFileDirParms("file.txt", 0, 0), kBitmapErr},
            {"FPGetFileDirParms of a folder, both bitmaps 0", alice.GetFileDirParms("Folder", 0, 0), kBitmapErr},
            {"FPGetFileDirParms, folder bit 0x4000", alice.GetFileDirParms("Folder", 0, 0x4100), kBitmapErr},
            {"FPGetFileDirParms of a file, folder bit 0x4000", alice.GetFileDirParms("file.txt", 0x0100, 0x4000),
             kBitmapErr},
            {"FPGetFileDirParms, the folder's ID", alice.GetFileDirParms("Folder", 0, 0x0100), kNoErr},
            {"FPEnumerateExt2, both bitmaps 0", EnumerateExt2(v, 0, 0), kBitmapErr},
            {"FPEnumerateExt2, folder bit 0x4000", EnumerateExt2(v, 0x0100, 0x4100), kBitmapErr},
            {"FPEnumerateExt2, the IDs", EnumerateExt2(v, 0x0100, 0x0100), kNoErr},
            {"FPGetVolParms, bit 0x1000", VolumeBitmap(kGetVolParms, v, 0x1020), kBitmapErr},
            {"FPGetVolParms, bit 0x8000", VolumeBitmap(kGetVolParms, v, 0x8000), kBitmapErr},
            {"FPGetVolParms, the block size", VolumeBitmap(kGetVolParms, v, 0x0800), kNoErr},
            {"FPSetVolParms, the attributes", VolumeBitmap(kSetVolParms, v, 0x0001), kBitmapErr},
            {"FPSetVolParms, bitmap 0", VolumeBitmap(kSetVolParms, v, 0), kNoErr},
            {"FPOpenVol, bit 0x2000", OpenVolume(0x2020, "Two"), kBitmapErr},
            {"FPSetFileDirParms, the node ID", SetFileDirParms(v, "file.txt", 0x0100), kBitmapErr},
            {"FPSetFileDirParms, the parent ID", SetFileDirParms(v, "file.txt", 0x0002), kBitmapErr},
            {"FPGetForkParms of a data fork, its resource length", ForkBitmap(kGetForkParms, fork, 0x4000),
             kBitmapErr},
            {"FPGetForkParms, the data length", ForkBitmap(kGetForkParms, fork, 0x0200), kNoErr},
            {"FPSetForkParms, the attributes", ForkBitmap(kSetForkParms, fork, 0x0001), kBitmapErr},
        };
        for (const Row& row : rows) {
            const Packet reply = alice.Ask(row.mRequest);
            EXPECT_EQ(reply.mErrorCode, row.mExpected) << row.mWhat;
            if (row.mExpected != kNoErr) {
                // A refusal carries the error code alone, with no bitmap echoed and no partly
                // filled block.
                EXPECT_TRUE(reply.mPayload.empty()) << row.mWhat;
            }
        }
        // Nothing refused changed the file or its fork.
        EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, fork)), kNoErr);
        // Read from the disk rather than through the session, so it shows what was really stored.
        EXPECT_EQ(Contents(mOne + "/file.txt"), "data");
    }
}

}  // namespace
