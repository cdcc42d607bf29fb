// Catalog search on a volume without an index: the walk of the folder tree
// by name, dates, Finder info and fork lengths, the reply's records in both
// length forms, resumption from the position of the previous call, and the
// ends of a search (finished, item of the position gone, switched off),
// and secure search: the folders above each candidate, each asked once a
// call.
#include "NodeOpsFixture.h"

#include "Common/ServiceQVNService.h"
#include "Service/catalog/NTNativeAPI.h"

#include "Service/catalog/catsearch_criteria.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace {

constexpr WORD kLongNameBit = 0x0040;

class VolumeCatSearch : public NodeOpsFixture {
protected:
    struct Found {
        bool mFolder;
        std::string mName;
        bool operator<(const Found& other) const {
            return std::tie(mFolder, mName) < std::tie(other.mFolder, other.mName);
        }
        bool operator==(const Found& other) const { return mFolder == other.mFolder && mName == other.mName; }
    };
    struct Reply {
        AFPResult mResult = afpNoErr;
        std::vector<BYTE> mBytes;
        UINT64 mPosition = 0;
        DWORD mCount = 0;
        std::vector<Found> mFound;
    };

    // One call; the records are read back with the long name as their only
    // parameter.
    Reply Search(CatSearchCriteria criteria) {
        Reply reply;
        bytes::Writer out(&reply.mBytes);
        reply.mResult = mVolume->CatSearch(&mSession, criteria, out);
        if (reply.mBytes.size() < 24) {
            ADD_FAILURE() << "short reply";
            return reply;
        }
        EXPECT_EQ(bytes::LoadU16BE(&reply.mBytes[0]), 0xFFFF);
        reply.mPosition = bytes::LoadU64LE(&reply.mBytes[4]);
        EXPECT_EQ(bytes::LoadU16BE(&reply.mBytes[16]), criteria.mFileBitmap);
        EXPECT_EQ(bytes::LoadU16BE(&reply.mBytes[18]), criteria.mDirBitmap);
        reply.mCount = bytes::LoadU32BE(&reply.mBytes[20]);
        std::size_t at = 24;
        for (DWORD i = 0; i < reply.mCount; ++i) {
            const bool extended = criteria.mExtendedReply;
            const std::size_t head = extended ? 4 : 2;
            if (at + head > reply.mBytes.size()) {
                ADD_FAILURE() << "record " << i << " runs past the reply";
                break;
            }
            const std::size_t size =
                (extended ? bytes::LoadU16BE(&reply.mBytes[at]) : reply.mBytes[at]) + head;
            EXPECT_EQ(size % 2, 0u) << "records are padded to an even length";
            const BYTE kind = reply.mBytes[at + (extended ? 2 : 1)];
            const std::size_t block = at + head;
            const std::size_t nameAt = block + bytes::LoadU16BE(&reply.mBytes[block]);
            const std::size_t nameLength = reply.mBytes[nameAt];
            reply.mFound.push_back({kind == 0x80, std::string(reinterpret_cast<const char*>(&reply.mBytes[nameAt + 1]),
                                                                nameLength)});
            at += size;
        }
        EXPECT_EQ(at, reply.mBytes.size());
        return reply;
    }

    // Calls until the search ends, each call resuming from the previous
    // one's position; every item found, in the order found.
    std::vector<Found> SearchAll(CatSearchCriteria criteria, int* calls = nullptr) {
        std::vector<Found> all;
        for (int call = 1; call < 1000; ++call) {
            const Reply reply = Search(criteria);
            all.insert(all.end(), reply.mFound.begin(), reply.mFound.end());
            if (reply.mResult == afpEofError) {
                EXPECT_EQ(reply.mPosition, kCatSearchPositionFinished);
                if (calls != nullptr) {
                    *calls = call;
                }
                return all;
            }
            EXPECT_EQ(reply.mResult, afpNoErr);
            if (reply.mResult != afpNoErr) {
                break;
            }
            criteria.mPositionIndex = reply.mPosition;
        }
        ADD_FAILURE() << "the search did not end";
        return all;
    }

    static CatSearchCriteria Files(DWORD matches = 100) {
        CatSearchCriteria criteria;
        criteria.mRequestedMatches = matches;
        criteria.mFileBitmap = kLongNameBit;
        return criteria;
    }
    static CatSearchCriteria ByName(const std::u16string& name, bool partial, DWORD matches = 100) {
        CatSearchCriteria criteria = Files(matches);
        criteria.mDirBitmap = kLongNameBit;
        criteria.mUTF8Name = true;
        criteria.mUTF8NameText = name;
        criteria.mUTF8NameAlternate = MakeAlternateTrailingName(name);
        criteria.mPartialName = partial;
        return criteria;
    }

