// The directory pool's bound without a server: a request at the bound waits
// for a return on the installed clock, gives up when its wait is over, and
// ends at once when the pool is quiesced.
#include "Service/security/DirectoryServices.h"

#include "Common/tests/LogFixture.h"
#include "Service/security/security_settings.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Connections that are made but never connected: the bound and the waits
// are the pool's own, whatever the connections would say to a server.
class UnconnectedPool : public DirectoryServicesConnectionPool {
protected:
    DWORD MakeConnection(std::unique_ptr<DirectoryServicesConnection>* connection) override {
        *connection = std::make_unique<DirectoryServicesConnection>(this);
        return kDS_Success;
    }
};

class DirectoryServicesPool : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        mClock.SetTickCount(1000);
        SetDirectoryServicesMaxConnections(1);
    }
    void TearDown() override {
        SetDirectoryServicesMaxConnections(kDefaultDirectoryServicesMaxConnections);
        LogFixture::TearDown();
    }
    ManualClock mClock;
    StInstalled<Clock> mClockInstalled{mClock};
};

TEST_F(DirectoryServicesPool, ARequestAtTheBoundWaitsItsTimeThenGetsNone) {
    UnconnectedPool pool;
    DirectoryServicesConnection* lent = pool.GetConnection(true);
    ASSERT_NE(lent, nullptr);

    DirectoryServicesConnection* waited = lent;
    std::thread waiter([&] { waited = pool.GetConnection(true); });
    // A wait that ends before its time is up is waited again.
    mClock.Tick(kDirectoryServicesPoolWait / 1000 - 1);
    mClock.SetTickCount(1000 + kDirectoryServicesPoolWait);
    mClock.WakeWaiters();
    waiter.join();
    EXPECT_EQ(waited, nullptr);
    EXPECT_EQ(pool.GetTotalCount(), 1u);
    EXPECT_NE(LogText().find("POOL EXHAUSTED - 1 connections lent and none returned in time"), std::string::npos);

    // Once returned, the one connection is lent again without a wait.
    EXPECT_EQ(pool.ReturnConnection(lent), kDS_Success);
    EXPECT_EQ(pool.GetConnection(true), lent);
    EXPECT_EQ(pool.ReturnConnection(lent), kDS_Success);
}

TEST_F(DirectoryServicesPool, QuiescingEndsTheWaitAndDeletesReturnedConnections) {
    UnconnectedPool pool;
    DirectoryServicesConnection* lent = pool.GetConnection(true);
    ASSERT_NE(lent, nullptr);
    DirectoryServicesConnection* waited = lent;
    std::thread waiter([&] { waited = pool.GetConnection(true); });
    mClock.Tick(1);  // the waiter is waiting
    pool.Quiesce();
    waiter.join();
    EXPECT_EQ(waited, nullptr);
    EXPECT_EQ(pool.ReturnConnection(lent), kDS_Success);
    EXPECT_EQ(pool.GetAvailableCount(), 0u);
    EXPECT_EQ(pool.GetTotalCount(), 0u);
}

}  // namespace
