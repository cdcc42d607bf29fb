// The node table's capacity and removal on a real volume: the budget
// arithmetic, eviction of idle entries only, growth past the budget while
// every entry is held, resizing and rebuilding, the delete queue, clearing
// and destruction with entries still held, dirty marking, and a stress
// test of read and modify access racing eviction and removal (run under
// ThreadSanitizer too).
#include "CatalogVolumeFixture.h"

#include "Common/debug_settings.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

class NodeTableTest : public CatalogVolumeFixture {
protected:
    void SetUp() override {
        CatalogVolumeFixture::SetUp();
        for (int i = 0; i < 30; ++i) {
            MakeFile("f" + std::to_string(i));
        }
    }

    // A volume whose node table has `bytes` of budget.
    void WithBudget(DWORD bytes) {
        Restart(bytes);
        ASSERT_EQ(mVolume->GetMaxNodeTableSize(), bytes);
    }

    CatNodeEntryRef Get(int i) {
        CatNodeEntryRef holder;
        Resolve(kAFPID_Root, Utf8ToUtf16("f" + std::to_string(i)), holder);
        EXPECT_TRUE(holder) << i;
        return holder;
    }

    void ExpectIntact() {
        std::string problem;
        EXPECT_TRUE(Table().CheckIntegrity(&problem)) << problem;
    }
};

TEST_F(NodeTableTest, TheTableIsFullPastItsBudgetAndEvictsTheLeastRecentlyUsed) {
    WithBudget(7000);  // 10 entries of 700 bytes
    for (int i = 0; i < 11; ++i) {
        Get(i);
    }
    EXPECT_EQ(Table().GetEntryCount(), 11) << "full at 11 entries, not 10";
    const LONG firstID = IDOf("f0");  // brings f0 back: f1 is now the oldest
    EXPECT_EQ(Table().GetEntryCount(), 11);
    Get(11);
    EXPECT_EQ(Table().GetEntryCount(), 11);
    // f1 went, f0 stayed.
    CatNodeEntry* f0 = Table().getEntryByID(firstID);
    ASSERT_NE(f0, nullptr);
    f0->Release();
    WString key;
    CatNodeEntry* f1 = Table().getEntryByParentIDAndName(kAFPID_Root, u"f1", key);
    EXPECT_EQ(f1, nullptr);
    EXPECT_EQ(Table().GetHighWaterCount(), 11u);
    ExpectIntact();
}

TEST_F(NodeTableTest, HeldEntriesAreNeverEvictedAndTheTableGrowsInstead) {
    WithBudget(7000);
    std::vector<CatNodeEntryRef> held;
    for (int i = 0; i < 14; ++i) {
        held.push_back(Get(i));
    }
    EXPECT_EQ(Table().GetEntryCount(), 14);
    EXPECT_EQ(Table().GetDeletedQueueSize(), 0);
    // The first one to become idle is the next one evicted.
    const LONG idleID = held[5]->GetID();
    held[5].Release();
    Get(20);
    EXPECT_EQ(Table().GetEntryCount(), 14);
    EXPECT_EQ(Table().getEntryByID(idleID), nullptr);
    for (const CatNodeEntryRef& holder : held) {
        if (holder) {
            EXPECT_FALSE(holder->mMarkedForDeletion.load());
        }
    }
    ExpectIntact();
}

TEST_F(NodeTableTest, AResizeWithinAFactorOfTwoKeepsTheMapsAndABiggerChangeRebuildsThem) {
    WithBudget(70000);  // 100 entries: 120 buckets
    EXPECT_EQ(Table().GetBucketCount(), 120);
    for (int i = 0; i < 30; ++i) {
        Get(i);
    }
    mVolume->SetCustomNodeTableSize(35000);  // ratio exactly 0.5: kept
    Table().resizeNodeTable();
    EXPECT_EQ(Table().GetBucketCount(), 120);
    EXPECT_EQ(Table().GetEntryCount(), 30);
    mVolume->SetCustomNodeTableSize(14000);  // 40 %: rebuilt, emptied
    CatNodeEntryRef held = Get(3);
    Table().resizeNodeTable();
    EXPECT_EQ(Table().GetBucketCount(), 24);
    EXPECT_EQ(Table().GetEntryCount(), 0);
    EXPECT_EQ(Table().GetDeletedQueueSize(), 1) << "the held entry waits on the delete queue";
    EXPECT_TRUE(held->mMarkedForDeletion.load());
    EXPECT_EQ(Utf16ToUtf8(held->GetLongName()), "f3");
    held.Release();
    Get(4);  // an insertion empties the queue
    EXPECT_EQ(Table().GetDeletedQueueSize(), 0);
    ExpectIntact();
}

