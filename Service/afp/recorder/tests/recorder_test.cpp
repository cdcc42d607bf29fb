// The command recorder on its own: a session's recorder fed DSI packets at
// times the test chooses, writing into a real output file in the test's
// root, read back by the test's own reader (NPSFileReader.h). The exact
// bytes of command records, the records the recorder leaves out, the
// file's name rules and the paths it refuses, whole buffers on disk while
// recording goes on, and what is lost when a record cannot be stored.
#include "Service/afp/recorder/DSIDumper.h"
#include "Service/afp/recorder/afp_command_record.h"
#include "Service/afp/recorder/nps_async_file.h"
#include "Service/afp/recorder/tests/NPSFileReader.h"

#include "Common/debug_settings.h"
#include "Common/tests/LogFixture.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "tests/support/Privileges.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kT0 = 1700000000ULL * 1000000ULL;  // a time of day, in microseconds

void Put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
}
void Put64(Bytes& b, std::uint64_t v) {
    Put32(b, static_cast<std::uint32_t>(v >> 32));
    Put32(b, static_cast<std::uint32_t>(v));
}

// A DSI packet: header and payload together. `payloadAtHand` cuts what the
// recorder is shown of the payload (a DSIWrite's data is not shown).
struct Packet {
    Bytes mBytes;
    std::size_t mPayloadAtHand;
    DSIMessage Message() const {
        DSIMessage m;
        m.mHeader = mBytes.data();
        m.mPayload = mBytes.data() + 16;
        m.mPayloadLength = static_cast<DWORD>(mPayloadAtHand);
        return m;
    }
};

Packet MakePacket(std::uint8_t flags, std::uint8_t dsiCommand, std::uint16_t requestID, std::uint32_t errorOrOffset,
                  const Bytes& payload, std::uint32_t totalLength) {
    Packet p;
    p.mBytes = {flags, dsiCommand};
    Put16(p.mBytes, requestID);
    Put32(p.mBytes, errorOrOffset);
    Put32(p.mBytes, totalLength);
    Put32(p.mBytes, 0);
    p.mBytes.insert(p.mBytes.end(), payload.begin(), payload.end());
    p.mPayloadAtHand = payload.size();
    return p;
}
Packet Request(std::uint16_t id, const Bytes& afp, std::uint32_t length = 0) {
    return MakePacket(0, 2, id, 0, afp, length != 0 ? length : static_cast<std::uint32_t>(afp.size()));
}
Packet Reply(std::uint16_t id, std::int32_t result, const Bytes& data = {}, std::uint32_t length = 0) {
    return MakePacket(1, 2, id, static_cast<std::uint32_t>(result), data,
                      length != 0 ? length : static_cast<std::uint32_t>(data.size()));
}
// A command of `code` whose request is `length` bytes long.
Bytes Command(std::uint8_t code, std::size_t length) {
    Bytes afp(length, 0);
    afp[0] = code;
    return afp;
}

class RecorderTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        SetDebugThreshold(eDebugCategory_AfpSession, eDebugLevel_Debug);
        mPath = *mRoot / "nps.out";
    }
    void TearDown() override {
        mDumpers.clear();
        mFile.reset();
        LogFixture::TearDown();
    }

    // Opens the file and starts a recorder for session `sessionID`.
    DSIDumper& Begin(DWORD sessionID = 0x1234) {
        if (!mFile) {
            mFile = std::make_unique<nps::AsyncFile>();
            EXPECT_TRUE(mFile->Open(mPath));
        }
        // 192.0.2.7 port 0x1F02 to 127.0.0.1 port 548, as the socket layer
        // keeps them (network order).
        const BYTE peer[4] = {192, 0, 2, 7};
        const BYTE local[4] = {127, 0, 0, 1};
        const BYTE peerPort[2] = {0x1F, 0x02};
        const BYTE localPort[2] = {0x02, 0x24};
        DWORD peerAddress = 0, localAddress = 0;
        WORD peerPortValue = 0, localPortValue = 0;
        std::memcpy(&peerAddress, peer, 4);
        std::memcpy(&localAddress, local, 4);
        std::memcpy(&peerPortValue, peerPort, 2);
        std::memcpy(&localPortValue, localPort, 2);
        mDumpers.push_back(
            std::make_unique<DSIDumper>(sessionID, peerAddress, peerPortValue, localAddress, localPortValue));
        mWriters.push_back(mFile->GetWriter());
        EXPECT_TRUE(mDumpers.back()->Start(mWriters.back()));
        return *mDumpers.back();
    }
    // Stops every recorder, releases the writers and closes the file.
    npstest::File End() {
        for (std::size_t i = 0; i < mDumpers.size(); ++i) {
            mDumpers[i]->Stop();
            mFile->ReleaseWriter(mWriters[i]);
        }
        mWriters.clear();
        mFile->Close();
        mBytes = npstest::ReadFileBytes(mFile->GetPath());
        npstest::File file = npstest::Decode(mBytes);
        EXPECT_EQ(file.mError, "");
        return file;
    }
    // A command's request at `start` and its reply `duration` later.
    static void Exchange(DSIDumper& dumper, const Packet& request, const Packet& reply, std::uint64_t start,
                         std::uint64_t duration) {
        DWORD count = 0;
        dumper.RecordCommand(request.Message(), true, static_cast<DWORD>(start / 1000000), start % 1000000, &count);
        const std::uint64_t end = start + duration;
        dumper.RecordCommand(reply.Message(), false, static_cast<DWORD>(end / 1000000), end % 1000000, &count);
    }
    Bytes RawRecord(const npstest::Record& record) const {
        return Bytes(mBytes.begin() + static_cast<long>(record.mOffset),
                     mBytes.begin() + static_cast<long>(record.mOffset + record.mLength));
    }

    std::string mPath;
    std::unique_ptr<nps::AsyncFile> mFile;
    std::vector<std::unique_ptr<DSIDumper>> mDumpers;
    std::vector<nps::AsyncFileWriter*> mWriters;
    Bytes mBytes;
};

