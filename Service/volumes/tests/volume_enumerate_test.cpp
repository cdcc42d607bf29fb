// FPEnumerate through the volume: the reply's head and entries in both
// length forms (with the pad of odd entries), the errors, entries that do
// not fit, items that vanished from a cached listing, the filters of items
// a user may not see, and the listings' end at shut-down.
#include "NodeOpsFixture.h"

#include "Service/catalog/catalog_services.h"
#include "Service/catalog/directory_enumeration.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/volume_services.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace {

class VolumeEnumerateConcurrent : public NodeOpsFixture {
protected:
    void TearDown() override {
        FreeDirectoryEnumerationsAtShutdown();
        NodeOpsFixture::TearDown();
    }

    struct Reply {
        AFPResult mResult = afpNoErr;
        std::vector<BYTE> mBytes;
    };
    Reply Enumerate(const std::string& folder, WORD fileBitmap, WORD dirBitmap, WORD count, DWORD start,
                    DWORD maxReply = 0x4000, int form = 0) {
        Reply reply;
        bytes::Writer out(&reply.mBytes);
        reply.mResult = mVolume->Enumerate(&mSession, kAFPID_Root, AFPPath(folder), fileBitmap, dirBitmap, count,
                                           start, maxReply, form, out);
        return reply;
    }

