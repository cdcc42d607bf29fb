// Open forks through two opening contexts (two sessions of the same
// volume): deny-mode conflicts, reads at and across the end, newline-mask
// reads, the read quantum, appends, writes checked before they change the
// file, byte-range locks (own overlap versus another's lock), and closing
// that waits for I/O in flight; the resource fork of a read-only file, closing
// by path, what the administrator sees and the trash can usage map.
#include "NodeOpsFixture.h"

#include "Service/catalog/afp_fork.h"
#include "tests/support/Wait.h"

#include <sys/stat.h>

#include <thread>

namespace {

// Fixture with one 21-byte file and two sessions on the same volume. The offsets in the tests come
// from its layout: "line one" fills 0 to 7 with a carriage return at 8, "line two" starts at 9
// with its return at 17, and "end" fills 18 to 20. Changing the text means reworking the numbers
// in the tests that read, append or lock.
class ForkTest : public NodeOpsFixture {
protected:
    void SetUp() override {
        NodeOpsFixture::SetUp();
        // The quantum is set anew for each test, so a test that lowers it does not shorten the
        // reads of the next one.
        InitializeForks(kDefaultServerQuantum);
        MakeFile("data", "line one\rline two\rend");
    }

    // Opens through the first session. A test that needs a second opener calls open_fork with
    // mSecond itself, since deny modes and locks are judged between forks opened apart.
    std::unique_ptr<afp_fork> Open(const std::string& path, WORD mode, AFPResult* result, bool resource = false) {
        return afp_fork::open_fork(&mFirst, mVolume.get(), kAFPID_Root, AFPPath(path), resource, mode, result);
    }

    // Returns the bytes and sets the result code separately, because a short read at the end gives
    // data together with afpEofErr. The default mask of 0 means no newline search: masking with 0
    // turns each byte into 0, which would equal the default newline and stop the read at once.
    std::string Read(afp_fork& fork, INT64 offset, UINT64 count, AFPResult* result, BYTE mask = 0, BYTE newline = 0) {
        std::vector<BYTE> out;
        *result = fork.DoRead(offset, count, mask, newline, out);
        return std::string(out.begin(), out.end());
    }

