// The file layer tried from outside: full paths that spell a volume's
// folder another way, its private stream depot under every spelling the
// lookup folds together, a depot planted before the server came, and items
// deeper than the kernel can name in one path. The containment cases run
// both as the service and on a thread impersonating an unprivileged
// account, where the kernel's own permission checks apply too.
#include "Service/catalog/tests/VolumeFixture.h"
#include "platform/event_store.h"
#include "platform/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenFull(const std::string& path, ACCESS_MASK access = GENERIC_READ) {
    return NTOpenFileRelative(nullptr, Utf8ToUtf16(path), access, kShareAll, false, false, false, false, false,
                              __FILE__, __LINE__);
}

HANDLE CreateFull(const std::string& path, DWORD disposition, bool directory = false) {
    return NTCreateFileRelative(nullptr, Utf8ToUtf16(path), GENERIC_READ | GENERIC_WRITE, kShareAll, disposition,
                                false, directory, false, false, false, false, __FILE__, __LINE__);
}

// The file index the kernel gives an item (inode and generation).
UINT64 KernelIndex(const std::string& path) {
    alignas(8) unsigned char storage[sizeof(file_handle) + 128];
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = 128;
    int mountId = 0;
    if (name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mountId, AT_SYMLINK_NOFOLLOW) != 0 ||
        handle->handle_bytes != 8) {
        return 0;
    }
    UINT64 index = 0;
    std::memcpy(&index, handle->f_handle, 8);
    return index;
}

// Who the layer acts for in a containment case.
enum eCaller { eCaller_Service, eCaller_Nobody };

class Containment : public VolumeFixture, public ::testing::WithParamInterface<eCaller> {
protected:
    void SetUp() override {
        if (GetParam() == eCaller_Nobody && GetProcessToken()->mUid != 0) {
            GTEST_SKIP() << "needs root to switch identities";
        }
        VolumeFixture::SetUp();
        namespace fs = std::filesystem;
        // Everything outside is open to everyone: only the layer stands
        // between a client and these files.
        fs::create_directories(*mTemp / "outside/sub");
        WriteFileText(*mTemp / "outside/secret.txt", "secret");
        WriteFileText(*mTemp / "outside/sub/file", "deep secret");
        for (const char* path : {"", "outside", "outside/sub", "vol"}) {
            fs::permissions(*mTemp / path, fs::perms::all);
        }
        fs::permissions(*mTemp / "outside/secret.txt", fs::perms::all);
        fs::permissions(*mTemp / "outside/sub/file", fs::perms::all);
        fs::create_directory_symlink(*mTemp / "outside", DiskPath("out"));
        fs::create_symlink(*mTemp / "outside/secret.txt", DiskPath("secretlink"));
        // A link in the middle of a path, under a folder that exists.
        fs::create_directory_symlink("../outside", DiskPath("lnk"));
        // A second volume whose folder name has an accented letter (NFC on disk).
        mAccented = *mTemp / "Vol\xC3\xA9";
        fs::create_directory(mAccented);
        fs::permissions(mAccented, fs::perms::all);
        fs::create_directory_symlink(*mTemp / "outside", mAccented + "/out");
        mAccentedRoot = std::make_unique<StHandle>(OpenFull(mAccented, FILE_LIST_DIRECTORY | SYNCHRONIZE));
        ASSERT_TRUE(mAccentedRoot->Valid()) << GetLastError();
        ASSERT_TRUE(NTNativeAPI::RegisterVolumeRoot(mAccentedRoot->Get(), nullptr, __FILE__, __LINE__));
        if (GetParam() == eCaller_Nobody) {
            auto user = std::make_shared<AccessToken>();
            user->mUid = 65534;
            user->mGid = 65534;
            user->mGroups = {65534};
            ASSERT_TRUE(ImpersonateToken(user));
            mImpersonating = true;
        }
    }
    void TearDown() override {
        if (mImpersonating) {
            RevertToSelf();
        }
        if (mAccentedRoot && mAccentedRoot->Valid()) {
            UnregisterVolumeRoot(mAccentedRoot->Get());
        }
        mAccentedRoot.reset();
        VolumeFixture::TearDown();
    }

