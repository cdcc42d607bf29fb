// The catalog-search index of a volume brought on line as the server does:
// the records of a small tree byte for byte, records at a page's end, the
// header written when the volume goes and read when it comes back (a
// header or file that does not agree is rebuilt), forged index names
// refused without touching anything else, a rebuild that answers from the
// old index until it switches over, items found by their records once
// the kernel can no longer name them, the change-reader hook, and the
// mapped pages kept within their memory budget by the unmap thread.
#include "NodeOpsFixture.h"
#include "VolumeServiceFixture.h"

#include "Common/byte_reader.h"
#include "Common/debug_settings.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catsearch_criteria.h"
#include "Service/volumes/CSearchIndex.h"
#include "Service/volumes/CViewMgr.h"
#include "Service/volumes/CViewMgrContainer.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "Service/volumes/search_index_format.h"
#include "Service/volumes/search_index_readers.h"
#include "platform/dos_info.h"
#include "platform/file_mapping.h"
#include "platform/tests/forgetful_kernel.h"
#include "tests/support/ManualClock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char* const kHeaderAttribute = "user.DosStream.Header:$DATA";
const char* const kNameAttribute = "user.DosStream.INDEX_NAME:$DATA";

std::string ReadAttribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t got = getxattr(path.c_str(), name, value, sizeof value);
    return got < 0 ? std::string() : std::string(value, static_cast<std::size_t>(got));
}

void WriteAttribute(const std::string& path, const char* name, const std::string& value) {
    ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0);
}

// A UTF-16 stream value as the file layer stores it (with its NUL byte).
std::string StreamValue(const std::u16string& text) {
    std::string value;
    for (char16_t c : text) {
        value.push_back(static_cast<char>(c & 0xFF));
        value.push_back(static_cast<char>(c >> 8));
    }
    return value + std::string(3, '\0');  // the name's terminator, then the stream's NUL byte
}

std::u16string StreamText(const std::string& value) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        const auto c = static_cast<char16_t>(static_cast<BYTE>(value[i]) | (static_cast<BYTE>(value[i + 1]) << 8));
        if (c == 0) {
            break;
        }
        text.push_back(c);
    }
    return text;
}

std::string LowerUtf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        out.push_back('\0');
    }
    return out;
}

std::string Record(UINT64 index, const std::string& asciiName, UINT64 folderIndex = 0) {
    std::string record(kIndexRecordNameOffset, '\0');
    bytes::StoreU16LE(reinterpret_cast<BYTE*>(record.data()), static_cast<WORD>(IndexRecordLength(asciiName.size())));
    bytes::StoreU64LE(reinterpret_cast<BYTE*>(record.data()) + kIndexRecordFileIndexOffset, index);
    bytes::StoreU64LE(reinterpret_cast<BYTE*>(record.data()) + kIndexRecordFolderIndexOffset, folderIndex);
    return record + LowerUtf16(asciiName) + std::string(2, '\0');
}

std::set<std::string> ListTree(const std::string& root) {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        paths.insert(entry.path().string());
    }
    return paths;
}

// A kernel whose second getdents64 of the folder whose path ends with
// `suffix` fails with EIO (the first reads a few entries only).
class FailingListingOf : public SysCalls {
public:
    explicit FailingListingOf(std::string suffix) : mSuffix(std::move(suffix)) {}
    long GetDents64(int fd, void* buffer, std::size_t length) override {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t size = SysCalls::ReadLinkAt(AT_FDCWD, link.c_str(), path, sizeof path);
        if (size <= 0 || !std::string_view(path, static_cast<std::size_t>(size)).ends_with(mSuffix)) {
            return SysCalls::GetDents64(fd, buffer, length);
        }
        if (mListed.exchange(true)) {
            errno = EIO;
            return -1;
        }
        return SysCalls::GetDents64(fd, buffer, std::min<std::size_t>(length, 4096));
    }

private:
    std::string mSuffix;
    std::atomic<bool> mListed{false};
};

class SearchIndexTest : public VolumeServiceFixture {
protected:
    void SetUp() override {
        VolumeServiceFixture::SetUp();
        SetDebugThreshold(eDebugCategory_Search, eDebugLevel_Info);
        gServerSettings.mCreateNetworkTrash = false;
        mPath = Folder("Data");
    }
    // A failure here has been seen only under heavy load, as a search
    // that returned fewer items than the folder holds: the service's own
    // log of the test is printed then, to be read afterwards.
    void TearDown() override {
        if (HasFailure()) {
            const std::string log = ReadFileText(GetDebugLogPath());
            const std::size_t kept = 30000;
            std::printf("---- the service's log, its last %zu bytes ----\n%s\n---- end of the log ----\n", kept,
                        log.substr(log.size() > kept ? log.size() - kept : 0).c_str());
        }
        UninstallKernel();
        VolumeServiceFixture::TearDown();
    }

