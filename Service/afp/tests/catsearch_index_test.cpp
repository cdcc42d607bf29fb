// Catalog searches answered from the volume's index, over a real DSI
// connection: on a tree of 20,000 files and folders, FPCatSearchExt by
// whole and partial UTF-8 name and FPCatSearch by long name find exactly
// what the walk of the folder tree finds with the index stopped, resumed
// over many calls, no item twice; a renamed file (its new name recorded
// twice, as the change journal reports it) is found once under its new
// name and its stale record is zeroed; and positions a client forged are
// answered without mapping anything.
#include "Service/afp/tests/CatSearchWire.h"
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/volumes/CSearchIndex.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "Service/volumes/search_index_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

namespace {

using namespace afptest;

// The result the forged-position test expects when the server refuses a position, as opposed to
// kEofErr, which ends a search normally.
constexpr std::int32_t kCatalogChanged = -5037;
constexpr std::uint32_t kUTF8NameBit = 0x2000;
constexpr std::uint32_t kLongNameBit = 0x0040;
// Set together with a name bit, this asks for names that contain the given text. Without it the
// whole name has to match.
constexpr std::uint32_t kPartialName = 0x80000000;
// Asks for the node ID in each record, the value FoundIDs reads from a reply.
constexpr std::uint16_t kNodeIDBit = 0x0100;

// The long name criterion of FPCatSearch: its offset, then the Pascal name.
Bytes LongNameSpec(const std::string& macRoman) {
    // The offset is 2 because it counts from the start of the spec and its own two bytes come
    // first. "QUARTERLY report" gives the offset 2, the length byte 16 and then 16 characters. The
    // length is cast to one byte, so a name must not be longer than 255 bytes.
    Bytes spec;
    PutU16(spec, 2);
    spec.push_back(static_cast<std::uint8_t>(macRoman.size()));
    spec.insert(spec.end(), macRoman.begin(), macRoman.end());
    return spec;
}

class CatSearchIndexTest : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        SetDebugThreshold(eDebugCategory_Search, eDebugLevel_Info);
        // Set before a test opens the volume: the first test expects exactly the items it made to
        // be indexed, so nothing may be added to the tree.
        gServerSettings.mCreateNetworkTrash = false;
    }

    std::unique_ptr<dsi::Client> OpenIndexedVolume() {
        auto client = OpenVolume();
        // Searches sent before the index is ready could not be relied on to be answered from it. A
        // timeout is recorded as a failure, but the client is still returned and the test goes on.
        EXPECT_TRUE(WaitForMemoryState([&] { return mVolume->GetSearchIndexState() == eSearchIndexState_Ready; }));
        return client;
    }

    void WithIndex(const std::function<void(CSearchIndex&)>& use) {
        const auto manager = mVolume->GetSearchIndexMgr();
        ASSERT_NE(manager, nullptr);
        manager->WithCurrentIndex([&](CSearchIndex* index) {
            // A failed ASSERT returns from this lambda only. The callback is then skipped and the
            // calling test carries on with a recorded failure, so values the callback should have
            // set keep their initial state.
            ASSERT_NE(index, nullptr);
            use(*index);
        });
    }
    // Gives an empty string if there was no index to ask.
    std::string IndexPath() {
        std::string path;
        WithIndex([&](CSearchIndex& index) { path = Utf16ToUtf8(index.GetIndexFilePath()); });
        return path;
    }

    // A whole search, each reply's records checked to be new: the IDs of
    // what it found, and the number of calls it took.
    std::multiset<std::uint32_t> FoundIDs(dsi::Client& client, const std::function<Bytes(const Bytes&)>& request,
                                          bool extended, int* calls = nullptr) {
        // A multiset keeps an ID that arrives twice, so a caller can detect repeats by comparing
        // its size with that of a set.
        std::multiset<std::uint32_t> ids;
        // Sixteen zero bytes start a new search. After that, the position from each reply is sent
        // back unchanged in the next request.
        Bytes position(16, 0);
        // The limit turns a search that never reports its end into a test failure instead of a
        // hang.
        for (int call = 1; call < 5000; ++call) {
            const SearchReply reply = ReadSearchReply(Ask(client, request(position)), extended);
            for (const Bytes& record : reply.mRecords) {
                // The four-byte ID starts at byte 2, so a usable record has at least 6 bytes.
                EXPECT_GE(record.size(), 6u);
                ids.insert(U32(record, 2));
            }
            // Checked after the records are collected, because the reply that ends the search may
            // still carry some. Any error ends the loop, but only kEofErr passes. The call count
            // includes this last call.
            if (reply.mResult != kNoErr) {
                EXPECT_EQ(reply.mResult, kEofErr);
                if (calls != nullptr) {
                    *calls = call;
                }
                return ids;
            }
            position = reply.mPosition;
        }
        ADD_FAILURE() << "the search did not end";
        return ids;
    }

    // The names a short-form search returns (parent ID and long name asked).
    std::multiset<std::string> FoundLongNames(dsi::Client& client, const Bytes& spec) {
        std::multiset<std::string> names;
        const SearchReply whole = SearchToTheEnd(
            client,
            [&](const Bytes& at) {
                return CatSearchShort(mVolumeID, 20, at, 0x0040, 0, kLongNameBit | kPartialName, spec, {});
            },
            false);
        EXPECT_EQ(whole.mResult, kEofErr);
        for (const Bytes& record : whole.mRecords) {
            // The name's offset is stored at byte 1 and also counts from byte 1. An offset of 2
            // puts the length byte at 3 and the text from 4 on. The at() below throws if the
            // offset points outside the record.
            const std::size_t nameAt = 1 + U16(record, 1);
            names.emplace(record.begin() + static_cast<long>(nameAt + 1),
                          record.begin() + static_cast<long>(nameAt + 1 + record.at(nameAt)));
        }
        return names;
    }
};

