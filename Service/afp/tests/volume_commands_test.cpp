// The server, volume and user commands over a real DSI connection, with
// volumes made in the test's root: the volume list a session sees, opening
// volumes by name and password, every field of the volume parameters,
// closing (one entry per open), the errors of short and wrong requests;
// the user's own information, the name and ID mapping, server messages,
// logout and sleep; and a volume's suspend, restart and remove ending the
// sessions that have it open.
#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Service/afp/afp_volume_sessions.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/guest_token.h"
#include "Service/security/security_settings.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_lifecycle.h"
#include "Service/volumes/volume_list.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace afptest;

// FPOpenVol as a client sends it: the password, when given, at the next
// even offset after the name.
Bytes OpenVolRequest(std::uint16_t bitmap, const std::string& name, std::optional<std::string> password = {}) {
    Bytes request{kOpenVol, 0};
    PutU16(request, bitmap);
    request.push_back(static_cast<std::uint8_t>(name.size()));
    request.insert(request.end(), name.begin(), name.end());
    if (password) {
        if (request.size() % 2 != 0) {
            request.push_back(0);
        }
        Bytes bytes = dsi::CleartextPassword(*password);
        request.insert(request.end(), bytes.begin(), bytes.end());
    }
    return request;
}

Bytes VolumeRequest(std::uint8_t command, std::uint16_t volumeID, std::optional<std::uint16_t> bitmap = {}) {
    Bytes request{command, 0};
    PutU16(request, volumeID);
    if (bitmap) {
        PutU16(request, *bitmap);
    }
    return request;
}

// The volume list of an FPGetSrvrParms reply: {flags, name} per entry.
std::vector<std::pair<std::uint8_t, std::string>> VolumeList(const Bytes& reply) {
    std::vector<std::pair<std::uint8_t, std::string>> list;
    std::size_t at = 5;
    for (std::size_t i = 0; i < reply.at(4); ++i) {
        const std::uint8_t flags = reply.at(at);
        const std::size_t length = reply.at(at + 1);
        list.emplace_back(flags, std::string(reply.begin() + static_cast<long>(at + 2),
                                             reply.begin() + static_cast<long>(at + 2 + length)));
        at += 2 + length;
    }
    EXPECT_EQ(at, reply.size());
    return list;
}

class VolumeCommandsTest : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        SetRetryOpeningReparsePoints(true);
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantVolumeCommandsTest", false));
        SetDebugThreshold(eDebugCategory_AfpVolume, eDebugLevel_Info);
        StartServer();
    }
    void TearDown() override {
        StopServer();
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        ShutdownAllVolumes();
        mService.reset();
        AFPServerFixture::TearDown();
        ResetServerSettingsToDefaults();
    }

    std::string Folder(const std::string& name) {
        const std::string path = *mRoot / name;
        std::filesystem::create_directories(path);
        return path;
    }

    // A volume made from a definition, on line (or finished trying).
    afp_volume* Create(const WString& name, const std::string& path, const WString& password = u"",
                       WORD properties = kVolumeProperty_GuestAccess) {
        VolumeRegistryData record(name, Utf8ToUtf16(path), password, properties, 0xFFFFFFFF, false, false, true, u"",
                                  false, false, false, false, 100, false, u"", false);
        afp_volume* volume = record.CreateVolume();
        EXPECT_TRUE(volume != nullptr && WaitForMemoryState([volume] { return volume->IsInitFinished(); }));
        return volume;
    }

    // A session past the gate (no account: its IDs are 0), AFP 2 names.
    std::unique_ptr<dsi::Client> LoggedIn(std::optional<std::uint32_t> attentionQuantum = {}) {
        auto client = Connect();
        EXPECT_TRUE(client->OpenSession(attentionQuantum).has_value());
        MarkAllSessionsLoggedIn();
        return client;
    }

    static Packet Ask(dsi::Client& client, const Bytes& request) {
        std::optional<Packet> reply = client.Command(request);
        EXPECT_TRUE(reply.has_value()) << "no reply to command " << int(request.at(0));
        return reply.value_or(Packet{});
    }

    std::unique_ptr<ServiceQVNService> mService;
};

