// The ID/index map on a real volume: the stream bytes as other tools read
// them (getfattr for the attribute tier, xxd for the stream depot), reloads,
// which record wins, buffered writes and their retries, exchanges, pruning
// of deleted files with unreadable ones kept, a map stream of an unknown
// version left alone, conversion of the old tree-shaped stream, and a
// process killed in the middle of a prune.
#include "tests/support/CollectingWorkQueue.h"
#include "tests/support/ManualClock.h"
#include "Service/catalog/tables/id_index_map.h"

#include "Common/TimingWheel.h"

#include "Common/debug_log.h"
#include "Common/debug_log_state.h"
#include "Common/debug_settings.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/tests/VolumeFixture.h"
#include "platform/event_store.h"
#include "platform/win_types.h"
#include "tests/support/EventReads.h"
#include "tests/support/LogText.h"
#include "tests/support/RunProgram.h"
#include "tests/support/hex_text.h"

#include "platform/linux/sys_calls.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace {

// ---- Test doubles ------------------------------------------------------------

class TestVolume : public id_index_map_volume {
public:
    bool IsShuttingDown() const override { return mShuttingDown.load(); }
    WString GetVolumeName() const override { return u"Projects"; }
    DWORD GetLogIdentity() const override { return 0x00C0FFEE; }
    std::atomic<bool> mShuttingDown{false};
};

// The flush timer: records each arming; tests fire it by hand.
std::vector<UINT64> gPrimes;
IdIndexMapTimerCallback gTimerCallback = nullptr;
void* gTimerData = nullptr;
bool gTimerDeleted = false;

class FakeTimer : public id_index_map_timer {
public:
    ~FakeTimer() override { gTimerDeleted = true; }
    void PrimeFromNow(UINT64 ms) override { gPrimes.push_back(ms); }
};

class FakeTimers final : public IdIndexMapTimers {
public:
    std::unique_ptr<id_index_map_timer> MakeTimer(IdIndexMapTimerCallback callback, void* data) override {
        gTimerCallback = callback;
        gTimerData = data;
        gTimerDeleted = false;
        return std::make_unique<FakeTimer>();
    }
};

// Runs a test's function at each point a prune reaches.
class PruneStages final : public IdIndexPruneStages {
public:
    explicit PruneStages(void (*reached)(id_index_map::ePruneStage)) : mReached(reached) {}
    void Reached(id_index_map::ePruneStage stage) override { mReached(stage); }

private:
    void (*mReached)(id_index_map::ePruneStage);
};

// NtCreateFile as the NT layer binds it, with failures the file system
// cannot be made to give: opens by index answered with a chosen status, and
// the map's streams refused while gRefuseMappingStreams is set.
decltype(&::NtCreateFile) gRealNtCreateFile = nullptr;
std::map<UINT64, NTSTATUS> gOpenByIndexStatus;
bool gRefuseMappingStreams = false;

NTSTATUS FaultyNtCreateFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* io,
                            LONGLONG* allocation, ULONG fileAttributes, ULONG share, ULONG disposition,
                            ULONG options, void* ea, ULONG eaLength) {
    const UNICODE_STRING* name = attributes->ObjectName;
    if ((options & FILE_OPEN_BY_FILE_ID) && name != nullptr && name->Length == 8) {
        UINT64 index;
        std::memcpy(&index, name->Buffer, 8);
        const auto found = gOpenByIndexStatus.find(index);
        if (found != gOpenByIndexStatus.end()) {
            return io->Status = found->second;
        }
    } else if (gRefuseMappingStreams && name != nullptr &&
               WString(name->Buffer, name->Length / 2).find(u"TNWAFP_Mapping") != WString::npos) {
        return io->Status = STATUS_ACCESS_DENIED;
    }
    return gRealNtCreateFile(handle, access, attributes, io, allocation, fileAttributes, share, disposition, options,
                             ea, eaLength);
}

// ---- Bytes -------------------------------------------------------------------

std::string Records(std::initializer_list<IdIndex> pairs, bool header = true) {
    std::string bytes;
    if (header) {
        bytes.assign("\x01\0\0\0\0\0\0\0", 8);
    }
    for (const IdIndex& pair : pairs) {
        BYTE record[kIdIndexRecordSize];
        EncodeIdIndex(pair, record);
        bytes.append(reinterpret_cast<const char*>(record), sizeof record);
    }
    return bytes;
}

// What a program writes to its standard output.
std::string RunText(const std::vector<std::string>& arguments) {
    std::string out;
    RunProgram(arguments, &out);
    return out;
}

// The lines of getfattr's hex dump of `attribute` on `path` that name a stream.
std::string StreamAttributeLines(const std::string& attribute, const std::string& path) {
    std::string dump;
    RunProgram({"getfattr", "-e", "hex", "-n", attribute, path}, &dump, ProgramOptions().Errors(eErrorOutput_Discard));
    std::string lines;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        if (line.find("DosStream") != std::string::npos) {
            lines += line + "\n";
        }
    }
    return lines;
}

// The old tree-shaped stream: a 16-byte header, then 68-byte records, each
// followed by its two UTF-16 names.
std::string OldHeader(DWORD version = 1, DWORD magic = 0x544E5720, DWORD flags = 1) {
    std::string bytes(16, '\0');
    std::memcpy(bytes.data(), &version, 4);
    std::memcpy(bytes.data() + 4, &magic, 4);
    std::memcpy(bytes.data() + 8, &flags, 4);
    return bytes;
}

std::string OldRecord(LONG id, UINT64 index, bool folder, DWORD children, const std::u16string& longName,
                      const std::u16string& shortName) {
    std::string bytes(68, '\0');
    const DWORD magic = 0x544E5720;
    std::memcpy(bytes.data(), &magic, 4);
    std::memcpy(bytes.data() + 4, &id, 4);
    std::memset(bytes.data() + 8, 0x5A, 42);  // fields the converter does not read
    bytes[50] = folder ? 1 : 0;
    std::memcpy(bytes.data() + 52, &index, 8);
    std::memcpy(bytes.data() + 60, &children, 4);
    const WORD longLength = static_cast<WORD>(longName.size());
    const WORD shortLength = static_cast<WORD>(shortName.size());
    std::memcpy(bytes.data() + 64, &longLength, 2);
    std::memcpy(bytes.data() + 66, &shortLength, 2);
    bytes.append(reinterpret_cast<const char*>(longName.data()), longName.size() * 2);
    bytes.append(reinterpret_cast<const char*>(shortName.data()), shortName.size() * 2);
    return bytes;
}

