// Counters, instances and the performance manager over a real section:
// maxima, roll-ups into "_Total", decrements at zero, the entry points,
// instance names of several services, slot exhaustion, registration before
// the section is opened, and the manager's counters in the log's time stamp.
#include "tests/support/ManualClock.h"
#include "Common/CindralInfo.h"
#include "Common/ServiceQVNService.h"
#include "Common/debug_timestamp.h"
#include "Service/foundation/Performance/tests/PerformanceFixture.h"
#include "Service/host/service_wiring.h"
#include "Service/runtime/runtime_settings.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "tests/support/Privileges.h"

#include <optional>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>

namespace {

// Drives the process's performance manager, and the free counting functions beside it, over a
// shared section and compares counter values, slot names and log lines. Changes enter through the
// free functions, through counters fetched from an instance, or through the runtime's hooks, and
// are read back from the total, the section or the log. The manager settles its state when it
// starts, so registry values, host answers and prepared sections have to be in place before a test
// first asks for it. A test that changes them afterwards resets the manager and asks again.
// Instances are owned by unique pointers, and their slots are given back when the pointers go.
const std::string kPerformanceKey = "SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Performance";

class PerformanceCounters : public PerformanceFixture {
protected:
    void SetUp() override {
        PerformanceFixture::SetUp();
        // Comes after the base set-up and before the first request for the manager, which would
        // otherwise start without these answers.
        mHooksInstalled.emplace(mHooks);
        // A registered library, so that the manager goes straight to the section.
        PutText(kPerformanceKey, "Version", REG_SZ, "v6.0.0.1");
        MakeSection();
    }

    // Fetches the manager and expects it to be enabled. The check is an EXPECT, so a disabled
    // manager is still returned and the test runs on. The test that wants a disabled manager calls
    // GetPerformanceManager() directly.
    PerformanceManager& Manager() {
        PerformanceManager& manager = GetPerformanceManager();
        EXPECT_TRUE(manager.IsEnabled());
        return manager;
    }

    TestHostHooks mHooks;

    // Optional so that a test can take the hooks away halfway through by resetting it. Declared
    // after mHooks and therefore destroyed before it, so the installation ends while the object it
    // refers to still exists.
    std::optional<StInstalled<PerformanceHostHooks>> mHooksInstalled;
};

TEST_F(PerformanceCounters, MaximumCountersPublishTheLargestCurrentValue) {
    // Called for its effect: the manager has to be running on the section before the free
    // functions below count anything.
    Manager();
    for (int i = 0; i < 3; ++i) {
        IncrementGlobalPerformanceCounter32(ePerfCounter_MaxFilesOpen, 1);
    }
    DecrementGlobalPerformanceCounter32(ePerfCounter_MaxFilesOpen, 1);
    // The cast is unchecked, and GetCounter() hands out the base type. It holds as long as this
    // counter is created as a maximum counter. After three increments and one decrement the
    // current value is 2, while the published maximum stays 3.
    auto* counter =
        static_cast<MaxPerformanceCounter32*>(Manager().GetGlobalInstance()->GetCounter(ePerfCounter_MaxFilesOpen));
    EXPECT_EQ(counter->GetCurrentValue(), 2u);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_MaxFilesOpen), 3u);
    // Setting 1 moves the current value below the maximum and leaves the published 3 alone. The 9
    // that follows exceeds it and is published.
    SetGlobalPerformanceCounter32(ePerfCounter_MaxFilesOpen, 1);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_MaxFilesOpen), 3u);
    SetGlobalPerformanceCounter32(ePerfCounter_MaxFilesOpen, 9);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_MaxFilesOpen), 9u);
}

