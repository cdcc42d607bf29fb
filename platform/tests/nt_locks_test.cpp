// Byte-range locks of NT file handles: the rules among the server's own
// handles (ranges are exclusive, never overlap, block others' reads and
// writes, unlock exactly, go with their handle), and the same ranges seen
// by another program and its record locks seen here, with a Python
// process taking fcntl locks as the peer.
#include "platform/last_error.h"
#include "platform/nt_file.h"
#include "platform/tests/nt_create_by_path.h"
#include "platform/win_errors.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

class NtLocks : public ::testing::Test {
protected:
    void SetUp() override {
        mTemp = std::make_unique<TempRoot>();
        mPath = *mTemp / "data";
        std::ofstream(mPath, std::ios::binary) << std::string(4096, 'x');
    }
    void TearDown() override {
        for (HANDLE h : mOpen) {
            NtClose(h);
        }
    }

    HANDLE Open(ACCESS_MASK access) {
        HANDLE handle = nullptr;
        EXPECT_EQ(CreateByPath(nullptr, std::u16string(mPath.begin(), mPath.end()), access | SYNCHRONIZE, FILE_OPEN,
                               FILE_NON_DIRECTORY_FILE, &handle),
                  STATUS_SUCCESS);
        mOpen.push_back(handle);
        return handle;
    }
    void Close(HANDLE handle) {
        std::erase(mOpen, handle);
        NtClose(handle);
    }

    // The Windows error of a lock or unlock (0 when it succeeded).
    static DWORD Lock(HANDLE h, UINT64 offset, UINT64 length) {
        return LockFile(h, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), static_cast<DWORD>(length),
                        static_cast<DWORD>(length >> 32))
                   ? 0
                   : GetLastError();
    }
    static DWORD Unlock(HANDLE h, UINT64 offset, UINT64 length) {
        return UnlockFile(h, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32),
                          static_cast<DWORD>(length), static_cast<DWORD>(length >> 32))
                   ? 0
                   : GetLastError();
    }
    static NTSTATUS Read(HANDLE h, LONGLONG offset, ULONG length) {
        char buffer[64];
        IO_STATUS_BLOCK io;
        return NtReadFile(h, nullptr, nullptr, nullptr, &io, buffer, length, &offset, nullptr);
    }
    static NTSTATUS Write(HANDLE h, LONGLONG offset, ULONG length) {
        const std::string bytes(length, 'w');
        IO_STATUS_BLOCK io;
        return NtWriteFile(h, nullptr, nullptr, nullptr, &io, bytes.data(), length, &offset, nullptr);
    }

    std::unique_ptr<TempRoot> mTemp;
    std::string mPath;
    std::vector<HANDLE> mOpen;
};

TEST_F(NtLocks, RangesBelongToTheirHandle) {
    HANDLE mine = Open(GENERIC_READ | GENERIC_WRITE);
    HANDLE theirs = Open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_EQ(Lock(mine, 10, 10), 0u);

    struct Case {
        const char* what;
        DWORD result;
        DWORD expected;
    };
    const Case cases[] = {
        {"another handle, overlapping", Lock(theirs, 15, 10), ERROR_LOCK_VIOLATION},
        {"another handle, last byte", Lock(theirs, 19, 1), ERROR_LOCK_VIOLATION},
        {"the same handle, overlapping", Lock(mine, 12, 2), ERROR_LOCK_VIOLATION},
        {"another handle, beside it", Lock(theirs, 20, 5), 0},
        {"another handle unlocking it", Unlock(theirs, 10, 10), ERROR_NOT_LOCKED},
        {"unlocking a different length", Unlock(mine, 10, 5), ERROR_NOT_LOCKED},
        {"a range up to 2^64", Lock(mine, 1000, ~0ULL - 1000), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    // Reads and writes of another handle stop at locked bytes, not at free ones.
    EXPECT_EQ(Read(theirs, 12, 4), STATUS_FILE_LOCK_CONFLICT);
    EXPECT_EQ(Write(theirs, 5, 6), STATUS_FILE_LOCK_CONFLICT);
    EXPECT_EQ(Read(theirs, 0, 10), STATUS_SUCCESS);
    EXPECT_EQ(Read(mine, 12, 4), STATUS_SUCCESS);
    EXPECT_EQ(Read(mine, 20, 4), STATUS_FILE_LOCK_CONFLICT);

    EXPECT_EQ(Unlock(mine, 10, 10), 0u);
    EXPECT_EQ(Read(theirs, 12, 4), STATUS_SUCCESS);
    // Closing a handle releases what it held.
    Close(theirs);
    EXPECT_EQ(Lock(mine, 20, 5), 0u);
}

// A Python process that takes and drops fcntl record locks on the file as
// told on its input, one line per request, answering "ok" or "busy".
class LockPeer {
public:
    explicit LockPeer(const std::string& path) {
        static const char* kScript =
            "import fcntl, os, sys\n"
            "fd = os.open(sys.argv[1], os.O_RDWR)\n"
            "print('ready', flush=True)\n"
            "for line in sys.stdin:\n"
            "    op, start, length = line.split()\n"
            "    try:\n"
            "        kind = fcntl.LOCK_UN if op == 'unlock' else fcntl.LOCK_EX | fcntl.LOCK_NB\n"
            "        fcntl.lockf(fd, kind, int(length), int(start), 0)\n"
            "        print('ok', flush=True)\n"
            "    except OSError:\n"
            "        print('busy', flush=True)\n";
        mProgram = StartProgram({"python3", "-c", kScript, path}, ProgramOptions().InputPipe());
        std::string line;
        mReady = mProgram.mPid > 0 && ReadProgramLine(mProgram, &line) && line == "ready";
    }
    ~LockPeer() {
        std::string rest;
        FinishProgram(mProgram, &rest);
    }
    bool Ready() const { return mReady; }
    std::string Ask(const std::string& request) {
        std::string line;
        if (!WriteProgramInput(mProgram, request + "\n") || !ReadProgramLine(mProgram, &line)) {
            return "gone";
        }
        return line;
    }

private:
    RunningProgram mProgram;
    bool mReady = false;
};

TEST_F(NtLocks, AnotherProgramSeesOurRangesAndWeSeeItsRanges) {
    if (!HaveProgram("python3")) {
        GTEST_SKIP() << "python3 is not installed (the lock peer)";
    }
    LockPeer peer(mPath);
    ASSERT_TRUE(peer.Ready());
    HANDLE writer = Open(GENERIC_READ | GENERIC_WRITE);
    HANDLE reader = Open(GENERIC_READ);

    ASSERT_EQ(Lock(writer, 100, 10), 0u);
    ASSERT_EQ(Lock(reader, 200, 10), 0u);  // a read-only handle's range too
    EXPECT_EQ(peer.Ask("lock 105 1"), "busy");
    EXPECT_EQ(peer.Ask("lock 209 4"), "busy");
    EXPECT_EQ(peer.Ask("lock 0 50"), "ok");

    // The peer's range cannot be locked here.
    EXPECT_EQ(Lock(writer, 40, 20), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_EQ(peer.Ask("unlock 0 50"), "ok");
    EXPECT_EQ(Lock(writer, 40, 20), 0u);

    // Unlocking and closing give the ranges back to the peer.
    EXPECT_EQ(Unlock(writer, 100, 10), 0u);
    EXPECT_EQ(peer.Ask("lock 105 1"), "ok");
    Close(reader);
    EXPECT_EQ(peer.Ask("lock 200 10"), "ok");
}

}  // namespace