// ---- Fixture -------------------------------------------------------------------

class IdIndexMapVolume : public VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        SetIdIndexMapSettings(60000, 600);
        gPrimes.clear();
        gTimerCallback = nullptr;
        gOpenByIndexStatus.clear();
        gRefuseMappingStreams = false;
        gRealNtCreateFile = NTNativeAPI::sEntryPoints.mNtCreateFile;
        NTNativeAPI::sEntryPoints.mNtCreateFile = &FaultyNtCreateFile;
    }

    void TearDown() override {
        NTNativeAPI::sEntryPoints.mNtCreateFile = gRealNtCreateFile;
        SetIdIndexMapSettings(60000, 600);
        mLog.reset();
        ResetDebugLogSettingsToDefaults();
        VolumeFixture::TearDown();
    }

    std::unique_ptr<id_index_map> Load() { return std::make_unique<id_index_map>(mRoot, &mVolume); }

    // A file of the volume, and its file index.
    UINT64 NewFile(const std::u16string& name) {
        StHandle file = Create(name);
        EXPECT_TRUE(file.Valid()) << GetLastError();
        return NTGetFileID(file.Get(), __FILE__, __LINE__);
    }

    bool StreamExists(const char16_t* name) { return Open(name).Valid(); }

    std::string StreamBytes(const char16_t* name) {
        StHandle stream = Open(name, GENERIC_READ);
        return stream.Valid() ? ReadAll(stream.Get()) : std::string("<missing>");
    }

    void PutStream(const char16_t* name, const std::string& bytes) {
        StHandle stream = Create(name, CREATE_ALWAYS, false, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
        ASSERT_TRUE(stream.Valid()) << GetLastError();
        if (!bytes.empty()) {
            WriteAll(stream.Get(), bytes);
        }
    }

    // The debug log with the map's category at debug level.
    void StartLog() {
        ResetDebugLogSettingsToDefaults();
        ResetDebugOutLineState();
        SetDebugThreshold(eDebugCategory_IdIndexMap, eDebugLevel_Debug);
        mLog = std::make_unique<DebugLog>();
    }

    TestVolume mVolume;
    std::unique_ptr<DebugLog> mLog;
};

constexpr UINT64 kA = 0x1111000000000A0AULL;
constexpr UINT64 kB = 0x2222000000000B0BULL;

// ---- On-disk bytes and reload ---------------------------------------------------

TEST_F(IdIndexMapVolume, ANewMapIsAnAttributeOtherToolsReadAndReloads) {
    if (!HaveProgram("getfattr")) {
        GTEST_SKIP() << "getfattr (package attr) is not installed";
    }
    const std::string attribute = "user.DosStream.TNWAFP_Mapping:$DATA";
    {
        auto map = Load();
        EXPECT_EQ(map->GetCount(), 0);
        EXPECT_EQ(map->GetHighestID(), 0);
        // The volume is new: the stream is there, empty (the attribute holds
        // only the NUL that ends every stream attribute).
        EXPECT_EQ(StreamAttributeLines(attribute, mVolumePath), attribute + "=0x00\n");
        ASSERT_TRUE(map->insert(1024, 0x0011223344556677ULL));
        ASSERT_TRUE(map->insert(1025, 0x8899AABBCCDDEEFFULL));
        EXPECT_EQ(StreamBytes(kIdIndexMappingStream), "");  // buffered, not written yet
        ASSERT_TRUE(map->FlushBufferToDisk());
    }
    const std::string expected = "0100000000000000"           // version 1
                                 "00040000" "7766554433221100"  // 1024
                                 "01040000" "ffeeddccbbaa9988"  // 1025
                                 "00";                          // the attribute's NUL
    EXPECT_EQ(StreamAttributeLines(attribute, mVolumePath), attribute + "=0x" + expected + "\n");

    auto reloaded = Load();
    EXPECT_EQ(reloaded->GetIndexForID(1024), 0x0011223344556677ULL);
    EXPECT_EQ(reloaded->GetIDForIndex(0x8899AABBCCDDEEFFULL), 1025);
    EXPECT_EQ(reloaded->GetHighestID(), 1025);
    EXPECT_EQ(reloaded->GetIndexForID(7), id_index_map::kNoIndex);
    EXPECT_EQ(reloaded->GetIDForIndex(7), id_index_map::kNoID);
}

TEST_F(IdIndexMapVolume, ALargeMapMovesToTheDepotAndReloads) {
    if (!HaveProgram("xxd")) {
        GTEST_SKIP() << "xxd is not installed";
    }
    {
        auto map = Load();
        for (LONG i = 0; i < 400; ++i) {
            ASSERT_TRUE(map->insert(2000 + i, 0xABCD000000000000ULL + static_cast<UINT64>(i)));
        }
    }  // written when the map goes
    const UINT64 rootIndex = NTGetFileID(mRoot, __FILE__, __LINE__);
    char folder[64];
    std::snprintf(folder, sizeof folder, "/.qvnt-streams/%02x/%016llx/TNWAFP_Mapping", static_cast<unsigned>(rootIndex & 0xFF),
                  static_cast<unsigned long long>(rootIndex));
    const std::string depotFile = mVolumePath + folder;
    ASSERT_TRUE(std::filesystem::exists(depotFile));
    EXPECT_EQ(std::filesystem::file_size(depotFile), 8u + 400u * 12u);
    EXPECT_EQ(RunText({"xxd", "-g", "1", "-l", "32", depotFile}),
              "00000000: 01 00 00 00 00 00 00 00 d0 07 00 00 00 00 00 00  ................\n"
              "00000010: 00 00 cd ab d1 07 00 00 01 00 00 00 00 00 cd ab  ................\n");
    EXPECT_EQ(RunText({"xxd", "-p", "-s", "4796", depotFile}), "5f0900008f0100000000cdab\n");  // 2399

    auto reloaded = Load();
    EXPECT_EQ(reloaded->GetCount(), 400);
    EXPECT_EQ(reloaded->GetHighestID(), 2399);
    EXPECT_EQ(reloaded->GetIndexForID(2123), 0xABCD000000000000ULL + 123);
}

