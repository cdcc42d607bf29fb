// A fork read as the AFP server runs it (planned, then read into the
// reply's buffer) that the file system holds: closing the fork from
// another thread waits for it, and the read gives its bytes.
#include "NodeOpsFixture.h"

#include "Service/catalog/afp_fork.h"
#include "platform/linux/sys_calls.h"
#include "platform/sync.h"
#include "tests/support/Wait.h"

#include <thread>

namespace {

constexpr DWORD kWaitMs = 30000;

// Reads wait at the gate while it is shut.
class GatedReads : public SysCalls {
public:
    ssize_t PRead(int fd, void* buffer, std::size_t count, off_t offset) override {
        if (mGateShut) {
            mAtGate.Set();
            mGate.Wait(kWaitMs);
        }
        return SysCalls::PRead(fd, buffer, count, offset);
    }

    std::atomic<bool> mGateShut{false};
    Event mAtGate;
    Event mGate;

private:
    StInstalled<SysCalls> mInstalled{*this};
};

class ForkReadInFlightTest : public NodeOpsFixture {
protected:
    void SetUp() override {
        NodeOpsFixture::SetUp();
        InitializeForks(kDefaultServerQuantum);
        MakeFile("data", "line one\rline two\rend");
    }
    TestSession mSession{true};
};

TEST_F(ForkReadInFlightTest, ConcurrentCloseWaitsForAReadHeldInTheFileSystem) {
    AFPResult result = 1;
    auto fork =
        afp_fork::open_fork(&mSession, mVolume.get(), kAFPID_Root, AFPPath("data"), false, kForkAccess_Read, &result);
    ASSERT_TRUE(fork);
    fork_read_plan plan;
    ASSERT_EQ(fork->PlanRead(0, 8, &plan), afpNoErr);
    ASSERT_EQ(plan.mCount, 8u);

    GatedReads sys;
    sys.mGateShut = true;
    std::vector<BYTE> buffer(plan.mCount);
    DWORD replyCount = 0;
    AFPResult readResult = 1;
    std::thread reader([&] { readResult = fork->ReadInto(plan, 0, 0, buffer.data(), &replyCount); });
    const bool held = sys.mAtGate.Wait(kWaitMs) == WAIT_OBJECT_0;
    std::thread closer([&] { fork->Close(); });
    const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    while (held && !fork->IsClosing() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // The closer waits while the read is held.
    const bool closerWaited = fork->IsClosing() && !fork->IsClosed();
    sys.mGate.Set();
    reader.join();
    closer.join();
    EXPECT_TRUE(held);
    EXPECT_TRUE(closerWaited);
    EXPECT_TRUE(fork->IsClosed());
    EXPECT_EQ(readResult, afpNoErr);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + replyCount), "line one");
}

}  // namespace