TEST_F(VolumeCommandsTest, ServerParmsListOnlineVolumesWithTheirPasswordFlag) {
    Create(u"Data", Folder("Data"));
    Create(u"Secret", Folder("Secret"), u"pw");
    Create(u"Gone", *mRoot / "Missing");
    auto client = LoggedIn();
    const std::int32_t before = GetCurrentAFPTime(false);
    Packet reply = Ask(*client, {kGetSrvrParms, 0});
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    ASSERT_GE(reply.mPayload.size(), 5u);
    const auto time = static_cast<std::int32_t>(U32(reply.mPayload, 0));
    EXPECT_GE(time, before);  // AFP 2: local time
    EXPECT_LE(time, GetCurrentAFPTime(false));
    EXPECT_EQ(VolumeList(reply.mPayload),
              (std::vector<std::pair<std::uint8_t, std::string>>{{0x00, "Data"}, {0x80, "Secret"}}));
}

// Names travel in the session's encoding: Mac Roman for AFP 2, UTF-8
// for AFP 3 (a guest here). A guest sees, and opens, only the volumes open
// to guests, whatever it names.
TEST_F(VolumeCommandsTest, GuestsSeeGuestVolumesInUTF8AndAFP2SessionsInMacRoman) {
    QVNT_SKIP_UNLESS_ROOT("to act as the guest account");
    std::string folder = QVNT_GUEST_LIBRARY_PATH;
    folder.resize(folder.rfind('/'));
    SetGuestAccountName("nobody");
    BuildAFPGuestToken(folder);
    ASSERT_TRUE(GetAFPGuestToken());
    SetAllowGuest(true);
    Create(u"Caf\u00e9", Folder("Cafe"));
    Create(u"Staff", Folder("Staff"), u"", 0);

    auto guest = Connect();
    ASSERT_TRUE(guest->OpenSession().has_value());
    ASSERT_EQ(Ask(*guest, dsi::LoginRequest("AFP3.2", "No User Authent", "", {})).mErrorCode, kNoErr);
    const std::int32_t before = GetCurrentAFPTime(true);
    Packet reply = Ask(*guest, {kGetSrvrParms, 0});
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_GE(static_cast<std::int32_t>(U32(reply.mPayload, 0)), before);  // AFP 3: UTC
    EXPECT_EQ(VolumeList(reply.mPayload),
              (std::vector<std::pair<std::uint8_t, std::string>>{{0x00, "Caf\xC3\xA9"}}));
    EXPECT_EQ(Ask(*guest, OpenVolRequest(0x0100 | 0x0020, "caf\xC3\xA9")).mPayload.back(), 0xA9);
    EXPECT_EQ(Ask(*guest, OpenVolRequest(0x0020, "Staff")).mErrorCode, kAccessDenied);
    EXPECT_EQ(Ask(*guest, OpenVolRequest(0x0020, "Caf\x8E")).mErrorCode, kParmErr);  // not UTF-8

    auto member = LoggedIn();  // AFP 2, an account's session
    reply = Ask(*member, {kGetSrvrParms, 0});
    EXPECT_EQ(VolumeList(reply.mPayload),
              (std::vector<std::pair<std::uint8_t, std::string>>{{0x00, "Caf\x8E"}, {0x00, "Staff"}}));
    EXPECT_EQ(Ask(*member, OpenVolRequest(0x0020, "Caf\x8E")).mErrorCode, kNoErr);
    EXPECT_EQ(Ask(*member, OpenVolRequest(0x0020, "Staff")).mErrorCode, kNoErr);
    guest.reset();
    member.reset();
    ForgetAFPGuestToken();
}