    // A test kernel, in force until UninstallKernel or the test's end. It
    // lives on until the volumes are down: the change monitor and the
    // index walk may have got it and still be inside one of its calls when
    // it is taken out.
    template <typename Kernel, typename... Args>
    Kernel& InstallKernel(Args&&... args) {
        auto kernel = std::make_unique<Kernel>(std::forward<Args>(args)...);
        Kernel& installed = *kernel;
        mKernels.push_back(std::move(kernel));
        mInstalledKernel.emplace(installed);
        return installed;
    }
    void UninstallKernel() { mInstalledKernel.reset(); }

    void Online(const WString& indexPath = WString(), WORD properties = kVolumeProperty_GuestAccess) {
        VolumeRegistryData record(u"Data", Utf8ToUtf16(mPath), u"", properties, 0xFFFFFFFF, false,
                                  false, true, indexPath, false, false, false, false, 100, false, u"", false);
        mVolume = record.CreateVolume();
        ASSERT_TRUE(mVolume != nullptr && WaitForMemoryState([&] { return mVolume->IsInitFinished(); }));
        ASSERT_NE(mVolume, nullptr);
        ASSERT_TRUE(WaitForMemoryState([&] { return mVolume->GetSearchIndexState() == eSearchIndexState_Ready; }));
    }
    // The volume down and up again, as at a restart of the service.
    void Restart() {
        ShutdownAllVolumes();
        GetVolumesStopEvent().Reset();
        Online();
    }

    CSearchIndex* WithIndex(const std::function<void(CSearchIndex&)>& use) {
        CSearchIndex* seen = nullptr;
        mVolume->GetSearchIndexMgr()->WithCurrentIndex([&](CSearchIndex* index) {
            seen = index;
            if (index != nullptr) {
                use(*index);
            }
        });
        return seen;
    }
    std::string IndexPath() {
        std::string path;
        WithIndex([&](CSearchIndex& index) { path = Utf16ToUtf8(index.GetIndexFilePath()); });
        return path;
    }
    std::string IndexFolder() const { return *mRoot / "var/lib/quorvant/Quorvant Indexes"; }

    UINT64 IndexOf(const std::string& relative) {
        HANDLE item = NTOpenFileRelative(nullptr, Utf8ToUtf16(mPath + "/" + relative), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                         false, false, __FILE__, __LINE__);
        EXPECT_NE(item, INVALID_HANDLE_VALUE) << relative;
        const UINT64 index = NTGetFileID(item, __FILE__, __LINE__);
        NTCloseHandle(&item, __FILE__, __LINE__);
        return index;
    }

    // The index the lean listing of `folder` gives for `name` (an index
    // asked of the item's handle would have the file note its folder).
    UINT64 ListedIndex(const std::string& folder, const std::u16string& name) {
        HANDLE handle = NTOpenFileRelative(nullptr, Utf8ToUtf16(mPath + "/" + folder), FILE_GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                           false, false, __FILE__, __LINE__);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << folder;
        std::pair<const std::u16string*, UINT64> sought{&name, 0};
        NTEnumerateDirectoryWithIDs(
            handle,
            [](void* context, const FILE_ID_NAMES_INFORMATION* entry) {
                auto& [wanted, index] = *static_cast<std::pair<const std::u16string*, UINT64>*>(context);
                if (std::u16string_view(entry->FileName, entry->FileNameLength / 2) == *wanted) {
                    index = static_cast<UINT64>(entry->FileId);
                }
                return true;
            },
            &sought, __FILE__, __LINE__);
        NTCloseHandle(&handle, __FILE__, __LINE__);
        return sought.second;
    }

    // A whole search by partial UTF-8 name through the volume: the names
    // found, and the generation of the first reply's position.
    std::multiset<std::string> SearchNames(const std::u16string& part, WORD* generation = nullptr) {
        CatSearchCriteria criteria;
        criteria.mRequestedMatches = 50;
        criteria.mFileBitmap = 0x0040;
        criteria.mDirBitmap = 0x0040;
        criteria.mUTF8Name = true;
        criteria.mUTF8NameText = part;
        criteria.mPartialName = true;
        criteria.mExtendedReply = true;
        std::multiset<std::string> names;
        for (int call = 0; call < 1000; ++call) {
            std::vector<BYTE> reply;
            bytes::Writer out(&reply);
            CatSearchCriteria asked = criteria;
            const AFPResult result = mVolume->CatSearch(&mSession, asked, out);
            EXPECT_GE(reply.size(), 24u);
            if (generation != nullptr && call == 0) {
                std::memcpy(generation, &reply[2], 2);
            }
            const DWORD count = bytes::LoadU32BE(&reply[20]);
            std::size_t at = 24;
            for (DWORD i = 0; i < count; ++i) {
                const std::size_t size = bytes::LoadU16BE(&reply[at]) + 4u;
                const std::size_t block = at + 4;
                const std::size_t nameAt = block + bytes::LoadU16BE(&reply[block]);
                names.emplace(reinterpret_cast<const char*>(&reply[nameAt + 1]), reply[nameAt]);
                at += size;
            }
            if (result != afpNoErr) {
                EXPECT_EQ(result, afpEofError);
                return names;
            }
            std::memcpy(criteria.mPosition, reply.data(), 16);
        }
        ADD_FAILURE() << "the search did not end";
        return names;
    }