TEST_F(PerformanceCounters, InstanceChangesRollUpIntoTheirTotal) {
    PerformanceManager& manager = Manager();
    std::unique_ptr<PerformanceInstance> alice = manager.CreateUserInstance(u"alice");
    std::unique_ptr<PerformanceInstance> bob = manager.CreateUserInstance(u"bob");
    PerformanceCounter32* aliceForks = alice->GetCounter(ePerfCounter_OpenForks);
    // Set() passes the difference from the old value on to the total, not the new value itself.
    // With bob's 4 the total is 2 + 4 = 6; alice going from 2 to 5 makes it 9, and from 5 to 1
    // makes it 5.
    aliceForks->Set(2);
    bob->GetCounter(ePerfCounter_OpenForks)->Add(4);
    EXPECT_EQ(GetTotalUserPerformanceCounter32(ePerfCounter_OpenForks), 6u);
    aliceForks->Set(5);  // +3
    EXPECT_EQ(GetTotalUserPerformanceCounter32(ePerfCounter_OpenForks), 9u);
    aliceForks->Set(1);  // -4
    EXPECT_EQ(GetTotalUserPerformanceCounter32(ePerfCounter_OpenForks), 5u);
    // Bob goes from 4 to 0, so what is left in the total is alice's 1.
    bob->GetCounter(ePerfCounter_OpenForks)->Subtract(4);
    EXPECT_EQ(GetTotalUserPerformanceCounter32(ePerfCounter_OpenForks), 1u);

    std::unique_ptr<PerformanceInstance> volume = manager.CreateVolumeInstance(u"Projects");
    // The hit rate is kept as two plain counters, the lookups as base and the hits as numerator.
    // Each rolls up by itself, so the total shows the raw 10 and 7 and no quotient.
    volume->GetCounter(ePerfCounter_CacheHitRateBase)->Add(10);
    volume->GetCounter(ePerfCounter_CacheHitRate)->Add(7);
    EXPECT_EQ(GetTotalVolumePerformanceCounter32(ePerfCounter_CacheHitRateBase), 10u);
    EXPECT_EQ(GetTotalVolumePerformanceCounter32(ePerfCounter_CacheHitRate), 7u);

    // Instances are published under their names and leave with their owners.
    PerformanceSharedData& section = GetPerformanceSharedData();
    EXPECT_EQ(section.GetInstanceName(ePerfObject_Users, alice->GetInstanceNumber()), u"alice");
    // Copied before the reset, because the instance that knows its slot number is gone afterwards.
    // A freed slot reads as an empty name.
    const LONG slot = alice->GetInstanceNumber();
    alice.reset();
    EXPECT_EQ(section.GetInstanceName(ePerfObject_Users, slot), u"");
}

TEST_F(PerformanceCounters, TheRuntimeReadsSleepingUsersAndCountsPrintedBytes) {
    PerformanceManager& manager = Manager();
    // Fills the RuntimeHooks that the lines below fetch; through them the runtime reaches the
    // counters without calling the manager itself.
    InstallServiceWiring();
    SetGlobalPerformanceCounter32(ePerfCounter_UsersSleeping, 3);
    EXPECT_EQ(Installed<RuntimeHooks>::Get().GetSleepingUsers(), 3u);
    // The first amount does not fit into 16 bits. A hook that cut it would leave 34464, not 65536
    // + 34464 = 100000.
    Installed<RuntimeHooks>::Get().AddBytesPrinted(65536);
    Installed<RuntimeHooks>::Get().AddBytesPrinted(34464);
    EXPECT_EQ(manager.GetPrintInstance()->GetCounter(ePerfCounter_BytesPrintedPerSec)->GetValue(), 100000u);
}

