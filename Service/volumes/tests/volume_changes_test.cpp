// Change monitoring: what other programs do under an online volume (touch,
// truncate, setfattr, mv, rm, mkdir) reaches the volume's node table as the
// dirty states of each action, through each mechanism; lost changes and a
// backlog too long to catch up with empty the table once.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include "Service/catalog/CatNodeEntry.h"
#include "tests/support/RunProgram.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>

namespace {

// ---- a watch that delivers what the test scripts ----

struct Script {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<BYTE>> buffers;  // an empty one: changes were lost
};

class ScriptedWatch final : public DirectoryChangeWatch {
public:
    explicit ScriptedWatch(Script& script) : mScript(script) {}
    DWORD ReadChanges(BYTE* buffer, DWORD size, DWORD milliseconds, DWORD* bytes) override {
        std::unique_lock<std::mutex> lock(mScript.lock);
        mScript.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [this] { return mCancelled || !mScript.buffers.empty(); });
        if (mCancelled) {
            return ERROR_OPERATION_ABORTED;
        }
        if (mScript.buffers.empty()) {
            return WAIT_TIMEOUT;
        }
        const std::vector<BYTE> next = std::move(mScript.buffers.front());
        mScript.buffers.pop_front();
        *bytes = static_cast<DWORD>(std::min<std::size_t>(next.size(), size));
        if (*bytes != 0) {
            std::memcpy(buffer, next.data(), *bytes);
        }
        return ERROR_SUCCESS;
    }
    void Cancel() override {
        std::lock_guard<std::mutex> lock(mScript.lock);
        mCancelled = true;
        mScript.changed.notify_all();
    }
    const char* GetMechanism() const override { return "script"; }

private:
    Script& mScript;
    bool mCancelled = false;
};

class ScriptedSource final : public DirectoryChangeSource {
public:
    std::unique_ptr<DirectoryChangeWatch> WatchTree(const std::string&, DWORD*) override {
        return std::make_unique<ScriptedWatch>(mScript);
    }
    void Deliver(std::vector<BYTE> buffer) {
        std::lock_guard<std::mutex> lock(mScript.lock);
        mScript.buffers.push_back(std::move(buffer));
        mScript.changed.notify_all();
    }
    Script mScript;
};

// A buffer of records in the system's shape.
std::vector<BYTE> Records(const std::vector<std::pair<DWORD, std::u16string>>& records) {
    std::vector<BYTE> buffer;
    std::size_t last = 0;
    for (const auto& [action, name] : records) {
        const std::size_t at = buffer.size();
        const std::size_t size = (kFileNotifyHeaderSize + name.size() * 2 + 3) / 4 * 4;
        buffer.resize(at + size, 0);
        if (at != 0) {
            const auto offset = static_cast<DWORD>(at - last);
            std::memcpy(buffer.data() + last, &offset, 4);
        }
        const DWORD header[3] = {0, action, static_cast<DWORD>(name.size() * 2)};
        std::memcpy(buffer.data() + at, header, sizeof header);
        std::memcpy(buffer.data() + at + kFileNotifyHeaderSize, name.data(), name.size() * 2);
        last = at;
    }
    return buffer;
}

// ---- a real mechanism, chosen by the test ----

class MechanismSource final : public DirectoryChangeSource {
public:
    explicit MechanismSource(bool fanotify) : mFanotify(fanotify) {}
    std::unique_ptr<DirectoryChangeWatch> WatchTree(const std::string& root, DWORD* error) override {
        return mFanotify ? OpenFanotifyTreeWatch(root, error) : OpenInotifyTreeWatch(root, error);
    }

private:
    bool mFanotify;
};

class VolumeChangesTest : public VolumeServiceFixture {
protected:
    void SetUp() override {
        VolumeServiceFixture::SetUp();
        mPath = Folder("vol");
    }

    void MakeFile(const std::string& relative) { std::ofstream(mPath + "/" + relative) << "data"; }
    void MakeFolder(const std::string& relative) { std::filesystem::create_directories(mPath + "/" + relative); }