    void MakeSized(const std::string& relative, std::size_t size) {
        std::filesystem::create_directories(std::filesystem::path(DiskPath(relative)).parent_path());
        std::ofstream(DiskPath(relative), std::ios::binary) << std::string(size, 'x');
    }

    static std::multiset<Found> AsSet(const std::vector<Found>& found) { return {found.begin(), found.end()}; }

    TestSession mSession{true};
};

TEST_F(VolumeCatSearch, NamesAcrossTheTreeResumeWithoutRepeats) {
    // 40 matching files spread over nested folders, and others that do not.
    std::multiset<Found> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string folder = "A" + std::to_string(i % 4) + "/B" + std::to_string(i % 3);
        const std::string name = "Report-" + std::to_string(i) + ".txt";
        MakeFile(folder + "/" + name);
        MakeFile(folder + "/other-" + std::to_string(i));
        expected.insert({false, name});
    }
    MakeFolder("Reports");
    expected.insert({true, "Reports"});

    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "FPCatSearchExt form" : "FPCatSearch form");
        CatSearchCriteria criteria = ByName(u"REPORT", true, 7);
        criteria.mExtendedReply = extended;
        int calls = 0;
        const std::vector<Found> all = SearchAll(criteria, &calls);
        EXPECT_EQ(AsSet(all), expected);
        EXPECT_GE(calls, 6) << "7 matches a call at most";
    }
    // A whole-name search finds the one item.
    EXPECT_EQ(AsSet(SearchAll(ByName(u"report-17.txt", false))), (std::multiset<Found>{{false, "Report-17.txt"}}));
    // Folders only.
    CatSearchCriteria folders = ByName(u"report", true);
    folders.mFileBitmap = 0;
    EXPECT_EQ(AsSet(SearchAll(folders)), (std::multiset<Found>{{true, "Reports"}}));
}

TEST_F(VolumeCatSearch, TrailingPeriodAndMangledNames) {
    // A name ending in a period is stored with its private-use form.
    MakeFile("dots/name\xEF\x80\xA9");  // U+F029
    CatSearchCriteria trailing = ByName(u"name\xF029", false);
    EXPECT_EQ(SearchAll(trailing).size(), 1u);
    // A 31-character AFP 2 name with '#' matches names that begin with the
    // part before it.
    MakeFile("long/A very long file name that does not fit.txt");
    MakeFile("long/A very long file other.txt");
    CatSearchCriteria mangled = Files();
    mangled.mLongName = true;
    mangled.mLongNameText = u"a very long file name th#1234.t";
    ASSERT_EQ(mangled.mLongNameText.size(), 31u);
    const std::vector<Found> found = SearchAll(mangled);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].mName.substr(0, 20), "A very long file nam");
}

TEST_F(VolumeCatSearch, DatesFinderInfoAndForkLengths) {
    MakeSized("f/old.txt", 10);
    MakeSized("f/new.txt", 10);
    // 65,586 bytes: its low 16 bits (50) lie inside 0-100, the length not.
    MakeSized("f/big.bin", 65536 + 50);
    MakeSized("f/small.bin", 50);
    SetTimes("f/old.txt", 100000, 200000);
    SetTimes("f/new.txt", 100000, 900000);
    SetTimes("f/big.bin", 100000, 900000);
    SetTimes("f/small.bin", 100000, 900000);

    CatSearchCriteria dates = Files();
    dates.mModDate = true;
    dates.mModDateLow = 150000;
    dates.mModDateHigh = 250000;
    EXPECT_EQ(AsSet(SearchAll(dates)), (std::multiset<Found>{{false, "old.txt"}}));

    CatSearchCriteria length = Files();
    length.mDataForkLength = true;
    length.mDataForkLow = 0;
    length.mDataForkHigh = 100;
    EXPECT_EQ(AsSet(SearchAll(length)),
              (std::multiset<Found>{{false, "old.txt"}, {false, "new.txt"}, {false, "small.bin"}}));

    // Finder info: type 'TEXT' on one file; the mask looks at the type only.
    std::vector<BYTE> finderInfo(32, 0);
    std::memcpy(finderInfo.data(), "TEXTttxt", 8);
    ASSERT_EQ(mVolume->SetFileParams(&mSession, kAFPID_Root, AFPPath("f/new.txt"), finderInfo.data(),
                                     finderInfo.size(), 0x0020),
              afpNoErr);
    CatSearchCriteria typed = Files();
    typed.mFinderInfo = true;
    std::memcpy(typed.mFinderInfoValue, "TEXTzzzz", 8);  // the creator is masked off
    std::memset(typed.mFinderInfoMask, 0xFF, 4);
    EXPECT_EQ(AsSet(SearchAll(typed)), (std::multiset<Found>{{false, "new.txt"}}));
}