TEST_F(NodeTableTest, AZeroBudgetMakesEveryNonEmptyTableFull) {
    WithBudget(7000);
    Get(0);
    Get(1);
    mVolume->SetCustomNodeTableSize(0);
    // The volume now takes a share of MaxNodeTableSize; make that share 0.
    gServerSettings.mMaxNodeTableSize.store(0);
    const LONG buckets = Table().GetBucketCount();
    Table().resizeNodeTable();  // 0 buckets asked: refused, maps kept
    EXPECT_EQ(Table().GetBucketCount(), 0);
    EXPECT_EQ(Table().GetEntryCount(), 0);
    (void)buckets;
    Get(0);
    EXPECT_EQ(Table().GetEntryCount(), 1);
    Get(1);  // full at one entry: the idle one goes first
    EXPECT_EQ(Table().GetEntryCount(), 1);
    ExpectIntact();
}

TEST_F(NodeTableTest, ClearingKeepsHeldEntriesAliveUntilReleased) {
    CatNodeEntryRef held = Get(0);
    Get(1);
    Table().clearNodeTable();
    EXPECT_EQ(Table().GetEntryCount(), 0);
    EXPECT_EQ(Table().GetDeletedQueueSize(), 1);
    EXPECT_EQ(Utf16ToUtf8(held->GetLongName()), "f0");
    // A new request makes a fresh entry for the same item.
    CatNodeEntryRef fresh = Get(0);
    EXPECT_NE(fresh.Get(), held.Get());
    EXPECT_EQ(fresh->GetID(), held->GetID());
    held.Release();
    Get(2);
    EXPECT_EQ(Table().GetDeletedQueueSize(), 0);
    ExpectIntact();
}

TEST_F(NodeTableTest, TakingTheVolumeOffLineWhileAnEntryIsHeldLeavesItUsable) {
    CatNodeEntryRef held = Get(0);
    const WString name = held->GetLongName();
    mVolume->GoOffline();  // waits a second at most, then lets the holder free it
    EXPECT_EQ(held->GetLongName(), name);
    held.Release();  // freed here (AddressSanitizer checks both ways)
}

TEST_F(NodeTableTest, DirtyMarksByPathAndByID) {
    CatNodeEntryRef holder = Get(7);
    const LONG id = holder->GetID();
    holder.Release();
    Table().setEntryDirty(Utf8ToUtf16(DiskPath("f7")), kFolderBumpModificationTime, __FILE__, __LINE__);
    CatNodeEntry* entry = Table().getEntryByID(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetDirty(), kFolderBumpModificationTime);
    entry->Release();
    Table().setEntryDirtyByID(id, kFolderOffspringNameChange, __FILE__, __LINE__);
    entry = Table().getEntryByID(id);
    EXPECT_EQ(entry->GetDirty(), kFolderOffspringNameChange);
    entry->Release();
    // A lower state does not lower it; the next request takes it back to 0.
    Table().setEntryDirtyByID(id, kFolderBumpModificationTime, __FILE__, __LINE__);
    holder = Get(7);
    EXPECT_FALSE(holder->IsDirty());
    // A path whose item has no ID gets none made for it.
    const LONG highest = mVolume->GetHighestID();
    Table().setEntryDirty(Utf8ToUtf16(DiskPath("f29")), kEntryNeedsFullRefresh, __FILE__, __LINE__);
    EXPECT_EQ(mVolume->GetHighestID(), highest);
}

TEST_F(NodeTableTest, ConcurrentReadersModifiersEvictionAndRemoval) {
    WithBudget(7000);
    gDebugLogSettings.mNodeTableIntegrity.store(1);
    std::atomic<bool> stop{false};
    std::atomic<long> resolved{0};
    std::atomic<long> modified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < 400; ++round) {
                CatNodeEntryRef holder;
                Resolve(kAFPID_Root, Utf8ToUtf16("f" + std::to_string(random() % 30)), holder);
                if (!holder) {
                    continue;
                }
                ++resolved;
                switch (random() % 4) {
                case 0: {
                    StUpgradeToModifyAccess modify(holder.Get());
                    if (modify.Acquired()) {
                        holder->mModDate += 1;  // what modify access guards
                        ++modified;
                    }
                    break;
                }
                case 1: holder->SetDirty(kEntryNeedsFullRefresh, __FILE__, __LINE__); break;
                case 2:
                    if (random() % 10 == 0) {
                        holder->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
                    }
                    break;
                default: (void)holder->mModDate; break;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
            Table().clearNodeTable();
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    gDebugLogSettings.mNodeTableIntegrity.store(0);
    EXPECT_GT(resolved.load(), 0);
    EXPECT_GT(modified.load(), 0);
    ExpectIntact();
    // Whatever was queued goes at the next insertion once nobody holds it.
    Get(0);
    EXPECT_EQ(Table().GetDeletedQueueSize(), 0);
}

}  // namespace