TEST_F(RecorderTest, CommandRecordsAreCompactAndWidenOnlyWhereAValueDoesNotFit) {
    DSIDumper& dumper = Begin(0x1234);
    const std::uint8_t kGetVolParms = 17;
    // Each row: request ID, request and reply lengths, result, start and
    // duration; the exact record expected.
    struct Row {
        const char* mWhat;
        std::uint16_t mID;
        std::uint32_t mRequestLength;
        std::uint32_t mReplyLength;
        std::int32_t mResult;
        std::uint64_t mStart;
        std::uint64_t mDuration;
        Bytes mExpected;
    };
    const Row rows[] = {
        // The first command follows a time-base record: its delta is 0.
        {"first, after the time base", 6, 20, 0, 0, kT0, 10,
         {0xA8, kGetVolParms, 0x12, 0x34, 0, 0, 0, 10, 0, 20, 0, 0, 0, 6}},
        {"request ID 7 after 6", 7, 20, 0, 0, kT0 + 120, 800,
         {0x88, kGetVolParms, 0x12, 0x34, 0x00, 0x78, 0x03, 0x20, 0x00, 0x14, 0x00, 0x00}},
        {"request ID 9 after 7", 9, 20, 0, 0, kT0 + 240, 800,
         {0xA8, kGetVolParms, 0x12, 0x34, 0x00, 0x78, 0x03, 0x20, 0x00, 0x14, 0x00, 0x00, 0x00, 0x09}},
        {"request ID 7 after 9", 7, 20, 0, 0, kT0 + 360, 800,
         {0xA8, kGetVolParms, 0x12, 0x34, 0x00, 0x78, 0x03, 0x20, 0x00, 0x14, 0x00, 0x00, 0x00, 0x07}},
        {"a failure carries its result", 8, 20, 0, -5018, kT0 + 400, 5,
         {0x98, kGetVolParms, 0x12, 0x34, 0x00, 0x28, 0x00, 0x05, 0x00, 0x14, 0x00, 0x00, 0xFF, 0xFF, 0xEC, 0x66}},
        {"a long duration widens both times", 9, 20, 6, 0, kT0 + 500, 70000,
         {0x8A, kGetVolParms, 0x12, 0x34, 0, 0, 0, 0x64, 0, 1, 0x11, 0x70, 0x00, 0x14, 0x00, 0x06}},
        {"a long reply widens both lengths", 10, 20, 0x10000, 0, kT0 + 600, 1,
         {0x89, kGetVolParms, 0x12, 0x34, 0x00, 0x64, 0x00, 0x01, 0, 0, 0, 0x14, 0, 1, 0, 0}},
        {"request ID 65535", 65535, 20, 0, 0, kT0 + 700, 1,
         {0xA8, kGetVolParms, 0x12, 0x34, 0x00, 0x64, 0x00, 0x01, 0x00, 0x14, 0x00, 0x00, 0xFF, 0xFF}},
        {"0 after 65535 is written out", 0, 20, 0, 0, kT0 + 800, 1,
         {0xA8, kGetVolParms, 0x12, 0x34, 0x00, 0x64, 0x00, 0x01, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00}},
        {"then 1 follows 0", 1, 20, 0, 0, kT0 + 900, 1,
         {0x88, kGetVolParms, 0x12, 0x34, 0x00, 0x64, 0x00, 0x01, 0x00, 0x14, 0x00, 0x00}},
    };
    for (const Row& row : rows) {
        Exchange(dumper, Request(row.mID, Command(kGetVolParms, 4), row.mRequestLength),
                 Reply(row.mID, row.mResult, {}, row.mReplyLength), row.mStart, row.mDuration);
    }
    // A wide session ID.
    DSIDumper& wide = Begin(0x12345);
    Exchange(wide, Request(1, Command(kGetVolParms, 4), 20), Reply(1, 0), kT0, 3);

    const npstest::File file = End();
    EXPECT_EQ(file.mVersion, 2u);
    EXPECT_EQ(file.mHeaderSize, 12u);
    const std::vector<npstest::Record> commands = file.Commands();
    ASSERT_EQ(commands.size(), std::size(rows) + 1);
    EXPECT_EQ(file.mCommandRecords, commands.size()) << "the header counts command records only";
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(RawRecord(commands[i]), rows[i].mExpected) << rows[i].mWhat;
        EXPECT_EQ(commands[i].mStartTime, rows[i].mStart) << rows[i].mWhat;
    }
    EXPECT_EQ(RawRecord(commands.back()),
              (Bytes{0x8C, kGetVolParms, 0x00, 0x01, 0x23, 0x45, 0, 0, 0, 3, 0, 20, 0, 0}));

    // Each session: start, time base, its commands, end, in that order.
    // The start record keeps each address's and port's network bytes
    // reversed.
    ASSERT_GE(file.mRecords.size(), 4u);
    const npstest::Record& start = file.mRecords.front();
    EXPECT_EQ(start.mKind, npstest::Kind::SessionStart);
    EXPECT_EQ(start.mSessionID, 0x1234u);
    EXPECT_EQ(start.mPeerAddress, (Bytes{7, 2, 0, 192}));
    EXPECT_EQ(start.mPeerPort, (Bytes{0x02, 0x1F}));
    EXPECT_EQ(start.mLocalAddress, (Bytes{1, 0, 0, 127}));
    EXPECT_EQ(start.mLocalPort, (Bytes{0x24, 0x02}));
    EXPECT_EQ(file.mRecords[1].mKind, npstest::Kind::TimeBase);
    EXPECT_EQ(file.mRecords[1].mTime, kT0);
    std::size_t timeBases = 0, ends = 0;
    for (const npstest::Record& record : file.mRecords) {
        timeBases += record.mKind == npstest::Kind::TimeBase;
        ends += record.mKind == npstest::Kind::SessionEnd;
    }
    EXPECT_EQ(timeBases, 2u);
    EXPECT_EQ(ends, 2u);
}

