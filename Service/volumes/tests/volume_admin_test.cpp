// The volume commands of the administration pipe over an in-memory pipe,
// with temporary volumes and the registry store: the list (basic and
// extended, an offline volume's last error, passwords never shown), adding
// with the check of the folder, remove/suspend/restart by name with and
// without sessions, the index and desktop-database deletions, the DFS
// namespace list, and the suspension by path.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include "Service/catalog/tables/id_index_map.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/tests/memory_admin_pipe.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "Service/volumes/volume_admin.h"

#include <fstream>
#include <future>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const afp_session* Session(int n) { return reinterpret_cast<const afp_session*>(static_cast<std::uintptr_t>(n)); }

// Reads a reply as the administrator's side does.
class ReplyReader {
public:
    explicit ReplyReader(const std::string& bytes) : mBytes(bytes) {}
    DWORD U32() { return (static_cast<DWORD>(U16()) << 16) | U16(); }
    WORD U16() { return static_cast<WORD>((U8() << 8) | U8()); }
    BYTE U8() {
        if (mAt >= mBytes.size()) {
            mOverrun = true;
            return 0;
        }
        return static_cast<BYTE>(mBytes[mAt++]);
    }
    std::string Raw(std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(static_cast<char>(U8()));
        }
        return out;
    }
    std::string Text() {
        const WORD count = U16();
        WString text;
        for (WORD i = 0; i < count; ++i) {
            text.push_back(static_cast<char16_t>(U16()));
        }
        return Utf16ToUtf8(text);
    }
    bool AtEnd() const { return mAt == mBytes.size() && !mOverrun; }

private:
    std::string mBytes;
    std::size_t mAt = 0;
    bool mOverrun = false;
};

// A result and its message, as the commands other than the list answer.
std::pair<LONG, std::string> ResultOf(const MemoryAdminPipe& pipe) {
    ReplyReader reader(pipe.mReply);
    const LONG result = static_cast<LONG>(reader.U32());
    std::string message = result != 0 ? reader.Text() : std::string();
    EXPECT_TRUE(reader.AtEnd()) << "reply longer than its result";
    return {result, message};
}

class VolumeAdminTest : public VolumeServiceFixture {
protected:
    // Adds through the command with the usual settings of a new volume.
    std::pair<LONG, std::string> Add(const WString& name, const WString& path, const WString& password = u"",
                                     const WString& dfsPath = u"") {
        MemoryAdminPipe pipe;
        EXPECT_TRUE(AddVolumeFromAdmin(&pipe, name, path, password, kVolumeProperty_GuestAccess, 0xFFFFFFFF, true,
                                       false, true, u"", false, false, false, false, 100, false, dfsPath, true));
        return ResultOf(pipe);
    }
    afp_volume* Find(const WString& name) {
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        return FindVolumeByName(name);
    }
    afp_volume* AddOnline(const WString& name, const std::string& path, const WString& password = u"") {
        EXPECT_EQ(Add(name, Utf8ToUtf16(path), password).first, 0);
        afp_volume* volume = Find(name);
        EXPECT_TRUE(volume != nullptr &&
                    WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Online; }));
        return volume;
    }
    // A volume on line whose folder holds the link folder "docs" of a DFS
    // namespace, with a Finder's ".DS_Store" in it.
    afp_volume* AddWithLinkFolder(const WString& name, std::string* path) {
        *path = Folder(Utf16ToUtf8(name));
        afp_volume* volume = AddOnline(name, *path);
        std::filesystem::create_directories(*path + "/docs");
        std::ofstream(*path + "/docs/.DS_Store") << "x";
        return volume;
    }
    using Command = bool (*)(AdminPipe&, const WString&, bool);
    std::pair<LONG, std::string> Run(Command command, const WString& name, bool disconnect) {
        MemoryAdminPipe pipe;
        EXPECT_TRUE(command(pipe, name, disconnect));
        return ResultOf(pipe);
    }
    static std::string StoredDefinition(const std::string& name) {
        std::vector<BYTE> data;
        if (!StoreValue(kVolumesKey, name.c_str(), &data)) {
            return std::string();
        }
        WString text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
        for (char16_t& c : text) {
            c = c == u'\0' ? u'|' : c;
        }
        return Utf16ToUtf8(text);
    }

    RecordingSessions mSessions;
    StInstalled<VolumeSessionHooks> mSessionsInstalled{mSessions};
};

