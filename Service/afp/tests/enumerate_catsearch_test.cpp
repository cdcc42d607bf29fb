// Folder listings and catalog searches over a real DSI connection: a
// 1,000-item folder listed in windows in the short and the long reply
// forms, the errors of listings; catalog searches by name, dates and
// Finder info resumed from the position each reply hands back, the
// requests a search refuses, and a search the settings switch off;
// invisible items skipped when a search asks for visible ones; and two
// logged-in accounts searching one volume, each finding only what lies in
// folders it may enter.
#include "Service/afp/tests/CatSearchWire.h"
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/security/account_mapping.h"
#include "Service/security/catalog_acl_services.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "platform/logon.h"
#include "tests/support/Privileges.h"
#include "tests/support/TestUsers.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

namespace {

using namespace afptest;

// These searches walk the folder tree: the volume keeps no index.
class EnumerateCatSearchTest : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        gServerSettings.mUseSearchIndexing = false;
    }
};

TEST_F(EnumerateCatSearchTest, AThousandItemsListedInWindowsInBothForms) {
    std::set<std::string> onDisk;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "item-" + std::to_string(i) + (i % 3 == 0 ? ".txt" : "");
        MakeFile("Big/" + name);
        onDisk.insert(name);
    }
    auto client = OpenVolume();
    // FPEnumerate with windows of 100 and the short reply form; then
    // FPEnumerateExt2 asking for a reply far over the limit, which lists as
    // with 16384 bytes.
    for (const auto& [form, maxReply] : {std::pair{0, 0x4000u}, std::pair{2, 1000000u}}) {
        SCOPED_TRACE(form);
        std::multiset<std::string> listed;
        std::uint32_t start = 1;
        int windows = 0;
        for (;;) {
            const Packet reply = Ask(*client, EnumerateRequest(form, mVolumeID, 2, 0x0040, 0x0040, 100, start, maxReply,
                                                               LongNamePath("Big")));
            if (reply.mErrorCode == kObjectNotFound) {
                EXPECT_TRUE(reply.mPayload.empty());
                break;
            }
            ASSERT_EQ(reply.mErrorCode, kNoErr) << "window at " << start;
            ASSERT_LE(reply.mPayload.size(), 0x4000u);
            EXPECT_EQ(U16(reply.mPayload, 0), 0x0040);
            EXPECT_EQ(U16(reply.mPayload, 2), 0x0040);
            const std::vector<std::string> names = ListedNames(reply.mPayload, form);
            ASSERT_FALSE(names.empty());
            listed.insert(names.begin(), names.end());
            start += static_cast<std::uint32_t>(names.size());
            ASSERT_LT(++windows, 200);
        }
        EXPECT_EQ(listed, std::multiset<std::string>(onDisk.begin(), onDisk.end()));
        EXPECT_GE(windows, 10);
    }
}

