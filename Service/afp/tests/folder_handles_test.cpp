// Folders the server opened by their IDs are let go once they are deleted:
// through AFP at once, and by a local program when the volume's change
// monitor hears of it. No descriptor of the server's is left on a folder
// that is gone.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "tests/support/RunProgram.h"

#include <cstdlib>

namespace {

using namespace afptest;

namespace fs = std::filesystem;

constexpr std::uint16_t kBitmapNodeID = 0x0100;

// The descriptors of this process that name a deleted folder of `volume`.
int DescriptorsOnDeletedFolders(const std::string& volume) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        const std::string text = target.string();
        if (!error && text.starts_with(volume + "/") && text.ends_with(" (deleted)")) {
            ++count;
        }
    }
    return count;
}

class FolderHandlesTest : public VolumeSessionFixture {
protected:
    std::uint32_t FolderID(dsi::Client& client, const std::string& name) {
        Bytes r{kGetFileDirParms, 0};
        PutU16(r, mVolumeID);
        PutU32(r, kRootID);
        PutU16(r, 0);
        PutU16(r, kBitmapNodeID);
        Append(r, LongNamePath(name));
        const Packet reply = Ask(client, r);
        return reply.mErrorCode == kNoErr && reply.mPayload.size() >= 10 ? U32(reply.mPayload, 6) : 0;
    }
};

TEST_F(FolderHandlesTest, DeletedFoldersAreLetGo) {
    constexpr int kFolders = 40;
    for (int i = 0; i < kFolders; ++i) {
        MakeFile("d" + std::to_string(i) + "/f.txt");
    }
    auto client = OpenVolume();
    ASSERT_NE(mVolumeID, 0);
    // Each folder listed by its ID: the server opens it by its index.
    for (int i = 0; i < kFolders; ++i) {
        const std::uint32_t id = FolderID(*client, "d" + std::to_string(i));
        ASSERT_NE(id, 0u);
        const Packet listed =
            Ask(*client, EnumerateRequest(2, mVolumeID, id, kBitmapNodeID, kBitmapNodeID, 10, 1, 4096, LongNamePath("")));
        ASSERT_EQ(listed.mErrorCode, kNoErr);
    }
    // Half deleted over AFP, half by a shell.
    for (int i = 0; i < kFolders; i += 2) {
        const std::string folder = "d" + std::to_string(i);
        for (const std::string& item : {folder + "/f.txt", folder}) {
            Bytes r{kDelete, 0};
            PutU16(r, mVolumeID);
            PutU32(r, kRootID);
            Append(r, LongNamePath(item));
            ASSERT_EQ(Ask(*client, r).mErrorCode, kNoErr) << item;
        }
    }
    for (int i = 1; i < kFolders; i += 2) {
        std::string output;
        ASSERT_EQ(RunProgram({"rm", "-r", mVolumePath + "/d" + std::to_string(i)}, &output), 0) << output;
    }
    EXPECT_TRUE(WaitForMemoryState([this] { return DescriptorsOnDeletedFolders(mVolumePath) == 0; }))
        << DescriptorsOnDeletedFolders(mVolumePath) << " descriptors still on deleted folders";
}

}  // namespace