TEST_F(VolumeCommandsTest, OpenVolByNameAndPassword) {
    afp_volume* data = Create(u"Data", Folder("Data"));
    afp_volume* secret = Create(u"Secret", Folder("Secret"), u"pw");
    auto client = LoggedIn();

    // A request that ends right after the name: an empty password. Bitmap
    // 0x0120: the ID, then the name's offset (4) and the name.
    Packet reply = Ask(*client, OpenVolRequest(0x0120, "data"));
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload, (Bytes{0x01, 0x20, static_cast<std::uint8_t>(data->GetVolumeID() >> 8),
                                     static_cast<std::uint8_t>(data->GetVolumeID()), 0x00, 0x04, 4, 'D', 'a', 't', 'a'}));
    EXPECT_EQ(data->GetOpenSessionCount(), 1u);

    struct Case {
        const char* mWhat;
        Bytes mRequest;
        std::int32_t mResult;
    };
    const Case cases[] = {
        {"no volume ID asked for", OpenVolRequest(0x0100, "Data"), kParmErr},
        {"unknown volume", OpenVolRequest(0x0020, "Nothing"), kParmErr},
        {"wrong password", OpenVolRequest(0x0020, "Secret", "nope"), kAccessDenied},
        {"password missing", OpenVolRequest(0x0020, "Secret"), kAccessDenied},
        {"password cut short", [] { Bytes r = OpenVolRequest(0x0020, "Secret", "pw"); r.resize(r.size() - 3); return r; }(),
         kAccessDenied},
        {"name longer than the request", Bytes{kOpenVol, 0, 0x00, 0x20, 10, 'D', 'a'}, kParmErr},
        {"no name", Bytes{kOpenVol, 0, 0x00, 0x20}, kParmErr},
        {"right password", OpenVolRequest(0x0020, "Secret", "pw"), kNoErr},
    };
    for (const Case& c : cases) {
        const Packet answer = Ask(*client, c.mRequest);
        EXPECT_EQ(answer.mErrorCode, c.mResult) << c.mWhat;
        if (c.mResult != kNoErr) {
            EXPECT_TRUE(answer.mPayload.empty()) << c.mWhat;
        }
    }
    EXPECT_EQ(secret->GetOpenSessionCount(), 1u);
    // The session's end closes what it opened.
    client->CloseSession();
    client.reset();
    EXPECT_TRUE(WaitForMemoryState([&] { return data->GetOpenSessionCount() == 0 && secret->GetOpenSessionCount() == 0; }));
}

