// The command recorder in the running server: recording switched on by the
// setting, a short session over a real DSI connection (login, volume, a
// fork opened, written, read and closed, logout), and the recording read
// back by the test's own reader record by record: each command's code,
// request ID, times, lengths, result and class data against what the
// client sent and got. Nothing reaches the disk before the server stops
// (one buffer holds the session); the stop writes the rest. Paths that
// are taken by something other than an earlier recording are refused:
// nothing is recorded and the log says why.
#include "Service/afp/recorder/tests/NPSFileReader.h"
#include "Service/afp/tests/VolumeSessionFixture.h"

#include "platform/logon.h"
#include "platform/paths.h"
#include "tests/support/Privileges.h"
#include "tests/support/TestUsers.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace {

using namespace afptest;
namespace fs = std::filesystem;

std::uint64_t NowMicroseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The network-order bytes of a port, reversed as the session record keeps
// them.
Bytes ReversedPort(std::uint16_t port) { return {static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)}; }

class RecorderSessionTest : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        WriteTestPAMService(mPAM.Path(), "qvnt-recorder-test");
        SetLogonPAMService("qvnt-recorder-test", mPAM.Path());
        // The account must reach the volume's folder.
        fs::permissions(mRoot->Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(mVolumePath, fs::perms::all);
    }
    void TearDown() override {
        afp_session::ShutdownNPS();
        SetLogonPAMService("quorvant", "");
        VolumeSessionFixture::TearDown();
    }

    // Recording on through the setting, as a settings refresh does it.
    void SwitchRecording(bool on, const std::string& path) {
        gServerSettings.mNPSEnabled = on;
        SetNPSOutputPath(path);
        afp_session::RefreshNPSAsync();
    }

    static int Count(const std::string& text) {
        const std::string log = LogText();
        int count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // One command and what the recorder should have made of it.
    struct Sent {
        std::uint8_t mCommand;
        std::uint16_t mRequestID;
        std::uint32_t mRequestLength;
        Packet mReply;
    };
    TempRoot mPAM;
};