TEST_F(VolumeAdminTest, TheListCarriesEveryVolumeAndAnOfflineOnesLastError) {
    afp_volume* data = AddOnline(u"Data", Folder("Data"), u"secret");
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(WaitForMemoryState([data] { return data->GetSearchIndexState() == eSearchIndexState_Ready; }));
    // Offline: the folder went before the volume came up.
    const std::string gonePath = Folder("Gone");
    VolumeRegistryData gone(u"Gone", Utf8ToUtf16(gonePath), u"", 0, 5, false, false, true, u"", false, false, false,
                            false, 100, false, u"", false);
    std::filesystem::remove(gonePath);
    afp_volume* offline = gone.CreateVolume();
    ASSERT_TRUE(WaitForMemoryState([offline] { return offline->IsInitFinished(); }));

    for (const bool extended : {false, true}) {
        MemoryAdminPipe pipe;
        ASSERT_TRUE(WriteVolumeListToAdmin(pipe, extended));
        ReplyReader reader(pipe.mReply);
        // The online volume: its password's place says there is one.
        EXPECT_EQ(reader.U32(), 0u);
        EXPECT_EQ(reader.Text(), "Data");
        EXPECT_EQ(reader.Text(), "\\\\?\\" + *mRoot / "Data");
        EXPECT_EQ(reader.Raw(16), std::string("*\0*\0*\0*\0*\0*\0*\0*\0", 16));
        EXPECT_EQ(reader.U16(), kVolumeProperty_GuestAccess);
        EXPECT_EQ(reader.U32(), 0xFFFFFFFFu);
        EXPECT_EQ(reader.U8(), eVolumeStatus_Online);
        EXPECT_EQ(reader.U8(), 0);     // Time Machine
        EXPECT_EQ(reader.U8(), 0);     // its quota flag
        EXPECT_EQ(reader.U32(), 100u);  // quota
        if (extended) {
            EXPECT_EQ(reader.U8(), eSearchIndexState_Ready);  // search index state
            EXPECT_EQ(reader.U8(), 0);  // home folders
            EXPECT_EQ(reader.U8(), 1);  // indexing
            EXPECT_EQ(reader.Text(), "");
            EXPECT_EQ(reader.U8(), 0);  // reset permissions
            EXPECT_EQ(reader.U8(), 0);  // file name policy
            EXPECT_EQ(reader.U8(), 0);  // Spotlight
            EXPECT_EQ(reader.U8(), 1);  // its back end
            EXPECT_EQ(reader.Text(), "");
            EXPECT_EQ(reader.U8(), 1);  // ACLs: the record's last field
        }
        // The offline volume, with its reason last.
        EXPECT_EQ(reader.U32(), 0u);
        EXPECT_EQ(reader.Text(), "Gone");
        EXPECT_EQ(reader.Text(), "\\\\?\\" + gonePath);
        EXPECT_EQ(reader.Raw(16), std::string(16, '\0'));
        EXPECT_EQ(reader.U16(), 0);
        EXPECT_EQ(reader.U32(), 5u);
        EXPECT_EQ(reader.U8(), eVolumeStatus_Offline);
        reader.Raw(extended ? 2 + 4 + 3 : 2 + 4);  // Time Machine fields, then the first three flags
        if (extended) {
            EXPECT_EQ(reader.Text(), "");
            reader.Raw(4);
            EXPECT_EQ(reader.Text(), "");
            EXPECT_EQ(reader.U8(), 0);
        }
        EXPECT_EQ(reader.Text(), "Error accessing volume: The path '" + gonePath + "' wasn't found on disk.");
        EXPECT_EQ(reader.U32(), 0xFFFFFFFFu);
        EXPECT_TRUE(reader.AtEnd());
    }

    // A write that fails ends the reply with false.
    MemoryAdminPipe broken;
    broken.mWritesLeft = 3;
    EXPECT_FALSE(WriteVolumeListToAdmin(broken, true));
}

