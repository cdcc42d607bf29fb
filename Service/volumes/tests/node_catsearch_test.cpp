// Catalog-search candidates through scoped node access: each criterion of
// a request on its own (a table of requests against a small tree), hidden
// items, folders above that the user may not search, and the match record.
#include "NodeOpsFixture.h"

#include <algorithm>
#include <functional>

namespace {

// Fixture with five candidates whose sizes and places tell the criteria apart: a.txt has 5 bytes,
// .hidden and c.txt one each, b.txt 20, and Folder holds exactly two items. Adding or resizing an
// item changes which rows of the table match.
class NodeCatSearchTest : public NodeOpsFixture {
protected:
    void SetUp() override {
        NodeOpsFixture::SetUp();
        MakeFile("a.txt", "12345");
        MakeFile(".hidden", "x");
        MakeFile("Folder/b.txt", std::string(20, 'b'));
        MakeFile("Folder/c.txt", "c");
    }

    // The matching happens in the StCNode constructor, which reports through the flag. The flag
    // starts as false, so an item that cannot be found counts as no match.
    bool Matches(const std::string& path, const StCNodeCatSearchRequest& request) {
        bool matched = false;
        StCNode node(mVolume.get(), kAFPID_Root, AFPPath(path), request, &matched);
        return matched;
    }

    // A request that accepts everything: both bitmaps are non-zero, and setting one to 0 leaves
    // that kind of item out. It keeps a pointer to the fixture's session, so it must not outlive
    // the test.
    StCNodeCatSearchRequest Request() {
        StCNodeCatSearchRequest request;
        request.mSession = &mSession;
        request.mFileBitmap = 0x0100;
        request.mDirBitmap = 0x0100;
        return request;
    }

