// The NT layer as the catalog uses it, on a real volume: opens by relative
// path, full path and file index; NTFS name rules (case, collisions);
// renames, deletion and delete-pending; share modes; symbolic links that
// must never lead out of the volume; attributes; folder listings.
#include "Service/catalog/nt_streams.h"
#include "Service/catalog/tests/VolumeFixture.h"
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace {

WString Wide(const std::string& text) { return Utf8ToUtf16(text); }

struct Listing {
    std::vector<std::pair<std::string, DWORD>> mEntries;
    std::size_t mStopAfter = ~std::size_t(0);
};

bool Collect(void* context, const FILE_BOTH_DIR_INFORMATION* entry) {
    auto* listing = static_cast<Listing*>(context);
    listing->mEntries.emplace_back(Utf16ToUtf8(WStringView(entry->FileName, entry->FileNameLength / 2)),
                                   entry->FileAttributes);
    return listing->mEntries.size() < listing->mStopAfter;
}

// ---- Opening -----------------------------------------------------------------

TEST_F(VolumeFixture, OpensRelativeByFullPathAndByIndexTheSameItem) {
    StHandle folder = Create(u"Folder", CREATE_NEW, true);
    ASSERT_TRUE(folder.Valid()) << GetLastError();
    StHandle file = Create(u"Data.bin", CREATE_NEW, false, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, folder.Get());
    ASSERT_TRUE(file.Valid()) << GetLastError();
    WriteAll(file.Get(), "payload");
    const UINT64 index = NTGetFileID(file.Get(), __FILE__, __LINE__);
    ASSERT_NE(index, 0u);

    StHandle relative = Open(u"Folder\\Data.bin");
    StHandle slashes = Open(u"Folder/Data.bin");
    StHandle full = StHandle(NTOpenFileRelative(nullptr, Wide(DiskPath("Folder/Data.bin")), GENERIC_READ, kShareAll,
                                                false, false, false, false, false, __FILE__, __LINE__));
    StHandle longForm = StHandle(NTOpenFileRelative(nullptr, u"\\\\?\\" + Wide(DiskPath("Folder")) + u"\\Data.bin",
                                                    GENERIC_READ, kShareAll, false, false, false, false, false,
                                                    __FILE__, __LINE__));
    StHandle byIndex = StHandle(NTOpenFileByID(mRoot, index, GENERIC_READ | SYNCHRONIZE, kShareAll, false, false,
                                               false, false, __FILE__, __LINE__));
    for (const StHandle* handle : {&relative, &slashes, &full, &longForm, &byIndex}) {
        ASSERT_TRUE(handle->Valid()) << GetLastError();
        EXPECT_EQ(NTGetFileID(handle->Get(), __FILE__, __LINE__), index);
        EXPECT_EQ(ReadAll(handle->Get()), "payload");
    }
    EXPECT_EQ(NTGetFullPathByHandle(byIndex.Get(), u'C', __FILE__, __LINE__), Wide(DiskPath("Folder/Data.bin")));
    EXPECT_TRUE(NTIsDirectory(folder.Get(), __FILE__, __LINE__));
    EXPECT_FALSE(NTIsDirectory(file.Get(), __FILE__, __LINE__));

    // The parent's index from a full path, and the edge cases around it.
    EXPECT_EQ(NTGetParentID(Wide(DiskPath("Folder/Data.bin")), __FILE__, __LINE__),
              NTGetFileID(folder.Get(), __FILE__, __LINE__));
    EXPECT_EQ(NTGetParentID(u"no-separator", __FILE__, __LINE__), ~0ULL);
}

TEST_F(VolumeFixture, NamesMatchIgnoringCaseButKeepTheirCase) {
    {
        StHandle file = Create(u"README.txt");
        ASSERT_TRUE(file.Valid());
        WriteAll(file.Get(), "read me");
    }
    Create(u"Sub", CREATE_NEW, true);
    Create(u"Sub\\Inner.TXT");

    StHandle other = Open(u"readme.TXT");
    ASSERT_TRUE(other.Valid()) << GetLastError();
    EXPECT_EQ(ReadAll(other.Get()), "read me");
    EXPECT_TRUE(Open(u"SUB\\inner.txt").Valid()) << GetLastError();

    struct Case {
        const char16_t* mName;
        DWORD mDisposition;
        bool mDirectory;
        DWORD mError;  // 0: succeeds
    };
    const Case cases[] = {
        {u"README.txt", CREATE_NEW, false, ERROR_ALREADY_EXISTS},
        {u"readme.TXT", CREATE_NEW, false, ERROR_ALREADY_EXISTS},
        {u"ReadMe.Txt", CREATE_NEW, true, ERROR_ALREADY_EXISTS},
        {u"sub", CREATE_NEW, true, ERROR_ALREADY_EXISTS},
        {u"sub\\INNER.txt", CREATE_NEW, false, ERROR_ALREADY_EXISTS},
        {u"README.TXT", OPEN_ALWAYS, false, 0},
        {u"missing.txt", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {u"missing.txt", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {u"nowhere\\x.txt", CREATE_NEW, false, ERROR_PATH_NOT_FOUND},
        {u"bad|name", CREATE_NEW, false, 0},  // what a Linux name holds, a new name may
        {u"a\\..\\README.txt", OPEN_EXISTING, false, ERROR_INVALID_NAME},
        {u"x.txt", 0, false, ERROR_INVALID_PARAMETER},
        {u"x.txt", 9, false, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.mName));
        StHandle handle = Create(c.mName, c.mDisposition, c.mDirectory);
        if (c.mError == 0) {
            EXPECT_TRUE(handle.Valid()) << GetLastError();
        } else {
            EXPECT_FALSE(handle.Valid());
            EXPECT_EQ(GetLastError(), c.mError);
        }
    }
    // Nothing above made a second entry or the missing file.
    EXPECT_EQ(ListFolder(mVolumePath), (std::vector<std::string>{"README.txt", "Sub", "bad|name"}));
}

TEST_F(VolumeFixture, OverwriteReplacesDataAndStreamsButKeepsTheItem) {
    StHandle file = Create(u"doc");
    WriteAll(file.Get(), "old contents");
    StHandle stream = Create(u"doc:AFP_AfpInfo", OPEN_ALWAYS);
    ASSERT_TRUE(stream.Valid()) << GetLastError();
    WriteAll(stream.Get(), "info");
    stream.Close();
    const UINT64 index = NTGetFileID(file.Get(), __FILE__, __LINE__);
    file.Close();

    StHandle again = Create(u"DOC", TRUNCATE_EXISTING);
    ASSERT_TRUE(again.Valid()) << GetLastError();
    EXPECT_EQ(NTGetFileID(again.Get(), __FILE__, __LINE__), index);
    EXPECT_EQ(ReadAll(again.Get()), "");
    EXPECT_FALSE(Open(u"doc:AFP_AfpInfo").Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- Renames and the file index ------------------------------------------------

TEST_F(VolumeFixture, RenameKeepsTheIndexAndNeverReplaces) {
    StHandle a = Create(u"a.txt");
    Create(u"B.txt");
    StHandle target = Create(u"Target", CREATE_NEW, true);
    const UINT64 index = NTGetFileID(a.Get(), __FILE__, __LINE__);

    EXPECT_FALSE(NTRenameFileRelative(a.Get(), nullptr, u"B.txt", __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(NTRenameFileRelative(a.Get(), nullptr, u"b.TXT", __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(NTRenameFileRelative(a.Get(), nullptr, WString(522, u'x'), __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_FALSE(NTRenameFileRelative(a.Get(), nullptr, u"bad:name", __FILE__, __LINE__));

    // A change of case only is a rename of the item onto itself.
    ASSERT_TRUE(NTRenameFileRelative(a.Get(), nullptr, u"A.TXT", __FILE__, __LINE__)) << GetLastError();
    EXPECT_EQ(ListFolder(mVolumePath), (std::vector<std::string>{"A.TXT", "B.txt", "Target"}));

    ASSERT_TRUE(NTRenameFileRelative(a.Get(), target.Get(), u"moved.txt", __FILE__, __LINE__)) << GetLastError();
    EXPECT_EQ(ListFolder(mVolumePath + "/Target"), (std::vector<std::string>{"moved.txt"}));
    EXPECT_EQ(NTGetFileID(a.Get(), __FILE__, __LINE__), index);
    StHandle byIndex(NTOpenFileByID(mRoot, index, GENERIC_READ, kShareAll, false, false, false, false, __FILE__, __LINE__));
    ASSERT_TRUE(byIndex.Valid()) << GetLastError();
    EXPECT_EQ(NTGetFullPathByHandle(byIndex.Get(), 0, __FILE__, __LINE__), Wide(DiskPath("Target/moved.txt")));
    // The moved name is found case-insensitively in its new folder at once.
    EXPECT_TRUE(Open(u"target\\MOVED.txt").Valid());
}

TEST_F(VolumeFixture, IndexOfADeletedItemIsNeverFoundAgain) {
    UINT64 oldIndex;
    {
        StHandle file = Create(u"again.txt");
        oldIndex = NTGetFileID(file.Get(), __FILE__, __LINE__);
    }
    ASSERT_TRUE(NTDeleteFileRelative(mRoot, u"again.txt", __FILE__, __LINE__)) << GetLastError();
    StHandle recreated = Create(u"again.txt");
    ASSERT_TRUE(recreated.Valid());
    EXPECT_NE(NTGetFileID(recreated.Get(), __FILE__, __LINE__), oldIndex);

    const UINT64 stale[] = {oldIndex, 0x7FFFFFFF00000001ULL, 0};
    for (UINT64 index : stale) {
        StHandle byIndex(NTOpenFileByID(mRoot, index, 0, kShareAll, false, false, false, false, __FILE__, __LINE__));
        EXPECT_FALSE(byIndex.Valid());
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(VolumeFixture, OpenByIndexStaysInsideTheVolume) {
    // An item of the same file system outside the volume has an index too.
    WriteFileText(*mTemp / "outside.txt", "secret");
    HANDLE outsideRoot = NTOpenFileRelative(nullptr, Wide(mTemp->Path()), FILE_LIST_DIRECTORY, kShareAll, false,
                                            false, false, false, false, __FILE__, __LINE__);
    ASSERT_NE(outsideRoot, INVALID_HANDLE_VALUE);
    StHandle outsideHolder(outsideRoot);
    StHandle outside = Open(u"outside.txt", GENERIC_READ, kShareAll, outsideRoot);
    const UINT64 outsideIndex = NTGetFileID(outside.Get(), __FILE__, __LINE__);
    ASSERT_NE(outsideIndex, 0u);

    StHandle escaped(NTOpenFileByID(mRoot, outsideIndex, GENERIC_READ, kShareAll, false, false, false, false, __FILE__,
                                    __LINE__));
    EXPECT_FALSE(escaped.Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The folder holding the volume is outside it as well.
    StHandle parent(NTOpenFileByID(mRoot, NTGetFileID(outsideRoot, __FILE__, __LINE__), GENERIC_READ, kShareAll, false,
                                   false, false, false, __FILE__, __LINE__));
    EXPECT_FALSE(parent.Valid());
}

// Files name the folder they lie in, and the layer keeps such folders open
// between opens: what the folder holds and where it lies are still checked
// at every open.
TEST_F(VolumeFixture, OpenByIndexChecksAKeptFolderAtEveryOpen) {
    ASSERT_TRUE(Create(u"Folder", CREATE_NEW, true).Valid());
    auto indexOf = [&](const char16_t* path) {
        StHandle handle = Open(path);
        return handle.Valid() ? NTGetFileID(handle.Get(), __FILE__, __LINE__) : 0;
    };
    auto openByIndex = [&](UINT64 index) {
        return StHandle(NTOpenFileByID(mRoot, index, GENERIC_READ | SYNCHRONIZE, kShareAll, false, false, false, false,
                                       __FILE__, __LINE__));
    };
    for (const char16_t* name : {u"Folder\\a.txt", u"Folder\\b.txt", u"Folder\\c.txt"}) {
        StHandle file = Create(name, CREATE_NEW, false, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
        ASSERT_TRUE(file.Valid());
        WriteAll(file.Get(), "old");
    }
    const UINT64 a = indexOf(u"Folder\\a.txt");
    const UINT64 b = indexOf(u"Folder\\b.txt");
    const UINT64 c = indexOf(u"Folder\\c.txt");
    const UINT64 folder = indexOf(u"Folder");
    ASSERT_TRUE(openByIndex(a).Valid());  // the folder is kept from here on
    ASSERT_TRUE(openByIndex(folder).Valid());

    // Another file put in a.txt's place is not served for a.txt's index.
    WriteFileText(DiskPath("Folder/new.tmp"), "new");
    std::filesystem::rename(DiskPath("Folder/new.tmp"), DiskPath("Folder/a.txt"));
    StHandle replaced = openByIndex(a);
    EXPECT_FALSE(replaced.Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    StHandle newcomer = openByIndex(indexOf(u"Folder\\a.txt"));
    ASSERT_TRUE(newcomer.Valid());
    EXPECT_EQ(ReadAll(newcomer.Get()), "new");

    // A file moved out of the kept folder is found where it went.
    std::filesystem::rename(DiskPath("Folder/c.txt"), DiskPath("c.txt"));
    StHandle movedFile = openByIndex(c);
    ASSERT_TRUE(movedFile.Valid());
    EXPECT_EQ(NTGetFullPathByHandle(movedFile.Get(), u'C', __FILE__, __LINE__), Wide(DiskPath("c.txt")));

    // The kept folder moved out of the volume takes its files out with it.
    // Neither another folder under its old name nor a link there to where
    // it went brings it back.
    ASSERT_TRUE(openByIndex(b).Valid());  // kept, and known inside, from here on
    ASSERT_TRUE(openByIndex(folder).Valid());
    std::filesystem::rename(DiskPath("Folder"), *mTemp / "moved-out");
    const std::vector<std::function<void()>> inItsPlace = {
        [] {},
        [&] { std::filesystem::create_directory(DiskPath("Folder")); },
        [&] { std::filesystem::create_directory_symlink(*mTemp / "moved-out", DiskPath("Folder")); },
    };
    for (const auto& put : inItsPlace) {
        put();
        for (UINT64 index : {b, folder}) {
            StHandle outside = openByIndex(index);
            EXPECT_FALSE(outside.Valid());
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        }
        std::filesystem::remove(DiskPath("Folder"));
    }
    // And back in under another name, they are inside again.
    std::filesystem::rename(*mTemp / "moved-out", DiskPath("Back"));
    {
        StHandle back = openByIndex(b);
        ASSERT_TRUE(back.Valid()) << GetLastError();
        EXPECT_EQ(NTGetFullPathByHandle(back.Get(), u'C', __FILE__, __LINE__), Wide(DiskPath("Back/b.txt")));
        EXPECT_EQ(ReadAll(back.Get()), "old");
        StHandle backFolder = openByIndex(folder);
        ASSERT_TRUE(backFolder.Valid());
        EXPECT_EQ(NTGetFullPathByHandle(backFolder.Get(), u'C', __FILE__, __LINE__), Wide(DiskPath("Back")));
    }
    // Deleted, the kept folder is found no more.
    std::filesystem::remove_all(DiskPath("Back"));
    StHandle deleted = openByIndex(folder);
    EXPECT_FALSE(deleted.Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The kernel marks an unlinked name with " (deleted)": a name that really
// ends so is the item's path, an unlinked link's name never is.
TEST_F(VolumeFixture, FullPathByHandleTellsRealNamesFromUnlinkedOnes) {
    StHandle marked = Create(u"report (deleted)");
    ASSERT_TRUE(marked.Valid());
    EXPECT_EQ(NTGetFullPathByHandle(marked.Get(), u'C', __FILE__, __LINE__), Wide(DiskPath("report (deleted)")));

    ASSERT_TRUE(Create(u"a.txt").Valid());
    std::filesystem::create_hard_link(DiskPath("a.txt"), DiskPath("b.txt"));
    StHandle second = Open(u"b.txt");
    ASSERT_TRUE(second.Valid());
    std::filesystem::remove(DiskPath("b.txt"));
    EXPECT_EQ(NTGetFullPathByHandle(second.Get(), u'C', __FILE__, __LINE__), Wide(DiskPath("a.txt")));
}

// The folders and the stream depot a volume keeps open are shared by every
// thread that opens by index; one folder goes out of the volume and back
// meanwhile. An open either fails or gives the item the index names.
class ConcurrentOpensByIndex : public VolumeFixture {};

TEST_F(ConcurrentOpensByIndex, ShareTheKeptFoldersAndDepot) {
    struct File {
        std::string mPath;
        UINT64 mIndex = 0;
    };
    std::vector<File> files;
    for (const char* folder : {"One", "Two", "Three"}) {
        ASSERT_TRUE(Create(Wide(folder), CREATE_NEW, true).Valid());
        for (int i = 0; i < 4; ++i) {
            const std::string path = std::string(folder) + "\\f" + std::to_string(i);
            StHandle file = Create(Wide(path), CREATE_NEW, false, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
            ASSERT_TRUE(file.Valid());
            WriteAll(file.Get(), path);
            files.push_back({path, NTGetFileID(file.Get(), __FILE__, __LINE__)});
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> served{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < 4; ++t) {
        openers.emplace_back([&, t] {
            for (int round = 0; round < 150; ++round) {
                const File& file = files[static_cast<std::size_t>(round + t) % files.size()];
                StHandle handle(NTOpenFileByID(mRoot, file.mIndex, GENERIC_READ | SYNCHRONIZE, kShareAll, false, false,
                                               false, false, __FILE__, __LINE__));
                if (!handle.Valid()) {
                    continue;  // "Two" was out of the volume
                }
                UINT64 data = 0, resource = 0;
                bool hasData = false, hasResource = false, hasInfo = false;
                if (ReadAll(handle.Get()) != file.mPath ||
                    !NTGetDataAndResourceForkSizes(handle.Get(), &data, &resource, &hasData, &hasResource, &hasInfo) ||
                    data != file.mPath.size()) {
                    ++wrong;
                }
                ++served;
            }
        });
    }
    std::thread mover([&] {
        while (!stop.load()) {
            std::filesystem::rename(DiskPath("Two"), *mTemp / "away");
            std::filesystem::rename(*mTemp / "away", DiskPath("Two"));
        }
    });
    for (auto& opener : openers) {
        opener.join();
    }
    stop = true;
    mover.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(served.load(), 0);
}

TEST_F(VolumeFixture, OpenByIndexRefusesAFolderBesideTheRootWhoseNameBeginsWithTheRoots) {
    // "vol2" spells the root's path followed by more letters: beside the
    // volume, not in it.
    std::filesystem::create_directories(*mTemp / "vol2/inner");
    WriteFileText(*mTemp / "vol2/inner/secret.txt", "secret");
    std::filesystem::create_directories(DiskPath("inner"));
    WriteFileText(DiskPath("inner/mine.txt"), "mine");
    HANDLE besideRoot = NTOpenFileRelative(nullptr, Wide(*mTemp / "vol2"), FILE_LIST_DIRECTORY, kShareAll, false,
                                           false, false, false, false, __FILE__, __LINE__);
    ASSERT_NE(besideRoot, INVALID_HANDLE_VALUE);
    StHandle besideHolder(besideRoot);
    for (const char16_t* path : {u"inner", u"inner\\secret.txt"}) {
        StHandle beside = Open(path, GENERIC_READ, kShareAll, besideRoot);
        ASSERT_TRUE(beside.Valid()) << Utf16ToUtf8(path);
        StHandle escaped(NTOpenFileByID(mRoot, NTGetFileID(beside.Get(), __FILE__, __LINE__), GENERIC_READ, kShareAll,
                                        false, false, false, false, __FILE__, __LINE__));
        EXPECT_FALSE(escaped.Valid()) << Utf16ToUtf8(path);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    for (const char16_t* path : {u"inner", u"inner\\mine.txt"}) {
        StHandle mine = Open(path);
        ASSERT_TRUE(mine.Valid());
        StHandle byIndex(NTOpenFileByID(mRoot, NTGetFileID(mine.Get(), __FILE__, __LINE__), GENERIC_READ, kShareAll,
                                        false, false, false, false, __FILE__, __LINE__));
        EXPECT_TRUE(byIndex.Valid()) << Utf16ToUtf8(path);
    }
}

// ---- The folder an open item lies in ----------------------------------------------

TEST_F(VolumeFixture, TheFolderOfAnOpenItemIsKnownWithoutAWalk) {
    ASSERT_TRUE(Create(u"Folder", CREATE_NEW, true).Valid());
    ASSERT_TRUE(Create(u"Folder\\Item.txt").Valid());
    StHandle folder = Open(u"Folder");
    const UINT64 folderIndex = NTGetFileID(folder.Get(), __FILE__, __LINE__);
    ASSERT_NE(folderIndex, 0u);
    // By path and by index alike, for a file and for a folder.
    StHandle byPath = Open(u"Folder\\Item.txt");
    StHandle byIndex(NTOpenFileByID(mRoot, NTGetFileID(byPath.Get(), __FILE__, __LINE__), GENERIC_READ, kShareAll,
                                    false, false, false, false, __FILE__, __LINE__));
    ASSERT_TRUE(byIndex.Valid());
    StHandle inFolder = Open(u"Item.txt", GENERIC_READ | SYNCHRONIZE, kShareAll, folder.Get());
    ASSERT_TRUE(inFolder.Valid());
    EXPECT_EQ(NTGetContainingFolderID(byPath.Get()), folderIndex);
    EXPECT_EQ(NTGetContainingFolderID(byIndex.Get()), folderIndex);
    EXPECT_EQ(NTGetContainingFolderID(inFolder.Get()), folderIndex);
    EXPECT_EQ(NTGetContainingFolderID(folder.Get()), NTGetFileID(mRoot, __FILE__, __LINE__));
    // A folder opened by its index to anchor other opens is found in its
    // own folder only when asked, and then as readily.
    ASSERT_TRUE(Create(u"Folder\\Inner", CREATE_NEW, true).Valid());
    StHandle inner = Open(u"Folder\\Inner");
    StHandle innerByIndex(NTOpenFileByID(mRoot, NTGetFileID(inner.Get(), __FILE__, __LINE__),
                                         FILE_TRAVERSE | SYNCHRONIZE, kShareAll, false, false, false, false, __FILE__,
                                         __LINE__));
    ASSERT_TRUE(innerByIndex.Valid());
    EXPECT_EQ(NTGetContainingFolderID(innerByIndex.Get()), folderIndex);
    bool innerCompanion = true;
    ASSERT_TRUE(NTFolderHoldsPrefixedName(innerByIndex.Get(), u"._", &innerCompanion));
    EXPECT_FALSE(innerCompanion);

    // The companion's name is matched ignoring case, and one made by
    // another program a moment after the folder's names were read is seen.
    bool holds = true;
    ASSERT_TRUE(NTFolderHoldsPrefixedName(byIndex.Get(), u"._", &holds));
    EXPECT_FALSE(holds);
    WriteFileText(DiskPath("Folder/._ITEM.TXT"), "companion");
    ASSERT_TRUE(NTFolderHoldsPrefixedName(byIndex.Get(), u"._", &holds));
    EXPECT_TRUE(holds);
    // Both questions at once give the same answers; a folder has no
    // companion to ask about.
    bool both = false;
    bool answered = false;
    EXPECT_EQ(NTGetContainingFolderIDAndPrefixedName(byIndex.Get(), u"._", &both, &answered), folderIndex);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(both);
    EXPECT_EQ(NTGetContainingFolderIDAndPrefixedName(innerByIndex.Get(), u"._", &both, &answered), folderIndex);
    EXPECT_FALSE(answered);
    std::filesystem::remove(DiskPath("Folder/._ITEM.TXT"));
    EXPECT_EQ(NTGetContainingFolderIDAndPrefixedName(byIndex.Get(), u"._", &both, &answered), folderIndex);
    EXPECT_TRUE(answered);
    EXPECT_FALSE(both);
    ASSERT_TRUE(NTFolderHoldsPrefixedName(byPath.Get(), u"._", &holds));
    EXPECT_FALSE(holds);

    // Moved by another program: no answer, so callers take their slower way.
    std::filesystem::rename(DiskPath("Folder/Item.txt"), DiskPath("Item.txt"));
    EXPECT_EQ(NTGetContainingFolderID(byPath.Get()), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(NTFolderHoldsPrefixedName(byPath.Get(), u"._", &holds));
    EXPECT_EQ(NTGetContainingFolderIDAndPrefixedName(byPath.Get(), u"._", &both, &answered), 0u);
    EXPECT_FALSE(answered);
    // The root has no folder in the volume; a stream handle is no item.
    EXPECT_EQ(NTGetContainingFolderID(mRoot), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    StHandle stream = Create(u"Item.txt:AFP_AfpInfo", OPEN_ALWAYS);
    ASSERT_TRUE(stream.Valid());
    EXPECT_EQ(NTGetContainingFolderID(stream.Get()), 0u);
}

// ---- Deletion -------------------------------------------------------------------

// The plain disposition keeps NTFS's rule: the item goes with its last
// handle.
TEST_F(VolumeFixture, DeleteWithAHandleOpenIsPendingUntilTheLastClose) {
    StHandle holder = Create(u"busy.txt");
    ASSERT_TRUE(holder.Valid());
    {
        StHandle deleter = Open(u"BUSY.TXT", DELETE | SYNCHRONIZE);
        ASSERT_TRUE(deleter.Valid());
        FILE_DISPOSITION_INFORMATION disposition{1};
        IO_STATUS_BLOCK io;
        ASSERT_EQ(NtSetInformationFile(deleter.Get(), &io, &disposition, sizeof disposition,
                                       FileDispositionInformation),
                  STATUS_SUCCESS);
    }

    EXPECT_TRUE(std::filesystem::exists(DiskPath("busy.txt")));
    EXPECT_FALSE(Open(u"busy.txt").Valid());
    EXPECT_EQ(GetLastError(), ERROR_DELETE_PENDING);
    EXPECT_FALSE(Create(u"busy.txt", OPEN_ALWAYS).Valid());
    EXPECT_EQ(GetLastError(), ERROR_DELETE_PENDING);

    holder.Close();
    EXPECT_FALSE(std::filesystem::exists(DiskPath("busy.txt")));
    EXPECT_FALSE(Open(u"busy.txt").Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(Create(u"busy.txt").Valid());  // the name is free again
}

// The server's deletes take the name at once, whatever other handles are
// open (a look-up of another thread, a listing under way): the folder can
// be deleted next, and the handles left open keep working on the removed
// item.
TEST_F(VolumeFixture, TheServersDeleteTakesTheNameWhileOtherHandlesStayOpen) {
    Create(u"Full", CREATE_NEW, true);
    StHandle listing = Open(u"Full", FILE_LIST_DIRECTORY | SYNCHRONIZE);
    StHandle holder = Create(u"Full\\busy.txt");
    ASSERT_TRUE(listing.Valid() && holder.Valid());
    WriteAll(holder.Get(), "kept");

    ASSERT_TRUE(NTDeleteFileRelative(mRoot, u"Full\\BUSY.TXT", __FILE__, __LINE__)) << GetLastError();
    EXPECT_FALSE(std::filesystem::exists(DiskPath("Full/busy.txt")));
    EXPECT_FALSE(Open(u"Full\\busy.txt").Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadAll(holder.Get()), "kept");
    ASSERT_TRUE(NTDeleteFileRelative(mRoot, u"Full", __FILE__, __LINE__)) << GetLastError();
    EXPECT_FALSE(std::filesystem::exists(DiskPath("Full")));

    // The names are free again; the last closes remove nothing new.
    EXPECT_TRUE(Create(u"Full", CREATE_NEW, true).Valid());
    EXPECT_TRUE(Create(u"Full\\busy.txt").Valid());
    holder.Close();
    listing.Close();
    EXPECT_TRUE(std::filesystem::exists(DiskPath("Full/busy.txt")));

    // Marked through a handle: the name goes when that handle closes, even
    // with another still open; until then the item is being deleted.
    StHandle marked = Open(u"Full\\busy.txt", DELETE | SYNCHRONIZE);
    StHandle other = Open(u"Full\\busy.txt");
    ASSERT_TRUE(marked.Valid() && other.Valid());
    ASSERT_TRUE(NTDeleteFile(marked.Get(), __FILE__, __LINE__)) << GetLastError();
    EXPECT_FALSE(Open(u"Full\\busy.txt").Valid());
    EXPECT_EQ(GetLastError(), ERROR_DELETE_PENDING);
    marked.Close();
    EXPECT_FALSE(std::filesystem::exists(DiskPath("Full/busy.txt")));
    EXPECT_TRUE(NTDeleteFileRelative(mRoot, u"Full", __FILE__, __LINE__)) << GetLastError();
}

TEST_F(VolumeFixture, DeleteRules) {
    Create(u"Full", CREATE_NEW, true);
    Create(u"Full\\child");
    EXPECT_FALSE(NTDeleteFileRelative(mRoot, u"Full", __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);

    // A read-only item is tried six times, 10 ms apart, then refused.
    Create(u"locked.txt");
    {
        StHandle locked = Open(u"locked.txt", FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
        ASSERT_TRUE(NTSetFileReadOnly(locked.Get(), true, __FILE__, __LINE__));
    }
    static std::vector<DWORD> sSleeps;
    sSleeps.clear();
    NTNativeAPI::sSleep = [](DWORD ms) { sSleeps.push_back(ms); };
    EXPECT_FALSE(NTDeleteFileRelative(mRoot, u"locked.txt", __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    NTNativeAPI::sSleep = &::Sleep;
    EXPECT_EQ(sSleeps, std::vector<DWORD>(5, 10));
    EXPECT_TRUE(std::filesystem::exists(DiskPath("locked.txt")));

    // Deleting the volume root is refused.
    EXPECT_FALSE(NTDeleteFile(mRoot, __FILE__, __LINE__));
}

// ---- Share modes ----------------------------------------------------------------

TEST_F(VolumeFixture, ShareModesBetweenTwoOpens) {
    Create(u"shared.txt");
    struct Case {
        ACCESS_MASK mFirstAccess;
        DWORD mFirstShare;
        ACCESS_MASK mSecondAccess;
        DWORD mSecondShare;
        bool mConflict;
    };
    const ACCESS_MASK R = GENERIC_READ, W = GENERIC_WRITE, A = FILE_READ_ATTRIBUTES;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    const Case cases[] = {
        {R, SR, R, SR, false},
        {R, SR, W, SR | SW, true},       // the first does not share writing
        {R, SR | SW, W, SW, true},       // the second does not share the first's reading
        {R, SR | SW, W, SR | SW, false},
        {W, 0, A, 0, false},             // attributes alone never conflict
        {A, 0, W, 0, false},
        {R, SR, DELETE, SR | SW | SD, true},
        {R, SR | SD, DELETE, SR, false},
        {DELETE, SR | SW | SD, R, SR, true},  // the second does not share the first's delete
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mFirstAccess << "/" << c.mFirstShare << " then "
                                        << c.mSecondAccess << "/" << c.mSecondShare);
        StHandle first = Open(u"shared.txt", c.mFirstAccess, c.mFirstShare);
        ASSERT_TRUE(first.Valid()) << GetLastError();
        StHandle second = Open(u"SHARED.txt", c.mSecondAccess, c.mSecondShare);
        EXPECT_EQ(second.Valid(), !c.mConflict);
        if (c.mConflict) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
    }
    // A delete meets the sharing of the open handles.
    StHandle reader = Open(u"shared.txt", GENERIC_READ, FILE_SHARE_READ);
    EXPECT_FALSE(NTDeleteFileRelative(mRoot, u"shared.txt", __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
}

// ---- Links and paths that try to leave the volume ---------------------------------

TEST_F(VolumeFixture, SymbolicLinksAreNeverFollowed) {
    std::filesystem::create_directory_symlink("/etc", DiskPath("etc"));
    std::filesystem::create_symlink("/etc/hostname", DiskPath("host"));
    std::filesystem::create_directory_symlink("..", DiskPath("up"));
    WriteFileText(*mTemp / "outside.txt", "secret");
    // A link in the middle of a longer path, to a folder that has the rest
    // (relative, so that only the refusal to follow links stops it).
    WriteFileText(*mTemp / "elsewhere/sub/file", "secret");
    std::filesystem::create_directory_symlink("../elsewhere", DiskPath("lnk"));

    const std::pair<const char16_t*, DWORD> refused[] = {
        {u"etc\\passwd", ERROR_PATH_NOT_FOUND},
        {u"lnk\\sub\\file", ERROR_PATH_NOT_FOUND},
        {u"up\\outside.txt", ERROR_PATH_NOT_FOUND},
        {u"..\\outside.txt", ERROR_INVALID_NAME},
        {u"ETC\\hostname", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& [path, error] : refused) {
        SCOPED_TRACE(Utf16ToUtf8(path));
        EXPECT_FALSE(Open(path).Valid());
        EXPECT_EQ(GetLastError(), error);
        EXPECT_FALSE(Create(WString(path) + u"-new").Valid());
    }
    // Full paths inside the volume follow the same rules.
    EXPECT_EQ(NTOpenFileRelative(nullptr, Wide(DiskPath("etc/passwd")), GENERIC_READ, kShareAll, false, false, false,
                                 false, false, __FILE__, __LINE__),
              INVALID_HANDLE_VALUE);

    // The link itself opens as a reparse point, with no data behind it.
    StHandle link = Open(u"host", FILE_READ_ATTRIBUTES);
    ASSERT_TRUE(link.Valid()) << GetLastError();
    DWORD attributes = 0;
    ASSERT_TRUE(NTGetFileAttributes(link.Get(), &attributes, __FILE__, __LINE__));
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_FALSE(Open(u"host", GENERIC_READ).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Listing listing;
    NTEnumerateDirectory(mRoot, &Collect, &listing, __FILE__, __LINE__);
    EXPECT_EQ(listing.mEntries.size(), 4u);
    for (const auto& [name, entryAttributes] : listing.mEntries) {
        EXPECT_EQ(entryAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
                  FILE_ATTRIBUTE_REPARSE_POINT)
            << name;
    }

    SetRetryOpeningReparsePoints(false);
    EXPECT_FALSE(Open(u"host").Valid());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(NTDeleteFileRelative(mRoot, u"etc", __FILE__, __LINE__));
    EXPECT_TRUE(std::filesystem::is_symlink(DiskPath("etc")));
    EXPECT_TRUE(std::filesystem::exists("/etc/hostname"));
}

// ---- Attributes and times ------------------------------------------------------------

TEST_F(VolumeFixture, ReadOnlyAndHiddenAttributes) {
    StHandle file = Create(u"plain.txt");
    DWORD attributes = 1234;
    ASSERT_TRUE(NTSetFileAttributes(file.Get(), FILE_ATTRIBUTE_NORMAL, __FILE__, __LINE__));
    ASSERT_TRUE(NTGetFileAttributes(file.Get(), &attributes, __FILE__, __LINE__));
    EXPECT_EQ(attributes, 0u);  // NORMAL reads as 0

    ASSERT_TRUE(NTSetFileReadOnly(file.Get(), true, __FILE__, __LINE__));
    ASSERT_TRUE(NTGetAttributesAndFileTimes(file.Get(), &attributes, nullptr, nullptr, nullptr, nullptr, __FILE__, __LINE__));
    EXPECT_EQ(attributes, FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(Open(u"plain.txt", GENERIC_WRITE).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(NTSetFileReadOnly(file.Get(), false, __FILE__, __LINE__));
    ASSERT_TRUE(NTGetAttributesAndFileTimes(file.Get(), &attributes, nullptr, nullptr, nullptr, nullptr, __FILE__, __LINE__));
    EXPECT_EQ(attributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(Open(u"plain.txt", GENERIC_WRITE).Valid());

    StHandle hidden = Create(u"Hidden", CREATE_NEW, true, GENERIC_READ, nullptr, true);
    ASSERT_TRUE(NTGetFileAttributes(hidden.Get(), &attributes, __FILE__, __LINE__));
    EXPECT_EQ(attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    bool readOnly = true;
    ASSERT_TRUE(NTGetFileReadOnly(hidden.Get(), &readOnly, __FILE__, __LINE__));
    EXPECT_FALSE(readOnly);
}

TEST_F(VolumeFixture, TimesAreSetOnlyWhereGiven) {
    StHandle file = Create(u"times.txt");
    const UINT64 creation = 130000000000000000ULL;   // 2012
    const UINT64 written = 131000000000000000ULL;    // 2016
    ASSERT_TRUE(NTSetFileTimes(file.Get(), &creation, nullptr, &written, nullptr, __FILE__, __LINE__));
    UINT64 c = 0, a = 0, w = 0;
    ASSERT_TRUE(NTNativeAPI::GetFileTimes(file.Get(), &c, &a, &w, nullptr, __FILE__, __LINE__));
    EXPECT_EQ(c, creation);
    EXPECT_EQ(w, written);
    EXPECT_GT(a, written);  // the access time was left alone (now)
    const auto onDisk = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(DiskPath("times.txt")));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(onDisk.time_since_epoch()).count(),
              static_cast<long long>(written / 10000000ULL - 11644473600ULL));
}

// The attributes and the creation time share one stored record per item:
// two threads changing one each at the same moment (a client's attributes,
// another's times) must both be kept.
TEST_F(VolumeFixture, ChangesOfOneItemMadeAtOnceAreBothKept) {
    const UINT64 creation = 130000000000000000ULL;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const std::u16string name = u"item" + Utf8ToUtf16(std::to_string(round));
        StHandle attributesHandle = Create(name);
        StHandle timesHandle = Open(name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE);
        ASSERT_TRUE(attributesHandle.Valid() && timesHandle.Valid());
        std::atomic<int> ready{0};
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
        };
        std::thread attributes([&] {
            together();
            EXPECT_TRUE(NTSetFileAttributes(attributesHandle.Get(), FILE_ATTRIBUTE_READONLY, __FILE__, __LINE__));
        });
        together();
        EXPECT_TRUE(NTSetFileTimes(timesHandle.Get(), &creation, nullptr, nullptr, nullptr, __FILE__, __LINE__));
        attributes.join();

        DWORD found = 0;
        UINT64 c = 0;
        ASSERT_TRUE(NTGetAttributesAndFileTimes(timesHandle.Get(), &found, &c, nullptr, nullptr, nullptr, __FILE__,
                                                __LINE__));
        EXPECT_EQ(found & FILE_ATTRIBUTE_READONLY, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(c, creation);
    }
}

TEST_F(VolumeFixture, FileSizeFollowsTheForceFlagAndSetting) {
    StHandle file = Create(u"sized.bin");
    WriteAll(file.Get(), std::string(100, 'x'));
    UINT64 size = 0;
    ASSERT_TRUE(NTSetFileSize(file.Get(), 10, false, __FILE__, __LINE__));
    ASSERT_TRUE(NTGetFileSize(file.Get(), &size, __FILE__, __LINE__));
    EXPECT_EQ(size, 100u);
    ASSERT_TRUE(NTSetFileSize(file.Get(), 10, true, __FILE__, __LINE__));
    ASSERT_TRUE(NTGetFileSize(file.Get(), &size, __FILE__, __LINE__));
    EXPECT_EQ(size, 10u);
    SetSetEOFOnResize(true);
    EXPECT_TRUE(NTSetFileSize(file.Get(), 4096, false, __FILE__, __LINE__));
    SetSetEOFOnResize(false);
    ASSERT_TRUE(NTGetFileSize(file.Get(), &size, __FILE__, __LINE__));
    EXPECT_EQ(size, 4096u);
    // The file pointer is where it was.
    LONGLONG position = -1;
    ASSERT_TRUE(SetFilePointerEx(file.Get(), 0, &position, FILE_CURRENT));
    EXPECT_EQ(position, 100);
}

// ---- Folders -----------------------------------------------------------------------------

// The volume's size as the file system reports it, and a disk, not a CD-ROM.
TEST_F(VolumeFixture, VolumeSizeAndDeviceType) {
    UINT64 total = 0;
    UINT64 available = 0;
    DWORD sectorsPerUnit = 0;
    DWORD bytesPerSector = 0;
    ASSERT_TRUE(NTGetVolumeFreeSpace(mRoot, &total, &available, &sectorsPerUnit, &bytesPerSector, __FILE__, __LINE__));
    EXPECT_EQ(total * sectorsPerUnit * bytesPerSector, std::filesystem::space(mVolumePath).capacity);
    EXPECT_LE(available, total);
    EXPECT_FALSE(NTIsVolumeOnCDROM(mRoot, __FILE__, __LINE__));
}

TEST_F(VolumeFixture, ListsAndCountsFolders) {
    StHandle empty = Create(u"Empty", CREATE_NEW, true, GENERIC_READ | SYNCHRONIZE);
    DWORD count = 99;
    ASSERT_TRUE(NTCountOffspring(empty.Get(), &count, __FILE__, __LINE__));
    EXPECT_EQ(count, 0u);

    StHandle big = Create(u"Big", CREATE_NEW, true, GENERIC_READ | SYNCHRONIZE);
    std::set<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        // Long names so that the listing takes several buffers.
        const std::string name = "entry-" + std::to_string(i) + std::string(60, 'n') + "-\xC3\xA9t\xC3\xA9";
        ASSERT_TRUE(Create(Wide(name), CREATE_NEW, i % 10 == 0, GENERIC_READ, big.Get(), i % 7 == 0).Valid());
        expected.insert(name);
    }
    ASSERT_TRUE(NTCountOffspring(big.Get(), &count, __FILE__, __LINE__));
    EXPECT_EQ(count, 300u);

    Listing listing;
    ASSERT_TRUE(NTEnumerateDirectory(big.Get(), &Collect, &listing, __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    std::set<std::string> seen;
    for (const auto& [name, attributes] : listing.mEntries) {
        seen.insert(name);
        const int i = std::stoi(name.substr(6));
        EXPECT_EQ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, i % 10 == 0) << name;
        EXPECT_EQ((attributes & FILE_ATTRIBUTE_HIDDEN) != 0, i % 7 == 0) << name;
    }
    EXPECT_EQ(seen, expected);

    Listing stopped;
    stopped.mStopAfter = 5;
    EXPECT_FALSE(NTEnumerateDirectory(big.Get(), &Collect, &stopped, __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(stopped.mEntries.size(), 5u);

    // A handle opened without the right to list may not list.
    StHandle noList = Open(u"Big", FILE_READ_ATTRIBUTES);
    Listing none;
    EXPECT_TRUE(NTEnumerateDirectory(noList.Get(), &Collect, &none, __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(NTCountOffspring(noList.Get(), &count, __FILE__, __LINE__));
}

TEST_F(VolumeFixture, TheStreamDepotIsPrivate) {
    // A stream large enough to make the depot exist.
    StHandle file = Create(u"f:AFP_Resource", OPEN_ALWAYS);
    WriteAll(file.Get(), std::string(10000, 'r'));
    ASSERT_TRUE(std::filesystem::exists(DiskPath(".qvnt-streams")));

    Listing listing;
    NTEnumerateDirectory(mRoot, &Collect, &listing, __FILE__, __LINE__);
    ASSERT_EQ(listing.mEntries.size(), 1u);
    EXPECT_EQ(listing.mEntries[0].first, "f");
    for (const char16_t* path : {u".qvnt-streams", u".QVNT-Streams", u".qvnt-streams\\00"}) {
        EXPECT_FALSE(Open(path).Valid());
    }
    EXPECT_FALSE(Create(u".qvnt-streams", CREATE_NEW, true).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// ---- Paths ---------------------------------------------------------------------------------

// "Share" and "Shared", each holding doc.txt: two folders whose names
// begin alike.
class SharePaths : public VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        Create(u"Share", CREATE_NEW, true);
        Create(u"Shared", CREATE_NEW, true);
        mInner = Create(u"Share\\doc.txt");
        mSibling = Create(u"Shared\\doc.txt");
        mShare = Wide(DiskPath("Share"));
    }

    void TearDown() override {
        mInner.Close();
        mSibling.Close();
        VolumeFixture::TearDown();
    }

    StHandle mInner;
    StHandle mSibling;
    WString mShare;
};

TEST_F(SharePaths, IsHandleWithinPathComparesWholeFolders) {
    WString full;
    EXPECT_TRUE(NTIsHandleWithinPath(mInner.Get(), mShare, 0, &full, __FILE__, __LINE__));
    EXPECT_EQ(full, Wide(DiskPath("Share/doc.txt")));
    EXPECT_TRUE(NTIsHandleWithinPath(mInner.Get(), mShare + u"/", 0, nullptr, __FILE__, __LINE__));
    EXPECT_TRUE(NTIsHandleWithinPath(mInner.Get(), Wide(DiskPath("Share/doc.txt")), 0, nullptr, __FILE__, __LINE__));
    EXPECT_FALSE(NTIsHandleWithinPath(mSibling.Get(), mShare, 0, nullptr, __FILE__, __LINE__));
    EXPECT_FALSE(NTIsHandleWithinPath(mInner.Get(), Wide(DiskPath("share")), 0, nullptr, __FILE__, __LINE__));
}

// A handle just opened by index is placed by the path its open found the
// item under; one opened by name, or the root, by its present path.
TEST_F(SharePaths, ANewHandleIsPlacedByThePathItsOpenFound) {
    auto byIndex = [&](HANDLE handle) {
        return StHandle(NTOpenFileByID(mRoot, NTGetFileID(handle, __FILE__, __LINE__), GENERIC_READ | SYNCHRONIZE,
                                       kShareAll, false, false, false, false, __FILE__, __LINE__));
    };
    StHandle file = byIndex(mInner.Get());
    StHandle other = byIndex(mSibling.Get());
    StHandle folder = Open(u"Share");
    StHandle folderByIndex = byIndex(folder.Get());
    ASSERT_TRUE(file.Valid() && other.Valid() && folderByIndex.Valid()) << GetLastError();
    const struct {
        HANDLE mHandle;
        const char* mPath;
        bool mWithin;
    } cases[] = {
        {file.Get(), "Share/doc.txt", true},  {other.Get(), "Shared/doc.txt", false},
        {folderByIndex.Get(), "Share", true}, {mInner.Get(), "Share/doc.txt", true},
        {mSibling.Get(), "Shared/doc.txt", false},
    };
    for (const auto& c : cases) {
        WString full;
        EXPECT_EQ(NTIsNewHandleWithinPath(c.mHandle, mShare, 0, &full, __FILE__, __LINE__), c.mWithin) << c.mPath;
        EXPECT_EQ(full, Wide(DiskPath(c.mPath)));
    }
    WString rootPath;
    EXPECT_TRUE(NTIsNewHandleWithinPath(mRoot, Wide(DiskPath("")), 0, &rootPath, __FILE__, __LINE__));
}

// Within a fresh-open scope a handle answers its first questions from its
// open; outside it, or once the scope has ended, it reads afresh.
TEST_F(SharePaths, FreshOpensAnswerFromTheOpenOnlyWithinTheirScope) {
    const UINT64 folderIndex = NTGetFileID(Open(u"Share").Get(), __FILE__, __LINE__);
    StHandle moved;
    {
        StFreshOpens fresh;
        StHandle folder(NTOpenFileByID(mRoot, folderIndex, FILE_TRAVERSE | SYNCHRONIZE, kShareAll, false, false,
                                       false, false, __FILE__, __LINE__));
        ASSERT_TRUE(folder.Valid()) << GetLastError();
        // A name opened right beneath a fresh folder handle keeps its path,
        // spelt as on disk.
        StHandle file = Open(u"DOC.TXT", GENERIC_READ | SYNCHRONIZE, kShareAll, folder.Get());
        ASSERT_TRUE(file.Valid()) << GetLastError();
        EXPECT_EQ(NTNativeAPI::GetNewHandlePath(file.Get(), 0, __FILE__, __LINE__), Wide(DiskPath("Share/doc.txt")));
        moved = Open(u"doc.txt", GENERIC_READ | SYNCHRONIZE, kShareAll, folder.Get());
        ASSERT_TRUE(moved.Valid()) << GetLastError();
    }
    // Moved behind the layer's back and grown after its open: asked once
    // the scope is over, the handle sees both.
    std::filesystem::rename(DiskPath("Share/doc.txt"), DiskPath("elsewhere.txt"));
    WriteFileText(DiskPath("elsewhere.txt"), "grown");
    EXPECT_EQ(NTGetContainingFolderID(moved.Get()), 0u);
    FILE_BASIC_INFORMATION basic{};
    ForkSizes forks;
    ASSERT_TRUE(NTGetBasicInformationAndForkSizes(moved.Get(), &basic, &forks));
    EXPECT_EQ(forks.mData, 5u);
    // Outside every scope a relative open keeps no path of its own.
    StHandle folder = Open(u"Shared");
    StHandle file = Open(u"doc.txt", GENERIC_READ | SYNCHRONIZE, kShareAll, folder.Get());
    std::u16string path;
    EXPECT_EQ(QueryPathAtOpen(file.Get(), &path), STATUS_NOT_FOUND);
}

// ---- Status mapping and missing entry points ------------------------------------------------

TEST(NTNativeAPIStatus, MapsStatusesAsTheServerExpects) {
    const std::pair<std::uint32_t, DWORD> rows[] = {
        {0x00000000, ERROR_SUCCESS},          {0x00000103, ERROR_IO_PENDING},
        {0x80000005, ERROR_MORE_DATA},        {0x80000006, ERROR_NO_MORE_FILES},
        {0x8000001A, ERROR_NO_MORE_ITEMS},    {0xC0000001, ERROR_GEN_FAILURE},
        {0xC0000008, ERROR_INVALID_HANDLE},   {0xC0000024, ERROR_INVALID_HANDLE},
        {0xC000000D, ERROR_INVALID_PARAMETER}, {0xC0000034, ERROR_FILE_NOT_FOUND},
        {0xC0000123, ERROR_FILE_NOT_FOUND},   {0xC00000BA, ERROR_ACCESS_DENIED},
        {0xC0000121, ERROR_ACCESS_DENIED},    {0xC0000035, ERROR_ALREADY_EXISTS},
        {0xC000003A, ERROR_PATH_NOT_FOUND},   {0xC0000043, ERROR_SHARING_VIOLATION},
        {0xC0000054, ERROR_LOCK_VIOLATION},   {0xC0000056, ERROR_DELETE_PENDING},
        {0xC000007F, ERROR_DISK_FULL},        {0xC0000101, ERROR_DIR_NOT_EMPTY},
        {0xC0000102, ERROR_FILE_CORRUPT},     {0xC0000103, ERROR_DIRECTORY},
        {0xC0000120, ERROR_OPERATION_ABORTED}, {0xC0000279, ERROR_INVALID_FUNCTION},
        {0xFFFFFFFF, ERROR_INVALID_FUNCTION}, {0xC0001234, ERROR_INVALID_FUNCTION},
        {0x80001234, ERROR_INVALID_FUNCTION},
    };
    for (const auto& [status, error] : rows) {
        SetLastError(12345);
        NTNativeAPI::SetWin32Error(static_cast<NTSTATUS>(status));
        EXPECT_EQ(GetLastError(), error) << std::hex << status;
        EXPECT_EQ(static_cast<std::uint32_t>(NTNativeAPI::GetLastNTStatus()), status);
        EXPECT_EQ(GetLastError(), error);  // reading the status keeps the last error
    }
}

TEST_F(VolumeFixture, AMissingEntryPointFailsEveryCallThatNeedsIt) {
    StHandle file = Create(u"x");
    const NTNativeAPI::EntryPoints saved = NTNativeAPI::sEntryPoints;
    NTNativeAPI::sEntryPoints.mNtQueryInformationFile = nullptr;
    EXPECT_FALSE(NTNativeAPI::InitNativeAPI());
    EXPECT_EQ(NTGetFileID(file.Get(), __FILE__, __LINE__), 0u);
    EXPECT_EQ(GetLastError(), 0xFFFFFFFFu);
    NTNativeAPI::sEntryPoints.mNtCreateFile = nullptr;
    EXPECT_FALSE(Open(u"x").Valid());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    NTNativeAPI::sEntryPoints = saved;
    EXPECT_TRUE(NTNativeAPI::InitNativeAPI());
}

TEST_F(VolumeFixture, ClosingNoHandleOnlyWarns) {
    HANDLE none = INVALID_HANDLE_VALUE;
    NTCloseHandle(&none, __FILE__, __LINE__);
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
    HANDLE file = NTCreateFileRelative(mRoot, u"c", GENERIC_READ, kShareAll, CREATE_NEW, false, false, false, false,
                                       false, false, __FILE__, __LINE__);
    HANDLE copy = file;
    NTCloseHandle(&file, __FILE__, __LINE__);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(NtClose(copy), STATUS_INVALID_HANDLE);  // a stale handle value is refused, not used
}

}  // namespace

namespace {

// A volume whose configured path runs through a link: full paths given in
// that form still resolve beneath the root, with no link inside followed.
// A volume configured through a link is opened by the folder the link leads
// to; full paths spelt through the link are not followed (outside every
// volume no link is), and inside the volume the volume's rules hold.
TEST(NTNativeVolumeRoot, AVolumeConfiguredThroughALinkIsOpenedByItsRealFolder) {
    TempRoot temp;
    std::filesystem::create_directories(temp / "real");
    std::filesystem::create_directory_symlink(temp / "real", temp / "configured");
    std::filesystem::create_directory_symlink("/etc", temp / "real/etc");
    WriteFileText(temp / "real/file.txt", "inside");
    const WString configured = Utf8ToUtf16(temp / "configured");
    WString resolved;
    ASSERT_EQ(ResolveConfiguredPath(configured, &resolved), STATUS_SUCCESS);
    EXPECT_EQ(resolved, Utf8ToUtf16(std::filesystem::canonical(temp / "real").string()));
    EXPECT_EQ(NTOpenFileRelative(nullptr, configured, FILE_LIST_DIRECTORY, 7, false, false, false, false, false,
                                 __FILE__, __LINE__),
              INVALID_HANDLE_VALUE);
    HANDLE root = NTOpenFileRelative(nullptr, resolved, FILE_LIST_DIRECTORY, 7, false, false, false, false, false,
                                     __FILE__, __LINE__);
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(NTNativeAPI::RegisterVolumeRoot(root, nullptr, __FILE__, __LINE__));
    HANDLE inside = NTOpenFileRelative(nullptr, resolved + u"/FILE.TXT", GENERIC_READ, 7, false, false, false, false,
                                       false, __FILE__, __LINE__);
    EXPECT_NE(inside, INVALID_HANDLE_VALUE);  // found beneath the root, ignoring case
    NTCloseHandle(&inside, __FILE__, __LINE__);
    for (const WString& path : {resolved + u"/etc/hostname", configured + u"/file.txt"}) {
        HANDLE escaped =
            NTOpenFileRelative(nullptr, path, GENERIC_READ, 7, false, false, false, false, false, __FILE__, __LINE__);
        EXPECT_EQ(escaped, INVALID_HANDLE_VALUE) << Utf16ToUtf8(path);
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << Utf16ToUtf8(path);
    }
    UnregisterVolumeRoot(root);
    NTCloseHandle(&root, __FILE__, __LINE__);
}

}  // namespace
