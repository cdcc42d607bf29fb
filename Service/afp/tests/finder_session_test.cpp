// A Finder's session from start to end over a real DSI connection: a local
// account logs in (cleartext, AFP 3.2), opens a volume, lists it, makes
// folders and files, writes and reads both forks, renames, moves, copies,
// exchanges, comments, adds an icon, tags a file (an extended attribute
// whose name holds a colon), asks FPAccess for itself and for a second
// account, gives that account read access through an ACL, and deletes —
// every reply checked and every effect checked on the disk (and the ACL
// checked by the second account opening the file).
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
#include "tests/support/Privileges.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace afptest;

namespace fs = std::filesystem;

// AFP access rights.
constexpr std::uint32_t kRightReadData = 0x2;
constexpr std::uint32_t kRightWriteData = 0x4;

// A file that can't be opened gives an empty string rather than an error, so comparing the result
// with non-empty text also proves that the file exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stream the server keeps beside an item ("user.DosStream.<name>:$DATA",
// the data then a NUL).
std::optional<std::string> Stream(const std::string& path, const std::string& name) {
    // A value longer than this buffer makes getxattr fail, and the stream then looks absent. Keep
    // test data below 4096 bytes, counting the closing NUL.
    char buffer[4096];
    const ssize_t got = getxattr(path.c_str(), ("user.DosStream." + name + ":$DATA").c_str(), buffer, sizeof buffer);
    // Covers both the -1 of a failed call and a value with no bytes at all. A stream that holds
    // only its NUL gives 1 and comes back as a present but empty string.
    if (got < 1) {
        return std::nullopt;
    }
    // Drops the closing NUL: "resources" is kept as 10 bytes and returned as 9.
    return std::string(buffer, static_cast<std::size_t>(got - 1));
}

