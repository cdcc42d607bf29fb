// A queue printing to CUPS while the spooler stops taking the document
// part way (a relay in front of a scratch cupsd holds the connection):
// through the queue commands of the administration pipe the waiting jobs
// can still be listed, suspended, resumed, moved and deleted; cancelling
// the current job ends its transfer at once and cancels its CUPS job, and
// the next job prints meanwhile.
#include "Service/print/tests/AdminPipeWire.h"
#include "Service/print/tests/CupsFixture.h"
#include "Service/print/tests/PrintFixture.h"
#include "Service/print/tests/StallingRelay.h"

#include "Service/print/tempfile.h"
#include "Service/print/vessik_queue.h"

#include <cstdlib>

namespace {

constexpr DWORD kWaitMs = 60000;
constexpr std::size_t kStallAfterBytes = 1 << 20;

class PrintQueueStallTest : public PrintFixture {
protected:
    void SetUp() override {
        if (!PathExists(kCupsd)) {
            GTEST_SKIP() << "cupsd is not installed (package cups-daemon)";
        }
        PrintFixture::SetUp();
        SetDebugThreshold(eDebugCategory_VessikQueue, eDebugLevel_Debug);
        SetDebugThreshold(eDebugCategory_WinSpool, eDebugLevel_Debug);
        std::string why;
        ASSERT_TRUE(mCups.Start(std::string(getenv("QVNT_ROOT")) + "/cups", "Raw", mSink.Port(), &why)) << why;
        const std::string server = mCups.Server();
        mRelay = std::make_unique<StallingRelay>(std::stoi(server.substr(server.rfind(':') + 1)), kStallAfterBytes);
        setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(mRelay->Port())).c_str(), 1);
        ASSERT_TRUE(vessik_queue::LoadQueuesFromRegistry());
    }
    void TearDown() override {
        vessik_queue::StopAllQueues();
        unsetenv("CUPS_SERVER");
        mRelay.reset();
        PrintFixture::TearDown();
    }

    vessik_queue* CupsQueue() {
        QueueDefinition d;
        d.mName = u"Laser";
        d.mHasOutput = true;
        d.mOutput = u"Send to Windows Print Queue";
        d.mConfig = u"<printer>Raw</printer>";
        vessik_queue* queue = vessik_queue::CreateAndInitializeQueue(false, d);
        EXPECT_TRUE(queue->WaitForReload(kWaitMs));
        return queue;
    }

    std::unique_ptr<vessik_job> Job(vessik_queue* queue, const std::string& user, const std::string& data) {
        std::unique_ptr<SpoolFile> file = CreateLPRSpoolFile(kFileAccessWrite, &queue->GetName());
        EXPECT_TRUE(file != nullptr);
        DWORD written = 0;
        EXPECT_EQ(file->File().WriteAtFilePointer(data.data(), static_cast<DWORD>(data.size()), &written),
                  ERROR_SUCCESS);
        SOCKADDR_STORAGE address{};
        ParseSocketAddress("192.0.2.7", 721, &address);
        return std::make_unique<vessik_job>(std::move(file), "P" + user + "\nJ" + user + "'s job\n", "dfA001",
                                            address, "", false);
    }

    std::string CupsJobs(const char* which) {
        std::string output;
        mCups.Run({"lpstat", "-h", mCups.Server(), "-W", which, "-o", "Raw"}, &output);
        return output;
    }

    SinkListener mSink;
    RawQueueCupsd mCups;
    std::unique_ptr<StallingRelay> mRelay;
};

}  // namespace

TEST_F(PrintQueueStallTest, JobControlWorksAndACancelEndsTheTransferWhileTheSpoolerStalls) {
    vessik_job::SetNextJobIDForTesting(40);
    vessik_queue* queue = CupsQueue();
    const std::string big(8 << 20, 'x');
    const std::string second = "%!PS\n(bob) show\n";
    const std::string third = "%!PS\n(carl) show\n";
    queue->AddJob(Job(queue, "anna", big));
    queue->AddJob(Job(queue, "bob", second));
    queue->AddJob(Job(queue, "carl", third));
    ASSERT_TRUE(WaitForMemoryState([&] { return mRelay->Stalled(); })) << mCups.ErrorLog();
    ASSERT_EQ(queue->GetCurrentJobID(), 40u);

    // The waiting jobs answer job control while the current one is held;
    // the held one is in the status, not in the list.
    const Wire laser = Wire().S("Laser");
    const std::string status = Command(77, laser).mReply;
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0], '\0') << "not suspended";
    EXPECT_NE(status.find(std::string(Wire().U32(40))), std::string::npos);
    EXPECT_EQ(Command(83, Wire(laser).U32(41)).mReply, "");               // suspend bob's
    EXPECT_EQ(Command(85, Wire(laser).U32(42).U8(1).U8(1)).mReply, "");  // carl's to the front
    EXPECT_EQ(queue->GetJobIDs(), (std::vector<DWORD>{42, 41}));
    const std::string list = Command(80, laser).mReply;
    EXPECT_EQ(list.substr(0, 8), std::string(Wire().U32(0).U32(42)));
    EXPECT_NE(list.find(std::string(Wire().S("Suspended"))), std::string::npos);
    EXPECT_EQ(list.substr(list.size() - 4), std::string(Wire().U32(0x0FFFFFFF)));
    EXPECT_EQ(Command(82, Wire(laser).U32(42)).mReply, "");  // delete carl's
    EXPECT_EQ(Command(84, Wire(laser).U32(41)).mReply, "");  // resume bob's
    EXPECT_EQ(queue->GetJobIDs(), std::vector<DWORD>{41});
    EXPECT_EQ(queue->GetCurrentJobID(), 40u);

    // The cancel ends the held transfer: the next job prints through a new
    // connection while the held one is still held.
    EXPECT_EQ(Command(81, Wire(laser).U32(40)).mReply, "");
    ASSERT_TRUE(WaitForMemoryState([&] { return !mSink.Documents().empty(); })) << mCups.ErrorLog();
    EXPECT_TRUE(mRelay->Stalled());
    mRelay->Release();
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    EXPECT_TRUE(queue->GetJobIDs().empty());
    EXPECT_EQ(mSink.Documents(), std::vector<std::string>{second});
    // The cancelled document's CUPS job was cancelled, never printed.
    ASSERT_TRUE(WaitForMemoryState([&] { return CupsJobs("not-completed").empty(); })) << CupsJobs("all");
    EXPECT_EQ(mSink.Documents().size(), 1u);
}

TEST_F(PrintQueueStallTest, StoppingTheQueuesEndsAHeldTransfer) {
    vessik_queue* queue = CupsQueue();
    queue->AddJob(Job(queue, "anna", std::string(8 << 20, 'x')));
    ASSERT_TRUE(WaitForMemoryState([&] { return mRelay->Stalled(); })) << mCups.ErrorLog();
    vessik_queue::StopAllQueues();  // returns: the held transfer ended
    EXPECT_TRUE(mSink.Documents().empty());
}