TEST_F(VolumeAdminTest, AddingChecksTheFolderAndStoresThePasswordEnciphered) {
    afp_volume* volume = AddOnline(u"Projects", Folder("Projects"), u"pa55");
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(volume->CheckPassword("pa55"));
    const std::string stored = StoredDefinition("Projects");
    EXPECT_NE(stored.find("Path=" + *mRoot / "Projects"), std::string::npos) << stored;
    EXPECT_NE(stored.find("{enc}"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("pa55"), std::string::npos) << stored;
    // A taken name becomes unique, and is stored so.
    EXPECT_EQ(Add(u"projects", Utf8ToUtf16(Folder("Other"))).first, 0);
    EXPECT_NE(StoredDefinition("projects (2)"), "");

    const std::string file = *mRoot / "plain";
    std::ofstream(file) << "x";
    struct Case {
        const char* mWhat;
        WString mName;
        WString mPath;
        std::string mMessage;
    };
    const Case cases[] = {
        {"missing folder", u"M", Utf8ToUtf16(*mRoot / "nowhere"),
         "Error: The folder '" + *mRoot / "nowhere" + "' does not exist"},
        {"a file", u"F", Utf8ToUtf16(file), "Error: The path '" + file + "' is not a folder."},
        {"a pseudo file system", u"P", u"/proc", "is on a proc file system; a volume must be on a local disk"},
        {"no 64-bit file handles (tmpfs)", u"T", u"/dev/shm", "cannot give each item a 64-bit file handle"},
        {"no path and no DFS path", u"N", u"", "Error: the volume has no path."},
        {"no name", u"", Utf8ToUtf16(Folder("Nameless")), "Error: the volume has no name."},
        {"20 two-byte characters are 40 UTF-8 bytes", WString(20, u'\u00e9'), Utf8ToUtf16(Folder("Long")),
         "Error: volume name is too long.\nThe provided volume name is 40 characters long when expressed in UTF-8 "
         "format.\nVolume names must be less than 32 characters."},
    };
    for (const Case& c : cases) {
        const auto [result, message] = Add(c.mName, c.mPath);
        EXPECT_EQ(result, -1) << c.mWhat;
        EXPECT_NE(message.find(c.mMessage), std::string::npos) << c.mWhat << ": " << message;
    }
    std::size_t volumes = 0;
    ForEachVolume([&volumes](afp_volume&) { ++volumes; });
    EXPECT_EQ(volumes, 2u);

    // A refusal that cannot be written is a failed command.
    MemoryAdminPipe broken;
    broken.mWritesLeft = 0;
    EXPECT_FALSE(AddVolumeFromAdmin(&broken, u"M", u"/nowhere", u"", 0, 0, true, false, false, u"", false, false,
                                    false, false, 0, false, u"", false));
}

TEST_F(VolumeAdminTest, ShutdownsByNameRespectSessionsAndOneAtATime) {
    afp_volume* volume = AddOnline(u"Shared", Folder("Shared"));
    ASSERT_NE(volume, nullptr);
    AFPResult opened = -1;
    ASSERT_EQ(volume->OpenForSession(Session(1), &opened), volume);
    ASSERT_EQ(volume->OpenForSession(Session(2), &opened), volume);

    const std::pair<Command, LONG> inUse[] = {
        {&RemoveVolumeFromAdmin, eShutdownAction_Remove},
        {&SuspendVolumeFromAdmin, eShutdownAction_Suspend},
        {&RestartVolumeFromAdmin, eShutdownAction_Restart},
    };
    for (const auto& [command, action] : inUse) {
        const auto [result, message] = Run(command, u"SHARED", false);
        EXPECT_EQ(result, -2) << action;
        EXPECT_EQ(message, Utf16ToUtf8(VolumeInUseMessage(action)));
    }
    EXPECT_EQ(Run(&SuspendVolumeFromAdmin, u"Nothing", true),
              std::make_pair(LONG{-1}, Utf16ToUtf8(kVolumeNotFoundMessage)));
    EXPECT_EQ(volume->GetOpenSessionCount(), 2u);

    // With the flag: both sessions go; a second command while the first
    // shut-down runs is told so.
    mSessions.mHold = true;
    EXPECT_EQ(Run(&SuspendVolumeFromAdmin, u"Shared", true).first, 0);
    mSessions.mHeld.get_future().wait();
    EXPECT_EQ(Run(&RestartVolumeFromAdmin, u"Shared", true),
              std::make_pair(LONG{-4}, Utf16ToUtf8(kVolumeShuttingDownMessage)));
    mSessions.mRelease.set_value();
    EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Suspended; }));
    EXPECT_EQ(volume->GetOpenSessionCount(), 0u);
    mSessions.mHold = false;

    EXPECT_EQ(Run(&RestartVolumeFromAdmin, u"Shared", false).first, 0);
    EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Online; }));

    // Removing frees the ID at once: the next volume added takes it.
    const USHORT id = volume->GetVolumeID();
    EXPECT_EQ(Run(&RemoveVolumeFromAdmin, u"Shared", false).first, 0);
    afp_volume* next = AddOnline(u"Next", Folder("Next"));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetVolumeID(), id);
    EXPECT_TRUE(WaitForMemoryState([] { return StoredDefinition("Shared").empty(); }));
}