    // Brings the volume on line over the items made so far.
    void Start() {
        mVolume = Create(u"Watched", mPath);
        ASSERT_NE(mVolume, nullptr);
        ASSERT_TRUE(mVolume->IsOnline()) << Utf16ToUtf8(mVolume->GetLastErrorText());
        ASSERT_NE(mVolume->GetChangeMonitor(), nullptr);
    }

    // The ID of the item at a '/'-separated path, cached in the node table.
    LONG Cache(const std::string& relative) {
        WString path = Utf8ToUtf16(relative);
        for (char16_t& c : path) {
            c = c == u'/' ? u'\0' : c;
        }
        CatNodeEntryRef holder;
        mVolume->GetNodeTable()->getCatNodeEntry(kAFPID_Root, path, mVolume, holder);
        EXPECT_TRUE(holder) << relative;
        return holder ? holder->GetID() : kAFPID_None;
    }

    // Resolving items writes their IDs, which is itself a change: once a
    // marker made afterwards has reached the root, every earlier change
    // has too, and the entries start clean.
    // The root's own attributes are reported too (the server writes its ID
    // there): a marker counts once it alone marked the root.
    void Settle(const std::vector<LONG>& ids, const std::string& marker) {
        const LONG root = Cache("");
        bool settled = false;
        for (int attempt = 0; attempt < 20 && !settled; ++attempt) {
            TakeDirty(root);
            Run({"touch", mPath + "/" + marker + std::to_string(attempt)});
            ASSERT_TRUE(WaitForMemoryState(
                [&] { return DirtyOf(root) >= kFolderOffspringCreatedFileOrDirectoryNotification; }));
            settled = DirtyOf(root) == kFolderOffspringCreatedFileOrDirectoryNotification;
        }
        ASSERT_TRUE(settled) << "the root kept being changed";
        for (const LONG id : ids) {
            CatNodeEntry* entry = mVolume->GetNodeTable()->getEntryByID(id);
            ASSERT_NE(entry, nullptr);
            entry->TakeDirty();
            entry->Release();
        }
    }

    void TakeDirty(LONG id) {
        if (CatNodeEntry* entry = mVolume->GetNodeTable()->getEntryByID(id)) {
            entry->TakeDirty();
            entry->Release();
        }
    }

    LONG DirtyOf(LONG id) {
        CatNodeEntry* entry = mVolume->GetNodeTable()->getEntryByID(id);
        if (entry == nullptr) {
            return -1;
        }
        const LONG dirty = entry->GetDirty();
        entry->Release();
        return dirty;
    }

    void Run(const std::vector<std::string>& arguments) {
        std::string output;
        ASSERT_EQ(RunProgram(arguments, &output), 0) << arguments[0] << ": " << output;
    }

    // The scripted watches refer to it until the volumes are taken down in
    // TearDown, so it outlives the test body.
    ScriptedSource& Scripted() {
        if (!mInstalled) {
            mInstalled.emplace(mScripted);
        }
        return mScripted;
    }

    std::string mPath;
    afp_volume* mVolume = nullptr;
    ScriptedSource mScripted;
    std::optional<StInstalled<DirectoryChangeSource>> mInstalled;
};

// ---- real changes through each mechanism ----

class RealChangesTest : public VolumeChangesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RealChangesTest, ShellChangesReachTheNodeTable) {
    const bool fanotify = GetParam();
    if (fanotify) {
        DWORD error = 0;
        if (OpenFanotifyTreeWatch(mPath, &error) == nullptr) {
            GTEST_SKIP() << "fanotify file-system marks are refused here (error " << error
                         << "); the inotify case covers this machine";
        }
    }
    MechanismSource source(fanotify);
    StInstalled<DirectoryChangeSource> installed(source);
    MakeFile("touched.txt");
    MakeFile("written.txt");
    MakeFile("xattr.txt");
    MakeFolder("ren");
    MakeFile("ren/old.txt");
    MakeFolder("gone");
    MakeFile("gone/victim.txt");
    MakeFolder("made");
    MakeFolder("from");
    MakeFile("from/traveller.txt");
    MakeFolder("to");
    Start();
    EXPECT_STREQ(mVolume->GetChangeMonitor()->GetMechanism(), fanotify ? "fanotify" : "inotify");