    TestSession mFirst{true};
    TestSession mSecond{true};
};

TEST_F(ForkTest, DenyModesConflictBetweenOpeners) {
    // One pair of opens: the mode held first, the mode asked for second, and what the second
    // opener is told.
    struct Case {
        WORD first;
        WORD second;
        AFPResult expected;
    };
    // A deny mode counts in both directions. The third row fails because the second opener wants
    // the write access the first denies, the fourth because it denies write access the first
    // already holds. The last row passes: the first fork only writes, so denying others read takes
    // nothing from it.
    const Case cases[] = {
        {kForkAccess_Read, kForkAccess_Read, afpNoErr},
        {kForkAccess_Read | kForkAccess_DenyWrite, kForkAccess_Read, afpNoErr},
        {kForkAccess_Read | kForkAccess_DenyWrite, kForkAccess_Read | kForkAccess_Write, afpDenyConflict},
        {kForkAccess_Read | kForkAccess_Write, kForkAccess_Read | kForkAccess_DenyWrite, afpDenyConflict},
        {kForkAccess_Read | kForkAccess_DenyRead, kForkAccess_Read, afpDenyConflict},
        {kForkAccess_Write, kForkAccess_Read | kForkAccess_DenyRead, afpNoErr},
    };
    // Both forks are locals of the loop body, so they are gone before the next row opens. A fork
    // left over from a row with a deny mode would make later rows conflict for the wrong reason.
    for (const Case& c : cases) {
        AFPResult result = 1;
        auto first = Open("data", c.first, &result);
        ASSERT_EQ(result, afpNoErr);
        AFPResult second = 1;
        auto other = afp_fork::open_fork(&mSecond, mVolume.get(), kAFPID_Root, AFPPath("data"), false, c.second, &second);
        EXPECT_EQ(second, c.expected) << c.first << " then " << c.second;
        // A refused open gives no fork object as well as an error code, so callers can test either
        // one.
        EXPECT_EQ(other != nullptr, c.expected == afpNoErr);
    }
    // A folder and a missing name fail with different codes: the first exists but has no fork to
    // open, the second is not there.
    AFPResult result = 1;
    MakeFolder("Folder");
    EXPECT_EQ(Open("Folder", kForkAccess_Read, &result), nullptr);
    EXPECT_EQ(result, afpObjectTypeErr);
    EXPECT_EQ(Open("missing", kForkAccess_Read, &result), nullptr);
    EXPECT_EQ(result, afpObjectNotFound);
}

TEST_F(ForkTest, ReadsAtAndAcrossTheEndAndWithANewlineMask) {
    AFPResult result = 1;
    auto fork = Open("data", kForkAccess_Read, &result);
    ASSERT_TRUE(fork);
    // Four bytes from offset 0 end well short of byte 21, so the result stays afpNoErr.
    EXPECT_EQ(Read(*fork, 0, 4, &result), "line");
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Read(*fork, 18, 100, &result), "end");  // up to the end, which it reports
    EXPECT_EQ(result, afpEofErr);
    EXPECT_EQ(Read(*fork, 21, 10, &result), "");      // at the end: nothing
    EXPECT_EQ(result, afpEofErr);
    // A negative offset is a bad parameter for a read; it is not taken as a distance from the end.
    EXPECT_EQ(Read(*fork, -1, 10, &result), "");
    EXPECT_EQ(result, afpParmErr);
    // With mask 0xFF a byte must equal 0x0D exactly. The read stops after the first match and
    // includes it, so 100 requested bytes become the 9 bytes at 0 to 8, and stopping there is not
    // an end-of-file error.
    EXPECT_EQ(Read(*fork, 0, 100, &result, 0xFF, 0x0D), "line one\r");
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Read(*fork, 9, 100, &result, 0xFF, 0x0D), "line two\r");
    // No carriage return follows offset 18, so the read runs on to the end and reports it just as
    // a read without a mask does.
    EXPECT_EQ(Read(*fork, 18, 100, &result, 0xFF, 0x0D), "end");
    EXPECT_EQ(result, afpEofErr);
    // A fork opened without read access reads nothing.
    auto writer = Open("data", kForkAccess_Write, &result);
    ASSERT_TRUE(writer);
    EXPECT_EQ(Read(*writer, 0, 4, &result), "");
    EXPECT_EQ(result, afpAccessDenied);
}

// The quantum cuts a long request short without an error, so a client learns from the byte count
// that more remains. Only reaching the end of the file gives afpEofErr.
TEST_F(ForkTest, AReadGivesAtMostTheServerQuantum) {
    // Replaces the quantum from SetUp, and has to come before the reads it is meant to limit.
    InitializeForks(1024);
    MakeFile("big", std::string(5000, 'b'));
    AFPResult result = 1;
    auto fork = Open("big", kForkAccess_Read, &result);
    EXPECT_EQ(Read(*fork, 0, 0xFFFFFFFF, &result).size(), 1024u);
    EXPECT_EQ(result, afpNoErr);
    // From 4096 only 5000 - 4096 = 904 bytes are left, fewer than the quantum of 1024. This read
    // is therefore ended by the file and not by the limit, and the code changes to afpEofErr.
    EXPECT_EQ(Read(*fork, 4096, 0xFFFFFFFF, &result).size(), 904u);
    EXPECT_EQ(result, afpEofErr);
    // 0xFFFFFFFF is the largest count accepted. One more is refused outright and not cut down to
    // the quantum, so no bytes come back.
    EXPECT_EQ(Read(*fork, 0, 0x100000000ULL, &result), "");  // above 32 bits
    EXPECT_EQ(result, afpParmErr);
}