TEST_F(EnumerateCatSearchTest, ListingErrors) {
    MakeFile("Docs/a.txt");
    MakeFile("plain.txt");
    auto client = OpenVolume();
    struct Case {
        const char* mWhat;
        Bytes mRequest;
        std::int32_t mResult;
    };
    Bytes cutPath = EnumerateRequest(0, mVolumeID, 2, 0x0040, 0, 10, 1, 4096, LongNamePath("Docs"));
    cutPath.resize(cutPath.size() - 2);
    const Case cases[] = {
        {"no bitmap", EnumerateRequest(0, mVolumeID, 2, 0, 0, 10, 1, 4096, LongNamePath("Docs")), kBitmapErr},
        {"a file", EnumerateRequest(0, mVolumeID, 2, 0x0040, 0, 10, 1, 4096, LongNamePath("plain.txt")), kObjectTypeErr},
        {"nothing there", EnumerateRequest(2, mVolumeID, 2, 0x0040, 0, 10, 1, 4096, LongNamePath("None")),
         kObjectNotFound},
        {"past the end", EnumerateRequest(0, mVolumeID, 2, 0x0040, 0, 10, 2, 4096, LongNamePath("Docs")),
         kObjectNotFound},
        {"unknown volume", EnumerateRequest(0, mVolumeID + 7, 2, 0x0040, 0, 10, 1, 4096, LongNamePath("Docs")),
         kParmErr},
        {"path past the request", cutPath, kParmErr},
        {"cut before the path", Bytes{kEnumerate, 0, 0, 1, 0, 0, 0, 2}, kParmErr},
    };
    for (const Case& c : cases) {
        const Packet reply = Ask(*client, c.mRequest);
        EXPECT_EQ(reply.mErrorCode, c.mResult) << c.mWhat;
        EXPECT_TRUE(reply.mPayload.empty()) << c.mWhat;
    }
    // The listing itself still works.
    const Packet ok = Ask(*client, EnumerateRequest(0, mVolumeID, 2, 0x0040, 0x0040, 10, 1, 4096, LongNamePath("Docs")));
    EXPECT_EQ(ok.mErrorCode, kNoErr);
    EXPECT_EQ(ListedNames(ok.mPayload, 0), std::vector<std::string>{"a.txt"});
}

TEST_F(EnumerateCatSearchTest, SearchesByNameResumeFromTheirPosition) {
    std::multiset<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "Budget-" + std::to_string(i) + ".xls";
        MakeFile("Q" + std::to_string(i % 5) + "/deep/" + name);
        MakeFile("Q" + std::to_string(i % 5) + "/other-" + std::to_string(i));
        expected.insert(name);
    }
    auto client = OpenVolume();

    // FPCatSearchExt, partial UTF-8 name, 4 matches a reply; the node ID of
    // each file is its only parameter.
    std::multiset<std::string> found;
    Bytes position(16, 0);
    int calls = 0;
    for (;;) {
        const SearchReply reply = ReadSearchReply(
            Ask(*client, CatSearchExt(mVolumeID, 4, position, 0x0100, 0, 0x80002000, UTF8NameSpec("budget"), {0, 0})),
            true);
        ASSERT_TRUE(reply.mResult == kNoErr || reply.mResult == kEofErr) << reply.mResult;
        ASSERT_LE(reply.mRecords.size(), 4u);
        for (const Bytes& record : reply.mRecords) {
            ASSERT_EQ(record.size(), 6u);  // kind, pad, the ID
            EXPECT_EQ(record[0], 0x00);
            found.insert(NameOfID(U32(record, 2)));
        }
        ++calls;
        if (reply.mResult == kEofErr) {
            // A finished search: no item left to resume from.
            EXPECT_EQ(Bytes(reply.mPosition.begin() + 4, reply.mPosition.begin() + 12), Bytes(8, 0xFF));
            break;
        }
        position = reply.mPosition;
        ASSERT_LT(calls, 100);
    }
    EXPECT_EQ(found, expected);
    EXPECT_GE(calls, 8);

    // FPCatSearch with a long name, a whole-name match, and the parent ID
    // and long name as the reply's parameters.
    Bytes spec1;
    PutU16(spec1, 2);
    const std::string wanted = "budget-7.xls";
    spec1.push_back(static_cast<std::uint8_t>(wanted.size()));
    spec1.insert(spec1.end(), wanted.begin(), wanted.end());
    const SearchReply whole = SearchToTheEnd(
        *client, [&](const Bytes& at) { return CatSearchShort(mVolumeID, 10, at, 0x0040, 0, 0x0040, spec1, {}); },
        false);
    EXPECT_EQ(whole.mResult, kEofErr);
    ASSERT_EQ(whole.mRecords.size(), 1u);
    const Bytes& record = whole.mRecords[0];
    const std::size_t nameAt = 1 + U16(record, 1);
    EXPECT_EQ(std::string(record.begin() + static_cast<long>(nameAt + 1),
                          record.begin() + static_cast<long>(nameAt + 1 + record.at(nameAt))),
              "Budget-7.xls");
}

