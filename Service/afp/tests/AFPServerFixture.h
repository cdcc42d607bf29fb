// An AFP file server in the test's process: sockets started as the service
// starts them, a fresh root with an open debug log, a small file thread pool (two shards) and a timing wheel with a
// short tick, host facts of the test's own (server name, addresses,
// quantum), and the server started on a free port with IPv4 and IPv6.
// Clients connect over loopback with the DSI client of tests/support.
//
// Settings are the server's variables: a test changes them before
// StartServer (or at any time for the ones read on each use).
#pragma once

#include "tests/support/FreePort.h"

#include "Common/TimingWheel.h"
#include "Common/debug_log.h"
#include "Common/debug_settings.h"
#include "Common/tests/LogFixture.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_session.h"
#include "Service/afp/afp_server_services.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "Service/runtime/runtime_settings.h"
#include "platform/socket.h"
#include "tests/support/FreePort.h"
#include "tests/support/DSIClient.h"
#include "tests/support/Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

class AFPTestPool : public CThreadPool {
public:
    // Two shards for the tests; a benchmark gives the server one per CPU,
    // as the service has.
    static inline DWORD sShards = 2;

protected:
    void Configure() override {
        mShards = sShards;
        mInitialThreads = 8;
        mMinThreadsAllowed = 8;
        mMaxThreadsAllowed = 32;
        mQuietSeconds = 60;
        mLifeguardPeriodSeconds = 1;
        mGrowStep = 4;
        mGrowStepHigh = 8;
        mGrowBusyPercent = 60;
        mGrowBusyPercentHigh = 90;
        mShrinkDelayPeriods = 1000;
        mShrinkQuietPercent = 100;
    }
    void PublishStatistics(DWORD*, DWORD*, DWORD*, DWORD*) override {}
};

class TestAFPHostFacts : public AFPHostFacts {
public:
    DWORD GetServerQuantum() override { return mQuantum; }
    std::string GetServerTypeString() override { return mMachineType; }
    void GetServerSignature(BYTE signature[16]) override { std::memcpy(signature, mSignature, 16); }
    bool IsServiceStopping() override { return mStopping.load(); }
    void ReportStopPending(DWORD) override {}
    WString GetServerName() override { return mServerName; }
    std::vector<DWORD> GetServiceIPAddresses() override {
        return {0x7F000001};  // 127.0.0.1, in host order as the service keeps it
    }
    std::vector<SocketAddressIPv6> GetServiceIPv6Addresses() override {
        SocketAddressIPv6 address;
        address.mAddress[15] = 1;
        return {address};
    }
    std::vector<SocketAddressRecord> GetServiceIPAgnosticAddresses() override { return {}; }
    bool GetStartFileServerAtStartup() override { return mStartAtStartup; }
    bool IsClustered() override { return false; }
    void RefreshRegistry() override {}

    DWORD mQuantum = 65536;
    std::string mMachineType = "Test Machine (Quorvant 6.0)";
    BYTE mSignature[16] = {0x51, 0x56, 0x4E, 0x54, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::atomic<bool> mStopping{false};
    WString mServerName = u"Test Server";
    bool mStartAtStartup = true;
};

class AFPServerFixture : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        for (DWORD category : {eDebugCategory_AfpSession, eDebugCategory_SessionLifeCycle, eDebugCategory_AfpCommands}) {
            SetDebugThreshold(category, eDebugLevel_Debug);
        }
        // As the service starts its sockets.
        ASSERT_EQ(WSAStartup(MakeWinSockVersion(2, 2)), 0);
        ResetServerSettingsToDefaults();
        gIPv6Enabled = true;
        gServerSettings.mAFPTCPPort = FreeTCPPort();
        mPool = std::make_unique<AFPTestPool>();
        ASSERT_TRUE(mPool->Initialize());
        CThreadPool::sMasterThreadPool = mPool.get();
        mWheel = std::make_unique<CTimingWheel>(100, mPool.get());
        ASSERT_TRUE(mWheel->Start());
        gTimingWheel = mWheel.get();
        mInstalledFacts = std::make_unique<StInstalled<AFPHostFacts>>(mFacts);
        mInstalledCurrentSession = std::make_unique<StInstalled<CurrentSessionLookup>>(mCurrentSession);
    }

    void TearDown() override {
        if (HasFailure()) {
            // The server's side of a failure that shows only on a loaded
            // machine: the end of its log.
            const std::string log = LogText();
            constexpr std::size_t kTail = 64 * 1024;
            const std::size_t from = log.size() > kTail ? log.size() - kTail : 0;
            std::fprintf(stderr, "---- the end of the server's log ----\n%s\n---- (end) ----\n", log.c_str() + from);
        }
        StopServer();
        if (mWheel) {
            mWheel->Stop();
            gTimingWheel = nullptr;
            mWheel.reset();
        }
        if (mPool) {
            mPool->Shutdown();
            CThreadPool::sMasterThreadPool = nullptr;
            mPool.reset();
        }
        mInstalledCurrentSession.reset();
        mInstalledFacts.reset();
        LogFixture::TearDown();
    }

    void StartServer() {
        ASSERT_TRUE(afp_session::InitializeAFPServer());
        mStarted = true;
        ASSERT_EQ(afp_session::GetFileServerState(nullptr), kFileServer_Running);
        mPort = static_cast<std::uint16_t>(GetAFPTCPPort());
    }

    void StopServer() {
        if (mStarted) {
            mFacts.mStopping = true;
            afp_session::shutdown();
            mStarted = false;
        }
    }

    // A client connected to the server over IPv4 (or the address given).
    std::unique_ptr<dsi::Client> Connect(const std::string& address = "127.0.0.1") {
        auto client = std::make_unique<dsi::Client>();
        EXPECT_TRUE(client->Connect(address, mPort)) << "connect to " << address << " port " << mPort;
        return client;
    }

    // Connected and DSIOpenSession done.
    std::unique_ptr<dsi::Client> OpenSession() {
        std::unique_ptr<dsi::Client> client = Connect();
        std::optional<dsi::Packet> reply = client->OpenSession();
        EXPECT_TRUE(reply.has_value());
        return client;
    }

    // Marks every session on the list logged in, without a user (tests of
    // the gate and the commands behind it that need no account; the logins
    // themselves are tested with their own commands).
    static void MarkAllSessionsLoggedIn() {
        SessionList& list = GetSessionList();
        EnterCriticalSection(&list.mLock);
        ForEachSession(list, [](afp_session* session) {
            if (!session->Login().IsLoggedIn()) {
                session->MarkLoggedIn();
            }
        });
        LeaveCriticalSection(&list.mLock);
    }

    static bool LogHas(const std::string& text) { return LogText().find(text) != std::string::npos; }

    TestAFPHostFacts mFacts;
    std::unique_ptr<StInstalled<AFPHostFacts>> mInstalledFacts;
    AFPCurrentSession mCurrentSession;
    std::unique_ptr<StInstalled<CurrentSessionLookup>> mInstalledCurrentSession;
    std::unique_ptr<AFPTestPool> mPool;
    std::unique_ptr<CTimingWheel> mWheel;
    std::uint16_t mPort = 0;
    bool mStarted = false;
};