    std::vector<std::unique_ptr<SysCalls>> mKernels;  // before the installer: outlives it
    std::optional<StInstalled<SysCalls>> mInstalledKernel;
    std::string mPath;
    afp_volume* mVolume = nullptr;
    TestSession mSession{true};
};

TEST_F(SearchIndexTest, ASmallTreeGivesItsRecordsByteForByteChildrenFirst) {
    std::filesystem::create_directories(mPath + "/Sub");
    WriteFileText(mPath + "/Sub/A.txt", "a");
    Online();
    const std::string path = IndexPath();
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), IndexFolder());
    // Each record names the folder that holds the item.
    const std::string expected =
        Record(IndexOf("Sub/A.txt"), "A.txt", IndexOf("Sub")) + Record(IndexOf("Sub"), "Sub", IndexOf(""));
    const std::string bytes = ReadFileText(path);
    ASSERT_EQ(bytes.size(), kIndexPageSize);
    EXPECT_EQ(bytes.substr(0, expected.size()), expected);
    EXPECT_EQ(bytes.find_first_not_of('\0', expected.size()), std::string::npos);
    WithIndex([&](CSearchIndex& index) {
        EXPECT_EQ(index.GetEndOfData(), expected.size());
        EXPECT_EQ(index.GetTotalRecords(), 2u);
    });

    // The header after the volume goes: version, end of data, records, deleted.
    ShutdownAllVolumes();
    const std::string header = ReadAttribute(path, kHeaderAttribute);
    ASSERT_EQ(header.size(), kIndexHeaderSize + 1);
    const auto* h = reinterpret_cast<const BYTE*>(header.data());
    EXPECT_EQ(bytes::LoadU32LE(h), kIndexVersion);
    EXPECT_EQ(bytes::LoadU64LE(h + 4), expected.size());
    EXPECT_EQ(bytes::LoadU32LE(h + 12), 2u);
    EXPECT_EQ(bytes::LoadU32LE(h + 16), 0u);
    EXPECT_EQ(h[20], 0);
}

TEST_F(SearchIndexTest, ARecordThatFillsItsPageStaysAndALongerOneStartsTheNext) {
    WriteFileText(mPath + "/one", "1");
    Online();
    const std::string boundary = "boundary-12345";
    const UINT64 length = IndexRecordLength(static_cast<DWORD>(boundary.size()));
    // Records (as the change readers add them) that leave exactly `left`
    // bytes in the current page.
    auto fillTo = [&](CSearchIndex& index, UINT64 left) {
        UINT64 room = kIndexPageSize - index.GetEndOfData() % kIndexPageSize;
        ASSERT_GE(room, left);
        UINT64 fill = room - left;
        while (fill > 0) {
            const UINT64 size = fill > 60000 + kIndexRecordFixedSize ? 60000 : fill;
            const std::u16string name((size - kIndexRecordFixedSize) / 2, u'x');
            ASSERT_TRUE(index.AddRecord(7, 0, name.data(), static_cast<DWORD>(name.size())));
            fill -= size;
        }
        ASSERT_EQ(kIndexPageSize - index.GetEndOfData() % kIndexPageSize, left);
    };
    const std::u16string wide(boundary.begin(), boundary.end());
    WithIndex([&](CSearchIndex& index) {
        fillTo(index, length);
        ASSERT_TRUE(index.AddRecord((1ULL << 32) | 9, 5, wide.data(), static_cast<DWORD>(wide.size())));
        EXPECT_EQ(index.GetEndOfData(), kIndexPageSize);
        fillTo(index, length - 2);
        ASSERT_TRUE(index.AddRecord((2ULL << 32) | 9, 5, wide.data(), static_cast<DWORD>(wide.size())));
        EXPECT_EQ(index.GetEndOfData(), 2 * kIndexPageSize + length);
    });
    const std::string bytes = ReadFileText(IndexPath());
    ASSERT_EQ(bytes.size(), 3 * kIndexPageSize);
    EXPECT_EQ(bytes.substr(kIndexPageSize - length, length), Record((1ULL << 32) | 9, boundary, 5));
    EXPECT_EQ(bytes.substr(2 * kIndexPageSize - (length - 2), length - 2), std::string(length - 2, '\0'));
    EXPECT_EQ(bytes.substr(2 * kIndexPageSize, length), Record((2ULL << 32) | 9, boundary, 5));
    // The file of the tree is still found past the filler pages' records.
    EXPECT_EQ(SearchNames(u"one"), std::multiset<std::string>{"one"});
}

