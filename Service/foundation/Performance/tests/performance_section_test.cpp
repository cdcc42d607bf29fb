// The shared counter section: its size and records as an independent
// reader sees them, reopening, refusal of objects that do not fit, instance
// slots, the optex, and other processes counting and reserving slots at
// the same time.
#include "Service/foundation/Performance/tests/PerformanceFixture.h"
#include "Service/foundation/Performance/PerformanceCounter32.h"
#include "tests/support/Privileges.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Checks the layout and behaviour of the shared counter section from several sides: through its
// own methods, through a separate reader program, and with other processes and threads working on
// it at once. A section is opened either cleared or as it was found; headers are written in both
// cases, while names and values survive the second. Instances take the lowest free slot and give
// it back on removal, and the optex keeps threads apart. The test process opens the section
// cleared before it starts a peer, since the peer opens without clearing and joins what is there.
const DWORD kBlockSizes[] = {1320, 37748960, 2359520, 312, 38273288};
// The blocks lie one after another, so this is the sum of the sizes above, and the running sums
// are the offsets at which the reader finds the objects: 1320, 37750280, 40109800 and 40110112. A
// change to a table entry or record moves all that follow.
constexpr UINT64 kSectionSize = 78383400;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Reads the section with a separate Python program, so that a layout error is not hidden by the
// same code writing and reading it. If the program fails, its output is shown with the failure.
std::string ReaderOutput(const std::string& sectionPath) {
    std::string output;
    EXPECT_EQ(RunProgram({"/usr/bin/python3", QVNT_SECTION_READER, sectionPath}, &output), 0) << output;
    return output;
}

class PerformanceSection : public PerformanceFixture {};

TEST_F(PerformanceSection, SizesAndRecordsAsAnIndependentReaderSeesThem) {
    const std::string performanceKey = "SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Performance";
    // Stored before the section is opened, because the headers take their indexes from the key at
    // that moment. No registration is needed for this.
    PutDword(performanceKey, "First Counter", 1848);
    PutDword(performanceKey, "First Help", 1849);
    PerformanceSharedData& section = MakeSection();
    ASSERT_TRUE(section.Open(true));
    EXPECT_EQ(section.GetTotalSize(), kSectionSize);
    std::vector<DWORD> blocks;
    for (const PerformanceDefinitionEntry& entry : section.GetTable()) {
        if (entry.mKind == ePerfEntryKind_Object) {
            blocks.push_back(static_cast<DWORD>(entry.mBlockSize));
        }
    }
    EXPECT_EQ(blocks, std::vector<DWORD>(std::begin(kBlockSizes), std::end(kBlockSizes)));

    struct stat info {};
    ASSERT_EQ(stat(SectionPath().c_str(), &info), 0);
    EXPECT_EQ(static_cast<UINT64>(info.st_size), kSectionSize);
    // The mask drops the file type bits and keeps the permissions: the owner may write, the group
    // may read and others have no access.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, geteuid());

    const LONG alice = section.AddInstance(ePerfObject_Users, u"alice", -1, 0, 0);
    ASSERT_EQ(alice, 0);
    PerformanceCounter32(ePerfCounter_FileLocks, alice, nullptr).Set(7);
    // The server object has no instances, so its single block of counters is addressed as instance
    // 0.
    PerformanceCounter32(ePerfCounter_Reconnects, 0, nullptr).Set(12);

    const std::vector<std::string> lines = Lines(ReaderOutput(SectionPath()));
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // Offsets of the blocks, header fields, indexes (entry e: 1848 + 2e).
    EXPECT_TRUE(has("object 0 total=0 definition=1104 header=64 name=1848 help=1849 detail=100 counters=26 "
                    "default=0 instances=-1 codepage=0 time=0 freq=0"));
    // Entry 0 is the server object and 26 counters follow it, so this object is entry 27 and its
    // name index 1848 + 2 * 27 = 1902. The definition is a 64-byte header and four counter records
    // of 40 bytes, 224 in all.
    EXPECT_TRUE(has("object 1320 total=0 definition=224 header=64 name=1902 help=1903 detail=100 counters=4 "
                    "default=0 instances=65536 codepage=0 time=0 freq=0"));
    EXPECT_TRUE(has("object 37750280 total=0 definition=224 header=64 name=1912 help=1913 detail=100 counters=4 "
                    "default=0 instances=4096 codepage=0 time=0 freq=0"));
    EXPECT_TRUE(has("object 40109800 total=0 definition=264 header=64 name=1922 help=1923 detail=100 counters=5 "
                    "default=0 instances=-1 codepage=0 time=0 freq=0"));
    EXPECT_TRUE(has("object 40110112 total=0 definition=264 header=64 name=1934 help=1935 detail=100 counters=5 "
                    "default=0 instances=65536 codepage=0 time=0 freq=0"));
    // Counter 101 (entry 1), 203 (rate, scale -5), 301 and 302 (fraction and base).
    EXPECT_TRUE(has("counter 0 length=40 name=1850 help=1851 scale=0 detail=100 type=0x00010000 size=8 offset=8"));
    // Values lie 8 bytes apart behind an 8-byte start of the block, so the third counter is at 8 +
    // 2 * 8 = 24.
    EXPECT_TRUE(has("counter 2 length=40 name=1908 help=1909 scale=-5 detail=100 type=0x10410400 size=8 offset=24"));
    EXPECT_TRUE(has("counter 0 length=40 name=1914 help=1915 scale=0 detail=100 type=0x20020400 size=8 offset=8"));
    EXPECT_TRUE(has("counter 1 length=40 name=1916 help=1917 scale=0 detail=100 type=0x40030403 size=8 offset=16"));
    // The length is 8 + 26 * 8 = 216. The 12 set above stands in the twelfth place, and the others
    // must still be 0.
    EXPECT_TRUE(has("block length=216 values=[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                    "0, 0, 0, 0]"));
    // The name length counts bytes and includes the NUL: "alice" has 5 characters, so (5 + 1) * 2
    // = 12.
    EXPECT_TRUE(has("instance 0 length=0 parent=0/0 unique=-1 nameoffset=24 namelength=12 name=alice "
                    "values=[0, 7, 0, 0]"));
    EXPECT_TRUE(has("size 78383400"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("bad") == 0; }), 0);
}

