// The volume list as clients see it (the FPGetSrvrParms list with its
// filters and its 255-entry limit), the parameters FPGetVolParms reports,
// look-ups by path, the on-line switch with its counters and node-table
// budget, and the mapping pruning thread.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include "Common/byte_reader.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_services.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/volumes/mapping_pruning.h"
#include "Service/volumes/volume_online.h"
#include "Service/volumes/volume_server_parms.h"
#include "tests/support/ManualClock.h"

#include <future>
#include <map>
#include <set>
#include <sys/statvfs.h>
#include <sys/stat.h>

namespace {

// A session whose AFP level and home volume the test chooses. The home is given as a volume name,
// and an empty one means the user has no home folder on any volume.
class TestSession final : public catalog_session {
public:
    explicit TestSession(bool afp3, WString home = u"") : mAFP3(afp3), mHome(std::move(home)) {}
    bool IsAFP3() const override { return mAFP3; }
    CatalogUser GetCatalogUser() const override { return CatalogUser{501, nullptr}; }
    TokenRef GetAccessToken() const override { return {}; }
    DWORD GetSessionIdentifier() const override { return 7; }
    // The path is written just when the volume's name equals the chosen home exactly, case
    // included; otherwise it is left untouched and the answer is false.
    bool GetUserHomeDirectoryInVolume(const catalog_volume* volume, WString* path) const override {
        if (mHome.empty() || volume->GetVolumeName() != mHome) {
            return false;
        }
        *path = u"user";
        return true;
    }

private:
    bool mAFP3;
    WString mHome;
};

// Grants the user nothing on the roots it is told of.
class DenyingSecurity final : public CatalogSecurityServices {
public:
    // A denial is expressed by handing back the start rights unchanged with a return of 0, not by
    // an error.
    DWORD GetUserAccessRights(HANDLE item, bool, const CatalogUser&, DWORD startRights, DWORD* rights) override {
        *rights = mDenied.count(item) != 0 ? startRights : startRights | 0x07000000;
        return 0;
    }
    // Matched by handle value, not by path: another handle to the same folder would be granted
    // access.
    std::set<HANDLE> mDenied;
};

// A change source that watches nothing: many volumes without many watches.
class QuietWatch final : public DirectoryChangeWatch {
public:
    // Sleeps for the whole time allowed or until Cancel, and reports no bytes either way. The
    // predicate covers a Cancel that came before the wait as well as spurious wake-ups. The result
    // tells the two endings apart: ERROR_OPERATION_ABORTED when cancelled, WAIT_TIMEOUT when
    // merely quiet.
    DWORD ReadChanges(BYTE*, DWORD, DWORD milliseconds, DWORD* bytes) override {
        std::unique_lock<std::mutex> lock(mLock);
        mCancelled.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return mStop; });
        *bytes = 0;
        return mStop ? ERROR_OPERATION_ABORTED : WAIT_TIMEOUT;
    }
    void Cancel() override {
        std::lock_guard<std::mutex> lock(mLock);
        // The flag is not cleared again, so reads after a Cancel return at once. It is set under
        // the lock, so a reader about to wait cannot miss it.
        mStop = true;
        mCancelled.notify_all();
    }
    const char* GetMechanism() const override { return "quiet"; }

private:
    std::mutex mLock;
    std::condition_variable mCancelled;
    bool mStop = false;
};

// Each call makes a watch of its own, so cancelling one volume's watch leaves those of the others
// waiting.
class QuietSource final : public DirectoryChangeSource {
public:
    std::unique_ptr<DirectoryChangeWatch> WatchTree(const std::string&, DWORD*) override {
        return std::make_unique<QuietWatch>();
    }
};