TEST_F(VolumeCommandsTest, VolumeParametersCarryEveryField) {
    const std::string path = Folder("Data");
    const std::int32_t beforeBringUp = AFPTimeToLocalAFPTime(GetCurrentAFPTime(true));
    afp_volume* volume = Create(u"Data", path, u"", kVolumeProperty_GuestAccess);
    // An old modification date, to see FPFlush move it (set after the
    // bring-up, which makes the network trash in the root).
    const struct timeval old[2] = {{1262304000, 0}, {1262304000, 0}};  // 2010-01-01 UTC
    ASSERT_EQ(utimes(path.c_str(), old), 0);
    gServerSettings.mSupportFileIDs = true;
    gServerSettings.mSupportCatSearch = false;
    auto client = LoggedIn();
    ASSERT_EQ(Ask(*client, OpenVolRequest(0x0020, "Data")).mErrorCode, kNoErr);
    const std::uint16_t id = volume->GetVolumeID();

    Packet reply = Ask(*client, VolumeRequest(kGetVolParms, id, 0x0FFF));
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    const Bytes& p = reply.mPayload;
    ASSERT_EQ(p.size(), 2u + 2 + 2 + 4 + 4 + 4 + 2 + 4 + 4 + 2 + 8 + 8 + 4 + 1 + 4);
    EXPECT_EQ(U16(p, 0), 0x0FFF);
    WORD attributes = 0x0004;  // file IDs; no password, not read-only, no catalog search, AFP 2
    if (GetSupportUNIXPermissions()) {
        attributes |= 0x0020 | 0x0800;
    }
    if (GetSupportsExtendedAttributes()) {
        attributes |= 0x0400;
    }
    EXPECT_EQ(U16(p, 2), attributes);
    EXPECT_EQ(U16(p, 4), 2);  // signature
    struct stat root {};
    ASSERT_EQ(stat(path.c_str(), &root), 0);
    const std::int32_t modified = AFPTimeToLocalAFPTime(static_cast<std::int32_t>(1262304000 + GetUNIXBaseTime()));
    // The root's date, unless the change monitor has since noted the
    // trash folder's making as a later modification of the volume.
    const auto reported = static_cast<std::int32_t>(U32(p, 10));
    EXPECT_TRUE(reported == modified || reported >= beforeBringUp) << reported;
    EXPECT_LE(static_cast<std::int32_t>(U32(p, 6)), AFPTimeToLocalAFPTime(GetCurrentAFPTime(true)));  // created
    EXPECT_EQ(U32(p, 14), 0x80000000u);  // never backed up
    EXPECT_EQ(U16(p, 18), id);
    struct statvfs fs {};
    ASSERT_EQ(statvfs(path.c_str(), &fs), 0);
    const std::uint64_t unit = fs.f_frsize;
    const std::uint64_t total = fs.f_blocks * unit;
    const std::uint64_t extFree = U64(p, 30);
    EXPECT_EQ(U64(p, 38), total);
    EXPECT_NEAR(static_cast<double>(extFree), static_cast<double>(fs.f_bavail * unit), 64.0 * 1024 * 1024);
    // The 32-bit fields say at most 4 GB - 1, never a wrapped-round count.
    EXPECT_EQ(U32(p, 20), static_cast<std::uint32_t>(std::min<std::uint64_t>(extFree, 0xFFFFFFFF)));
    EXPECT_EQ(U32(p, 24), static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFF)));
    EXPECT_EQ(U32(p, 46), unit);  // block size
    const std::size_t nameAt = 2 + U16(p, 28);
    EXPECT_EQ(nameAt, 50u);
    EXPECT_EQ(std::string(p.begin() + nameAt + 1, p.end()), "Data");
    EXPECT_EQ(p.at(nameAt), 4);

    // Bit by bit, each field alone.
    EXPECT_EQ(Ask(*client, VolumeRequest(kGetVolParms, id, 0x0010)).mPayload, (Bytes{0x00, 0x10, 0x80, 0, 0, 0}));
    EXPECT_EQ(Ask(*client, VolumeRequest(kGetVolParms, id, 0x0002)).mPayload, (Bytes{0x00, 0x02, 0x00, 0x02}));
    EXPECT_EQ(Ask(*client, VolumeRequest(kGetVolParms, id, 0)).mPayload, (Bytes{0x00, 0x00}));

    // FPFlush moves the modification date to now and nothing else.
    const std::int32_t beforeFlush = AFPTimeToLocalAFPTime(GetCurrentAFPTime(true));
    EXPECT_EQ(Ask(*client, VolumeRequest(kFlush, id)).mErrorCode, kNoErr);
    reply = Ask(*client, VolumeRequest(kGetVolParms, id, 0x0008));
    ASSERT_EQ(reply.mPayload.size(), 6u);
    EXPECT_GE(static_cast<std::int32_t>(U32(reply.mPayload, 2)), beforeFlush);
    EXPECT_EQ(Ask(*client, VolumeRequest(kGetVolParms, id, 0x0001)).mPayload,
              (Bytes{0x00, 0x01, static_cast<std::uint8_t>(attributes >> 8), static_cast<std::uint8_t>(attributes)}));

    // Not open, off line, or cut short: a parameter error and no data.
    const std::pair<const char*, Bytes> errors[] = {
        {"unknown ID", VolumeRequest(kGetVolParms, static_cast<std::uint16_t>(id + 7), 0x0020)},
        {"no bitmap", VolumeRequest(kGetVolParms, id)},
        {"no ID", Bytes{kGetVolParms, 0, 0}},
        {"flush of an unknown ID", VolumeRequest(kFlush, static_cast<std::uint16_t>(id + 7))},
        {"flush cut short", Bytes{kFlush, 0}},
    };
    for (const auto& [what, request] : errors) {
        const Packet answer = Ask(*client, request);
        EXPECT_EQ(answer.mErrorCode, kParmErr) << what;
        EXPECT_TRUE(answer.mPayload.empty()) << what;
    }
    // A volume that went off line under the session is no longer found
    // (the suspend itself would end the session; here nothing ends it).
    StInstalled<VolumeSessionHooks> noDisconnect(VolumeSessionHooks::Default());
    ASSERT_TRUE(SuspendVolume(id));
    ASSERT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Suspended; }));
    EXPECT_EQ(Ask(*client, VolumeRequest(kGetVolParms, id, 0x0020)).mErrorCode, kParmErr);
    EXPECT_TRUE(LogHas("Session tried to use a volume (VOL"));
    EXPECT_TRUE(LogHas("(Data) that is no longer online."));
}

