// The socket helpers against real peers on loopback (nc, socat, curl) and
// socket pairs: exact-count reads, early close, print jobs into files, HTTP
// and LPR lines with their limits, full sends, bind retries, listening on
// IPv4 and IPv6, MAC addresses.
#include "Common/tests/LogFixture.h"
#include "Service/runtime/runtime_settings.h"
#include "Service/runtime/sockutil.h"
#include "tests/support/EventReads.h"
#include "platform/event_store.h"
#include "platform/files.h"
#include "tests/support/RunProgram.h"

#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// A peer program started in the background; Finish waits for it and returns
// what it wrote to its standard output. One still running when the test is
// done with it is stopped.
class Peer {
public:
    // A program that cannot be started is recorded as a test failure with the system's error text,
    // but the constructor returns normally and the test goes on.
    explicit Peer(const std::vector<std::string>& arguments, const ProgramOptions& options = {})
        : mProgram(StartProgram(arguments, options)) {
        EXPECT_GT(mProgram.mPid, 0) << arguments[0] << ": " << std::strerror(mProgram.mStartError);
    }
    // The stop comes before the wait: a program still running, such as nc on an open connection,
    // could otherwise keep Finish waiting. A test that called Finish itself gets both calls again
    // here, on a program that has already ended.
    ~Peer() {
        StopProgram(mProgram);
        Finish();
    }
    // A copy would stop and wait for the same process a second time.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Blocks until the program has exited, so files it writes are complete once this returns.
    std::string Finish() {
        std::string output;
        FinishProgram(mProgram, &output);
        return output;
    }
    // Its standard input, for a peer started with mInputPipe.
    bool Write(const std::string& bytes) { return WriteProgramInput(mProgram, bytes); }
    // With nc -N the end of the input also shuts down nc's sending side, which the socket under
    // test sees as the end of the stream.
    void EndInput() { CloseProgramInput(mProgram); }

private:
    RunningProgram mProgram;
};

// Port 0 leaves the choice of a port to the system when the address is bound; a text that does not
// parse is a test failure that shows the text.
SOCKADDR_STORAGE Address(const char* text, WORD port = 0) {
    SOCKADDR_STORAGE address;
    EXPECT_TRUE(ParseSocketAddress(text, port, &address)) << text;
    return address;
}

// A listening socket on 127.0.0.1 at a port the system chose.
struct Listener {
    // The bind asks for port 0, so the real port is known only afterwards and is read back with
    // GetSocketName. As the socket already listens, a peer can connect before Accept is called.
    Listener() {
        mSocket = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        EXPECT_EQ(BindSocket(mSocket, Address("127.0.0.1")), 0);
        EXPECT_EQ(ListenOnSocket(mSocket, 8), 0);
        SOCKADDR_STORAGE bound;
        EXPECT_EQ(GetSocketName(mSocket, &bound), 0);
        mPort = GetSocketAddressPort(bound);
    }
    ~Listener() { CloseSocket(mSocket); }

    // The wait is limited to 20 seconds, so a peer that did not come up makes the test fail
    // instead of blocking it in the accept. The caller owns the socket returned and closes it.
    SOCKET Accept() {
        if (WaitSocketReadable(mSocket, 20000) != 1) {
            ADD_FAILURE() << "no connection";
            return INVALID_SOCKET;
        }
        return AcceptSocket(mSocket, nullptr);
    }

    // nc connecting here, shutting its side down at the end of its input.
    std::vector<std::string> Nc() const { return {"nc", "-N", "127.0.0.1", std::to_string(mPort)}; }

    SOCKET mSocket;
    WORD mPort = 0;
};

// The probe's socket is closed as the function returns, after the port number has been copied out.
// The port is not reserved: it was free a moment ago, and the caller must bind it itself.
WORD FreePort() {
    Listener probe;
    return probe.mPort;
}