// The entries of an FPGetSrvrParms volume list: name -> flags.
std::map<std::string, BYTE> ParseList(const std::vector<BYTE>& reply, std::size_t* count) {
    // The reply is a count byte, then for each entry a flag byte, a length byte and the name. For
    // example 1, 0x80, 6, "Locked" gives one entry, "Locked" with flags 0x80.
    std::map<std::string, BYTE> entries;
    bytes::Reader reader(reply.data(), reply.size());
    BYTE n = 0;
    EXPECT_TRUE(reader.U8(&n));
    *count = n;
    // With a count of 255 the index goes up to 255 and the loop ends there. It does not wrap, as n
    // cannot be larger than a byte holds.
    for (BYTE i = 0; i < n; ++i) {
        BYTE flags = 0;
        BYTE length = 0;
        EXPECT_TRUE(reader.U8(&flags) && reader.U8(&length));
        const BYTE* data = nullptr;
        EXPECT_TRUE(reader.Bytes(length, &data));
        // A name that comes twice overwrites its first entry, so the map can be smaller than the
        // list. That is why the count is handed back on its own.
        entries[std::string(reinterpret_cast<const char*>(data), length)] = flags;
    }
    // Bytes left over would mean that the count or one of the lengths does not match what was
    // written.
    EXPECT_EQ(reader.Remaining(), 0u);
    return entries;
}

class VolumeListTest : public VolumeServiceFixture {
protected:
    // Makes a volume on a folder of the same name and waits for its bring-up to end, so that
    // callers do not race with it. A finished bring-up does not itself mean on line; tests that
    // depend on that check it.
    afp_volume* Make(const WString& name, WORD properties, const WString& password = u"", bool homeDir = false) {
        VolumeRegistryData record(name, Utf8ToUtf16(Folder(Utf16ToUtf8(name))), password, properties, 0xFFFFFFFF,
                                  false, homeDir, true, u"", false, false, false, false, 100, false, u"", false);
        afp_volume* volume = record.CreateVolume();
        EXPECT_TRUE(volume != nullptr && WaitForMemoryState([volume] { return volume->IsInitFinished(); }));
        return volume;
    }
};

}  // namespace

// Runs one set of volumes through the combinations of session, guest log-in and settings. The flag
// byte is 0x80 for the volume with a password and 0 for the others.
TEST_F(VolumeListTest, ServerParmsListFollowsGuestHomeAndHiddenRules) {
    Make(u"Open", kVolumeProperty_GuestAccess);
    Make(u"Locked", kVolumeProperty_GuestAccess, u"secret");
    Make(u"Staff", 0);
    Make(u"Homes", kVolumeProperty_GuestAccess, u"", true);
    Make(u"Caf\u00E9", 0);
    afp_volume* hidden = Make(u"Hidden", 0);
    // This volume exists in the service's list but is off line, so none of the expected lists has
    // it.
    afp_volume* offline = Create(u"Gone", *mRoot / "missing");
    ASSERT_FALSE(offline->IsOnline());

    struct Case {
        const char* what;
        bool afp3;
        bool guest;
        const char* homeVolume;
        bool homeFolders;
        bool hide;
        std::map<std::string, BYTE> expected;
    };
    const std::map<std::string, BYTE> all = {{"Open", 0},  {"Locked", 0x80},        {"Staff", 0},
                                              {"Homes", 0}, {"Caf\xC3\xA9", 0}, {"Hidden", 0}};
    std::map<std::string, BYTE> macRoman = all;
    macRoman.erase("Caf\xC3\xA9");
    // The same name in the two encodings: the last character is C3 A9 in UTF-8 and the single byte
    // 8E in Mac Roman.
    macRoman["Caf\x8E"] = 0;
    std::map<std::string, BYTE> noHomes = all;
    noHomes.erase("Homes");
    std::map<std::string, BYTE> noHidden = all;
    noHidden.erase("Hidden");
    // The guest case leaves out "Homes" although it allows guests, because it is a home volume,
    // and leaves out the three volumes made without guest access. In the two home-folder cases it
    // is the session's own home that decides whether "Homes" is listed.
    const Case cases[] = {
        {"AFP 3 user sees every on-line volume, UTF-8 names", true, false, "", false, false, all},
        {"AFP 2 user gets Mac Roman names", false, false, "", false, false, macRoman},
        {"guest sees guest volumes that are not home volumes", true, true, "", false, false, {{"Open", 0}, {"Locked", 0x80}}},
        {"home folders on: a home volume without the user's folder is left out", true, false, "", true, false, noHomes},
        {"home folders on: the user's home volume is listed", true, false, "Homes", true, false, all},
        {"hidden: a root the user cannot reach is left out", true, false, "", false, true, noHidden},
    };
    DenyingSecurity security;
    // The denial is in force for all the cases, yet "Hidden" is missing in the last one alone:
    // without the setting, a root the user cannot reach is still listed.
    security.mDenied.insert(hidden->GetRootHandle());
    StInstalled<CatalogSecurityServices> installed(security);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both settings are written for each case, on or off, because they would otherwise keep
        // their values from the case before.
        gServerSettings.mHideInaccessibleVolumes.store(c.hide);
        PutDword(kServiceKey + "\\Parameters4\\Refreshable", "UseUserNameAsHomeDirectory", c.homeFolders ? 1 : 0);
        TestSession session(c.afp3, Utf8ToUtf16(c.homeVolume));
        std::vector<BYTE> reply;
        bytes::Writer writer(&reply);
        const std::size_t written = WriteVolumeListForServerParms(writer, &session, c.guest);
        std::size_t count = 0;
        EXPECT_EQ(ParseList(reply, &count), c.expected);
        // The return value must agree with the count byte in the reply.
        EXPECT_EQ(written, count);
    }
}