    void ExpectOutsideUntouched() {
        EXPECT_EQ(ReadFileText(*mTemp / "outside/secret.txt"), "secret");
        EXPECT_EQ(ReadFileText(*mTemp / "outside/sub/file"), "deep secret");
        EXPECT_EQ(ListFolder(*mTemp / "outside"), (std::vector<std::string>{"secret.txt", "sub"}));
    }

    bool mImpersonating = false;
    std::string mAccented;
    std::unique_ptr<StHandle> mAccentedRoot;
};

// A full path that names the volume's folder in another case, another
// Unicode normalisation, or through a link, never leads outside: outside
// every volume names are exact and links are not followed, and inside the
// volume no link is.
TEST_P(Containment, FullPathsSpeltAnotherWayNeverLeaveTheVolume) {
    const std::string parent = mTemp->Path();
    const std::vector<std::string> paths = {
        parent + "/VOL/out/secret.txt",           // the volume's folder in another case
        parent + "/Vol/out/sub/file",
        parent + "/VOL\xC3\x89/out/secret.txt",   // upper case of the accented name
        parent + "/Vole\xCC\x81/out/secret.txt",  // decomposed form of the accented name
        parent + "/vol/out/secret.txt",           // the exact spelling, a link in the middle
        parent + "/vol/lnk/sub/file",
        parent + "/Vol\xC3\xA9/out/secret.txt",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(StHandle(OpenFull(path)).Valid());
        for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
            EXPECT_FALSE(StHandle(CreateFull(path, disposition)).Valid()) << disposition;
        }
        const std::string sibling = path.substr(0, path.rfind('/')) + "/planted.txt";
        EXPECT_FALSE(StHandle(CreateFull(sibling, CREATE_NEW)).Valid()) << sibling;
        EXPECT_FALSE(NTDeleteFileRelative(nullptr, Utf8ToUtf16(path), __FILE__, __LINE__));
    }
    // A last component that is itself a link gives neither data nor a way to
    // replace what it points at.
    const std::string link = parent + "/vol/secretlink";
    EXPECT_FALSE(StHandle(OpenFull(link)).Valid());
    for (DWORD disposition : {OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        EXPECT_FALSE(StHandle(CreateFull(link, disposition)).Valid()) << disposition;
    }
    // Relative paths through the links are refused as well.
    for (const char16_t* path : {u"out\\secret.txt", u"lnk\\sub\\file", u"LNK\\sub\\file", u"secretlink"}) {
        EXPECT_FALSE(Open(path).Valid()) << Utf16ToUtf8(path);
        EXPECT_FALSE(Create(path, OPEN_ALWAYS).Valid()) << Utf16ToUtf8(path);
    }
    RevertToSelf();
    mImpersonating = false;
    ExpectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(AsServiceAndAsUser, Containment, ::testing::Values(eCaller_Service, eCaller_Nobody),
                         [](const auto& caller) { return caller.param == eCaller_Service ? "Service" : "Nobody"; });

// ---- The private stream depot ----------------------------------------------------

class PrivateDepot : public VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        StHandle victim = Create(u"victim.txt");
        ASSERT_TRUE(victim.Valid());
        mVictimIndex = NTGetFileID(victim.Get(), __FILE__, __LINE__);
        StHandle fork = Create(u"victim.txt:AFP_Resource", OPEN_ALWAYS);
        WriteAll(fork.Get(), std::string(10000, 'r'));  // large: it lives in the depot
        ASSERT_TRUE(std::filesystem::is_directory(DiskPath(".qvnt-streams")));
    }

    std::string ItemFolder() const {
        char name[64];
        std::snprintf(name, sizeof name, "%02x\\%016llx", static_cast<unsigned>(mVictimIndex & 0xFF),
                      static_cast<unsigned long long>(mVictimIndex));
        return name;
    }

    UINT64 mVictimIndex = 0;
};

