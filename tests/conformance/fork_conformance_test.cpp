// The fork commands as Mac clients use them: reads ending at, before and
// past the end of a fork (a whole file copied in 64 KiB reads among them),
// the length set by FPSetForkParms kept when the fork closes, and the
// limits of the 32-bit forms.
#include "tests/conformance/ConformanceFixture.h"

namespace {

using namespace conformance;

// Sends single fork commands to files prepared on disk and compares the reply, and where data is
// written also the file, with rows of expected results. Three of the tests run once per entry of
// kVersions and write their files afresh in each pass. The large copy runs under one version
// because it moves 64 MiB. Limits are checked from both sides, with one request that just fits and
// one that goes past.
class ForkConformanceTest : public ConformanceFixture {};

TEST_F(ForkConformanceTest, AReadIsShortOnlyWhenItAsksForBytesPastTheEnd) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        WriteFile(mOne + "/ten.txt", "0123456789");
        Client alice = Login(*mAlice, version);
        const std::uint16_t fork = alice.Open("ten.txt", kForkRead);
        struct Row {
            const char* mWhat;
            Bytes mRequest;
            std::int32_t mResult;
            std::string mData;
        };
        // On ten bytes, offset 4 with count 6 ends at 10 and is no error, while offset 8 with
        // count 5 would reach 13, so it returns the two bytes there are together with kEofErr.
        // Asking for zero bytes at the end is no error either.
        const Row rows[] = {
            {"inside the fork", Client::ReadExt(fork, 2, 3), kNoErr, "234"},
            {"ending exactly at the end", Client::ReadExt(fork, 4, 6), kNoErr, "456789"},
            {"the whole fork", Client::Read32(fork, 0, 10), kNoErr, "0123456789"},
            {"passing the end", Client::ReadExt(fork, 8, 5), kEofErr, "89"},
            {"passing the end (32-bit)", Client::Read32(fork, 8, 5), kEofErr, "89"},
            {"at the end", Client::ReadExt(fork, 10, 1), kEofErr, ""},
            {"nothing at the end", Client::ReadExt(fork, 10, 0), kNoErr, ""},
        };
        for (const Row& row : rows) {
            const Packet reply = alice.Ask(row.mRequest);
            EXPECT_EQ(reply.mErrorCode, row.mResult) << row.mWhat;
            EXPECT_EQ(std::string(reply.mPayload.begin(), reply.mPayload.end()), row.mData) << row.mWhat;
        }
        EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, fork)), kNoErr);
    }
}