TEST_F(VolumeListTest, ServerParmsListStopsAt255Entries) {
    QuietSource quiet;
    // Must be in place before the volumes are made, since a volume asks for its watch while it is
    // brought up.
    StInstalled<DirectoryChangeSource> installed(quiet);
    // One volume more than the count byte can express: 256 would be stored as 0, and a client
    // would take the list for empty.
    for (int i = 0; i < 256; ++i) {
        Make(Utf8ToUtf16("v" + std::to_string(i)), 0);
    }
    ASSERT_EQ(CountVolumes(), 256u);
    TestSession session(true);
    std::vector<BYTE> reply;
    bytes::Writer writer(&reply);
    EXPECT_EQ(WriteVolumeListForServerParms(writer, &session, false), 255u);
    std::size_t count = 0;
    const auto entries = ParseList(reply, &count);
    EXPECT_EQ(count, 255u);
    EXPECT_EQ(entries.count("v0"), 1u);
    EXPECT_EQ(entries.count("v255"), 0u);  // list order: the last one is left out
    EXPECT_TRUE(LogContains("volume count exceeds 255"));
}

TEST_F(VolumeListTest, VolumeParametersFollowSettingsAndTheDisk) {
    afp_volume* plain = Make(u"Plain", 0);
    afp_volume* locked = Make(u"Locked", kVolumeProperty_ReadOnly, u"pw");
    TestSession afp3(true);
    TestSession afp2(false);

    gServerSettings.mSupportFileIDs.store(true);
    gServerSettings.mSupportCatSearch.store(true);
    gServerSettings.mSupportAFP3.store(true);
    gServerSettings.mSupportAFP32.store(false);
    gServerSettings.mSupportUNIXPermissions.store(false);
    // File IDs and catalog search together give 0x0C, and an AFP 3 session adds 0x40. The locked
    // volume adds 0x03 to 0x0C: 0x01 for read-only, as the check further down shows, and 0x02 for
    // its password.
    EXPECT_EQ(plain->GetVolumeAttributes(&afp3), 0x4C);
    EXPECT_EQ(plain->GetVolumeAttributes(&afp2), 0x0C);
    EXPECT_EQ(locked->GetVolumeAttributes(&afp2), 0x0F);
    gServerSettings.mSupportFileIDs.store(false);
    gServerSettings.mSupportCatSearch.store(false);
    gServerSettings.mSupportAFP3.store(false);
    gServerSettings.mSupportAFP32.store(true);
    gServerSettings.mSupportUNIXPermissions.store(true);
    // The session is still an AFP 3 one, but with the server's AFP 3 support off it no longer gets
    // the 0x40.
    EXPECT_EQ(plain->GetVolumeAttributes(&afp3), 0x0C20);  // UNIX privileges, ACLs, extended attributes
    plain->SetReadOnly(true);
    // Without a session the attributes can still be asked for. Masking with 0x01 keeps the check
    // to the read-only bit, which follows SetReadOnly at once.
    EXPECT_EQ(plain->GetVolumeAttributes(nullptr) & 0x01, 0x01);

    // Names: unknown types write nothing.
    std::vector<BYTE> name;
    bytes::Writer writer(&name);
    EXPECT_FALSE(plain->GetName(1, writer));
    EXPECT_TRUE(name.empty());
    // The refused call left the buffer empty, so the whole of it can be compared here: the length
    // byte 5, then the name.
    EXPECT_TRUE(plain->GetName(3, writer));
    EXPECT_EQ(name, (std::vector<BYTE>{5, 'P', 'l', 'a', 'i', 'n'}));

    // Dates from the root folder; the disk's space and block size.
    struct stat st {};
    ASSERT_EQ(stat((*mRoot / "Plain").c_str(), &st), 0);
    // AFP dates count seconds from the start of 2000, and 946684800 is that moment in Unix time.
    // So 946684860 becomes 60, and earlier times become negative numbers held in the DWORD.
    const auto unixToAFP = [](INT64 seconds) { return static_cast<DWORD>(seconds - 946684800); };
    EXPECT_EQ(plain->GetModificationDate(true), unixToAFP(st.st_mtime));
    EXPECT_NE(plain->GetCreationDate(true), 0u);
    EXPECT_EQ(plain->GetBackupDate(), 0x80000000u);
    EXPECT_EQ(afp_volume::GetSignature(), 2);
    struct statvfs fs {};
    ASSERT_EQ(statvfs((*mRoot / "Plain").c_str(), &fs), 0);
    UINT64 freeBytes = 0;
    UINT64 totalBytes = 0;
    EXPECT_TRUE(plain->GetAvailableSpace(&freeBytes, &totalBytes, nullptr));
    // statvfs counts f_blocks in units of f_frsize, so the total is their product. Free space
    // changes while the test runs, so it is just compared with 0.
    EXPECT_EQ(totalBytes, static_cast<UINT64>(fs.f_blocks) * fs.f_frsize);
    EXPECT_GT(freeBytes, 0u);
    EXPECT_EQ(plain->GetAllocationBlockSize(), fs.f_frsize);

    // Off line: no dates, no space, the default block size.
    afp_volume* gone = Create(u"Gone", *mRoot / "missing");
    EXPECT_EQ(gone->GetModificationDate(true), 0u);
    // Having no space to report is not a failure: the call still returns true, and the total it
    // writes replaces the one left from the volume above.
    EXPECT_TRUE(gone->GetAvailableSpace(&freeBytes, &totalBytes, nullptr));
    EXPECT_EQ(totalBytes, 0u);
    EXPECT_EQ(gone->GetAllocationBlockSize(), 1024u);
}

