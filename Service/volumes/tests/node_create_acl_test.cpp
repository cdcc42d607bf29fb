// Items created in a folder through its scoped access (FPCreateFile soft
// and hard, FPCreateDir with the new folder's ID), the home folder below
// the root, and items' ACLs read and written through the volume (FPGetACL,
// FPSetACL) with the security layer's list conversion.
#include "NodeOpsFixture.h"

#include "Service/foundation/base/server_settings.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_acl_format.h"
#include "Service/security/catalog_acl_services.h"
#include "Service/security/sid_helpers.h"
#include "Service/security/tests/sid_helpers.h"
#include "platform/nt_security.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Runs creation, home folder and ACL calls against a volume kept in a real directory and checks
// the AFP result code, the reply bytes and, for creation, what is then on disk. The creation tests
// call methods on nodes built by Node, passing the session the fixture holds. The ACL tests go
// through mVolume instead: SetEntries puts a known descriptor on the item, GetACL collects the
// reply, and Entry packs the entries it is compared with. Those tests need the identity map made
// in SetUp, and a list comes back once a security layer is installed.
class NodeCreateTest : public NodeOpsFixture {
protected:
    TestSession mSession{true};
};

TEST_F(NodeCreateTest, CreatingFilesSoftAndHardAndFolders) {
    MakeFile("Folder/old.txt", "contents");
    MakeFolder("Folder/Sub");
    struct Case {
        const char* name;
        bool hard;
        AFPResult expected;
    };
    // The cases run in order on one folder. "OLD.TXT" collides with old.txt because names are
    // compared without regard to case. The hard create of the same file then succeeds and empties
    // its eight bytes. A folder in the way gives a type error, hard or soft.
    for (const Case& c : {Case{"new.txt", false, afpNoErr}, Case{"OLD.TXT", false, afpObjectExists},
                          Case{"old.txt", true, afpNoErr}, Case{"Sub", false, afpObjectTypeErr},
                          Case{"Sub", true, afpObjectTypeErr}}) {
        auto folder = Node("Folder");
        EXPECT_EQ(folder->CreateFile(&mSession, AFPPath(c.name), c.hard), c.expected) << c.name << " " << c.hard;
    }
    EXPECT_TRUE(fs::is_regular_file(DiskPath("Folder/new.txt")));
    EXPECT_EQ(fs::file_size(DiskPath("Folder/old.txt")), 0u);  // replaced
    EXPECT_TRUE(fs::is_directory(DiskPath("Folder/Sub")));

    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    auto folder = Node("Folder");
    ASSERT_EQ(folder->CreateDir(&mSession, out, AFPPath("Made")), afpNoErr);
    ASSERT_EQ(reply.size(), 4u);
    // The four reply bytes are the new folder's ID, high byte first, and must be the ID that a
    // later lookup of the path finds.
    EXPECT_EQ(static_cast<LONG>(bytes::LoadU32BE(reply.data())), IDOf("Folder/Made"));
    // CreateDir answers afpObjectExists whether a folder ("made" matches "Made") or a file holds
    // the name, unlike CreateFile, which reports a type error for a folder. The reply must stay
    // empty on failure.
    for (const char* existing : {"made", "new.txt"}) {
        std::vector<BYTE> none;
        bytes::Writer nothing(&none);
        EXPECT_EQ(folder->CreateDir(&mSession, nothing, AFPPath(existing)), afpObjectExists) << existing;
        EXPECT_TRUE(none.empty());
    }
    // A folder that is gone, or one held without a handle.
    AFPResult result = 0;
    // Node returns an object even for a path that does not resolve, so the error surfaces when the
    // node is used.
    auto missing = Node("Missing", &result);
    EXPECT_EQ(missing->CreateFile(&mSession, u"x", false), afpObjectNotFound);
    StCNodeOpenOptions entryOnly;
    entryOnly.mNoHandle = true;
    // This folder exists, so the refusal comes from the node having no handle to create under, and
    // differs from the not-found answer above.
    StCNode noHandle(mVolume.get(), kAFPID_Root, AFPPath("Folder"), &result, entryOnly);
    EXPECT_EQ(noHandle.CreateFile(&mSession, u"x", false), afpAccessDenied);
    EXPECT_EQ(noHandle.CreateDir(&mSession, out, u"x"), afpAccessDenied);
    EXPECT_FALSE(fs::exists(DiskPath("Folder/x")));
    EXPECT_STREQ(folder->GetItemKindName(), "Folder");
    EXPECT_STREQ(Node("Folder/new.txt")->GetItemKindName(), "File");
}

TEST_F(NodeCreateTest, TheHomeFolderBelowTheRootIsTheRootsAlone) {
    MakeFolder("Users/alice");
    mSession.mHome = u"Users\\alice";
    WString home;
    EXPECT_TRUE(Node("")->GetHomeDirectoryBelowRoot(&mSession, &home));
    EXPECT_EQ(home, u"Users\\alice");
    // Users lies on the way to the home folder but is not the volume root, so it gets no answer.
    EXPECT_FALSE(Node("Users")->GetHomeDirectoryBelowRoot(&mSession, &home));
    TestSession homeless(true);
    EXPECT_FALSE(Node("")->GetHomeDirectoryBelowRoot(&homeless, &home));
}

class NodeACLTest : public NodeOpsFixture {
protected:
    void SetUp() override {
        QVNT_SKIP_UNLESS_ROOT("for the trusted attribute");
        NodeOpsFixture::SetUp();
        gServerSettings.mSupportAFP32 = true;
        CreateIdentityMap();
    }
    void TearDown() override {
        // Teardown undoes SetUp in reverse, so the map goes while the base fixture still stands.
        DeleteIdentityMap();
        NodeOpsFixture::TearDown();
    }