TEST_F(IdIndexMapVolume, TheLastRecordForAnIDOrAnIndexWins) {
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::pair<LONG, UINT64>> expected;  // kNoIndex: the ID is unmapped
        std::vector<UINT64> unmappedIndexes;
    };
    const std::string partial = Records({{5, kA}}) + std::string("\x06\0\0\0\x0b\x0b\0", 7);
    const Case cases[] = {
        {"one ID, two indexes", Records({{5, kA}, {5, kB}}), {{5, kB}}, {kA}},
        {"one index, two IDs", Records({{5, kA}, {6, kA}}), {{6, kA}, {5, id_index_map::kNoIndex}}, {}},
        {"an exchange before a restart", Records({{5, kA}, {6, kB}, {5, kB}, {6, kA}}), {{5, kB}, {6, kA}}, {}},
        {"a partial record at the end", partial, {{5, kA}, {6, id_index_map::kNoIndex}}, {}},
        {"only the header", Records({}), {{5, id_index_map::kNoIndex}}, {kA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutStream(kIdIndexMappingStream, c.stream);
        auto map = Load();
        for (const auto& [id, index] : c.expected) {
            EXPECT_EQ(map->GetIndexForID(id), index) << id;
            if (index != id_index_map::kNoIndex) {
                EXPECT_EQ(map->GetIDForIndex(index), id);
            }
        }
        for (UINT64 index : c.unmappedIndexes) {
            EXPECT_EQ(map->GetIDForIndex(index), id_index_map::kNoID);
        }
    }
    // After a partial record, new records go where it began.
    PutStream(kIdIndexMappingStream, partial);
    {
        auto map = Load();
        ASSERT_TRUE(map->insert(9, kB));
    }
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), Records({{5, kA}, {9, kB}}));
}

TEST_F(IdIndexMapVolume, InsertRefusesTakenIDsAndIndexes) {
    StartLog();
    auto map = Load();
    ASSERT_TRUE(map->insert(10, kA));
    EXPECT_FALSE(map->insert(11, kA));  // two sessions met the same new file
    EXPECT_FALSE(map->insert(40, kA));
    EXPECT_FALSE(map->insert(10, kB));
    EXPECT_EQ(map->GetIndexForID(10), kA);
    EXPECT_EQ(map->GetIndexForID(11), id_index_map::kNoIndex);
    EXPECT_EQ(map->GetIDForIndex(kB), id_index_map::kNoID);
    EXPECT_EQ(map->GetHighestID(), 10);
    ASSERT_TRUE(map->FlushBufferToDisk());
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), Records({{10, kA}}));

    const std::string log = LogText();
    auto lineOf = [&](const std::string& text) {
        const std::size_t at = log.find(text);
        if (at == std::string::npos) {
            return std::string("<none>");
        }
        const std::size_t start = log.rfind('\n', at);
        return log.substr(start == std::string::npos ? 0 : start + 1, log.find('\n', at) - start);
    };
    const std::string adjacent = lineOf("Tried to add id 11 and index 0x11110000");
    EXPECT_NE(adjacent.find("INFO"), std::string::npos) << adjacent;
    EXPECT_NE(adjacent.find("This can happen if two sessions encounter a new file at the same time."),
              std::string::npos);
    const std::string distant = lineOf("Tried to add id 40 and index 0x11110000");
    EXPECT_NE(distant.find("WARN"), std::string::npos) << distant;
    EXPECT_NE(distant.find("(VOL00C0FFEE) 'Projects' id_index_map::insert() Tried to add id 40 and index "
                           "0x1111000000000A0A, but the index already exists (in map ID 10)."),
              std::string::npos)
        << distant;
    const std::string taken = lineOf("Tried to add id 10 and index 0x2222000000000B0B");
    EXPECT_NE(taken.find("WARN"), std::string::npos) << taken;
    EXPECT_NE(taken.find("but the id already exists (in map index 0x1111000000000A0A)."), std::string::npos);
}

// ---- Buffer, timer and retries ---------------------------------------------------

TEST_F(IdIndexMapVolume, AFullBufferOrTheTimerWritesAndEveryFlushRearmsTheTimer) {
    SetIdIndexMapSettings(45000, 3);
    FakeTimers timers;
    StInstalled<IdIndexMapTimers> installed(timers);
    auto map = Load();
    ASSERT_NE(gTimerCallback, nullptr);
    EXPECT_EQ(gPrimes, std::vector<UINT64>{45000});

    ASSERT_TRUE(map->insert(1024, 1));
    ASSERT_TRUE(map->insert(1025, 2));
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), "");
    ASSERT_TRUE(map->insert(1026, 3));  // the third fills the buffer
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), Records({{1024, 1}, {1025, 2}, {1026, 3}}));
    EXPECT_EQ(gPrimes.size(), 2u);  // pushed a whole period away

    ASSERT_TRUE(map->insert(1027, 4));
    gTimerCallback(gTimerData);
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), Records({{1024, 1}, {1025, 2}, {1026, 3}, {1027, 4}}));
    EXPECT_EQ(gPrimes, (std::vector<UINT64>{45000, 45000, 45000}));

    ASSERT_TRUE(map->insert(1028, 5));
    map.reset();  // the timer goes first, then the last pairs are written
    EXPECT_TRUE(gTimerDeleted);
    EXPECT_EQ(gPrimes.size(), 3u);
    EXPECT_EQ(Load()->GetIndexForID(1028), 5u);
}

// Without a factory of its own the map's flush timer lives on the server's
// timing wheel: a lone pair reaches the stream once the period has passed.
TEST_F(IdIndexMapVolume, TheFlushTimerRunsOnTheServersTimingWheel) {
    constexpr UINT64 kStart = 13300000000000ULL;  // a whole second, in ms since 1601
    SetIdIndexMapSettings(30000, 600);
    CollectingWorkQueue queue;
    ManualClock clock;
    clock.SetSystemTime100ns(kStart * 10000);
    StInstalled<Clock> installed(clock);
    CTimingWheel wheel(1000, &queue);
    gTimingWheel = &wheel;
    auto map = Load();
    gTimingWheel = nullptr;
    ASSERT_TRUE(map->insert(1024, 1));

    clock.SetSystemTime100ns((kStart + 29000) * 10000);
    wheel.ProcessTick();
    EXPECT_EQ(queue.RunAll(), 0u);
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), "");

    clock.SetSystemTime100ns((kStart + 31000) * 10000);
    wheel.ProcessTick();
    EXPECT_EQ(queue.RunAll(), 1u);
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), Records({{1024, 1}}));
    map.reset();
    EXPECT_EQ(queue.RunAll(), 1u);  // the deletion's own item frees the timer
}

