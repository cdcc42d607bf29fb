// The service's own files damaged or unwritable, on the real executable:
// a damaged registry store or a read-only or full file system stops the
// start with its cause and its fix on the terminal, in the log where one
// can be written and in an event where the store works, and leaves the
// store as it was; a damaged event log is moved aside and replaced, and
// the service starts, says so and keeps its syslog copy going.
#include "ServiceProcessFixture.h"

#include "platform/event_store.h"
#include "platform/registry.h"
#include "tests/support/Privileges.h"
#include "tests/support/SyslogSink.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

enum Damage { eDamage_Garbage, eDamage_Empty, eDamage_Folder };

struct DamageCase {
    Damage mDamage;
    const char* mName;
    const char* mRegistryCause;  // what the service says of such a registry store
    const char* mEventCause;     // and of such an event log
};

const DamageCase kDamages[] = {
    {eDamage_Garbage, "garbage", "is damaged: file is not a database", "it is not a database"},
    {eDamage_Empty, "zero length", "is empty (zero length)", "it is empty (zero length)"},
    {eDamage_Folder, "a folder", "is a folder, not a file", "it is a folder, not a file"},
};

const std::string kGarbage = [] {
    std::string bytes;
    for (int i = 0; i < 8192; ++i) {
        bytes.push_back(static_cast<char>((i * 7919 + 13) & 0xFF));
    }
    return bytes;
}();

// Puts the damage in place of the store at `path` (and its WAL files).
void Damage(const std::string& path, Damage damage) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove_all(path + suffix);
    }
    switch (damage) {
    case eDamage_Garbage: WriteFileText(path, kGarbage); break;
    case eDamage_Empty: WriteFileText(path, ""); break;
    case eDamage_Folder: std::filesystem::create_directories(path); break;
    }
}

class ServiceFilesTest : public ServiceProcessFixture {
protected:
    void TearDown() override {
        if (mMounted) {
            umount2(mRoot->Path().c_str(), MNT_DETACH);
        }
        ServiceProcessFixture::TearDown();
    }

    // The service run once in the foreground: its exit status, and what it
    // printed on the terminal (standard output and error).
    int RunService(std::string* printed) {
        mProgram = StartProgram({kServiceBinary}, ProgramOptions().Errors(eErrorOutput_IntoOutput));
        return WaitForExit(printed);
    }

    // A small file system of the test's own as the root (root only).
    bool MountRoot(const char* options) {
        if (mount("none", mRoot->Path().c_str(), "tmpfs", 0, options) != 0) {
            mWhyNot = std::strerror(errno);
            return false;
        }
        mMounted = true;
        return true;
    }

    bool mMounted = false;
    std::string mWhyNot;
};