TEST_F(SearchIndexTest, ARestartLoadsTheIndexAndAHeaderOrFileThatDoesNotAgreeIsRebuilt) {
    for (int i = 0; i < 30; ++i) {
        WriteFileText(mPath + "/file-" + std::to_string(i), "x");
    }
    Online();
    StartChangeJournalReaders();  // as once every volume is loaded
    const std::string loaded = IndexPath();
    WORD first = 0;
    EXPECT_EQ(SearchNames(u"file-", &first).size(), 30u);
    const std::size_t mark = ReadFileText(GetDebugLogPath()).size();
    // Started again: the index is loaded and answers at once; the new
    // change journal then has it rebuilt in the background.
    Restart();
    const std::string restarted = ReadFileText(GetDebugLogPath()).substr(mark);
    EXPECT_NE(restarted.find("Loaded index file header"), std::string::npos);
    EXPECT_EQ(restarted.find("Started enumerating"), std::string::npos);
    EXPECT_EQ(IndexPath(), loaded);
    WORD second = 0;
    EXPECT_EQ(SearchNames(u"file-", &second).size(), 30u);
    EXPECT_NE(first, second) << "each index object has its own generation";
    StartChangeJournalReaders();
    ASSERT_TRUE(WaitForMemoryState([&] {
        return ReadFileText(GetDebugLogPath()).find("has been reindexed successfully", mark) != std::string::npos;
    }));
    EXPECT_NE(ReadFileText(GetDebugLogPath()).find("has changed, reindexing QVNT volumes", mark), std::string::npos);
    EXPECT_NE(IndexPath(), loaded);
    EXPECT_FALSE(std::filesystem::exists(loaded));
    EXPECT_EQ(SearchNames(u"file-").size(), 30u);
    Restart();  // the rebuilt index's header written, for the cases below
    const std::string path = IndexPath();

    struct Case {
        const char* mWhat;
        std::function<void()> mSpoil;
        const char* mLogged;
    };
    const std::string header = ReadAttribute(path, kHeaderAttribute);
    std::string wrongVersion = header;
    wrongVersion[0] = 0x02;
    const Case cases[] = {
        {"a header of 19 bytes", [&] { WriteAttribute(path, kHeaderAttribute, header.substr(0, 19) + '\0'); },
         "is corrupted, index will be rebuilt"},
        {"a header of 21 bytes", [&] { WriteAttribute(path, kHeaderAttribute, header.substr(0, 20) + "xx" + '\0'); },
         "is corrupted, index will be rebuilt"},
        {"a wrong version", [&] { WriteAttribute(path, kHeaderAttribute, wrongVersion); },
         "contains wrong version number, index will be rebuilt"},
        {"a truncated file", [&] { std::filesystem::resize_file(path, kIndexPageSize - 1); },
         "exists but is a wrong size, likely corrupted and will be rebuilt"},
        {"no header", [&] { removexattr(path.c_str(), kHeaderAttribute); }, "index will be rebuilt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        ShutdownAllVolumes();
        c.mSpoil();
        const std::size_t before = ReadFileText(GetDebugLogPath()).size();
        GetVolumesStopEvent().Reset();
        Online();
        const std::string log = ReadFileText(GetDebugLogPath()).substr(before);
        EXPECT_NE(log.find(c.mLogged), std::string::npos);
        EXPECT_NE(log.find("Started enumerating"), std::string::npos);
        EXPECT_EQ(std::filesystem::file_size(path), kIndexPageSize);
        EXPECT_EQ(SearchNames(u"file-").size(), 30u);
    }
}

TEST_F(SearchIndexTest, ForgedIndexNamesGiveANewNameAndTouchNothingElse) {
    WriteFileText(mPath + "/doc.txt", "x");
    std::filesystem::create_directories(IndexFolder());
    const std::string other = IndexFolder() + "/.Other-12345678-Quorvant.idx";
    WriteFileText(other, "another volume's index");
    const std::string outside = *mRoot / "x-1-Quorvant.idx";
    const std::vector<std::u16string> forged = {
        u"../../x-1-Quorvant.idx",
        u"no hyphen",
        std::u16string(99, u'-'),  // 200 bytes with its terminator
        u".Other-12345678-Quorvant.idx",
        u".Data-1234567-Quorvant.idx",
        u".Data-1234abcd-Quorvant.idx",
        u".Data-12345678-Quorvant.idx/../../x",
    };
    // Once on line and off again, so that what the volume makes of its own
    // is there before the comparisons.
    Online();
    ShutdownAllVolumes();
    auto snapshot = [&] {
        std::set<std::string> paths = ListTree(IndexFolder());
        const std::set<std::string> volume = ListTree(mPath);
        paths.insert(volume.begin(), volume.end());
        for (const std::string& entry : ListFolder(mRoot->Path())) {
            paths.insert(entry);
        }
        return paths;
    };
    for (const std::u16string& name : forged) {
        SCOPED_TRACE(Utf16ToUtf8(name));
        WriteAttribute(mPath, kNameAttribute, StreamValue(name));
        const std::set<std::string> before = snapshot();
        GetVolumesStopEvent().Reset();
        Online();
        const std::u16string made = StreamText(ReadAttribute(mPath, kNameAttribute));
        EXPECT_NE(made, name);
        EXPECT_EQ(made.substr(0, 6), u".Data-");
        EXPECT_EQ(IndexPath(), IndexFolder() + "/" + Utf16ToUtf8(made));
        EXPECT_EQ(SearchNames(u"doc").size(), 1u);
        // Deleting the index deletes its own file only.
        ASSERT_TRUE(mVolume->StopSearchIndexManager(true));
        ShutdownAllVolumes();
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(ReadFileText(other), "another volume's index");
        EXPECT_FALSE(std::filesystem::exists(outside));
    }
}

TEST_F(SearchIndexTest, TheIndexFallsBackToTheVolumeRootUnderOneOfTheServersOwnNames) {
    // Neither the volume's own folder nor the server's can be had. A local
    // user has planted a link where the index file will go.
    mService->SetGlobalSearchIndexPath(Utf8ToUtf16(*mRoot / "missing/parent/indexes"));
    WriteFileText(mPath + "/doc.txt", "x");
    const std::string victim = *mRoot / "victim";
    WriteFileText(victim, "precious");
    const std::u16string name = u".Data-0000BEEF-Quorvant.idx";
    WriteAttribute(mPath, kNameAttribute, StreamValue(name));
    std::filesystem::create_symlink(victim, mPath + "/" + Utf16ToUtf8(name));
    Online(Utf8ToUtf16(*mRoot / "also/missing/indexes"));
    const std::string path = IndexPath();
    EXPECT_EQ(path, mPath + "/" + Utf16ToUtf8(name));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".set-aside-1"));
    EXPECT_EQ(ReadFileText(victim), "precious");
    // The file layer neither lists nor opens it.
    HANDLE root = NTOpenFileRelative(nullptr, Utf8ToUtf16(mPath), FILE_GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false, false,
                                     false, __FILE__, __LINE__);
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    std::vector<std::string> listed;
    NTEnumerateDirectory(
        root,
        [](void* context, const FILE_BOTH_DIR_INFORMATION* entry) {
            static_cast<std::vector<std::string>*>(context)->push_back(
                Utf16ToUtf8(WString(entry->FileName, entry->FileNameLength / 2)));
            return true;
        },
        &listed, __FILE__, __LINE__);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{Utf16ToUtf8(name) + ".set-aside-1", "doc.txt"}));
    HANDLE index = NTOpenFileRelative(root, Utf8ToUtf16(std::filesystem::path(path).filename().string()),
                                      FILE_GENERIC_READ, FILE_SHARE_READ, false, false, false, false, false, __FILE__,
                                      __LINE__);
    EXPECT_EQ(index, INVALID_HANDLE_VALUE);
    NTCloseHandle(&root, __FILE__, __LINE__);
    EXPECT_EQ(SearchNames(u"doc").size(), 1u);
}