TEST_F(VolumeListTest, LookupsByIndexAndPath) {
    afp_volume* outer = Make(u"Data", 0);
    afp_volume* inner = Create(u"Inner", Folder("Data/inner"));
    afp_volume* sibling = Make(u"Database", 0);
    // Held across the look-ups, as they go through the volume list and return bare pointers to its
    // volumes.
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    const std::string root = mRoot->Path();
    EXPECT_EQ(GetVolumeContainingPath(Utf8ToUtf16(root + "/Data/inner/file")), outer);  // the shortest root
    EXPECT_EQ(GetVolumeContainingPath(Utf8ToUtf16(root + "/DATABASE/x")), sibling);     // not "Data" + "base"
    // The prefix "\\?\" in front of the path is ignored, and so is case: "/data" finds "Data".
    EXPECT_EQ(GetVolumeContainingPath(Utf8ToUtf16("\\\\?\\" + root + "/data")), outer);
    EXPECT_EQ(GetVolumeContainingPath(Utf8ToUtf16(root + "/Elsewhere")), nullptr);
    // Here the path must be a volume's root itself, apart from case, so the nested volume is
    // found. A path below that root matches nothing, unlike in the look-up above.
    EXPECT_EQ(GetVolumeMatchingPath(Utf8ToUtf16(root + "/data/INNER")), inner);
    EXPECT_EQ(GetVolumeMatchingPath(Utf8ToUtf16(root + "/Data/inner/file")), nullptr);
    // The index counts from 0 and, for this list, is one less than the volume's ID.
    EXPECT_EQ(GetVolumeByIndex(static_cast<WORD>(inner->GetVolumeID() - 1)), inner);
    EXPECT_EQ(GetVolumeByIndex(500), nullptr);
    EXPECT_EQ(CountVolumes(), 3u);
}