TEST_F(ForkTest, WritesAppendAndAreCheckedBeforeTheFileChanges) {
    AFPResult result = 1;
    auto fork = Open("data", kForkAccess_Read | kForkAccess_Write, &result);
    ASSERT_TRUE(fork);
    UINT64 end = 0;
    const std::string more = "+tail";
    // With the from-end flag set, offset 0 is the current end. The five bytes go to 21 through 25,
    // and the position handed back is the one just after them, 26.
    EXPECT_EQ(fork->DoWrite(0, more.size(), reinterpret_cast<const BYTE*>(more.data()), more.size(), true, &end),
              afpNoErr);
    EXPECT_EQ(end, 26u);
    EXPECT_EQ(Read(*fork, 21, 10, &result), "+tail");
    // Offset -4 from the end of 26 is 22, so "TA" replaces the "ta" at 22 and 23. The returned
    // position is 24, the end of this write and not the end of the file.
    EXPECT_EQ(fork->DoWrite(-4, 2, reinterpret_cast<const BYTE*>("TA"), 2, true, &end), afpNoErr);
    EXPECT_EQ(end, 24u);
    EXPECT_EQ(Read(*fork, 21, 10, &result), "+TAil");

    // Inconsistent or impossible requests change nothing.
    const std::string before = Read(*fork, 0, 100, &result);
    // The request claims 10 bytes but brings only 5. It must fail before anything is written,
    // since a write at 1000 would also have extended the file.
    EXPECT_EQ(fork->DoWrite(1000, 10, reinterpret_cast<const BYTE*>("short"), 5, false, &end), afpParmErr);
    // 100 bytes before an end at 26 would be position -74, ahead of the start of the file.
    EXPECT_EQ(fork->DoWrite(-100, 1, reinterpret_cast<const BYTE*>("x"), 1, true, &end), afpParmErr);
    // A negative offset has a meaning only when it counts from the end; here the flag is false.
    EXPECT_EQ(fork->DoWrite(-1, 1, reinterpret_cast<const BYTE*>("x"), 1, false, &end), afpParmErr);
    EXPECT_EQ(Read(*fork, 0, 100, &result), before);
    // The size is read from the disk as well, because a read limited to 100 bytes could not show
    // that the file had grown far beyond that.
    EXPECT_EQ(std::filesystem::file_size(DiskPath("data")), 26u);

    auto reader = Open("data", kForkAccess_Read, &result);
    EXPECT_EQ(reader->DoWrite(0, 1, reinterpret_cast<const BYTE*>("x"), 1, false, &end), afpAccessDenied);
}

TEST_F(ForkTest, ByteRangeLocksTellOwnOverlapFromAnothersLock) {
    AFPResult result = 1;
    auto mine = Open("data", kForkAccess_Read | kForkAccess_Write, &result);
    auto theirs = afp_fork::open_fork(&mSecond, mVolume.get(), kAFPID_Root, AFPPath("data"), false,
                                      kForkAccess_Read | kForkAccess_Write, &result);
    ASSERT_TRUE(mine && theirs);
    UINT64 first = 0;
    // Locks bytes 0 to 9 for the first fork; the checks below are all measured against this range.
    EXPECT_EQ(mine->ByteRangeLockExt(0, 10, false, false, &first), afpNoErr);
    EXPECT_EQ(GetByteRangeLockCount(), 1);
    // Bytes 5 to 14 share 5 to 9 with the held lock. The code depends on who holds it: the same
    // fork gets afpRangeOverlap, and the other fork gets afpLockErr for the very same request.
    EXPECT_EQ(mine->ByteRangeLockExt(5, 10, false, false, &first), afpRangeOverlap);
    EXPECT_EQ(theirs->ByteRangeLockExt(5, 10, false, false, &first), afpLockErr);
    EXPECT_EQ(theirs->ByteRangeLockExt(10, 5, false, false, &first), afpNoErr);  // adjacent is free
    // Another's lock keeps this fork out of the range.
    EXPECT_EQ(Read(*theirs, 0, 4, &result), "");
    EXPECT_EQ(result, afpLockErr);
    UINT64 end = 0;
    EXPECT_EQ(theirs->DoWrite(2, 1, reinterpret_cast<const BYTE*>("x"), 1, false, &end), afpLockErr);
    // The holder reads its own locked range freely; a lock keeps out other forks only.
    EXPECT_EQ(Read(*mine, 0, 4, &result), "line");

    EXPECT_EQ(mine->ByteRangeLockExt(0, 10, true, true, &first), afpParmErr);  // unlock relative to end
    // An unlock has to name a range that was locked as a whole. Bytes 0 to 4 are only part of the
    // lock on 0 to 9, so nothing is released.
    EXPECT_EQ(mine->ByteRangeLockExt(0, 5, false, true, &first), afpRangeNotLocked);
    EXPECT_EQ(theirs->ByteRangeLockExt(0, 10, false, true, &first), afpRangeNotLocked);  // not theirs
    // Relative to the end: the result is the first byte locked.
    EXPECT_EQ(mine->ByteRangeLockExt(-3, 3, true, false, &first), afpNoErr);
    EXPECT_EQ(first, 18u);
    // Offset and length are those of the first lock, so this succeeds, and the other fork can then
    // read from 0. The lock on 18 to 20 stays until the fork closes.
    EXPECT_EQ(mine->ByteRangeLockExt(0, 10, false, true, &first), afpNoErr);
    EXPECT_EQ(Read(*theirs, 0, 4, &result), "line");
    // Closing releases a fork's locks.
    mine->Close();
    // The one lock left is the other fork's own, on 10 to 14.
    EXPECT_EQ(GetByteRangeLockCount(), 1);
    // Bytes 15 to 20 take in the 18 to 20 that the closed fork had held, so this fails if closing
    // left that lock behind. They also start right after this fork's own lock, which is no
    // overlap.
    EXPECT_EQ(theirs->ByteRangeLockExt(15, 6, false, false, &first), afpNoErr);
}