// The change readers learn of each index as it comes and goes.
class RecordingReaders final : public SearchIndexChangeReaders {
public:
    void AddIndex(CSearchIndex& index) override {
        std::lock_guard<std::mutex> lock(mLock);
        mIndexes.insert(&index);
        ++mAdded;
    }
    void RemoveIndex(CSearchIndex& index) override {
        std::lock_guard<std::mutex> lock(mLock);
        mIndexes.erase(&index);
    }
    void StartReaders() override { mStarted = true; }
    void StopReaders() override { mStopped = true; }
    std::mutex mLock;
    std::set<CSearchIndex*> mIndexes;
    int mAdded = 0;
    bool mStarted = false;
    bool mStopped = false;
};

TEST_F(SearchIndexTest, IndexesRegisterWithTheChangeReaders) {
    RecordingReaders readers;
    StInstalled<SearchIndexChangeReaders> installed(readers);
    LoadAllVolumesFromRegistry();
    EXPECT_TRUE(readers.mStarted);
    Online();
    {
        std::lock_guard<std::mutex> lock(readers.mLock);
        EXPECT_EQ(readers.mIndexes.size(), 1u);
        EXPECT_EQ(*readers.mIndexes.begin(), WithIndex([](CSearchIndex&) {}));
    }
    ShutdownAllVolumes();
    EXPECT_TRUE(readers.mStopped);
    EXPECT_TRUE(readers.mIndexes.empty());
    EXPECT_EQ(readers.mAdded, 1);
}