TEST_F(VolumeListTest, OnlineSwitchCountsAndSharesTheNodeTableBudget) {
    // The custom sizes are in megabytes and are stored before the volumes of those names are made.
    PutDword(kVolumesKey, "Big_NodeTableSize", 3);
    PutDword(kVolumesKey, "Huge_NodeTableSize", 0x100000);
    // The counters are global to the process and may not start at 0, so the checks compare with
    // these values.
    const DWORD total = GetGlobalPerformanceCounter32(ePerfCounter_VolumesTotal);
    const DWORD online = GetGlobalPerformanceCounter32(ePerfCounter_VolumesOnline);
    const DWORD offline = GetGlobalPerformanceCounter32(ePerfCounter_VolumesOffline);
    afp_volume* a = Make(u"A", 0);
    afp_volume* big = Make(u"Big", 0);
    afp_volume* huge = Make(u"Huge", 0);
    Create(u"Gone", *mRoot / "missing");
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesTotal), total + 4);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesOnline), online + 3);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesOffline), offline + 1);

    // 3 MB is 3 << 20, or 3145728 bytes. The value for "Huge" is 0x100000, or 1048576 MB, and is
    // refused, so that volume is treated as if it had no size of its own.
    EXPECT_EQ(big->GetMaxNodeTableSize(), 3u << 20);
    EXPECT_TRUE(LogContains("User Configuration: Volume Big will have custom node table size of 3 MB."));
    EXPECT_TRUE(LogContains("Illegal custom node table size provided for volume Huge: 1048576 MB."));
    // "A" and "Huge" share the budget, half each. "Big" has its own size and "Gone" is off line,
    // so neither counts as a sharer.
    EXPECT_EQ(GetVolumesSharingNodeTableBudget(), 2);
    EXPECT_EQ(a->GetMaxNodeTableSize(), GetMaxNodeTableSize() / 2);
    EXPECT_EQ(huge->GetMaxNodeTableSize(), GetMaxNodeTableSize() / 2);

    // Suspending one leaves the whole budget to the other.
    ASSERT_TRUE(SuspendVolume(huge->GetVolumeID()));
    // SuspendVolume returns before the volume is down, so the budget and counters are read after
    // the status has changed.
    ASSERT_TRUE(WaitForMemoryState([huge] { return huge->GetStatus() == eVolumeStatus_Suspended; }));
    EXPECT_EQ(GetVolumesSharingNodeTableBudget(), 1);
    EXPECT_EQ(a->GetMaxNodeTableSize(), GetMaxNodeTableSize());
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesOnline), online + 2);
    // A suspended volume counts as off line: "Gone" and "Huge" make two.
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesOffline), offline + 2);

    ShutdownAllVolumes();
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesTotal), total);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesOnline), online);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_VolumesOffline), offline);
    EXPECT_EQ(GetVolumesSharingNodeTableBudget(), 0);
}