TEST_F(RecorderTest, ClassDataFollowsWhatTheRequestAndReplySaid) {
    DSIDumper& dumper = Begin(3);
    // FPLoginExt: the UTF-8 user name after the version and the method,
    // cut to 256 bytes.
    Bytes login{63, 0, 0, 0, 6, 'A', 'F', 'P', '3', '.', '2', 16};
    const std::string method = "Cleartxt Passwrd";
    login.insert(login.end(), method.begin(), method.end());
    login.push_back(3);
    Put16(login, 300);
    login.insert(login.end(), 300, 'u');
    Exchange(dumper, Request(1, login), Reply(1, -5023), kT0, 50);

    // FPOpenFork: a missing name fails (no reference number recorded), an
    // existing one opens fork 257; a UTF-8 path (type 3) names it too.
    auto openFork = [](const std::string& name, bool utf8) {
        Bytes r{26, 0};
        Put16(r, 5);      // volume
        Put32(r, 2);      // directory
        Put16(r, 0);      // bitmap
        Put16(r, 1);      // access mode
        if (utf8) {
            r.push_back(3);
            Put32(r, 0x08000103);
            Put16(r, static_cast<std::uint32_t>(name.size()));
        } else {
            r.push_back(2);
            r.push_back(static_cast<std::uint8_t>(name.size()));
        }
        r.insert(r.end(), name.begin(), name.end());
        return r;
    };
    Exchange(dumper, Request(2, openFork("missing", false)), Reply(2, -5018), kT0 + 100, 10);
    Exchange(dumper, Request(3, openFork("Report.txt", true)), Reply(3, 0, {0, 0, 0x01, 0x01}), kT0 + 200, 10);

    // FPWriteExt through DSIWrite: the request's length is the whole packet
    // (command part and data); FPReadExt: the reply's length is the data.
    Bytes write{61, 0};
    Put16(write, 257);
    Put64(write, 0);
    Put64(write, 100);
    Packet writeRequest = MakePacket(0, 6, 4, static_cast<std::uint32_t>(write.size()), write,
                                     static_cast<std::uint32_t>(write.size() + 100));
    DWORD count = 0;
    dumper.RecordCommand(writeRequest.Message(), true, static_cast<DWORD>(kT0 / 1000000), 300, &count);
    EXPECT_EQ(count, 100u) << "the bytes a write moves";
    dumper.RecordCommand(Reply(4, 0, Bytes(8, 0)).Message(), false, static_cast<DWORD>(kT0 / 1000000), 310,
                                   &count);
    Bytes read{60, 0};
    Put16(read, 257);
    Put64(read, 0);
    Put64(read, 100);
    Exchange(dumper, Request(5, read), Reply(5, 0, {}, 100), kT0 + 400, 10);

    // A reply nobody asked for, a DSI command other than a command or a
    // write, and a request that gets no reply record nothing.
    dumper.RecordCommand(Reply(99, 0).Message(), false, 1, 0, &count);
    dumper.RecordCommand(MakePacket(0, 5, 6, 0, {}, 0).Message(), true, 1, 0, &count);
    dumper.RecordCommand(MakePacket(1, 5, 6, 0, {}, 0).Message(), false, 1, 0, &count);
    DWORD pendingCount = 0;
    dumper.RecordCommand(Request(7, Command(17, 4)).Message(), true, static_cast<DWORD>(kT0 / 1000000), 500,
                         &pendingCount);

    const npstest::File file = End();
    const std::vector<npstest::Record> c = file.Commands();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(file.mCommandRecords, 5u) << "the pending command is not counted";
    EXPECT_EQ(c[0].mCommand, 63);
    EXPECT_EQ(c[0].mResult, -5023);
    EXPECT_EQ(c[0].mName, std::string(256, 'u'));
    EXPECT_EQ(c[1].mName, "missing");
    EXPECT_EQ(c[1].mVolumeID, 5);
    EXPECT_EQ(c[1].mDirectoryID, 2u);
    EXPECT_FALSE(c[1].mHasRefNum) << "a failed open records no fork";
    EXPECT_EQ(c[2].mName, "Report.txt");
    EXPECT_TRUE(c[2].mHasRefNum);
    EXPECT_EQ(c[2].mRefNum, 257);
    EXPECT_EQ(c[3].mCommand, 61);
    EXPECT_EQ(c[3].mRequestLength, write.size() + 100);
    EXPECT_EQ(c[3].mRefNum, 257);
    EXPECT_EQ(c[3].mReqCount, 100u);
    EXPECT_EQ(c[4].mCommand, 60);
    EXPECT_EQ(c[4].mReplyLength, 100u);
    EXPECT_EQ(c[4].mReqCount, 100u);
    EXPECT_EQ(file.mRecords.back().mKind, npstest::Kind::SessionEnd);
}

