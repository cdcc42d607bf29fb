// The volume's timers (modification-date flush, root permission monitor),
// the per-volume notification buffer size, the tracking of change buffers,
// the backup date of the root and the reconnect window.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include "Service/catalog/CatNodeEntry.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/volumes/notification_tracker.h"
#include "Service/volumes/volume_hooks.h"
#include "Service/volumes/volume_timers.h"
#include "tests/support/ManualClock.h"

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace {

// Timers the test fires itself.
class ManualTimers final : public VolumeTimerSource {
public:
    struct Slot {
        VolumeTimerCallback callback = nullptr;
        void* data = nullptr;
        UINT64 primedMs = 0;  // 0: not primed
        bool deleted = false;
    };
    class Timer final : public VolumeTimer {
    public:
        Timer(ManualTimers& owner, std::size_t slot) : mOwner(owner), mSlot(slot) {}
        ~Timer() override {
            std::lock_guard<std::mutex> lock(mOwner.mLock);
            mOwner.mSlots[mSlot].deleted = true;
        }
        void PrimeFromNow(UINT64 ms) override {
            std::lock_guard<std::mutex> lock(mOwner.mLock);
            mOwner.mSlots[mSlot].primedMs = ms;
        }

    private:
        ManualTimers& mOwner;
        std::size_t mSlot;
    };

    std::unique_ptr<VolumeTimer> MakeTimer(VolumeTimerCallback callback, void* data) override {
        std::lock_guard<std::mutex> lock(mLock);
        mSlots.push_back({callback, data, 0, false});
        return std::make_unique<Timer>(*this, mSlots.size() - 1);
    }
    // Fires timer `n` (0: modification date, 1: permission monitor) once.
    void Fire(std::size_t n) {
        Slot slot;
        {
            std::lock_guard<std::mutex> lock(mLock);
            slot = mSlots.at(n);
            mSlots[n].primedMs = 0;
        }
        ASSERT_FALSE(slot.deleted);
        slot.callback(slot.data);
    }
    Slot Get(std::size_t n) {
        std::lock_guard<std::mutex> lock(mLock);
        return mSlots.at(n);
    }

private:
    std::mutex mLock;
    std::vector<Slot> mSlots;
};

class VolumeTimersTest : public VolumeServiceFixture {
protected:
    void SetUp() override {
        VolumeServiceFixture::SetUp();
        mClock.SetTickCount(1000000);
    }
    ManualClock mClock;
    StInstalled<Clock> mClockInstalled{mClock};
    ManualTimers mTimers;
    StInstalled<VolumeTimerSource> mTimersInstalled{mTimers};
};

// The root, clean, once the change monitor has passed on what the
// bring-up itself wrote to the root (it can arrive late on a loaded
// machine and would raise the root's dirty state past what a test
// looks for). Changes come in order, so a folder made now and seen as
// the root's only change says that nothing older is still on its way.
[[nodiscard]] bool TakeRootOnceBringUpChangesAreIn(afp_volume* volume, const std::string& folder,
                                                   CatNodeEntryRef& root) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        root.Release();
        if (!volume->GetRootEntry(root)) {
            return false;
        }
        if (root->GetDirty() != kNotDirty) {
            continue;  // something arrived between the look-up and now
        }
        const std::string marker = folder + "/settled-" + std::to_string(attempt);
        if (::mkdir(marker.c_str(), 0755) != 0 ||
            !WaitForMemoryState([&root] { return root->GetDirty() != kNotDirty; })) {
            return false;
        }
        if (root->GetDirty() != kFolderOffspringCreatedFileOrDirectoryNotification) {
            continue;  // an older change came with it; the marker may still be on its way
        }
        root.Release();
        if (volume->GetRootEntry(root) && root->GetDirty() == kNotDirty) {
            return true;
        }
    }
    ADD_FAILURE() << "the root never stayed clean";
    return false;
}

}  // namespace

TEST_F(VolumeTimersTest, ModificationDateIsWrittenToTheRootAtMostEvery5Seconds) {
    const std::string folder = Folder("Dated");
    afp_volume* volume = Create(u"Dated", folder);
    ASSERT_TRUE(volume->IsOnline());
    EXPECT_EQ(mTimers.Get(0).primedMs, kModTimeFlushIntervalMs);

    const auto diskModDate = [&] {
        struct stat st {};
        EXPECT_EQ(stat(folder.c_str(), &st), 0);
        return static_cast<DWORD>(st.st_mtime - 946684800);  // AFP time counts from 2000
    };
    volume->TouchVolumeModTime();
    // Written with the pending date; pending cleared; the timer re-armed.
    const DWORD pending = volume->GetPendingModTime();
    mTimers.Fire(0);
    EXPECT_EQ(diskModDate(), pending);
    EXPECT_EQ(volume->GetPendingModTime(), 0u);
    EXPECT_EQ(mTimers.Get(0).primedMs, kModTimeFlushIntervalMs);

    // A change within 5 s of the last write waits for the next round.
    volume->TouchVolumeModTime();
    const DWORD second = volume->GetPendingModTime();
    mClock.Advance(4000);
    mTimers.Fire(0);
    EXPECT_EQ(volume->GetPendingModTime(), second);
    mClock.Advance(1000);
    mTimers.Fire(0);
    EXPECT_EQ(volume->GetPendingModTime(), 0u);

    // Nothing pending: the folder's date is left alone.
    const struct timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
    mClock.Advance(5000);
    mTimers.Fire(0);
    EXPECT_EQ(diskModDate(), static_cast<DWORD>(1000000000 - 946684800));

    // Off line: both timers are gone.
    ASSERT_TRUE(SuspendVolume(volume->GetVolumeID()));
    ASSERT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Suspended; }));
    EXPECT_TRUE(mTimers.Get(0).deleted);
    EXPECT_TRUE(mTimers.Get(1).deleted);
}