// ---- pruning ----

namespace {

class MappingPruningTest : public VolumeListTest {
protected:
    void SetUp() override {
        VolumeListTest::SetUp();
        // Puts the manual clock at a fixed time before a test makes its volumes or stores a prune
        // time.
        mClock.SetSystemTime100ns(ManualClock::kStartSystemTime);
    }
    // The ID of a file that is then deleted: a prune drops its pair.
    LONG AddStalePair(afp_volume* volume) {
        const std::string path = Utf16ToUtf8(volume->GetRootPath()) + "/stale";
        WriteFileText(path, "x");
        HANDLE file = volume->GetReadOnlyFileHandle(kAFPID_Root, u"stale", SYNCHRONIZE | FILE_READ_ATTRIBUTES, nullptr,
                                                    false, 0, __FILE__, __LINE__);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        // The index has to be read while the file is still there; the ID is then given to that
        // index, not to the name.
        const UINT64 index = NTGetFileID(file, __FILE__, __LINE__);
        NTCloseHandle(&file, __FILE__, __LINE__);
        const LONG id = volume->GetIDFromIndex(index, true);
        // The pair is written out and the file is then deleted behind the volume's back. HasPair
        // afterwards shows that the deletion alone does not drop the pair, so its later absence is
        // the work of a prune.
        EXPECT_TRUE(volume->GetIDIndexMap()->FlushBufferToDisk());
        std::filesystem::remove(path);
        EXPECT_TRUE(HasPair(volume, id));
        return id;
    }
    static bool HasPair(afp_volume* volume, LONG id) {
        // Asks the map itself, so the answer does not depend on whether the file still exists.
        return volume->GetIDIndexMap()->GetIndexForID(id) != id_index_map::kNoIndex;
    }
    DWORD FastPrune() {
        // Starts from 0, which is the answer when no value could be read.
        DWORD value = 0;
        mService->GetFastPrune(&value);
        return value;
    }

    ManualClock mClock;
    // Declared after the clock so that it is destroyed first: the clock is no longer installed by
    // the time it goes away.
    StInstalled<Clock> mClockInstalled{mClock};
};

}  // namespace

TEST_F(MappingPruningTest, FastPruneAtStartPrunesEveryVolumeOnceOrAlways) {
    // The value 1 asks for one fast prune and is set back to 0 when it is done; 2 asks for one at
    // each start and stays.
    for (const DWORD fast : {1u, 2u}) {
        SCOPED_TRACE(fast);
        afp_volume* a = Make(Utf8ToUtf16("A" + std::to_string(fast)), 0);
        afp_volume* b = Make(Utf8ToUtf16("B" + std::to_string(fast)), 0);
        const LONG staleA = AddStalePair(a);
        const LONG staleB = AddStalePair(b);
        ASSERT_TRUE(mService->SetFastPrune(fast));
        // Read before the thread starts, because the round could be complete before a later
        // reading.
        const DWORD rounds = GetCompletedPruningRounds();
        StartMappingPruningThread();
        ASSERT_TRUE(WaitForMemoryState([&] { return GetCompletedPruningRounds() == rounds + 1; }));
        EXPECT_FALSE(HasPair(a, staleA));
        EXPECT_FALSE(HasPair(b, staleB));
        EXPECT_EQ(FastPrune(), fast == 1 ? 0u : 2u);
        UINT64 last = 0;
        EXPECT_TRUE(mService->GetLastPruneTime(&last));
        // The manual clock stands still during the round, so the stored time can be compared
        // exactly.
        EXPECT_EQ(last, mClock.SystemTime100ns());
        EXPECT_TRUE(LogContains(fast == 1 ? "(WILL NOT fast prune next startup)" : "(WILL fast prune every startup)"));
        // Ends the pruning thread and takes the volumes down, so the next value gets a fresh
        // start. The volume names carry the value, so the second pass has volumes of its own.
        ShutdownAllVolumes();
        EXPECT_TRUE(LogContains("Shutting down - stopping pruning thread."));
    }
}

