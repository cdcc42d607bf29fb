// The file commands on files another session has open: FPDelete of a file
// moved, renamed or exchanged while open answers afpFileBusy under its new
// name, and the file stays.
#include "tests/conformance/ConformanceFixture.h"

namespace {

using namespace conformance;

// Opens files in one session, moves them to other names, then asks for their deletion under the
// new name while the fork is still open. The expected refusal must come from the open fork itself,
// so the first test repeats the same deletes after closing and expects them to pass. The second
// test lets the holder do the move and also writes through the old fork. Both run once per entry
// of kVersions in the same volume folder, so each pass removes what it left on disk.
class FileConformanceTest : public ConformanceFixture {};

TEST_F(FileConformanceTest, AnOpenFileStaysBusyWhereverItGoes) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        fs::create_directory(mOne + "/Dest");
        fs::permissions(mOne + "/Dest", fs::perms::all);
        Client alice = Login(*mAlice, version);
        Client bob = Login(*mBob, version);
        struct Row {
            const char* mWhat;
            Bytes mChange;
            const char* mNewPath;
        };
        WriteFile(mOne + "/moved.txt", "m");
        WriteFile(mOne + "/renamed.txt", "r");
        WriteFile(mOne + "/swapped.txt", "s");
        WriteFile(mOne + "/other.txt", "o");
        // The request is the command, a zero byte, the volume, the folder's ID, and then the old
        // and the new name. Both names are relative to that folder, here the root.
        Bytes rename{kRename, 0};
        PutU16(rename, alice.mVolume);
        PutU32(rename, kRootID);
        Append(rename, UTF8Path("renamed.txt"));
        Append(rename, UTF8Path("renamed2.txt"));
        // These requests are built here but sent further down, once Bob's forks are open.
        const Row rows[] = {
            {"moved and renamed", alice.TwoPaths(kMoveAndRename, "moved.txt", "Dest", std::string("moved2.txt")),
             "Dest/moved2.txt"},
            {"renamed", rename, "renamed2.txt"},
            {"exchanged", alice.TwoPaths(kExchangeFiles, "swapped.txt", "other.txt", std::nullopt), "other.txt"},
        };
        // Bob does not open other.txt. The exchange brings his open file to that name, which is
        // why that row expects other.txt to be busy, and leaves the file nobody holds under
        // swapped.txt.
        const std::string openNames[] = {"moved.txt", "renamed.txt", "swapped.txt"};
        std::vector<std::uint16_t> forks;
        for (const std::string& name : openNames) {
            forks.push_back(bob.Open(name, kForkRead));
        }
        for (const Row& row : rows) {
            EXPECT_EQ(alice.Code(row.mChange), kNoErr) << row.mWhat;
            EXPECT_EQ(alice.Code(alice.Simple(kDelete, row.mNewPath)), kFileBusy) << row.mWhat;
            EXPECT_TRUE(fs::exists(mOne + "/" + row.mNewPath)) << row.mWhat;
        }
        // The forks stay open until all rows are checked, since closing one earlier would let its
        // delete succeed.
        for (std::uint16_t fork : forks) {
            EXPECT_EQ(bob.Code(Client::Ref(kCloseFork, fork)), kNoErr);
        }
        // Closed, they go.
        for (const Row& row : rows) {
            EXPECT_EQ(alice.Code(alice.Simple(kDelete, row.mNewPath)), kNoErr) << row.mWhat;
        }
        fs::remove_all(mOne + "/Dest");
        // The exchange left a file under this name that no row deletes, so it is removed before
        // the next version starts.
        fs::remove(mOne + "/swapped.txt");
    }
}

TEST_F(FileConformanceTest, AFileMovedByTheSessionThatHasItOpenStaysBusy) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        fs::create_directory(mOne + "/Dest");
        fs::permissions(mOne + "/Dest", fs::perms::all);
        WriteFile(mOne + "/mine.txt", "m");
        WriteFile(mOne + "/theirs.txt", "t");
        Client alice = Login(*mAlice, version);
        Client bob = Login(*mBob, version);
        const std::uint16_t mine = alice.Open("mine.txt", kForkRead | kForkWrite);
        const std::uint16_t theirs = bob.Open("theirs.txt", kForkRead | kForkWrite);
        EXPECT_EQ(alice.Code(alice.TwoPaths(kMoveAndRename, "mine.txt", "Dest", std::string("mine2.txt"))), kNoErr);
        EXPECT_EQ(bob.Code(bob.TwoPaths(kMoveAndRename, "theirs.txt", "Dest", std::string("theirs2.txt"))), kNoErr);
        // Three pairings are tried: Alice on her own open file, Alice on Bob's, and Bob on
        // Alice's. The refusal must not depend on who holds the fork or who moved the file.
        EXPECT_EQ(alice.Code(alice.Simple(kDelete, "Dest/mine2.txt")), kFileBusy);
        EXPECT_EQ(alice.Code(alice.Simple(kDelete, "Dest/theirs2.txt")), kFileBusy);
        EXPECT_EQ(bob.Code(bob.Simple(kDelete, "Dest/mine2.txt")), kFileBusy);
        // The fork number from before the move must still lead to the same file. The text is read
        // back below from the new path, after the close.
        EXPECT_EQ(alice.WriteExt(mine, 0, "written after the move").mErrorCode, kNoErr);
        EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, mine)), kNoErr);
        EXPECT_EQ(bob.Code(Client::Ref(kCloseFork, theirs)), kNoErr);
        EXPECT_EQ(Contents(mOne + "/Dest/mine2.txt"), "written after the move");
        fs::remove_all(mOne + "/Dest");
    }
}

}  // namespace
