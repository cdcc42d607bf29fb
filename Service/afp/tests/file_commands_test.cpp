// The file and directory commands over a real DSI connection, after a
// cleartext login of a fresh account at AFP 2.2, 3.1 and 3.2 (Mac Roman
// long names for AFP 2, UTF-8 names for AFP 3): create, parameters,
// rename, move, copy, exchange and delete, with the errors of each, every
// reply checked and every effect checked on the disk; a read-only volume;
// and requests cut short or holding bad names.
#include "Common/ServiceQVNService.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/account_mapping.h"
#include "Service/security/catalog_acl_services.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_lifecycle.h"
#include "Service/volumes/volume_list.h"
#include "platform/logon.h"
#include "tests/support/EventReads.h"
#include "tests/support/LogText.h"
#include "tests/support/Privileges.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace afptest;

namespace fs = std::filesystem;

// File and directory bitmaps give the node ID this same bit, so NodeID can put the constant in
// both bitmaps of one request without knowing which kind of object the path names.
constexpr std::uint16_t kBitmapNodeID = 0x0100;
constexpr std::uint16_t kBitmapFinderInfo = 0x0020;
constexpr std::uint16_t kBitmapAttributes = 0x0001;
// This bit is used in file bitmaps and adds a four-byte, big-endian length to the reply.
constexpr std::uint16_t kBitmapDataForkLength = 0x0200;

// A client of one AFP version: how it spells paths.
struct Version {
    // Sent as the version string of the login, and also used in folder and file names on the disk,
    // such as "Top AFP3.1", so it must not hold a '/'.
    const char* mName;
    bool mUTF8;
};
// The order matters: tests take entries by index, [1] for AFP 3.1 and [2] for AFP 3.2. A new
// version belongs at the end, or those indexes must change with it.
constexpr Version kVersions[] = {{"AFP2.2", false}, {"AFP3.1", true}, {"AFP3.2", true}};

// A path field: '/' in `path` separates components (NUL on the wire).
Bytes PathField(const Version& version, const std::string& path) {
    // The two forms differ in length before the name: a long name has a type byte and a length
    // byte, a UTF-8 name a type byte, a four-byte encoding hint and a two-byte length. Offsets
    // into a built request therefore depend on the version.
    return version.mUTF8 ? UTF8Path(path) : LongNamePath(path);
}