TEST_F(ServiceFilesTest, ADamagedRegistryStoreStopsTheStartWithItsCauseAndIsLeftAsItWas) {
    InstallWithStepLog();
    const std::string store = RegistryStorePath();
    for (const DamageCase& c : kDamages) {
        SCOPED_TRACE(c.mName);
        Damage(store, c.mDamage);
        std::string printed;
        EXPECT_EQ(RunService(&printed), 1);
        const std::string said = "Quorvant cannot start: the registry store '" + store + "' " + c.mRegistryCause;
        EXPECT_TRUE(Contains(printed, said)) << printed;
        EXPECT_TRUE(Contains(printed, "Restore it from a backup, or move it aside and install the service again"))
            << printed;
        EXPECT_FALSE(Contains(printed, "invalid IP address")) << printed;
        EXPECT_TRUE(Contains(ReadFileText(StartupLogPath()), said));
        const std::vector<std::string> events = EventTexts();
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(Contains(events.back(), said)) << events.back();
        // Nothing was written into it: what was lost stays visible.
        switch (c.mDamage) {
        case eDamage_Garbage: EXPECT_EQ(ReadFileText(store), kGarbage); break;
        case eDamage_Empty: EXPECT_EQ(std::filesystem::file_size(store), 0u); break;
        case eDamage_Folder: EXPECT_TRUE(std::filesystem::is_directory(store)); break;
        }
        EXPECT_EQ(Status().mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    }
}

TEST_F(ServiceFilesTest, ADamagedEventLogIsMovedAsideAndANewOneTellsWhy) {
    InstallWithStepLog();
    const std::string store = EventStore::DefaultPath();
    for (const DamageCase& c : kDamages) {
        SCOPED_TRACE(c.mName);
        Damage(store, c.mDamage);
        const std::vector<std::string> before = ListFolder(FolderOf(store));
        SyslogSink syslog;
        ASSERT_TRUE(syslog.Ok());
        Start();
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
        StopProgram(mProgram);
        EXPECT_EQ(WaitForExit(), 0);

        const std::vector<std::string> events = EventTexts();
        std::string all;
        for (const std::string& e : events) all += e + "\n";
        ASSERT_EQ(events.size(), 3u) << all;
        EXPECT_TRUE(Contains(events[0], "The event log '" + store + "' could not be used: " + c.mEventCause +
                                            ". It was moved to '" + store + ".damaged-"))
            << events[0];
        EXPECT_EQ(events[1], "Quorvant Service started.");
        EXPECT_EQ(events[2], "Quorvant Service stopped.");
        EXPECT_TRUE(Contains(ServiceLogText() + ReadFileText(StartupLogPath()), events[0]));

        // The damaged store lies beside the new one as it was.
        std::string aside;
        for (const std::string& name : ListFolder(FolderOf(store))) {
            if (name.rfind("eventlog.db.damaged-", 0) == 0 &&
                std::find(before.begin(), before.end(), name) == before.end() && name.find("-wal") == std::string::npos &&
                name.find("-shm") == std::string::npos) {
                aside = FolderOf(store) + "/" + name;
            }
        }
        ASSERT_FALSE(aside.empty());
        EXPECT_TRUE(Contains(events[0], aside)) << events[0];
        if (c.mDamage == eDamage_Garbage) {
            EXPECT_EQ(ReadFileText(aside), kGarbage);
        }

        // Every event went to syslog too.
        std::string copies;
        for (const std::string& message : syslog.Take()) {
            copies += message + "\n";
        }
        EXPECT_TRUE(Contains(copies, "could not be used: " + std::string(c.mEventCause))) << copies;
        EXPECT_TRUE(Contains(copies, "Quorvant Service stopped.")) << copies;
    }
}

TEST_F(ServiceFilesTest, AReadOnlyRootStopsTheStartWithItsCause) {
    QVNT_SKIP_UNLESS_ROOT("to mount a file system");
    if (!MountRoot("size=16m")) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << mWhyNot;
    }
    // Installed by the executable alone: no file of the root stays open
    // in this process, which would keep the file system from turning
    // read-only.
    std::string output;
    ASSERT_EQ(Run({"-install"}, &output), 0) << output;
    ASSERT_EQ(mount("none", mRoot->Path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=16m"), 0)
        << std::strerror(errno);
    std::string printed;
    EXPECT_EQ(RunService(&printed), 1);
    EXPECT_TRUE(Contains(printed, "Quorvant cannot start: the folder '" + (*mRoot / "var/lib/quorvant") +
                                      "' is on a read-only file system; mount it read-write."))
        << printed;
}

TEST_F(ServiceFilesTest, AFullFileSystemStopsTheStartWithItsCauseUntilThereIsRoom) {
    QVNT_SKIP_UNLESS_ROOT("to mount a file system");
    if (!MountRoot("size=24m")) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << mWhyNot;
    }
    InstallWithStepLog();
    const std::string filler = *mRoot / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(1 << 16, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    std::string printed;
    EXPECT_EQ(RunService(&printed), 1);
    EXPECT_TRUE(Contains(printed, "Quorvant cannot start: the file system that holds '" +
                                      (*mRoot / "var/lib/quorvant") + "' is full"))
        << printed;
    EXPECT_TRUE(Contains(printed, "free some space on it.")) << printed;

    // Room again: the same service starts.
    std::filesystem::remove(filler);
    Start();
    EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
    StopProgram(mProgram);
    EXPECT_EQ(WaitForExit(), 0);
}

}  // namespace