TEST_F(PerformanceSection, ReopeningWithoutClearKeepsValuesAndRewritesHeaders) {
    PerformanceSharedData& first = MakeSection();
    ASSERT_TRUE(first.Open(true));
    const LONG alice = first.AddInstance(ePerfObject_Volumes, u"Projects", -1, 0, 0);
    auto* cell = static_cast<DWORD*>(first.GetCounterAddress(ePerfCounter_BytesReadPerSec, alice));
    ASSERT_NE(cell, nullptr);
    *cell = 4242;
    // This pointer and the cell above belong to the first object's view of the memory. They are
    // kept so that the effects of the second object's opening can be seen through them.
    auto* header = static_cast<DWORD*>(first.GetSectionAddress());
    header[2] = 999;  // HeaderLength of the first object, damaged

    PerformanceSharedData& second = MakeSection();  // another service of the host
    // Opening without clearing repairs the damaged header but must leave names and values alone,
    // as another service may be using them.
    ASSERT_TRUE(second.Open(false));
    EXPECT_EQ(second.GetInstanceName(ePerfObject_Volumes, alice), u"Projects");
    EXPECT_EQ(*static_cast<DWORD*>(second.GetCounterAddress(ePerfCounter_BytesReadPerSec, alice)), 4242u);
    EXPECT_EQ(header[2], 64u);

    // The same object is opened again, now clearing: the slot loses its name and the value goes to
    // 0, which the first object sees as well.
    ASSERT_TRUE(second.Open(true));
    EXPECT_EQ(second.GetInstanceName(ePerfObject_Volumes, alice), u"");
    EXPECT_EQ(*cell, 0u);
    EXPECT_EQ(header[2], 64u);
}