TEST_F(RecorderTest, ATakenNameMovesOnOnlyPastEarlierRecordings) {
    // Three recordings in a row: nps.out, nps.out (2), nps.out (3).
    for (const char* expected : {"nps.out", "nps.out (2)", "nps.out (3)"}) {
        nps::AsyncFile file;
        ASSERT_TRUE(file.Open(mPath));
        EXPECT_EQ(file.GetPath(), *mRoot / expected);
        file.Close();
        struct stat st {};
        ASSERT_EQ(::lstat(file.GetPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(npstest::DecodeFile(file.GetPath()).mError, "");
    }

    // Anything else at the name is refused, recorded in nothing, and left
    // as it was: a link (to a file or to nothing), a file that is no
    // recording, another user's recording, a second name of a recording.
    const std::string target = *mRoot / "precious";
    WriteFileText(target, "keep me");
    struct Case {
        const char* mWhat;
        std::function<void(const std::string&)> mMake;
        const char* mReason;
        bool mNeedsRoot;
    };
    const Case cases[] = {
        {"a link to a file", [&](const std::string& p) { fs::create_symlink(target, p); }, "symbolic link", false},
        {"a dangling link", [&](const std::string& p) { fs::create_symlink(*mRoot / "nowhere", p); }, "symbolic link",
         false},
        {"a file that is no recording", [&](const std::string& p) { WriteFileText(p, "hello there"); },
         "not a command recording", false},
        {"a folder", [&](const std::string& p) { fs::create_directory(p); }, "not a regular file", false},
        {"a second name of a recording", [&](const std::string& p) { fs::create_hard_link(*mRoot / "nps.out", p); },
         "hard links", false},
        {"another user's recording",
         [&](const std::string& p) {
             fs::copy_file(*mRoot / "nps.out", p);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "belongs to another user", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        if (c.mNeedsRoot && !RunningAsRoot()) {
            continue;  // only root can give a file away
        }
        const std::string name = *mRoot / ("case" + std::to_string(++n));
        c.mMake(name);
        const auto before = ListFolder(mRoot->Path());
        nps::AsyncFile file;
        EXPECT_FALSE(file.Open(name));
        EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(ListFolder(mRoot->Path()), before) << "no other name is tried";
        const std::string text = LogText();
        const std::size_t at = text.find("'" + name + "' is taken and is not an earlier recording of this server (");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(c.mReason), std::string::npos) << text.substr(at, 200);
    }
    EXPECT_EQ(ReadFileText(target), "keep me");
    // A name whose folder is missing is no more than an error.
    nps::AsyncFile missing;
    EXPECT_FALSE(missing.Open(*mRoot / "no/such/folder/nps.out"));
    EXPECT_NE(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(RecorderTest, FullBuffersReachTheDiskWholeWhileRecordingGoesOn) {
    DSIDumper& dumper = Begin(9);
    // Consecutive commands of 12 bytes each: after the session's start and
    // time-base records (30 bytes) the first buffer holds 5458 of them.
    const std::size_t kCommands = 8000;
    for (std::size_t i = 0; i < kCommands; ++i) {
        const auto id = static_cast<std::uint16_t>(i + 1);
        Exchange(dumper, Request(id, Command(17, 20)), Reply(id, 0), kT0 + i * 10, 5);
    }
    // The first buffer is on disk, whole, while the writer still holds the
    // rest: the file ends with a complete record.
    ASSERT_TRUE(WaitForFile(mPath, [&] { return fs::file_size(mPath) > 12; }));
    const Bytes partial = npstest::ReadFileBytes(mPath);
    const npstest::File early = npstest::Decode(partial);
    EXPECT_EQ(early.mError, "") << "a buffer on disk holds whole records";
    const std::size_t flushed = partial.size() - 12;
    EXPECT_LE(flushed, 0xFFFFu);
    EXPECT_GT(flushed, 0xFFFFu - 12) << "a buffer goes to disk only when full";
    EXPECT_EQ(early.mCommandRecords, 0u) << "the total is written at the close";
    EXPECT_NE(LogText().find("...Flushing " + std::to_string(flushed) + " bytes"), std::string::npos);

    const npstest::File file = End();
    EXPECT_EQ(file.Commands().size(), kCommands);
    EXPECT_EQ(file.mCommandRecords, kCommands);
    EXPECT_EQ(file.mRecords.back().mKind, npstest::Kind::SessionEnd);
    for (const char* line : {"...Requesting AsyncFile flusher finish & die...", "...Flusher dying...",
                             "...Flusher thread is dead..."}) {
        EXPECT_NE(LogText().find(line), std::string::npos) << line;
    }
}

TEST_F(RecorderTest, ARecordThatCannotBeStoredIsLostWholeAndOthersAreKept) {
    nps::AsyncFile file;
    ASSERT_TRUE(file.Open(mPath));
    nps::AsyncFileWriter* writer = file.GetWriter();
    const Bytes small(10, 0x41);
    const Bytes huge(nps::kAsyncFileBufferCapacity + 1, 0x42);

    writer->BeginRecord();
    EXPECT_EQ(writer->Write(small.data(), 10), 10u);
    EXPECT_TRUE(writer->EndRecord());
    // Larger than a buffer: not stored, and the record it belongs to goes.
    writer->BeginRecord();
    EXPECT_EQ(writer->Write(small.data(), 10), 10u);
    EXPECT_EQ(writer->Write(huge.data(), static_cast<DWORD>(huge.size())), 0u);
    EXPECT_EQ(writer->Write(small.data(), 10), 0u) << "nothing more of a lost record";
    EXPECT_FALSE(writer->EndRecord());
    EXPECT_EQ(writer->GetBufferedBytes(), 10u);
    // A record that does not fit the rest of a buffer moves to the next
    // one whole.
    const Bytes big(nps::kAsyncFileBufferCapacity - 15, 0x43);
    writer->BeginRecord();
    EXPECT_EQ(writer->Write(small.data(), 10), 10u);
    EXPECT_EQ(writer->Write(big.data(), static_cast<DWORD>(big.size())), big.size());
    EXPECT_TRUE(writer->EndRecord());
    EXPECT_EQ(writer->GetBufferedBytes(), big.size() + 10);
    file.ReleaseWriter(writer);
    file.Close();

    Bytes expected = {0, 0, 0, 2, 0, 0, 0, 12, 0, 0, 0, 0};
    expected.insert(expected.end(), small.begin(), small.end());
    expected.insert(expected.end(), small.begin(), small.end());
    expected.insert(expected.end(), big.begin(), big.end());
    EXPECT_EQ(npstest::ReadFileBytes(mPath), expected);
}

TEST_F(RecorderTest, ACountReadBackInTheOtherByteOrderIsMended) {
    // Reference number, then a count: big-endian, little-endian, and one
    // that is implausible either way.
    struct Row {
        Bytes mBytes;
        std::uint64_t mExpected;
    };
    const Row rows[] = {
        {{0x01, 0x01, 0, 0, 0, 0, 0, 0, 0x10, 0x00}, 0x1000},
        {{0x01, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0}, 0x1000},
        {{0x01, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF}, 0x10000},
    };
    for (const Row& row : rows) {
        CAFPReadWriteExt record;
        bytes::Reader stream(row.mBytes.data(), row.mBytes.size());
        ASSERT_TRUE(record.ReadExtra(stream));
        EXPECT_EQ(record.mRefNum, 257);
        EXPECT_EQ(record.mReqCount, row.mExpected);
        EXPECT_TRUE(stream.AtEnd());
    }
    EXPECT_NE(LogText().find("...fixing bogus mReqCount (4503599627370496)"), std::string::npos);
    EXPECT_NE(LogText().find("......still bogus, forcing to 0x10000"), std::string::npos);
}

}  // namespace
