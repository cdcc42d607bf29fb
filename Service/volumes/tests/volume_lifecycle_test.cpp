// Bring-up and shut-down of volumes: a missing or unusable folder leaves an
// offline volume with its reason and one event; suspend, restart and remove
// disconnect the sessions that have the volume open and keep its ID; a
// hung bring-up never holds up taking the volume down; opening a volume
// for a session follows its name, password and session limit.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include <fstream>
#include <future>

namespace {

// A change source whose watch set-up blocks until the test releases it:
// a bring-up that hangs.
class HangingSource final : public DirectoryChangeSource {
public:
    std::unique_ptr<DirectoryChangeWatch> WatchTree(const std::string& root, DWORD* error) override {
        mEntered.set_value();
        mRelease.get_future().wait();
        return OpenInotifyTreeWatch(root, error);
    }
    std::promise<void> mEntered;
    std::promise<void> mRelease;
};

const afp_session* Session(int n) { return reinterpret_cast<const afp_session*>(static_cast<std::uintptr_t>(n)); }

int CountEvents(const std::string& piece) {
    int count = 0;
    for (const std::string& text : ReadEventTexts()) {
        count += text.find(piece) != std::string::npos ? 1 : 0;
    }
    return count;
}

class VolumeLifecycleTest : public VolumeServiceFixture {
protected:
    RecordingSessions mSessions;
    StInstalled<VolumeSessionHooks> mSessionsInstalled{mSessions};
};

TEST_F(VolumeLifecycleTest, AMissingFolderLeavesAnOfflineVolumeWithItsReason) {
    const std::string missing = *mRoot / "Missing";
    afp_volume* volume = Create(u"Gone", missing);
    EXPECT_EQ(volume->GetStatus(), eVolumeStatus_Offline);
    EXPECT_FALSE(volume->IsOnline());
    EXPECT_EQ(volume->GetChangeMonitor(), nullptr);
    EXPECT_EQ(Utf16ToUtf8(volume->GetLastErrorText()),
              "Error accessing volume: The path '" + missing + "' wasn't found on disk.");
    EXPECT_EQ(CountEvents("Volume 'Gone' could not be initialized because the path '" + missing +
                          "' could not be found on disk.  It will not be available to Macintosh users."),
              1);
    EXPECT_EQ(ReadEventTexts().size(), 1u);
    AFPResult result = 0;
    EXPECT_EQ(volume->OpenForSession(Session(1), &result), nullptr);
    EXPECT_EQ(result, afpParmErr);

    // A file is no folder.
    const std::string file = *mRoot / "plain";
    std::ofstream(file) << "x";
    afp_volume* notFolder = Create(u"File", file);
    EXPECT_EQ(notFolder->GetStatus(), eVolumeStatus_Offline);
    EXPECT_EQ(notFolder->GetLastErrorText(), u"Volume is not a directory.");

    // Once the folder exists, a restart brings the volume on line, same ID.
    std::filesystem::create_directories(missing);
    const USHORT id = volume->GetVolumeID();
    ASSERT_TRUE(RestartVolume(id));
    EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Online; }));
    EXPECT_EQ(volume->GetVolumeID(), id);
}

TEST_F(VolumeLifecycleTest, SuspendRestartAndRemoveDisconnectTheSessions) {
    const std::string path = Folder("Data");
    VolumeRegistryData record(u"Data", Utf8ToUtf16(path), u"", 0x8000, 0xFFFFFFFF, true, false, true, u"", false,
                              false, false, false, 100, false, u"", false);
    ASSERT_TRUE(record.WriteToRegistry(true));
    afp_volume* volume = record.CreateVolume();
    ASSERT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Online; }));
    const USHORT id = volume->GetVolumeID();
    AFPResult result = -1;
    ASSERT_EQ(volume->OpenForSession(Session(1), &result), volume);

    ASSERT_TRUE(SuspendVolume(id));
    EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Suspended; }));
    EXPECT_EQ(mSessions.mDisconnects.load(), 1);
    EXPECT_EQ(volume->GetOpenSessionCount(), 0u);
    EXPECT_FALSE(volume->IsOnline());
    EXPECT_EQ(volume->GetChangeMonitor(), nullptr);

    // While a shut-down runs, the volume says so and refuses another.
    mSessions.mHold = true;
    ASSERT_TRUE(RestartVolume(id));
    mSessions.mHeld.get_future().wait();
    EXPECT_EQ(volume->GetStatus(), eVolumeStatus_ShuttingDown);
    EXPECT_FALSE(SuspendVolume(id));
    mSessions.mRelease.set_value();
    EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Online; }));
    EXPECT_NE(volume->GetChangeMonitor(), nullptr);
    {
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        EXPECT_EQ(FindVolumeByID(id), volume);
    }
    mSessions.mHold = false;

    ASSERT_EQ(volume->OpenForSession(Session(2), &result), volume);
    ASSERT_TRUE(RemoveVolume(id));
    EXPECT_TRUE(WaitForMemoryState([id] {
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        return FindVolumeByID(id) == nullptr;
    }));
    // A stored volume's definition goes with it.
    EXPECT_TRUE(WaitForMemoryState([] {
        std::vector<BYTE> data;
        return !StoreValue(kVolumesKey, "Data", &data);
    }));
}