TEST_F(VolumeTimersTest, PermissionMonitorRefreshesTheRootEachInterval) {
    gServerSettings.mVolumePermissionMonitorTimeInterval.store(90000);
    const std::string folder = Folder("Watched");
    afp_volume* volume = Create(u"Watched", folder);
    ASSERT_TRUE(volume->IsOnline());
    // The first check runs at bring-up; the next is at most 60 s ahead.
    EXPECT_EQ(mTimers.Get(1).primedMs, 60000u);
    // Held across the checks: a fresh look-up would refresh a dirty entry.
    CatNodeEntryRef root;
    ASSERT_TRUE(TakeRootOnceBringUpChangesAreIn(volume, folder, root));

    mClock.Advance(60000);
    mTimers.Fire(1);
    EXPECT_EQ(root->GetDirty(), kNotDirty);
    EXPECT_EQ(mTimers.Get(1).primedMs, 30000u);  // the rest of the interval
    mClock.Advance(30000);
    mTimers.Fire(1);
    EXPECT_EQ(root->GetDirty(), kEntryNeedsFullRefresh);
    EXPECT_EQ(mTimers.Get(1).primedMs, 60000u);
    root.Release();

    // Stopping: the check does nothing and the timer is not re-armed.
    volume->MarkStopping();
    mClock.Advance(90000);
    EXPECT_EQ(volume->CheckRootPermissions(), 0u);
}

TEST_F(VolumeTimersTest, NotificationBufferSizePerVolume) {
    gServerSettings.mNotificationBuffer.store(64 * 1024);
    afp_volume* volume = Create(u"Buffered", Folder("Buffered"));
    struct Case {
        const char* what;
        std::optional<DWORD> kilobytes;
        DWORD expected;
    } const cases[] = {
        {"missing: the global size", std::nullopt, 64 * 1024},
        {"0: the global size", 0u, 64 * 1024},
        {"set: kilobytes", 8u, 8 * 1024},
        {"too large for 32 bits: the global size", 0x400000u, 64 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kilobytes) {
            PutDword(kVolumesKey, "Buffered_NotificationBuffer", *c.kilobytes);
        }
        EXPECT_EQ(volume->GetNotificationBufferSize(), c.expected);
    }
}

TEST_F(VolumeTimersTest, TrackedChangeBuffersThatOutliveTheirQueueAreReported) {
    NotificationTracker tracker;
    const LONG before = GetAllocatedNotificationBufferCount();
    auto record = std::make_unique<UnprocessedNotificationInfo>();
    record->mNumNotifications = 3;
    record->mNotificationBytes = 120;
    record->mRootPathCopy = u"/srv/leaky";
    tracker.Add(record.get());
    EXPECT_EQ(GetAllocatedNotificationBufferCount(), before + 1);
    EXPECT_EQ(tracker.ReportLeaks(u"Leaky"), 1u);
    EXPECT_TRUE(LogContains("for volume 'Leaky'.  Created at 1000000, 120 bytes, 3 notifications.  Path '/srv/leaky'"));
    record.reset();
    EXPECT_EQ(tracker.Size(), 0u);
    EXPECT_EQ(GetAllocatedNotificationBufferCount(), before);
}

TEST_F(VolumeTimersTest, BackupDateIsKeptInTheRootsAfpInfo) {
    afp_volume* volume = Create(u"Backed", Folder("Backed"));
    ASSERT_TRUE(volume->SetBackupDate(0x12345678));
    CatNodeEntryRef root;
    ASSERT_TRUE(volume->GetRootEntry(root));
    HANDLE item = volume->GetReadOnlyFileHandle(volume->GetRootIndex(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
                                                __FILE__, __LINE__);
    BYTE finderInfo[32] = {};
    DWORD backup = 0;
    EXPECT_TRUE(root->ReadAFPInfo(volume, item, finderInfo, &backup));
    NTCloseHandle(&item, __FILE__, __LINE__);
    EXPECT_EQ(backup, 0x12345678u);
}

TEST_F(VolumeTimersTest, ReconnectWindowFollowsClientDisconnectTime) {
    afp_volume* online = Create(u"Up", Folder("Up"));
    afp_volume* offline = Create(u"Down", *mRoot / "missing");
    gServerSettings.mClientDisconnectTime.store(30 * k100nsPerSecond);
    mClock.SetSystemTime100ns(ManualClock::kStartSystemTime);
    const UINT64 now = ManualClock::kStartSystemTime;
    EXPECT_TRUE(AllowDisconnectedSessionToReconnect(*online, 0));
    EXPECT_TRUE(AllowDisconnectedSessionToReconnect(*online, now - 29 * k100nsPerSecond));
    EXPECT_FALSE(AllowDisconnectedSessionToReconnect(*online, now - 31 * k100nsPerSecond));
    EXPECT_FALSE(AllowDisconnectedSessionToReconnect(*offline, 0));
}