    struct Expectation {
        const char* path;
        LONG state;
    };
    const Expectation expectations[] = {
        {"touched.txt", kEntryNeedsFullRefreshPlusFinderInfo},  // times: attributes
        {"written.txt", kEntryNeedsFullRefresh},
        {"xattr.txt", kEntryNeedsFullRefreshPlusFinderInfo},  // a stream attribute
        {"ren", kFolderOffspringNameChangeNotification},
        {"gone/victim.txt", kEntryNeedsRemoval},
        {"gone", kFolderOffspringDeletedFileOrFolderNotification},
        {"made", kFolderOffspringCreatedFileOrDirectoryNotification},
        {"from", kFolderOffspringDeletedFileOrFolderNotification},  // moved between folders: removed...
        {"to", kFolderOffspringCreatedFileOrDirectoryNotification},  // ...and added
    };
    std::vector<LONG> ids;
    for (const Expectation& expectation : expectations) {
        ids.push_back(Cache(expectation.path));
    }
    Settle(ids, "marker");
    const DWORD changesBefore = mVolume->GetChangeCount();

    Run({"touch", mPath + "/touched.txt"});
    Run({"truncate", "-s", "100", mPath + "/written.txt"});
    Run({"setfattr", "-n", "user.DosStream.AFP_AfpInfo:$DATA", "-v", "0x0102", mPath + "/xattr.txt"});
    Run({"mv", mPath + "/ren/old.txt", mPath + "/ren/new.txt"});
    Run({"rm", mPath + "/gone/victim.txt"});
    Run({"mkdir", mPath + "/made/child"});
    Run({"mv", mPath + "/from/traveller.txt", mPath + "/to/traveller.txt"});

    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(WaitForMemoryState([&] { return DirtyOf(ids[i]) >= expectations[i].state; })) << expectations[i].path;
        EXPECT_EQ(DirtyOf(ids[i]), expectations[i].state) << expectations[i].path;
    }
    EXPECT_GT(mVolume->GetChangeCount(), changesBefore);
    EXPECT_NE(mVolume->GetPendingModTime(), 0u);

    // A folder made after bring-up is watched too (inotify adds a watch).
    const LONG child = Cache("made/child");
    Settle({child}, "marker2");
    Run({"touch", mPath + "/made/child/inner.txt"});
    EXPECT_TRUE(WaitForMemoryState([&] { return DirtyOf(child) == kFolderOffspringCreatedFileOrDirectoryNotification; }));

    // The root's own mode: its entry is read again.
    const LONG root = Cache("");
    Settle({root}, "marker3");
    Run({"chmod", "0750", mPath});
    EXPECT_TRUE(WaitForMemoryState([&] { return DirtyOf(root) == kEntryNeedsFullRefreshPlusFinderInfo; }));
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, RealChangesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& mechanism) {
                             return mechanism.param ? "Fanotify" : "Inotify";
                         });

TEST_F(VolumeChangesTest, ABurstBeyondTheBufferClearsTheNodeTable) {
    // A buffer smaller than one burst of creations: the watch reports lost
    // changes and the cache starts over.
    gServerSettings.mNotificationBuffer.store(256);
    MakeFile("cached.txt");
    Start();
    Cache("cached.txt");
    ASSERT_GT(mVolume->GetNodeTable()->GetEntryCount(), 0);
    std::vector<std::string> touch = {"touch"};
    for (int i = 0; i < 200; ++i) {
        touch.push_back(mPath + "/burst" + std::to_string(i));
    }
    Run(touch);
    VolumeChangeMonitor* monitor = mVolume->GetChangeMonitor();
    EXPECT_TRUE(WaitForMemoryState([&] { return monitor->GetNodeTableClears() >= 1; }));
    EXPECT_GE(monitor->GetMissedNotificationCount(), 1);
    EXPECT_TRUE(LogContains("(missed notifications)"));
}

