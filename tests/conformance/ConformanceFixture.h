// The conformance suite's server: an AFP server in the test's process with
// two fresh local accounts ("alice" and "bob" of the tests) and two volumes
// ("One" and "Two") over folders of the test's root that both may write;
// clients log in with a cleartext password at the version a test names and
// speak AFP over DSI on loopback. The security layer is installed as the
// service's wiring installs it. The request builders here are written from
// the protocol, not from the server.
#pragma once

#include "Common/ServiceQVNService.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/security/catalog_acl_services.h"
#include "Service/security/security_services.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_lifecycle.h"
#include "Service/volumes/volume_list.h"
#include "platform/logon.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace conformance {

using namespace afptest;
namespace fs = std::filesystem;

// Drives an in-process AFP server through hand-built requests and hands back the reply codes and
// payloads for tests to compare. The fixture starts the server and two volumes; Login then opens a
// session and a volume and returns a Client. The Client's builders produce request bytes, stamping
// in the volume ID or a fork reference from an earlier reply, and Ask or Code sends them. Writes
// go out through WriteExt and Write32 instead, because their data travels beside the request.
constexpr const char* kVersions[] = {"AFP3.1", "AFP3.2"};

// Access mode bits for OpenFork, meant to be combined: read, write and deny-write together are
// 0x0023.
constexpr std::uint16_t kForkRead = 0x0001;
constexpr std::uint16_t kForkWrite = 0x0002;
constexpr std::uint16_t kDenyRead = 0x0010;
constexpr std::uint16_t kDenyWrite = 0x0020;
constexpr std::int32_t kFileBusy = -5010;
constexpr std::int32_t kDiskFull = -5008;

// What a missing reply reads as: a code no row expects.
inline Packet NoReply() {
    Packet packet;
    packet.mErrorCode = 1;
    return packet;
}

// One logged-in client with a volume open.
struct Client {
    // Owning the session makes a Client movable but not copyable. Login fills this before the
    // first Ask, which dereferences it.
    std::unique_ptr<dsi::Client> mDSI;
    // Copied into a request when it is built, so requests must be built after Login has set it.
    std::uint16_t mVolume = 0;

    // A missing reply is recorded as a non-fatal failure and the test goes on with NoReply's code;
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    Packet Ask(const Bytes& request) {
        std::optional<Packet> reply = mDSI->Command(request);
        EXPECT_TRUE(reply.has_value()) << "no reply to command " << int(request.at(0));
        return reply.value_or(NoReply());
    }
    std::int32_t Code(const Bytes& request) { return Ask(request).mErrorCode; }