    // The entries of a reply (after its 6-byte head), each with its length
    // field, sorted: the file system lists in no particular order.
    static std::vector<std::vector<BYTE>> Entries(const std::vector<BYTE>& reply, int form) {
        std::vector<std::vector<BYTE>> entries;
        std::size_t at = 6;
        while (at < reply.size()) {
            const std::size_t length = form == 0 ? reply[at] : (static_cast<std::size_t>(reply[at]) << 8) | reply[at + 1];
            if (length == 0 || at + length > reply.size()) {
                ADD_FAILURE() << "bad entry length at " << at;
                break;
            }
            entries.emplace_back(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                 reply.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    UINT64 IndexOf(const std::string& path) {
        CatNodeEntryRef holder;
        Resolve(kAFPID_Root, AFPPath(path), holder);
        return holder ? holder->GetFileIndex() : kFileIndex_None;
    }

    TestSession mSession{true};
};

TEST_F(VolumeEnumerateConcurrent, EntriesCarryTheirLengthAndPadInEachForm) {
    MakeFile("Docs/ab.txt");
    MakeFolder("Docs/Sub");
    // Long name only: a 2-byte offset then the Pascal name. "ab.txt" makes
    // the entry odd, so a zero byte follows it and the length counts it.
    const Reply form0 = Enumerate("Docs", 0x0040, 0x0040, 10, 1);
    ASSERT_EQ(form0.mResult, afpNoErr);
    ASSERT_GE(form0.mBytes.size(), 6u);
    EXPECT_EQ(std::vector<BYTE>(form0.mBytes.begin(), form0.mBytes.begin() + 6), Bytes({0, 0x40, 0, 0x40, 0, 2}));
    std::vector<std::vector<BYTE>> expected = {
        Bytes({0x0C, 0x00, 0x00, 0x02, 6, 'a', 'b', '.', 't', 'x', 't', 0x00}),
        Bytes({0x08, 0x80, 0x00, 0x02, 3, 'S', 'u', 'b'}),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(form0.mBytes, 0), expected);

    // The Ext forms: a 2-byte length and a pad byte after the kind.
    const Reply form2 = Enumerate("Docs", 0x0040, 0x0040, 10, 1, 0x4000, 2);
    ASSERT_EQ(form2.mResult, afpNoErr);
    expected = {
        Bytes({0x00, 0x0E, 0x00, 0x00, 0x00, 0x02, 6, 'a', 'b', '.', 't', 'x', 't', 0x00}),
        Bytes({0x00, 0x0A, 0x80, 0x00, 0x00, 0x02, 3, 'S', 'u', 'b'}),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(form2.mBytes, 2), expected);
}

TEST_F(VolumeEnumerateConcurrent, ErrorsAndTheEndOfTheListing) {
    MakeFile("Docs/ab.txt");
    MakeFile("plain.txt");
    struct Case {
        const char* what;
        Reply reply;
        AFPResult expected;
    };
    const Case cases[] = {
        {"start index 0", Enumerate("Docs", 0x0040, 0x0040, 10, 0), afpParmErr},
        {"past the last entry", Enumerate("Docs", 0x0040, 0x0040, 10, 2), afpObjectNotFound},
        {"a file", Enumerate("plain.txt", 0x0040, 0x0040, 10, 1), afpObjectTypeErr},
        {"nothing", Enumerate("absent", 0x0040, 0x0040, 10, 1), afpObjectNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply.mResult, c.expected) << c.what;
        EXPECT_TRUE(c.reply.mBytes.empty()) << c.what;
    }
}

TEST_F(VolumeEnumerateConcurrent, EntriesThatDoNotFitAreLeftWhole) {
    MakeFile("Docs/ab.txt");
    MakeFile("Docs/cd.txt");
    // Room for one 12-byte entry and 11 bytes of the next.
    const Reply reply = Enumerate("Docs", 0x0040, 0x0040, 10, 1, 6 + 12 + 11);
    ASSERT_EQ(reply.mResult, afpNoErr);
    EXPECT_EQ(reply.mBytes.size(), 18u);
    EXPECT_EQ(reply.mBytes[5], 1);
    // The next request starts where this one stopped.
    const Reply rest = Enumerate("Docs", 0x0040, 0x0040, 10, 2);
    ASSERT_EQ(rest.mResult, afpNoErr);
    EXPECT_EQ(rest.mBytes[5], 1);
}

TEST_F(VolumeEnumerateConcurrent, VanishedItemsAreSkippedNotReturnedEmpty) {
    MakeFile("Docs/one");
    MakeFile("Docs/two");
    MakeFile("Docs/three");
    const Reply all = Enumerate("Docs", 0x0040, 0, 3, 1);
    ASSERT_EQ(all.mResult, afpNoErr);
    ASSERT_EQ(all.mBytes[5], 3);
    // The first listed item goes behind the cached listing's back.
    const std::size_t nameLength = all.mBytes[6 + 4];
    const std::string first(reinterpret_cast<const char*>(&all.mBytes[6 + 5]), nameLength);
    std::filesystem::remove(DiskPath("Docs/" + first));
    // What the volume's change watcher does on hearing of it.
    {
        CatNodeEntryRef gone;
        Resolve(kAFPID_Root, AFPPath("Docs/" + first), gone);
        ASSERT_TRUE(gone);
        gone->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
    }

    const Reply again = Enumerate("Docs", 0x0040, 0, 1, 1);
    ASSERT_EQ(again.mResult, afpNoErr);
    ASSERT_EQ(again.mBytes[5], 1);
    const std::string next(reinterpret_cast<const char*>(&again.mBytes[6 + 5]), again.mBytes[6 + 4]);
    EXPECT_NE(next, first);
    // The stale listing was dropped: a fresh one has the two that are left.
    const Reply fresh = Enumerate("Docs", 0x0040, 0, 10, 1);
    ASSERT_EQ(fresh.mResult, afpNoErr);
    EXPECT_EQ(fresh.mBytes[5], 2);
}

// Rights by name: items whose names begin with "secret" may be neither
// read nor written by the user.
class NamedRights final : public CatalogSecurityServices {
public:
    DWORD GetUserAccessRights(HANDLE item, bool /*isDirectory*/, const CatalogUser& /*user*/, DWORD startRights,
                              DWORD* rights) override {
        const WString path = NTGetFullPathByHandle(item, u'\0', __FILE__, __LINE__);
        const bool secret = path.find(u"/secret") != WString::npos;
        *rights = secret ? startRights : startRights | kAFPRights_UserAll;
        return 0;
    }
};

TEST_F(VolumeEnumerateConcurrent, InaccessibleItemsAreListedOnlyWhenTheSettingsSaySo) {
    MakeFile("Docs/open.txt");
    MakeFile("Docs/secret.txt");
    MakeFolder("Docs/Shared");
    MakeFolder("Docs/secrets");
    NamedRights rights;
    StInstalled<CatalogSecurityServices> installed(rights);
    struct Case {
        bool showFolders;
        bool showFiles;
        std::set<std::string> listed;
    };
    const Case cases[] = {
        {true, true, {"open.txt", "secret.txt", "Shared", "secrets"}},
        {true, false, {"open.txt", "Shared", "secrets"}},
        {false, true, {"open.txt", "secret.txt", "Shared"}},
        {false, false, {"open.txt", "Shared"}},
    };
    for (const Case& c : cases) {
        gServerSettings.mShowInaccessibleFolders = c.showFolders;
        gServerSettings.mShowInaccessibleFiles = c.showFiles;
        // A fresh listing for each pair of settings.
        SetDirectoryEnumerationsDirty(IndexOf("Docs"), mVolume->GetVolumeID());
        const Reply reply = Enumerate("Docs", 0x0040, 0x0040, 10, 1);
        ASSERT_EQ(reply.mResult, afpNoErr);
        std::set<std::string> listed;
        for (const std::vector<BYTE>& entry : Entries(reply.mBytes, 0)) {
            listed.emplace(reinterpret_cast<const char*>(&entry[5]), entry[4]);
        }
        EXPECT_EQ(listed, c.listed) << c.showFolders << c.showFiles;
    }
}

TEST_F(VolumeEnumerateConcurrent, ShutDownEndsTheListingsAndTheirWorkers) {
    MakeFolder("Big");
    for (int i = 0; i < 300; ++i) {
        MakeFile("Big/item" + std::to_string(i));
    }
    // A window of 5: the worker lists ahead and waits for the next request.
    const Reply reply = Enumerate("Big", 0x0040, 0, 5, 1);
    ASSERT_EQ(reply.mResult, afpNoErr);
    ASSERT_GE(GetCachedEnumerationCount(), 1u);
    QVVolumeServices volumes;
    volumes.ShutdownVolumes();
    EXPECT_EQ(GetCachedEnumerationCount(), 0u);
    EXPECT_EQ(GetRunningEnumerationWorkers(), 0u);
}

}  // namespace
