// What the file layer keeps of an item between node lookups (its stream
// listing, its folder's names) never hides a change another program made:
// over a real DSI connection, a resource fork a shell adds to a file after
// the file was looked up shows at the next lookup, by ID and by path, also
// once the volume's node table was dropped (the cold lookup).
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "tests/support/RunProgram.h"

#include <sys/stat.h>

#include <ctime>

namespace {

using namespace afptest;

constexpr std::uint16_t kBitmapNodeID = 0x0100;
constexpr std::uint16_t kBitmapRsrcForkLen = 0x0400;

class KeptListingsTest : public VolumeSessionFixture {
protected:
    // FPGetFileDirParms of a file by ID (`folder` 0: `path` from the root)
    // or by path: its node ID and its resource fork's length.
    struct FileParams {
        std::int32_t mError = -1;
        std::uint32_t mID = 0;
        std::uint64_t mResourceLength = 0;
    };
    FileParams Params(dsi::Client& client, std::uint32_t folder, const std::string& path) {
        Bytes request{kGetFileDirParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, folder);
        PutU16(request, kBitmapNodeID | kBitmapRsrcForkLen);
        PutU16(request, 0);
        Append(request, LongNamePath(path));
        const Packet reply = Ask(client, request);
        FileParams params;
        params.mError = reply.mErrorCode;
        EXPECT_GE(reply.mPayload.size(), 14u);
        if (reply.mErrorCode == kNoErr && reply.mPayload.size() >= 14) {
            params.mID = U32(reply.mPayload, 6);
            params.mResourceLength = U32(reply.mPayload, 10);
        }
        return params;
    }
    // Waits until the file's change time lies a clock step or more in the
    // past, so that what is read of it now may be kept.
    void WaitUntilSettled(const std::string& relative) {
        const std::string path = mVolumePath + "/" + relative;
        EXPECT_TRUE(WaitForMemoryState([&] {
            struct stat st;
            struct timespec now;
            if (::stat(path.c_str(), &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) {
                return false;
            }
            const double age = static_cast<double>(now.tv_sec - st.st_ctim.tv_sec) +
                               static_cast<double>(now.tv_nsec - st.st_ctim.tv_nsec) / 1e9;
            return age > 0.5;
        }));
    }
    void Run(const std::vector<std::string>& arguments) {
        std::string output;
        ASSERT_EQ(RunProgram(arguments, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)), 0) << output;
    }
};

TEST_F(KeptListingsTest, AResourceForkAShellAddsShowsAtTheNextLookupByIDAndByPath) {
    auto client = OpenVolume();
    MakeFile("box/song.txt");
    WaitUntilSettled("box/song.txt");
    const FileParams first = Params(*client, kRootID, "box/song.txt");
    ASSERT_EQ(first.mError, kNoErr);
    ASSERT_NE(first.mID, 0u);
    EXPECT_EQ(first.mResourceLength, 0u);
    // Looked up cold, by ID and by path: the layer keeps what it listed.
    for (int round = 0; round < 2; ++round) {
        mVolume->GetNodeTable()->clearNodeTable();
        EXPECT_EQ(Params(*client, first.mID, "").mResourceLength, 0u);
        mVolume->GetNodeTable()->clearNodeTable();
        EXPECT_EQ(Params(*client, kRootID, "box/song.txt").mResourceLength, 0u);
    }

    // Five bytes (the attribute holds one more, its end).
    Run({"setfattr", "-n", "user.DosStream.AFP_Resource:$DATA", "-v", "0x68656c6c6f00",
         mVolumePath + "/box/song.txt"});
    EXPECT_TRUE(WaitForMemoryState([&] { return Params(*client, kRootID, "box/song.txt").mResourceLength == 5u; }))
        << "the resource fork a shell added is not seen";
    mVolume->GetNodeTable()->clearNodeTable();
    const FileParams byID = Params(*client, first.mID, "");
    EXPECT_EQ(byID.mError, kNoErr);
    EXPECT_EQ(byID.mResourceLength, 5u);
    mVolume->GetNodeTable()->clearNodeTable();
    EXPECT_EQ(Params(*client, kRootID, "box/song.txt").mResourceLength, 5u);
}

}  // namespace