TEST_F(RecorderSessionTest, AShortSessionIsRecordedCommandByCommand) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and log in as it");
    TestUser user("qvnps", "rec-pw12");
    ASSERT_TRUE(user.Made()) << user.Error();
    MakeFile("hello.txt", 0);
    fs::permissions(mVolumePath + "/hello.txt", fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                                    ~fs::perms::others_exec);
    VolumeRegistryData record(u"Data", Utf8ToUtf16(mVolumePath), u"", 0, 0xFFFFFFFF, false, false, true, u"", false,
                              false, false, false, 100, false, u"", false);
    mVolume = record.CreateVolume();
    ASSERT_TRUE(mVolume != nullptr && WaitForMemoryState([this] { return mVolume->IsInitFinished(); }));

    // A relative path lies in the log folder.
    SwitchRecording(true, "nps.out");
    const std::string path = QvntLogDir() + "nps.out";
    ASSERT_TRUE(WaitForMemoryState([] { return !afp_session_recorder::GetNPSOutputFilePath().empty(); }));
    EXPECT_EQ(afp_session_recorder::GetNPSOutputFilePath(), path);
    EXPECT_TRUE(LogHas("afp_session::InitializeNPS: recording AFP commands to '" + path + "'"));

    const std::uint64_t t0 = NowMicroseconds();
    std::unique_ptr<dsi::Client> client = Connect();
    ASSERT_TRUE(client->OpenSession().has_value());  // a DSI command of its own: not recorded
    sockaddr_in clientAddress{};
    socklen_t length = sizeof clientAddress;
    ASSERT_EQ(getsockname(client->Fd(), reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);

    // Each request with the ID the client gives it: the client numbers
    // them 1, 2, 3, ... and DSIOpenSession took 1.
    std::vector<Sent> sent;
    std::uint16_t nextID = 2;
    auto send = [&](const Bytes& request) -> const Packet& {
        sent.push_back({request.at(0), nextID++, static_cast<std::uint32_t>(request.size()), Ask(*client, request)});
        return sent.back().mReply;
    };
    EXPECT_EQ(send(dsi::LoginExtRequest("AFP3.1", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("wrong")))
                  .mErrorCode,
              kUserNotAuth);
    EXPECT_EQ(send(dsi::LoginExtRequest("AFP3.1", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("rec-pw12")))
                  .mErrorCode,
              kNoErr);
    const Packet& opened = send(Bytes{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'});
    ASSERT_EQ(opened.mErrorCode, kNoErr);
    const std::uint16_t volumeID = U16(opened.mPayload, 2);
    auto openFork = [volumeID](const std::string& name) {
        Bytes request{kOpenFork, 0};
        PutU16(request, volumeID);
        PutU32(request, 2);
        PutU16(request, 0);
        PutU16(request, 0x0003);  // read and write
        Append(request, LongNamePath(name));
        return request;
    };
    EXPECT_EQ(send(openFork("missing")).mErrorCode, kObjectNotFound);
    const Packet& fork = send(openFork("hello.txt"));
    ASSERT_EQ(fork.mErrorCode, kNoErr);
    const std::uint16_t refNum = U16(fork.mPayload, 2);

    // FPWriteExt goes as a DSIWrite: its request length covers the data.
    Bytes write{kWriteExt, 0};
    PutU16(write, refNum);
    PutU64(write, 0);
    PutU64(write, 100);
    const Bytes data(100, 'r');
    std::optional<Packet> written = client->Write(write, data);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->mErrorCode, kNoErr);
    sent.push_back({kWriteExt, nextID++, static_cast<std::uint32_t>(write.size() + data.size()), *written});

    Bytes read{kReadExt, 0};
    PutU16(read, refNum);
    PutU64(read, 0);
    PutU64(read, 100);
    EXPECT_EQ(send(read).mPayload, data);
    EXPECT_EQ(send(Bytes{kCloseFork, 0, static_cast<std::uint8_t>(refNum >> 8), static_cast<std::uint8_t>(refNum)})
                  .mErrorCode,
              kNoErr);
    EXPECT_EQ(send(Bytes{kLogout, 0}).mErrorCode, kNoErr);

    // One buffer holds the whole session: nothing but the header is on
    // disk until the server stops, and the stop writes the rest.
    EXPECT_EQ(fs::file_size(path), 12u);
    std::thread stop([this] { StopServer(); });
    // The client takes the shutdown attention and leaves when asked.
    for (bool closed = false; !closed;) {
        std::optional<Packet> p = client->ReadPacket();
        if (!p.has_value()) {
            break;
        }
        if (p->mCommand == dsi::kAttention) {
            client->ReplyToAttention(p->mRequestID);
        }
        closed = p->mCommand == dsi::kCloseSession;
    }
    client->Close();
    stop.join();
    ASSERT_TRUE(WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; }));
    afp_session::ShutdownNPS();
    const std::uint64_t t1 = NowMicroseconds();
    EXPECT_TRUE(afp_session_recorder::GetNPSOutputFilePath().empty());
    EXPECT_TRUE(LogHas("afp_session::ShutdownNPS: Closing NPS output file"));

    const npstest::File file = npstest::DecodeFile(path);
    ASSERT_EQ(file.mError, "");
    EXPECT_EQ(file.mVersion, 2u);
    EXPECT_EQ(file.mHeaderSize, 12u);
    EXPECT_EQ(file.mCommandRecords, sent.size());
    ASSERT_EQ(file.mRecords.size(), sent.size() + 3) << "start, time base, the commands, end";

    const npstest::Record& start = file.mRecords.front();
    ASSERT_EQ(start.mKind, npstest::Kind::SessionStart);
    const std::uint32_t sessionID = start.mSessionID;
    EXPECT_EQ(start.mPeerAddress, (Bytes{1, 0, 0, 127}));
    EXPECT_EQ(start.mLocalAddress, (Bytes{1, 0, 0, 127}));
    EXPECT_EQ(start.mPeerPort, ReversedPort(ntohs(clientAddress.sin_port)));
    EXPECT_EQ(start.mLocalPort, ReversedPort(mPort));
    ASSERT_EQ(file.mRecords[1].mKind, npstest::Kind::TimeBase);
    EXPECT_EQ(file.mRecords[1].mSessionID, sessionID);
    const npstest::Record& end = file.mRecords.back();
    EXPECT_EQ(end.mKind, npstest::Kind::SessionEnd);
    EXPECT_EQ(end.mSessionID, sessionID);

    // Every command: the session, the code, the request ID (written only
    // for the first, which does not follow the last recorded one), times
    // inside the session and in order, the lengths on the wire, the result.
    const std::vector<npstest::Record> commands = file.Commands();
    ASSERT_EQ(commands.size(), sent.size());
    EXPECT_EQ(commands.front().mStartTime, file.mRecords[1].mTime);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const npstest::Record& r = commands[i];
        const Sent& s = sent[i];
        SCOPED_TRACE("command " + std::to_string(i) + " (" + std::to_string(s.mCommand) + ")");
        EXPECT_EQ(r.mSessionID, sessionID);
        EXPECT_EQ(r.mCommand, s.mCommand);
        EXPECT_EQ(r.mFlags & 0x08, 0x08);
        EXPECT_EQ(r.mHasRequestID, i == 0);
        if (r.mHasRequestID) {
            EXPECT_EQ(r.mRequestID, s.mRequestID);
        }
        // A clock that follows the high-resolution counter from its first
        // reading: a second of slack either way.
        EXPECT_GE(r.mStartTime + 1000000, t0);
        EXPECT_LE(r.mStartTime + r.mDuration, t1 + 1000000);
        EXPECT_GE(r.mStartTime, previous) << "commands of one session answer in order";
        previous = r.mStartTime;
        EXPECT_EQ(r.mRequestLength, s.mRequestLength);
        EXPECT_EQ(r.mReplyLength, s.mReply.mTotalLength);
        EXPECT_EQ(r.mResult, s.mReply.mErrorCode);
        EXPECT_EQ((r.mFlags & 0x10) != 0, s.mReply.mErrorCode != 0);
    }

    // The class data.
    EXPECT_EQ(commands[0].mName, user.Name());
    EXPECT_EQ(commands[1].mName, user.Name());
    EXPECT_EQ(commands[3].mName, "missing");
    EXPECT_EQ(commands[3].mVolumeID, volumeID);
    EXPECT_EQ(commands[3].mDirectoryID, 2u);
    EXPECT_FALSE(commands[3].mHasRefNum);
    EXPECT_EQ(commands[4].mName, "hello.txt");
    EXPECT_TRUE(commands[4].mHasRefNum);
    EXPECT_EQ(commands[4].mRefNum, refNum);
    EXPECT_EQ(commands[5].mRefNum, refNum);
    EXPECT_EQ(commands[5].mReqCount, 100u);
    EXPECT_EQ(commands[6].mRefNum, refNum);
    EXPECT_EQ(commands[6].mReqCount, 100u);
    EXPECT_EQ(commands[6].mReplyLength, 100u);
}

