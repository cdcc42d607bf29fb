// Time Machine backups over real DSI connections: two local accounts log
// in to a Time Machine volume with a 1 GB per-user quota and back up into
// sparse bundles (sparse files stand for the bands, so a gigabyte costs no
// disk). The 64-bit free bytes FPGetVolParms gives each user follow what
// the user's bundle holds, once FPSyncFork and FPSyncDir (or the parameter
// request) have told the volume which bundle is whose; the assignment and
// the usage survive a restart of the service's volumes; a bundle handed to
// another user moves its usage. A write that would take a user past the
// quota is refused as a full disk refuses it. The quota file at the root is the
// server's own: no client lists, opens or deletes it. The administrator's
// custom icon shows in the root's Finder flags.
#include "Common/ServiceQVNService.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/catalog/tests/memory_admin_pipe.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_admin.h"
#include "Service/volumes/volume_lifecycle.h"
#include "Service/volumes/volume_list.h"
#include "platform/logon.h"
#include "tests/support/Privileges.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace afptest;

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMB = 1000ULL * 1000;
constexpr std::uint16_t kFinderFlag_HasCustomIcon = 0x0400;
constexpr std::int32_t kDiskFull = -5008;

class TimeMachineTest : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        SetRetryOpeningReparsePoints(true);
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantTimeMachineTest", false));
        WriteTestPAMService(mPAM.Path(), "qvnt-time-machine-test");
        SetLogonPAMService("qvnt-time-machine-test", mPAM.Path());
        fs::permissions(mRoot->Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        StartServer();
        mFolder = *mRoot / "tm";
        fs::create_directories(mFolder);
        fs::permissions(mFolder, fs::perms::all);
    }
    void TearDown() override {
        StopServer();
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        ShutdownAllVolumes();
        SetLogonPAMService("quorvant", "");
        mService.reset();
        AFPServerFixture::TearDown();
        ResetServerSettingsToDefaults();
    }

    // The Time Machine volume "Backups" with a 1 GB quota, on line.
    void BringUpVolume() {
        VolumeRegistryData record(u"Backups", Utf8ToUtf16(mFolder), u"", 0, 0xFFFFFFFF, false, false, false, u"",
                                  false, false, true, true, 1, false, u"", false);
        mVolume = record.CreateVolume();
        ASSERT_TRUE(mVolume != nullptr && WaitForMemoryState([this] { return mVolume->IsInitFinished(); }));
        ASSERT_TRUE(mVolume->IsOnline());
    }
    // What a restart of the service does to the volumes: every session
    // gone, the volume objects destroyed and made again from the definition.
    void RestartVolumes(std::vector<std::unique_ptr<dsi::Client>*> clients) {
        for (auto* client : clients) {
            client->reset();
        }
        ASSERT_TRUE(WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; }));
        ShutdownAllVolumes();
        BringUpVolume();
    }

    std::unique_ptr<dsi::Client> Login(const TestUser& user) {
        std::unique_ptr<dsi::Client> client = OpenSession();
        EXPECT_EQ(dsi::LogInWithPassword(*client, "AFP3.2", user.Name(), mPassword), kNoErr) << user.Name();
        return client;
    }
    std::uint16_t OpenVolume(dsi::Client& client) {
        Bytes request{kOpenVol, 0};
        PutU16(request, 0x0020);
        request.push_back(7);
        request.insert(request.end(), {'B', 'a', 'c', 'k', 'u', 'p', 's'});
        const Packet reply = Ask(client, request);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        return reply.mPayload.size() == 4 ? U16(reply.mPayload, 2) : 0;
    }
    static Packet Ask(dsi::Client& client, const Bytes& request) {
        std::optional<Packet> reply = client.Command(request);
        EXPECT_TRUE(reply.has_value()) << "no reply to command " << int(request.at(0));
        return reply.value_or(Packet{});
    }
    static Bytes Simple(std::uint8_t command, std::uint16_t vol, const std::string& path) {
        Bytes r{command, 0};
        PutU16(r, vol);
        PutU32(r, kRootID);
        Append(r, UTF8Path(path));
        return r;
    }
    std::int32_t OpenFork(dsi::Client& client, std::uint16_t vol, const std::string& path, std::uint16_t* fork) {
        Bytes r{kOpenFork, 0};
        PutU16(r, vol);
        PutU32(r, kRootID);
        PutU16(r, 0);
        PutU16(r, 0x0003);
        Append(r, UTF8Path(path));
        const Packet reply = Ask(client, r);
        *fork = reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
        return reply.mErrorCode;
    }
    // FPSyncFork on the bundle's band, then FPSyncDir, as Time Machine does.
    void Sync(dsi::Client& client, std::uint16_t vol, const std::string& band) {
        std::uint16_t fork = 0;
        ASSERT_EQ(OpenFork(client, vol, band, &fork), kNoErr) << band;
        Bytes syncFork{kSyncFork, 0};
        PutU16(syncFork, fork);
        EXPECT_EQ(Ask(client, syncFork).mErrorCode, kNoErr);
        Bytes syncDir{kSyncDir, 0};
        PutU16(syncDir, vol);
        PutU32(syncDir, kRootID);
        EXPECT_EQ(Ask(client, syncDir).mErrorCode, kNoErr);
        Bytes close{kCloseFork, 0};
        PutU16(close, fork);
        EXPECT_EQ(Ask(client, close).mErrorCode, kNoErr);
    }
    // ExtBytesFree and ExtBytesTotal.
    std::pair<std::uint64_t, std::uint64_t> Space(dsi::Client& client, std::uint16_t vol) {
        Bytes r{kGetVolParms, 0};
        PutU16(r, vol);
        PutU16(r, 0x0600);
        const Packet reply = Ask(client, r);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        if (reply.mPayload.size() != 18) {
            ADD_FAILURE() << "volume parameters of " << reply.mPayload.size() << " bytes";
            return {0, 0};
        }
        return {U64(reply.mPayload, 2), U64(reply.mPayload, 10)};
    }
    // A bundle with one band of `bytes` (sparse), made by its user.
    void MakeBundle(dsi::Client& client, std::uint16_t vol, const std::string& bundle, std::uint64_t bytes) {
        ASSERT_EQ(Ask(client, Simple(kCreateDir, vol, bundle)).mErrorCode, kNoErr);
        ASSERT_EQ(Ask(client, Simple(kCreateDir, vol, bundle + "/bands")).mErrorCode, kNoErr);
        ASSERT_EQ(Ask(client, Simple(kCreateFile, vol, bundle + "/bands/0")).mErrorCode, kNoErr);
        Grow(bundle, bytes);
    }
    void Grow(const std::string& bundle, std::uint64_t bytes) {
        ASSERT_EQ(::truncate((mFolder + "/" + bundle + "/bands/0").c_str(), static_cast<off_t>(bytes)), 0);
    }

    static Packet WriteExt(dsi::Client& client, std::uint16_t fork, std::uint64_t offset, std::size_t count) {
        Bytes request{kWriteExt, 0};
        PutU16(request, fork);
        PutU64(request, offset);
        PutU64(request, count);
        std::optional<Packet> reply = client.Write(request, Bytes(count, 'b'));
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Packet{});
    }
    std::uint64_t SizeOf(const std::string& item) const { return fs::file_size(mFolder + "/" + item); }

    TempRoot mPAM;
    std::unique_ptr<ServiceQVNService> mService;
    std::string mFolder;
    afp_volume* mVolume = nullptr;
    const std::string mPassword = "tm-pw123";
};