// Every spelling that the case-insensitive lookup folds onto the depot's
// name (including characters outside ASCII that fold to ASCII letters, such
// as the long s) is refused for every operation, relative and full.
TEST_F(PrivateDepot, IsRefusedUnderEverySpellingForEveryOperation) {
    const std::vector<std::string> spellings = {
        ".qvnt-streams", ".QVNT-STREAMS", ".Qvnt-Streams",
        ".qvnt-\xC5\xBFtreams",  // U+017F LATIN SMALL LETTER LONG S folds to 's'
        ".QVNT-\xC5\xBFTREAMS",
    };
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const WString wide = Utf8ToUtf16(spelling);
        const WString inner = wide + u"\\" + Utf8ToUtf16(ItemFolder());
        EXPECT_FALSE(Open(wide, FILE_LIST_DIRECTORY).Valid());
        EXPECT_FALSE(Open(inner, FILE_LIST_DIRECTORY).Valid());
        EXPECT_FALSE(Open(inner + u"\\AFP_Resource", GENERIC_READ).Valid());
        EXPECT_FALSE(Open(wide + u":AFP_AfpInfo", GENERIC_READ).Valid());
        EXPECT_FALSE(Create(inner + u"\\AFP_AfpInfo", CREATE_ALWAYS).Valid());
        EXPECT_FALSE(Create(wide + u"\\planted.txt", CREATE_NEW).Valid());
        EXPECT_FALSE(Create(wide, CREATE_NEW, true).Valid());
        EXPECT_FALSE(NTDeleteFileRelative(mRoot, inner + u"\\AFP_Resource", __FILE__, __LINE__));
        // By full path too.
        EXPECT_FALSE(StHandle(OpenFull(DiskPath(spelling), FILE_LIST_DIRECTORY)).Valid());
        EXPECT_FALSE(StHandle(OpenFull(DiskPath(spelling) + "/" + ItemFolder().replace(2, 1, "/") + "/AFP_Resource"))
                         .Valid());
        EXPECT_FALSE(StHandle(CreateFull(DiskPath(spelling) + "/planted.txt", CREATE_NEW)).Valid());
        // No file may be renamed onto it, by name or by full path.
        StHandle other = Create(u"other.txt", OPEN_ALWAYS);
        ASSERT_TRUE(other.Valid());
        EXPECT_FALSE(NTRenameFileRelative(other.Get(), mRoot, wide, __FILE__, __LINE__));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    // Nor is it found by its index, or listed.
    StHandle byIndex(NTOpenFileByID(mRoot, KernelIndex(DiskPath(".qvnt-streams")), FILE_LIST_DIRECTORY, kShareAll,
                                    false, false, false, false, __FILE__, __LINE__));
    EXPECT_FALSE(byIndex.Valid());
    const std::string itemFolder = DiskPath(".qvnt-streams/" + ItemFolder().replace(2, 1, "/"));
    StHandle forkByIndex(NTOpenFileByID(mRoot, KernelIndex(itemFolder + "/AFP_Resource"), GENERIC_READ, kShareAll,
                                        false, false, false, false, __FILE__, __LINE__));
    EXPECT_FALSE(forkByIndex.Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The victim's fork is untouched, and the depot still where it was.
    StHandle fork = Open(u"victim.txt:AFP_Resource", GENERIC_READ);
    ASSERT_TRUE(fork.Valid());
    EXPECT_EQ(ReadAll(fork.Get()), std::string(10000, 'r'));
    EXPECT_FALSE(std::filesystem::exists(itemFolder + "/AFP_AfpInfo"));
}

// A depot folder that was there before the server came, made by someone
// else or writable by all, is not trusted: it is renamed aside untouched,
// the administrator is told where it went, and the volume comes on line.
TEST(PlantedDepot, AFolderOfAnotherAccountOrWritableByAllIsSetAside) {
    if (GetProcessToken()->mUid != 0) {
        GTEST_SKIP() << "needs root to give the folder to another account";
    }
    TempRoot temp;
    const std::string volume = temp / "vol";
    const std::string depot = volume + "/.qvnt-streams";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        const char* reason;
    } cases[] = {
        {"another account's", 65534, 0700, "belongs to uid 65534"},
        {"writable by all", 0, 0777, "others may write to it"},
        {"writable by its group", 0, 0770, "others may write to it"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(depot);
        WriteFileText(depot + "/kept", c.what);
        ASSERT_EQ(chown(depot.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(depot.c_str(), c.mode), 0);
        StHandle root(OpenFull(volume, FILE_LIST_DIRECTORY | SYNCHRONIZE));
        ASSERT_TRUE(root.Valid());
        std::string reason;
        EXPECT_TRUE(NTNativeAPI::RegisterVolumeRoot(root.Get(), &reason, __FILE__, __LINE__)) << reason;
        const std::string aside = depot + ".set-aside-" + std::to_string(++n);
        EXPECT_FALSE(std::filesystem::exists(depot));
        EXPECT_EQ(ReadFileText(aside + "/kept"), c.what) << "set aside with what it held";
        // The administrator reads where it went in the event log.
        DWORD error = 0;
        auto store = EventStore::Open(EventStore::DefaultPath(), &error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<EventRecord> events;
        store->ReadForward(1, 100000, &events);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().mType, EVENTLOG_WARNING_TYPE);
        const std::string text = Utf16ToUtf8(events.back().mText);
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find(aside), std::string::npos) << text;
        UnregisterVolumeRoot(root.Get());
    }
    // A depot of the server's own stays where it is.
    std::filesystem::create_directories(depot);
    ASSERT_EQ(chmod(depot.c_str(), 0700), 0);
    StHandle root(OpenFull(volume, FILE_LIST_DIRECTORY | SYNCHRONIZE));
    EXPECT_TRUE(NTNativeAPI::RegisterVolumeRoot(root.Get(), nullptr, __FILE__, __LINE__));
    EXPECT_TRUE(std::filesystem::is_directory(depot));
    EXPECT_FALSE(std::filesystem::exists(depot + ".set-aside-4"));
    UnregisterVolumeRoot(root.Get());
}

// Entries planted in the depot (a hard link to another file under a
// stream's name or the old temporary name) never receive a stream's data.
TEST_F(VolumeFixture, PlantedLinksInTheDepotReceiveNothing) {
    StHandle file = Create(u"doc.txt");
    ASSERT_TRUE(file.Valid());
    const UINT64 index = NTGetFileID(file.Get(), __FILE__, __LINE__);
    {
        StHandle small = Create(u"doc.txt:AFP_Resource", OPEN_ALWAYS);
        WriteAll(small.Get(), "small");
    }
    // Make the item's depot folder exist with another stream.
    {
        StHandle other = Create(u"doc.txt:Other", OPEN_ALWAYS);
        WriteAll(other.Get(), std::string(5000, 'o'));
    }
    char folder[64];
    std::snprintf(folder, sizeof folder, "/.qvnt-streams/%02x/%016llx", static_cast<unsigned>(index & 0xFF),
                  static_cast<unsigned long long>(index));
    const std::string itemFolder = mVolumePath + folder;
    ASSERT_TRUE(std::filesystem::is_directory(itemFolder));
    WriteFileText(*mTemp / "precious", "precious");
    WriteFileText(*mTemp / "precious2", "precious too");
    for (const char* name : {"AFP_Resource", ".tmp-AFP_Resource"}) {
        ASSERT_EQ(link((*mTemp / "precious").c_str(), (itemFolder + "/" + name).c_str()), 0) << name;
    }
    // A stream that lives only in the depot, its file replaced by a link.
    ASSERT_EQ(unlink((itemFolder + "/Other").c_str()), 0);
    ASSERT_EQ(link((*mTemp / "precious2").c_str(), (itemFolder + "/Other").c_str()), 0);
    {
        StHandle other = Create(u"doc.txt:Other", OPEN_ALWAYS);
        ASSERT_TRUE(other.Valid()) << GetLastError();
        EXPECT_EQ(ReadAll(other.Get()), "");
        WriteAll(other.Get(), std::string(7000, 'O'));
    }
    EXPECT_EQ(ReadFileText(*mTemp / "precious2"), "precious too");
    {
        StHandle fork = Open(u"doc.txt:AFP_Resource", GENERIC_READ);
        ASSERT_TRUE(fork.Valid()) << GetLastError();
        EXPECT_EQ(ReadAll(fork.Get()), "small");
        StHandle rewrite = Create(u"doc.txt:AFP_Resource", CREATE_ALWAYS);
        ASSERT_TRUE(rewrite.Valid()) << GetLastError();
        WriteAll(rewrite.Get(), std::string(9000, 'R'));
    }
    EXPECT_EQ(ReadFileText(*mTemp / "precious"), "precious");
    StHandle fork = Open(u"doc.txt:AFP_Resource", GENERIC_READ);
    ASSERT_TRUE(fork.Valid());
    EXPECT_EQ(ReadAll(fork.Get()), std::string(9000, 'R'));
}

// ---- Depth -----------------------------------------------------------------------------

// Items whose full path is longer than the kernel names in one path open by
// index, have their path, and are named by the layer.
TEST_F(VolumeFixture, ItemsDeeperThanTheKernelNamesOpenByIndexAndHaveTheirPath) {
    const std::string component(200, 'd');
    std::string expected = mVolumePath;
    std::vector<StHandle> folders;
    HANDLE parent = mRoot;
    for (int level = 0; level < 30; ++level) {  // about 6000 bytes
        const std::string name = component.substr(0, 190) + std::to_string(level);
        folders.push_back(Create(Utf8ToUtf16(name), CREATE_NEW, true, FILE_LIST_DIRECTORY | SYNCHRONIZE, parent));
        ASSERT_TRUE(folders.back().Valid()) << level << " " << GetLastError();
        parent = folders.back().Get();
        expected += "/" + name;
    }
    StHandle file = Create(u"bottom.txt", CREATE_NEW, false, GENERIC_READ | GENERIC_WRITE | DELETE, parent);
    ASSERT_TRUE(file.Valid()) << GetLastError();
    WriteAll(file.Get(), "deep");
    const UINT64 fileIndex = NTGetFileID(file.Get(), __FILE__, __LINE__);
    const UINT64 folderIndex = NTGetFileID(parent, __FILE__, __LINE__);
    ASSERT_GT(expected.size(), 4096u);
    EXPECT_EQ(Utf16ToUtf8(NTGetFullPathByHandle(file.Get(), 0, __FILE__, __LINE__)), expected + "/bottom.txt");
    file.Close();
    folders.clear();

    StHandle byIndex(NTOpenFileByID(mRoot, fileIndex, GENERIC_READ | DELETE, kShareAll, false, false, false, false,
                                    __FILE__, __LINE__));
    ASSERT_TRUE(byIndex.Valid()) << GetLastError();
    EXPECT_EQ(ReadAll(byIndex.Get()), "deep");
    EXPECT_EQ(Utf16ToUtf8(NTGetFullPathByHandle(byIndex.Get(), 0, __FILE__, __LINE__)), expected + "/bottom.txt");
    StHandle folderByIndex(NTOpenFileByID(mRoot, folderIndex, FILE_LIST_DIRECTORY, kShareAll, false, false, false,
                                          false, __FILE__, __LINE__));
    ASSERT_TRUE(folderByIndex.Valid()) << GetLastError();
    EXPECT_EQ(Utf16ToUtf8(NTGetFullPathByHandle(folderByIndex.Get(), 0, __FILE__, __LINE__)), expected);
    WString within;
    EXPECT_TRUE(NTIsHandleWithinPath(byIndex.Get(), Utf8ToUtf16(mVolumePath), 0, &within, __FILE__, __LINE__));
    // And renamed where it lies.
    EXPECT_TRUE(NTRenameFileRelative(byIndex.Get(), folderByIndex.Get(), u"moved.txt", __FILE__, __LINE__))
        << GetLastError();
}

}  // namespace