TEST_F(PerformanceCounters, DecrementingBelowZeroStaysAtZeroAndWarns) {
    PerformanceManager& manager = Manager();
    // The counter is still 0 here, so the decrement has nothing to take: the value must not wrap
    // round to a huge unsigned number, and one warning is logged.
    DecrementGlobalPerformanceCounter32(ePerfCounter_UsersTotal, 1);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_UsersTotal), 0u);
    EXPECT_EQ(CountLogLines("Decrementing counter 101 when the value was already 0."), 1);

    // An instance gives back to its total only what it had.
    std::unique_ptr<PerformanceInstance> alice = manager.CreateUserInstance(u"alice");
    std::unique_ptr<PerformanceInstance> bob = manager.CreateUserInstance(u"bob");
    alice->GetCounter(ePerfCounter_FileLocks)->Add(2);
    bob->GetCounter(ePerfCounter_FileLocks)->Add(5);
    // Alice has 2 and is asked for 3. She stops at 0 and hands the total a decrease of 2, so it
    // goes from 7 to 5, which is bob's share. Passing on the full 3 would leave 4 and eat into his
    // count.
    alice->GetCounter(ePerfCounter_FileLocks)->Subtract(3);
    EXPECT_EQ(alice->GetCounter(ePerfCounter_FileLocks)->GetValue(), 0u);
    EXPECT_EQ(GetTotalUserPerformanceCounter32(ePerfCounter_FileLocks), 5u);
    // One line and not two: the total held 7 and had enough for its share of the decrease, so
    // alice's counter alone warns.
    EXPECT_EQ(CountLogLines("Decrementing counter 202 when the value was already 0."), 1);

    // A decrement at zero is dropped and not remembered as a debt. The later increment therefore
    // gives 1, not -1 or a wrapped value.
    DecrementPrintPerformanceCounter32(ePerfCounter_JobsSpooling, 2);
    IncrementPrintPerformanceCounter32(ePerfCounter_JobsSpooling, 1);
    EXPECT_EQ(manager.GetPrintInstance()->GetCounter(ePerfCounter_JobsSpooling)->GetValue(), 1u);
}