// Prepares the process-wide state that a real login needs, starts the server, and offers one
// helper per AFP command. Most helpers only build request bytes or send them through Ask. Those
// that return a volume ID or fork reference give 0 on a malformed reply, so the test must check
// for 0 before using the number.
class FinderSessionTest : public AFPServerFixture {
protected:
    // StartServer comes last because logon, settings and the identity map have to be in place
    // before a session can use them. The base SetUp comes first, since mRoot is used here.
    void SetUp() override {
        AFPServerFixture::SetUp();
        SetRetryOpeningReparsePoints(true);
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantFinderSessionTest", false));
        // The PAM service file is written to a directory of this test, and logon is then pointed
        // at it by the same name. The two names must match for the logins to use it.
        WriteTestPAMService(mPAM.Path(), "qvnt-finder-session-test");
        SetLogonPAMService("qvnt-finder-session-test", mPAM.Path());
        // The accounts that log in are not the directory's owner. With execute permission alone
        // they can pass through to the volume folder below, without being able to list this
        // directory.
        fs::permissions(mRoot->Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // UUIDs and ACLs travel with AFP 3.2 and UNIX permissions.
        gServerSettings.mSupportUNIXPermissions = true;
        // (The service's security start-up makes the identity map.)
        CreateIdentityMap();
        StartServer();
    }
    // Takes things down in the order of their use: the server stops, the sessions drain to zero,
    // and only then do the volumes and the identity map they relied on go away.
    void TearDown() override {
        StopServer();
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        ShutdownAllVolumes();
        DeleteIdentityMap();
        // The logon service is process-wide, so it is set again here to keep later tests in the
        // same process off this test's PAM file.
        SetLogonPAMService("quorvant", "");
        mService.reset();
        AFPServerFixture::TearDown();
        ResetServerSettingsToDefaults();
    }

    // A refused login is recorded as a failure but still returns the client, so the caller's next
    // checks fail too. Both test accounts share mPassword.
    std::unique_ptr<dsi::Client> Login(const TestUser& user) {
        std::unique_ptr<dsi::Client> client = OpenSession();
        EXPECT_EQ(dsi::LogInWithPassword(*client, "AFP3.2", user.Name(), mPassword), kNoErr) << user.Name() << " login";
        return client;
    }
    // Asks for the volume ID alone (bitmap 0x0020) by a length-prefixed name, 6 then "Finder",
    // which must match the name the test registers. The reply repeats the 2-byte bitmap before the
    // ID, hence 4 bytes with the ID at offset 2.
    std::uint16_t OpenVolume(dsi::Client& client) {
        Bytes request{kOpenVol, 0};
        PutU16(request, 0x0020);
        request.push_back(6);
        request.insert(request.end(), {'F', 'i', 'n', 'd', 'e', 'r'});
        const Packet reply = Ask(client, request);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        return reply.mPayload.size() == 4 ? U16(reply.mPayload, 2) : 0;
    }
    // The session user's UUID as FPGetUserInfo gives it (wire order).
    Bytes UserUUID(dsi::Client& client) {
        // The 1 asks about the session's own user, so the user ID that follows is just 0. The
        // reply is a 2-byte bitmap and a 16-byte UUID, 18 in all. A reply of another size gives 16
        // zero bytes, which keeps later requests well formed.
        Bytes request{kGetUserInfo, 1};
        PutU32(request, 0);
        PutU16(request, 0x0004);
        const Packet reply = Ask(client, request);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        EXPECT_EQ(reply.mPayload.size(), 18u);
        return reply.mPayload.size() == 18 ? Bytes(reply.mPayload.begin() + 2, reply.mPayload.end()) : Bytes(16, 0);
    }
    // A lost reply is recorded as a failure and replaced by a default Packet, so callers can look
    // at its fields without testing for a reply themselves.
    static Packet Ask(dsi::Client& client, const Bytes& request) {
        std::optional<Packet> reply = client.Command(request);
        EXPECT_TRUE(reply.has_value()) << "no reply to command " << int(request.at(0));
        return reply.value_or(Packet{});
    }
    // vol, root, path: the layout of create, delete, comments.
    Bytes Simple(std::uint8_t command, std::uint16_t vol, const std::string& path, std::uint8_t flag = 0) {
        // Commands with more fields start from this and append them, as the rename and the comment
        // do. Paths count from the volume root, so no directory ID has to be looked up first.
        Bytes r{command, flag};
        PutU16(r, vol);
        PutU32(r, kRootID);
        Append(r, UTF8Path(path));
        return r;
    }
    // Opens a fork for reading and writing; its reference number.
    std::uint16_t OpenFork(dsi::Client& client, std::uint16_t vol, const std::string& path, bool resource,
                           std::uint16_t access = 0x0003) {
        // The flag byte picks the fork: 0x80 is the resource fork, 0 the data fork.
        Bytes r{kOpenFork, static_cast<std::uint8_t>(resource ? 0x80 : 0x00)};
        PutU16(r, vol);
        PutU32(r, kRootID);
        // An empty bitmap asks for no file parameters, so the reference directly follows the
        // 2-byte bitmap in the reply. The access word after it is 1 for reading plus 2 for
        // writing.
        PutU16(r, 0);
        PutU16(r, access);
        Append(r, UTF8Path(path));
        const Packet reply = Ask(client, r);
        EXPECT_EQ(reply.mErrorCode, kNoErr) << path;
        return reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
    }
    // Writes from offset 0 and does not shorten the fork: data shorter than the present contents
    // would leave the old tail behind. The bytes travel as the DSI write's payload, apart from the
    // command block.
    void WriteFork(dsi::Client& client, std::uint16_t fork, const std::string& data) {
        Bytes r{kWriteExt, 0};
        PutU16(r, fork);
        PutU64(r, 0);
        PutU64(r, data.size());
        std::optional<Packet> reply = client.Write(r, Bytes(data.begin(), data.end()));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mErrorCode, kNoErr);
    }
    // Reads at most 1024 bytes from the start. The forks here are shorter, so running into the end
    // of the fork is an accepted outcome and the reply still carries the data.
    std::string ReadFork(dsi::Client& client, std::uint16_t fork) {
        Bytes r{kReadExt, 0};
        PutU16(r, fork);
        PutU64(r, 0);
        PutU64(r, 1024);
        const Packet reply = Ask(client, r);
        EXPECT_TRUE(reply.mErrorCode == kNoErr || reply.mErrorCode == -5009);  // afpEofErr at the end
        return std::string(reply.mPayload.begin(), reply.mPayload.end());
    }
    void CloseFork(dsi::Client& client, std::uint16_t fork) {
        Bytes r{kCloseFork, 0};
        PutU16(r, fork);
        EXPECT_EQ(Ask(client, r).mErrorCode, kNoErr);
    }
    // The UUID in the request names the account being asked about, which need not be the one
    // logged in. One session can therefore ask about both accounts.
    Bytes AccessRequest(std::uint16_t vol, const Bytes& uuid, std::uint32_t rights, const std::string& path) {
        Bytes r{kAccess, 0};
        PutU16(r, vol);
        PutU32(r, kRootID);
        PutU16(r, 0);
        Append(r, uuid);
        PutU32(r, rights);
        Append(r, UTF8Path(path));
        return r;
    }
    // An extended-attribute command's head: vol, root, bitmap.
    Bytes EAHead(std::uint8_t command, std::uint16_t vol) {
        // The commands differ after this head: set adds an offset, list and get add their limits,
        // and remove goes straight to the path.
        Bytes r{command, 0};
        PutU16(r, vol);
        PutU32(r, kRootID);
        PutU16(r, 0);
        return r;
    }
    static void PutName(Bytes& r, const std::string& name) {
        // The path before it may end on an odd byte, so the padding has to come before the 16-bit
        // length.
        Pad(r);
        PutU16(r, static_cast<std::uint32_t>(name.size()));
        r.insert(r.end(), name.begin(), name.end());
    }