// Runs a server for each test and gives it builders for raw requests, so a test can send exactly
// the bytes it wants, bad ones included. The usual order is Folder, Create, LoginAndOpen, then
// Send with a built request; the volume ID that LoginAndOpen hands back goes into each later
// request. Effects are then checked on the disk, past the server.
class FileCommandsTest : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        SetRetryOpeningReparsePoints(true);
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantFileCommandsTest", false));
        // The PAM service name written here and the one set on the next line must be the same, or
        // logins would look for a service that has no file in mPAM.
        WriteTestPAMService(mPAM.Path(), "qvnt-file-commands-test");
        SetLogonPAMService("qvnt-file-commands-test", mPAM.Path());
        // The account must reach the volumes' folders.
        fs::permissions(mRoot->Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // Started last, so that the service object, the PAM service and the folder permissions are
        // in place before a client can connect.
        StartServer();
    }
    // Taken down from the users to what they use: the server stops, the live sessions are waited
    // for, the volumes are shut down, and the service object goes after them. The settings are
    // reset here because a test that changes one may leave early at a failed ASSERT, before its
    // own line that puts the value back.
    void TearDown() override {
        StopServer();
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        ShutdownAllVolumes();
        SetLogonPAMService("quorvant", "");
        mService.reset();
        AFPServerFixture::TearDown();
        ResetServerSettingsToDefaults();
    }

    std::string Folder(const std::string& name) {
        const std::string path = *mRoot / name;
        fs::create_directories(path);
        // Set explicitly because the umask cuts the mode a new folder gets. The test process owns
        // the folder, so the test account needs the bits for others to create and delete in it.
        fs::permissions(path, fs::perms::all);
        return path;
    }
    // Makes a volume and waits until its start-up is done, so a test can open it at once. Name,
    // path and properties are what the tests vary. A failure is recorded but does not end the
    // test, and the result may be null, which is why callers wrap the call in ASSERT_NE.
    afp_volume* Create(const WString& name, const std::string& path, WORD properties = 0) {
        VolumeRegistryData record(name, Utf8ToUtf16(path), u"", properties, 0xFFFFFFFF, false, false, true, u"",
                                  false, false, false, false, 100, false, u"", false);
        afp_volume* volume = record.CreateVolume();
        // The null test comes first, so the waiting lambda does not run on a volume that was not
        // made.
        EXPECT_TRUE(volume != nullptr && WaitForMemoryState([volume] { return volume->IsInitFinished(); }));
        return volume;
    }

    // Logged in as `user` at `version`, with the volume `name` open; the
    // volume's ID in `volumeID`.
    std::unique_ptr<dsi::Client> LoginAndOpen(const Version& version, const TestUser& user, const std::string& name,
                                              std::uint16_t* volumeID) {
        std::unique_ptr<dsi::Client> client = OpenSession();
        // A failed login is recorded and the code goes on to open the volume. Callers stop at
        // their own ASSERT_NE on the volume ID, because a failed open leaves it 0.
        EXPECT_EQ(dsi::LogInWithPassword(*client, version.mName, user.Name(), mPassword), kNoErr)
            << version.mName << " login";
        *volumeID = OpenVolume(*client, name);
        return client;
    }
    // Opens a volume in the session and returns its ID, or 0 if the reply is missing or has the
    // wrong size. One session may hold several volumes; the read-only test calls this a second
    // time to get a destination for its copy.
    std::uint16_t OpenVolume(dsi::Client& client, const std::string& name) {
        Bytes request{kOpenVol, 0};
        PutU16(request, 0x0020);  // the volume ID
        // The name goes as one length byte and then its characters, so it can have at most 255
        // bytes.
        request.push_back(static_cast<std::uint8_t>(name.size()));
        request.insert(request.end(), name.begin(), name.end());
        std::optional<Packet> reply = client.Command(request);
        EXPECT_TRUE(reply.has_value() && reply->mErrorCode == kNoErr && reply->mPayload.size() == 4) << name;
        // The payload is the two-byte bitmap echoed back and then the ID, high byte first: 00 20
        // 01 02 gives 0x0102, or 258.
        return reply.has_value() && reply->mPayload.size() == 4
                   ? static_cast<std::uint16_t>(reply->mPayload[2] << 8 | reply->mPayload[3])
                   : 0;
    }

    // vol, dir, path (the layout of create, delete, comments, IDs).
    Bytes Simple(std::uint8_t command, std::uint16_t volume, const Version& v, const std::string& path,
                 std::uint8_t flag = 0) {
        // The fixed part is 8 bytes: command, flag, two for the volume and four for the directory.
        // The path field thus starts at offset 8, and the tests that damage a request by index or
        // cut it at 8 bytes rely on that. A flag of 0 in a file creation means an existing file
        // must not be replaced.
        Bytes r{command, flag};
        PutU16(r, volume);
        // The directory is the volume's root, so paths are given from there and an empty path
        // means the root itself.
        PutU32(r, kRootID);
        Bytes field = PathField(v, path);
        r.insert(r.end(), field.begin(), field.end());
        return r;
    }
    // Asks for parameters of a file or a folder. The server uses the bitmap that fits what it
    // finds, and the reply repeats both, which is why its parameters start at offset 6: two
    // bitmaps, the kind byte and a pad byte. Tests that know the path is a file pass 0 as the
    // directory bitmap.
    Bytes GetFileDirParms(std::uint16_t volume, const Version& v, const std::string& path, std::uint16_t fileBitmap,
                          std::uint16_t dirBitmap) {
        Bytes r{kGetFileDirParms, 0};
        PutU16(r, volume);
        PutU32(r, kRootID);
        PutU16(r, fileBitmap);
        PutU16(r, dirBitmap);
        Bytes field = PathField(v, path);
        r.insert(r.end(), field.begin(), field.end());
        return r;
    }
    // A set command: the parameters at the next even offset after the path.
    Bytes SetParms(std::uint8_t command, std::uint16_t volume, const Version& v, const std::string& path,
                   std::uint16_t bitmap, const Bytes& parameters) {
        Bytes r{command, 0};
        PutU16(r, volume);
        PutU32(r, kRootID);
        PutU16(r, bitmap);
        Bytes field = PathField(v, path);
        r.insert(r.end(), field.begin(), field.end());
        // Evenness is counted from the command byte. With "Top AFP3.1/a.txt", 16 characters, the
        // request is 10 fixed bytes plus 7 + 16, so 33, and one pad byte makes 34. The AFP 2.2
        // form is 10 + 2 + 16 = 28 and gets none. Without the pad the server would read the
        // parameters one byte off.
        if (r.size() % 2 != 0) {
            r.push_back(0);
        }
        r.insert(r.end(), parameters.begin(), parameters.end());
        return r;
    }
    // The new name is a second path field with its own type and length, placed straight after the
    // first with no padding, even at an odd offset.
    Bytes Rename(std::uint16_t volume, const Version& v, const std::string& path, const std::string& newName) {
        Bytes r = Simple(kRename, volume, v, path);
        Bytes field = PathField(v, newName);
        r.insert(r.end(), field.begin(), field.end());
        return r;
    }
    // FPMoveAndRename and FPExchangeFiles: two directory IDs, then paths.
    Bytes TwoPaths(std::uint8_t command, std::uint16_t volume, const Version& v, const std::string& source,
                   const std::string& destination, std::optional<std::string> newName) {
        Bytes r{command, 0};
        PutU16(r, volume);
        PutU32(r, kRootID);
        PutU32(r, kRootID);
        for (const std::string& path : {source, destination}) {
            Bytes field = PathField(v, path);
            r.insert(r.end(), field.begin(), field.end());
        }
        // No value and an empty string differ: no value, as for an exchange, leaves the third
        // field out, while an empty string still sends a field with a name of length zero.
        if (newName) {
            Bytes field = PathField(v, *newName);
            r.insert(r.end(), field.begin(), field.end());
        }
        return r;
    }
    // Here each volume ID is followed by its own directory ID, unlike TwoPaths, which has one
    // volume for both. So a copy can go from one open volume to another. An empty toFolder means
    // the destination's root.
    Bytes Copy(std::uint16_t source, std::uint16_t destination, const Version& v, const std::string& from,
               const std::string& toFolder, const std::string& newName) {
        Bytes r{kCopyFile, 0};
        PutU16(r, source);
        PutU32(r, kRootID);
        PutU16(r, destination);
        PutU32(r, kRootID);
        for (const std::string& path : {from, toFolder, newName}) {
            Bytes field = PathField(v, path);
            r.insert(r.end(), field.begin(), field.end());
        }
        return r;
    }

    // The reply's code (and payload in `payload`).
    std::int32_t Send(dsi::Client& client, const Bytes& request, Bytes* payload = nullptr) {
        std::optional<Packet> reply = client.Command(request);
        if (!reply.has_value()) {
            ADD_FAILURE() << "no reply to command " << int(request[0]);
            // AFP results are zero or negative, so 1 cannot match an expected code and the
            // caller's comparison fails as well.
            return 1;
        }
        // A caller that passes `payload` takes over the checking of the data, also for errors.
        // FPCreateID needs this, because its kIDExists reply carries an ID and would fail the
        // check below.
        if (payload != nullptr) {
            *payload = reply->mPayload;
        } else if (reply->mErrorCode != kNoErr) {
            EXPECT_TRUE(reply->mPayload.empty()) << "an error carries no data (command " << int(request[0]) << ")";
        }
        return reply->mErrorCode;
    }
    // Looks up the ID by path; 0 stands for a refused request or a reply of the wrong size. The 10
    // bytes are two bitmaps, the kind, a pad byte and the ID at offset 6.
    std::uint32_t NodeID(dsi::Client& client, std::uint16_t volume, const Version& v, const std::string& path) {
        Bytes reply;
        if (Send(client, GetFileDirParms(volume, v, path, kBitmapNodeID, kBitmapNodeID), &reply) != kNoErr ||
            reply.size() != 10) {
            return 0;
        }
        return U32(reply, 6);
    }

    // A file that cannot be opened reads as an empty string. The tests compare with text that is
    // not empty, so a missing file fails the comparison too.
    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempRoot mPAM;
    std::unique_ptr<ServiceQVNService> mService;
    const std::string mPassword = "fc-pw123";  // cleartext passwords travel in 8 bytes
};