TEST_F(IdIndexMapVolume, PairsThatCouldNotBeWrittenAreWrittenLater) {
    SetIdIndexMapSettings(60000, 2);
    gRefuseMappingStreams = true;
    auto map = Load();
    ASSERT_TRUE(map->insert(1024, kA));
    EXPECT_FALSE(map->insert(1025, kB));  // the full buffer cannot be written
    EXPECT_TRUE(map->insert(1026, 3));    // the buffer grows by another batch first
    EXPECT_EQ(map->GetIndexForID(1025), kB);  // memory has every pair
    EXPECT_FALSE(map->FlushBufferToDisk());

    gRefuseMappingStreams = false;  // the administrator fixed the volume
    EXPECT_TRUE(map->FlushBufferToDisk());
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), Records({{1024, kA}, {1025, kB}, {1026, 3}}));
    map.reset();
    auto reloaded = Load();
    EXPECT_EQ(reloaded->GetCount(), 3);

    // The administrator was told when the stream could not be made.
    const std::vector<EventRecord> events = ReadEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].mType, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(events[0].mText,
              u"Volume 'Projects' could not persist Mac file IDs to disk (5).  This problem can occur if the SYSTEM "
              u"user does not have access to the root of the volume.");
}

TEST_F(IdIndexMapVolume, ExchangedIDsSurviveARestart) {
    {
        auto map = Load();
        ASSERT_TRUE(map->insert(20, kA));
        ASSERT_TRUE(map->insert(21, kB));
        ASSERT_TRUE(map->FlushBufferToDisk());
        ASSERT_TRUE(map->SwapIDs(20, 21));
        EXPECT_EQ(map->GetIndexForID(20), kB);
        EXPECT_EQ(map->GetIDForIndex(kA), 21);
        EXPECT_FALSE(map->SwapIDs(20, 99));  // no index to exchange with
        EXPECT_FALSE(map->SwapIDs(20, 20));
        EXPECT_EQ(map->GetIndexForID(20), kB);
    }
    // The exchange is one unit: a marker that says two records follow.
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream),
              Records({{20, kA}, {21, kB}, {kIdIndexUnitMarker, 2}, {20, kB}, {21, kA}}));
    auto map = Load();
    EXPECT_EQ(map->GetIndexForID(20), kB);
    EXPECT_EQ(map->GetIndexForID(21), kA);
    EXPECT_EQ(map->GetCount(), 2);
}

// ---- A stream of another version ----------------------------------------------------

TEST_F(IdIndexMapVolume, AStreamOfAnUnknownVersionIsLeftAloneAndTheMapLivesBesideIt) {
    const std::string cases[] = {
        std::string("\x02\0\0\0\0\0\0\0", 8) + Records({{5, kA}}, false),
        std::string("\x01\0\0\0\x01\0\0\0", 8) + Records({{5, kA}}, false),
        std::string("\x01\0\0\0\0", 5),
    };
    int n = 0;
    for (const std::string& foreign : cases) {
        SCOPED_TRACE(Hex(foreign));
        ++n;
        PutStream(kIdIndexMappingStream, foreign);
        NTDeleteFileRelative(mRoot, kIdIndexMappingV1Stream, __FILE__, __LINE__);
        const UINT64 file = NewFile(u"kept-" + Utf8ToUtf16(std::to_string(n)) + u".txt");
        {
            auto map = Load();
            EXPECT_EQ(map->GetStreamName(), kIdIndexMappingV1Stream);
            EXPECT_EQ(map->GetIndexForID(5), id_index_map::kNoIndex);
            ASSERT_TRUE(map->insert(3000, file));
            ASSERT_TRUE(map->FlushBufferToDisk());
            map->prune(true);
            EXPECT_TRUE(map->GetLastPruneStatistics().mCompleted);
        }
        EXPECT_EQ(StreamBytes(kIdIndexMappingStream), foreign);
        EXPECT_EQ(StreamBytes(kIdIndexMappingV1Stream), Records({{3000, file}}));
        auto reloaded = Load();
        EXPECT_EQ(reloaded->GetIndexForID(3000), file);
        EXPECT_EQ(StreamBytes(kIdIndexMappingStream), foreign);
    }
}

// ---- Pruning ------------------------------------------------------------------------

TEST_F(IdIndexMapVolume, PruneDropsDeletedFilesAndKeepsUnreadableOnes) {
    std::filesystem::create_directories(mTemp->Path() + "/elsewhere");
    const UINT64 kept = NewFile(u"kept.txt");
    const UINT64 deleted = NewFile(u"deleted.txt");
    const UINT64 movedOut = NewFile(u"moved.txt");
    const UINT64 denied = NewFile(u"denied.txt");
    const UINT64 busy = NewFile(u"busy.txt");
    StHandle folder = Create(u"Folder", CREATE_NEW, true);
    const UINT64 folderIndex = NTGetFileID(folder.Get(), __FILE__, __LINE__);
    folder.Close();
    {
        auto map = Load();
        ASSERT_TRUE(map->insert(1024, kept));
        ASSERT_TRUE(map->insert(1025, deleted));
        ASSERT_TRUE(map->insert(1026, movedOut));
        ASSERT_TRUE(map->insert(1027, denied));
        ASSERT_TRUE(map->insert(1028, busy));
        ASSERT_TRUE(map->insert(1029, folderIndex));
        ASSERT_TRUE(map->FlushBufferToDisk());
        ASSERT_TRUE(map->SwapIDs(1024, 1029));  // leaves two out-of-date records
    }
    std::filesystem::remove(DiskPath("deleted.txt"));
    std::filesystem::rename(DiskPath("moved.txt"), mTemp->Path() + "/elsewhere/moved.txt");
    gOpenByIndexStatus[denied] = STATUS_ACCESS_DENIED;
    gOpenByIndexStatus[busy] = STATUS_NO_MEMORY;  // says nothing about the file

    auto map = Load();
    ASSERT_EQ(map->GetCount(), 6);
    map->prune(true);
    const IdIndexPruneStatistics stats = map->GetLastPruneStatistics();
    EXPECT_TRUE(stats.mRan);
    EXPECT_TRUE(stats.mCompleted);
    EXPECT_EQ(stats.mExamined, 8);
    EXPECT_EQ(stats.mPruned, 4);  // two deleted pairs, two out-of-date records
    EXPECT_EQ(stats.mAccessDenied, 1);
    EXPECT_EQ(stats.mOpenFailures, 4);

    const std::string expected = Records({{1027, denied}, {1028, busy}, {1024, folderIndex}, {1029, kept}});
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), expected);
    EXPECT_FALSE(StreamExists(u":TNWAFP_MappingPruned"));
    EXPECT_EQ(map->GetIndexForID(1025), id_index_map::kNoIndex);
    EXPECT_EQ(map->GetIDForIndex(movedOut), id_index_map::kNoID);
    EXPECT_EQ(map->GetIndexForID(1027), denied);
    EXPECT_EQ(map->GetIndexForID(1029), kept);
    EXPECT_EQ(map->GetCount(), 4);
    map.reset();
    EXPECT_EQ(Load()->GetCount(), 4);
}