TEST_F(VolumeAdminTest, TheIndexAndDesktopDatabaseGoOnlyFromASuspendedVolume) {
    const std::string path = Folder("Archive");
    afp_volume* volume = AddOnline(u"Archive", path);
    ASSERT_NE(volume, nullptr);
    const WString rootPath = Utf8ToUtf16("\\\\?\\" + path);
    auto deleteIndex = [&](const WString& name, const WString& root) {
        MemoryAdminPipe pipe;
        EXPECT_TRUE(DeleteVolumeIndexFromAdmin(pipe, name, root));
        return ResultOf(pipe);
    };
    auto deleteDesktop = [&](const WString& name, const WString& root) {
        MemoryAdminPipe pipe;
        EXPECT_TRUE(DeleteDesktopDatabaseFromAdmin(pipe, name, root));
        return ResultOf(pipe);
    };
    EXPECT_EQ(deleteIndex(u"Archive", rootPath),
              std::make_pair(LONG{-1}, Utf16ToUtf8(kVolumeIndexNeedsSuspendMessage)));
    EXPECT_EQ(deleteDesktop(u"Archive", rootPath),
              std::make_pair(LONG{-1}, Utf16ToUtf8(kDesktopDatabaseNeedsSuspendMessage)));

    ASSERT_EQ(Run(&SuspendVolumeFromAdmin, u"Archive", false).first, 0);
    ASSERT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Suspended; }));
    auto mappingStreamExists = [&] {
        HANDLE root = NTOpenFileRelative(nullptr, Utf8ToUtf16(path), FILE_READ_ATTRIBUTES, kShareAll, false, false,
                                         false, false, false, __FILE__, __LINE__);
        EXPECT_NE(root, INVALID_HANDLE_VALUE);
        HANDLE stream = NTOpenFileRelative(root, kIdIndexMappingStream, FILE_READ_ATTRIBUTES, kShareAll, false, false,
                                           false, false, false, __FILE__, __LINE__);
        const bool exists = stream != INVALID_HANDLE_VALUE;
        if (exists) {
            NTCloseHandle(&stream, __FILE__, __LINE__);
        }
        NTCloseHandle(&root, __FILE__, __LINE__);
        return exists;
    };
    ASSERT_TRUE(mappingStreamExists());

    // The name matches exactly and the path must be the volume's.
    EXPECT_EQ(deleteIndex(u"archive", rootPath).second, Utf16ToUtf8(kVolumeNotFoundMessage));
    EXPECT_EQ(deleteIndex(u"Archive", u"/elsewhere").second, Utf16ToUtf8(kVolumeNotFoundMessage));
    EXPECT_EQ(deleteIndex(u"Archive", rootPath).first, 0);
    EXPECT_FALSE(mappingStreamExists());
    EXPECT_EQ(deleteDesktop(u"Archive", Utf8ToUtf16(path)).first, 0);
    EXPECT_EQ(volume->GetStatus(), eVolumeStatus_Suspended);

    // The volume comes back with a fresh map.
    EXPECT_EQ(Run(&RestartVolumeFromAdmin, u"Archive", false).first, 0);
    EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Online; }));
}

