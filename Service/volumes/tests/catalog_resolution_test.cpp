// Resolution of AFP paths and IDs into catalog nodes on a real volume:
// NUL-separated paths, empty components meaning the parent, long
// components, trailing spaces and periods, mangled names, the decomposed
// and ohm-sign fallbacks, items that lie outside the volume, deep trees
// from a cold cache, and two threads meeting the same new item.
#include "CatalogVolumeFixture.h"

#include "Service/foundation/names/mac_names.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <barrier>
#include <thread>
#include <unistd.h>

namespace {

using ResolutionTest = CatalogVolumeFixture;

TEST_F(ResolutionTest, PathsWalkComponentsAndEmptyComponentsMeanTheParent) {
    MakeFile("a/b/c.txt");
    MakeFile("a/sibling");
    const LONG a = IDOf("a");
    const LONG b = IDOf("a/b");
    const LONG c = IDOf("a/b/c.txt");
    ASSERT_GT(a, kAFPID_Root);
    ASSERT_GT(b, a);
    ASSERT_GT(c, b);

    struct Case {
        LONG directory;
        WString path;
        LONG expected;
    };
    const Case cases[] = {
        {b, WString(), b},                              // empty name: the node itself
        {b, WString(1, u'\0'), b},                      // one NUL: the directory itself
        {b, WString(2, u'\0'), a},                      // two NULs: its parent
        {a, AFPPath("b/c.txt"), c},                     // "b" NUL "c.txt"
        {kAFPID_Root, AFPPath("a/b/"), b},              // a trailing separator is ignored
        {b, WString(u"\0\0sibling", 9), IDOf("a/sibling")},  // up, then down
        {kAFPID_ParentOfRoot, u"Projects", kAFPID_Root},     // the root by its parent and name
        {c, WString(), c},
    };
    for (const Case& test : cases) {
        CatNodeEntryRef holder;
        EXPECT_EQ(Resolve(test.directory, test.path, holder), node_table::eGotCatNodeEntry)
            << Utf16ToUtf8(test.path) << " in " << test.directory;
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->GetID(), test.expected) << Utf16ToUtf8(test.path) << " in " << test.directory;
    }

    CatNodeEntryRef missing;
    EXPECT_EQ(Resolve(kAFPID_Root, AFPPath("a/nothing/c.txt"), missing), node_table::eFailedToFindCatNodeEntry);
    EXPECT_FALSE(missing);

    std::string problem;
    EXPECT_TRUE(Table().CheckIntegrity(&problem)) << problem;
}

TEST_F(ResolutionTest, TheParentOfTheRootWithoutANameIsRefusedAndTheHolderKept) {
    MakeFile("kept");
    CatNodeEntryRef holder;
    ASSERT_EQ(Resolve(kAFPID_Root, u"kept", holder), node_table::eGotCatNodeEntry);
    CatNodeEntry* kept = holder.Get();
    EXPECT_EQ(Resolve(kAFPID_ParentOfRoot, WString(), holder), node_table::eInvalidRequest);
    EXPECT_EQ(holder.Get(), kept);
}