TEST_F(TimeMachineTest, TwoUsersBackUpWithinTheirQuotaAcrossARestart) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser userA("qvta", mPassword);
    ASSERT_TRUE(userA.Made()) << userA.Error();
    TestUser userB("qvtb", mPassword);
    ASSERT_TRUE(userB.Made()) << userB.Error();
    BringUpVolume();
    EXPECT_TRUE(fs::exists(mFolder + "/.com.apple.timemachine.supported"));

    std::unique_ptr<dsi::Client> a = Login(userA);
    std::uint16_t volA = OpenVolume(*a);
    std::unique_ptr<dsi::Client> b = Login(userB);
    std::uint16_t volB = OpenVolume(*b);
    ASSERT_NE(volA, 0);
    ASSERT_NE(volB, 0);
    // Before any backup each user has the whole quota.
    EXPECT_EQ(Space(*a, volA), std::make_pair(kGiB, kGiB));

    MakeBundle(*a, volA, "A.sparsebundle", 900 * kMB);
    Sync(*a, volA, "A.sparsebundle/bands/0");
    EXPECT_EQ(Space(*a, volA), std::make_pair(kGiB - 900 * kMB, kGiB));
    EXPECT_EQ(Space(*b, volB), std::make_pair(kGiB, kGiB));
    // The quota file names the bundle and its user.
    std::ifstream quotaFile(mFolder + "/.com.tarnwell.timemachine.quotas", std::ios::binary);
    const std::string quota(std::istreambuf_iterator<char>(quotaFile), {});
    EXPECT_EQ(quota.substr(0, 2), std::string("\x52\x14", 2));

    // Past the quota: nothing left. The parameter request itself passes
    // the synced fork's bundle to the quota.
    Grow("A.sparsebundle", 1200 * kMB);
    std::uint16_t fork = 0;
    ASSERT_EQ(OpenFork(*a, volA, "A.sparsebundle/bands/0", &fork), kNoErr);
    Bytes syncFork{kSyncFork, 0};
    PutU16(syncFork, fork);
    EXPECT_EQ(Ask(*a, syncFork).mErrorCode, kNoErr);
    EXPECT_EQ(Space(*a, volA), std::make_pair(std::uint64_t{0}, kGiB));

    // A restart keeps what A uses.
    RestartVolumes({&a, &b});
    a = Login(userA);
    volA = OpenVolume(*a);
    EXPECT_EQ(Space(*a, volA), std::make_pair(std::uint64_t{0}, kGiB));
    Grow("A.sparsebundle", 100 * kMB);
    RestartVolumes({&a});
    a = Login(userA);
    volA = OpenVolume(*a);
    EXPECT_EQ(Space(*a, volA), std::make_pair(kGiB - 100 * kMB, kGiB));

    // The bundle handed to B: B pays for it, A has the whole quota again.
    for (const char* item : {"A.sparsebundle", "A.sparsebundle/bands"}) {
        fs::permissions(mFolder + "/" + item, fs::perms::all);
    }
    fs::permissions(mFolder + "/A.sparsebundle/bands/0", fs::perms::owner_read | fs::perms::owner_write |
                                                             fs::perms::group_read | fs::perms::group_write |
                                                             fs::perms::others_read | fs::perms::others_write);
    b = Login(userB);
    volB = OpenVolume(*b);
    Sync(*b, volB, "A.sparsebundle/bands/0");
    EXPECT_EQ(Space(*b, volB), std::make_pair(kGiB - 100 * kMB, kGiB));
    EXPECT_EQ(Space(*a, volA), std::make_pair(kGiB, kGiB));
}