TEST_F(PerformanceCounters, UnknownCounterTypesAreLoggedAndAnsweredWithZero) {
    Manager();
    // Pairs a call with the function name that its log line must carry. Calls that return nothing
    // are wrapped to return 0, so one check fits both kinds. The id 101 in the user case is a
    // valid global counter, which shows that an id is judged by the kind of instance asked and not
    // merely by being known.
    struct Case {
        std::function<DWORD()> call;
        const char* name;
    } cases[] = {
        {[] { SetGlobalPerformanceCounter32(999, 1); return 0u; }, "SetGlobalPerformanceCounter32"},
        {[] { return GetGlobalPerformanceCounter32(999); }, "GetGlobalPerformanceCounter32"},
        {[] { IncrementGlobalPerformanceCounter32(999, 1); return 0u; }, "IncrementGlobalPerformanceCounter32"},
        {[] { DecrementGlobalPerformanceCounter32(999, 1); return 0u; }, "DecrementGlobalPerformanceCounter32"},
        {[] { return GetTotalUserPerformanceCounter32(101); }, "GetTotalUserPerformanceCounter32"},
        {[] { return GetTotalVolumePerformanceCounter32(999); }, "GetTotalVolumePerformanceCounter32"},
        {[] { IncrementPrintPerformanceCounter32(501, 1); return 0u; }, "IncrementPrintPerformanceCounter32"},
        {[] { DecrementPrintPerformanceCounter32(999, 1); return 0u; }, "DecrementPrintPerformanceCounter32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0u);
        // The log is not cleared between the cases. Expecting exactly one line works because each
        // function name appears in the table once.
        EXPECT_EQ(CountLogLines(std::string(c.name) + " called with invalid type "), 1);
    }
    EXPECT_TRUE(LogContains("GetGlobalPerformanceCounter32 called with invalid type 999."));
}

TEST_F(PerformanceCounters, SeveralServicesNameTheirInstances) {
    // Set before the manager is first requested, since the suffix comes from these answers.
    mHooks.mSeveral = true;
    mHooks.mServiceName = "Svc2";
    PerformanceManager& manager = Manager();
    EXPECT_EQ(manager.GetInstanceNameSuffix(), u" (Svc2)");
    std::unique_ptr<PerformanceInstance> alice = manager.CreateUserInstance(u"alice");
    EXPECT_EQ(alice->GetName(), u"alice (Svc2)");
    PerformanceSharedData& section = GetPerformanceSharedData();
    EXPECT_EQ(section.GetInstanceName(ePerfObject_Users, alice->GetInstanceNumber()), u"alice (Svc2)");
    // The totals carry the suffix as well. Services that share a section would otherwise all
    // publish a plain "_Total" that a reader could not assign to one of them.
    EXPECT_EQ(section.GetInstanceName(ePerfObject_Users, manager.GetUserTotalInstance()->GetInstanceNumber()),
              u"_Total (Svc2)");
    EXPECT_EQ(manager.GetVolumeTotalInstance()->GetName(), u"_Total (Svc2)");
    EXPECT_EQ(manager.GetPrintQueueTotalInstance()->GetName(), u"_Total (Svc2)");
}

// Without installed answers the manager asks the service object how many
// product services the host has: only with more than one do instance
// names carry the service's name.
TEST_F(PerformanceCounters, TheServiceObjectsHostListDecidesTheInstanceNames) {
    // Takes away the answers installed by SetUp(), so that the manager has to fall back on the
    // service object.
    mHooksInstalled.reset();
    ManualClock clock;  // the host address discovery's pauses pass at once
    StInstalled<Clock> clockInstalled(clock);
    mLog.reset();  // the service object keeps its own log
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    // Registers one product service with the service manager. The ASSERT inside returns from the
    // lambda and not from the test, so after a failure the test carries on with one service fewer.
    const auto install = [&](const char* name) {
        const WString imagePath = u"\"/opt/quorvant/quorvant\" -ServiceName=\"" + Utf8ToUtf16(name) + u"\"";
        const WString display = u"Quorvant File and Print Server for Macintosh (" + Utf8ToUtf16(name) + u")";
        SC_HANDLE service =
            CreateServiceW(manager, Utf8ToUtf16(name).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, imagePath.c_str(),
                           nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        CloseServiceHandle(service);
    };
    // The order of the cases matters, because installed services stay for the next pass. The first
    // pass sees Svc2 alone and expects no suffix; the second adds Svc1, which makes two services,
    // and expects Svc2's own name.
    struct Case {
        const char* also;  // another product service installed first, or null
        const char16_t* suffix;
    } cases[] = {{nullptr, u""}, {"Svc1", u" (Svc2)"}};
    install("Svc2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.also != nullptr ? c.also : "(alone)");
        if (c.also != nullptr) {
            install(c.also);
        }
        auto service = std::make_unique<ServiceQVNService>();
        service->SetCindralServicesEnabled(true);
        // The service object gets its name, cluster and host information before the manager is
        // built, because the manager puts its questions to this object.
        ASSERT_TRUE(service->SetServiceName("Svc2", false));
        service->CreateCluster();
        service->CreateCindralInfo();
        // Drops a manager that may exist already, so that the next request builds one from the
        // hosts and services as they are in this pass.
        ResetPerformanceManagerForTesting();
        PerformanceManager& performance = Manager();
        EXPECT_EQ(performance.GetInstanceNameSuffix(), c.suffix);
        EXPECT_EQ(performance.GetUserTotalInstance()->GetName(), WString(u"_Total") + c.suffix);
        // Done inside the loop body, while the service object of this pass is still alive; it is
        // destroyed at the closing brace, and the manager must not outlive it.
        ResetPerformanceManagerForTesting();
    }
    CloseServiceHandle(manager);
}

TEST_F(PerformanceCounters, AFullObjectCountsPrivatelyAndStillRollsUp) {
    PerformanceManager& manager = Manager();
    // Keeps the instances alive. If they were dropped in the loop, their slots would be free again
    // and the object would never fill up.
    std::vector<std::unique_ptr<PerformanceInstance>> volumes;
    for (int i = 0; i < 4095; ++i) {  // the "_Total" holds one of the 4096 slots
        volumes.push_back(manager.CreateVolumeInstance(Utf8ToUtf16("v" + std::to_string(i))));
        ASSERT_GE(volumes.back()->GetInstanceNumber(), 0);
    }
    std::unique_ptr<PerformanceInstance> last = manager.CreateVolumeInstance(u"v4095");
    // The number -1 stands for an instance without a slot. Its counters then live outside the
    // section, so no reader sees them under its name, but they count and reach the total, which
    // has a slot of its own.
    EXPECT_EQ(last->GetInstanceNumber(), -1);
    EXPECT_TRUE(LogContains("No free slot of performance object 300 for the instance 'v4095'"));
    PerformanceCounter32* reads = last->GetCounter(ePerfCounter_BytesReadPerSec);
    EXPECT_FALSE(reads->IsInSection());
    reads->Add(100);
    EXPECT_EQ(reads->GetValue(), 100u);
    EXPECT_EQ(GetTotalVolumePerformanceCounter32(ePerfCounter_BytesReadPerSec), 100u);
    last.reset();  // frees nothing: it held no slot
    // Gives back the slot of v4094. Without this the creation on the next line would find the
    // object as full as before, since the instance dropped above had no slot to return.
    volumes.pop_back();
    EXPECT_GE(manager.CreateVolumeInstance(u"again")->GetInstanceNumber(), 0);
}

// Registration runs before the section opens when the stored version is
// missing or old, or the counters were disabled; not otherwise.
TEST_F(PerformanceCounters, RegistrationFollowsTheStoredVersion) {
    // Each reason to register is tried separately. In the last case the stored version is current
    // and the disabling value alone causes the registration; the first case has no reason and must
    // leave the key as it is.
    struct Case {
        const char* version;  // null: missing
        DWORD disabled;       // 0: missing
        bool registers;
    } cases[] = {
        {"v6.0.0.1", 0, false},
        {nullptr, 0, true},
        {"v5.0.0.0", 0, true},
        {"v6.0.0.1", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version != nullptr ? c.version : "(missing)");
        HKEY root = HKEY_LOCAL_MACHINE;
        // Removes the version written by SetUp() as well as what the previous case left, above all
        // a "Library" value, which is the mark of a registration below.
        RegDeleteTreeA(root, kPerformanceKey.c_str());
        if (c.version != nullptr) {
            PutText(kPerformanceKey, "Version", REG_SZ, c.version);
        }
        if (c.disabled != 0) {
            PutDword(kPerformanceKey, "Disable Performance Counters", c.disabled);
        }
        ResetPerformanceManagerForTesting();
        Manager();
        std::string library;
        // No case writes this value itself, so its presence shows that registration ran.
        EXPECT_EQ(StoreText(kPerformanceKey, "Library", &library), c.registers);
        std::string version;
        // The version exists if the case stored one or if registration did; where registration
        // ran, an old one must have been replaced. The bar at the end of the expected text is the
        // string's closing NUL as StoreText() shows it.
        EXPECT_EQ(StoreText(kPerformanceKey, "Version", &version), c.version != nullptr || c.registers);
        if (c.registers) {
            EXPECT_EQ(version, "v6.0.0.1|");
            DWORD first = 0;
            EXPECT_TRUE(StoreDword(kPerformanceKey, "First Counter", &first));
            // The section has to be opened after registration to know the freshly assigned index;
            // one opened earlier would not match the key.
            EXPECT_EQ(GetPerformanceSharedData().GetFirstCounter(), first);
        }
    }
}

TEST_F(PerformanceCounters, AnotherRunningServiceKeepsTheSectionsCounts) {
    PerformanceSharedData& section = GetPerformanceSharedData();
    // Plays the part of a service that got there first: it clears the section and leaves a 4 in it
    // before any manager exists. The counter is built directly on instance 0 and has no total
    // above it.
    ASSERT_TRUE(section.Open(true));
    PerformanceCounter32(ePerfCounter_VolumesTotal, 0, nullptr).Set(4);
    mHooks.mOthersRunning = true;
    Manager();
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesTotal), 4u);
    // Whether to clear is decided when the manager starts, so changing the hook needs a new
    // manager. With no other service running, the leftover 4 counts as stale and is cleared.
    ResetPerformanceManagerForTesting();
    mHooks.mOthersRunning = false;
    Manager();
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesTotal), 0u);
}