TEST_F(ForkConformanceTest, A64MiBFileCopiedIn64KiBReadsEndsWithNoError) {
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr std::size_t kSize = 64 * 1024 * 1024;
    std::string data(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) {
        // The first term alone repeats every 256 bytes, which would make all 64 KiB chunks equal
        // and hide swapped ones. The second term shifts each 4 KiB page by one: byte 0 is 0, byte
        // 65536 is 16. The whole pattern repeats after 1 MiB.
        data[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    }
    WriteFile(mOne + "/big.dat", data);
    Client alice = Login(*mAlice, "AFP3.2");
    const std::uint16_t fork = alice.Open("big.dat", kForkRead);
    std::string copy;
    std::int32_t last = 1;
    for (std::size_t offset = 0; offset < kSize; offset += kChunk) {
        const Packet reply = alice.Ask(Client::ReadExt(fork, offset, kChunk));
        last = reply.mErrorCode;
        ASSERT_EQ(reply.mErrorCode, kNoErr) << "at " << offset;
        // A short reply stops the test here, because the data appended after it would land at the
        // wrong offset in the copy.
        ASSERT_EQ(reply.mPayload.size(), kChunk) << "at " << offset;
        copy.append(reply.mPayload.begin(), reply.mPayload.end());
    }
    EXPECT_EQ(last, kNoErr);
    // Compared inside EXPECT_TRUE, a mismatch does not print two strings of 64 MiB.
    EXPECT_TRUE(copy == data);
    // The next read, past the end, is the one that says so.
    EXPECT_EQ(alice.Code(Client::ReadExt(fork, kSize, kChunk)), kEofErr);
}

TEST_F(ForkConformanceTest, ALengthSetOnAForkReachesTheFileByTheTimeItCloses) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        WriteFile(mOne + "/grown.dat", "");
        WriteFile(mOne + "/cut.dat", std::string(1000, 'c'));
        Client alice = Login(*mAlice, version);
        struct Row {
            const char* mName;
            std::uint64_t mLength;
            std::string mWrite;
            std::string mOnDisk;
        };
        // The first row grows an empty file to 400 bytes and writes nine, leaving 391 zeros. The
        // second cuts 1000 bytes to five and overwrites two of them, leaving "abccc". A close that
        // trimmed the file to the bytes written would fail both.
        const Row rows[] = {
            {"grown.dat", 400, "nine byte", "nine byte" + std::string(391, '\0')},
            {"cut.dat", 5, "ab", "abccc"},
        };
        for (const Row& row : rows) {
            const std::uint16_t fork = alice.Open(row.mName, kForkRead | kForkWrite);
            EXPECT_EQ(alice.Code(Client::SetForkLength(fork, row.mLength)), kNoErr) << row.mName;
            EXPECT_EQ(alice.WriteExt(fork, 0, row.mWrite).mErrorCode, kNoErr) << row.mName;
            EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, fork)), kNoErr) << row.mName;
            EXPECT_EQ(Contents(mOne + "/" + row.mName), row.mOnDisk) << row.mName;
            // And another session, opening it afresh, reads that length.
            const std::uint16_t again = alice.Open(row.mName, kForkRead);
            const Packet reply = alice.Ask(Client::ReadExt(again, 0, 1000));
            // The read asks for 1000 bytes, more than either file holds, so its code reports the
            // end of the fork. The size of the data is what tells the length.
            EXPECT_EQ(reply.mPayload.size(), row.mOnDisk.size()) << row.mName;
            EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, again)), kNoErr);
        }
    }
}

TEST_F(ForkConformanceTest, A32BitWriteThatWouldPassTwoGigabytesIsRefusedUnwritten) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        WriteFile(mOne + "/edge.dat", "");
        Client alice = Login(*mAlice, version);
        const std::uint16_t fork = alice.Open("edge.dat", kForkRead | kForkWrite);
        struct Row {
            const char* mWhat;
            std::uint32_t mOffset;
            std::string mData;
            std::int32_t mResult;
        };
        // The limit applies to the end of the write: 0x7FFFFFFB + 4 is exactly 0x7FFFFFFF, while
        // 0x7FFFFFFD + 4 is 0x80000001. An offset of 0x80000000 is negative as a signed 32-bit
        // number and gets a different error.
        const Row rows[] = {
            {"ending at 2^31-1", 0x7FFFFFFB, "1234", kNoErr},
            {"passing 2^31-1", 0x7FFFFFFD, "1234", kMiscErr},
            {"a negative offset", 0x80000000u, "1", kParmErr},
        };
        for (const Row& row : rows) {
            const Packet reply = alice.Write32(fork, row.mOffset, row.mData);
            EXPECT_EQ(reply.mErrorCode, row.mResult) << row.mWhat;
            if (row.mResult == kNoErr) {
                ASSERT_EQ(reply.mPayload.size(), 4u);
                // The reply carries the offset just past the last byte written, 0x7FFFFFFF for the
                // first row.
                EXPECT_EQ(U32(reply.mPayload, 0), row.mOffset + row.mData.size()) << row.mWhat;
            }
        }
        // The size is still what the first row made it, so neither refused write stored even the
        // part that would have fitted.
        EXPECT_EQ(fs::file_size(mOne + "/edge.dat"), 0x7FFFFFFFu);
        // The wide form goes on past it.
        EXPECT_EQ(alice.WriteExt(fork, 0x7FFFFFFD, "1234").mErrorCode, kNoErr);
        EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, fork)), kNoErr);
        fs::remove(mOne + "/edge.dat");
    }
}

}  // namespace
