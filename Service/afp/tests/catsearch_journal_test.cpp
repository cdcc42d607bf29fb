// The catalog-search index following the disk through the change journal,
// seen by FPCatSearchExt over a real DSI connection: files and folders
// made, moved in, renamed, deleted and moved out by shell programs run as
// another local user, and a file made and renamed by another AFP session;
// two volumes on one file system (one nested in the other); a journal
// that overflows under a burst of creations; and a restart, after which
// the loaded index answers while the new journal makes it rebuild.
#include "Service/afp/tests/CatSearchWire.h"
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/volumes/CSearchIndex.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "Service/volumes/search_index_format.h"
#include "Service/volumes/search_index_readers.h"
#include "platform/change_journal.h"
#include "tests/support/LogText.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestUsers.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace {

using namespace afptest;

constexpr std::uint32_t kUTF8NameBit = 0x2000;
constexpr std::uint32_t kPartialName = 0x80000000;
constexpr std::uint16_t kNodeIDBit = 0x0100;

using Names = std::multiset<std::string>;

class CatSearchJournalTest : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "changes by another local user need root";
        }
        SetDebugThreshold(eDebugCategory_Search, eDebugLevel_Info);
        gServerSettings.mCreateNetworkTrash = false;
        mOutside = *mRoot / "Outside";
        std::filesystem::create_directories(mOutside);
        mUser = std::make_unique<TestUser>("cjuser", "Secret-123");
        ASSERT_TRUE(mUser->Made()) << mUser->Error();
        for (const std::string& folder : {mRoot->Path(), mVolumePath, mOutside}) {
            std::filesystem::permissions(folder, std::filesystem::perms::all);
        }
    }
    void TearDown() override {
        VolumeSessionFixture::TearDown();
        SetChangeJournalSizeLimit(64ull * 1024 * 1024);
    }

    // The volume on line with its index built, and the readers started (as
    // once every volume is loaded).
    std::unique_ptr<dsi::Client> OpenFollowedVolume() {
        auto client = OpenVolume();
        EXPECT_TRUE(WaitForMemoryState([&] { return mVolume->GetSearchIndexState() == eSearchIndexState_Ready; }));
        StartChangeJournalReaders();
        return client;
    }

    void AsUser(std::vector<std::string> command) {
        std::vector<std::string> arguments = {"setpriv", "--reuid", std::to_string(mUser->Uid()), "--regid",
                                              std::to_string(mUser->Gid()), "--clear-groups", "--"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        std::string output;
        ASSERT_EQ(RunProgram(arguments, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)), 0) << output;
    }

    // The names FPCatSearchExt finds by partial UTF-8 name, to the end.
    Names Search(dsi::Client& client, std::uint16_t volumeID, afp_volume* volume, const std::string& partial) {
        Names names;
        const SearchReply whole = SearchToTheEnd(
            client,
            [&](const Bytes& at) {
                return CatSearchExt(volumeID, 50, at, kNodeIDBit, kNodeIDBit, kUTF8NameBit | kPartialName,
                                    UTF8NameSpec(partial), {0, 0});
            },
            true);
        EXPECT_EQ(whole.mResult, kEofErr);
        for (const Bytes& record : whole.mRecords) {
            CatNodeEntryRef holder;
            volume->GetCatNodeEntry(static_cast<LONG>(U32(record, 2)), WString(), holder);
            names.insert(holder ? Utf16ToUtf8(holder->GetLongName()) : std::string("?"));
        }
        return names;
    }
    Names Search(dsi::Client& client, const std::string& partial) {
        return Search(client, mVolumeID, mVolume, partial);
    }
    // Searches until the answer is `expected`.
    bool SearchShows(dsi::Client& client, const std::string& partial, const Names& expected) {
        Names last;
        const bool shown = WaitForMemoryState([&] { return (last = Search(client, partial)) == expected; });
        if (!shown) {
            std::string seen;
            for (const std::string& name : last) {
                seen += name + " ";
            }
            ADD_FAILURE() << "search for '" << partial << "' still gives: " << seen;
        }
        return shown;
    }

    void WithIndex(afp_volume* volume, const std::function<void(CSearchIndex&)>& use) {
        const auto manager = volume->GetSearchIndexMgr();
        ASSERT_NE(manager, nullptr);
        manager->WithCurrentIndex([&](CSearchIndex* index) {
            ASSERT_NE(index, nullptr);
            use(*index);
        });
    }
    // The file indexes of the records named `name` (lowercase) in an index file.
    std::vector<UINT64> RecordsNamed(afp_volume* volume, const std::u16string& name) {
        std::string path;
        WithIndex(volume, [&](CSearchIndex& index) { path = Utf16ToUtf8(index.GetIndexFilePath()); });
        const std::string bytes = ReadFileText(path);
        std::string needle;
        for (char16_t c : name) {
            needle.push_back(static_cast<char>(c & 0xFF));
            needle.push_back(static_cast<char>(c >> 8));
        }
        needle += std::string(2, '\0');
        std::vector<UINT64> found;
        for (std::size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
            if (at < kIndexRecordNameOffset) {
                continue;
            }
            const auto* record = reinterpret_cast<const BYTE*>(bytes.data() + at - kIndexRecordNameOffset);
            if (bytes::LoadU16LE(record) == IndexRecordLength(static_cast<DWORD>(name.size()))) {
                found.push_back(bytes::LoadU64LE(record + kIndexRecordFileIndexOffset));
            }
        }
        return found;
    }

    std::string mOutside;
    std::unique_ptr<TestUser> mUser;
};