TEST_F(EnumerateCatSearchTest, SearchesByDateAndFinderInfo) {
    MakeFile("a/old.txt");
    MakeFile("a/new.txt");
    MakeFile("b/typed");
    SetModTime("a/old.txt", 946684800 + 1000);      // AFP time 1000
    SetModTime("a/new.txt", 946684800 + 500000000);
    SetModTime("b/typed", 946684800 + 500000000);
    auto client = OpenVolume();

    // Modification date between 0 and 2000 (AFP time).
    Bytes low;
    PutU32(low, 0);
    Bytes high;
    PutU32(high, 2000);
    SearchReply reply = SearchToTheEnd(
        *client, [&](const Bytes& at) { return CatSearchExt(mVolumeID, 10, at, 0x0100, 0, 0x0008, low, high); }, true);
    EXPECT_EQ(reply.mResult, kEofErr);
    ASSERT_EQ(reply.mRecords.size(), 1u);
    EXPECT_EQ(NameOfID(U32(reply.mRecords[0], 2)), "old.txt");

    // Finder info: the type of one file, set through the volume.
    Bytes finderInfo(32, 0);
    std::memcpy(finderInfo.data(), "TEXTttxt", 8);
    ServiceSession service;
    ASSERT_EQ(mVolume->SetFileParams(&service, kAFPID_Root, Utf8ToUtf16(std::string("b\0typed", 7)), finderInfo.data(),
                                     finderInfo.size(), 0x0020),
              afpNoErr);
    Bytes value(32, 0);
    std::memcpy(value.data(), "TEXT", 4);
    Bytes mask(32, 0);
    std::memset(mask.data(), 0xFF, 4);
    reply = SearchToTheEnd(
        *client, [&](const Bytes& at) { return CatSearchExt(mVolumeID, 10, at, 0x0100, 0, 0x0020, value, mask); }, true);
    EXPECT_EQ(reply.mResult, kEofErr);
    ASSERT_EQ(reply.mRecords.size(), 1u);
    EXPECT_EQ(NameOfID(U32(reply.mRecords[0], 2)), "typed");
}

TEST_F(EnumerateCatSearchTest, RefusedSearchesAndASearchSwitchedOff) {
    MakeFile("x/name\xEF\x80\xA9");  // "name." as the server stores it
    auto client = OpenVolume();
    const Bytes fresh(16, 0);
    struct Case {
        const char* mWhat;
        Bytes mRequest;
    };
    Bytes name;
    PutU16(name, 2);
    name.push_back(1);
    name.push_back('n');
    const Case cases[] = {
        {"pre-3.1 bitmap with more than the ID and name", CatSearchShort(mVolumeID, 10, fresh, 0x0043, 0, 0x0040, name, {})},
        {"no result bitmap", CatSearchExt(mVolumeID, 10, fresh, 0, 0, 0x2000, UTF8NameSpec("n"), {0, 0})},
        {"a forbidden bit", CatSearchExt(mVolumeID, 10, fresh, 0x0040, 0, 0x2000, UTF8NameSpec("n"), {0, 0})},
        {"files and folders by attributes",
         CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0x0100, 0x0001, {0, 0}, {0, 0})},
        {"folders by UTF-8 name", CatSearchExt(mVolumeID, 10, fresh, 0, 0x0100, 0x2000, UTF8NameSpec("n"), {0, 0})},
        {"short names", CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0, 0x0080, {}, {})},
        {"a criterion past its specification", CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0, 0x0008, {0, 0}, {0, 0})},
        {"a name past the request", CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0, 0x2000, {0, 60}, {0, 0})},
        {"cut short", Bytes{kCatSearchExt, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        const Packet reply = Ask(*client, c.mRequest);
        EXPECT_EQ(reply.mErrorCode, kParmErr) << c.mWhat;
        EXPECT_TRUE(reply.mPayload.empty()) << c.mWhat;
    }
    EXPECT_TRUE(LogHas("pre AFP3.1 file_bitmap = 43, expected 42"));
    EXPECT_TRUE(LogHas("both file_bitmap and dir_bitmap are NULL"));
    EXPECT_TRUE(LogHas("unsupported (request_bitmap & kDirAccessRights)"));

    // A name ending in a period is found by its real spelling.
    const SearchReply dotted = SearchToTheEnd(
        *client,
        [&](const Bytes& at) { return CatSearchExt(mVolumeID, 10, at, 0x0100, 0, 0x2000, UTF8NameSpec("name."), {0, 0}); },
        true);
    EXPECT_EQ(dotted.mResult, kEofErr);
    EXPECT_EQ(dotted.mRecords.size(), 1u);

    // Searches without an index switched off: the end of the search, and
    // one message to the user saying why.
    gServerSettings.mAllowNonIndexedSearches = false;
    const Packet off = Ask(*client, CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0, 0x2000, UTF8NameSpec("n"), {0, 0}));
    gServerSettings.mAllowNonIndexedSearches = true;
    EXPECT_EQ(off.mErrorCode, kEofErr);
    WString message;
    SessionList& list = GetSessionList();
    EnterCriticalSection(&list.mLock);
    ForEachSession(list, [&](afp_session* session) { message = session->GetServerMessage(); });
    LeaveCriticalSection(&list.mLock);
    EXPECT_EQ(message.size(), 144u);
    EXPECT_NE(message.find(u"only searches containing \"name\""), WString::npos);
}