TEST_F(PerformanceCounters, WithoutASectionTheManagerIsDisabledAndCountingDoesNothing) {
    QVNT_SKIP_UNLESS_ROOT("to give the section another owner");
    // Plants an object under the section's name. O_EXCL makes the test fail at once if one is
    // already there, and the object outlives the close() below because it is held by its name.
    const int fd = shm_open(mSectionName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 0), 0);
    close(fd);
    // Fetched directly, since Manager() would report the disabled state as a failure.
    PerformanceManager& manager = GetPerformanceManager();
    EXPECT_FALSE(manager.IsEnabled());
    EXPECT_EQ(manager.GetGlobalInstance(), nullptr);
    EXPECT_EQ(manager.CreateUserInstance(u"alice"), nullptr);
    IncrementGlobalPerformanceCounter32(ePerfCounter_AfpCommandsRepliedTo, 1);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_AfpCommandsRepliedTo), 0u);
    // The id is a valid one, so a missing manager must not be reported as a wrong counter type.
    // The increment is dropped without that message and the counter reads 0.
    EXPECT_FALSE(LogContains("called with invalid type"));
    EXPECT_TRUE(LogContains("The performance counters are not available."));
    // It tried once more after registering the texts.
    EXPECT_EQ(CountLogLines("The performance counter section cannot be opened"), 2);
    std::string library;
    // SetUp() stored the current version, which by itself gives no reason to register. The value
    // is there because the failed opening led to a registration before the second try.
    EXPECT_TRUE(StoreText(kPerformanceKey, "Library", &library));
}

