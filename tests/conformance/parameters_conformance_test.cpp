// FPGetFileDirParms, FPEnumerateExt2 and FPOpenFork replies as a Mac reads
// them: every variable-length field reached through its offset, whichever
// other fields were asked with it.
#include "tests/conformance/ConformanceFixture.h"

namespace {

using namespace conformance;

class ParametersConformanceTest : public ConformanceFixture {};

// The UTF-8 name field at `block`: the offset, then the hint and the name.
std::string UTF8NameAt(const Bytes& reply, std::size_t block, std::size_t offsetAt) {
    const std::size_t at = block + U16(reply, offsetAt);
    if (at + 6 > reply.size()) {
        return "(no name)";
    }
    const std::size_t length = U16(reply, at + 4);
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
        const Row rows[] = {
            {"Unicode file.txt", false, 0x2000, 0},
            {"Unicode file.txt", false, 0x2001, 2},
            {"Unicode file.txt", false, 0x2100, 4},
            {"Folder e", true, 0x2000, 0},
            {"Folder e", true, 0x2002, 4},
        };
        for (const Row& row : rows) {
            const Packet reply = alice.Ask(alice.GetFileDirParms(row.mPath, row.mFolder ? 0 : row.mBitmap,
                                                                 row.mFolder ? row.mBitmap : 0));
            ASSERT_EQ(reply.mErrorCode, kNoErr) << row.mPath << " " << row.mBitmap;
            // File bitmap, folder bitmap, the folder flag and a pad byte.
            EXPECT_EQ(UTF8NameAt(reply.mPayload, 6, 6 + row.mOffsetAt), row.mPath) << std::hex << row.mBitmap;
        }
        // The long name alone, too (its offset is the block's first field).
        const Packet reply = alice.Ask(alice.GetFileDirParms("Folder e", 0, 0x0040));
        ASSERT_EQ(reply.mErrorCode, kNoErr);
        const std::size_t at = 6 + U16(reply.mPayload, 6);
        ASSERT_LT(at, reply.mPayload.size());
        EXPECT_EQ(reply.mPayload.at(at), std::string("Folder e").size());
        // FPOpenFork with the UTF-8 name alone: bitmap, reference number,
        // then the block.
        const Packet opened = alice.Ask(alice.OpenFork("Unicode file.txt", kForkRead, 0x2000));
        ASSERT_EQ(opened.mErrorCode, kNoErr);
        EXPECT_EQ(UTF8NameAt(opened.mPayload, 4, 4), "Unicode file.txt");
    }
}

}  // namespace