// A specification whose criteria `before` are followed by a UTF-8 name
// (its offset, then the name); the second specification's counterpart
// takes two bytes for it.
Bytes SpecWithName(const Bytes& before, const std::string& name) {
    Bytes spec = before;
    const Bytes named = UTF8NameSpec(name);
    PutU16(spec, static_cast<std::uint32_t>(before.size() + 2));
    spec.insert(spec.end(), named.begin() + 2, named.end());
    return spec;
}

// The names of every file a search finds, over as many calls as it takes.
std::multiset<std::string> FoundNames(dsi::Client& client, std::uint16_t volumeID, std::uint32_t requestBitmap,
                                      const Bytes& spec1, const Bytes& spec2,
                                      const std::function<std::string(std::uint32_t)>& nameOf) {
    std::multiset<std::string> found;
    Bytes position(16, 0);
    for (int call = 0; call < 100; ++call) {
        std::optional<Packet> packet =
            client.Command(CatSearchExt(volumeID, 50, position, 0x0100, 0, requestBitmap, spec1, spec2));
        EXPECT_TRUE(packet.has_value());
        if (!packet.has_value()) {
            break;
        }
        const SearchReply reply = ReadSearchReply(*packet, true);
        EXPECT_TRUE(reply.mResult == kNoErr || reply.mResult == kEofErr) << reply.mResult;
        for (const Bytes& record : reply.mRecords) {
            found.insert(nameOf(U32(record, 2)));
        }
        if (reply.mResult != kNoErr) {
            break;
        }
        position = reply.mPosition;
    }
    return found;
}