TEST_F(CatSearchJournalTest, ChangesByAnotherUserAndAnotherSessionShowInSearches) {
    MakeFile("Existing/old-report.txt");
    std::filesystem::permissions(mVolumePath + "/Existing", std::filesystem::perms::all);
    auto client = OpenFollowedVolume();
    ASSERT_TRUE(SearchShows(*client, "report", {"old-report.txt"}));

    // Made by touch.
    AsUser({"touch", mVolumePath + "/Existing/fresh-note.txt"});
    EXPECT_TRUE(SearchShows(*client, "fresh-note", {"fresh-note.txt"}));

    // A tree moved in from outside every volume: the whole subtree.
    AsUser({"mkdir", "-p", mOutside + "/arriving-tree/inner-folder"});
    AsUser({"touch", mOutside + "/arriving-tree/inner-folder/deep-leaf.txt", mOutside + "/arriving-tree/top-leaf.txt"});
    AsUser({"mv", mOutside + "/arriving-tree", mVolumePath + "/Existing/"});
    EXPECT_TRUE(SearchShows(*client, "leaf", {"deep-leaf.txt", "top-leaf.txt"}));
    EXPECT_TRUE(SearchShows(*client, "arriving", {"arriving-tree"}));
    EXPECT_TRUE(SearchShows(*client, "inner-folder", {"inner-folder"}));

    // A rename: the new name found, the old one not.
    AsUser({"mv", mVolumePath + "/Existing/fresh-note.txt", mVolumePath + "/Existing/renamed-note.txt"});
    EXPECT_TRUE(SearchShows(*client, "renamed-note", {"renamed-note.txt"}));
    EXPECT_TRUE(SearchShows(*client, "fresh-note", {}));

    // rm: no longer returned, and the search zeroed its records.
    AsUser({"rm", mVolumePath + "/Existing/renamed-note.txt"});
    EXPECT_TRUE(SearchShows(*client, "renamed-note", {}));
    // A search that meets the record of a removed item zeroes it; under load
    // the journal's own record of the removal may come after that search.
    EXPECT_TRUE(WaitForMemoryState([&] {
        SearchShows(*client, "renamed-note", {});
        for (UINT64 index : RecordsNamed(mVolume, u"renamed-note.txt")) {
            if (index != 0) {
                return false;
            }
        }
        return true;
    }));

    // Moved out of every volume: no index change, not returned. A file
    // made afterwards shows that the journal got past the move.
    DWORD total = 0;
    DWORD deleted = 0;
    WithIndex(mVolume, [&](CSearchIndex& index) {
        total = index.GetTotalRecords();
        deleted = index.GetDeletedRecords();
    });
    AsUser({"mv", mVolumePath + "/Existing/old-report.txt", mOutside + "/taken-away.txt"});
    AsUser({"touch", mVolumePath + "/after-the-move.txt"});
    EXPECT_TRUE(SearchShows(*client, "after-the-move", {"after-the-move.txt"}));
    WithIndex(mVolume, [&](CSearchIndex& index) {
        EXPECT_EQ(index.GetTotalRecords(), total + 1);
        EXPECT_EQ(index.GetDeletedRecords(), deleted);
    });
    EXPECT_TRUE(SearchShows(*client, "report", {}));
    EXPECT_TRUE(SearchShows(*client, "taken-away", {}));

    // Made and renamed by another AFP session: the server's own changes
    // are journalled too.
    auto other = Connect();
    ASSERT_TRUE(other->OpenSession().has_value());
    MarkAllSessionsLoggedIn();
    Bytes open{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'};
    ASSERT_EQ(Ask(*other, open).mErrorCode, kNoErr);
    Bytes create{kCreateFile, 0};
    PutU16(create, mVolumeID);
    PutU32(create, 2);
    Append(create, UTF8Path("afp-made.txt"));
    ASSERT_EQ(Ask(*other, create).mErrorCode, kNoErr);
    Bytes rename{kRename, 0};
    PutU16(rename, mVolumeID);
    PutU32(rename, 2);
    Append(rename, UTF8Path("afp-made.txt"));
    Append(rename, UTF8Path("afp-renamed.txt"));
    ASSERT_EQ(Ask(*other, rename).mErrorCode, kNoErr);
    EXPECT_TRUE(SearchShows(*client, "afp-", {"afp-renamed.txt"}));
    EXPECT_FALSE(RecordsNamed(mVolume, u"afp-renamed.txt").empty());
}

TEST_F(CatSearchJournalTest, TwoVolumesOnOneFileSystemShareAReaderAndANestedItemIsInBoth) {
    std::filesystem::create_directories(mVolumePath + "/Inner");
    std::filesystem::permissions(mVolumePath + "/Inner", std::filesystem::perms::all);
    auto client = OpenFollowedVolume();
    VolumeRegistryData record(u"Inner", Utf8ToUtf16(mVolumePath + "/Inner"), u"", kVolumeProperty_GuestAccess,
                              0xFFFFFFFF, false, false, true, u"", false, false, false, false, 100, false, u"", false);
    afp_volume* inner = record.CreateVolume();
    ASSERT_NE(inner, nullptr);
    ASSERT_TRUE(WaitForMemoryState([&] {
        return inner->IsInitFinished() && inner->GetSearchIndexState() == eSearchIndexState_Ready;
    }));

    AsUser({"touch", mVolumePath + "/Inner/nested-item.txt", mVolumePath + "/outer-only.txt"});
    EXPECT_TRUE(SearchShows(*client, "nested-item", {"nested-item.txt"}));
    EXPECT_TRUE(SearchShows(*client, "outer-only", {"outer-only.txt"}));
    EXPECT_TRUE(WaitForMemoryState([&] { return RecordsNamed(inner, u"nested-item.txt").size() == 1; }));
    EXPECT_TRUE(RecordsNamed(inner, u"outer-only.txt").empty());

    // One reader for the file system: its two threads started once.
    std::istringstream lines(LogText());
    int starts = 0;
    for (std::string line; std::getline(lines, line);) {
        starts += line.find("A Change journal reader thread for logical drive") != std::string::npos &&
                  line.find("has been started") != std::string::npos;
    }
    EXPECT_EQ(starts, 2);
}

TEST_F(CatSearchJournalTest, AnOverflowingJournalRebuildsTheIndexAndAnswersRightAfterwards) {
    SetChangeJournalSizeLimit(256 * 1024);
    auto client = OpenFollowedVolume();
    AsUser({"mkdir", mVolumePath + "/burst"});
    constexpr int kFiles = 50000;
    for (int first = 0; first < kFiles; first += 5000) {
        std::vector<std::string> touch = {"touch"};
        for (int i = first; i < first + 5000; ++i) {
            touch.push_back(mVolumePath + "/burst/burst-" + std::to_string(i) + ".txt");
        }
        AsUser(touch);
    }
    const auto records = [&] {
        DWORD total = 0;
        WithIndex(mVolume, [&](CSearchIndex& index) { total = index.GetTotalRecords(); });
        return total;
    };
    // Every wrap is followed by a rebuild that starts after it (one asked
    // for while another runs is asked again once that one is over). A
    // rebuild that began during the burst can end before the reader has
    // come to a later wrap, with only the files made before its walk
    // passed: every file is in the index once the reader has caught up.
    ASSERT_TRUE(WaitForMemoryState([&] {
        const std::string log = LogText();
        const std::size_t wrapped = log.rfind("has wrapped for drive");
        const std::size_t started = log.rfind("Reindexing thread for volume");
        return wrapped != std::string::npos && started != std::string::npos && started > wrapped &&
               log.rfind("has been reindexed successfully") > started &&
               mVolume->GetSearchIndexState() == eSearchIndexState_Ready && records() >= kFiles + 1u;
    }));
    EXPECT_NE(LogText().find("ERROR_JOURNAL_ENTRY_DELETED (change journal wrapped)"), std::string::npos);
    Names expected = {"burst-4999.txt"};
    for (int i = 49990; i < 50000; ++i) {
        expected.insert("burst-" + std::to_string(i) + ".txt");
    }
    EXPECT_TRUE(SearchShows(*client, "burst-4999", expected));
}

TEST_F(CatSearchJournalTest, ARestartLogsTheNewJournalAndRebuildsWhileTheLoadedIndexAnswers) {
    for (int i = 0; i < 3000; ++i) {
        MakeFile("Tree/doc-" + std::to_string(i) + ".txt", 1);
    }
    {
        auto client = OpenFollowedVolume();
        ASSERT_TRUE(SearchShows(*client, "doc-2999", {"doc-2999.txt"}));
        client.reset();
        ASSERT_TRUE(WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; }));
    }
    ShutdownAllVolumes();
    mVolume = nullptr;
    const std::size_t mark = LogText().size();

    // Started again: the index file is loaded, not rebuilt, and answers at
    // once; the new journal makes a rebuild in the background.
    gServerSettings.mUseLazyIndexing = true;
    auto client = OpenVolume();
    EXPECT_EQ(mVolume->GetSearchIndexState(), eSearchIndexState_Ready);
    StartChangeJournalReaders();
    EXPECT_TRUE(SearchShows(*client, "doc-2999", {"doc-2999.txt"}));
    ASSERT_TRUE(WaitForMemoryState([&] {
        const std::string log = LogText().substr(mark);
        return log.find("Change journal ID for drive") != std::string::npos &&
               log.find("has been reindexed successfully") != std::string::npos;
    }));
    const std::string log = LogText().substr(mark);
    EXPECT_NE(log.find("Loaded index file header"), std::string::npos);
    EXPECT_NE(log.find("has changed, reindexing QVNT volumes"), std::string::npos);
    EXPECT_NE(log.find("Reindexing thread for volume"), std::string::npos);
    gServerSettings.mUseLazyIndexing = false;
    EXPECT_TRUE(SearchShows(*client, "doc-1234", {"doc-1234.txt"}));
}

}  // namespace