TEST_F(SearchIndexTest, SearchIndexReindexAnswersFromTheOldIndexUntilItSwitchesOver) {
    for (int i = 0; i < 250; ++i) {
        WriteFileText(mPath + "/item-" + std::to_string(i), "x");
    }
    Online();
    const std::string oldPath = IndexPath();
    WORD oldGeneration = 0;
    ASSERT_EQ(SearchNames(u"item-", &oldGeneration).size(), 250u);

    // With lazy indexing on a manual clock, the rebuild waits at its first
    // pause until the test lets it go on.
    ManualClock clock;
    StInstalled<Clock> installedClock(clock);
    gServerSettings.mUseLazyIndexing = true;
    BYTE result = 0xFF;
    EXPECT_TRUE(mVolume->RequestSearchIndexRebuild(&result));
    EXPECT_EQ(result, eReindexResult_Started);
    EXPECT_FALSE(mVolume->RequestSearchIndexRebuild(&result));
    EXPECT_EQ(result, eReindexResult_AlreadyRunning);
    EXPECT_EQ(mVolume->GetSearchIndexState(), eSearchIndexState_Reindexing);
    WORD during = 0;
    EXPECT_EQ(SearchNames(u"item-", &during).size(), 250u);
    EXPECT_EQ(during, oldGeneration) << "answered from the old index";
    EXPECT_TRUE(std::filesystem::exists(oldPath));

    gServerSettings.mUseLazyIndexing = false;
    ASSERT_TRUE(WaitForMemoryState([&] {
        clock.WakeWaiters();
        return mVolume->GetSearchIndexState() == eSearchIndexState_Ready;
    }));
    EXPECT_FALSE(std::filesystem::exists(oldPath));
    const std::string newPath = IndexPath();
    EXPECT_NE(newPath, oldPath);
    EXPECT_EQ(Utf16ToUtf8(StreamText(ReadAttribute(mPath, kNameAttribute))),
              std::filesystem::path(newPath).filename().string());
    WORD after = 0;
    EXPECT_EQ(SearchNames(u"item-", &after).size(), 250u);
    EXPECT_NE(after, oldGeneration);

    // Once the volume goes, no rebuild starts.
    const auto manager = mVolume->GetSearchIndexMgr();
    mVolume->StopSearchIndexManager(false);
    EXPECT_FALSE(manager->RequestReindex(&result));
    EXPECT_EQ(result, eReindexResult_Stopping);
}

// Files made by other programs, searched for once the kernel has dropped
// their names from its caches (as under memory pressure): each is found,
// and found again by the next search, so no record was taken for stale.
TEST_F(SearchIndexTest, FilesOtherProgramsMadeAreFoundOnceTheKernelForgetsTheirNames) {
    std::filesystem::create_directories(mPath + "/Sub");
    std::multiset<std::string> made;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "item-" + std::to_string(i);
        WriteFileText(mPath + (i % 4 == 0 ? "/Sub/" : "/") + name, "x");
        made.insert(name);
    }
    Online();
    ForgetfulKernel& kernel = InstallKernel<ForgetfulKernel>();
    kernel.mForget = true;
    EXPECT_EQ(SearchNames(u"item-"), made);
    EXPECT_EQ(SearchNames(u"item-"), made);
}

// A file another program made once the index was built reaches it
// through the change reader, with its folder's index beside its own: it
// is found once the kernel forgets its name. The kernel forgets it from
// the start, so that no open of it by the server (on hearing of the new
// file, say) can note its folder first.
TEST_F(SearchIndexTest, AFileTheChangeReaderAddedIsFoundOnceTheKernelForgetsItsName) {
    std::filesystem::create_directories(mPath + "/Sub");
    Online();
    ForgetfulKernel& kernel = InstallKernel<ForgetfulKernel>();
    kernel.mForget = true;
    WriteFileText(mPath + "/Sub/late-item", "x");
    SearchIndexChange change;
    change.mFileReference = ListedIndex("Sub", u"late-item");
    change.mParentReference = IndexOf("Sub");
    change.mReason = kChangeReason_FileCreate;
    change.mFileName = u"late-item";
    WithIndex([&](CSearchIndex& index) { EXPECT_TRUE(index.AddRecordFromChangeRecord(change)); });
    EXPECT_EQ(SearchNames(u"late-item"), std::multiset<std::string>{"late-item"});
}

// The walk's listing of a folder fails part way (an I/O error): the index
// built then lacks the items not listed, so it is not kept; the next start
// builds it anew and finds them all.
TEST_F(SearchIndexTest, AnIndexWhoseWalkCouldNotListAFolderToItsEndIsBuiltAnewAtTheNextStart) {
    std::filesystem::create_directories(mPath + "/Many");
    for (int i = 0; i < 400; ++i) {
        WriteFileText(mPath + "/Many/entry-number-" + std::to_string(i), "x");
    }
    InstallKernel<FailingListingOf>("/Many");
    Online();
    UninstallKernel();
    EXPECT_LT(SearchNames(u"entry-number-").size(), 400u);
    Restart();
    EXPECT_EQ(SearchNames(u"entry-number-").size(), 400u);
}