TEST_F(IdIndexMapVolume, PairsAddedDuringTheSlowPassAreKeptAndASecondPruneIsRefused) {
    StartLog();
    std::vector<UINT64> files;
    for (int i = 0; i < 25; ++i) {
        files.push_back(NewFile(u"file" + Utf8ToUtf16(std::to_string(i))));
    }
    const UINT64 late = NewFile(u"late.txt");
    auto map = Load();
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(map->insert(1024 + i, files[static_cast<std::size_t>(i)]));
    }
    ASSERT_TRUE(map->FlushBufferToDisk());

    static id_index_map* sMap;
    static UINT64 sLate;
    sMap = map.get();
    sLate = late;
    PruneStages stages([](id_index_map::ePruneStage stage) {
        if (stage == id_index_map::ePruneStage_FirstPassDone) {
            sMap->insert(2000, sLate);  // a new file met while the map is unlocked
            sMap->prune(true);          // refused: one prune at a time
        }
    });
    {
        StInstalled<IdIndexPruneStages> installed(stages);
        // The periodic pass: lowest priority and 1 ms pauses, on its own thread.
        std::thread pruner([&] { map->prune(false); });
        pruner.join();
    }

    const IdIndexPruneStatistics stats = map->GetLastPruneStatistics();
    EXPECT_TRUE(stats.mCompleted);
    EXPECT_EQ(stats.mExamined, 26);
    EXPECT_EQ(stats.mPruned, 0);
    EXPECT_EQ(map->GetIndexForID(2000), late);
    const std::string stream = StreamBytes(kIdIndexMappingStream);
    ASSERT_EQ(stream.size(), 8u + 26u * 12u);
    EXPECT_EQ(stream.substr(stream.size() - 12), Records({{2000, late}}, false));
    EXPECT_NE(LogText().find("(VOL00C0FFEE) volume 'Projects' id_index_map::prune() is not reentrant... FIX THE "
                             "CODE!!!"),
              std::string::npos);
}

// Sessions meeting new files while the periodic prune runs: flushes append
// during the unlocked pass, the locked pass takes what they appended, and
// no pair is lost from memory or from the stream.
class IdIndexMapConcurrency : public IdIndexMapVolume {};

TEST_F(IdIndexMapConcurrency, InsertsDuringAPruneAllReachTheStream) {
    SetIdIndexMapSettings(60000, 7);
    std::vector<UINT64> files;
    for (int i = 0; i < 200; ++i) {
        files.push_back(NewFile(u"f" + Utf8ToUtf16(std::to_string(i))));
    }
    auto map = Load();
    for (int i = 0; i < 80; ++i) {
        ASSERT_TRUE(map->insert(1024 + i, files[static_cast<std::size_t>(i)]));
    }
    ASSERT_TRUE(map->FlushBufferToDisk());

    std::thread pruner([&] { map->prune(false); });
    std::vector<std::thread> sessions;
    for (int t = 0; t < 4; ++t) {
        sessions.emplace_back([&, t] {
            for (int i = 80 + t; i < 200; i += 4) {
                map->insert(1024 + i, files[static_cast<std::size_t>(i)]);
                map->GetIDForIndex(files[static_cast<std::size_t>(i - 80)]);
            }
        });
    }
    for (auto& session : sessions) {
        session.join();
    }
    pruner.join();
    EXPECT_TRUE(map->GetLastPruneStatistics().mCompleted);
    EXPECT_EQ(map->GetLastPruneStatistics().mPruned, 0);
    EXPECT_EQ(map->GetCount(), 200);
    map.reset();
    auto reloaded = Load();
    EXPECT_EQ(reloaded->GetCount(), 200);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(reloaded->GetIndexForID(1024 + i), files[static_cast<std::size_t>(i)]) << i;
    }
}