TEST_F(VolumeCommandsTest, CloseVolRemovesOneOpenAtATime) {
    afp_volume* volume = Create(u"Data", Folder("Data"));
    auto client = LoggedIn();
    const std::uint16_t id = volume->GetVolumeID();
    EXPECT_EQ(Ask(*client, VolumeRequest(kCloseVol, id)).mErrorCode, kParmErr);  // not open
    ASSERT_EQ(Ask(*client, OpenVolRequest(0x0020, "Data")).mErrorCode, kNoErr);
    ASSERT_EQ(Ask(*client, OpenVolRequest(0x0020, "Data")).mErrorCode, kNoErr);
    EXPECT_EQ(Ask(*client, VolumeRequest(kCloseVol, id)).mErrorCode, kNoErr);
    EXPECT_EQ(Ask(*client, VolumeRequest(kGetVolParms, id, 0x0020)).mErrorCode, kNoErr);
    EXPECT_EQ(volume->GetOpenSessionCount(), 1u);
    EXPECT_EQ(Ask(*client, VolumeRequest(kCloseVol, id)).mErrorCode, kNoErr);
    EXPECT_EQ(Ask(*client, VolumeRequest(kGetVolParms, id, 0x0020)).mErrorCode, kParmErr);
    EXPECT_EQ(Ask(*client, VolumeRequest(kCloseVol, id)).mErrorCode, kParmErr);
    EXPECT_EQ(Ask(*client, Bytes{kCloseVol, 0, 0}).mErrorCode, kParmErr);
    EXPECT_EQ(volume->GetOpenSessionCount(), 0u);
}

TEST_F(VolumeCommandsTest, SetVolParmsTakesOnlyTheBackupDate) {
    afp_volume* volume = Create(u"Data", Folder("Data"));
    afp_volume* locked = Create(u"Locked", Folder("Locked"), u"", kVolumeProperty_GuestAccess | kVolumeProperty_ReadOnly);
    auto client = LoggedIn();
    ASSERT_EQ(Ask(*client, OpenVolRequest(0x0020, "Data")).mErrorCode, kNoErr);
    ASSERT_EQ(Ask(*client, OpenVolRequest(0x0020, "Locked")).mErrorCode, kNoErr);
    auto request = [](std::uint16_t id, std::uint16_t bitmap, bool withDate) {
        Bytes r = VolumeRequest(kSetVolParms, id, bitmap);
        if (withDate) {
            r.insert(r.end(), {0x12, 0x34, 0x56, 0x78});
        }
        return r;
    };
    EXPECT_EQ(Ask(*client, request(volume->GetVolumeID(), 0x0011, true)).mErrorCode, kBitmapErr);
    EXPECT_EQ(Ask(*client, request(locked->GetVolumeID(), 0x0010, true)).mErrorCode, kVolLocked);
    EXPECT_EQ(Ask(*client, request(volume->GetVolumeID(), 0x0010, false)).mErrorCode, kParmErr);
    EXPECT_EQ(Ask(*client, request(volume->GetVolumeID(), 0x0010, true)).mErrorCode, kNoErr);
    // The date given is the one read back.
    EXPECT_EQ(Ask(*client, VolumeRequest(kGetVolParms, volume->GetVolumeID(), 0x0010)).mPayload,
              (Bytes{0x00, 0x10, 0x12, 0x34, 0x56, 0x78}));
    // The read-only volume says so.
    EXPECT_EQ(Ask(*client, VolumeRequest(kGetVolParms, locked->GetVolumeID(), 0x0001)).mPayload.at(3) & 0x01, 1);
}