// The time stamp's server statistics read the manager's counters.
TEST_F(PerformanceCounters, TheLogsServerStatisticsShowTheCounters) {
    Manager();
    IncrementGlobalPerformanceCounter32(ePerfCounter_AfpCommandsRepliedTo, 30);
    SetGlobalPerformanceCounter32(ePerfCounter_UsersTotal, 4);
    SetGlobalPerformanceCounter32(ePerfCounter_UsersActive, 3);
    SetGlobalPerformanceCounter32(ePerfCounter_UsersWaitingForReconnect, 1);
    std::unique_ptr<PerformanceInstance> volume = GetPerformanceManager().CreateVolumeInstance(u"Projects");
    volume->GetCounter(ePerfCounter_CacheHitRateBase)->Add(8);
    volume->GetCounter(ePerfCounter_CacheHitRate)->Add(6);

    gDebugLogSettings.mDebugLogTimestamp = 1;
    // The clock is frozen for both stamps, so the block does not depend on how long the test
    // takes. The first stamp takes samples and the second prints the block, so a single message
    // would not be enough.
    FreezeClock(100000, 0);
    LogMainInfo("first stamp: samples only\n");
    FreezeClock(102000, 0);
    LogMainInfo("second stamp: the block\n");
    ThawClock();
    const std::string log = ReadFileText(GetDebugLogPath());
    EXPECT_NE(log.find("\t\t\t[ Quorvant Stats\n"), std::string::npos);
    EXPECT_NE(log.find("\t\t\t\tAFP Commands - Count = 30 (+30) (    0.000/sec)\n"), std::string::npos);
    // The rate is worked out from the two counters: 6 hits in 8 lookups give 75 %. In the line on
    // users, Idle and Sleeping were never set and show 0.
    EXPECT_NE(log.find("\t\t\t\tNode Cache --- Lookups = 8 (+8), Hits = 6 (+6), Hit Rate =    75.000 %\n"),
              std::string::npos);
    EXPECT_NE(log.find("\t\t\t\tNumber Users - Total = 4, Active = 3, Idle = 0, Sleeping = 0, Waiting For "
                       "Reconnect = 1 ]\n"),
              std::string::npos);
}

}  // namespace