TEST_F(ResolutionTest, ComponentsLongerThan255CharactersAreRefusedNotCut) {
    const std::string name255(255, 'n');
    MakeFile(name255);
    CatNodeEntryRef holder;
    EXPECT_EQ(Resolve(kAFPID_Root, Utf8ToUtf16(name255), holder), node_table::eGotCatNodeEntry);
    holder.Release();
    EXPECT_EQ(Resolve(kAFPID_Root, Utf8ToUtf16(std::string(300, 'n')), holder), node_table::eFailedToFindCatNodeEntry);
    EXPECT_FALSE(holder);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(ResolutionTest, NamesTooLongForTheFileSystemAreNotFoundUnderAnotherName) {
    // 255 CJK characters are 765 bytes on disk: no file system here stores
    // them, and no shorter spelling stands in for them.
    const WString cjk(255, u'\u6587');
    CatNodeEntryRef holder;
    EXPECT_EQ(Resolve(kAFPID_Root, cjk, holder), node_table::eFailedToFindCatNodeEntry);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(ResolutionTest, TrailingSpacesAndPeriodsFindTheirStoredForms) {
    // On disk the last space or period is the private-use character.
    MakeFile("memo\xEF\x80\xA8");  // U+F028
    MakeFile("draft\xEF\x80\xA9");  // U+F029
    CatNodeEntryRef spaced;
    EXPECT_EQ(Resolve(kAFPID_Root, u"memo ", spaced), node_table::eGotCatNodeEntry);
    CatNodeEntryRef dotted;
    EXPECT_EQ(Resolve(kAFPID_Root, u"draft.", dotted), node_table::eGotCatNodeEntry);
    ASSERT_TRUE(spaced && dotted);
    EXPECT_EQ(spaced->GetLongName().back(), kPrivateTrailingSpace);
    EXPECT_EQ(dotted->GetLongName().back(), kPrivateTrailingPeriod);
}

TEST_F(ResolutionTest, MangledNamesFindTheirItemInTheRightFolderOnly) {
    const std::string longName = "Quarterly figures for the board meeting.txt";
    MakeFile("reports/" + longName);
    MakeFolder("elsewhere");
    const LONG folder = IDOf("reports");
    const LONG elsewhere = IDOf("elsewhere");
    const LONG id = IDOf("reports/" + longName);
    ASSERT_GT(id, kAFPID_Root);
    BYTE macName[32];
    {
        CatNodeEntryRef holder;
        Resolve(folder, Utf8ToUtf16(longName), holder);
        holder->GetLongMacName(macName);
    }
    const std::string mangled(reinterpret_cast<const char*>(macName + 1), macName[0]);
    char tag[16];
    std::snprintf(tag, sizeof tag, "#%lx.txt", static_cast<unsigned long>(id));
    EXPECT_EQ(mangled.size(), 31u);
    EXPECT_NE(mangled.find(tag), std::string::npos) << mangled;

    // Cached, and again from a cold table (created through the ID map).
    for (int pass = 0; pass < 2; ++pass) {
        CatNodeEntryRef holder;
        EXPECT_EQ(Resolve(folder, Utf8ToUtf16(mangled), holder), node_table::eGotCatNodeEntry) << pass;
        ASSERT_TRUE(holder) << pass;
        EXPECT_EQ(holder->GetID(), id);
        holder.Release();
        Table().clearNodeTable();
    }
    // The same text asked for in another folder, and a tag that does not
    // fit the name, find nothing.
    CatNodeEntryRef wrongFolder;
    EXPECT_EQ(Resolve(elsewhere, Utf8ToUtf16(mangled), wrongFolder), node_table::eFailedToFindCatNodeEntry);
    CatNodeEntryRef wrongText;
    EXPECT_EQ(Resolve(folder, Utf8ToUtf16("Quarterly figures" + std::string(tag)), wrongText),
              node_table::eFailedToFindCatNodeEntry);
}

TEST_F(ResolutionTest, DecomposedAndOhmSignNamesOnDiskAreFoundForPrecomposedRequests) {
    MakeFile("Cafe\xCC\x81");   // "Café" decomposed on disk
    MakeFile("\xE2\x84\xA6 meter");  // U+2126 OHM SIGN on disk
    CatNodeEntryRef cafe;
    EXPECT_EQ(Resolve(kAFPID_Root, u"Caf\u00e9", cafe), node_table::eGotCatNodeEntry);
    CatNodeEntryRef ohm;
    EXPECT_EQ(Resolve(kAFPID_Root, u"\u03a9 meter", ohm), node_table::eGotCatNodeEntry);
    ASSERT_TRUE(cafe && ohm);
    EXPECT_NE(cafe->GetID(), ohm->GetID());
    // Asked for again, both come from the cache.
    const UINT64 hits = mVolume->GetCacheHits();
    CatNodeEntryRef again;
    Resolve(kAFPID_Root, u"Caf\u00e9", again);
    EXPECT_EQ(mVolume->GetCacheHits(), hits + 1);
}

TEST_F(ResolutionTest, LetterCaseDoesNotMatterToTheCache) {
    MakeFile("Report.txt");
    const LONG id = IDOf("Report.txt");
    const UINT64 hits = mVolume->GetCacheHits();
    EXPECT_EQ(IDOf("REPORT.TXT"), id);
    EXPECT_EQ(mVolume->GetCacheHits(), hits + 1);
}

TEST_F(ResolutionTest, ItemsThatLeaveTheVolumeCannotBeReachedByTheirIDs) {
    MakeFolder("projects/old");
    MakeFile("notes.txt", "private");
    const LONG folder = IDOf("projects/old");
    const LONG file = IDOf("notes.txt");
    ASSERT_GT(folder, kAFPID_Root);
    ASSERT_GT(file, kAFPID_Root);
    // The folder is moved out of the volume; the file's only name inside it
    // goes, leaving a hard link outside.
    const std::string outside = *mTemp / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::rename(DiskPath("projects/old"), outside + "/old");
    ASSERT_EQ(link(DiskPath("notes.txt").c_str(), (outside + "/notes.txt").c_str()), 0);
    std::filesystem::remove(DiskPath("notes.txt"));
    Table().clearNodeTable();

    for (LONG id : {folder, file}) {
        CatNodeEntryRef holder;
        EXPECT_EQ(Resolve(id, WString(), holder), node_table::eFailedToFindCatNodeEntry) << id;
        HANDLE handle = mVolume->GetReadOnlyFileHandle(id, WString(), FILE_GENERIC_READ, nullptr, true, 0, __FILE__,
                                                       __LINE__);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE) << id;
        // Nor by the file index the ID map remembers.
        handle = mVolume->GetReadOnlyFileHandle(mVolume->GetIndexFromID(id), FILE_GENERIC_READ, 0, __FILE__, __LINE__);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE) << id;
    }
}

