// A large LPR job over loopback into the spool, beside socat writing the
// same stream from a TCP connection to a file in the same folder: the
// time from the first byte of the data file to the server's
// acknowledgement of its closing 0 byte, against socat's time from the
// first byte to its exit. socat runs twice a round, with its own 8 KiB
// block and with a large one (--socat-block, 128 KiB unless given), so
// that the ratio does not lean on socat's small default. Rounds
// alternate which goes first; each ratio's lowest/median/highest is
// printed side by side.
//
//   lpr_spool_bench [--megabytes N] [--rounds N] [--socat-block BYTES]
#include "Service/print/tests/LprFixture.h"

#include "platform/process_memory.h"
#include "tests/support/RunProgram.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench/bench_log_levels.h"
#include "bench/bench_support.h"

namespace {

std::size_t gMegabytes = 500;
int gRounds = 5;
std::size_t gSocatBlock = 128 << 10;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends `total` bytes of the repeated block.
bool Stream(RawLprClient& client, std::size_t total) {
    const std::string block(1 << 20, 'x');
    for (std::size_t sent = 0; sent < total; sent += block.size()) {
        if (!client.Send(block.substr(0, std::min(block.size(), total - sent)))) {
            return false;
        }
    }
    return true;
}

class LprSpoolBench : public LprFixture {
protected:
    void SetUp() override {
        LprFixture::SetUp();
        UseServiceDefaultLogThresholds();
        UseServiceDebugClock();
        UseServerAllocatorSettings();  // as the service sets it at its start
    }
    // One job; the seconds of its data file.
    double LprRound(std::size_t bytes) {
        RawLprClient client(mPort);
        EXPECT_EQ(client.ReceiveJob("Raw"), 0);
        EXPECT_EQ(client.ControlFile("Hbench\nPbench\nldfA001bench\n"), 0);
        EXPECT_TRUE(client.Send("\x03" + std::to_string(bytes) + " dfA001bench\n"));
        EXPECT_EQ(client.Read(), 0);
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(Stream(client, bytes));
        // The data file ends with a 0 byte, which the server acknowledges
        // once it has the whole file.
        EXPECT_TRUE(client.Send(std::string(1, '\0')));
        EXPECT_EQ(client.Read(), 0);
        const double seconds = Seconds(start);
        client.CloseSending();
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_TRUE(WaitForJobs("Raw", 1));
        for (const auto& job : mQueues.TakeJobs("Raw")) {  // their spool files go with them
            UINT64 size = 0;
            EXPECT_EQ(job->GetSpoolFile()->File().GetSize(&size), ERROR_SUCCESS);
            EXPECT_EQ(size, bytes);
        }
        return seconds;
    }

    // socat from a connection to a file; the seconds until it has written
    // everything and ended.
    double SocatRound(std::size_t bytes, std::size_t block) {
        const WORD port = FreeTCPPort();
        const std::string file = TempPath("socat.out");
        // 0: socat's own block size.
        std::vector<std::string> command = {"socat", "-u"};
        if (block > 0) {
            command.insert(command.end(), {"-b", std::to_string(block)});
        }
        command.insert(command.end(), {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                       "OPEN:" + file + ",creat,trunc"});
        RunningProgram socat = StartProgram(command, ProgramOptions().Errors(eErrorOutput_Discard));
        std::unique_ptr<RawLprClient> client;
        EXPECT_TRUE(WaitForMemoryState([&] {
            client = std::make_unique<RawLprClient>(port);
            return client->Connected();
        }));
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(Stream(*client, bytes));
        client->CloseSending();
        std::string ignored;
        FinishProgram(socat, &ignored);
        const double seconds = Seconds(start);
        std::remove(file.c_str());
        return seconds;
    }
};

TEST_F(LprSpoolBench, LargeJobAgainstSocat) {
    if (!HaveProgram("socat")) {
        GTEST_SKIP() << "socat is not installed";
    }
    mQueues.Add("Raw");
    const std::size_t bytes = gMegabytes << 20;
    std::vector<double> lpr, socat, socatBig, ratio, ratioBig;
    for (int round = 0; round < gRounds; ++round) {
        // Alternating which goes first keeps the page cache's state fair.
        double l = 0, s = 0, b = 0;
        if (round % 2 == 0) {
            l = LprRound(bytes);
            s = SocatRound(bytes, 0);
            b = SocatRound(bytes, gSocatBlock);
        } else {
            b = SocatRound(bytes, gSocatBlock);
            s = SocatRound(bytes, 0);
            l = LprRound(bytes);
        }
        lpr.push_back(l);
        socat.push_back(s);
        socatBig.push_back(b);
        ratio.push_back(l / s);
        ratioBig.push_back(l / b);
        std::printf("round %d: lpr %.3f s, socat %.3f s (ratio %.2f), socat -b %zu %.3f s (ratio %.2f)\n", round + 1, l,
                    s, l / s, gSocatBlock, b, l / b);
    }
    std::printf("%zu MB job, %d rounds, min/median/max:\n", gMegabytes, gRounds);
    std::printf("  lpr %s s | socat %s s | socat -b %zu %s s\n", Triple(lpr).c_str(), Triple(socat).c_str(),
                gSocatBlock, Triple(socatBig).c_str());
    std::printf("  lpr/socat %s | lpr/socat -b %zu %s (target <= 1.25)\n", Triple(ratio).c_str(), gSocatBlock,
                Triple(ratioBig).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--megabytes") == 0) {
            gMegabytes = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--socat-block") == 0) {
            gSocatBlock = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            gRounds = std::atoi(argv[i + 1]);
        }
    }
    return RUN_ALL_TESTS();
}