TEST_F(ForkTest, ResourceForksAndForkParameters) {
    AFPResult result = 1;
    auto fork = Open("data", kForkAccess_Read | kForkAccess_Write, &result, true);
    ASSERT_TRUE(fork);
    UINT64 end = 0;
    EXPECT_EQ(fork->DoWrite(0, 4, reinterpret_cast<const BYTE*>("rsrc"), 4, false, &end), afpNoErr);
    // The resource fork is kept in an extended attribute of the same file, so the bytes written
    // through the fork can be read back there.
    EXPECT_EQ(Getfattr("data", "AFP_Resource"), "rsrc");
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    // A bitmap that is refused must leave the reply untouched. The same writer serves the next
    // call, and the comparison below would show any bytes added here.
    EXPECT_EQ(fork->GetForkParms(&mFirst, out, 0x0200), afpBitmapErr);
    EXPECT_EQ(fork->GetForkParms(&mFirst, out, 0x0410), afpNoErr);
    std::vector<BYTE> expected;
    AppendU32(expected, 0x80000000);  // backup date
    AppendU32(expected, 4);           // this fork's length
    EXPECT_EQ(HexOf(reply), HexOf(expected));
    // The volume counts open forks per file and per kind; 2 selects the resource fork here, while
    // the data fork test below uses 1. The file index can still be asked for after the fork is
    // closed.
    EXPECT_EQ(mVolume->GetForkCount(fork->GetFileIndex(), 2), 1);
    fork->Close();
    EXPECT_EQ(mVolume->GetForkCount(fork->GetFileIndex(), 2), 0);
}

// Holds the I/O count up by hand in place of a real read, so the moment when the closer has to
// wait lasts until the test ends it.
TEST_F(ForkTest, ConcurrentCloseWaitsForIOInFlight) {
    AFPResult result = 1;
    auto fork = Open("data", kForkAccess_Read, &result);
    ASSERT_TRUE(fork);
    // The count is taken with this fork already included, so once the object is destroyed it must
    // be exactly one lower.
    const LONG open = GetOpenForkCount();
    fork->IncrementForkIORefCount();  // a read still running
    std::thread closer([&] { fork->Close(); });
    // The closer says when it waits; nothing else can happen meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    // The deadline keeps a closer that never starts from hanging the test run; the check after the
    // loop then reports it.
    while (!fork->IsClosing() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(fork->IsClosing());
    EXPECT_FALSE(fork->IsClosed());
    // While the close is waiting the fork still counts as open on the volume, so others go on
    // seeing it until its I/O is done.
    EXPECT_EQ(mVolume->GetForkCount(fork->GetFileIndex(), 1), 1);
    // Drops the last I/O reference, which lets the closer finish. Joining before this line would
    // deadlock, because Close waits for this very count.
    fork->DecrementForkIORefCount();
    closer.join();
    EXPECT_TRUE(fork->IsClosed());
    EXPECT_EQ(mVolume->GetForkCount(fork->GetFileIndex(), 1), 0);
    fork.reset();
    EXPECT_EQ(GetOpenForkCount(), open - 1);
}

}  // namespace