TEST_F(MappingPruningTest, PrunesWhenTheIntervalHasPassed) {
    afp_volume* a = Make(u"A", 0);
    const LONG stale = AddStalePair(a);
    gServerSettings.mPruningInterval.store(60);  // minutes
    // A last prune time of "now" starts the interval at the manual clock's present time, so no
    // round is due yet.
    ASSERT_TRUE(mService->SetLastPruneTime(mClock.SystemTime100ns()));
    const DWORD rounds = GetCompletedPruningRounds();
    StartMappingPruningThread();
    mClock.Tick(60);  // a minute: not yet
    EXPECT_TRUE(HasPair(a, stale));
    EXPECT_TRUE(LogContains("Not time to prune yet"));
    // Adds 3,600,000 ms, an hour. With the minute already gone, 61 minutes have passed since the
    // last prune, more than the interval of 60. The Tick that follows gives the thread its next
    // pass.
    mClock.Advance(60ULL * 60 * 1000);
    mClock.Tick(1);
    ASSERT_TRUE(WaitForMemoryState([&] { return GetCompletedPruningRounds() == rounds + 1; }));
    EXPECT_FALSE(HasPair(a, stale));
}

TEST_F(MappingPruningTest, AVolumeStillComingOnLineDelaysTheRoundButNotTheOthers) {
    afp_volume* ready = Make(u"Ready", 0);
    const LONG stale = AddStalePair(ready);
    struct Hanging final : DirectoryChangeSource {
        std::unique_ptr<DirectoryChangeWatch> WatchTree(const std::string& root, DWORD* error) override {
            // A promise can be set just once, so this source serves a single watch. "Ready" is
            // therefore made before it is installed and "Slow" is the one volume to use it.
            mEntered.set_value();
            mRelease.get_future().wait();
            return OpenInotifyTreeWatch(root, error);
        }
        std::promise<void> mEntered;
        std::promise<void> mRelease;
    } hanging;
    afp_volume* slow = nullptr;
    {
        StInstalled<DirectoryChangeSource> installed(hanging);
        VolumeRegistryData record(u"Slow", Utf8ToUtf16(Folder("Slow")), u"", 0, 0xFFFFFFFF, false, false, true, u"",
                                  false, false, false, false, 100, false, u"", false);
        slow = record.CreateVolume();
        // Waits until the bring-up is really stuck, so the pruning thread is certain to find this
        // volume unfinished.
        hanging.mEntered.get_future().wait();
        ASSERT_TRUE(mService->SetFastPrune(1));
        const DWORD rounds = GetCompletedPruningRounds();
        StartMappingPruningThread();
        // The ready volume is pruned while the slow one still hangs, which shows that the round
        // does not wait before it starts on the others.
        ASSERT_TRUE(WaitForMemoryState([&] { return !HasPair(ready, stale); }));
        mClock.Tick(1);  // a pass later the slow volume still holds the round open
        EXPECT_EQ(GetCompletedPruningRounds(), rounds);
        // The request for a fast prune stays at 1 until the round is complete. Clearing it earlier
        // would lose the prune for "Slow" if the service stopped now.
        EXPECT_EQ(FastPrune(), 1u);
        hanging.mRelease.set_value();
        ASSERT_TRUE(WaitForMemoryState([slow] { return slow->IsOnline(); }));
        ASSERT_TRUE(WaitForMemoryState([&] {
            if (GetCompletedPruningRounds() != rounds) {
                return true;
            }
            // Time does not move by itself on the manual clock, so each failed check ticks it on
            // and gives the pruning thread another pass.
            mClock.Tick(1);
            return false;
        }));
    }
    // The completed round must have included the late volume, not just given up on it.
    EXPECT_TRUE(slow->GetIDIndexMap()->GetLastPruneStatistics().mRan);
    EXPECT_EQ(FastPrune(), 0u);
}