TEST_F(EnumerateCatSearchTest, InvisibleItemsAreSkippedOnlyWhenTheSearchAsks) {
    MakeFile("v/vis-plain");
    MakeFile("v/.vis-dot");
    MakeFile("v/vis-hidden");
    auto client = OpenVolume();
    // The hidden one is made invisible the way a client does it.
    ServiceSession service;
    const BYTE setInvisible[] = {0x80, 0x01};
    ASSERT_EQ(mVolume->SetFileParams(&service, kAFPID_Root, Utf8ToUtf16(std::string("v\0vis-hidden", 12)), setInvisible,
                                     sizeof setInvisible, 0x0001),
              afpNoErr);

    Bytes invisibleFlagClear(32, 0);
    Bytes invisibleFlagMask(32, 0);
    invisibleFlagMask[8] = 0x40;  // the Finder flags' invisible bit
    struct Case {
        const char* mWhat;
        std::uint32_t mCriteria;
        Bytes mSpec1;  // before the name
        Bytes mSpec2;
        std::multiset<std::string> mFound;
    };
    const Case cases[] = {
        {"no visibility criterion", 0, {}, {}, {"vis-plain", ".vis-dot", "vis-hidden"}},
        {"attributes: Invisible clear", 0x0001, {0, 0}, {0, 0x01}, {"vis-plain"}},
        {"attributes: Invisible set", 0x0001, {0, 0x01}, {0, 0x01}, {"vis-hidden"}},
        {"attributes: another bit clear", 0x0001, {0, 0}, {0, 0x20}, {"vis-plain", ".vis-dot", "vis-hidden"}},
        {"Finder info: invisible flag clear", 0x0020, invisibleFlagClear, invisibleFlagMask, {"vis-plain"}},
    };
    for (const Case& c : cases) {
        Bytes spec2 = c.mSpec2;
        PutU16(spec2, 0);
        EXPECT_EQ(FoundNames(*client, mVolumeID, 0x80002000 | c.mCriteria, SpecWithName(c.mSpec1, "vis-"), spec2,
                             [this](std::uint32_t id) { return NameOfID(id); }),
                  c.mFound)
            << c.mWhat;
    }
}

// Two accounts that log in with their passwords; the server's security
// layer decides what each may see.
class CatSearchAccessTest : public VolumeSessionFixture {
protected:
    static constexpr std::uint8_t kGetFileDirParms = 34;

    void SetUp() override {
        VolumeSessionFixture::SetUp();
        WriteTestPAMService(mPAM.Path(), "qvnt-catsearch-test");
        SetLogonPAMService("qvnt-catsearch-test", mPAM.Path());
        // The accounts must reach the volume's folder.
        std::filesystem::permissions(mRoot->Path(), std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_exec);
    }
    void TearDown() override {
        VolumeSessionFixture::TearDown();
        SetLogonPAMService("quorvant", "");
    }