    TestSession mSession{true};
};

TEST_F(NodeCatSearchTest, EachCriterionOfARequest) {
    const LONG folder = IDOf("Folder");
    struct Case {
        const char* what;
        // Changes a fresh request, so one row's criterion does not carry over into the next.
        std::function<void(StCNodeCatSearchRequest&)> set;
        std::vector<std::string> matching;
    };
    const std::vector<std::string> all = {"a.txt", ".hidden", "Folder", "Folder/b.txt", "Folder/c.txt"};
    const std::vector<Case> cases = {
        {"no criteria", [](StCNodeCatSearchRequest&) {}, all},
        {"files only", [](StCNodeCatSearchRequest& r) { r.mDirBitmap = 0; },
         {"a.txt", ".hidden", "Folder/b.txt", "Folder/c.txt"}},
        {"folders only", [](StCNodeCatSearchRequest& r) { r.mFileBitmap = 0; }, {"Folder"}},
        {"parent", [&](StCNodeCatSearchRequest& r) {
             r.mCriteria = kCatSearch_ParentDirID;
             // Ranges include both ends, so equal low and high values ask for exactly this parent.
             // Folder itself does not match, because its parent is the root.
             r.mParentIDLow = r.mParentIDHigh = folder;
         }, {"Folder/b.txt", "Folder/c.txt"}},
        {"data fork 2..10", [](StCNodeCatSearchRequest& r) {
             // Of the files only a.txt, with 5 bytes, lies within 2 to 10; the others have 1 or
             // 20.
             r.mCriteria = kCatSearch_DataForkLength;
             r.mDataForkLengthLow = 2;
             r.mDataForkLengthHigh = 10;
         }, {"a.txt"}},  // for a folder the bit is its offspring count: 0..0 does not hold
        {"offspring 2", [](StCNodeCatSearchRequest& r) {
             r.mFileBitmap = 0;
             r.mCriteria = kCatSearch_OffspringCount;
             r.mOffspringLow = r.mOffspringHigh = 2;
         }, {"Folder"}},
        {"modified long ago", [](StCNodeCatSearchRequest& r) {
             // The items were made moments ago, so a range of 0 to 1 must exclude them all.
             r.mCriteria = kCatSearch_ModDate;
             r.mModDateLow = 0;
             r.mModDateHigh = 1;
         }, {}},
        {"skip invisible", [](StCNodeCatSearchRequest& r) { r.mSkipInvisible = true; },
         {"a.txt", "Folder", "Folder/b.txt", "Folder/c.txt"}},
    };
    for (const Case& c : cases) {
        StCNodeCatSearchRequest request = Request();
        c.set(request);
        for (const std::string& path : all) {
            // Each path is tested against each row, so an item that matches when it should not is
            // caught as well as one that is missed.
            const bool expected = std::find(c.matching.begin(), c.matching.end(), path) != c.matching.end();
            EXPECT_EQ(Matches(path, request), expected) << c.what << ": " << path;
        }
    }
    EXPECT_FALSE(Matches("missing.txt", Request()));
}

// Folders whose file index is listed grant the user nothing.
class ClosedFolders : public CatalogSecurityServices {
public:
    DWORD GetUserAccessRights(HANDLE item, bool isDirectory, const CatalogUser& user, DWORD startRights,
                              DWORD* rights) override {
        const UINT64 index = NTGetFileID(item, __FILE__, __LINE__);
        if (std::find(mClosed.begin(), mClosed.end(), index) != mClosed.end()) {
            *rights = 0;
            // Returns success with no rights: the question was answered, and the answer is that
            // nothing is allowed. An error code would test a different case.
            return 0;
        }
        return CatalogSecurityServices::GetUserAccessRights(item, isDirectory, user, startRights, rights);
    }
    std::vector<UINT64> mClosed;
};

TEST_F(NodeCatSearchTest, ASecureSearchHidesWhatLiesBelowAFolderTheUserMayNotSearch) {
    MakeFile("Folder/Deep/d.txt", "d");
    ClosedFolders closed;
    StInstalled<CatalogSecurityServices> installed(closed);
    StCNodeCatSearchRequest request = Request();
    request.mSecureSearch = true;
    // With the list still empty the file is found, so the misses below come from closing the
    // folder and not from the secure search as such.
    EXPECT_TRUE(Matches("Folder/Deep/d.txt", request));
    // The list is filled after the object is installed and takes effect at once. Only Folder is on
    // it, yet Deep/d.txt disappears too, so the check must cover every folder above an item and
    // not just its parent.
    closed.mClosed = {mVolume->GetIndexFromID(IDOf("Folder"))};
    EXPECT_FALSE(Matches("Folder/Deep/d.txt", request));
    EXPECT_FALSE(Matches("Folder/b.txt", request));
    EXPECT_TRUE(Matches("Folder", request));  // the folder itself lies in the root
    EXPECT_TRUE(Matches("a.txt", request));
    // Without the secure flag the same closed folder hides nothing.
    request.mSecureSearch = false;
    EXPECT_TRUE(Matches("Folder/Deep/d.txt", request));
}

// A record is a kind byte, in the extended form a zero byte after it, and then the values the
// bitmap asks for. Here that is the 32-bit ID alone, so a record has 5 bytes, or 6 when extended.
TEST_F(NodeCatSearchTest, TheMatchRecordIsTheKindAndTheBlockOfItsBitmap) {
    StCNodeCatSearchRequest request = Request();
    for (const bool ext : {false, true}) {
        request.mExtForm = ext;
        for (const char* path : {"a.txt", "Folder"}) {
            bool matched = false;
            StCNode node(mVolume.get(), kAFPID_Root, AFPPath(path), request, &matched);
            ASSERT_TRUE(matched) << path;
            std::vector<BYTE> reply;
            bytes::Writer out(&reply);
            ASSERT_EQ(node.GetCatSearchMatchParams(out, request), afpNoErr);
            // The kind byte is 0x80 for a folder and 0 for a file.
            std::vector<BYTE> expected = Bytes({static_cast<BYTE>(std::string(path) == "Folder" ? 0x80 : 0x00)});
            if (ext) {
                expected.push_back(0);
            }
            AppendU32(expected, static_cast<DWORD>(IDOf(path)));
            EXPECT_EQ(HexOf(reply), HexOf(expected)) << path << " " << ext;
        }
    }
}

}  // namespace
