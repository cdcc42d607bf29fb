// Creating, renaming, moving, copying and exchanging items through the
// volume, every effect checked on the disk: names, contents, streams,
// owners, IDs, and what a refusal leaves (nothing).
#include "NodeOpsFixture.h"

#include "Service/foundation/services/afp_names.h"
#include "Service/security/afp_security_startup.h"
#include "Service/security/sid_helpers.h"
#include "platform/nt_security.h"
#include "platform/linux/sys_calls.h"
#include "platform/token.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

class RecordingSession : public TestSession {
public:
    using TestSession::TestSession;
    void ReportFilenamePolicyFailure(const WString& violation) const override { mReports.push_back(violation); }
    mutable std::vector<WString> mReports;
};

class VolumeCreateMoveTest : public NodeOpsFixture {
protected:
    // The members of a test body are gone by the time this runs, so the thread's session, which
    // may point at a session local to the test, is cleared before the fixture takes the volume
    // down. The thread also returns to its own identity first, so the fixture cleans up with the
    // rights it set up with.
    void TearDown() override {
        RevertToSelf();
        SetCatalogSessionForThread(nullptr);
        NodeOpsFixture::TearDown();
    }

    // Reads the file straight from the disk, so a change the volume only recorded in its own
    // tables does not show here. A file that cannot be opened also reads as "", so an empty result
    // alone does not tell an empty file from an absent one.
    std::string Contents(const std::string& path) {
        std::ifstream in(DiskPath(path), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists(const std::string& path) { return fs::exists(DiskPath(path)); }
    // The names of a folder on disk, sorted, without the server's own.
    std::string Listing(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(DiskPath(folder))) {
            const std::string name = item.path().filename().string();
            // rfind with position 0 can match at the start of the name only, so this drops names
            // that begin with the prefix and keeps one that merely contains it.
            if (name.rfind(".qvnt", 0) != 0) {
                names.push_back(name);
            }
        }
        // Directory iteration has no fixed order, so the names are sorted to give one comparable
        // string. The order is by byte, with capitals first: a folder holding a.txt and Deep gives
        // "Deep a.txt ". Each name is followed by a space, the last one too, and an empty folder
        // gives "".
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& name : names) {
            out += name + " ";
        }
        return out;
    }
    // Writes a file's Finder info through its catalog node.
    void SetFinderType(const std::string& path, const char* type) {
        AFPResult result = 0;
        // Asks for write access to the attributes on top of reading, because the same handle is
        // then used to store the Finder info. A failed ASSERT leaves this helper only; the calling
        // test goes on and fails later at its own comparison.
        auto node = Node(path, &result, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
        ASSERT_EQ(result, afpNoErr);
        BYTE finder[32] = {};
        // Copies exactly four bytes, so the type must have at least four characters. The other 28
        // bytes stay zero and are written as well, replacing whatever Finder info the file had.
        std::memcpy(finder, type, 4);
        const BYTE prodos[6] = {};
        ASSERT_TRUE(node->GetEntry()->SetAFPInfo(mVolume.get(), node->GetHandle(), kBackupTimeNever, finder, prodos));
    }
    std::string FinderType(const std::string& path) {
        Refresh(path);
        AFPResult result = 0;
        auto node = Node(path, &result);
        if (result != afpNoErr) {
            // Shorter than a four-character type, so a file that could not be opened fails the
            // caller's comparison instead of matching by accident.
            return "?";
        }
        BYTE finder[32] = {};
        node->GetEntry()->ReadAFPInfo(mVolume.get(), node->GetHandle(), finder);
        return std::string(reinterpret_cast<const char*>(finder), 4);
    }
};

TEST_F(VolumeCreateMoveTest, CreatesFilesAndFoldersAndRefusesWhatCannotBe) {
    MakeFolder("Docs");
    MakeFile("Docs/old.txt", "keep me");
    MakeFile("plain", "x");
    TestSession session(true);
    // Starts at a value that is not afpNoErr, so a call that left the result unset could not pass
    // for a success.
    AFPResult result = -1;

    mVolume->CreateFile(&session, kAFPID_Root, AFPPath("Docs/new.txt"), false, &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_TRUE(fs::is_regular_file(DiskPath("Docs/new.txt")));

    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    // Addresses the parent by its ID with a one-part path, where the file above was addressed from
    // the root with a two-part path, so both ways of naming a place are used. The reply must hold
    // the new folder's ID and nothing more.
    mVolume->CreateDir(&session, out, IDOf("Docs"), AFPPath("Inner"), &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_TRUE(fs::is_directory(DiskPath("Docs/Inner")));
    std::vector<BYTE> expected;
    AppendU32(expected, static_cast<DWORD>(IDOf("Docs/Inner")));
    EXPECT_EQ(HexOf(reply), HexOf(expected));

    struct Case {
        const char* path;
        bool hardCreate;
        AFPResult expected;
    };
    const Case cases[] = {
        {"Docs/old.txt", false, afpObjectExists},
        {"Docs/OLD.TXT", false, afpObjectExists},      // names ignore case
        {"Missing/new.txt", false, afpObjectNotFound},  // no such folder
        {"plain/new.txt", false, afpObjectNotFound},    // a file as the folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        mVolume->CreateFile(&session, kAFPID_Root, AFPPath(c.path), c.hardCreate, &result);
        EXPECT_EQ(result, c.expected);
    }
    EXPECT_EQ(Contents("Docs/old.txt"), "keep me");
    // The refused create in Missing must not have made the folder on the way.
    EXPECT_FALSE(Exists("Missing"));
    std::vector<BYTE> none;
    bytes::Writer noReply(&none);
    mVolume->CreateDir(&session, noReply, kAFPID_Root, AFPPath("Docs"), &result);
    EXPECT_EQ(result, afpObjectExists);
    // A refused CreateDir must leave the reply untouched, since a client would read any bytes in
    // it as the ID of a new folder.
    EXPECT_TRUE(none.empty());

    // A hard create replaces the file with an empty one.
    mVolume->CreateFile(&session, kAFPID_Root, AFPPath("Docs/old.txt"), true, &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Contents("Docs/old.txt"), "");

    // ".." as a name never reaches outside the volume.
    const std::string outside = *mTemp / "escaped";
    mVolume->CreateFile(&session, IDOf("Docs"), u"..", false, &result);
    EXPECT_NE(result, afpNoErr);
    // Followed as a plain disk path from the volume's root, this goes into Docs, back to the root,
    // up to the root's parent, and would make "escaped" there. Only failure is required, not a
    // particular code; the check on the disk below is what shows that nothing got out.
    mVolume->CreateDir(&session, noReply, kAFPID_Root, AFPPath("Docs/../../escaped"), &result);
    EXPECT_NE(result, afpNoErr);
    EXPECT_FALSE(fs::exists(outside));
}

TEST_F(VolumeCreateMoveTest, FilesCreatedByTwoUsersAreOwnedByThem) {
    QVNT_SKIP_UNLESS_ROOT("to make accounts and act as them");
    // The test runs as root but acts as two ordinary accounts. They must be able to pass through
    // the temporary folder and write in the volume's folder, or the creates would fail on
    // permissions before ownership could be looked at.
    fs::permissions(mTemp->Path(), fs::perms::all);
    fs::permissions(mVolumePath, fs::perms::all);
    TestUser first("qvcr", "pw-one");
    TestUser second("qvcr", "pw-two");
    ASSERT_TRUE(first.Made()) << first.Error();
    ASSERT_TRUE(second.Made()) << second.Error();
    for (const TestUser* user : {&first, &second}) {
        // The token is built by hand with the account's user, group and that one group as its
        // list. The same token goes to the session and to the thread, so both stand for the same
        // user.
        auto token = std::make_shared<AccessToken>();
        token->mUid = user->Uid();
        token->mGid = user->Gid();
        token->mGroups = {user->Gid()};
        TestSession session(true, token);
        ASSERT_TRUE(ImpersonateToken(token));
        AFPResult result = -1;
        mVolume->CreateFile(&session, kAFPID_Root, AFPPath(user->Name() + ".txt"), false, &result);
        std::vector<BYTE> reply;
        bytes::Writer out(&reply);
        AFPResult dirResult = -1;
        mVolume->CreateDir(&session, out, kAFPID_Root, AFPPath(user->Name() + "-folder"), &dirResult);
        // Back to root before anything is checked: the results were kept in two variables so that
        // no failed check can leave the test while the thread still acts as the user. The next
        // round also needs root's rights to take on the second account.
        ASSERT_TRUE(RevertToSelf());
        EXPECT_EQ(result, afpNoErr);
        EXPECT_EQ(dirResult, afpNoErr);
        for (const std::string& name : {user->Name() + ".txt", user->Name() + "-folder"}) {
            struct stat st {};
            ASSERT_EQ(::stat(DiskPath(name).c_str(), &st), 0) << name;
            // The owner is read from the disk, so a create carried out under the server's own
            // identity would show up as user 0 here.
            EXPECT_EQ(st.st_uid, user->Uid()) << name;
        }
    }
}

TEST_F(VolumeCreateMoveTest, RenamesInPlaceAndRefusesTakenOrEmptyNames) {
    MakeFile("report.txt", "r");
    MakeFile("other.txt", "o");
    // Taken before the rename, so the later comparison shows that the ID went with the item and
    // that final.txt is not a new item under a fresh ID.
    const LONG reportID = IDOf("report.txt");
    AFPResult result = -1;

    mVolume->Rename(kAFPID_Root, AFPPath("report.txt"), u"final.txt", kAFPNameType_UTF8Name, &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Listing(""), "final.txt other.txt ");
    EXPECT_EQ(IDOf("final.txt"), reportID);

    // Only the case changes: the item itself is no conflict.
    mVolume->Rename(kAFPID_Root, AFPPath("final.txt"), u"FINAL.txt", kAFPNameType_UTF8Name, &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Listing(""), "FINAL.txt other.txt ");

    // Each row starts from the same two files, because no row may change the folder. The taken
    // name is tried in its own case and in capitals, once under each name type. The last row
    // succeeds, yet it too must leave the listing as it was.
    struct Case {
        const char* path;
        const char16_t* newName;
        BYTE nameType;
        AFPResult expected;
    };
    const Case cases[] = {
        {"FINAL.txt", u"other.txt", kAFPNameType_UTF8Name, afpObjectExists},
        {"FINAL.txt", u"OTHER.TXT", kAFPNameType_LongName, afpObjectExists},
        {"FINAL.txt", u"", kAFPNameType_UTF8Name, afpParmErr},
        {"gone.txt", u"new.txt", kAFPNameType_UTF8Name, afpObjectNotFound},
        {"FINAL.txt", u"FINAL.txt", kAFPNameType_LongName, afpNoErr},  // its own name: nothing to do
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.newName));
        mVolume->Rename(kAFPID_Root, AFPPath(c.path), c.newName, c.nameType, &result);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(Listing(""), "FINAL.txt other.txt ");
    }
}

TEST_F(VolumeCreateMoveTest, ALongNameRenamedToItsShortFormStaysAsItIs) {
    const std::string longName = "A long file name of forty characters.txt";
    ASSERT_EQ(longName.size(), 40u);
    MakeFile(longName);
    CatNodeEntryRef holder;
    Resolve(kAFPID_Root, AFPPath(longName), holder);
    ASSERT_TRUE(holder);
    // Copied into a string of its own, so it stays valid after the holder is released. The release
    // comes before the rename so that the test holds no reference to the entry while the volume
    // works on it.
    const WString shortName = holder->GetShortName();
    holder.Release();
    ASSERT_LE(shortName.size(), 31u);
    AFPResult result = -1;
    // The short form is the name a client limited to 31 characters knows the item by, so sending
    // it back means "the name it already has". Taken literally, it would replace the
    // forty-character name on the disk and lose the rest of it.
    mVolume->Rename(kAFPID_Root, AFPPath(longName), shortName, kAFPNameType_LongName, &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Listing(""), longName + " ");
}

TEST_F(VolumeCreateMoveTest, MovesKeepTheirIDsAndRefuseConflicts) {
    MakeFolder("In");
    MakeFolder("Out/Deep");
    MakeFile("In/a.txt", "aaa");
    MakeFile("Out/a.txt", "taken");
    MakeFile("In/b.txt", "bbb");
    const LONG aID = IDOf("In/a.txt");
    const LONG inID = IDOf("In");
    TestSession session(true);
    AFPResult result = -1;

    // Source and destination are both paths from the root, and an empty new name keeps the item's
    // own. A.TXT for b.txt is refused because Out already holds a.txt, even though the two differ
    // in case.
    struct Refusal {
        const char* source;
        const char* destination;
        const char16_t* newName;
        AFPResult expected;
    };
    const Refusal refusals[] = {
        {"In/a.txt", "Out", u"", afpObjectExists},           // keeps its name, which is taken there
        {"In/b.txt", "Out", u"A.TXT", afpObjectExists},      // another item's name in another case
        {"In/a.txt", "Nowhere", u"", afpObjectNotFound},     // no such folder
        {"In/missing.txt", "Out", u"", afpObjectNotFound},   // no such item
        {"In", "In", u"x", afpParmErr},                      // the same path as source and destination
        {"Out", "Out/Deep", u"", afpCantMove},               // a folder below itself
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(r.source) + " -> " + r.destination);
        mVolume->Move(&session, kAFPID_Root, AFPPath(r.source), kAFPID_Root, AFPPath(r.destination), r.newName,
                      kAFPNameType_UTF8Name, &result);
        EXPECT_EQ(result, r.expected);
    }
    // A folder into itself, addressed by its own ID.
    mVolume->Move(&session, kAFPID_Root, AFPPath("In"), inID, WString(), u"", kAFPNameType_UTF8Name, &result);
    EXPECT_EQ(result, afpCantMove);
    EXPECT_EQ(Listing("In"), "a.txt b.txt ");
    EXPECT_EQ(Listing("Out"), "Deep a.txt ");