    // vol, dir, path: create, delete, IDs.
    Bytes Simple(std::uint8_t command, const std::string& path, std::uint32_t dir = kRootID, std::uint8_t flag = 0) {
        // The path starts at byte 8: command, flag, two bytes of volume ID, four of directory ID.
        // Commands that give the second byte no meaning get the default 0.
        Bytes r{command, flag};
        PutU16(r, mVolume);
        PutU32(r, dir);
        Append(r, UTF8Path(path));
        return r;
    }
    Bytes GetFileDirParms(const std::string& path, std::uint16_t fileBitmap, std::uint16_t dirBitmap,
                          std::uint32_t dir = kRootID) {
        // Both bitmaps are sent because the server answers with the one that matches what the path
        // turns out to be.
        Bytes r{kGetFileDirParms, 0};
        PutU16(r, mVolume);
        PutU32(r, dir);
        PutU16(r, fileBitmap);
        PutU16(r, dirBitmap);
        Append(r, UTF8Path(path));
        return r;
    }
    std::uint32_t NodeID(const std::string& path, std::uint32_t dir = kRootID) {
        // Bit 0x0100 asks for the node ID in either bitmap. The reply is 10 bytes: two bitmaps
        // (4), the file-or-folder flag and a pad byte (2), then the ID (4), hence offset 6. Any
        // error or other size gives 0.
        const Packet reply = Ask(GetFileDirParms(path, 0x0100, 0x0100, dir));
        return reply.mErrorCode == kNoErr && reply.mPayload.size() == 10 ? U32(reply.mPayload, 6) : 0;
    }
    Bytes OpenFork(const std::string& path, std::uint16_t access, std::uint16_t bitmap = 0x0200,
                   bool resource = false) {
        // The path is resolved from the volume root, and the bitmap goes before the access mode,
        // the reverse of the parameter order. The default bitmap asks for the data fork's length.
        Bytes r{kOpenFork, static_cast<std::uint8_t>(resource ? 0x80 : 0)};
        PutU16(r, mVolume);
        PutU32(r, kRootID);
        PutU16(r, bitmap);
        PutU16(r, access);
        Append(r, UTF8Path(path));
        return r;
    }
    // Opens and gives the reference number (0 when refused).
    std::uint16_t Open(const std::string& path, std::uint16_t access) {
        const Packet reply = Ask(OpenFork(path, access));
        // A refusal fails the test here, so a test that expects one should pass OpenFork to Code
        // instead.
        EXPECT_EQ(reply.mErrorCode, kNoErr) << path;
        // The reply begins with the echoed bitmap, so the reference number is at offset 2.
        return reply.mErrorCode == kNoErr && reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
    }
    static Bytes Ref(std::uint8_t command, std::uint16_t fork) {
        Bytes r{command, 0};
        PutU16(r, fork);
        return r;
    }
    static Bytes ReadExt(std::uint16_t fork, std::uint64_t offset, std::uint64_t count) {
        Bytes r = Ref(kReadExt, fork);
        PutU64(r, offset);
        PutU64(r, count);
        return r;
    }
    static Bytes Read32(std::uint16_t fork, std::uint32_t offset, std::uint32_t count) {
        Bytes r = Ref(kRead, fork);
        PutU32(r, offset);
        PutU32(r, count);
        // The newline mask and newline character of FPRead; a zero mask keeps the read from
        // stopping at a line end.
        r.push_back(0);
        r.push_back(0);
        return r;
    }
    Packet WriteExt(std::uint16_t fork, std::uint64_t offset, const std::string& data) {
        // The zero second byte makes the offset count from the start of the fork. Five bytes of
        // data give a 20-byte request (4 + 8 + 8) whose count field is 5.
        Bytes r = Ref(kWriteExt, fork);
        PutU64(r, offset);
        PutU64(r, data.size());
        std::optional<Packet> reply = mDSI->Write(r, Bytes(data.begin(), data.end()));
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(NoReply());
    }
    Packet Write32(std::uint16_t fork, std::uint32_t offset, const std::string& data) {
        Bytes r = Ref(kWrite, fork);
        PutU32(r, offset);
        // The count is narrowed to 32 bits, so the data must stay below 4 GiB.
        PutU32(r, static_cast<std::uint32_t>(data.size()));
        std::optional<Packet> reply = mDSI->Write(r, Bytes(data.begin(), data.end()));
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(NoReply());
    }
    static Bytes SetForkLength(std::uint16_t fork, std::uint64_t length) {
        Bytes r = Ref(kSetForkParms, fork);
        PutU16(r, 0x0800);  // the 64-bit data fork length
        PutU64(r, length);
        return r;
    }
    // FPMoveAndRename and FPExchangeFiles: two directory IDs, then paths.
    Bytes TwoPaths(std::uint8_t command, const std::string& source, const std::string& destination,
                   std::optional<std::string> newName) {
        Bytes r{command, 0};
        PutU16(r, mVolume);
        PutU32(r, kRootID);
        PutU32(r, kRootID);
        Append(r, UTF8Path(source));
        Append(r, UTF8Path(destination));
        // No value leaves the field out, as FPExchangeFiles requires; an empty string still writes
        // an empty path, which FPMoveAndRename takes as "keep the name".
        if (newName) {
            Append(r, UTF8Path(*newName));
        }
        return r;
    }
};