class SockUtil : public LogFixture {
protected:
    // The debug level is raised for this category because the tests look for its messages in the
    // log. The hooks go in last, once the log is running.
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        SetDebugThreshold(eDebugCategory_SockUtil, eDebugLevel_Debug);
        mHooksInstalled.emplace(mHooks);
    }
    // These settings are global and some tests lower them, so they are put back here for the next
    // test; a test that changes another global needs a line here too. The hooks are removed before
    // the base fixture is taken down.
    void TearDown() override {
        gSocketReadTimeoutMs = 300000;
        gSocketMaxLineLength = 65536;
        gSocketMaxHeaderLines = 256;
        gIPv6Enabled = false;
        mHooksInstalled.reset();
        LogFixture::TearDown();
    }
    // What the runtime asks of the service, answered by each test.
    class TestHooks final : public RuntimeHooks {
    public:
        // Each call adds its own element, so a test can check the size of the single pieces as
        // well as their sum.
        void AddBytesPrinted(UINT64 bytes) override { mBytesPrinted.push_back(bytes); }
        void GetProgramFileVersion(char* buffer, std::size_t size) override {
            std::snprintf(buffer, size, "%s", mVersion.c_str());
        }
        // The stored value is handed out even when the setting is absent; only the return value
        // tells the caller whether to use it.
        bool ReadReceiveToFileMappingSize(DWORD* value) override {
            *value = mStored;
            return mPresent;
        }
        std::vector<UINT64> mBytesPrinted;
        std::string mVersion;
        DWORD mStored = 0;
        bool mPresent = false;
    };
    TestHooks mHooks;
    // Optional so that SetUp and TearDown decide when the hooks are in force. It is declared after
    // mHooks and so is destroyed before the object it refers to.
    std::optional<StInstalled<RuntimeHooks>> mHooksInstalled;

    void RequireTools(std::initializer_list<const char*> tools) {
        for (const char* tool : tools) {
            if (!HaveProgram(tool)) {
                GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
            }
        }
    }
};

TEST_F(SockUtil, ReadDataFillsTheBufferAndFailsWhenThePeerClosesEarly) {
    RequireTools({"nc"});
    Listener listener;
    char buffer[10];
    {
        // The second part comes a moment later: the read must wait for it.
        Peer peer(listener.Nc(), ProgramOptions().InputPipe());
        // The jthread joins when the block ends. It is declared after the peer, so it has finished
        // with the peer before the peer is destroyed, even when an assertion leaves the block
        // early.
        std::jthread writer([&] {
            peer.Write("abcd");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            peer.Write("efghij");
            peer.EndInput();
        });
        const SOCKET s = listener.Accept();
        // The two parts are 4 and 6 bytes, which fill the buffer of 10 exactly; a read that
        // returned after the first part would leave 6 bytes unfilled.
        ASSERT_TRUE(read_data(s, buffer, sizeof buffer, __FILE__, __LINE__));
        EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdefghij");
        CloseSocket(s);
    }
    {
        Peer peer(listener.Nc(), ProgramOptions().Input("abcd"));
        const SOCKET s = listener.Accept();
        // The stream ends after 4 of the 10 bytes wanted. For an exact-count read that is a
        // failure, and the log names both numbers.
        EXPECT_FALSE(read_data(s, buffer, sizeof buffer, __FILE__, __LINE__));
        CloseSocket(s);
        EXPECT_NE(LogText().find("connection closed unexpectedly.... read 4 bytes into buffer of size 10"),
                  std::string::npos);
    }
    {
        Peer peer(listener.Nc(), ProgramOptions().Input("hello"));
        const SOCKET s = listener.Accept();
        int bytesRead = 0;
        bool complete = false;
        // Here the same early end is a success: 5 bytes arrive, the close marks the data as
        // complete, and the count tells how much of the buffer is valid.
        ASSERT_TRUE(read_data_length_unknown(s, buffer, sizeof buffer, &bytesRead, &complete, __FILE__, __LINE__));
        EXPECT_TRUE(complete);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(bytesRead)), "hello");
        CloseSocket(s);
    }
    // A size of zero is refused with a logged assertion and a false result; the process carries
    // on.
    EXPECT_FALSE(read_data(listener.mSocket, buffer, 0, __FILE__, __LINE__));
    EXPECT_NE(LogText().find("ASSERT_LOG(bufferSize > 0) failed"), std::string::npos);
}