    // Gives the item the owner daemon and entries for it and for bin.
    void SetEntries(const std::string& path) {
        // WRITE_DAC and WRITE_OWNER are what Windows demands for replacing the list and the owner.
        // The order of the two entries matters, because the test expects them back in the same
        // order.
        HANDLE item = OpenByPath(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE);
        EXPECT_TRUE(SetOwnerGroupDacl(item, Descriptor(UserSid(1), GroupSid(1),
                                                       {Allow(UserSid(1), FILE_ALL_ACCESS),
                                                        Allow(UserSid(2), FILE_GENERIC_READ)})));
        NTCloseHandle(&item, __FILE__, __LINE__);
    }

    std::vector<BYTE> GetACL(const std::string& path, AFPResult* result) {
        std::vector<BYTE> reply;
        bytes::Writer out(&reply);
        *result = mVolume->GetACL(&mSession, kAFPID_Root, AFPPath(path), out);
        return reply;
    }

    // Packs one entry of 24 bytes: a 16-byte UUID, then flags and rights of four bytes each. The
    // SID must have a UUID in the identity map.
    static std::vector<BYTE> Entry(const Sid& sid, DWORD flags, DWORD rights) {
        AFPUUID uuid{};
        EXPECT_TRUE(GetUUIDFromSID(sid, &uuid));
        std::vector<BYTE> out(uuid.begin(), uuid.end());
        AppendU32(out, flags);
        AppendU32(out, rights);
        return out;
    }

    TestSession mSession{true};
};

TEST_F(NodeACLTest, TheListIsReadAndWrittenInTheClientsForm) {
    MakeFile("shared.txt", "x");
    SetEntries("shared.txt");
    AFPResult result = 1;
    // Without the security layer nothing can be read.
    EXPECT_TRUE(GetACL("shared.txt", &result).empty());
    EXPECT_EQ(result, afpCallNotSupported);

    QVCatalogACLServices acls;
    // Declared after acls, so it is destroyed first and never outlives the object it refers to.
    StInstalled<CatalogSecurityServices> installed(acls);
    std::vector<BYTE> expected;
    AppendU32(expected, 2);
    AppendU32(expected, 0);
    for (const auto& entry : {Entry(UserSid(1), kAFPAcePermit, ConvertWinAccessMaskToAFPRights(FILE_ALL_ACCESS)),
                              Entry(UserSid(2), kAFPAcePermit, ConvertWinAccessMaskToAFPRights(FILE_GENERIC_READ))}) {
        expected.insert(expected.end(), entry.begin(), entry.end());
    }
    EXPECT_EQ(HexOf(GetACL("shared.txt", &result)), HexOf(expected));
    EXPECT_EQ(result, afpNoErr);

    // A count of 0xFFFFFFFF changes nothing.
    std::vector<BYTE> noChange;
    // The count stands alone in four bytes: with this value neither the flags word nor entries
    // need follow.
    AppendU32(noChange, 0xFFFFFFFF);
    EXPECT_EQ(mVolume->SetACL(&mSession, kAFPID_Root, AFPPath("shared.txt"), noChange.data(), noChange.size(), true),
              afpNoErr);
    EXPECT_EQ(HexOf(GetACL("shared.txt", &result)), HexOf(expected));

    // Replacing the list: bin's entry is the new one (read and write); the
    // owner's entry stays behind it (the flags word of a client's list
    // keeps the owner, group and Everyone entries).
    std::vector<BYTE> replacement;
    AppendU32(replacement, 1);
    AppendU32(replacement, 0);
    const std::vector<BYTE> binEntry = Entry(UserSid(2), kAFPAcePermit, 0x6);
    replacement.insert(replacement.end(), binEntry.begin(), binEntry.end());
    ASSERT_EQ(mVolume->SetACL(&mSession, kAFPID_Root, AFPPath("shared.txt"), replacement.data(), replacement.size(),
                              true),
              afpNoErr);
    const std::vector<BYTE> after = GetACL("shared.txt", &result);
    // One entry was sent but two come back: 8 bytes of header and 48 of entries. The first starts
    // at 8, with its rights at 28, and the second starts at 32.
    ASSERT_EQ(after.size(), 8u + 2 * 24u);
    EXPECT_EQ(bytes::LoadU32BE(after.data()), 2u);
    EXPECT_EQ(std::vector<BYTE>(after.begin() + 8, after.begin() + 24),
              std::vector<BYTE>(binEntry.begin(), binEntry.begin() + 16));
    EXPECT_EQ(bytes::LoadU32BE(after.data() + 28),
              ConvertWinAccessMaskToAFPRights(FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE));
    // The zero rights do not matter, since just the 16 UUID bytes are compared.
    const std::vector<BYTE> owner = Entry(UserSid(1), kAFPAcePermit, 0);
    EXPECT_EQ(std::vector<BYTE>(after.begin() + 32, after.begin() + 48),
              std::vector<BYTE>(owner.begin(), owner.begin() + 16));

    // A list shorter than its count, and an item that is not there.
    std::vector<BYTE> truncated;
    // The eight bytes promise three entries, 72 bytes more, that are not there. The next call
    // passes two bytes, too few even for the count.
    AppendU32(truncated, 3);
    AppendU32(truncated, 0);
    EXPECT_EQ(mVolume->SetACL(&mSession, kAFPID_Root, AFPPath("shared.txt"), truncated.data(), truncated.size(), false),
              afpParmErr);
    EXPECT_EQ(mVolume->SetACL(&mSession, kAFPID_Root, AFPPath("shared.txt"), truncated.data(), 2, false), afpParmErr);
    EXPECT_TRUE(GetACL("missing.txt", &result).empty());
    EXPECT_EQ(result, afpObjectNotFound);
}

}  // namespace
