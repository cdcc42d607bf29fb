// Cached directory listings: a 1,000-item folder read in windows of 40 (the
// worker stays one window ahead and waits), a change during the listing,
// the client's time-out and the eviction of idle listings, with an
// injected clock where time matters.
#include "NodeOpsFixture.h"

#include "Service/catalog/directory_enumeration.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Wait.h"

#include <fcntl.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

class ConcurrentEnumeration : public NodeOpsFixture {
protected:
    void SetUp() override {
        NodeOpsFixture::SetUp();
        MakeFolder("Big");
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::open(DiskPath("Big/item" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    void TearDown() override {
        FreeDirectoryEnumerationsAtShutdown();
        SetMaxCachedEnumerations(kMaxCachedEnumerations);
        NodeOpsFixture::TearDown();
    }

    doEnumerationInfo Request(const std::string& folder, DWORD start, DWORD count, const catalog_session* session) {
        CatNodeEntryRef holder;
        Resolve(kAFPID_Root, AFPPath(folder), holder);
        doEnumerationInfo request;
        request.mSession = session;
        request.mVolume = mVolume.get();
        request.mFolderIndex = holder ? holder->GetFileIndex() : 0xDEAD;
        request.mOffspringCount = holder ? holder->GetOffspringCount(INVALID_HANDLE_VALUE) : 0;
        request.mStartIndex = start;
        request.mRequestedCount = count;
        return request;
    }

    // Waits (without a timer) until the worker has listed `count` entries.
    static bool CountReaches(DirectoryEnumeration& enumeration, DWORD count) {
        const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
        while (enumeration.GetEnumerationCount() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return enumeration.GetEnumerationCount() >= count;
    }

    TestSession mSession{true};
};

TEST_F(ConcurrentEnumeration, WindowsOfAThousandItemFolder) {
    std::set<WString> seen;
    std::shared_ptr<DirectoryEnumeration> first;
    for (DWORD start = 1; start <= 1000; start += 40) {
        AFPResult result = 1;
        auto enumeration = DirectoryEnumeration::GetDirectoryEnumeration(Request("Big", start, 40, &mSession), &result);
        ASSERT_EQ(result, afpNoErr);
        if (first == nullptr) {
            first = enumeration;
        }
        EXPECT_EQ(enumeration, first) << "the same listing answers every window";
        const DWORD available = enumeration->WaitForEnoughEntries(start, 40);
        ASSERT_GE(available, std::min<DWORD>(start + 39, 1000)) << start;
        for (DWORD i = start; i < start + 40 && i <= available; ++i) {
            WString name;
            ASSERT_TRUE(enumeration->getEntry(i, &name));
            seen.insert(name);
        }
        if (start == 1) {
            // One window ahead of the client, the worker waits.
            ASSERT_TRUE(CountReaches(*enumeration, 81));
            EXPECT_LE(enumeration->GetEnumerationCount(), 81u);
            EXPECT_FALSE(enumeration->IsInitialEnumerationComplete());
        }
        enumeration->ClientDoneEnumerating();
    }
    EXPECT_EQ(seen.size(), 1000u);
    first->WaitForInitialEnumerationComplete();
    EXPECT_EQ(first->GetThreadExitState(), eThreadExit_Success);
    EXPECT_FALSE(first->IsEnumerationDirty());
}

TEST_F(ConcurrentEnumeration, AChangeDuringTheListingBuildsANewOne) {
    AFPResult result = 1;
    auto old = DirectoryEnumeration::GetDirectoryEnumeration(Request("Big", 1, 40, &mSession), &result);
    ASSERT_TRUE(old);
    old->WaitForEnoughEntries(1, 40);
    old->ClientDoneEnumerating();
    // The catalog learns that the folder changed (a file was created in it).
    MakeFile("Big/new item");
    {
        CatNodeEntryRef folder;
        Resolve(kAFPID_Root, AFPPath("Big"), folder);
        folder->SetOffspringCountDirty();
    }
    old->WaitForInitialEnumerationComplete();
    EXPECT_TRUE(old->IsEnumerationDirty());
    EXPECT_EQ(old->GetThreadExitState(), eThreadExit_Aborted);

    // The next request (already past the first window) gets a fresh listing
    // that holds the new item.
    auto fresh = DirectoryEnumeration::GetDirectoryEnumeration(Request("Big", 41, 40, &mSession), &result);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_GE(fresh->WaitForEnoughEntries(41, 40), 80u);
    fresh->ClientDoneEnumerating();
    bool found = false;
    for (DWORD start = 81; start <= 1001; start += 40) {
        fresh->WaitForEnoughEntries(start, 40);
        fresh->ClientDoneEnumerating();
    }
    for (DWORD i = 1; i <= fresh->GetEnumerationCount(); ++i) {
        WString name;
        fresh->getEntry(i, &name);
        found = found || name == u"new item";
    }
    EXPECT_EQ(fresh->GetEnumerationCount(), 1001u);
    EXPECT_TRUE(found);
}

TEST_F(ConcurrentEnumeration, AClientThatStopsAskingTimesOut) {
    ManualClock clock;
    clock.SetTickCount(1000);
    StInstalled<Clock> installed(clock);
    AFPResult result = 1;
    auto enumeration = DirectoryEnumeration::GetDirectoryEnumeration(Request("Big", 1, 40, &mSession), &result);
    ASSERT_TRUE(enumeration);
    enumeration->WaitForEnoughEntries(1, 40);
    enumeration->ClientDoneEnumerating();
    // Time passes until the worker's wait for a request runs out (a tick may
    // first meet the wait that the client's "done" woke).
    std::atomic<bool> tickerDone{false};
    std::thread ticker([&] {
        while (!enumeration->IsInitialEnumerationComplete()) {
            clock.Tick(181);
        }
        tickerDone = true;
    });
    enumeration->WaitForInitialEnumerationComplete();
    Event done(eEventReset_Manual, true);
    while (!tickerDone) {
        clock.WaitFor(done, 0);  // lets a last tick return: nobody else waits
        std::this_thread::yield();
    }
    ticker.join();
    EXPECT_EQ(enumeration->GetThreadExitState(), eThreadExit_ClientTimedOut);
    EXPECT_TRUE(enumeration->IsEnumerationDirty());
    EXPECT_LT(enumeration->GetEnumerationCount(), 1000u);
    auto next = DirectoryEnumeration::GetDirectoryEnumeration(Request("Big", 41, 40, &mSession), &result);
    EXPECT_NE(next, enumeration);
    next->ClientDoneEnumerating();
    // The new listing's worker reads this test's clock: end it while the
    // clock is still installed.
    FreeDirectoryEnumerationsAtShutdown();
}

TEST_F(ConcurrentEnumeration, IdleListingsAreEvictedLeastRecentlyUsedFirst) {
    SetMaxCachedEnumerations(2);
    for (const char* name : {"A", "B", "C"}) {
        MakeFolder(name);
        MakeFile(std::string(name) + "/x");
    }
    AFPResult result = 1;
    auto list = [&](const char* folder) {
        auto enumeration = DirectoryEnumeration::GetDirectoryEnumeration(Request(folder, 1, 40, &mSession), &result);
        enumeration->WaitForEnoughEntries(1, 40);
        enumeration->WaitForInitialEnumerationComplete();
        enumeration->ClientDoneEnumerating();
        return enumeration;
    };
    auto a = list("A");
    auto b = list("B");
    EXPECT_EQ(GetCachedEnumerationCount(), 2u);
    EXPECT_EQ(list("A"), a);  // A is now the most recently used
    list("C");
    EXPECT_EQ(GetCachedEnumerationCount(), 2u);
    EXPECT_EQ(list("A"), a);
    EXPECT_NE(list("B"), b);  // B was evicted
}

TEST_F(ConcurrentEnumeration, CapacityAndMissingFolders) {
    AFPResult result = 1;
    doEnumerationInfo request = Request("Big", 1, 2000, &mSession);
    request.mOffspringCount = 10;  // the folder grew since its count was known
    auto enumeration = DirectoryEnumeration::GetDirectoryEnumeration(request, &result);
    EXPECT_EQ(enumeration->WaitForEnoughEntries(1, 2000), 10u);
    enumeration->ClientDoneEnumerating();

    auto missing = DirectoryEnumeration::GetDirectoryEnumeration(Request("nothing", 1, 40, &mSession), &result);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->WaitForEnoughEntries(1, 40), 0u);
    EXPECT_EQ(missing->GetThreadExitState(), eThreadExit_FolderDidNotExistAtCreation);
    EXPECT_TRUE(missing->IsEnumerationDirty());
    WString name;
    EXPECT_FALSE(missing->getEntry(1, &name));
    missing->ClientDoneEnumerating();
}

}  // namespace