TEST_F(RecorderSessionTest, APathTakenByAnythingButAnEarlierRecordingRecordsNothing) {
    // The paths in a folder of their own, which nothing else writes to.
    const std::string folder = *mRoot / "recordings";
    fs::create_directories(folder);
    const std::string target = folder + "/precious";
    WriteFileText(target, "keep me");
    struct Case {
        const char* mWhat;
        std::function<void(const std::string&)> mMake;
        const char* mReason;
    };
    const Case cases[] = {
        {"a symbolic link", [&](const std::string& p) { fs::create_symlink(target, p); }, "(it is a symbolic link)"},
        {"a file that is not the server's", [&](const std::string& p) { WriteFileText(p, "someone's notes"); },
         "(it is not a command recording)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        const std::string path = folder + "/taken" + std::to_string(++n);
        c.mMake(path);
        const auto before = ListFolder(folder);
        SwitchRecording(true, path);
        ASSERT_TRUE(WaitForMemoryState([n] { return Count("failed to open NPS output file object (80)") >= n; }));
        EXPECT_TRUE(LogHas("AsyncFile::Open: '" + path + "' is taken and is not an earlier recording of this server " +
                           c.mReason + "; nothing will be recorded"));
        EXPECT_TRUE(afp_session_recorder::GetNPSOutputFilePath().empty());

        // A session's commands go unrecorded, and nothing is written.
        std::unique_ptr<dsi::Client> client = OpenSession();
        EXPECT_EQ(Ask(*client, dsi::AFPCommand(16)).mErrorCode, kUserNotAuth);  // before a login
        client->Close();
        EXPECT_EQ(ListFolder(folder), before);
        EXPECT_EQ(ReadFileText(target), "keep me");
    }
}

}  // namespace