TEST_F(VolumeCommandsTest, GetUserInfoChecksItsFlagAndBitmap) {
    auto client = LoggedIn();
    auto request = [](std::uint8_t flags, std::uint16_t bitmap) {
        Bytes r{kGetUserInfo, flags, 0, 0, 0, 0};
        PutU16(r, bitmap);
        return r;
    };
    struct Case {
        const char* mWhat;
        Bytes mRequest;
        std::int32_t mResult;
        Bytes mReply;
    };
    gServerSettings.mSupportAFP32 = false;  // no UUIDs
    const Case cases[] = {
        {"ThisUser clear", request(0, 1), kParmErr, {}},
        {"bitmap 0", request(1, 0), kParmErr, {}},
        {"bitmap 8", request(1, 8), kBitmapErr, {}},
        {"cut short", Bytes{kGetUserInfo, 1, 0, 0, 0, 0, 0}, kParmErr, {}},
        {"user and group", request(1, 3), kNoErr, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"UUID without support", request(1, 4), kNoErr, {0, 0}},
        {"all, no UUID", request(1, 7), kNoErr, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Packet answer = Ask(*client, c.mRequest);
        EXPECT_EQ(answer.mErrorCode, c.mResult) << c.mWhat;
        EXPECT_EQ(answer.mPayload, c.mReply) << c.mWhat;
    }
}

TEST_F(VolumeCommandsTest, MapIDAndMapNameAnswerFromTheAccounts) {
    auto client = LoggedIn();
    // The superuser is on every system: its name gives its AFP ID, and the
    // ID its name.
    Packet reply = Ask(*client, Bytes{kMapName, 3, 4, 'r', 'o', 'o', 't'});
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    ASSERT_EQ(reply.mPayload.size(), 4u);
    const Bytes rootID = reply.mPayload;
    reply = Ask(*client, Bytes{kMapName, 1, 0, 4, 'r', 'o', 'o', 't'});  // UTF-8 form: a 2-byte length
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload, rootID);
    Bytes mapID{kMapID, 1};
    mapID.insert(mapID.end(), rootID.begin(), rootID.end());
    reply = Ask(*client, mapID);
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload, (Bytes{4, 'r', 'o', 'o', 't'}));
    // Short requests, before the mapper sees them.
    for (const Bytes& request : {Bytes{kMapName, 3, 9, 'r'}, Bytes{kMapName, 1, 0}, Bytes{kMapName}, Bytes{kMapID}}) {
        const Packet answer = Ask(*client, request);
        EXPECT_EQ(answer.mErrorCode, kParmErr) << int(request.at(0)) << " of " << request.size() << " bytes";
        EXPECT_TRUE(answer.mPayload.empty());
    }
    // An unknown name is an error with no data.
    reply = Ask(*client, Bytes{kMapName, 3, 9, 'n', 'o', '-', 's', 'u', 'c', 'h', '-', 'x'});
    EXPECT_NE(reply.mErrorCode, kNoErr);
    EXPECT_TRUE(reply.mPayload.empty());
}