// Objects left by someone else, or by another version, are never used.
TEST_F(PerformanceSection, ExistingObjectsThatDoNotFitAreRefused) {
    // One row for each reason to refuse. The larger object is in the table because the size has to
    // match exactly; having enough room is not sufficient. In the last row the foreign object is
    // the lock and not the section.
    struct Case {
        const char* what;
        bool optex;
        off_t size;
        mode_t mode;
        uid_t owner;
        const char* logged;
    } cases[] = {
        {"smaller", false, 1000, 0640, 0, "bytes where 78383400 are expected"},
        {"larger", false, 78383400 + 4096, 0640, 0, "bytes where 78383400 are expected"},
        {"other owner", false, 78383400, 0640, 65534, "belongs to uid 65534"},
        {"writable by others", false, 78383400, 0666, 0, "has mode 0666"},
        {"lock of another owner", true, 32, 0640, 65534, "belongs to uid 65534"},
    };
    QVNT_SKIP_UNLESS_ROOT("to give objects other owners");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.optex ? mOptexName : mSectionName;
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        // The mode given on creation is reduced by the process's umask, so the exact one is set
        // here; 0666 might otherwise never come about.
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        ASSERT_EQ(fchown(fd, c.owner, 0), 0);
        close(fd);

        {
            // In a block of its own, so that the section object is destroyed before the checks
            // below: neither the refusal nor the clean-up may remove or alter someone else's
            // object.
            PerformanceSharedData section(kPerformanceProductName, kQuorvantPerformanceDefinitions);
            EXPECT_FALSE(section.Open(true));
            EXPECT_FALSE(section.IsOpen());
        }
        EXPECT_TRUE(LogContains(c.logged));
        EXPECT_TRUE(LogContains("rm /dev/shm/"));
        // Still there, untouched.
        struct stat info {};
        ASSERT_EQ(stat(SharedMemoryObjectPath(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_size, c.size);
        EXPECT_EQ(info.st_uid, c.owner);
        DeleteSharedMemoryObject(name);
        // A refused section can still leave a lock object behind. It has to go, because the last
        // row creates that name itself with O_EXCL.
        if (!c.optex) {
            DeleteSharedMemoryObject(mOptexName);
        }
    }
}

TEST_F(PerformanceSection, NamesAreCutAndFullObjectsRefuseInstances) {
    PerformanceSharedData& section = MakeSection();
    ASSERT_TRUE(section.Open(true));

    const WString longName(300, u'n');
    // A slot has room for 256 characters including the NUL, so 300 are cut to 255.
    const LONG cut = section.AddInstance(ePerfObject_PrintQueues, longName.c_str(), -1, 0, 0);
    EXPECT_EQ(section.GetInstanceName(ePerfObject_PrintQueues, cut), WString(255, u'n'));

    std::vector<LONG> volumes;
    // All 4096 slots can be filled here, because no manager has taken one for its "_Total". The
    // numbers come in order, as the first free slot is taken each time.
    for (int i = 0; i < 4096; ++i) {
        volumes.push_back(section.AddInstance(ePerfObject_Volumes, Utf8ToUtf16("v" + std::to_string(i)).c_str(), -1,
                                              0, 0));
    }
    EXPECT_EQ(volumes.front(), 0);
    EXPECT_EQ(volumes.back(), 4095);
    EXPECT_EQ(section.AddInstance(ePerfObject_Volumes, u"one too many", -1, 0, 0), -1);
    // Objects without instances have no slots at all.
    EXPECT_EQ(section.AddInstance(ePerfObject_Server, u"x", -1, 0, 0), -1);

    // A freed slot is found again, and starts from zero.
    *static_cast<DWORD*>(section.GetCounterAddress(ePerfCounter_CacheHitRate, 17)) = 55;
    section.RemoveInstance(ePerfObject_Volumes, 17);
    EXPECT_EQ(section.GetInstanceName(ePerfObject_Volumes, 17), u"");
    // Slot 17 is the one free slot, so it must be returned. The 55 left in it has to be gone, or
    // the new instance would inherit the old one's count.
    EXPECT_EQ(section.AddInstance(ePerfObject_Volumes, u"again", -1, 0, 0), 17);
    EXPECT_EQ(*static_cast<DWORD*>(section.GetCounterAddress(ePerfCounter_CacheHitRate, 17)), 0u);
    // The slots are 0 to 4095. An address for 4096 would lie in the block of the next object, so
    // the answer is null.
    EXPECT_EQ(section.GetCounterAddress(ePerfCounter_CacheHitRate, 4096), nullptr);
    EXPECT_EQ(section.GetCounterAddress(999, 0), nullptr);
}

TEST_F(PerformanceSection, DescriptorTellsReadersWhereTheSectionIs) {
    PerformanceSharedData& section = MakeSection();
    ASSERT_TRUE(section.Open(true));
    const std::string text = ReadFileText(section.GetDescriptorPath());
    EXPECT_NE(text.find("section=" + SectionPath() + "\n"), std::string::npos);
    EXPECT_NE(text.find("size=78383400\n"), std::string::npos);
    EXPECT_NE(text.find("optex=" + SharedMemoryObjectPath(mOptexName) + "\n"), std::string::npos);
    // The descriptor repeats the section's layout as text: id 300, offset 37750280 and size
    // 2359520 agree with the block sizes at the top of the file, so a reader can find the object
    // without knowing the table.
    EXPECT_NE(text.find("object\t300\t37750280\t2359520\t4\t4096\t256\t64\t64\tQuorvant Volumes\t"),
              std::string::npos);
    EXPECT_NE(text.find("counter\t204\t200\t32\t0x10410400\t-5\t"), std::string::npos);

    // Closing as the last service removes the section and its descriptor.
    section.SetClearOnClose(true);
    // Must be set before closing. A plain Close(), as in the next test, leaves the section and its
    // values for the services still running.
    section.Close();
    EXPECT_FALSE(PathExists(section.GetDescriptorPath()));
    EXPECT_FALSE(PathExists(SectionPath()));
    EXPECT_FALSE(PathExists(SharedMemoryObjectPath(mOptexName)));
}

TEST_F(PerformanceSection, ClosingForAnotherRunningServiceLeavesTheSection) {
    PerformanceSharedData& section = MakeSection();
    ASSERT_TRUE(section.Open(true));
    PerformanceCounter32(ePerfCounter_UsersTotal, 0, nullptr).Set(3);
    section.Close();
    EXPECT_TRUE(PathExists(SectionPath()));
    ASSERT_TRUE(section.Open(false));
    EXPECT_EQ(PerformanceCounter32(ePerfCounter_UsersTotal, 0, nullptr).GetValue(), 3u);
}

// ---- the optex ----

TEST_F(PerformanceSection, OptexIsRecursiveAndExcludesOtherThreads) {
    Optex optex;
    ASSERT_TRUE(optex.Initialize(std::string("Quorvant"), 4000));
    optex.Enter();
    // The same thread enters a second time without blocking itself; each Enter() then needs its
    // own Leave() before others get in.
    optex.Enter();
    std::atomic<int> tries{0};
    std::atomic<bool> acquired{false};
    auto tryFromAnotherThread = [&] {
        // The try needs a thread of its own, since the holder would be let in again. It is joined
        // at once, so the result is settled when the lambda returns.
        std::thread([&] {
            if (optex.TryEnter()) {
                acquired = true;
                optex.Leave();
            }
            ++tries;
        }).join();
    };
    tryFromAnotherThread();
    EXPECT_FALSE(acquired);
    optex.Leave();
    tryFromAnotherThread();
    EXPECT_FALSE(acquired);  // still held once
    optex.Leave();
    tryFromAnotherThread();
    EXPECT_TRUE(acquired);
    // Shows that all three tries really ran; a try that never took place would also leave the flag
    // false.
    EXPECT_EQ(tries, 3);
}

// Each pass hands the optex to a sleeping contender, a switch of threads
// that a loaded machine (and ThreadSanitizer) makes slowly: a couple of
// thousand passes show the exclusion (the yield inside invites the others
// in) without taking minutes there.
TEST_F(PerformanceSection, OptexSerialisesWaitingThreads) {
    Optex optex;
    ASSERT_TRUE(optex.Initialize(std::string("Quorvant"), 0));  // no spinning: every contender sleeps
    long unguarded = 0;  // changed only under the optex
    constexpr int kThreads = 4;
    constexpr int kPasses = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPasses; ++i) {
                optex.Enter();
                // Reading, yielding and writing are separate steps on purpose. If two threads were
                // inside together, both would write the same sum and the total would fall short of
                // 4 * 500 = 2000.
                const long seen = unguarded;
                std::this_thread::yield();
                unguarded = seen + 1;
                optex.Leave();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unguarded, kThreads * kPasses);
}