// A prune killed at each of its seams leaves the old map or the new one,
// whole: the next start finishes an interrupted copy.
TEST_F(IdIndexMapVolume, AProcessKilledDuringAPruneLeavesACompleteMap) {
    const UINT64 k1 = NewFile(u"k1");
    const UINT64 k2 = NewFile(u"k2");
    const UINT64 k3 = NewFile(u"k3");
    const UINT64 g1 = NewFile(u"g1");
    const UINT64 g2 = NewFile(u"g2");
    const std::string before = Records({{1024, k1}, {1025, k2}, {1026, g1}, {1027, g2}, {1028, k3}});
    const std::string after = Records({{1024, k1}, {1025, k2}, {1028, k3}});
    std::filesystem::remove(DiskPath("g1"));
    std::filesystem::remove(DiskPath("g2"));

    struct Case {
        id_index_map::ePruneStage stage;
        bool newMap;
    } cases[] = {
        {id_index_map::ePruneStage_FirstPassDone, false},
        {id_index_map::ePruneStage_Committed, true},
        {id_index_map::ePruneStage_CopiedChunk, true},  // the old tail is still there
        {id_index_map::ePruneStage_CopiedBack, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stage));
        PutStream(kIdIndexMappingStream, before);
        int seam[2];
        ASSERT_EQ(pipe(seam), 0);
        static int sSeamFd;
        static id_index_map::ePruneStage sStopAt;
        sSeamFd = seam[1];
        sStopAt = c.stage;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static PruneStages sStages([](id_index_map::ePruneStage stage) {
                if (stage == sStopAt) {
                    const char reached = 1;
                    (void)!write(sSeamFd, &reached, 1);
                    for (;;) {
                        pause();
                    }
                }
            });
            static StInstalled<IdIndexPruneStages> sInstalled(sStages);
            id_index_map map(mRoot, &mVolume);
            map.prune(true);
            const char finished = 2;
            (void)!write(sSeamFd, &finished, 1);
            _exit(0);
        }
        close(seam[1]);
        char reached = 0;
        ASSERT_EQ(read(seam[0], &reached, 1), 1);
        close(seam[0]);
        EXPECT_EQ(reached, 1);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (c.stage == id_index_map::ePruneStage_CopiedChunk) {
            // What the killed process left is neither map.
            EXPECT_EQ(StreamBytes(kIdIndexMappingStream), after + before.substr(after.size()));
        }

        auto map = Load();
        EXPECT_EQ(StreamBytes(kIdIndexMappingStream), c.newMap ? after : before);
        EXPECT_FALSE(StreamExists(u":TNWAFP_MappingPruned"));
        EXPECT_EQ(map->GetIndexForID(1024), k1);
        EXPECT_EQ(map->GetIndexForID(1025), k2);
        EXPECT_EQ(map->GetIndexForID(1028), k3);
        EXPECT_EQ(map->GetIDForIndex(g2), c.newMap ? id_index_map::kNoID : 1027);
        EXPECT_EQ(map->GetCount(), c.newMap ? 3 : 5);
    }
}

TEST_F(IdIndexMapVolume, ATableOfAMillionPairsKeepsItsDefaultBuckets) {
    const struct {
        UINT64 records;
        LONG buckets;
    } cases[] = {{0, 99991}, {1000000, 99991}, {1333226, 99991}, {1333227, 99992}, {4000000, 300000}};
    for (const auto& c : cases) {
        EXPECT_EQ(id_index_map::BucketCountForStreamSize(8 + c.records * 12), c.buckets) << c.records;
    }
}

// ---- The old stream --------------------------------------------------------------------

TEST_F(IdIndexMapVolume, TheOldTreeIsConvertedOnce) {
    const std::string root = OldRecord(2, 0x100, true, 2, u"Projects", u"PROJEC~1");
    const std::string file = OldRecord(17, 0x111, false, 0, u"Budget.xls", u"BUDGET.XLS");
    const std::string sub = OldRecord(18, 0x112, true, 1, u"Letters", u"");
    const std::string leaf = OldRecord(19, 0x113, false, 0, u"To Mary", u"TOMARY~1");
    const std::string tree = OldHeader() + root + file + sub + leaf;
    PutStream(kIdIndexOldStream, tree);
    {
        auto map = Load();
        EXPECT_EQ(map->GetCount(), 4);
        EXPECT_EQ(map->GetIndexForID(2), 0x100u);
        EXPECT_EQ(map->GetIndexForID(19), 0x113u);
        EXPECT_EQ(map->GetHighestID(), 19);
    }
    // Written at once, in the order of the tree; the old stream stays.
    EXPECT_EQ(StreamBytes(kIdIndexMappingStream), Records({{2, 0x100}, {17, 0x111}, {18, 0x112}, {19, 0x113}}));
    EXPECT_EQ(StreamBytes(kIdIndexOldStream), tree);

    // Not again: the map stream has the pairs now.
    PutStream(kIdIndexOldStream, OldHeader() + OldRecord(2, 0x999, false, 0, u"x", u""));
    EXPECT_EQ(Load()->GetIndexForID(2), 0x100u);
}