    // To another folder under a new name: the ID goes with it.
    mVolume->Move(&session, inID, AFPPath("a.txt"), kAFPID_Root, AFPPath("Out/Deep"), u"moved.txt",
                  kAFPNameType_UTF8Name, &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Listing("In"), "b.txt ");
    EXPECT_EQ(Contents("Out/Deep/moved.txt"), "aaa");
    EXPECT_EQ(IDOf("Out/Deep/moved.txt"), aID);

    // Within its folder, only the case changing.
    mVolume->Move(&session, kAFPID_Root, AFPPath("In/b.txt"), kAFPID_Root, AFPPath("In"), u"B.txt",
                  kAFPNameType_UTF8Name, &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Listing("In"), "B.txt ");

    // A whole folder, with what is in it.
    mVolume->Move(&session, kAFPID_Root, AFPPath("In"), kAFPID_Root, AFPPath("Out"), u"", kAFPNameType_UTF8Name,
                  &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Contents("Out/In/B.txt"), "bbb");
    EXPECT_EQ(IDOf("Out/In"), inID);
}

TEST_F(VolumeCreateMoveTest, CopiesContentsAndStreamsAndRefusesFoldersAndTakenNames) {
    MakeFolder("Src");
    MakeFolder("Dst");
    // 300,000 bytes do not fit in 16 bits: a length cut to its low 16 bits would copy only 37,856
    // of them, which the comparison of the whole contents would catch.
    MakeFile("Src/doc.txt", std::string(300000, 'd'));
    WriteStream("Src/doc.txt", u":AFP_Resource", "resource bytes");
    SetFinderType("Src/doc.txt", "TEXT");
    MakeFile("Dst/taken.txt", "taken");
    TestSession session(true);
    AFPResult result = -1;

    mVolume->Copy(&session, kAFPID_Root, AFPPath("Src/doc.txt"), mVolume.get(), kAFPID_Root, AFPPath("Dst"), u"",
                  &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Contents("Dst/doc.txt"), std::string(300000, 'd'));
    EXPECT_EQ(Getfattr("Dst/doc.txt", "AFP_Resource"), std::optional<std::string>("resource bytes"));
    EXPECT_EQ(FinderType("Dst/doc.txt"), "TEXT");
    // Unlike a move, a copy makes a second item, so it must not share the ID of its source.
    EXPECT_NE(IDOf("Dst/doc.txt"), IDOf("Src/doc.txt"));
    EXPECT_EQ(Contents("Src/doc.txt"), std::string(300000, 'd'));

    // Source and destination folder are the same here, which works only because a new name is
    // given; the original name is taken by the source itself.
    mVolume->Copy(&session, kAFPID_Root, AFPPath("Src/doc.txt"), mVolume.get(), kAFPID_Root, AFPPath("Src"),
                  u"copy.txt", &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Contents("Src/copy.txt"), std::string(300000, 'd'));

    struct Refusal {
        const char* source;
        const char* destination;
        const char16_t* newName;
        AFPResult expected;
    };
    const Refusal refusals[] = {
        {"Src/doc.txt", "Dst", u"taken.txt", afpObjectExists},
        {"Src/doc.txt", "Dst", u"TAKEN.TXT", afpObjectExists},
        {"Src", "Dst", u"", afpObjectTypeErr},
        {"Src/none.txt", "Dst", u"", afpObjectNotFound},
        {"Src/doc.txt", "Nowhere", u"", afpObjectNotFound},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.source);
        mVolume->Copy(&session, kAFPID_Root, AFPPath(r.source), mVolume.get(), kAFPID_Root, AFPPath(r.destination),
                      r.newName, &result);
        EXPECT_EQ(result, r.expected);
    }
    // doc.txt is left from the first copy. No other name may appear, so a refused copy leaves no
    // partial or temporary file behind.
    EXPECT_EQ(Listing("Dst"), "doc.txt taken.txt ");
    EXPECT_EQ(Contents("Dst/taken.txt"), "taken");
}