// On a read-only volume nothing may be written, so a file the kernel can
// no longer name, with no note of its folder, is opened in the folder its
// record names: found, in the root and below, and nothing written to it
// (no note, no change time moved).
TEST_F(SearchIndexTest, AFileTheKernelCannotNameOnAReadOnlyVolumeIsFoundAndNothingIsWritten) {
    std::filesystem::create_directories(mPath + "/Sub/Deeper");
    const std::vector<std::string> files = {"/kept-root.txt", "/Sub/Deeper/kept-below.txt"};
    struct Before {
        std::string mDosInfo;
        struct statx mStat;
    };
    std::vector<Before> before(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        WriteFileText(mPath + files[i], "x");
    }
    Online(WString(), kVolumeProperty_GuestAccess | kVolumeProperty_ReadOnly);
    for (std::size_t i = 0; i < files.size(); ++i) {
        before[i].mDosInfo = ReadAttribute(mPath + files[i], dosinfo::kAttributeName);
        ASSERT_EQ(statx(AT_FDCWD, (mPath + files[i]).c_str(), 0, STATX_CTIME, &before[i].mStat), 0);
    }
    ForgetfulKernel& kernel = InstallKernel<ForgetfulKernel>();
    kernel.mForget = true;
    const std::multiset<std::string> all{"kept-below.txt", "kept-root.txt"};
    EXPECT_EQ(SearchNames(u"kept-"), all);
    EXPECT_EQ(SearchNames(u"kept-"), all);  // the records stay
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(ReadAttribute(mPath + files[i], dosinfo::kAttributeName), before[i].mDosInfo);
        struct statx after;
        ASSERT_EQ(statx(AT_FDCWD, (mPath + files[i]).c_str(), 0, STATX_CTIME, &after), 0);
        EXPECT_EQ(after.stx_ctime.tv_sec, before[i].mStat.stx_ctime.tv_sec);
        EXPECT_EQ(after.stx_ctime.tv_nsec, before[i].mStat.stx_ctime.tv_nsec);
    }
    kernel.mForget = false;
    EXPECT_EQ(SearchNames(u"kept-"), all);
}

// Records appended while searches scan the same pages: a search sees each
// record whole or not at all, and returns the one live item once a search.
TEST_F(SearchIndexTest, ConcurrentAppendsAndSearchesSeeWholeRecords) {
    WriteFileText(mPath + "/target.txt", "x");
    Online();
    const UINT64 target = IndexOf("target.txt");
    // The index stays current for the whole test: it is used unlocked, as
    // the change readers use it.
    CSearchIndex* index = WithIndex([](CSearchIndex&) {});
    ASSERT_NE(index, nullptr);
    std::atomic<bool> done{false};
    std::thread appender([&] {
        for (int i = 0; i < 3000; ++i) {
            const std::u16string name =
                i % 100 == 0 ? u"target.txt" : u"filler-target-" + Utf8ToUtf16(std::to_string(i));
            const UINT64 fileIndex = i % 100 == 0 ? target : 0;
            index->AddRecord(fileIndex, 0, name.data(), static_cast<DWORD>(name.size()));
        }
        done.store(true);
    });
    int searches = 0;
    while (!done.load() || searches == 0) {
        EXPECT_LE(SearchNames(u"target.txt").count("target.txt"), 1u);
        ++searches;
    }
    appender.join();
    EXPECT_EQ(SearchNames(u"target.txt"), std::multiset<std::string>{"target.txt"});
    EXPECT_EQ(index->GetTotalRecords(), 3001u);
}

// ---- the index file's layout ----

TEST(SearchIndexFormat, RecordsStayInTheirPageAndAreCheckedBeforeUse) {
    // L bytes left: it fits; L - 1 or L - 2: it starts the next page.
    EXPECT_EQ(PlaceIndexRecord(kIndexPageSize - 40, 40), kIndexPageSize - 40);
    EXPECT_EQ(PlaceIndexRecord(kIndexPageSize - 39, 40), kIndexPageSize);
    EXPECT_EQ(PlaceIndexRecord(2 * kIndexPageSize - 38, 40), 2 * kIndexPageSize);
    EXPECT_EQ(PlaceIndexRecord(0, kIndexRecordFixedSize), 0u);

    std::vector<BYTE> page(kIndexPageSize, 0);
    const std::string good = Record(5, "ab", 3);
    const WORD length = static_cast<WORD>(good.size());
    std::memcpy(page.data() + 100, good.data(), good.size());
    EXPECT_EQ(CheckIndexRecord(page.data(), 100, length), eIndexRecord_Valid);
    EXPECT_EQ(CheckIndexRecord(page.data(), 100, 0), eIndexRecord_End);
    EXPECT_EQ(CheckIndexRecord(page.data(), 100, kIndexRecordFixedSize - 2), eIndexRecord_Bad);  // shorter than a record
    EXPECT_EQ(CheckIndexRecord(page.data(), 100, length + 1), eIndexRecord_Bad);                 // odd
    EXPECT_EQ(CheckIndexRecord(page.data(), 100, length - 2), eIndexRecord_Bad);  // no terminator where it ends
    EXPECT_EQ(CheckIndexRecord(page.data(), kIndexPageSize - length + 2, length), eIndexRecord_Bad);  // past the page

    BYTE header[kIndexHeaderSize];
    SearchIndexHeader written;
    written.mEndOfData = 0x123456789ULL;
    written.mTotalRecords = 7;
    EncodeSearchIndexHeader(written, header);
    SearchIndexHeader read;
    EXPECT_FALSE(DecodeSearchIndexHeader(header, 19, &read));
    EXPECT_FALSE(DecodeSearchIndexHeader(header, 21, &read));
    ASSERT_TRUE(DecodeSearchIndexHeader(header, 20, &read));
    EXPECT_EQ(read.mEndOfData, written.mEndOfData);
    EXPECT_EQ(read.mTotalRecords, 7u);
}

// ---- mapped pages and their budget ----