TEST_F(VolumeCommandsTest, ServerMessagesAreCutToWhatTheClientTakes) {
    auto client = LoggedIn(std::uint32_t{210});
    auto ask = [&](std::uint16_t type, std::uint16_t bitmap) {
        Bytes r{kGetSrvrMsg, 0};
        PutU16(r, type);
        PutU16(r, bitmap);
        return Ask(*client, r);
    };
    EXPECT_EQ(ask(2, 0).mErrorCode, kParmErr);
    EXPECT_EQ(ask(1, 2).mPayload, (Bytes{0, 1, 0, 2, 0, 0}));  // nothing waiting

    // A posted message is given once; in UTF-8 up to the attention quantum.
    const std::string text(300, 'm');
    SessionList& list = GetSessionList();
    auto post = [&](const std::string& message) {
        EnterCriticalSection(&list.mLock);
        ForEachSession(list, [&](afp_session* session) { session->post_send_msg(Utf8ToUtf16(message)); });
        LeaveCriticalSection(&list.mLock);
    };
    post(text);
    Packet reply = ask(1, 2);
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    ASSERT_EQ(reply.mPayload.size(), 6u + 210);
    EXPECT_EQ(U16(reply.mPayload, 4), 210);
    EXPECT_EQ(ask(1, 2).mPayload, (Bytes{0, 1, 0, 2, 0, 0}));
    // In Mac Roman at 199 bytes, as a Pascal string.
    post(text);
    reply = ask(0, 0);
    ASSERT_EQ(reply.mPayload.size(), 4u + 1 + 199);
    EXPECT_EQ(reply.mPayload.at(4), 199);
    EXPECT_EQ(reply.mPayload.at(5), 'm');

    // The login message waits for a new session, once.
    ASSERT_TRUE(SetLoginMsgW(u"Welcome"));
    auto second = LoggedIn();
    Bytes request{kGetSrvrMsg, 0, 0, 0, 0, 2};
    reply = Ask(*second, request);
    EXPECT_EQ(reply.mPayload, (Bytes{0, 0, 0, 2, 0, 7, 'W', 'e', 'l', 'c', 'o', 'm', 'e'}));
    EXPECT_EQ(Ask(*second, request).mPayload, (Bytes{0, 0, 0, 2, 0, 0}));
    SetLoginMsgW(u"");
}

TEST_F(VolumeCommandsTest, LogoutLeavesTheConnectionAtTheGateAndZzzzSleeps) {
    auto client = LoggedIn();
    EXPECT_EQ(Ask(*client, Bytes{kZzzz, 0, 0, 0, 0, 0}).mErrorCode, kNoErr);
    auto status = [] {
        DWORD found = 0xFF;
        SessionList& list = GetSessionList();
        EnterCriticalSection(&list.mLock);
        ForEachSession(list, [&](afp_session* session) { found = session->GetStatus(); });
        LeaveCriticalSection(&list.mLock);
        return found;
    };
    EXPECT_EQ(status(), kSessionStatus_Sleeping);
    EXPECT_EQ(Ask(*client, {kGetSrvrParms, 0}).mErrorCode, kNoErr);
    EXPECT_EQ(status(), kSessionStatus_Active);
    EXPECT_EQ(Ask(*client, {kLogout, 0}).mErrorCode, kNoErr);
    EXPECT_EQ(Ask(*client, {kGetSrvrParms, 0}).mErrorCode, kUserNotAuth);
    EXPECT_TRUE(client->Connected());
}

// Suspend, restart and remove of a volume a session has open: the session
// is told the server is going away and the connection ends; the volume
// goes on with its action.
// Waits (generously) for the volume-changed attention, answering it; false
// when none came. Attentions already kept by earlier commands count.
bool WaitForVolumeChanged(dsi::Client& client) {
    auto isVolumeChanged = [](const Packet& p) {
        return p.mCommand == dsi::kAttention && p.mPayload.size() == 2 && U16(p.mPayload, 0) == 0x3001;
    };
    std::vector<Packet>& kept = client.ServerRequests();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (isVolumeChanged(*it)) {
            client.ReplyToAttention(it->mRequestID);
            kept.erase(it);
            return true;
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        std::optional<Packet> p = client.ReadPacket(left);
        if (!p.has_value()) {
            return false;
        }
        if (isVolumeChanged(*p)) {
            client.ReplyToAttention(p->mRequestID);
            return true;
        }
        if (p->mCommand == dsi::kAttention) {
            client.ReplyToAttention(p->mRequestID);
        }
    }
    return false;
}