namespace {

class ForkHousekeepingTest : public ForkTest {};

// A read-only file may still get a resource fork, and writing it must leave both the flag and the
// modification time as they were.
TEST_F(ForkHousekeepingTest, TheResourceForkOfAReadOnlyFileLeavesItUnchanged) {
    MakeFile("locked.txt", "text");
    SetTimes("locked.txt", 0x12CFF780, 0x14B12B00);
    HANDLE item = OpenByPath("locked.txt", FILE_WRITE_ATTRIBUTES | SYNCHRONIZE);
    ASSERT_TRUE(NTSetFileReadOnly(item, true, __FILE__, __LINE__));
    NTCloseHandle(&item, __FILE__, __LINE__);
    // Taken after the read-only flag is set, so the comparison covers only what opening, writing
    // and closing the fork do.
    struct stat before {};
    ASSERT_EQ(::stat(DiskPath("locked.txt").c_str(), &before), 0);

    AFPResult result = 1;
    auto fork = Open("locked.txt", kForkAccess_Read | kForkAccess_Write, &result, true);
    ASSERT_EQ(result, afpNoErr);
    UINT64 end = 0;
    EXPECT_EQ(fork->DoWrite(0, 4, reinterpret_cast<const BYTE*>("rsrc"), 4, false, &end), afpNoErr);
    // Closed before the checks, so that whatever closing does to the file is judged as well.
    fork->Close();

    bool readOnly = false;
    item = OpenByPath("locked.txt", FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    ASSERT_TRUE(NTGetFileReadOnly(item, &readOnly, __FILE__, __LINE__));
    NTCloseHandle(&item, __FILE__, __LINE__);
    EXPECT_TRUE(readOnly);
    struct stat after {};
    ASSERT_EQ(::stat(DiskPath("locked.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // The nanoseconds are compared too, so a change within the same second does not pass
    // unnoticed.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(Getfattr("locked.txt", "AFP_Resource"), std::optional<std::string>("rsrc"));
}

TEST_F(ForkHousekeepingTest, ClosingByPathAndWhatTheAdministratorSees) {
    AFPResult result = 1;
    auto data = Open("data", kForkAccess_Read | kForkAccess_Write, &result);
    ASSERT_EQ(result, afpNoErr);
    UINT64 first = 0;
    ASSERT_EQ(data->ByteRangeLockExt(0, 4, false, false, &first), afpNoErr);
    OpenForkInfo info;
    data->GetOpenForkInfo(&info);
    // The path is the volume's root path with the item's path added, in the same form that closing
    // by path is given below.
    EXPECT_EQ(info.mPath, mVolume->GetRootPath() + u"/data");
    EXPECT_FALSE(info.mResourceFork);
    EXPECT_EQ(info.mLockCount, 1);
    EXPECT_EQ(info.mAccessMode, kForkAccess_Read | kForkAccess_Write);

    const WString other = mVolume->GetRootPath() + u"/other";
    // Differs from the real name only in case. The close that succeeds below uses it, so paths are
    // compared without regard to case.
    const WString upper = mVolume->GetRootPath() + u"/DATA";
    EXPECT_FALSE(data->CloseIfPathMatches(&other, false));
    EXPECT_FALSE(data->CloseIfPathMatches(&upper, true));  // not a resource fork
    EXPECT_FALSE(data->IsClosed());
    EXPECT_TRUE(data->CloseIfPathMatches(&upper, false));
    EXPECT_TRUE(data->IsClosed());
    EXPECT_EQ(GetByteRangeLockCount(), 0);

    auto resource = Open("data", kForkAccess_Read, &result, true);
    ASSERT_EQ(result, afpNoErr);
    // With no path given, the kind of fork alone decides, so this closes the resource fork
    // whatever file it belongs to.
    EXPECT_TRUE(resource->CloseIfPathMatches(nullptr, true));
}

TEST_F(ForkHousekeepingTest, OnlyTheMapInTheRootsNetworkTrashFolderIsTheUsageMap) {
    MakeFile("Network Trash Folder/Trash Can Usage Map");
    MakeFile("Elsewhere/Trash Can Usage Map");
    MakeFile("Elsewhere/Network Trash Folder/Trash Can Usage Map");
    struct Case {
        const char* path;
        bool expected;
    };
    // Each wrong case breaks one condition: the right name in another folder, the right folder
    // name not in the root, and another file altogether.
    for (const Case& c : {Case{"Network Trash Folder/Trash Can Usage Map", true},
                          Case{"Elsewhere/Trash Can Usage Map", false},
                          Case{"Elsewhere/Network Trash Folder/Trash Can Usage Map", false},
                          Case{"data", false}}) {
        AFPResult result = 1;
        auto fork = Open(c.path, kForkAccess_Read, &result);
        ASSERT_EQ(result, afpNoErr) << c.path;
        EXPECT_EQ(fork->IsTrashCanUsageMap(), c.expected) << c.path;
    }
}

// The lock's offset names the trash can: a lock on byte 3 stands for the folder "Trash Can #3".
// Closing the map while holding it takes that client as gone and deletes its folder.
TEST_F(ForkHousekeepingTest, ClosingTheUsageMapHoldingALockDeletesThatClientsTrashCan) {
    MakeFile("Network Trash Folder/Trash Can Usage Map");
    MakeFile("Network Trash Folder/Trash Can #3/locked.txt", "old");
    MakeFile("Network Trash Folder/Trash Can #3/Sub/deeper.txt", "old");
    MakeFile("Network Trash Folder/Trash Can #4/other client.txt", "kept");
    // A read-only file inside the can, because a plain delete may refuse it and leave the folder
    // behind.
    HANDLE item = OpenByPath("Network Trash Folder/Trash Can #3/locked.txt", FILE_WRITE_ATTRIBUTES | SYNCHRONIZE);
    ASSERT_TRUE(NTSetFileReadOnly(item, true, __FILE__, __LINE__));
    NTCloseHandle(&item, __FILE__, __LINE__);

    // Closed without a lock: nothing is taken for abandoned.
    AFPResult result = 1;
    auto map = Open("Network Trash Folder/Trash Can Usage Map", kForkAccess_Read | kForkAccess_Write, &result);
    ASSERT_EQ(result, afpNoErr);
    map->Close();
    EXPECT_TRUE(std::filesystem::exists(DiskPath("Network Trash Folder/Trash Can #3")));

    map = Open("Network Trash Folder/Trash Can Usage Map", kForkAccess_Read | kForkAccess_Write, &result);
    ASSERT_EQ(result, afpNoErr);
    UINT64 first = 0;
    // One byte at offset 3 is locked and deliberately not unlocked, as the close has to find it
    // still held.
    ASSERT_EQ(map->ByteRangeLockExt(3, 1, false, false, &first), afpNoErr);
    map->Close();
    EXPECT_FALSE(std::filesystem::exists(DiskPath("Network Trash Folder/Trash Can #3")));
    // Can #4 belongs to a byte that was not locked, so it stays, and so does the map itself.
    EXPECT_TRUE(std::filesystem::exists(DiskPath("Network Trash Folder/Trash Can #4/other client.txt")));
    EXPECT_TRUE(std::filesystem::exists(DiskPath("Network Trash Folder/Trash Can Usage Map")));

    // Elsewhere a file of that name is an ordinary file.
    MakeFile("Elsewhere/Trash Can Usage Map");
    MakeFile("Elsewhere/Trash Can #0/x.txt");
    auto other = Open("Elsewhere/Trash Can Usage Map", kForkAccess_Read | kForkAccess_Write, &result);
    // Byte 0 matches the folder "Trash Can #0" beside this file, so only the place of the file
    // keeps the folder from being deleted.
    ASSERT_EQ(other->ByteRangeLockExt(0, 1, false, false, &first), afpNoErr);
    other->Close();
    EXPECT_TRUE(std::filesystem::exists(DiskPath("Elsewhere/Trash Can #0/x.txt")));
}

}  // namespace