TEST_F(TimeMachineTest, AGrowthPastTheUsersQuotaIsRefusedAsAFullDisk) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser userA("qvtw", mPassword);
    ASSERT_TRUE(userA.Made()) << userA.Error();
    TestUser userB("qvtx", mPassword);
    ASSERT_TRUE(userB.Made()) << userB.Error();
    BringUpVolume();
    std::unique_ptr<dsi::Client> a = Login(userA);
    const std::uint16_t volA = OpenVolume(*a);
    std::unique_ptr<dsi::Client> b = Login(userB);
    const std::uint16_t volB = OpenVolume(*b);
    MakeBundle(*a, volA, "A.sparsebundle", 900 * kMB);
    Sync(*a, volA, "A.sparsebundle/bands/0");
    ASSERT_EQ(Ask(*a, Simple(kCreateFile, volA, "A.sparsebundle/bands/1")).mErrorCode, kNoErr);
    std::uint16_t band = 0;
    ASSERT_EQ(OpenFork(*a, volA, "A.sparsebundle/bands/1", &band), kNoErr);

    // Within the quota: written, and counted at once.
    EXPECT_EQ(WriteExt(*a, band, 100 * kMB - 1, 1).mErrorCode, kNoErr);
    EXPECT_EQ(Space(*a, volA), std::make_pair(kGiB - 1000 * kMB, kGiB));
    // Past it: refused before the file changes, however the data comes
    // (a large write's data waits in the socket and is passed over).
    EXPECT_EQ(WriteExt(*a, band, 200 * kMB - 1, 1).mErrorCode, kDiskFull);
    EXPECT_EQ(WriteExt(*a, band, 200 * kMB, 256 * 1024).mErrorCode, kDiskFull);
    Bytes setLength{kSetForkParms, 0};
    PutU16(setLength, band);
    PutU16(setLength, 0x0800);
    PutU64(setLength, 200 * kMB);
    EXPECT_EQ(Ask(*a, setLength).mErrorCode, kDiskFull);
    EXPECT_EQ(SizeOf("A.sparsebundle/bands/1"), 100 * kMB);
    // Bytes the file already has can be written again.
    EXPECT_EQ(WriteExt(*a, band, 0, 256 * 1024).mErrorCode, kNoErr);
    // The other user's quota is the other user's.
    MakeBundle(*b, volB, "B.sparsebundle", 0);
    std::uint16_t bBand = 0;
    ASSERT_EQ(OpenFork(*b, volB, "B.sparsebundle/bands/0", &bBand), kNoErr);
    EXPECT_EQ(WriteExt(*b, bBand, 1000 * kMB, 1).mErrorCode, kNoErr);
    EXPECT_EQ(Space(*b, volB), std::make_pair(kGiB - 1000 * kMB - 1, kGiB));

    // What the backup deletes is room again.
    ASSERT_EQ(Ask(*a, Simple(kDelete, volA, "A.sparsebundle/bands/0")).mErrorCode, kNoErr);
    EXPECT_EQ(WriteExt(*a, band, 200 * kMB - 1, 1).mErrorCode, kNoErr);
    EXPECT_EQ(SizeOf("A.sparsebundle/bands/1"), 200 * kMB);
    EXPECT_EQ(Space(*a, volA), std::make_pair(kGiB - 200 * kMB, kGiB));
}