TEST_F(SockUtil, PrintJobsAreReceivedIntoTheFile) {
    RequireTools({"nc"});
    std::string job(100000, '\0');
    for (std::size_t i = 0; i < job.size(); ++i) {
        // The pattern repeats every 23 bytes, which does not divide the piece size: 65536 leaves a
        // remainder of 9, so the second piece starts with 'J', not 'A'. A piece written at the
        // wrong place or written twice therefore shows up in the comparison.
        job[i] = static_cast<char>('A' + i % 23);
    }
    WriteFileText(*mRoot / "job.ps", job);
    Listener listener;
    DWORD error = 0;

    // A known length of 100000 bytes in 65536-byte pieces; the peer's extra
    // bytes are not taken.
    {
        mHooks.mBytesPrinted.clear();
        auto spool = AsyncFile::Open(*mRoot / "spool1", kFileAccessRead | kFileAccessWrite,
                                     eFileDisposition_CreateAlways, &error);
        ASSERT_NE(spool, nullptr);
        Peer peer(listener.Nc(), ProgramOptions().Input(job + "trailing"));
        const SOCKET s = listener.Accept();
        ASSERT_TRUE(receive_to_file_length_unknown(s, *spool, nullptr, 100000, false));
        CloseSocket(s);
        // The printed bytes are reported once per piece: 65536 first, then 100000 - 65536 = 34464.
        // The 8 bytes of "trailing" appear neither here nor in the file.
        EXPECT_EQ(mHooks.mBytesPrinted, (std::vector<UINT64>{65536, 34464}));
        EXPECT_EQ(ReadFileText(*mRoot / "spool1"), job);
    }
    // An unknown length, written through an event, after what the file held.
    {
        WriteFileText(*mRoot / "spool2", "HDR");
        // The file must be opened as existing; CreateAlways, as used for the other spools, would
        // empty it and lose the "HDR" that the job has to follow.
        auto spool = AsyncFile::Open(*mRoot / "spool2", kFileAccessRead | kFileAccessWrite,
                                     eFileDisposition_OpenExisting, &error);
        ASSERT_NE(spool, nullptr);
        Event written(eEventReset_Auto);
        Peer peer(listener.Nc(), ProgramOptions().InputFile(*mRoot / "job.ps"));
        const SOCKET s = listener.Accept();
        // A length of 0 stands for unknown, so the peer's close is the normal end of the job and
        // not an error.
        ASSERT_TRUE(receive_to_file_length_unknown(s, *spool, &written, 0, true));
        CloseSocket(s);
        EXPECT_EQ(ReadFileText(*mRoot / "spool2"), "HDR" + job);
    }
    // An unknown length that is a whole number of pieces: the last read
    // brings nothing to write.
    {
        // Two jobs make 200000 bytes, cut to 131072, which is two full pieces. After the second
        // piece the receiver cannot tell that the job is over until a further read reports the end
        // of the stream.
        const std::string exact = (job + job).substr(0, 2 * 65536);
        WriteFileText(*mRoot / "exact.ps", exact);
        auto spool = AsyncFile::Open(*mRoot / "spool4", kFileAccessRead | kFileAccessWrite,
                                     eFileDisposition_CreateAlways, &error);
        ASSERT_NE(spool, nullptr);
        Event written(eEventReset_Auto);
        Peer peer(listener.Nc(), ProgramOptions().InputFile(*mRoot / "exact.ps"));
        const SOCKET s = listener.Accept();
        bool received = false;
        std::thread receiver([&] { received = receive_to_file_length_unknown(s, *spool, &written, 0, true); });
        // The join orders the thread's write of the result before the check below, so a plain bool
        // is enough.
        receiver.join();
        EXPECT_TRUE(received);
        CloseSocket(s);
        EXPECT_EQ(ReadFileText(*mRoot / "spool4"), exact);
    }
    // A peer that closes before the length is reached aborts the job.
    {
        auto spool = AsyncFile::Open(*mRoot / "spool3", kFileAccessRead | kFileAccessWrite,
                                     eFileDisposition_CreateAlways, &error);
        Peer peer(listener.Nc(), ProgramOptions().Input("short"));
        const SOCKET s = listener.Accept();
        // With a length of 100 given, a close after 5 bytes is an error, unlike the close that
        // ends a job of unknown length.
        EXPECT_FALSE(receive_to_file_length_unknown(s, *spool, nullptr, 100, false));
        CloseSocket(s);
        EXPECT_NE(LogText().find("error occurred reading from socket, print job will be aborted"), std::string::npos);
    }
}