// A session the disconnect's time limit left on a removed volume still
// holds it, and closes it when it ends: the volume is freed only then.
TEST_F(VolumeLifecycleTest, ARemovedVolumeLivesUntilTheLastSessionClosesIt) {
    afp_volume* volume = Create(u"Kept", Folder("Kept"));
    ASSERT_TRUE(volume->IsOnline());
    AFPResult result = -1;
    ASSERT_EQ(volume->OpenForSession(Session(3), &result), volume);
    mSessions.mOutstay = true;
    ASSERT_TRUE(RemoveVolume(volume->GetVolumeID()));
    ASSERT_TRUE(WaitForMemoryState([] { return LogContains("still have the removed volume open"); }));
    EXPECT_FALSE(WaitForVolumeRemovals(0));
    EXPECT_EQ(volume->GetOpenSessionCount(), 1u);
    EXPECT_FALSE(volume->IsOnline());

    volume->Close(Session(3));  // the session's end
    EXPECT_TRUE(WaitForVolumeRemovals(static_cast<DWORD>(kTestDeadline.count())));
    EXPECT_TRUE(LogContains("the last session closed the volume"));
}

TEST_F(VolumeLifecycleTest, AHungBringUpDoesNotHoldUpTakingTheVolumeDown) {
    SetVolumeThreadWaitLimit(200);
    HangingSource hanging;
    StInstalled<DirectoryChangeSource> installed(hanging);
    VolumeRegistryData record(u"Slow", Utf8ToUtf16(Folder("Slow")), u"", 0, 1, false, false, true, u"", false,
                              false, false, false, 100, false, u"", false);
    afp_volume* volume = record.CreateVolume();
    hanging.mEntered.get_future().wait();
    EXPECT_EQ(volume->GetStatus(), eVolumeStatus_Initializing);

    // Service stop: the hung volume is logged and left to its thread.
    ShutdownAllVolumes();
    EXPECT_TRUE(LogContains("a volume thread did not finish within 200 ms"));
    hanging.mRelease.set_value();
    ASSERT_TRUE(volume->WaitForLifecycleThreads(static_cast<DWORD>(kTestDeadline.count())));
    EXPECT_FALSE(volume->IsOnline());
    delete volume;
    SetVolumeThreadWaitLimit(kVolumeThreadWaitMs);
}

// An open during the bring-up waits for it without holding the volume list,
// which the bring-up and everyone else go on using meanwhile.
TEST_F(VolumeLifecycleTest, AnOpenDuringTheBringUpWaitsWithoutTheVolumeList) {
    HangingSource hanging;
    StInstalled<DirectoryChangeSource> installed(hanging);
    VolumeRegistryData record(u"Rising", Utf8ToUtf16(Folder("Rising")), u"", 0, 0xFFFFFFFF, false, false, true, u"",
                              false, false, false, false, 100, false, u"", false);
    afp_volume* volume = record.CreateVolume();
    hanging.mEntered.get_future().wait();
    AFPResult result = -1;
    std::future<afp_volume*> opened = std::async(std::launch::async, [&] {
        return afp_volume::OpenVolumeByName(Session(1), "rising", true, "", &result);
    });
    ASSERT_TRUE(WaitForMemoryState([] { return LogContains("'Rising' is being brought on line; the open waits"); }));
    std::future<std::size_t> listed = std::async(std::launch::async, [] {
        std::size_t count = 0;
        ForEachVolume([&](afp_volume&) { ++count; });
        return count;
    });
    ASSERT_EQ(listed.wait_for(kTestDeadline), std::future_status::ready);
    EXPECT_EQ(listed.get(), 1u);
    EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    hanging.mRelease.set_value();
    ASSERT_EQ(opened.wait_for(kTestDeadline), std::future_status::ready);
    EXPECT_EQ(opened.get(), volume);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(volume->IsOnline());
}

TEST_F(VolumeLifecycleTest, OpeningFollowsNamePasswordAndSessionLimit) {
    const std::string path = Folder("Open");
    VolumeRegistryData record(u"Caf\u00E9", Utf8ToUtf16(path), u"pw", 0x8000, 1, false, false, true, u"", false,
                              false, false, false, 100, false, u"", false);
    afp_volume* volume = record.CreateVolume();
    ASSERT_TRUE(WaitForMemoryState([volume] { return volume->IsInitFinished(); }));
    AFPResult result = 0;
    // UTF-8 and Mac Roman spellings, another case.
    EXPECT_EQ(afp_volume::OpenVolumeByName(Session(1), "CAF\xC3\x89", true, "pw", &result), volume);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(afp_volume::OpenVolumeByName(Session(1), "caf\x8E", false, "pw", &result), nullptr);
    EXPECT_EQ(result, afpCantMountMoreSrvre);  // the same session again, at the limit
    EXPECT_EQ(afp_volume::OpenVolumeByName(Session(2), "Caf\xC3\xA9", true, "pw", &result), nullptr);
    EXPECT_EQ(result, afpCantMountMoreSrvre);
    EXPECT_EQ(afp_volume::OpenVolumeByName(Session(2), "Caf\xC3\xA9", true, "wrong", &result), nullptr);
    EXPECT_EQ(result, afpAccessDenied);
    EXPECT_EQ(afp_volume::OpenVolumeByName(Session(2), "Caf", true, "pw", &result), nullptr);
    EXPECT_EQ(result, afpParmErr);
    volume->Close(Session(1));
    EXPECT_EQ(afp_volume::OpenVolumeByName(Session(2), "caf\x8E", false, "pw", &result), volume);
    EXPECT_EQ(result, 0);
}

}  // namespace
