// The latency of an established session during a flood of wrong-password
// logins. Each round opens a session with a volume open, then 600 (by
// default) connections each send a cleartext FPLogin with a bad password
// (PAM's failure delay on, as pam_unix has it), spread over --users names
// (the first a real account, the rest unknown), while the session sends
// FPGetVolParms one after another for --seconds; the flood's connections
// hang up at the round's end. The report gives that session's 99th
// percentile and median latency in milliseconds as min/median/max over the
// rounds. Target: p99 under 100 ms.
//
//   login_flood_bench [--rounds N] [--logins N] [--users N] [--seconds S]
//
// Needs root (a test account, PAM reading the shadow file). Built with the
// tests and the benchmarks on; run it from a Release build.
#include "Service/afp/login/login_backoff.h"
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "bench/bench_log_levels.h"
#include "bench/bench_support.h"
#include "platform/logon.h"
#include "platform/process_memory.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using namespace afptest;
using Clock = std::chrono::steady_clock;

int gRounds = 5;
int gLogins = 600;
int gUsers = 1;
int gSeconds = 10;

Bytes DSICommandPacket(std::uint16_t requestID, const Bytes& afp) {
    Bytes packet{0, dsi::kCommand};
    PutU16(packet, requestID);
    PutU32(packet, 0);
    PutU32(packet, static_cast<std::uint32_t>(afp.size()));
    PutU32(packet, 0);
    Append(packet, afp);
    return packet;
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
    return values[at];
}

class LoginFloodBench : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        UseServiceDefaultLogThresholds();
        UseServiceDebugClock();
        UseServerAllocatorSettings();  // as the service sets it at its start
        std::ofstream(mPAM.Path() + "/qvnt-login-flood-bench") << "auth required pam_unix.so\n"
                                                                  "account required pam_unix.so\n";
        SetLogonPAMService("qvnt-login-flood-bench", mPAM.Path());
    }
    void TearDown() override {
        SetLogonPAMService("quorvant", "");
        VolumeSessionFixture::TearDown();
    }
    TempRoot mPAM;
};

TEST_F(LoginFloodBench, EstablishedSessionLatencyDuringALoginFlood) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root (a test account, PAM reading the shadow file)";
    }
    TestUser user("qvbench", "right-pw");
    ASSERT_TRUE(user.Made()) << user.Error();
    std::unique_ptr<dsi::Client> working = OpenVolume();
    Bytes volParms{kGetVolParms, 0};
    PutU16(volParms, mVolumeID);
    PutU16(volParms, 0x0001);

    std::vector<double> p99s;
    std::vector<double> medians;
    for (int round = 0; round < gRounds; ++round) {
        loginbackoff::Reset();  // each round meets the back-off afresh
        std::vector<std::unique_ptr<dsi::Client>> flood(static_cast<std::size_t>(gLogins));
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        constexpr int kThreads = 6;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&, t] {
                for (int i = t; i < gLogins && !stop.load(); i += kThreads) {
                    const std::string name = i % gUsers == 0 ? user.Name() : "qvnouser" + std::to_string(i % gUsers);
                    auto client = std::make_unique<dsi::Client>();
                    if (client->Connect("127.0.0.1", mPort) && client->OpenSession().has_value()) {
                        client->SendBytes(DSICommandPacket(
                            100, dsi::LoginRequest("AFP3.2", "Cleartxt Passwrd", name, dsi::CleartextPassword("bad"))));
                    }
                    flood[static_cast<std::size_t>(i)] = std::move(client);
                }
            });
        }
        std::vector<double> latencies;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(gSeconds);
        while (Clock::now() < end) {
            const Clock::time_point start = Clock::now();
            std::optional<Packet> reply = working->Command(volParms);
            ASSERT_TRUE(reply.has_value() && reply->mErrorCode == kNoErr);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        stop = true;
        for (std::thread& sender : senders) {
            sender.join();
        }
        flood.clear();
        p99s.push_back(Percentile(latencies, 0.99));
        medians.push_back(Percentile(latencies, 0.5));
        std::printf("round %d: %zu requests, p99 %.2f ms, median %.3f ms\n", round + 1, latencies.size(), p99s.back(),
                    medians.back());
    }
    std::printf("FPGetVolParms during %d bad logins over %d name(s): p99 %s ms, median %s ms (min/median/max of %d "
                "rounds)\n",
                gLogins, gUsers, Triple(p99s).c_str(), Triple(medians).c_str(), gRounds);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--rounds") {
            gRounds = value;
        } else if (option == "--logins") {
            gLogins = value;
        } else if (option == "--users") {
            gUsers = value;
        } else if (option == "--seconds") {
            gSeconds = value;
        } else {
            std::fprintf(stderr, "usage: login_flood_bench [--rounds N] [--logins N] [--users N] [--seconds S]\n");
            return 2;
        }
    }
    AFPTestPool::sShards = 0;  // one per processor
    return RUN_ALL_TESTS();
}