    TempRoot mPAM;
    std::unique_ptr<ServiceQVNService> mService;
    // The security layer behind the ACL commands, as the service installs it.
    QVCatalogACLServices mACLs;
    // Must be declared after mACLs, which it refers to: members are built in order and destroyed
    // in reverse. As a member it is in place before SetUp starts the server and remains until
    // after TearDown has stopped it.
    StInstalled<CatalogSecurityServices> mACLsInstalled{mACLs};
    const std::string mPassword = "fs-pw123";
};

// One long chain in which each step works on the files the previous ones left, so moving or
// dropping a step changes what later checks must expect. ASSERT guards results that later steps
// need; EXPECT lets the rest go on.
TEST_F(FinderSessionTest, AFinderSessionFromLoginToDelete) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser owner("qvfo", mPassword);
    ASSERT_TRUE(owner.Made()) << owner.Error();
    TestUser other("qvfx", mPassword);
    ASSERT_TRUE(other.Made()) << other.Error();
    const std::string root = *mRoot / "finder";
    fs::create_directories(root);
    // The session acts as the owner account, not as the test's root process, so the folder must be
    // writable to others.
    fs::permissions(root, fs::perms::all);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // volume is made.
    std::ofstream(root + "/Readme.txt") << "read me";
    VolumeRegistryData record(u"Finder", Utf8ToUtf16(root), u"", 0, 0xFFFFFFFF, false, false, true, u"", false, false,
                              false, false, 100, false, u"", false);
    afp_volume* volume = record.CreateVolume();
    // Initialisation finishes on its own time, so the test waits for it before a client tries to
    // open the volume.
    ASSERT_TRUE(volume != nullptr && WaitForMemoryState([volume] { return volume->IsInitFinished(); }));

    std::unique_ptr<dsi::Client> finder = Login(owner);
    const std::uint16_t vol = OpenVolume(*finder);
    ASSERT_NE(vol, 0);
    const Bytes ownerUUID = UserUUID(*finder);

    // The listing shows what is on the disk.
    Bytes list{kEnumerateExt2, 0};
    PutU16(list, vol);
    PutU32(list, kRootID);
    // The first bitmap is for files, the second for folders. After them come the limit of 20
    // items, the start index, which counts from 1, and the largest reply in bytes.
    PutU16(list, 0x2000);  // UTF-8 name
    PutU16(list, 0x2000);
    PutU16(list, 20);
    PutU32(list, 1);
    PutU32(list, 8192);
    Append(list, UTF8Path(""));
    Packet listed = Ask(*finder, list);
    ASSERT_EQ(listed.mErrorCode, kNoErr);
    // Two 2-byte bitmaps and a 2-byte count come before the first item.
    ASSERT_GE(listed.mPayload.size(), 6u);
    const std::string listing(listed.mPayload.begin(), listed.mPayload.end());
    EXPECT_NE(listing.find("Readme.txt"), std::string::npos);

    // Folders and a file, the account's own on the disk.
    ASSERT_EQ(Ask(*finder, Simple(kCreateDir, vol, "Projects")).mErrorCode, kNoErr);
    ASSERT_EQ(Ask(*finder, Simple(kCreateDir, vol, "Archive")).mErrorCode, kNoErr);
    ASSERT_EQ(Ask(*finder, Simple(kCreateFile, vol, "Projects/Plan.txt")).mErrorCode, kNoErr);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/Projects/Plan.txt").c_str(), &st), 0);
    // The test process runs as root, so this shows that the server created the file as the
    // logged-in account.
    EXPECT_EQ(st.st_uid, owner.Uid());
    EXPECT_TRUE(fs::is_directory(root + "/Archive"));

    // Both forks written and read back.
    std::uint16_t data = OpenFork(*finder, vol, "Projects/Plan.txt", false);
    ASSERT_NE(data, 0);
    WriteFork(*finder, data, "the plan");
    EXPECT_EQ(ReadFork(*finder, data), "the plan");
    CloseFork(*finder, data);
    std::uint16_t resource = OpenFork(*finder, vol, "Projects/Plan.txt", true);
    ASSERT_NE(resource, 0);
    WriteFork(*finder, resource, "resources");
    EXPECT_EQ(ReadFork(*finder, resource), "resources");
    CloseFork(*finder, resource);
    // The data fork is the file's own contents, while the resource fork sits in a stream beside
    // it. Checking both on disk shows that neither write landed in the other.
    EXPECT_EQ(ReadFile(root + "/Projects/Plan.txt"), "the plan");
    EXPECT_EQ(Stream(root + "/Projects/Plan.txt", "AFP_Resource"), "resources");

    // Rename, move, copy.
    Bytes rename = Simple(kRename, vol, "Projects/Plan.txt");
    Append(rename, UTF8Path("Plan v2.txt"));
    ASSERT_EQ(Ask(*finder, rename).mErrorCode, kNoErr);
    EXPECT_EQ(ReadFile(root + "/Projects/Plan v2.txt"), "the plan");
    EXPECT_FALSE(fs::exists(root + "/Projects/Plan.txt"));
    // After the source and destination directory IDs come the source path, the destination folder
    // and the new name. The check below expects the file in Archive under its old name.
    Bytes move{kMoveAndRename, 0};
    PutU16(move, vol);
    PutU32(move, kRootID);
    PutU32(move, kRootID);
    Append(move, UTF8Path("Projects/Plan v2.txt"));
    Append(move, UTF8Path("Archive"));
    Append(move, UTF8Path(""));
    ASSERT_EQ(Ask(*finder, move).mErrorCode, kNoErr);
    EXPECT_EQ(ReadFile(root + "/Archive/Plan v2.txt"), "the plan");
    EXPECT_FALSE(fs::exists(root + "/Projects/Plan v2.txt"));
    Bytes copy{kCopyFile, 0};
    PutU16(copy, vol);
    PutU32(copy, kRootID);
    PutU16(copy, vol);
    PutU32(copy, kRootID);
    Append(copy, UTF8Path("Archive/Plan v2.txt"));
    Append(copy, UTF8Path("Projects"));
    Append(copy, UTF8Path("Copy.txt"));
    ASSERT_EQ(Ask(*finder, copy).mErrorCode, kNoErr);
    EXPECT_EQ(ReadFile(root + "/Projects/Copy.txt"), "the plan");
    // A copy has to bring the resource fork along, not just the contents.
    EXPECT_EQ(Stream(root + "/Projects/Copy.txt", "AFP_Resource"), "resources");

    // Exchange: the copy gets new contents, then the two trade them.
    data = OpenFork(*finder, vol, "Projects/Copy.txt", false);
    WriteFork(*finder, data, "a new plan");
    CloseFork(*finder, data);
    Bytes exchange{kExchangeFiles, 0};
    PutU16(exchange, vol);
    PutU32(exchange, kRootID);
    PutU32(exchange, kRootID);
    Append(exchange, UTF8Path("Archive/Plan v2.txt"));
    Append(exchange, UTF8Path("Projects/Copy.txt"));
    ASSERT_EQ(Ask(*finder, exchange).mErrorCode, kNoErr);
    EXPECT_EQ(ReadFile(root + "/Archive/Plan v2.txt"), "a new plan");
    EXPECT_EQ(ReadFile(root + "/Projects/Copy.txt"), "the plan");

    // A comment, kept beside the file.
    Bytes comment = Simple(kAddComment, vol, "Archive/Plan v2.txt");
    Pad(comment);
    // The comment is a length byte and its text. It comes back in the same form, so the expected
    // reply is 8 bytes: 7 and then "old one".
    comment.push_back(7);
    comment.insert(comment.end(), {'o', 'l', 'd', ' ', 'o', 'n', 'e'});
    ASSERT_EQ(Ask(*finder, comment).mErrorCode, kNoErr);
    const Packet gotComment = Ask(*finder, Simple(kGetComment, vol, "Archive/Plan v2.txt"));
    ASSERT_EQ(gotComment.mErrorCode, kNoErr);
    EXPECT_EQ(std::string(gotComment.mPayload.begin(), gotComment.mPayload.end()), std::string("\x07old one", 8));
    EXPECT_TRUE(Stream(root + "/Archive/Plan v2.txt", "Comments").has_value());

    // Icons: the desktop accepts and keeps none.
    Bytes openDT{kOpenDT, 0};
    PutU16(openDT, vol);
    const Packet dt = Ask(*finder, openDT);
    ASSERT_EQ(dt.mErrorCode, kNoErr);
    const std::uint16_t dtRef = U16(dt.mPayload, 0);
    Bytes addIcon{kAddIcon, 0};
    PutU16(addIcon, dtRef);
    addIcon.insert(addIcon.end(), {'t', 'e', 's', 't', 'A', 'P', 'P', 'L', 1, 0});
    PutU32(addIcon, 1);
    PutU16(addIcon, 128);
    // The bitmap's length must agree with the 128 given in the request.
    std::optional<Packet> added = finder->Write(addIcon, Bytes(128, 0xFF));
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->mErrorCode, kNoErr);
    Bytes getIcon{kGetIcon, 0};
    PutU16(getIcon, dtRef);
    // The same signature, type and icon kind as in the add, so the not-found answer can't come
    // from asking for a different icon.
    getIcon.insert(getIcon.end(), {'t', 'e', 's', 't', 'A', 'P', 'P', 'L', 1, 0});
    PutU16(getIcon, 128);
    EXPECT_EQ(Ask(*finder, getIcon).mErrorCode, kItemNotFound);
    Bytes closeDT{kCloseDT, 0};
    PutU16(closeDT, dtRef);
    EXPECT_EQ(Ask(*finder, closeDT).mErrorCode, kNoErr);

    // A Finder tag: set, listed, read, removed.
    const std::string tag = "com.apple.metadata:_kMDItemUserTags";
    const std::string tagData = std::string("bplist00\xa1\x01UGreen\n2", 17);
    // On disk a colon separates the stream's name from "$DATA", so the colon in the tag's name is
    // stored as the private-use character U+F02B (bytes EF 80 AB). Clients see only the plain
    // colon.
    const std::string storedTag = "com.apple.metadata\xEF\x80\xAB_kMDItemUserTags";
    Bytes setTag = EAHead(kSetExtAttr, vol);
    PutU64(setTag, 0);
    Append(setTag, UTF8Path("Archive/Plan v2.txt"));
    PutName(setTag, tag);
    PutU32(setTag, static_cast<std::uint32_t>(tagData.size()));
    setTag.insert(setTag.end(), tagData.begin(), tagData.end());
    ASSERT_EQ(Ask(*finder, setTag).mErrorCode, kNoErr);
    EXPECT_EQ(Stream(root + "/Archive/Plan v2.txt", storedTag), tagData);
    Bytes listTags = EAHead(kListExtAttrs, vol);
    PutU16(listTags, 0);
    PutU32(listTags, 0);
    PutU32(listTags, 4096);
    Append(listTags, UTF8Path("Archive/Plan v2.txt"));
    const Packet tags = Ask(*finder, listTags);
    ASSERT_EQ(tags.mErrorCode, kNoErr);
    // Names in the reply end in a NUL. Searching with it included rules out a longer name that
    // merely starts the same way, and also shows that the stored character was turned back into a
    // colon.
    EXPECT_NE(std::string(tags.mPayload.begin(), tags.mPayload.end()).find(tag + '\0'), std::string::npos);
    Bytes getTag = EAHead(kGetExtAttr, vol);
    PutU64(getTag, 0);
    PutU64(getTag, 0);
    PutU32(getTag, 4096);
    Append(getTag, UTF8Path("Archive/Plan v2.txt"));
    PutName(getTag, tag);
    const Packet gotTag = Ask(*finder, getTag);
    ASSERT_EQ(gotTag.mErrorCode, kNoErr);
    // Skips the 2-byte bitmap and the 4-byte data length that precede the value.
    EXPECT_EQ(std::string(gotTag.mPayload.begin() + 6, gotTag.mPayload.end()), tagData);
    Bytes removeTag = EAHead(kRemoveExtAttr, vol);
    Append(removeTag, UTF8Path("Archive/Plan v2.txt"));
    PutName(removeTag, tag);
    ASSERT_EQ(Ask(*finder, removeTag).mErrorCode, kNoErr);
    EXPECT_FALSE(Stream(root + "/Archive/Plan v2.txt", storedTag).has_value());

    // FPAccess: the owner may write its file; the other account, not yet
    // even read it once the file is the owner's alone.
    fs::permissions(root + "/Archive/Plan v2.txt", fs::perms::owner_read | fs::perms::owner_write);
    std::unique_ptr<dsi::Client> second = Login(other);
    const std::uint16_t secondVol = OpenVolume(*second);
    ASSERT_NE(secondVol, 0);
    const Bytes otherUUID = UserUUID(*second);
    // Equal UUIDs would make the checks for the two accounts meaningless. This also catches both
    // lookups falling back to zeros.
    ASSERT_NE(otherUUID, ownerUUID);
    EXPECT_EQ(Ask(*finder, AccessRequest(vol, ownerUUID, kRightReadData | kRightWriteData, "Archive/Plan v2.txt"))
                  .mErrorCode,
              kNoErr);
    EXPECT_EQ(Ask(*finder, AccessRequest(vol, otherUUID, kRightReadData, "Archive/Plan v2.txt")).mErrorCode,
              kAccessDenied);
    // The same account and right on a file that others may read: the refusal above is due to that
    // file's permissions, not to the account.
    EXPECT_EQ(Ask(*finder, AccessRequest(vol, otherUUID, kRightReadData, "Readme.txt")).mErrorCode, kNoErr);

    // A UUID that matches neither account gets no access, even to a file that others may read.
    Bytes nobody(16, 0x5C);
    EXPECT_EQ(Ask(*finder, AccessRequest(vol, nobody, kRightReadData, "Readme.txt")).mErrorCode, kAccessDenied);
    EXPECT_EQ(Ask(*finder, AccessRequest(vol, ownerUUID, kRightReadData, "Missing.txt")).mErrorCode,
              kObjectNotFound);

    // An ACL entry lets the other account read it.
    Bytes setACL{kSetACL, 0};
    PutU16(setACL, vol);
    PutU32(setACL, kRootID);
    // Bitmap 0x0004 says that an ACL follows. Each entry takes 24 bytes: a 16-byte UUID, 4 bytes
    // of flags and 4 of rights.
    PutU16(setACL, 0x0004);
    Append(setACL, UTF8Path("Archive/Plan v2.txt"));
    Pad(setACL);
    PutU32(setACL, 1);  // one entry
    PutU32(setACL, 0);  // flags
    Append(setACL, otherUUID);
    PutU32(setACL, 0x1);  // permit
    PutU32(setACL, kRightReadData);
    ASSERT_EQ(Ask(*finder, setACL).mErrorCode, kNoErr);
    Bytes getACL{kGetACL, 0};
    PutU16(getACL, vol);
    PutU32(getACL, kRootID);
    PutU16(getACL, 0x0004);
    PutU32(getACL, 0);
    Append(getACL, UTF8Path("Archive/Plan v2.txt"));
    const Packet acl = Ask(*finder, getACL);
    ASSERT_EQ(acl.mErrorCode, kNoErr);
    // The entries start after a 2-byte bitmap, a 4-byte count and 4 bytes of ACL flags.
    ASSERT_GE(acl.mPayload.size(), 10u);
    EXPECT_EQ(U16(acl.mPayload, 0), 0x0004);
    bool listedEntry = false;
    // Steps through whole entries at 10, 34, 58 and so on. A reply of 34 bytes holds exactly one,
    // and the bound keeps each read inside the payload.
    for (std::size_t at = 10; at + 24 <= acl.mPayload.size(); at += 24) {
        // The low two bits of the flags hold the entry's kind, 1 for permit, so other flag bits
        // don't matter. The right is tested as a bit because the server may return more rights
        // than were set.
        listedEntry |= Bytes(acl.mPayload.begin() + static_cast<long>(at),
                             acl.mPayload.begin() + static_cast<long>(at + 16)) == otherUUID &&
                       (U32(acl.mPayload, at + 16) & 0x3) == 0x1 && (U32(acl.mPayload, at + 20) & kRightReadData);
    }
    EXPECT_TRUE(listedEntry) << "the entry comes back";
    // The same question that was refused before the ACL was set. Writing stays refused below,
    // since the entry grants reading only.
    EXPECT_EQ(Ask(*finder, AccessRequest(vol, otherUUID, kRightReadData, "Archive/Plan v2.txt")).mErrorCode, kNoErr);
    EXPECT_EQ(Ask(*finder, AccessRequest(vol, otherUUID, kRightWriteData, "Archive/Plan v2.txt")).mErrorCode,
              kAccessDenied);
    // ...and the other account really reads it.
    const std::uint16_t read = OpenFork(*second, secondVol, "Archive/Plan v2.txt", false, 0x0001);
    ASSERT_NE(read, 0);
    EXPECT_EQ(ReadFork(*second, read), "a new plan");
    CloseFork(*second, read);

    // Delete: a folder with items stays, an emptied one goes.
    EXPECT_EQ(Ask(*finder, Simple(kDelete, vol, "Archive")).mErrorCode, kDirNotEmpty);
    ASSERT_EQ(Ask(*finder, Simple(kDelete, vol, "Archive/Plan v2.txt")).mErrorCode, kNoErr);
    ASSERT_EQ(Ask(*finder, Simple(kDelete, vol, "Archive")).mErrorCode, kNoErr);
    EXPECT_FALSE(fs::exists(root + "/Archive"));
    // What lies outside Archive must survive the deletes. Copy.txt holds "the plan" since the
    // exchange.
    EXPECT_EQ(ReadFile(root + "/Projects/Copy.txt"), "the plan");
    EXPECT_EQ(ReadFile(root + "/Readme.txt"), "read me");
}

}  // namespace