// A guest's copy gets the guest security (owned by Everyone, open to
// everyone); another user's copy keeps what its folder gives it.
TEST_F(VolumeCreateMoveTest, AGuestsCopyGetsTheGuestSecurity) {
    QVNT_SKIP_UNLESS_ROOT("for the trusted attribute");
    ASSERT_TRUE(BuildGuestSecurityDescriptor());
    MakeFile("doc.txt", "doc");
    // Differs from the plain session in this one answer, so a difference between the two copies
    // below comes from the volume asking whether the user is a guest.
    class GuestSession final : public TestSession {
    public:
        using TestSession::TestSession;
        bool IsGuest() const override { return true; }
    };
    // Gives the owner from the descriptor stored with the item, or nothing when the item cannot be
    // opened, has no stored descriptor, or has one that cannot be read and decoded.
    auto ownerOf = [this](const std::string& path) -> std::optional<Sid> {
        HANDLE item = OpenByPath(path, READ_CONTROL | SYNCHRONIZE);
        if (item == INVALID_HANDLE_VALUE || !HasStoredSecurityDescriptor(item)) {
            NTCloseHandle(&item, __FILE__, __LINE__);
            return std::nullopt;
        }
        std::vector<BYTE> bytes;
        SecurityDescriptor sd;
        const bool read = GetKernelObjectSecurity(item, OWNER_SECURITY_INFORMATION, &bytes) &&
                          DecodeSecurityDescriptor(bytes, &sd) == 0;
        NTCloseHandle(&item, __FILE__, __LINE__);
        return read ? sd.mOwner : std::nullopt;
    };
    AFPResult result = -1;
    GuestSession guest(true);
    mVolume->Copy(&guest, kAFPID_Root, AFPPath("doc.txt"), mVolume.get(), kAFPID_Root, WString(), u"guest.txt",
                  &result);
    ASSERT_EQ(result, afpNoErr);
    EXPECT_EQ(Contents("guest.txt"), "doc");
    EXPECT_EQ(ownerOf("guest.txt"), std::optional<Sid>(GetEveryonePSID()));

    TestSession user(true);
    mVolume->Copy(&user, kAFPID_Root, AFPPath("doc.txt"), mVolume.get(), kAFPID_Root, WString(), u"user.txt",
                  &result);
    ASSERT_EQ(result, afpNoErr);
    // Holds for a copy with another owner and also for one with no stored descriptor at all, since
    // an empty optional differs from any owner.
    EXPECT_NE(ownerOf("user.txt"), std::optional<Sid>(GetEveryonePSID()));
}