TEST_F(VolumeAdminTest, DFSNamespacesAreAddedAndRemovedInTheStoredList) {
    const std::pair<std::string, std::string> adds[] = {{"", "\\\\corp\\a"}, {"\\\\corp\\a", "\\\\corp\\a;\\\\x\\b"}};
    for (const auto& [before, after] : adds) {
        WString list = Utf8ToUtf16(before);
        const WString added = Utf8ToUtf16(after.substr(after.rfind(';') == std::string::npos ? 0 : after.rfind(';') + 1));
        EXPECT_TRUE(ChangeDFSNamespaceList(list, added, 1)) << after;
        EXPECT_EQ(Utf16ToUtf8(list), after);
        EXPECT_FALSE(ChangeDFSNamespaceList(list, added, 1)) << "present already";
    }
    struct Removal {
        const char* mList;
        const char* mNamespace;
        bool mChanged;
        const char* mAfter;
    };
    const Removal removals[] = {
        {"\\\\c\\a;\\\\c\\b;\\\\c\\ab", "\\\\c\\b", true, "\\\\c\\a;\\\\c\\ab"},
        {"\\\\c\\a;\\\\c\\b", "\\\\c\\a", true, "\\\\c\\b"},
        {"\\\\c\\ab;\\\\c\\b", "\\\\c\\a", false, "\\\\c\\ab;\\\\c\\b"},  // a prefix is no entry
        {"\\\\c\\a", "\\\\c\\a", true, ""},
        {"\\\\c\\a", "\\\\c\\z", false, "\\\\c\\a"},
    };
    for (const Removal& r : removals) {
        WString list = Utf8ToUtf16(r.mList);
        EXPECT_EQ(ChangeDFSNamespaceList(list, Utf8ToUtf16(r.mNamespace), 2), r.mChanged) << r.mList;
        EXPECT_EQ(Utf16ToUtf8(list), r.mAfter) << r.mList;
    }
    WString list = u"\\\\c\\a";
    EXPECT_FALSE(ChangeDFSNamespaceList(list, u"\\\\c\\a", 3));

    std::string path;
    afp_volume* volume = AddWithLinkFolder(u"Namespaces", &path);
    ASSERT_NE(volume, nullptr);
    bool emptied = true;
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"namespaces", u"\\\\corp\\docs", 1, &emptied));
    EXPECT_FALSE(emptied);
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Namespaces", u"\\\\corp\\www", 1, &emptied));
    EXPECT_EQ(volume->GetDFSPath(), u"\\\\corp\\docs;\\\\corp\\www");
    EXPECT_NE(StoredDefinition("Namespaces").find("\\\\corp\\docs;\\\\corp\\www"), std::string::npos);

    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Namespaces", u"\\\\corp\\docs", 2, &emptied));
    EXPECT_FALSE(emptied);
    EXPECT_EQ(volume->GetDFSPath(), u"\\\\corp\\www");
    // Its link folder goes, with its .DS_Store, once the last handle on it
    // (the change watcher may be looking at it) is closed.
    EXPECT_TRUE(WaitForFile(path + "/docs", [&] { return !std::filesystem::exists(path + "/docs"); }));
    // The last one: the list would be empty, so nothing changes but the flag.
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Namespaces", u"\\\\corp\\www", 2, &emptied));
    EXPECT_TRUE(emptied);
    EXPECT_EQ(volume->GetDFSPath(), u"\\\\corp\\www");
    EXPECT_FALSE(UpdateDFSNamespacesOfVolumeByName(u"Nobody", u"\\\\corp\\www", 1, &emptied));
    // A namespace whose link would leave the root deletes nothing.
    std::filesystem::create_directories(*mRoot / "outside");
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Namespaces", u"\\\\corp\\..\\outside", 1, &emptied));
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Namespaces", u"\\\\corp\\..\\outside", 2, &emptied));
    EXPECT_TRUE(std::filesystem::exists(*mRoot / "outside"));
}

TEST_F(VolumeAdminTest, ALinkFolderGoesThoughItsDSStoreWasOpenElsewhereWhenDeleted) {
    std::string path;
    afp_volume* volume = AddWithLinkFolder(u"Held", &path);
    ASSERT_NE(volume, nullptr);
    bool emptied = true;
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Held", u"\\\\corp\\docs", 1, &emptied));
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Held", u"\\\\corp\\www", 1, &emptied));
    // Another handle on the .DS_Store, as the change watcher has one while
    // it reads a new file: the file's delete waits for it, and meanwhile
    // the folder is not empty.
    HANDLE store = NTOpenFileRelative(volume->GetRootHandle(), u"docs\\.DS_Store", SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false, false,
                                      false, __FILE__, __LINE__);
    ASSERT_NE(store, INVALID_HANDLE_VALUE);
    auto removal = std::async(std::launch::async, [&] {
        return UpdateDFSNamespacesOfVolumeByName(u"Held", u"\\\\corp\\docs", 2, &emptied);
    });
    EXPECT_TRUE(WaitForMemoryState([&] {
        FILE_STANDARD_INFORMATION info{};
        IO_STATUS_BLOCK io{};
        return NT_SUCCESS(NtQueryInformationFile(store, &io, &info, sizeof info, FileStandardInformation)) &&
               info.DeletePending;
    }));
    NTCloseHandle(&store, __FILE__, __LINE__);
    EXPECT_TRUE(removal.get());
    EXPECT_FALSE(std::filesystem::exists(path + "/docs"));
    EXPECT_EQ(volume->GetDFSPath(), u"\\\\corp\\www");
}

TEST_F(VolumeAdminTest, AVolumeSharedByAnotherServerIsSuspendedByItsPath) {
    const std::string path = Folder("Both");
    afp_volume* volume = AddOnline(u"Both", path);
    ASSERT_NE(volume, nullptr);
    SuspendVolumeByPath(Utf8ToUtf16("\\\\?\\" + path));
    EXPECT_TRUE(WaitForMemoryState([volume] { return !volume->IsOnline() && volume->IsSuspended(); }));
    EXPECT_EQ(volume->GetStatus(), eVolumeStatus_DisabledForConflict);
    std::vector<WString> paths;
    GetAllVolumePaths(paths, false);
    EXPECT_TRUE(paths.empty());
    GetAllVolumePaths(paths, true);
    EXPECT_EQ(paths.size(), 1u);
}

}  // namespace
