// FPDelete as Mac clients use it, by path and by a folder's own ID with an
// empty name: each row's result and what is left on disk; and a folder
// deleted by its own ID again and again right after a refused delete in
// it, while a local program creates and removes files there.
#include "tests/conformance/ConformanceFixture.h"

#include <atomic>
#include <thread>

namespace {

using namespace conformance;

class FolderConformanceTest : public ConformanceFixture {
protected:
    void MakeFolder(const std::string& relative) {
        fs::create_directories(mOne + "/" + relative);
        fs::permissions(mOne + "/" + relative, fs::perms::all);
    }
};

TEST_F(FolderConformanceTest, DeleteByPathAndByOwnID) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        MakeFolder("Empty");
        MakeFolder("Full");
        WriteFile(mOne + "/Full/inside.txt", "x");
        WriteFile(mOne + "/open.txt", "x");
        WriteFile(mOne + "/plain.txt", "x");
        Client alice = Login(*mAlice, version);
        Client bob = Login(*mBob, version);
        const std::uint16_t fork = bob.Open("open.txt", kForkRead);
        const std::uint32_t empty = alice.NodeID("Empty");
        const std::uint32_t full = alice.NodeID("Full");
        ASSERT_NE(empty, 0u);
        ASSERT_NE(full, 0u);
        struct Row {
            const char* mWhat;
            Bytes mRequest;
            std::int32_t mResult;
            const char* mPath;  // relative to the volume
            bool mStays;
        };
        const Row rows[] = {
            {"a file", alice.Simple(kDelete, "plain.txt"), kNoErr, "plain.txt", false},
            {"a file another session has open", alice.Simple(kDelete, "open.txt"), kFileBusy, "open.txt", true},
            {"a missing item", alice.Simple(kDelete, "missing"), kObjectNotFound, "missing", false},
            {"a full folder by its own ID", alice.Simple(kDelete, "", full), kDirNotEmpty, "Full", true},
            {"an empty folder by its own ID", alice.Simple(kDelete, "", empty), kNoErr, "Empty", false},
            {"the volume's root", alice.Simple(kDelete, "", kRootID), kAccessDenied, "", true},
        };
        for (const Row& row : rows) {
            EXPECT_EQ(alice.Code(row.mRequest), row.mResult) << row.mWhat;
            EXPECT_EQ(fs::exists(mOne + "/" + row.mPath), row.mStays) << row.mWhat;
        }
        EXPECT_EQ(bob.Code(Client::Ref(kCloseFork, fork)), kNoErr);
        fs::remove_all(mOne + "/Full");
        fs::remove(mOne + "/open.txt");
    }
}

TEST_F(FolderConformanceTest, AFolderDeletedByItsOwnIDRightAfterARefusedDeleteNeverWaitsOnItself) {
    MakeFolder("Busy");
    WriteFile(mOne + "/Busy/held.txt", "x");
    Client alice = Login(*mAlice, "AFP3.2");
    Client bob = Login(*mBob, "AFP3.2");
    const std::uint16_t fork = bob.Open("Busy/held.txt", kForkRead);
    const std::uint32_t busy = alice.NodeID("Busy");
    ASSERT_NE(busy, 0u);
    // A local program keeps changing the folder, so that it is marked
    // changed between the look-ups of each delete.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (unsigned n = 0; !stop.load(); ++n) {
            const std::string path = mOne + "/Busy/local" + std::to_string(n % 8);
            WriteFile(path, "y");
            fs::remove(path);
        }
    });
    for (int i = 0; i < 200; ++i) {
        const std::int32_t refused = alice.Code(alice.Simple(kDelete, "held.txt", busy));
        const std::int32_t folder = alice.Code(alice.Simple(kDelete, "", busy));
        if (refused != kFileBusy || folder != kDirNotEmpty) {
            ADD_FAILURE() << "round " << i << ": " << refused << ", " << folder;
            break;
        }
    }
    stop = true;
    churn.join();
    EXPECT_EQ(bob.Code(Client::Ref(kCloseFork, fork)), kNoErr);
    EXPECT_TRUE(fs::exists(mOne + "/Busy/held.txt"));
}

}  // namespace