// ---- scripted buffers: the exact cases ----

TEST_F(VolumeChangesTest, LostChangesClearTheNodeTableOnce) {
    ScriptedSource& source = Scripted();
    MakeFile("a.txt");
    Start();
    const LONG id = Cache("a.txt");
    ASSERT_NE(DirtyOf(id), -1);
    VolumeChangeMonitor* monitor = mVolume->GetChangeMonitor();

    source.Deliver({});  // a completion of 0 bytes
    EXPECT_TRUE(WaitForMemoryState([&] { return monitor->GetNodeTableClears() == 1 && !mVolume->GetChangeCount(); }));
    EXPECT_EQ(mVolume->GetNodeTable()->GetEntryCount(), 0);
    EXPECT_EQ(monitor->GetMissedNotificationCount(), 1);
    EXPECT_EQ(CountLogLines("cleared node table, will begin processing notifications anew"), 1);

    // Afterwards records apply again.
    const LONG again = Cache("a.txt");
    source.Deliver(Records({{FILE_ACTION_MODIFIED, u"a.txt"}}));
    EXPECT_TRUE(WaitForMemoryState([&] { return DirtyOf(again) == kEntryNeedsFullRefresh; }));
    EXPECT_EQ(monitor->GetNodeTableClears(), 1u);
}

TEST_F(VolumeChangesTest, ABacklogTooLongToCatchUpClearsOnceWithOneEvent) {
    gServerSettings.mNotificationBuffer.store(2 * 1024 * 1024);
    ScriptedSource& source = Scripted();
    Start();
    Cache("");  // the root
    std::vector<std::pair<DWORD, std::u16string>> many(60000, {FILE_ACTION_ADDED, u"x"});
    source.Deliver(Records(many));
    VolumeChangeMonitor* monitor = mVolume->GetChangeMonitor();
    EXPECT_TRUE(WaitForMemoryState([&] { return monitor->GetNodeTableClears() == 1; }));
    EXPECT_EQ(mVolume->GetChangeCount(), 0u);  // nothing was queued
    int events = 0;
    for (const std::string& text : ReadEventTexts()) {
        events += text.find("too many (60000) oustanding notifications") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(events, 1);
}

TEST_F(VolumeChangesTest, RunsOfModificationsOfOneItemAreCollapsed) {
    ScriptedSource& source = Scripted();
    MakeFile("w.txt");
    MakeFile(".DS_Store");
    Start();
    // .DS_Store changes count, but leave the volume's date alone.
    source.Deliver(Records({{FILE_ACTION_MODIFIED, u".DS_Store"}}));
    EXPECT_TRUE(WaitForMemoryState([&] { return mVolume->GetChangeCount() == 1; }));
    EXPECT_EQ(mVolume->GetPendingModTime(), 0u);

    source.Deliver(Records({{FILE_ACTION_MODIFIED, u"w.txt"},
                            {FILE_ACTION_MODIFIED, u"w.txt"},
                            {FILE_ACTION_MODIFIED, u"w.txt"},
                            {FILE_ACTION_MODIFIED_STREAM, u"w.txt"},
                            {FILE_ACTION_MODIFIED, u"w.txt"},
                            {FILE_ACTION_MODIFIED, u"w.txt"}}));
    // w.txt once, its stream once, w.txt again after the stream broke the run.
    EXPECT_TRUE(WaitForMemoryState([&] { return mVolume->GetChangeCount() == 4; }));
    EXPECT_NE(mVolume->GetPendingModTime(), 0u);
    EXPECT_EQ(CountLogLines("duplicate modification notification detected"), 3);
}

}  // namespace