// ---- other processes ----

TEST_F(PerformanceSection, CountsOfAnotherProcessAreSeenAndAddUp) {
    PerformanceSharedData& section = MakeSection();
    ASSERT_TRUE(section.Open(true));
    RunningProgram peer = StartProgram({QVNT_PERFORMANCE_PEER, "bump", "105", "200000"});
    std::string line;
    // Waits until the peer has the section open, so that both sides count at the same time and not
    // one after the other.
    ASSERT_TRUE(ReadProgramLine(peer, &line));
    ASSERT_EQ(line, "ready");
    PerformanceCounter32 commands(ePerfCounter_AfpCommandsRepliedTo, 0, nullptr);
    for (int i = 0; i < 200000; ++i) {
        commands.Add(1);
    }
    std::string rest;
    // Waits for the peer to end before the value is read. Adding has to be atomic across
    // processes: a lost update would leave less than 200000 + 200000.
    EXPECT_EQ(FinishProgram(peer, &rest), 0);
    EXPECT_EQ(rest, "done\n");
    EXPECT_EQ(commands.GetValue(), 400000u);
    // And an independent reader sees it too.
    EXPECT_NE(ReaderOutput(SectionPath()).find("block length=216 values=[0, 0, 0, 0, 400000,"), std::string::npos);
}