TEST_F(VolumeCatSearch, TheEndsOfASearch) {
    MakeFile("x/one");
    MakeFile("x/two");
    MakeFile("x/three");
    CatSearchCriteria criteria = Files(1);
    const Reply first = Search(criteria);
    ASSERT_EQ(first.mResult, afpNoErr);
    ASSERT_EQ(first.mCount, 1u);

    // The item of the position is deleted: the catalog changed.
    criteria.mPositionIndex = first.mPosition;
    std::filesystem::remove(DiskPath("x/" + first.mFound[0].mName));
    // What the change watcher does on hearing of it.
    {
        CatNodeEntryRef gone;
        Resolve(kAFPID_Root, AFPPath("x/" + first.mFound[0].mName), gone);
        ASSERT_TRUE(gone);
        gone->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
    }
    const Reply changed = Search(criteria);
    EXPECT_EQ(changed.mResult, afpCatalogChanged);
    EXPECT_EQ(changed.mCount, 0u);

    // A finished position ends at once.
    criteria.mPositionIndex = kCatSearchPositionFinished;
    EXPECT_EQ(Search(criteria).mResult, afpEofError);

    // Searches without an index switched off.
    gServerSettings.mAllowNonIndexedSearches = false;
    criteria.mPositionIndex = 0;
    const Reply off = Search(criteria);
    gServerSettings.mAllowNonIndexedSearches = true;
    EXPECT_EQ(off.mResult, afpCallNotSupported);
    EXPECT_EQ(off.mCount, 0u);
}

// A security layer that grants the user everything but on one folder,
// where it grants writing alone, and counts what it is asked per item.
class OneClosedFolder : public CatalogSecurityServices {
public:
    DWORD GetUserAccessRights(HANDLE item, bool, const CatalogUser&, DWORD startRights, DWORD* rights) override {
        const UINT64 index = NTGetFileID(item, __FILE__, __LINE__);
        std::lock_guard<std::mutex> lock(mLock);
        ++mAsked[index];
        *rights = startRights | (index == mClosed ? kAFPRights_UserWrite : kAFPRights_UserAll);
        return 0;
    }
    UINT64 mClosed = 0;
    std::mutex mLock;
    std::map<UINT64, int> mAsked;
};

TEST_F(VolumeCatSearch, SecureSearchRefusesItemsBelowAClosedFolderAndAsksEachFolderOnce) {
    // A deep chain below the closed folder, and items beside it and above.
    std::string deep = "top/closed";
    for (int i = 0; i < 30; ++i) {
        deep += "/d" + std::to_string(i);
        MakeFile(deep + "/hit-" + std::to_string(i));
    }
    MakeFile("top/open/hit-beside");
    MakeFile("hit-in-root");
    CatNodeEntryRef closed;
    CatNodeEntryRef top;
    Resolve(kAFPID_Root, AFPPath("top/closed"), closed);
    Resolve(kAFPID_Root, AFPPath("top"), top);
    ASSERT_TRUE(closed && top);
    OneClosedFolder security;
    security.mClosed = closed->GetFileIndex();
    StInstalled<CatalogSecurityServices> installed(security);
    ServiceQVNService service;
    ASSERT_TRUE(service.SetServiceName("QuorvantCatSearchSecureTest", false));

    int calls = 0;
    const std::vector<Found> found = SearchAll(ByName(u"hit-", true), &calls);
    EXPECT_EQ(AsSet(found), (std::multiset<Found>{{false, "hit-beside"}, {false, "hit-in-root"}}));
    // Each folder was asked at most once a call, however many items lie
    // below it (walking the whole chain for each item would ask the
    // closed folder 30 times).
    for (const auto& [index, asked] : security.mAsked) {
        EXPECT_LE(asked, calls) << "folder 0x" << std::hex << index;
    }
    EXPECT_EQ(security.mAsked.count(mVolume->GetRootIndex()), 1u);
    EXPECT_EQ(security.mAsked.count(top->GetFileIndex()), 1u);
    EXPECT_EQ(security.mAsked.count(closed->GetFileIndex()), 1u);

    // With secure search off (through the service object), every item.
    security.mAsked.clear();
    ASSERT_TRUE(service.SetRefreshableRegistryREG_DWORD("UseSecureSearch", 0));
    EXPECT_EQ(SearchAll(ByName(u"hit-", true)).size(), 32u);
    EXPECT_TRUE(security.mAsked.empty());
}

}  // namespace