TEST_F(IdIndexMapVolume, ADamagedOldTreeKeepsWhatWasConvertedBeforeTheDamage) {
    const std::string root = OldRecord(2, 0x100, true, 2, u"Projects", u"");
    const std::string file = OldRecord(17, 0x111, false, 0, u"Budget.xls", u"");
    const struct Case {
        const char* what;
        std::string stream;
        LONG count;
    } cases[] = {
        {"a wrong magic in the header", OldHeader(1, 0x12345678) + root + file, 0},
        {"version 2", OldHeader(2) + root + file, 0},
        {"the flag bit clear", OldHeader(1, 0x544E5720, 2) + root + file, 0},
        {"a short header", OldHeader().substr(0, 10), 0},
        {"cut in a record", OldHeader() + root + file.substr(0, 40), 1},
        {"cut in a name", OldHeader() + root + file.substr(0, 75), 2},
        {"a file with children", OldHeader() + root + OldRecord(17, 0x111, false, 3, u"f", u"") + file, 2},
        {"four billion children", OldHeader() + OldRecord(2, 0x100, true, 0xFFFFFFFF, u"", u"") + file, 2},
        {"a record without its magic", OldHeader() + root + std::string(68, '\0'), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NTDeleteFileRelative(mRoot, kIdIndexMappingStream, __FILE__, __LINE__);
        PutStream(kIdIndexOldStream, c.stream);
        auto map = Load();
        EXPECT_EQ(map->GetCount(), c.count);
    }
}

// ---- Crashes and exchanges -------------------------------------------------------

// The map as a plain table, and whether it is one-to-one.
std::map<LONG, UINT64> Snapshot(id_index_map& map, const std::map<LONG, UINT64>& ids) {
    std::map<LONG, UINT64> out;
    for (const auto& [id, ignored] : ids) {
        const UINT64 index = map.GetIndexForID(id);
        if (index != id_index_map::kNoIndex) {
            out[id] = index;
            EXPECT_EQ(map.GetIDForIndex(index), id) << "index " << index << " does not lead back to id " << id;
        }
    }
    return out;
}

// Makes the first pwrite after it is armed reach the disk only in part, then
// stops the process there, as a crash in the middle of the write would.
class TornWrite : public SysCalls {
public:
    ssize_t PWrite(int fd, const void* buffer, std::size_t count, off_t offset) override {
        if (!mArmed) {
            return SysCalls::PWrite(fd, buffer, count, offset);
        }
        (void)SysCalls::PWrite(fd, buffer, count < mKeep ? count : mKeep, offset);
        const char reached = 1;
        (void)!write(mSignalFd, &reached, 1);
        for (;;) {
            pause();
        }
    }
    bool mArmed = false;
    std::size_t mKeep = 0;
    int mSignalFd = -1;
};

// An exchange killed half-way through its write leaves both IDs on their
// old files (never one ID on the wrong file and the other gone), and the
// next new pair is written over what the crash left.
TEST_F(IdIndexMapVolume, AnExchangeCutShortByACrashLeavesBothPairsAsTheyWere) {
    std::map<LONG, UINT64> before;
    {
        auto map = Load();
        // Enough pairs that the stream lives in the depot, as a file.
        for (LONG id = 1024; id < 1024 + 300; ++id) {
            ASSERT_TRUE(map->insert(id, 0x7000000000000000ULL + static_cast<UINT64>(id)));
            before[id] = 0x7000000000000000ULL + static_cast<UINT64>(id);
        }
        ASSERT_TRUE(map->FlushBufferToDisk());
    }
    int seam[2];
    ASSERT_EQ(pipe(seam), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        id_index_map map(mRoot, &mVolume);
        static TornWrite sTorn;
        sTorn.mSignalFd = seam[1];
        sTorn.mKeep = 2 * kIdIndexRecordSize;  // the first 24 bytes of what is written
        static StInstalled<SysCalls> sInstalled(sTorn);
        sTorn.mArmed = true;
        map.SwapIDs(1030, 1031);
        map.FlushBufferToDisk();
        _exit(3);  // never reached: the write stops the process
    }
    close(seam[1]);
    char reached = 0;
    ASSERT_EQ(read(seam[0], &reached, 1), 1);
    close(seam[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    const UINT64 fresh = NewFile(u"fresh.txt");
    {
        auto map = Load();
        EXPECT_EQ(Snapshot(*map, before), before);
        ASSERT_TRUE(map->insert(5000, fresh));
        ASSERT_TRUE(map->FlushBufferToDisk());
    }
    auto map = Load();
    EXPECT_EQ(Snapshot(*map, before), before);
    EXPECT_EQ(map->GetIndexForID(5000), fresh);
    EXPECT_EQ(map->GetCount(), 301);
}

// A process that inserts, exchanges and prunes is killed at random moments,
// again and again. After each kill the map on disk holds every pair whose
// write was acknowledged, each ID on its file and each file with one ID;
// only the operation in flight may or may not be there, whole.
TEST_F(IdIndexMapVolume, AKillLoopLosesNoAcknowledgedPair) {
    std::vector<UINT64> files;
    for (int i = 0; i < 64; ++i) {
        files.push_back(NewFile(u"f" + Utf8ToUtf16(std::to_string(i))));
    }
    std::map<LONG, UINT64> acknowledged;
    LONG nextID = 1024;
    std::mt19937 random(20261214);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const unsigned seed = random();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Tells the parent what it is about to do, then that it is done.
            close(report[0]);
            std::mt19937 choose(seed);
            id_index_map map(mRoot, &mVolume);
            std::map<LONG, UINT64> state = acknowledged;
            LONG id = nextID;
            auto say = [&](const std::string& line) { (void)!write(report[1], line.data(), line.size()); };
            for (;;) {
                const unsigned what = choose() % 10;
                std::vector<UINT64> unmapped;
                for (UINT64 file : files) {
                    if (map.GetIDForIndex(file) == id_index_map::kNoID) {
                        unmapped.push_back(file);
                    }
                }
                if (what < 5 && !unmapped.empty()) {
                    const UINT64 file = unmapped[choose() % unmapped.size()];
                    say("I " + std::to_string(id) + " " + std::to_string(file) + "\n");
                    if (!map.insert(id, file) || !map.FlushBufferToDisk()) {
                        _exit(4);
                    }
                    state[id++] = file;
                } else if (what < 9 && state.size() >= 2) {
                    auto a = state.begin();
                    std::advance(a, choose() % state.size());
                    auto b = state.begin();
                    std::advance(b, choose() % state.size());
                    if (a->first == b->first) {
                        continue;
                    }
                    say("S " + std::to_string(a->first) + " " + std::to_string(b->first) + "\n");
                    if (!map.SwapIDs(a->first, b->first) || !map.FlushBufferToDisk()) {
                        _exit(5);
                    }
                    std::swap(a->second, b->second);
                } else {
                    say("P\n");
                    map.prune(true);
                }
                say("A\n");
            }
        }
        close(report[1]);
        // Read acknowledgements for a while, then kill the process in the
        // middle of whatever it does.
        FILE* lines = fdopen(report[0], "r");
        const int acknowledgements = 5 + static_cast<int>(random() % 40);
        std::map<LONG, UINT64> pending = acknowledged;
        bool inFlight = false;
        char text[128];
        for (int seen = 0; seen < acknowledgements && std::fgets(text, sizeof text, lines) != nullptr;) {
            long long x = 0, y = 0;
            unsigned long long index = 0;
            if (text[0] == 'A') {
                acknowledged = pending;
                inFlight = false;
                ++seen;
            } else if (std::sscanf(text, "I %lld %llu", &x, &index) == 2) {
                pending = acknowledged;
                pending[static_cast<LONG>(x)] = static_cast<UINT64>(index);
                nextID = std::max(nextID, static_cast<LONG>(x) + 1);
                inFlight = true;
            } else if (std::sscanf(text, "S %lld %lld", &x, &y) == 2) {
                pending = acknowledged;
                std::swap(pending[static_cast<LONG>(x)], pending[static_cast<LONG>(y)]);
                inFlight = true;
            } else {
                pending = acknowledged;
                inFlight = true;
            }
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
        // Whatever it was writing when killed: the next line may already
        // be in the pipe; it is the operation in flight.
        while (std::fgets(text, sizeof text, lines) != nullptr) {
            long long x = 0, y = 0;
            unsigned long long index = 0;
            if (text[0] == 'A') {
                acknowledged = pending;
                inFlight = false;
            } else if (std::sscanf(text, "I %lld %llu", &x, &index) == 2) {
                pending = acknowledged;
                pending[static_cast<LONG>(x)] = static_cast<UINT64>(index);
                nextID = std::max(nextID, static_cast<LONG>(x) + 1);
                inFlight = true;
            } else if (std::sscanf(text, "S %lld %lld", &x, &y) == 2) {
                pending = acknowledged;
                std::swap(pending[static_cast<LONG>(x)], pending[static_cast<LONG>(y)]);
                inFlight = true;
            }
        }
        fclose(lines);

        std::map<LONG, UINT64> everyID = pending;
        everyID.insert(acknowledged.begin(), acknowledged.end());
        auto map = Load();
        const std::map<LONG, UINT64> loaded = Snapshot(*map, everyID);
        EXPECT_EQ(map->GetCount(), static_cast<LONG>(loaded.size()));
        if (loaded != acknowledged) {
            std::string diff;
            for (const auto& [id, index] : everyID) {
                const auto a = acknowledged.find(id);
                const auto l = loaded.find(id);
                const UINT64 want = a == acknowledged.end() ? 0 : a->second;
                const UINT64 got = l == loaded.end() ? 0 : l->second;
                if (want != got) {
                    diff += " id " + std::to_string(id) + ": acknowledged " + std::to_string(want) + ", loaded " +
                            std::to_string(got) + ";";
                }
            }
            EXPECT_TRUE(inFlight && loaded == pending) << "the map lost or changed an acknowledged pair:" << diff;
        }
        acknowledged = loaded;
    }
}

// ---- Items the kernel cannot name ---------------------------------------------------

// A pair of a file deeper than the kernel can name in one path survives a
// prune: the file opens by its index at any depth.
TEST_F(IdIndexMapVolume, PruneKeepsThePairsOfItemsAtAnyDepth) {
    std::vector<StHandle> folders;
    HANDLE parent = mRoot;
    for (int level = 0; level < 24; ++level) {
        folders.push_back(Create(Utf8ToUtf16(std::string(200, 'a' + level % 26)), CREATE_NEW, true,
                                 FILE_LIST_DIRECTORY | SYNCHRONIZE, parent));
        ASSERT_TRUE(folders.back().Valid()) << GetLastError();
        parent = folders.back().Get();
    }
    StHandle file = Create(u"deep.txt", CREATE_NEW, false, GENERIC_READ | GENERIC_WRITE, parent);
    const UINT64 deep = NTGetFileID(file.Get(), __FILE__, __LINE__);
    const UINT64 folder = NTGetFileID(parent, __FILE__, __LINE__);
    file.Close();
    folders.clear();
    auto map = Load();
    ASSERT_TRUE(map->insert(1024, deep));
    ASSERT_TRUE(map->insert(1025, folder));
    ASSERT_TRUE(map->FlushBufferToDisk());
    map->prune(true);
    EXPECT_EQ(map->GetLastPruneStatistics().mExamined, 2);
    EXPECT_EQ(map->GetLastPruneStatistics().mPruned, 0);
    EXPECT_EQ(map->GetIndexForID(1024), deep);
    EXPECT_EQ(map->GetIndexForID(1025), folder);
}

// Writes "3" to /proc/sys/vm/drop_caches: the kernel forgets the names of
// every file nobody holds open. False when this process may not.
bool DropKernelCaches() {
    sync();
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool done = write(fd, "3\n", 2) == 2;
    close(fd);
    return done;
}

// A tree made by ordinary tools (not by the server), shared, its items
// given IDs; the service stops, the kernel drops its caches, the service
// starts again: every ID still opens its item, and a prune keeps them all.
TEST_F(IdIndexMapVolume, IDsOfATreeMadeByOtherProgramsSurviveARestartWithColdCaches) {
    if (!HaveProgram("mkdir") || !HaveProgram("cp") || !HaveProgram("touch")) {
        GTEST_SKIP() << "coreutils are missing";
    }
    ASSERT_EQ(RunProgram({"mkdir", "-p", DiskPath("Projects/2026/Drafts"), DiskPath("Archive")}, nullptr), 0);
    ASSERT_EQ(RunProgram({"touch", DiskPath("Projects/plan.txt"), DiskPath("Projects/2026/Drafts/a.txt"),
                          DiskPath("Archive/old.txt")},
                         nullptr),
              0);
    ASSERT_EQ(RunProgram({"cp", DiskPath("Projects/plan.txt"), DiskPath("Projects/2026/copy.txt")}, nullptr), 0);
    const std::vector<std::u16string> items = {u"Projects",           u"Projects\\2026", u"Projects\\2026\\Drafts",
                                               u"Archive",            u"Projects\\plan.txt",
                                               u"Projects\\2026\\Drafts\\a.txt", u"Archive\\old.txt",
                                               u"Projects\\2026\\copy.txt"};
    std::map<LONG, UINT64> ids;
    {
        // The first run: the catalog meets each item by its path and gives it an ID.
        auto map = Load();
        LONG id = 1024;
        for (const auto& item : items) {
            StHandle handle = Open(item, FILE_READ_ATTRIBUTES);
            ASSERT_TRUE(handle.Valid()) << Utf16ToUtf8(item);
            const UINT64 index = NTGetFileID(handle.Get(), __FILE__, __LINE__);
            ASSERT_TRUE(map->insert(id, index));
            ids[id++] = index;
        }
        ASSERT_TRUE(map->FlushBufferToDisk());
    }
    if (!DropKernelCaches()) {
        GTEST_SKIP() << "cannot drop the kernel's caches here (needs root)";
    }
    auto map = Load();
    for (const auto& [id, index] : ids) {
        StHandle byIndex(NTOpenFileByID(mRoot, map->GetIndexForID(id), FILE_READ_ATTRIBUTES, kShareAll, false, false,
                                        false, false, __FILE__, __LINE__));
        EXPECT_TRUE(byIndex.Valid()) << "id " << id << " error " << GetLastError();
    }
    map->prune(true);
    EXPECT_EQ(map->GetLastPruneStatistics().mExamined, static_cast<LONG>(ids.size()));
    EXPECT_EQ(map->GetLastPruneStatistics().mPruned, 0);
    EXPECT_EQ(Snapshot(*map, ids), ids);
}

}  // namespace