TEST_F(PerformanceSection, TwoProcessesReservingSlotsNeverShareOne) {
    PerformanceSharedData& section = MakeSection();
    ASSERT_TRUE(section.Open(true));
    RunningProgram peer = StartProgram({QVNT_PERFORMANCE_PEER, "churn", "300", "20000"});
    std::string line;
    ASSERT_TRUE(ReadProgramLine(peer, &line));
    ASSERT_EQ(line, "ready");
    // Both take the first free slot again and again, until the peer is done.
    long mismatches = 0;
    long rounds = 0;
    // Runs at least 1000 rounds even if the peer ends early, and otherwise as long as the peer
    // does.
    while (!HasProgramEnded(peer) || rounds < 1000) {
        // The name changes from round to round, so a name left over from the round before is not
        // taken for the right one. If both processes got the same slot, one would read the other's
        // name and count a mismatch.
        const WString name = u"test-" + Utf8ToUtf16(std::to_string(rounds % 7));
        const LONG instance = section.AddInstance(ePerfObject_Volumes, name.c_str(), -1, 0, 0);
        if (instance < 0 || section.GetInstanceName(ePerfObject_Volumes, instance) != name) {
            ++mismatches;
        }
        section.RemoveInstance(ePerfObject_Volumes, instance);
        ++rounds;
    }
    std::string rest;
    FinishProgram(peer, &rest);
    EXPECT_EQ(peer.mStatus, 0);
    EXPECT_EQ(rest, "mismatches 0\n");
    EXPECT_EQ(mismatches, 0);

    // Slots another process holds are skipped; what it left is seen.
    RunningProgram holder = StartProgram({QVNT_PERFORMANCE_PEER, "hold", "300", "3", "vol"});
    std::string held;
    ASSERT_EQ(FinishProgram(holder, &held), 0);
    // The "ready" line was not read separately and so stands first. The slots begin at 0 because
    // both sides freed what they had reserved.
    EXPECT_EQ(held, "ready\n0\n1\n2\n");
    // The holder has ended, but its slots stay taken: they live in the section and not in the
    // process. The next instance therefore gets 3.
    EXPECT_EQ(section.GetInstanceName(ePerfObject_Volumes, 2), u"vol-2");
    EXPECT_EQ(section.AddInstance(ePerfObject_Volumes, u"mine", -1, 0, 0), 3);
}

}  // namespace