class IndexViews : public ::testing::Test {
protected:
    void SetUp() override {
        ResetServerSettingsToDefaults();
        DWORD error = 0;
        mFile = ServerDataFile::Open(Utf8ToUtf16(mTemp / "views.idx"), CREATE_ALWAYS, &error);
        ASSERT_NE(mFile, nullptr) << error;
    }
    void TearDown() override { ResetServerSettingsToDefaults(); }
    TempRoot mTemp;
    std::unique_ptr<ServerDataFile> mFile;
};

TEST_F(IndexViews, TheUnmapThreadBringsIdlePagesWithinTheBudgetAndLeavesPagesInUse) {
    gServerSettings.mMaxSearchIndexSize = 8u << 20;
    CViewMgrContainer& container = CViewMgrContainer::Get();
    CViewMgr views(*mFile);
    // A new file has no mapping: page 0 makes one and grows the file.
    ASSERT_NE(views.GetView(0), nullptr);
    EXPECT_EQ(std::filesystem::file_size(mTemp / "views.idx"), kIndexPageSize);
    // Five pages mapped and in use stay mapped, over the budget.
    for (DWORD page = 1; page < 5; ++page) {
        BYTE* base = views.GetView(page);
        ASSERT_NE(base, nullptr);
        base[0] = static_cast<BYTE>(page);
    }
    EXPECT_EQ(container.GetMemoryUsage(), 5 * kIndexPageSize);
    // Released, they are idle; the next page mapped wakes the thread, which
    // unmaps the idle ones down to the budget (the new page is in use).
    for (DWORD page = 0; page < 5; ++page) {
        views.ReleaseView(page);
        EXPECT_EQ(views.GetRefCount(page), 1);
    }
    BYTE* inUse = views.GetView(5);
    ASSERT_NE(inUse, nullptr);
    ASSERT_TRUE(WaitForMemoryState([&] { return container.GetMemoryUsage() <= (8u << 20); }));
    EXPECT_EQ(container.GetMemoryUsage(), 8u << 20);
    EXPECT_EQ(views.GetRefCount(5), 2);
    inUse[1] = 1;
    int idle = 0;
    for (DWORD page = 0; page < 5; ++page) {
        idle += views.GetRefCount(page) == 1 ? 1 : 0;
    }
    EXPECT_EQ(idle, 1);
    // With every page in use the thread stops and the usage stays above.
    for (DWORD page = 0; page < 5; ++page) {
        ASSERT_NE(views.GetView(page), nullptr);
    }
    ASSERT_NE(views.GetView(6), nullptr);
    ASSERT_TRUE(WaitForMemoryState([&] { return container.GetMemoryUsage() == 7 * kIndexPageSize; }));
    for (DWORD page = 0; page < 7; ++page) {
        EXPECT_EQ(views.GetRefCount(page), 2) << page;
    }
    // Page 1 kept what was written through it.
    BYTE* again = views.GetView(1);
    EXPECT_EQ(again[0], 1);
}

}  // namespace

namespace {

// Deleted records against the rebuild threshold (80% by default, from
// 100,000 records on): the table gives the records added, the deletes
// counted, and whether a rebuild was asked for. Deletes after the request
// are ignored.
TEST_F(SearchIndexTest, DeletedRecordsAskForARebuildOnlyFromTheThresholdOn) {
    struct Case {
        DWORD mRecords;
        DWORD mDeletes;
        bool mRebuilds;
    };
    const Case cases[] = {
        {99999, 99999, false},   // all deleted, but too few records
        {100000, 79999, false},  // just under the threshold
        {100000, 80000, true},   // exactly the threshold
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mRecords);
        SCOPED_TRACE(c.mDeletes);
        mPath = Folder("Data" + std::to_string(round++));
        Online();
        const std::string log = ReadFileText(GetDebugLogPath());
        WithIndex([&](CSearchIndex& index) {
            for (DWORD i = 0; i < c.mRecords; ++i) {
                ASSERT_TRUE(index.AddRecord(i + 1, 0, u"x", 1));
            }
            for (DWORD i = 0; i < c.mDeletes; ++i) {
                ASSERT_TRUE(index.DeleteRecord(i % 2 == 0 ? kChangeReason_FileDelete : kChangeReason_RenameNewName));
            }
            // Once asked, further deletes are not counted.
            if (c.mRebuilds) {
                for (int i = 0; i < 10; ++i) {
                    index.DeleteRecord(kChangeReason_FileDelete);
                }
            }
            EXPECT_EQ(index.GetDeletedRecords(), c.mDeletes);
        });
        const std::string added = ReadFileText(GetDebugLogPath()).substr(log.size());
        EXPECT_EQ(added.find("starting reindexing") != std::string::npos, c.mRebuilds);
        if (c.mRebuilds) {
            EXPECT_TRUE(WaitForMemoryState([&] {
                return ReadFileText(GetDebugLogPath()).find("has been reindexed successfully", log.size()) !=
                       std::string::npos;
            }));
        }
        ShutdownAllVolumes();
        GetVolumesStopEvent().Reset();
        mVolume = nullptr;
    }
}

}  // namespace