// The index answers first and its results are kept. Then the index manager is stopped and the same
// requests are sent again over the same connection, so both ways of searching see an identical
// tree.
TEST_F(CatSearchIndexTest, TwentyThousandItemsAnswerAsTheWalkDoesAcrossManyCalls) {
    // 100 folders of 199 files: plain names, UTF-8 names, long names.
    for (int folder = 0; folder < 100; ++folder) {
        const std::string dir = (folder % 10 == 0 ? "Reports-" : "Dir-") + std::to_string(folder);
        std::filesystem::create_directories(mVolumePath + "/" + dir);
        for (int i = 0; i < 199; ++i) {
            std::string name = "doc-" + std::to_string(folder) + "-" + std::to_string(i) + ".txt";
            // The multiples of 40 below 199 are 0, 40, 80, 120 and 160, so each folder gets 5 such
            // files and the tree 500. The next branch takes 1, 46, 91, 136 and 181, again 500 in
            // all. The two sets do not overlap.
            if (i % 40 == 0) {
                // The literal is split because a hex escape takes every hex digit that follows,
                // and the "be" of the word would be read as part of it.
                name = "\xC3\x9C" "berweisung " + std::to_string(folder * 1000 + i) + ".pdf";  // "Überweisung"
            } else if (i % 45 == 1) {
                name = "A very long quarterly report name " + std::to_string(folder * 1000 + i) + ".txt";
            }
            const int fd = ::open((mVolumePath + "/" + dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    auto client = OpenIndexedVolume();
    // 100 folders and 19,900 files: folders have records of their own, and the volume's root is
    // not counted.
    WithIndex([](CSearchIndex& index) { EXPECT_EQ(index.GetTotalRecords(), 20000u); });

    // The request is a function of the position, so the same search can be run from its start
    // twice, once for each way of answering.
    struct Search {
        const char* mWhat;
        std::function<Bytes(const Bytes&)> mRequest;
        std::size_t mExpected;
    };
    // The names asked for differ in case from those on disk, so matching must ignore case, for the
    // umlaut too. "-19.TXT" fits only file 19 of each folder, since "-119.txt" does not contain
    // it. 7046 is file 46 of folder 7, whose name is 42 characters long.
    const Search searches[] = {
        {"partial UTF-8",
         [&](const Bytes& at) {
             return CatSearchExt(mVolumeID, 30, at, kNodeIDBit, 0, kUTF8NameBit | kPartialName,
                                 UTF8NameSpec("\xC3\x9C" "BERWEISUNG"), {0, 0});
         },
         500},
        {"partial, in many folders",
         [&](const Bytes& at) {
             return CatSearchExt(mVolumeID, 40, at, kNodeIDBit, 0, kUTF8NameBit | kPartialName,
                                 UTF8NameSpec("-19.TXT"), {0, 0});
         },
         100},
        {"whole UTF-8",
         [&](const Bytes& at) {
             return CatSearchExt(mVolumeID, 10, at, kNodeIDBit, 0, kUTF8NameBit, UTF8NameSpec("doc-42-17.TXT"), {0, 0});
         },
         1},
        {"whole long name past 31 characters",
         [&](const Bytes& at) {
             return CatSearchExt(mVolumeID, 10, at, kNodeIDBit, 0, kUTF8NameBit,
                                 UTF8NameSpec("a very long quarterly report name 7046.txt"), {0, 0});
         },
         1},
    };
    std::vector<std::multiset<std::uint32_t>> fromIndex;
    for (const Search& search : searches) {
        SCOPED_TRACE(search.mWhat);
        int calls = 0;
        const std::multiset<std::uint32_t> ids = FoundIDs(*client, search.mRequest, true, &calls);
        EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), ids.size()) << "an item twice";
        EXPECT_EQ(ids.size(), search.mExpected);
        // Only the search with 500 matches qualifies. At 30 records a call it needs at least 17
        // calls, which shows that resuming works across many replies.
        if (search.mExpected > 100) {
            EXPECT_GT(calls, 10);
        }
        fromIndex.push_back(ids);
    }
    const std::multiset<std::string> longFromIndex = FoundLongNames(*client, LongNameSpec("QUARTERLY report"));
    EXPECT_EQ(longFromIndex.size(), 500u);

    // The same searches walking the tree.
    mVolume->StopSearchIndexManager(false);
    for (std::size_t i = 0; i < std::size(searches); ++i) {
        SCOPED_TRACE(searches[i].mWhat);
        // Multisets compare without regard to order, so the walk may come upon the items in a
        // different sequence than the index.
        EXPECT_EQ(FoundIDs(*client, searches[i].mRequest, true), fromIndex[i]);
    }
    EXPECT_EQ(FoundLongNames(*client, LongNameSpec("QUARTERLY report")), longFromIndex);
}

// The rename is made directly on disk and its change records are handed to the index by the test
// itself, which makes the number and order of updates exact.
TEST_F(CatSearchIndexTest, ARenamedFileIsFoundOnceAndItsStaleRecordIsZeroed) {
    for (int i = 0; i < 120; ++i) {
        MakeFile("Dir/doc-" + std::to_string(i) + ".txt");
    }
    auto client = OpenIndexedVolume();
    const std::string oldPath = mVolumePath + "/Dir/doc-77.txt";
    const std::string newPath = mVolumePath + "/Dir/moved-77.txt";
    // Read before the rename, while the old path still exists. A rename within one file system
    // keeps the file's identity, so the same value serves for the change records and for the check
    // of the index file.
    const UINT64 fileIndex = [&] {
        HANDLE item = NTOpenFileRelative(nullptr, Utf8ToUtf16(oldPath), FILE_READ_ATTRIBUTES, 7, false, false, false,
                                         false, false, __FILE__, __LINE__);
        const UINT64 index = NTGetFileID(item, __FILE__, __LINE__);
        NTCloseHandle(&item, __FILE__, __LINE__);
        return index;
    }();
    std::filesystem::rename(oldPath, newPath);
    // What the change journal hands the index for a rename: the new name,
    // from two records (with and without CLOSE).
    WithIndex([&](CSearchIndex& index) {
        SearchIndexChange change;
        change.mFileReference = fileIndex;
        change.mReason = kChangeReason_RenameNewName;
        change.mFileName = u"moved-77.txt";
        EXPECT_TRUE(index.AddRecordFromChangeRecord(change));
        // The rename reason stays set, so the second record reports the same new name again with
        // the close flag added.
        change.mReason |= kChangeReason_Close;
        EXPECT_TRUE(index.AddRecordFromChangeRecord(change));
        // Each call leaves one earlier record of this file dead: first the one with the old name,
        // then one with the new name. This is checked before any search runs, so the count comes
        // from the updates alone.
        EXPECT_EQ(index.GetDeletedRecords(), 2u);
    });
    auto search = [&](const std::string& name) {
        std::multiset<std::string> names;
        for (std::uint32_t id : FoundIDs(
                 *client,
                 [&](const Bytes& at) {
                     return CatSearchExt(mVolumeID, 5, at, kNodeIDBit, 0, kUTF8NameBit | kPartialName,
                                         UTF8NameSpec(name), {0, 0});
                 },
                 true)) {
            names.insert(NameOfID(id));
        }
        return names;
    };
    // "-77.txt" fits the old name as well as the new one, so a stale record that still answered,
    // or a second live one, would add an entry to the multiset.
    EXPECT_EQ(search("-77.txt"), (std::multiset<std::string>{"moved-77.txt"}));
    EXPECT_TRUE(search("doc-77").empty());

    // In the file: the old name's record and one of the two new ones have a
    // zero file index; one record still holds it.
    const std::string bytes = ReadFileText(IndexPath());
    int live = 0;
    int zeroed = 0;
    for (const std::u16string& name : {std::u16string(u"doc-77.txt"), std::u16string(u"moved-77.txt")}) {
        std::string needle;
        for (char16_t c : name) {
            // Builds the name as little-endian UTF-16. A zero high byte is right here because both
            // names are plain ASCII.
            needle.push_back(static_cast<char>(c));
            needle.push_back('\0');
        }
        // The terminating zero character keeps the search from matching a longer name that merely
        // begins the same way.
        needle += std::string(2, '\0');
        for (std::size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
            ASSERT_GE(at, kIndexRecordNameOffset);
            const auto* record = reinterpret_cast<const BYTE*>(bytes.data() + at - kIndexRecordNameOffset);
            // Stepping back from the name gives the start of its record. The length stored there
            // must be the one computed for a name of this size, which confirms that the bytes
            // found are a record.
            ASSERT_EQ(bytes::LoadU16LE(record), IndexRecordLength(static_cast<DWORD>(name.size())));
            const UINT64 stored = bytes::LoadU64LE(record + kIndexRecordFileIndexOffset);
            EXPECT_TRUE(stored == 0 || stored == fileIndex);
            (stored == 0 ? zeroed : live) += 1;
        }
    }
    EXPECT_EQ(live, 1);
    EXPECT_EQ(zeroed, 2);
}

// One genuine position is taken from a search in progress, then sent back with its fields altered.
// With 60 matches and 3 records a call, plenty remain for a resumed search to return.
TEST_F(CatSearchIndexTest, ForgedPositionsAreAnsweredWithoutMappingAnything) {
    for (int i = 0; i < 60; ++i) {
        MakeFile("Dir/doc-" + std::to_string(i) + ".txt");
    }
    auto client = OpenIndexedVolume();
    auto request = [&](const Bytes& at) {
        return CatSearchExt(mVolumeID, 3, at, kNodeIDBit, 0, kUTF8NameBit | kPartialName, UTF8NameSpec("doc-"), {0, 0});
    };
    const SearchReply first = ReadSearchReply(Ask(*client, request(Bytes(16, 0))), true);
    ASSERT_EQ(first.mResult, kNoErr);
    ASSERT_EQ(first.mRecords.size(), 3u);
    IndexCatalogPosition position = ReadIndexCatalogPosition(first.mPosition.data());
    // The position must belong to a search under way and carry a result list, or the alterations
    // below would not test resuming.
    ASSERT_FALSE(position.mFresh);
    ASSERT_NE(position.mResultList, 0u);
    const std::string path = IndexPath();
    // Compared again after the forged requests, to show that asking for pages past the end did not
    // make the index file grow.
    const auto sizeBefore = std::filesystem::file_size(path);

    auto forged = [&](const std::function<void(IndexCatalogPosition&)>& change) {
        // Works on a copy, so every case departs from the genuine position and changes do not add
        // up.
        IndexCatalogPosition at = position;
        change(at);
        Bytes bytes(16, 0);
        WriteIndexCatalogPosition(at, bytes.data());
        return ReadSearchReply(Ask(*client, request(bytes)), true);
    };
    struct Case {
        const char* mWhat;
        std::function<void(IndexCatalogPosition&)> mChange;
    };
    // Adding 2 keeps the offset even but no longer at the start of a record, so a check for odd
    // offsets alone would not catch it. The exclusive-or with a nonzero mask is certain to give a
    // different generation.
    const Case refused[] = {
        {"a page far beyond the end", [](IndexCatalogPosition& at) { at.mPage = 100000; }},
        {"the last page there can be", [](IndexCatalogPosition& at) { at.mPage = 0xFFFFFFFE; }},
        {"an offset of 4 MB", [](IndexCatalogPosition& at) { at.mOffset = 0x400000; }},
        {"an odd offset", [](IndexCatalogPosition& at) { at.mOffset += 1; }},
        {"the middle of a record", [](IndexCatalogPosition& at) { at.mOffset += 2; }},
        {"an old generation", [](IndexCatalogPosition& at) { at.mGeneration ^= 0x5555; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.mWhat);
        const SearchReply reply = forged(c.mChange);
        EXPECT_EQ(reply.mResult, kCatalogChanged);
        EXPECT_TRUE(reply.mRecords.empty());
    }
    // An unknown result list: the search goes on and keeps the handle.
    const SearchReply unknown = forged([](IndexCatalogPosition& at) { at.mResultList ^= 0x00FF00FF; });
    EXPECT_EQ(unknown.mResult, kNoErr);
    EXPECT_EQ(unknown.mRecords.size(), 3u);
    EXPECT_EQ(ReadIndexCatalogPosition(unknown.mPosition.data()).mResultList, position.mResultList ^ 0x00FF00FF);
    // A finished search ends at once.
    const SearchReply finished = forged([](IndexCatalogPosition& at) { at.mOffset = at.mPage = kIndexNoPage; });
    // The page and offset both set to kIndexNoPage mark the end, so asking again gives kEofErr and
    // does not start the search over.
    EXPECT_EQ(finished.mResult, kEofErr);
    EXPECT_TRUE(finished.mRecords.empty());
    EXPECT_EQ(std::filesystem::file_size(path), sizeBefore);
    // The genuine position still resumes.
    const SearchReply next = ReadSearchReply(Ask(*client, request(first.mPosition)), true);
    // The refused requests must not have disturbed the real search: 57 matches are left after the
    // first reply, so this one is full and not the last.
    EXPECT_EQ(next.mResult, kNoErr);
    EXPECT_EQ(next.mRecords.size(), 3u);
}

}  // namespace