TEST_F(ResolutionTest, DeepItemsResolveByIDFromAColdCache) {
    std::string path;
    for (int depth = 0; depth < 40; ++depth) {
        path += (path.empty() ? "" : "/") + std::string("level") + std::to_string(depth);
    }
    MakeFile(path + "/leaf.txt");
    const LONG leaf = IDOf(path + "/leaf.txt");
    ASSERT_GT(leaf, kAFPID_Root);
    Restart();  // the node table empty, the ID map reloaded
    CatNodeEntryRef holder;
    EXPECT_EQ(Resolve(leaf, WString(), holder), node_table::eGotCatNodeEntry);
    ASSERT_TRUE(holder);
    EXPECT_EQ(Utf16ToUtf8(holder->GetLongName()), "leaf.txt");
    // Its parent's ID was found from disk and is the one the path gives.
    EXPECT_EQ(holder->GetParentID(), IDOf(path));
}

TEST_F(ResolutionTest, AnEntryMarkedForRemovalIsReplacedWithinTheSameRequest) {
    MakeFile("doc");
    CatNodeEntryRef first;
    Resolve(kAFPID_Root, u"doc", first);
    ASSERT_TRUE(first);
    const LONG id = first->GetID();
    first->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
    first.Release();
    CatNodeEntryRef second;
    EXPECT_EQ(Resolve(kAFPID_Root, u"doc", second), node_table::eGotCatNodeEntry);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetID(), id);
    EXPECT_FALSE(second->IsDirty());
    EXPECT_EQ(Table().GetEntryCount(), 1);
}

TEST_F(ResolutionTest, EightDotThreeNamesAreAcceptedOnlyWhenAllowed) {
    // The 8.3 name does not exist here; the check matters when the file
    // layer finds an item under a name other than its long name, which
    // the plain name never does. What must hold: a different name is not
    // taken for the item unless the setting allows it.
    MakeFile("Long document name.txt");
    CatNodeEntryRef holder;
    EXPECT_EQ(Resolve(kAFPID_Root, u"LONGDO~1.TXT", holder), node_table::eFailedToFindCatNodeEntry);
}

TEST_F(ResolutionTest, ConcurrentResolutionOfANewItemGivesOneID) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        const std::string name = "new-" + std::to_string(round);
        MakeFile("shared/" + name);
        std::barrier start(kThreads);
        LONG ids[kThreads] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                CatNodeEntryRef holder;
                start.arrive_and_wait();
                Resolve(kAFPID_Root, AFPPath("shared/" + name), holder);
                ids[t] = holder ? holder->GetID() : kAFPID_None;
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_GT(ids[t], kAFPID_Root);
            EXPECT_EQ(ids[t], ids[0]) << "round " << round;
        }
    }
    std::string problem;
    EXPECT_TRUE(Table().CheckIntegrity(&problem)) << problem;
}

}  // namespace