// The versions share one volume and one account, but each has its own session, folder and moved
// file. The steps build on each other: a.txt becomes b.txt, then "moved ...", which is copied to
// copy.txt and exchanged with it. Each round deletes what it made.
TEST_F(FileCommandsTest, EachVersionCreatesRenamesMovesCopiesExchangesAndDeletes) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    TestUser user("qvfc", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    const std::string root = Folder("files");
    ASSERT_NE(Create(u"Files", root), nullptr);
    // A folder the account may not write in.
    fs::create_directories(root + "/Sealed");
    // This is mode 0755 with the test process as owner, so the account can list and enter the
    // folder but not create in it. The "create where not allowed" case depends on it.
    fs::permissions(root + "/Sealed", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);

    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.mName);
        std::uint16_t vol = 0;
        std::unique_ptr<dsi::Client> client = LoginAndOpen(v, user, "Files", &vol);
        ASSERT_NE(vol, 0);
        const std::string top = std::string("Top ") + v.mName;  // one folder per version
        const std::string disk = root + "/" + top;

        // FPCreateDir answers the new folder's ID, which names it.
        Bytes reply;
        ASSERT_EQ(Send(*client, Simple(kCreateDir, vol, v, top), &reply), kNoErr);
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_TRUE(fs::is_directory(disk));
        // The ID in the creation reply is compared with a separate lookup by path, so the two ways
        // of learning it must agree.
        EXPECT_EQ(U32(reply, 0), NodeID(*client, vol, v, top));
        struct stat st {};
        ASSERT_EQ(::stat(disk.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.Uid()) << "the account's own folder";

        ASSERT_EQ(Send(*client, Simple(kCreateFile, vol, v, top + "/a.txt")), kNoErr);
        ASSERT_TRUE(fs::is_regular_file(disk + "/a.txt"));
        ASSERT_EQ(::stat((disk + "/a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.Uid());
        // Written straight to the disk, not through the server. The length asked for below must
        // therefore be the 5 bytes of "alpha" as they stand on the disk.
        std::ofstream(disk + "/a.txt") << "alpha";

        // FPGetFileDirParms: both bitmaps, the kind byte, a pad byte, the ID.
        ASSERT_EQ(Send(*client, GetFileDirParms(vol, v, top, kBitmapNodeID, kBitmapNodeID), &reply), kNoErr);
        ASSERT_EQ(reply.size(), 10u);
        // 0x80 in the kind byte marks a folder; for a file the same byte is 0, as the next reply
        // shows.
        EXPECT_EQ(reply[4], 0x80);
        ASSERT_EQ(Send(*client, GetFileDirParms(vol, v, top + "/a.txt", kBitmapDataForkLength, 0), &reply), kNoErr);
        // In order: file bitmap 0x0200, directory bitmap 0, kind 0 for a file, the pad byte, and
        // the length 5 in four bytes.
        EXPECT_EQ(reply, (Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 5}));

        // FPSetFileDirParms with Finder info; the name "a.txt" is odd, so a
        // pad byte comes before the parameters. FPGetFileParms reads it.
        Bytes finder(32, 0);
        std::memcpy(finder.data(), "TEXTttxt", 8);
        ASSERT_EQ(Send(*client, SetParms(kSetFileDirParms, vol, v, top + "/a.txt", kBitmapFinderInfo, finder)), kNoErr);
        // This older command has a single bitmap, and its reply has no kind byte: 2 bytes of
        // bitmap and 32 of Finder info make 34. The comparison takes the first eight bytes of the
        // info, the type and creator.
        Bytes get{kGetFileParms, 0};
        PutU16(get, vol);
        PutU32(get, kRootID);
        PutU16(get, kBitmapFinderInfo);
        Bytes field = PathField(v, top + "/a.txt");
        get.insert(get.end(), field.begin(), field.end());
        ASSERT_EQ(Send(*client, get, &reply), kNoErr);
        ASSERT_EQ(reply.size(), 34u);
        EXPECT_EQ(Bytes(reply.begin() + 2, reply.begin() + 10), Bytes(finder.begin(), finder.begin() + 8));

        // Kept from before the refusals, the rename, the move and the exchange, so that the later
        // lookups can be compared with the ID the file started with.
        const std::uint32_t aID = NodeID(*client, vol, v, top + "/a.txt");
        // The refusals of create, rename, move, copy and exchange.
        struct Refusal {
            const char* what;
            Bytes request;
            std::int32_t expected;
        };
        // This file is the name already taken in the rename, move and copy cases. It needs its own
        // contents, so that a wrongly allowed overwrite would show.
        std::ofstream(disk + "/other.txt") << "other";
        // The requests are built up front and each must leave the disk as it was, so the cases do
        // not depend on their order. A new case that succeeds would disturb those after it and the
        // content checks below.
        const Refusal refusals[] = {
            {"create over a file", Simple(kCreateFile, vol, v, top + "/a.txt"), kObjectExists},
            {"create a folder over a file", Simple(kCreateDir, vol, v, top + "/a.txt"), kObjectExists},
            {"create in no folder", Simple(kCreateFile, vol, v, top + "/none/x"), kObjectNotFound},
            {"create where not allowed", Simple(kCreateFile, vol, v, "Sealed/x"), kAccessDenied},
            {"parameters of nothing", GetFileDirParms(vol, v, top + "/none", kBitmapNodeID, 0), kObjectNotFound},
            {"rename onto a name", Rename(vol, v, top + "/a.txt", "other.txt"), kObjectExists},
            {"rename nothing", Rename(vol, v, top + "/none", "x"), kObjectNotFound},
            {"move onto a name", TwoPaths(kMoveAndRename, vol, v, top + "/a.txt", top, "other.txt"), kObjectExists},
            {"move into no folder", TwoPaths(kMoveAndRename, vol, v, top + "/a.txt", "none", ""), kObjectNotFound},
            {"copy onto a name", Copy(vol, vol, v, top + "/a.txt", top, "other.txt"), kObjectExists},
            {"copy a folder", Copy(vol, vol, v, top, "", "copy"), kObjectTypeErr},
            {"exchange with itself", TwoPaths(kExchangeFiles, vol, v, top + "/a.txt", top + "/a.txt", {}), kParmErr},
            {"exchange with a folder", TwoPaths(kExchangeFiles, vol, v, top + "/a.txt", top, {}), kObjectTypeErr},
            {"delete a folder with items", Simple(kDelete, vol, v, top), kDirNotEmpty},
            {"delete nothing", Simple(kDelete, vol, v, top + "/none"), kObjectNotFound},
        };
        for (const Refusal& r : refusals) {
            // No payload is passed, so Send also checks that each refusal came without data.
            EXPECT_EQ(Send(*client, r.request), r.expected) << r.what;
        }
        EXPECT_EQ(Contents(disk + "/a.txt"), "alpha");
        EXPECT_EQ(Contents(disk + "/other.txt"), "other");
        EXPECT_FALSE(fs::exists(root + "/Sealed/x"));

        // Rename, then move to the volume's root under a new name: the ID
        // goes with the file.
        ASSERT_EQ(Send(*client, Rename(vol, v, top + "/a.txt", "b.txt")), kNoErr);
        EXPECT_FALSE(fs::exists(disk + "/a.txt"));
        EXPECT_EQ(Contents(disk + "/b.txt"), "alpha");
        const std::string moved = std::string("moved ") + v.mName;
        // The empty destination is the volume's root, and the last argument gives the new name, so
        // one request changes both folder and name.
        ASSERT_EQ(Send(*client, TwoPaths(kMoveAndRename, vol, v, top + "/b.txt", "", moved)), kNoErr);
        EXPECT_FALSE(fs::exists(disk + "/b.txt"));
        EXPECT_EQ(Contents(root + "/" + moved), "alpha");
        EXPECT_EQ(NodeID(*client, vol, v, moved), aID);

        // Copy back into the folder; the copy is the account's.
        ASSERT_EQ(Send(*client, Copy(vol, vol, v, moved, top, "copy.txt")), kNoErr);
        EXPECT_EQ(Contents(disk + "/copy.txt"), "alpha");
        ASSERT_EQ(::stat((disk + "/copy.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.Uid());
        EXPECT_EQ(Contents(root + "/" + moved), "alpha");

        // Exchange: contents trade places, IDs stay with the names.
        const std::uint32_t copyID = NodeID(*client, vol, v, top + "/copy.txt");
        // Until now both files held "alpha", and an exchange would have changed nothing visible.
        // The new text has 12 bytes, which is also the length the FPResolveID reply must give
        // afterwards.
        std::ofstream(disk + "/copy.txt", std::ios::trunc) << "copy changed";
        ASSERT_EQ(Send(*client, TwoPaths(kExchangeFiles, vol, v, moved, top + "/copy.txt", {})), kNoErr);
        EXPECT_EQ(Contents(root + "/" + moved), "copy changed");
        EXPECT_EQ(Contents(disk + "/copy.txt"), "alpha");
        EXPECT_EQ(NodeID(*client, vol, v, moved), aID);
        EXPECT_EQ(NodeID(*client, vol, v, top + "/copy.txt"), copyID);
        // FPResolveID of the moved file's ID: its new contents' length.
        Bytes resolve{kResolveID, 0};
        PutU16(resolve, vol);
        PutU32(resolve, aID);
        PutU16(resolve, kBitmapDataForkLength);
        ASSERT_EQ(Send(*client, resolve, &reply), kNoErr);
        // One bitmap, 0x0200, and the four-byte length 12. There is no second bitmap and no kind
        // byte, unlike FPGetFileDirParms.
        EXPECT_EQ(reply, (Bytes{0x02, 0x00, 0, 0, 0, 12}));
        // FPCreateID of a file with an ID: afpIDExists with the ID.
        ASSERT_EQ(Send(*client, Simple(kCreateID, vol, v, moved), &reply), kIDExists);
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_EQ(U32(reply, 0), aID);

        // A locked file is not deleted; unlocked, it is.
        ASSERT_EQ(Send(*client, SetParms(kSetFileParms, vol, v, top + "/copy.txt", kBitmapAttributes,
                                         Bytes{0x80, 0x20})),  // set WriteInhibit
                  kNoErr);
        EXPECT_EQ(Send(*client, Simple(kDelete, vol, v, top + "/copy.txt")), kAccessDenied);
        EXPECT_TRUE(fs::exists(disk + "/copy.txt"));
        // The top bit of the attribute word says whether the named attributes are set or cleared:
        // 0x8020 above set WriteInhibit, 0x0020 here clears it.
        ASSERT_EQ(Send(*client, SetParms(kSetFileParms, vol, v, top + "/copy.txt", kBitmapAttributes,
                                         Bytes{0x00, 0x20})),  // clear it
                  kNoErr);
        // The files come before their folder, since a folder with items is refused with
        // kDirNotEmpty. other.txt belongs to the test process, but the account can delete it
        // because it owns the folder the file lies in.
        for (const std::string& item : {top + "/copy.txt", top + "/other.txt", top, moved}) {
            EXPECT_EQ(Send(*client, Simple(kDelete, vol, v, item)), kNoErr) << item;
            EXPECT_FALSE(fs::exists(root + "/" + item)) << item;
        }
    }
}

// A copy has its source's permissions: on the disk, and as FPGetFileDirParms
// tells them (the UNIX privileges: owner, group, mode, the user's rights).
TEST_F(FileCommandsTest, ACopyCarriesItsSourcesUNIXPermissions) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    TestUser user("qvcp", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    // The security layer as the service has it, with UNIX privileges on.
    gServerSettings.mSupportUNIXPermissions = true;
    CreateIdentityMap();
    QVCatalogACLServices security;
    // Declared after `security`, so it is destroyed first and the services object outlives its
    // installation.
    StInstalled<CatalogSecurityServices> installed(security);
    const std::string root = Folder("modes");
    ASSERT_NE(Create(u"Modes", root), nullptr);
    const Version& v = kVersions[2];
    std::uint16_t vol = 0;
    std::unique_ptr<dsi::Client> client = LoginAndOpen(v, user, "Modes", &vol);
    ASSERT_NE(vol, 0);
    constexpr std::uint16_t kBitmapUnixPrivs = 0x8000;
    // Owner, group and permissions of the file bitmap's UNIX privileges
    // (after the two bitmaps, the kind and a pad byte).
    auto privileges = [&](const std::string& path) {
        // The reply has 6 bytes of header and four fields of 4 bytes, 22 in all. The fourth, the
        // user's rights, is not compared. With any other size the lambda returns zeros and does
        // not read past the end.
        Bytes reply;
        EXPECT_EQ(Send(*client, GetFileDirParms(vol, v, path, kBitmapUnixPrivs, 0), &reply), kNoErr) << path;
        EXPECT_EQ(reply.size(), 22u) << path;
        return reply.size() == 22u ? std::array<std::uint32_t, 3>{U32(reply, 6), U32(reply, 10), U32(reply, 14)}
                                   : std::array<std::uint32_t, 3>{};
    };

    // What the disk shows: a mode whose group has less than everyone can
    // only be told to a client; its group members read the copy through
    // the everyone entry, so the disk gives the group what everyone has.
    const std::pair<mode_t, mode_t> modes[] = {{0750, 0750}, {0640, 0640}, {0604, 0644}};
    // For 0604 the group has nothing and everyone may read, so the copy is 0644 on the disk. In
    // the other two pairs the group has at least what everyone has, and the mode stays as it is.
    for (const auto& [mode, onDisk] : modes) {
        char name[32];
        // "%o" prints no leading zero, so mode 0604 gives the file 604.txt.
        std::snprintf(name, sizeof name, "%o.txt", static_cast<unsigned>(mode));
        const std::string source = root + "/" + name;
        const std::string copy = std::string("copy of ") + name;
        std::ofstream(source) << "mode";
        ASSERT_EQ(::chown(source.c_str(), user.Uid(), user.Gid()), 0);
        // Set explicitly because the umask decided the mode when the stream made the file.
        ASSERT_EQ(::chmod(source.c_str(), mode), 0);

        ASSERT_EQ(Send(*client, Copy(vol, vol, v, name, "", copy)), kNoErr) << name;
        struct stat st {};
        ASSERT_EQ(::stat((root + "/" + copy).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, onDisk) << name;
        EXPECT_EQ(st.st_uid, user.Uid()) << name;
        EXPECT_EQ(st.st_gid, user.Gid()) << name;
        EXPECT_EQ(Contents(root + "/" + copy), "mode");

        const std::array<std::uint32_t, 3> original = privileges(name);
        // 0x8000 is the file type bit of a regular file. Mode 0604 is 0x184, so the client is told
        // 0x8184. The copy must be told the same, although the disk shows 0644 for it.
        EXPECT_EQ(original[2], 0x8000u | mode) << name;
        EXPECT_EQ(privileges(copy), original) << name;
    }
    DeleteIdentityMap();
}

// With TimerEnabled at 3, FPGetFileDirParms and the copy thread log their
// times.
TEST_F(FileCommandsTest, TimedCommandsLogTheirTimes) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    TestUser user("qvtm", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    const std::string root = Folder("timed");
    std::ofstream(root + "/a.txt") << "a";
    ASSERT_NE(Create(u"Timed", root), nullptr);
    const Version& v = kVersions[1];
    std::uint16_t vol = 0;
    std::unique_ptr<dsi::Client> client = LoginAndOpen(v, user, "Timed", &vol);
    ASSERT_NE(vol, 0);
    // The setting is global, so its value is kept and put back after the two commands. Those use
    // EXPECT and not ASSERT, so a failure in one still reaches the line that restores it.
    const DWORD timer = gDebugLogSettings.mTimerEnabled.load();
    gDebugLogSettings.mTimerEnabled = 3;
    SetDebugThreshold(eDebugCategory_FastBuffer, eDebugLevel_Debug);
    Bytes reply;
    EXPECT_EQ(Send(*client, GetFileDirParms(vol, v, "a.txt", kBitmapNodeID, 0), &reply), kNoErr);
    EXPECT_EQ(Send(*client, Copy(vol, vol, v, "a.txt", "", "b.txt")), kNoErr);
    gDebugLogSettings.mTimerEnabled = timer;
    // The copy thread logs after its reply has gone.
    EXPECT_TRUE(WaitForText(GetDebugLogPath(), "afp_session::afp_copyfile_thread() thread shutdown... totalTime = "));
    const std::string log = LogText();
    EXPECT_NE(log.find("afp_session::do_afp_getfiledirparms() total time = "), std::string::npos);
    EXPECT_NE(log.find("(threshold = 10.000)"), std::string::npos);
    // The line must name the request as it was sent: the volume ID of this session, directory 2,
    // which is the root, and the file's name.
    EXPECT_NE(log.find("vol_id = " + std::to_string(vol) + ", dir_id = 2, name = 'a.txt'"), std::string::npos);
}

// The files are put on the disk directly, since the server would refuse to create them on this
// volume. Apart from the first case the requests are well formed and name existing sources and
// unused targets, so the volume's state is what is left to refuse them.
TEST_F(FileCommandsTest, AReadOnlyVolumeRefusesChangesAfterTheNameChecks) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    TestUser user("qvro", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    const std::string root = Folder("locked");
    std::ofstream(root + "/a.txt") << "a";
    std::ofstream(root + "/b.txt") << "b";
    ASSERT_NE(Create(u"Locked", root, kVolumeProperty_ReadOnly), nullptr);
    const Version& v = kVersions[2];
    std::uint16_t vol = 0;
    std::unique_ptr<dsi::Client> client = LoginAndOpen(v, user, "Locked", &vol);
    ASSERT_NE(vol, 0);

    Bytes badPath = Simple(kCreateFile, vol, v, "x");
    // Offset 8 is the path type, after the command, flag, volume and directory. AFP has types 1 to
    // 3. The answer kParmErr instead of kVolLocked shows which check comes first.
    badPath[8] = 9;  // no such path type
    const std::pair<Bytes, std::int32_t> cases[] = {
        {badPath, kParmErr},  // the name is checked first
        {Simple(kCreateFile, vol, v, "x"), kVolLocked},
        {Simple(kCreateDir, vol, v, "x"), kVolLocked},
        {Simple(kDelete, vol, v, "a.txt"), kVolLocked},
        {Rename(vol, v, "a.txt", "c.txt"), kVolLocked},
        {TwoPaths(kMoveAndRename, vol, v, "a.txt", "", "c.txt"), kVolLocked},
        {TwoPaths(kExchangeFiles, vol, v, "a.txt", "b.txt", {}), kVolLocked},
        {SetParms(kSetFileDirParms, vol, v, "a.txt", kBitmapFinderInfo, Bytes(32, 0)), kVolLocked},
        {Copy(vol, vol, v, "a.txt", "", "c.txt"), kVolLocked},  // the destination is read-only
    };
    for (const auto& [request, expected] : cases) {
        EXPECT_EQ(Send(*client, request), expected) << "command " << int(request[0]);
    }
    EXPECT_EQ(Contents(root + "/a.txt"), "a");
    EXPECT_EQ(Contents(root + "/b.txt"), "b");
    EXPECT_FALSE(fs::exists(root + "/x"));
    EXPECT_FALSE(fs::exists(root + "/c.txt"));
    // Reading goes on.
    Bytes reply;
    EXPECT_EQ(Send(*client, GetFileDirParms(vol, v, "a.txt", kBitmapDataForkLength, 0), &reply), kNoErr);

    // From a read-only volume to a writable one the copy is made.
    const std::string open = Folder("open");
    // The second volume is opened in the same session, so one copy request can name both IDs. The
    // locked volume is only read from.
    ASSERT_NE(Create(u"Open", open), nullptr);
    const std::uint16_t openID = OpenVolume(*client, "Open");
    ASSERT_EQ(Send(*client, Copy(vol, openID, v, "a.txt", "", "from-locked.txt")), kNoErr);
    EXPECT_EQ(Contents(open + "/from-locked.txt"), "a");
}

// Each bad request must get kParmErr and no data, and must not end the session. The file "name"
// does not exist during the cases, so a request that got as far as looking it up would give a
// different error.
TEST_F(FileCommandsTest, ShortAndMalformedRequestsAreRefusedWithoutData) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    TestUser user("qvbad", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    const std::string root = Folder("plain");
    ASSERT_NE(Create(u"Plain", root), nullptr);
    const Version& v = kVersions[1];
    std::uint16_t vol = 0;
    std::unique_ptr<dsi::Client> client = LoginAndOpen(v, user, "Plain", &vol);
    ASSERT_NE(vol, 0);

    Bytes create = Simple(kCreateFile, vol, v, "name");
    Bytes longName = create;
    // The UTF-8 length is at offsets 13 and 14: 8 fixed bytes, the type and the four-byte hint
    // come before it. The change turns 4 into 255 while four bytes of name follow.
    longName[14] = 0xFF;  // the UTF-8 length runs past the request
    Bytes rename = Rename(vol, v, "name", "x");
    // The length field of the new name still says 1, but its one byte is gone.
    rename.pop_back();  // the new name cut short
    const std::pair<Bytes, std::int32_t> cases[] = {
        {Bytes{kCreateFile, 0, 0}, kParmErr},                         // no room for the fixed fields
        {Bytes(create.begin(), create.begin() + 8), kParmErr},        // no path at all
        {longName, kParmErr},
        {rename, kParmErr},
        {GetFileDirParms(0x7777, v, "name", kBitmapNodeID, 0), kParmErr},  // a volume not open
        {Bytes{kResolveID, 0, 0, 0}, kParmErr},
    };
    for (const auto& [request, expected] : cases) {
        EXPECT_EQ(Send(*client, request), expected) << "command " << int(request[0]);
    }
    EXPECT_FALSE(fs::exists(root + "/name"));
    // The session goes on.
    EXPECT_EQ(Send(*client, create), kNoErr);
    EXPECT_TRUE(fs::exists(root + "/name"));
}

// Without file IDs every ID command is refused and nothing on disk moves.
TEST_F(FileCommandsTest, WithoutFileIDsTheIDCommandsAreNotSupported) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    TestUser user("qvnoid", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    const std::string root = Folder("noids");
    std::ofstream(root + "/a.txt") << "a";
    std::ofstream(root + "/b.txt") << "bb";
    ASSERT_NE(Create(u"NoIDs", root), nullptr);
    const Version& v = kVersions[2];
    std::uint16_t vol = 0;
    std::unique_ptr<dsi::Client> client = LoginAndOpen(v, user, "NoIDs", &vol);
    ASSERT_NE(vol, 0);
    // Fetched while file IDs are still on, so that the ID commands below name a real ID and the
    // setting is what refuses them.
    const std::uint32_t aID = NodeID(*client, vol, v, "a.txt");
    ASSERT_NE(aID, 0u);

    gServerSettings.mSupportFileIDs = false;
    Bytes resolve{kResolveID, 0};
    PutU16(resolve, vol);
    PutU32(resolve, aID);
    PutU16(resolve, kBitmapDataForkLength);
    // FPDeleteID has no path: the volume and the ID complete its 8 bytes.
    Bytes deleteID{40, 0};  // FPDeleteID
    PutU16(deleteID, vol);
    PutU32(deleteID, aID);
    const std::pair<Bytes, const char*> cases[] = {
        {Simple(kCreateID, vol, v, "a.txt"), "FPCreateID"},
        {deleteID, "FPDeleteID"},
        {resolve, "FPResolveID"},
        {TwoPaths(kExchangeFiles, vol, v, "a.txt", "b.txt", {}), "FPExchangeFiles"},
    };
    for (const auto& [request, name] : cases) {
        EXPECT_EQ(Send(*client, request), kCallNotSupported) << name;
    }
    // The two files differ in content, so an exchange carried out in spite of the refusal would
    // show here.
    EXPECT_EQ(Contents(root + "/a.txt"), "a");
    EXPECT_EQ(Contents(root + "/b.txt"), "bb");
    gServerSettings.mSupportFileIDs = true;
    // The same bytes that were refused now succeed: the setting acts on an open session, and the
    // refused FPDeleteID did not remove the ID.
    EXPECT_EQ(Send(*client, resolve), kNoErr);
}

TEST_F(FileCommandsTest, PolicyViolationsReachTheUserAtMostOnceAPeriodAndTheLogEveryTime) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    TestUser user("qvpol", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    mService->SetFilenamePolicyGloballyEnabled(true);
    mService->SetFilenamePolicyAppliesToAllVolumes(true);
    mService->SetFilenamePolicyIllegalCharacters(u"#");
    mService->SetFilenamePolicyUserMessageFrequency(600);
    // A frequency of 0 keeps violations out of the event log, as the loop over the event texts
    // checks. The user's messages have a period of 600, so the second violation falls within it.
    mService->SetFilenamePolicyEventLogMessageFrequency(0);
    const std::string root = Folder("policed");
    ASSERT_NE(Create(u"Policed", root), nullptr);
    const Version& v = kVersions[1];
    std::uint16_t vol = 0;
    std::unique_ptr<dsi::Client> client = LoginAndOpen(v, user, "Policed", &vol);
    ASSERT_NE(vol, 0);

    EXPECT_EQ(Send(*client, Simple(kCreateFile, vol, v, "a#b")), kParmErr);
    EXPECT_EQ(Send(*client, Simple(kCreateDir, vol, v, "c#d")), kParmErr);
    EXPECT_FALSE(fs::exists(root + "/a#b"));
    EXPECT_FALSE(fs::exists(root + "/c#d"));
    // The user heard of the first only; the log has both; no event.
    WString message;
    SessionList& list = GetSessionList();
    // The list's lock is held while the sessions are visited. The lambda keeps the message of the
    // last session it sees; the test opens one client, so that is this user's session.
    EnterCriticalSection(&list.mLock);
    ForEachSession(list, [&message](afp_session* session) { message = session->GetServerMessage(); });
    LeaveCriticalSection(&list.mLock);
    // The text still names the file. Had the refused folder also reached the user, its message
    // would be here instead.
    EXPECT_EQ(Utf16ToUtf8(message), "File 'a#b' could not be created because '#' is not allowed.");
    const std::string log = LogText();
    EXPECT_NE(log.find("violated filename policy: File 'a#b' could not be created"), std::string::npos);
    EXPECT_NE(log.find("violated filename policy: Folder 'c#d' could not be created"), std::string::npos);
    for (const std::string& text : ReadEventTexts()) {
        EXPECT_EQ(text.find("violated filename policy"), std::string::npos) << text;
    }

    // With a period set, the next violation must be written as an event. It uses a new name, e#f,
    // so the count below cannot pick up the earlier violations.
    mService->SetFilenamePolicyEventLogMessageFrequency(600);
    EXPECT_EQ(Send(*client, Simple(kCreateFile, vol, v, "e#f")), kParmErr);
    std::size_t events = 0;
    for (const std::string& text : ReadEventTexts()) {
        // The comparison adds 1 for each matching text and 0 for the others, so the sum is the
        // number of events about this file, which must be exactly one.
        events += text.find("violated filename policy: File 'e#f'") != std::string::npos;
    }
    EXPECT_EQ(events, 1u);
}

}  // namespace