TEST_F(VolumeCreateMoveTest, CopiesBetweenTwoVolumes) {
    MakeFile("song.aiff", "notes");
    const std::string otherPath = *mTemp / "other";
    fs::create_directories(otherPath);
    afp_volume other(u"Other", Utf8ToUtf16(otherPath), 2);
    // The second volume must be on line before it can receive the copy. The checks after this
    // point are EXPECTs, so a failed one still reaches GoOffline before the volume object goes out
    // of scope.
    ASSERT_EQ(other.GoOnline(), 0u);
    TestSession session(true);
    AFPResult result = -1;
    mVolume->Copy(&session, kAFPID_Root, AFPPath("song.aiff"), &other, kAFPID_Root, WString(), u"tune.aiff", &result);
    EXPECT_EQ(result, afpNoErr);
    std::ifstream in(otherPath + "/tune.aiff");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "notes");
    other.GoOffline();
}

TEST_F(VolumeCreateMoveTest, ExchangeSwapsContentsWhileNamesKeepIDsAndFinderInfo) {
    MakeFolder("One");
    MakeFolder("Two");
    MakeFile("One/a.txt", "contents of a");
    MakeFile("Two/b.txt", "contents of b, longer");
    WriteStream("One/a.txt", u":AFP_Resource", "fork of a");
    SetFinderType("One/a.txt", "AAAA");
    SetFinderType("Two/b.txt", "BBBB");
    // The two modes differ, so a mode that travelled with the contents would show: a.txt would end
    // with 0604 in place of 0640.
    ASSERT_EQ(::chmod(DiskPath("One/a.txt").c_str(), 0640), 0);
    ASSERT_EQ(::chmod(DiskPath("Two/b.txt").c_str(), 0604), 0);
    const LONG aID = IDOf("One/a.txt");
    const LONG bID = IDOf("Two/b.txt");
    TestSession session(true);
    // ExchangeFiles takes no session argument, so one is set for the thread. It is a local of this
    // test, and TearDown clears the pointer to it.
    SetCatalogSessionForThread(&session);
    AFPResult result = -1;

    mVolume->ExchangeFiles(kAFPID_Root, kAFPID_Root, AFPPath("One/a.txt"), AFPPath("Two/b.txt"), &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(Contents("One/a.txt"), "contents of b, longer");
    EXPECT_EQ(Contents("Two/b.txt"), "contents of a");
    EXPECT_EQ(Getfattr("Two/b.txt", "AFP_Resource"), std::optional<std::string>("fork of a"));
    EXPECT_EQ(Listing("One"), "a.txt ");
    EXPECT_EQ(Listing("Two"), "b.txt ");
    EXPECT_EQ(IDOf("One/a.txt"), aID);
    EXPECT_EQ(IDOf("Two/b.txt"), bID);
    EXPECT_EQ(FinderType("One/a.txt"), "AAAA");
    EXPECT_EQ(FinderType("Two/b.txt"), "BBBB");
    struct stat st {};
    ASSERT_EQ(::stat(DiskPath("One/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // FPResolveID of the source's ID finds its name, with the other contents.
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    ASSERT_EQ(mVolume->ResolveID(&session, aID, 0x0200, out), afpNoErr);  // data fork length
    // The reply repeats the two bytes of the bitmap, then gives the length. "contents of b,
    // longer" has 21 characters; a length still cached from before the exchange would be 13, that
    // of "contents of a".
    std::vector<BYTE> expected = Bytes({0x02, 0x00});
    AppendU32(expected, 21);
    EXPECT_EQ(HexOf(reply), HexOf(expected));
}

TEST_F(VolumeCreateMoveTest, ExchangeRefusals) {
    MakeFolder("Dir");
    MakeFile("a.txt", "a");
    MakeFile("b.txt", "b");
    AFPResult result = -1;
    struct Case {
        const char* source;
        const char* destination;
        AFPResult expected;
    };
    // A missing file gives afpIDNotFound on either side, where rename, move and copy answer
    // afpObjectNotFound.
    const Case cases[] = {
        {"a.txt", "a.txt", afpParmErr},
        {"a.txt", "Dir", afpObjectTypeErr},
        {"Dir", "b.txt", afpObjectTypeErr},
        {"none.txt", "b.txt", afpIDNotFound},
        {"a.txt", "none.txt", afpIDNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " <-> " + c.destination);
        mVolume->ExchangeFiles(kAFPID_Root, kAFPID_Root, AFPPath(c.source), AFPPath(c.destination), &result);
        EXPECT_EQ(result, c.expected);
    }
    mVolume->SetReadOnly(true);
    // Both files exist and could be exchanged, so the read-only state is the only reason left to
    // refuse.
    mVolume->ExchangeFiles(kAFPID_Root, kAFPID_Root, AFPPath("a.txt"), AFPPath("b.txt"), &result);
    EXPECT_EQ(result, afpVolLocked);
    mVolume->SetReadOnly(false);
    EXPECT_EQ(Contents("a.txt"), "a");
    EXPECT_EQ(Contents("b.txt"), "b");
}

// Two exchanges of one pair, named in opposite orders, and a reader of the
// files' nodes, all at once: every exchange succeeds whole, and none waits
// for another for ever.
TEST_F(VolumeCreateMoveTest, ConcurrentExchangesOfOnePairSucceedWhole) {
    MakeFile("a.txt", "A");
    MakeFile("b.txt", "B");
    const LONG aID = IDOf("a.txt");
    const LONG bID = IDOf("b.txt");
    constexpr int kRounds = 20;
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    auto exchanger = [&](const char* first, const char* second) {
        for (int i = 0; i < kRounds; ++i) {
            AFPResult result = -1;
            mVolume->ExchangeFiles(kAFPID_Root, kAFPID_Root, AFPPath(first), AFPPath(second), &result);
            failures += result != afpNoErr ? 1 : 0;
        }
        ++finished;
    };
    auto reader = [&] {
        for (int i = 0; i < kRounds; ++i) {
            AFPResult result = 0;
            // The result is not checked: the reader is there to open and release the nodes while
            // the exchanges want them.
            auto node = Node(i % 2 == 0 ? "a.txt" : "b.txt", &result);
        }
        ++finished;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(exchanger, "a.txt", "b.txt");
    threads.emplace_back(exchanger, "b.txt", "a.txt");
    threads.emplace_back(reader);
    // Waits on the counter before joining, because join has no time limit and would hang on a
    // deadlock. The threads use this function's locals by reference, so returning without joining
    // them is not possible either; ending the process is the one way out.
    if (!WaitForMemoryState([&] { return finished.load() == 3; })) {
        ADD_FAILURE() << "the exchanges wait for each other";
        std::abort();  // the threads cannot be joined
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Checked before the contents, which depend on it: only if the 2 x 20 = 40 exchanges succeeded
    // has each file been swapped an even number of times.
    EXPECT_EQ(failures.load(), 0);
    // An even number of exchanges in all: each name has its own contents
    // and its own ID again.
    EXPECT_EQ(Contents("a.txt"), "A");
    EXPECT_EQ(Contents("b.txt"), "B");
    EXPECT_EQ(IDOf("a.txt"), aID);
    EXPECT_EQ(IDOf("b.txt"), bID);
}

// Fails the first rename onto one name.
class RefuseRenameOnto : public SysCalls {
public:
    explicit RefuseRenameOnto(std::string name) : mName(std::move(name)) {}
    int RenameAt2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) override {
        // Compares the new path exactly as passed, so it matches a bare file name given relative
        // to a folder's descriptor, not a longer path. It refuses once only, so a later rename
        // onto the same name, as when a file is put back, goes through to the real call.
        if (!mRefused && mName == newpath) {
            mRefused = true;
            // Reports failure as the system call does, with -1 and the reason in errno.
            errno = EIO;
            return -1;
        }
        return SysCalls::RenameAt2(olddirfd, oldpath, newdirfd, newpath, flags);
    }

private:
    std::string mName;
    bool mRefused = false;
};

TEST_F(VolumeCreateMoveTest, AnExchangeFailingPartWayPutsBothFilesBack) {
    MakeFolder("One");
    MakeFolder("Two");
    MakeFile("One/a.txt", "A");
    MakeFile("Two/b.txt", "B");
    const LONG aID = IDOf("One/a.txt");
    const LONG bID = IDOf("Two/b.txt");
    // The second rename (b to a's name), then the third (to b's name).
    for (const char* refused : {"a.txt", "b.txt"}) {
        SCOPED_TRACE(refused);
        // A new object each round, so its single refusal is available again. It is declared
        // outside the inner block to outlive the installation, which ends before the checks so
        // that they run on the real system calls.
        RefuseRenameOnto calls(refused);
        // Starts as a success, the reverse of the other tests, so that a call that failed without
        // setting the result would be caught. It also shows that the refusal took place: without
        // it the exchange would succeed.
        AFPResult result = afpNoErr;
        {
            StInstalled<SysCalls> installed(calls);
            mVolume->ExchangeFiles(kAFPID_Root, kAFPID_Root, AFPPath("One/a.txt"), AFPPath("Two/b.txt"), &result);
        }
        EXPECT_NE(result, afpNoErr);
        EXPECT_EQ(Listing("One"), "a.txt ");
        EXPECT_EQ(Listing("Two"), "b.txt ");
        EXPECT_EQ(Contents("One/a.txt"), "A");
        EXPECT_EQ(Contents("Two/b.txt"), "B");
        Refresh("One/a.txt");
        Refresh("Two/b.txt");
        EXPECT_EQ(IDOf("One/a.txt"), aID);
        EXPECT_EQ(IDOf("Two/b.txt"), bID);
    }
}

}  // namespace