    std::unique_ptr<dsi::Client> LoginAndOpen(const TestUser& user) {
        return LoginAndOpenVolume(user.Name(), mPassword);
    }
    std::multiset<std::string> SearchPlans(dsi::Client& client) {
        return FoundNames(client, mVolumeID, 0x80002000, UTF8NameSpec("plan-"), {0, 0},
                          [this](std::uint32_t id) { return NameOfID(id); });
    }
    // The user's search, read and write bits of a folder's access rights
    // (FPGetFileDirParms with the access rights alone).
    int UserRightsOf(dsi::Client& client, const std::string& folder) {
        Bytes request{kGetFileDirParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, 2);
        PutU16(request, 0);
        PutU16(request, 0x1000);
        Append(request, LongNamePath(folder));
        const Packet reply = Ask(client, request);
        EXPECT_EQ(reply.mErrorCode, kNoErr) << folder;
        return reply.mPayload.size() == 10 ? reply.mPayload[6] & 0x07 : -1;
    }
    void Own(const std::string& relative, const TestUser& user, mode_t mode) {
        const std::string path = mVolumePath + "/" + relative;
        ASSERT_EQ(::chown(path.c_str(), user.Uid(), user.Gid()), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    void SearchPastAPrivateFolderAmongOpenOnes(TestUser& owner, TestUser& other) {
        ASSERT_TRUE(owner.Made()) << owner.Error();
        ASSERT_TRUE(other.Made()) << other.Error();
        CreateIdentityMap();
        QVCatalogACLServices security;
        StInstalled<CatalogSecurityServices> installed(security);

        std::multiset<std::string> everything;
        std::multiset<std::string> open;
        for (const std::string folder : {"open-a", "private", "open-b", "open-a/private-inner", "open-c"}) {
            for (int i = 0; i < 4; ++i) {
                const std::string name = "plan-" + folder.substr(folder.rfind('/') + 1) + "-" + std::to_string(i);
                MakeFile(folder + "/" + name);
                everything.insert(name);
                if (folder.find("private") == std::string::npos) {
                    open.insert(name);
                }
            }
        }
        Own("private", owner, 0700);
        Own("open-a/private-inner", owner, 0700);

        auto ownerClient = LoginAndOpen(owner);
        auto otherClient = LoginAndOpen(other);
        if (gServerSettings.mUseSearchIndexing) {
            ASSERT_TRUE(WaitForMemoryState([&] { return mVolume->GetSearchIndexState() == eSearchIndexState_Ready; }));
        }
        EXPECT_EQ(SearchPlans(*otherClient), open);
        EXPECT_EQ(SearchPlans(*ownerClient), everything);
        EXPECT_EQ(SearchPlans(*otherClient), open);
    }

    TempRoot mPAM;
    const std::string mPassword = "cs-pw123";  // cleartext passwords travel in 8 bytes
};

// A search keeps the folder its candidates lie in open, and what it learnt
// of each folder, for the rest of its call: the owner's private folders
// among open ones, each holding several matches, must still keep their
// items from the other account, both from the index and by the walk.
TEST_F(CatSearchAccessTest, APrivateFolderAmongOpenOnesKeepsItsItemsThroughTheIndex) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    gServerSettings.mUseSearchIndexing = true;
    TestUser owner("qvcsp", mPassword);
    TestUser other("qvcsq", mPassword);
    SearchPastAPrivateFolderAmongOpenOnes(owner, other);
}

TEST_F(CatSearchAccessTest, APrivateFolderAmongOpenOnesKeepsItsItemsByTheWalk) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    gServerSettings.mUseSearchIndexing = false;
    TestUser owner("qvcsr", mPassword);
    TestUser other("qvcss", mPassword);
    SearchPastAPrivateFolderAmongOpenOnes(owner, other);
}

TEST_F(CatSearchAccessTest, EachUserFindsOnlyWhatLiesInFoldersItMayEnter) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser owner("qvcso", mPassword);
    TestUser other("qvcsx", mPassword);
    ASSERT_TRUE(owner.Made()) << owner.Error();
    ASSERT_TRUE(other.Made()) << other.Error();
    // The security layer as the service has it.
    CreateIdentityMap();
    QVCatalogACLServices security;
    StInstalled<CatalogSecurityServices> installed(security);

    // The secret plan sits in a folder anyone may list, below the owner's
    // private folder, which no one else may search.
    MakeFile("private/inner/plan-secret.txt");
    MakeFile("shared/plan-public.txt");
    Own("private", owner, 0700);
    Own("private/inner", owner, 0755);
    Own("private/inner/plan-secret.txt", owner, 0644);

    auto ownerClient = LoginAndOpen(owner);
    auto otherClient = LoginAndOpen(other);
    const std::multiset<std::string> everything{"plan-public.txt", "plan-secret.txt"};
    const std::multiset<std::string> publicOnly{"plan-public.txt"};
    EXPECT_EQ(SearchPlans(*ownerClient), everything);
    EXPECT_EQ(SearchPlans(*otherClient), publicOnly);
    // The rights each is told are its own: the security layer answers from
    // the folders' permissions, not with everything.
    EXPECT_EQ(UserRightsOf(*ownerClient, "private"), 0x07);
    EXPECT_EQ(UserRightsOf(*otherClient, "shared"), 0x03);  // search and read

    // Without secure search the folders above an item are not checked, but
    // the search still walks the tree as the user: the other account
    // cannot enter the private folder, so it still finds only the public
    // plan.
    ASSERT_TRUE(mService->SetRefreshableRegistryREG_DWORD("UseSecureSearch", 0));
    EXPECT_EQ(SearchPlans(*otherClient), publicOnly);
    EXPECT_EQ(SearchPlans(*ownerClient), everything);
}

}  // namespace