TEST_F(TimeMachineTest, TheQuotaFileIsTheServersOwnAndTheMarkerIsSeen) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser user("qvtq", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    // A quota file planted before the volume comes up is set aside.
    std::ofstream(mFolder + "/.com.tarnwell.timemachine.quotas") << "planted";
    ::chown((mFolder + "/.com.tarnwell.timemachine.quotas").c_str(), user.Uid(), user.Gid());
    BringUpVolume();
    std::unique_ptr<dsi::Client> client = Login(user);
    const std::uint16_t vol = OpenVolume(*client);
    MakeBundle(*client, vol, "Q.sparsebundle", 10 * kMB);
    Sync(*client, vol, "Q.sparsebundle/bands/0");
    const std::string quotaPath = mFolder + "/.com.tarnwell.timemachine.quotas";
    struct stat st {};
    ASSERT_EQ(::stat(quotaPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(fs::exists(quotaPath + ".set-aside-1"));

    Bytes list{kEnumerateExt2, 0};
    PutU16(list, vol);
    PutU32(list, kRootID);
    PutU16(list, 0x2000);
    PutU16(list, 0x2000);
    PutU16(list, 50);
    PutU32(list, 1);
    PutU32(list, 16384);
    Append(list, UTF8Path(""));
    const Packet listed = Ask(*client, list);
    ASSERT_EQ(listed.mErrorCode, kNoErr);
    const std::string listing(listed.mPayload.begin(), listed.mPayload.end());
    EXPECT_NE(listing.find(".com.apple.timemachine.supported"), std::string::npos);
    EXPECT_EQ(listing.find(".com.tarnwell.timemachine.quotas\0", 0, 33), std::string::npos);
    for (const std::string name : {".com.tarnwell.timemachine.quotas", ".COM.Tarnwell.TimeMachine.Quotas"}) {
        std::uint16_t fork = 0;
        EXPECT_NE(OpenFork(*client, vol, name, &fork), kNoErr) << name;
        EXPECT_NE(Ask(*client, Simple(kDelete, vol, name)).mErrorCode, kNoErr) << name;
        Bytes params{kGetFileDirParms, 0};
        PutU16(params, vol);
        PutU32(params, kRootID);
        PutU16(params, 0x0002);
        PutU16(params, 0x0002);
        Append(params, UTF8Path(name));
        EXPECT_NE(Ask(*client, params).mErrorCode, kNoErr) << name;
    }
    EXPECT_TRUE(fs::exists(quotaPath));

    // The administrator's custom icon: the root's Finder flags say so.
    const std::string icon = *mRoot / "icon.icns";
    std::ofstream(icon) << "icns";
    std::ofstream(mFolder + "/.VolumeIcon.icns") << "old";
    ASSERT_EQ(::chmod((mFolder + "/.VolumeIcon.icns").c_str(), 0444), 0);
    MemoryAdminPipe pipe;
    ASSERT_TRUE(AdminSetVolumeIcon(pipe, u"Backups", u"", Utf8ToUtf16(icon), nullptr));
    EXPECT_EQ(pipe.mReply, std::string(4, '\0'));
    Bytes root{kGetFileDirParms, 0};
    PutU16(root, vol);
    PutU32(root, kRootID);
    PutU16(root, 0);
    PutU16(root, 0x0020);  // Finder info
    Append(root, UTF8Path(""));
    const Packet rootParams = Ask(*client, root);
    ASSERT_EQ(rootParams.mErrorCode, kNoErr);
    ASSERT_GE(rootParams.mPayload.size(), 6u + 32u);
    EXPECT_NE(U16(rootParams.mPayload, 6 + 8) & kFinderFlag_HasCustomIcon, 0);
}

}  // namespace