// What a local program does in an open volume reaches the client as the
// volume-changed attention: a create, a rename and a delete each.
TEST_F(VolumeCommandsTest, ChangesMadeOnTheDiskRaiseTheVolumeChangedAttention) {
    gServerSettings.mServerNotificationTime = 1;
    const std::string path = Folder("Watched");
    Create(u"Watched", path);
    auto client = LoggedIn();
    ASSERT_EQ(Ask(*client, OpenVolRequest(0x0020, "Watched")).mErrorCode, kNoErr);
    const std::pair<const char*, std::vector<std::string>> steps[] = {
        {"create", {"touch", path + "/made.txt"}},
        {"rename", {"mv", path + "/made.txt", path + "/renamed.txt"}},
        {"delete", {"rm", path + "/renamed.txt"}},
    };
    for (const auto& [step, command] : steps) {
        std::string output;
        ASSERT_EQ(RunProgram(command, &output), 0) << step << output;
        EXPECT_TRUE(WaitForVolumeChanged(*client)) << step;
    }
    // The session goes on.
    EXPECT_EQ(Ask(*client, {kGetSrvrParms, 0}).mErrorCode, kNoErr);
}

TEST_F(VolumeCommandsTest, TakingAVolumeDownEndsItsSessions) {
    AFPVolumeSessions sessions;
    StInstalled<VolumeSessionHooks> installed(sessions);
    gServerSettings.mClientDisconnectTime = 1 * k100nsPerSecond;
    enum Action { eSuspend, eRestart, eRemove };
    for (const Action action : {eSuspend, eRestart, eRemove}) {
        SCOPED_TRACE(action);
        afp_volume* volume = Create(u"Data", Folder("Data"));
        Create(u"Other", Folder("Other"));
        auto holder = LoggedIn();
        auto bystander = LoggedIn();
        ASSERT_EQ(Ask(*holder, OpenVolRequest(0x0020, "Data")).mErrorCode, kNoErr);
        ASSERT_EQ(Ask(*bystander, OpenVolRequest(0x0020, "Other")).mErrorCode, kNoErr);
        const USHORT id = volume->GetVolumeID();
        const DWORD logIdentity = volume->GetLogIdentity();
        switch (action) {
        case eSuspend: ASSERT_TRUE(SuspendVolume(id)); break;
        case eRestart: ASSERT_TRUE(RestartVolume(id)); break;
        case eRemove: ASSERT_TRUE(RemoveVolume(id)); break;
        }
        ASSERT_TRUE(holder->WaitForClose(std::chrono::seconds(60)));
        bool warned = false;
        for (const Packet& request : holder->ServerRequests()) {
            warned = warned || (request.mCommand == dsi::kAttention && request.mPayload.size() == 2 &&
                                U16(request.mPayload, 0) == 0x9000);
        }
        EXPECT_TRUE(warned) << "the shut-down attention";
        // The other session goes on.
        EXPECT_EQ(Ask(*bystander, {kGetSrvrParms, 0}).mErrorCode, kNoErr);
        switch (action) {
        case eSuspend:
            EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Suspended; }));
            break;
        case eRestart:
            EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Online; }));
            EXPECT_EQ(volume->GetOpenSessionCount(), 0u);
            break;
        case eRemove: {
            EXPECT_TRUE(WaitForMemoryState([id] {
                ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
                return FindVolumeByID(id) == nullptr;
            }));
            // The remove thread deletes the volume; it is done with the
            // server's timers once the volume is gone.
            char deleted[64];
            std::snprintf(deleted, sizeof deleted, "(VOL%08lX) afp_volume::~afp_volume() 'Data' - deleted",
                          static_cast<unsigned long>(logIdentity));
            EXPECT_TRUE(WaitForMemoryState([&deleted] { return LogHas(deleted); }));
            break;
        }
        }
        bystander.reset();
        holder.reset();
        ASSERT_TRUE(WaitForMemoryState([] { return afp_session::GetSessionListLength() == 0; }));
        ShutdownAllVolumes();
    }
}

}  // namespace