class ConformanceFixture : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        // Skipping returns from SetUp at once, leaving the accounts, server and volumes unmade.
        if (!RunningAsRoot()) {
            GTEST_SKIP() << "needs root to add the suite's two accounts and act as them";
        }
        SetRetryOpeningReparsePoints(true);
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantConformanceTest", false));
        // Logons are pointed at a PAM service file under mPAM. The setting outlives the fixture
        // object, so TearDown has to put it back.
        WriteTestPAMService(mPAM.Path(), "qvnt-conformance-test");
        SetLogonPAMService("qvnt-conformance-test", mPAM.Path());
        // Mode 0711 lets the two accounts pass through the root to the volume folders without
        // listing it.
        fs::permissions(mRoot->Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        mAlice = std::make_unique<TestUser>("qvca", mPassword);
        mBob = std::make_unique<TestUser>("qvcb", mPassword);
        ASSERT_TRUE(mAlice->Made()) << mAlice->Error();
        ASSERT_TRUE(mBob->Made()) << mBob->Error();
        StartServer();
        mOne = Folder("one");
        mTwo = Folder("two");
        mVolumeOne = CreateVolume(u"One", mOne);
        mVolumeTwo = CreateVolume(u"Two", mTwo);
    }
    // Also runs after a skipped SetUp, when the pointers are still null and resetting them does
    // nothing. Sessions must be gone before the volumes shut down, and the accounts outlast both.
    void TearDown() override {
        StopServer();
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        ShutdownAllVolumes();
        SetLogonPAMService("quorvant", "");
        mService.reset();
        mAlice.reset();
        mBob.reset();
        AFPServerFixture::TearDown();
        ResetServerSettingsToDefaults();
    }

    std::string Folder(const std::string& name) {
        const std::string path = *mRoot / name;
        fs::create_directories(path);
        // Set explicitly because the umask trims what create_directories makes: 022 would leave
        // 0755, and the accounts could not create items.
        fs::permissions(path, fs::perms::all);
        return path;
    }
    afp_volume* CreateVolume(const WString& name, const std::string& path) {
        VolumeRegistryData record(name, Utf8ToUtf16(path), u"", 0, 0xFFFFFFFF, false, false, true, u"", false, false,
                                  false, false, 100, false, u"", false);
        afp_volume* volume = record.CreateVolume();
        // Initialisation finishes after CreateVolume returns, so this waits for it before any
        // client opens the volume. The null test comes first to keep the wait from dereferencing
        // null.
        EXPECT_TRUE(volume != nullptr && WaitForMemoryState([volume] { return volume->IsInitFinished(); }));
        return volume;
    }

    // `user` logged in at `version` with volume `name` open.
    Client Login(const TestUser& user, const std::string& version, const std::string& name = "One") {
        Client client;
        client.mDSI = OpenSession();
        std::optional<Packet> reply = client.mDSI->Command(
            dsi::LoginRequest(version, "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword(mPassword)));
        EXPECT_TRUE(reply.has_value() && reply->mErrorCode == kNoErr)
            << version << " login: " << (reply.has_value() ? reply->mErrorCode : 1);
        // The volume name is sent as a length byte and its characters, so it can be at most 255
        // bytes; "One" makes an 8-byte request. Bitmap 0x0020 asks for the volume ID, which
        // follows the echoed bitmap in a 4-byte reply.
        Bytes open{kOpenVol, 0};
        PutU16(open, 0x0020);
        open.push_back(static_cast<std::uint8_t>(name.size()));
        open.insert(open.end(), name.begin(), name.end());
        const Packet opened = client.Ask(open);
        EXPECT_EQ(opened.mErrorCode, kNoErr) << name;
        client.mVolume = opened.mPayload.size() == 4 ? U16(opened.mPayload, 2) : 0;
        return client;
    }

    static std::string Contents(const std::string& path) {
        // Reads the disk directly, not through the server. A missing file gives the same empty
        // string as an empty one.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A file both accounts may read and write.
    static void WriteFile(const std::string& path, const std::string& data) {
        // The temporary stream closes at the end of this statement, so the data is written out
        // before the mode changes.
        std::ofstream(path, std::ios::binary) << data;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    }

    // The security layer, as the service installs it.
    QVSecurityServices mSecurity;
    // Must stay declared after mSecurity: members are destroyed in reverse order, so this goes
    // while the object it was given still exists. The catalog pair below follows the same rule.
    StInstalled<SecurityServices> mSecurityInstalled{mSecurity};
    QVCatalogACLServices mCatalogSecurity;
    StInstalled<CatalogSecurityServices> mCatalogSecurityInstalled{mCatalogSecurity};
    TempRoot mPAM;
    std::unique_ptr<ServiceQVNService> mService;
    std::unique_ptr<TestUser> mAlice;
    std::unique_ptr<TestUser> mBob;
    std::string mOne;
    std::string mTwo;
    // Not deleted here; TearDown ends the volumes through ShutdownAllVolumes.
    afp_volume* mVolumeOne = nullptr;
    afp_volume* mVolumeTwo = nullptr;
    // Both accounts share it, which is why Login needs only the user.
    const std::string mPassword = "cf-pw123";  // cleartext passwords travel in 8 bytes
};

}  // namespace conformance