TEST_F(SockUtil, TheReceiveChunkSettingIsBounded) {
    // An absent setting gives 65536. A stored 2000000 also gives 65536, not 1048576: a value that
    // is too large is replaced by the default, not cut down to the largest one accepted here.
    struct Case {
        bool mPresent;
        DWORD mStored;
        DWORD mUsed;
    } cases[] = {{false, 0, 65536}, {true, 65536, 65536}, {true, 2000000, 65536}, {true, 131072, 131072},
                 {true, 1048576, 1048576}};
    for (const Case& c : cases) {
        mHooks.mPresent = c.mPresent;
        mHooks.mStored = c.mStored;
        // The setting has to be read again on each call. If the first answer were kept, the fourth
        // case would still get 65536 where 131072 is expected.
        EXPECT_EQ(GetReceiveToFileMappingSize(), c.mUsed) << c.mStored;
    }
}

TEST_F(SockUtil, AnHttpRequestFromCurlIsReadAndAnswered) {
    RequireTools({"curl"});
    // The version reaches the reply through the hook: SendServerHeader puts it in the Server line
    // that is checked at the end.
    mHooks.mVersion = "5.0.1 (test)";
    Listener listener;
    // The -i option makes curl print the reply's header lines along with the body, so both can be
    // checked in its output. The time limit ends curl if it is not answered.
    Peer curl({"curl", "-s", "-i", "--max-time", "20", "-H", "X-Test: 1",
               "http://127.0.0.1:" + std::to_string(listener.mPort) + "/ServerList.xml"});
    const SOCKET s = listener.Accept();
    std::vector<std::string> lines;
    ASSERT_TRUE(ReadHTTPHeaderLines(s, lines));
    ASSERT_GE(lines.size(), 3u);
    // Lines keep their CR LF, and the blank line that ends the header is stored as the last
    // element.
    EXPECT_EQ(lines.front(), "GET /ServerList.xml HTTP/1.1\r\n");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Test: 1\r\n"), lines.end());
    EXPECT_EQ(lines.back(), "\r\n");
    ASSERT_TRUE(send_string(s, "HTTP/1.0 200 OK\r\n"));
    ASSERT_TRUE(SendServerHeader(s));
    // The blank line in this string ends the header, so the Server line has to be sent before it.
    // The length of 6 counts "hello" and its line feed.
    ASSERT_TRUE(send_string(s, "Content-Length: 6\r\n\r\nhello\n"));
    // The order matters: closing a socket that still has unread input can reset the connection and
    // cost the peer the end of the reply.
    ASSERT_TRUE(ShutdownAndDrainSocket(s));
    CloseSocket(s);
    const std::string response = curl.Finish();
    EXPECT_NE(response.find("Server: 5.0.1 (test)\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("\r\n\r\nhello\n"), std::string::npos) << response;
}

struct Pair {
    Pair() { EXPECT_EQ(CreateSocketPair(mSockets), 0); }
    ~Pair() {
        CloseSocket(mSockets[0]);
        CloseSocket(mSockets[1]);
    }
    // Writes at the peer's end, mSockets[1], in one call that must take all the bytes. Usually
    // nothing is reading yet, so the data has to fit in the socket's buffers.
    void Send(const std::string& bytes) {
        ASSERT_EQ(SendSocket(mSockets[1], bytes.data(), static_cast<int>(bytes.size()), 0),
                  static_cast<int>(bytes.size()));
    }
    SOCKET mSockets[2];
};

TEST_F(SockUtil, LineReadersStopAtTheLineFeed) {
    Pair pair;
    // Four messages are sent at once, so a reader that took more than its own line would spoil the
    // next read. The zero byte is added as a character because a string literal would end at it.
    pair.Send(std::string("GET / HTTP/1.0\r\nHost: x\r\n") + '\0' + "\002queue\n");
    std::string line;
    ASSERT_TRUE(read_http_line(pair.mSockets[0], line));
    EXPECT_EQ(line, "GET / HTTP/1.0\r\n");
    ASSERT_TRUE(read_http_line(pair.mSockets[0], line));
    EXPECT_EQ(line, "Host: x\r\n");
    // A single zero byte is a complete command: the call succeeds with an empty line, and the
    // queue command behind it stays unread.
    ASSERT_TRUE(read_lpr_command(pair.mSockets[0], line));
    EXPECT_EQ(line, "");
    ASSERT_TRUE(read_lpr_command(pair.mSockets[0], line));
    EXPECT_EQ(line, "\002queue\n");
    // A line longer than one peek is put together.
    const std::string longLine = std::string(3000, 'h') + "\n";
    pair.Send(longLine);
    ASSERT_TRUE(read_http_line(pair.mSockets[0], line));
    EXPECT_EQ(line, longLine);
}

TEST_F(SockUtil, PeersOverALimitAreDisconnected) {
    RequireTools({"socat"});
    // The limits are set low enough to be passed quickly; TearDown restores them.
    gSocketMaxLineLength = 100;
    gSocketMaxHeaderLines = 3;
    gSocketReadTimeoutMs = 100;
    std::string line;
    {  // a line with no end, from socat
        Listener listener;
        // The input is 5000 bytes without a line feed, far over the limit of 100. The -t option
        // lets socat linger for up to 20 seconds after its input has ended.
        Peer peer({"socat", "-t", "20", "-", "TCP:127.0.0.1:" + std::to_string(listener.mPort)},
                  ProgramOptions().Input(std::string(5000, 'x')));
        const SOCKET s = listener.Accept();
        EXPECT_FALSE(read_http_line(s, line));
        CloseSocket(s);
        EXPECT_NE(LogText().find("read_http_line() line longer than 100 bytes, disconnecting"), std::string::npos);
    }
    {  // too many header lines
        Pair pair;
        // The request line, A and B make up the 3 lines allowed, and C is the one too many. The
        // lines read up to the limit stay in the vector.
        pair.Send("GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n");
        std::vector<std::string> lines;
        EXPECT_FALSE(ReadHTTPHeaderLines(pair.mSockets[0], lines));
        EXPECT_EQ(lines.size(), 3u);
        char byte;
        // The pair is still open here, so the end of the stream can only come from the reader
        // having shut the connection down itself.
        EXPECT_EQ(RecvSocket(pair.mSockets[1], &byte, 1, 0), 0);  // the peer sees the connection end
        EXPECT_NE(LogText().find("more than 3 header lines, disconnecting"), std::string::npos);
    }
    {  // a silent peer, and an LPR command without its line feed
        Pair pair;
        EXPECT_FALSE(read_http_line(pair.mSockets[0], line));
        EXPECT_NE(LogText().find("read_http_line() no data within 100 ms, disconnecting"), std::string::npos);
        Pair lpr;
        lpr.Send("\002queue");
        // The peer's end stays open, so the command is refused for its missing line feed without a
        // close from the peer.
        EXPECT_FALSE(read_lpr_command(lpr.mSockets[0], line));
    }
}

TEST_F(SockUtil, SendsAndTransmissionsDeliverEveryByte) {
    RequireTools({"socat"});
    {
        Pair pair;
        ASSERT_EQ(SetSocketBufferSizes(pair.mSockets[0], 0, 4096), 0);
        const std::string big(2 << 20, 's');
        std::string received;
        // 2 MiB is more than the small socket buffers take at once, so the send has to go on after
        // each part. The reader must run beside it: with nobody reading, the buffers would fill
        // and the send could not finish.
        std::thread reader([&] {
            char chunk[8192];
            int r;
            while ((r = RecvSocket(pair.mSockets[1], chunk, sizeof chunk, 0)) > 0) {
                received.append(chunk, static_cast<std::size_t>(r));
            }
        });
        EXPECT_TRUE(send_string(pair.mSockets[0], big.c_str()));
        // Sending zero bytes succeeds and adds nothing, as the comparison below shows: the 0x7F
        // follows the large text directly.
        EXPECT_TRUE(send_data(pair.mSockets[0], "", 0));
        EXPECT_TRUE(send_byte(pair.mSockets[0], 0x7F));
        // The reader's loop ends only when a receive returns 0 or an error. Without this shutdown
        // the join below would wait forever.
        ShutdownSocket(pair.mSockets[0], SD_SEND);
        reader.join();
        EXPECT_EQ(received, big + "\x7F");
        EXPECT_NE(LogText().find("send string: === content too big to log, more than 1536 characters ==="),
                  std::string::npos);
    }
    {
        std::string content(300000, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) {
            // As 7 is odd, each run of 256 bytes holds every byte value once; index 37 gives 259,
            // which is stored as 3. Zero bytes and line feeds are thus part of the content and
            // must arrive unchanged.
            content[i] = static_cast<char>(i * 7);
        }
        WriteFileText(*mRoot / "PPD", content);
        DWORD error = 0;
        auto file = AsyncFile::Open(*mRoot / "PPD", kFileAccessRead, eFileDisposition_OpenExisting, &error);
        ASSERT_NE(file, nullptr);
        Listener listener;
        Peer peer({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(listener.mPort), "CREATE:" + (*mRoot / "copy")});
        const SOCKET s = listener.Accept();
        EXPECT_TRUE(QVNTTransmitFile(s, *file));
        CloseSocket(s);
        // Closing the socket ends socat's one-way copy. The wait makes sure that the copy is
        // completely written before it is read.
        peer.Finish();
        EXPECT_EQ(ReadFileText(*mRoot / "copy"), content);
        EXPECT_NE(LogText().find("QVNTTransmitFile() - Send 300000 bytes"), std::string::npos);
    }
    {
        Pair pair;
        BYTE value = 0;
        ASSERT_TRUE(send_byte(pair.mSockets[1], 0x42));
        ASSERT_TRUE(receive_byte(pair.mSockets[0], &value));
        EXPECT_EQ(value, 0x42);
        ShutdownSocket(pair.mSockets[1], SD_SEND);
        // With the peer's sending side shut down there is no byte to come, and the end of the
        // stream counts as a failure.
        EXPECT_FALSE(receive_byte(pair.mSockets[0], &value));
    }
}

TEST_F(SockUtil, BindRetriesWhileThePortIsHeld) {
    const SOCKADDR_STORAGE loopback = Address("127.0.0.1");
    const WORD port = FreePort();
    // A bound and listening socket keeps the port in use until the caller closes the one returned.
    auto holdPort = [&] {
        const SOCKET holder = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        EXPECT_EQ(BindSocket(holder, Address("127.0.0.1", port)), 0);
        EXPECT_EQ(ListenOnSocket(holder, 1), 0);
        return holder;
    };

    // Freed while the retries pause (a fifth of a 5 s linger: 1 s each).
    const SOCKET holder = holdPort();
    const SOCKET s = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
    ASSERT_EQ(SetSocketLinger(s, true, 5), 0);
    std::thread release([&] {
        Event never;
        // Nothing sets this event, so the wait is a pause of 300 ms. The port is therefore freed
        // during the first 1 s pause, and the attempt after it can succeed.
        never.Wait(300);
        CloseSocket(holder);
    });
    EXPECT_EQ(BindServiceSocket(s, loopback, port), 0u);
    release.join();
    CloseSocket(s);

    // Held throughout: five attempts, then the error, logged and in the
    // event log.
    const SOCKET held = holdPort();
    const SOCKET t = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
    EXPECT_EQ(BindServiceSocket(t, loopback, port), WSAEADDRINUSE);
    CloseSocket(t);
    CloseSocket(held);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_NE(LogText().find("Address " + where + " is currently in use, bind failed."), std::string::npos);
    const std::vector<EventRecord> records = ReadEvents();
    // One record in total: neither the retries nor the earlier bind that succeeded in the end adds
    // an event, only the final failure does.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].mText,
              Utf8ToUtf16("Quorvant has failed to bind service to address " + where + " - Address is currently in use"));
}

TEST_F(SockUtil, ListensOnIPv4AndIPv6Addresses) {
    RequireTools({"curl"});
    gIPv6Enabled = true;
    const WORD port = FreePort();
    std::vector<SOCKET> sockets;
    std::vector<SOCKADDR_STORAGE> bound;
    ASSERT_EQ(ListenOnAddresses(port, {Address("127.0.0.1"), Address("::1")}, sockets, &bound), 2u);
    ASSERT_EQ(bound.size(), 2u);

    const std::string url = ":" + std::to_string(port) + "/";
    Peer v4({"curl", "-s", "--max-time", "20", "http://127.0.0.1" + url});
    // The -g option stops curl from treating the brackets of the IPv6 address as a pattern.
    Peer v6({"curl", "-s", "-g", "--max-time", "20", "http://[::1]" + url});
    SocketSet set;
    std::vector<SOCKET> served;
    // The two clients may arrive in either order, so the loop serves whichever listener is ready
    // and notes it. The set lives outside the loop because it carries ready listeners over from
    // one call to the next.
    while (served.size() < 2) {
        const SOCKET listener = WaitForConnection(sockets, set, 20000);
        ASSERT_NE(listener, INVALID_SOCKET);
        const SOCKET s = AcceptSocket(listener, nullptr);
        std::vector<std::string> lines;
        ASSERT_TRUE(ReadHTTPHeaderLines(s, lines));
        send_string(s, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n");
        ShutdownAndDrainSocket(s);
        CloseSocket(s);
        served.push_back(listener);
    }
    // Each client reaches only the listener of its own address family, so the same listener twice
    // would mean that one address was not served.
    EXPECT_NE(served[0], served[1]);
    EXPECT_EQ(v4.Finish(), "ok\n");
    EXPECT_EQ(v6.Finish(), "ok\n");

    // The wildcard addresses: both families, or IPv4 only.
    std::vector<SOCKET> all;
    EXPECT_EQ(ListenOnAllAddresses(FreePort(), all), 2u);
    gIPv6Enabled = false;
    EXPECT_EQ(ListenOnAllAddresses(FreePort(), all), 1u);
    // A refused port still empties the vector, so the caller is not left with the listeners of the
    // call before.
    EXPECT_EQ(ListenOnAllAddresses(0, all), 0u);
    EXPECT_TRUE(all.empty());
    EXPECT_NE(LogText().find("Illegal service port 0"), std::string::npos);
    ListenOnAddresses(port, {}, sockets, nullptr);  // closes them
    EXPECT_TRUE(sockets.empty());

    // IPv6 off: IPv6 addresses are skipped; only a serviceable one warns.
    EXPECT_EQ(CreateListeningSocket(port, Address("::1")), INVALID_SOCKET);
    // The log is read before the next call, which does write the warning; read later, the check
    // that the loopback address gives no such warning would fail.
    std::string text = LogText();
    EXPECT_NE(text.find("IPv6 is disabled, skip listening on this address [::1]:" + std::to_string(port)),
              std::string::npos);
    EXPECT_EQ(text.find("IPv6 is disabled on a serviceable IPv6 address"), std::string::npos);
    EXPECT_EQ(CreateListeningSocket(port, Address("fd00::2")), INVALID_SOCKET);
    EXPECT_NE(LogText().find("IPv6 is disabled on a serviceable IPv6 address ([fd00::2]:"), std::string::npos);
}

TEST_F(SockUtil, TwoReadyListenersAreHandedOutOnTwoCalls) {
    Listener first;
    Listener second;
    const std::vector<SOCKET> sockets = {first.mSocket, second.mSocket};
    SOCKET clients[2];
    for (int i = 0; i < 2; ++i) {
        clients[i] = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        ASSERT_EQ(ConnectSocket(clients[i], Address("127.0.0.1", i == 0 ? first.mPort : second.mPort)), 0);
    }
    // Both connections must be waiting before the calls below, which use a timeout of 0 and would
    // miss one that arrived later.
    ASSERT_EQ(WaitSocketReadable(first.mSocket, 20000), 1);
    ASSERT_EQ(WaitSocketReadable(second.mSocket, 20000), 1);
    SocketSet set;
    EXPECT_EQ(WaitForConnection(sockets, set, 0), first.mSocket);
    EXPECT_TRUE(set.Contains(second.mSocket));  // kept for the next call
    // The first connection has not been accepted, so its listener is still ready. A fresh look at
    // the sockets would hand out the first again; taking the one left in the set gives the second
    // its turn.
    EXPECT_EQ(WaitForConnection(sockets, set, 0), second.mSocket);
    EXPECT_EQ(set.Count(), 0u);
    for (SOCKET c : clients) {
        CloseSocket(c);
    }
}

TEST_F(SockUtil, MacAddressesAsText) {
    SOCKADDR_STORAGE v6 = Address("fe80::211:22ff:fe33:4455");
    AsIPv6(&v6)->sin6_addr[8] = 0x02;
    std::string text = "stale";
    // The address is taken from the IPv6 interface part, 02 11 22 ff fe 33 44 55: the ff fe in the
    // middle is dropped and the 02 bit of the first byte is flipped, which gives 00 11 22 33 44
    // 55.
    ASSERT_TRUE(GetMACAddr(v6, text));
    EXPECT_EQ(text, "00:11:22:33:44:55");
    EXPECT_FALSE(GetMACAddr(Address("127.0.0.1"), text));  // loopback has no neighbour entry
    // A failure clears the text, so the address found before does not remain as a wrong answer.
    EXPECT_EQ(text, "");
    SOCKADDR_STORAGE other;
    // The address is left as constructed, with family 0, which is refused with its own log
    // message.
    EXPECT_FALSE(GetMACAddr(other, text));
    const std::string log = LogText();
    EXPECT_NE(log.find("GetMACAddr call failed, error = "), std::string::npos);
    EXPECT_NE(log.find("GetMACAddr invalid socket address family 0"), std::string::npos);
}

TEST_F(SockUtil, NbpNamesAreFilledButAppleTalkIsNotAvailableYet) {
    NBPNameRecord record;
    // The record is filled in although the registration itself fails, so its contents can be
    // checked after the false result.
    EXPECT_FALSE(RegisterNBPName(INVALID_SOCKET, "Laser Queue", "LaserWriter", "*", &record));
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    // Lengths leave out the terminating zero: 11 for "Laser Queue", 11 for "LaserWriter" and 1 for
    // "*".
    EXPECT_EQ(record.mObjectNameLength, 11);
    EXPECT_STREQ(record.mObjectName, "Laser Queue");
    EXPECT_EQ(record.mTypeNameLength, 11);
    EXPECT_EQ(record.mZoneNameLength, 1);
    EXPECT_STREQ(record.mZoneName, "*");
}

}  // namespace
