// The volume commands of the administration pipe over an in-memory pipe,
// (also the edit, the icons, the reindex request and the status texts),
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
#include "Service/foundation/services/bonjour_tm_services.h"
#include "Service/volumes/volume_admin.h"
#include "platform/logon.h"
#include "tests/support/TestUsers.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>

namespace {

// Shares reading, writing and deleting, so a handle the test holds does not make the server's own
// opens or deletes fail with a sharing violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Turns a small number into a distinct pointer value. No session lies behind it, so it can serve
// as an identity but must not be dereferenced.
const afp_session* Session(int n) { return reinterpret_cast<const afp_session*>(static_cast<std::uintptr_t>(n)); }

// Reads a reply as the administrator's side does.
class ReplyReader {
public:
    explicit ReplyReader(const std::string& bytes) : mBytes(bytes) {}
    DWORD U32() { return (static_cast<DWORD>(U16()) << 16) | U16(); }
    WORD U16() { return static_cast<WORD>((U8() << 8) | U8()); }
    // A read past the end yields 0 and sets mOverrun instead of failing on the spot, so a parse
    // runs to its end and AtEnd reports the damage.
    BYTE U8() {
        if (mAt >= mBytes.size()) {
            mOverrun = true;
            return 0;
        }
        return static_cast<BYTE>(mBytes[mAt++]);
    }
    // Also used to step over fields a test does not check. Past the end it yields zero bytes, like
    // U8.
    std::string Raw(std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(static_cast<char>(U8()));
        }
        return out;
    }
    // The count is in UTF-16 units, not bytes: "Data" is announced as 4 and takes eight bytes
    // after the count.
    std::string Text() {
        const WORD count = U16();
        WString text;
        for (WORD i = 0; i < count; ++i) {
            text.push_back(static_cast<char16_t>(U16()));
        }
        return Utf16ToUtf8(text);
    }
    // Needs both conditions: after an overrun mAt still equals the size, so the position alone
    // would pass a reply that was too short.
    bool AtEnd() const { return mAt == mBytes.size() && !mOverrun; }

private:
    std::string mBytes;
    std::size_t mAt = 0;
    bool mOverrun = false;
};

// A result and its message, as the commands other than the list answer.
std::pair<LONG, std::string> ResultOf(const MemoryAdminPipe& pipe) {
    // A result of 0 has no message behind it; any other value is followed by one text. A message
    // after a 0 would be left unread and fail the check below.
    ReplyReader reader(pipe.mReply);
    // The result is read as an unsigned number; the cast turns 0xFFFFFFFF back into -1.
    const LONG result = static_cast<LONG>(reader.U32());
    std::string message = result != 0 ? reader.Text() : std::string();
    EXPECT_TRUE(reader.AtEnd()) << "reply longer than its result";
    return {result, message};
}

// The helpers run a command against a fresh in-memory pipe and read the reply back. They expect
// the command itself to return true even for a refusal, because that value says whether the reply
// could be written; the refusal is in the result.
class VolumeAdminTest : public VolumeServiceFixture {
protected:
    // Adds through the command with the usual settings of a new volume.
    std::pair<LONG, std::string> Add(const WString& name, const WString& path, const WString& password = u"",
                                     const WString& dfsPath = u"") {
        // The use limit of 0xFFFFFFFF, the quota of 100 and guest access given here are the values
        // the list test later reads back.
        MemoryAdminPipe pipe;
        EXPECT_TRUE(AddVolumeFromAdmin(&pipe, name, path, password, kVolumeProperty_GuestAccess, 0xFFFFFFFF, true,
                                       false, true, u"", false, false, false, false, 100, false, dfsPath, true));
        return ResultOf(pipe);
    }
    afp_volume* Find(const WString& name) {
        // The lock covers the lookup only. The pointer is used after it is released, so a test
        // must let go of it once it has removed the volume.
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        return FindVolumeByName(name);
    }
    // The command answers before the volume is up, so this waits for the online status. A null
    // return means the name was not found, which is why the tests check the pointer before using
    // it.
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
        // The stream is a temporary and closes at the end of the statement, so the test itself
        // keeps no handle that would delay the file's deletion.
        std::ofstream(*path + "/docs/.DS_Store") << "x";
        return volume;
    }
    using Command = bool (*)(AdminPipe&, const WString&, bool);
    // Remove, suspend and restart share one signature, so a pointer to the command is enough to
    // run each of them through here.
    std::pair<LONG, std::string> Run(Command command, const WString& name, bool disconnect) {
        MemoryAdminPipe pipe;
        EXPECT_TRUE(command(pipe, name, disconnect));
        return ResultOf(pipe);
    }
    // Returns the registry value as text, or an empty string when there is none, which is how a
    // test sees that a definition has been removed.
    static std::string StoredDefinition(const std::string& name) {
        std::vector<BYTE> data;
        if (!StoreValue(kVolumesKey, name.c_str(), &data)) {
            return std::string();
        }
        // The value's size is in bytes, two to each UTF-16 unit.
        WString text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
        for (char16_t& c : text) {
            // The entries are separated by NUL characters. With a visible bar in their place a
            // test can include the end of an entry in its search: "MaxUses=5|" does not match
            // "MaxUses=50|".
            c = c == u'\0' ? u'|' : c;
        }
        return Utf16ToUtf8(text);
    }

    // Declared before the installer that refers to it: members are built in order and destroyed in
    // reverse, so this object outlives its installation.
    RecordingSessions mSessions;
    StInstalled<VolumeSessionHooks> mSessionsInstalled{mSessions};
};

TEST_F(VolumeAdminTest, TheListCarriesEveryVolumeAndAnOfflineOnesLastError) {
    afp_volume* data = AddOnline(u"Data", Folder("Data"), u"secret");
    ASSERT_NE(data, nullptr);
    // The extended list carries the index state, so it is stable only once the index is ready.
    ASSERT_TRUE(WaitForMemoryState([data] { return data->GetSearchIndexState() == eSearchIndexState_Ready; }));
    // Offline: the folder went before the volume came up.
    const std::string gonePath = Folder("Gone");
    // Built directly and not through the add command, which refuses a folder that does not exist.
    // The 5 is the use limit, read back from the list below.
    VolumeRegistryData gone(u"Gone", Utf8ToUtf16(gonePath), u"", 0, 5, false, false, true, u"", false, false, false,
                            false, 100, false, u"", false);
    std::filesystem::remove(gonePath);
    afp_volume* offline = gone.CreateVolume();
    // Waits for the end of the initialization, not for the online status, which this volume does
    // not reach.
    ASSERT_TRUE(WaitForMemoryState([offline] { return offline->IsInitFinished(); }));

    for (const bool extended : {false, true}) {
        MemoryAdminPipe pipe;
        ASSERT_TRUE(WriteVolumeListToAdmin(pipe, extended));
        // Each record starts with a 0, and 0xFFFFFFFF in the same place ends the list. The fields
        // have no tags, so a field read in the wrong width or order shifts all that follow it.
        ReplyReader reader(pipe.mReply);
        // The online volume: its password's place says there is one.
        EXPECT_EQ(reader.U32(), 0u);
        EXPECT_EQ(reader.Text(), "Data");
        // The slash operator binds tighter than the plus, so the prefix is put before the joined
        // path.
        EXPECT_EQ(reader.Text(), "\\\\?\\" + *mRoot / "Data");
        // Eight asterisks in UTF-16, though "secret" has six characters, so the length is not
        // given away either. The explicit 16 is needed because the literal contains NUL bytes.
        EXPECT_EQ(reader.Raw(16), std::string("*\0*\0*\0*\0*\0*\0*\0*\0", 16));
        EXPECT_EQ(reader.U16(), kVolumeProperty_GuestAccess);
        EXPECT_EQ(reader.U32(), 0xFFFFFFFFu);
        EXPECT_EQ(reader.U8(), eVolumeStatus_Online);
        EXPECT_EQ(reader.U8(), 0);     // Time Machine
        EXPECT_EQ(reader.U8(), 0);     // its quota flag
        EXPECT_EQ(reader.U32(), 100u);  // quota
        // The extended form inserts its fields after the quota. For an online volume no error text
        // follows, and the next record begins straight away in both forms.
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
        // Without a password the same 16 bytes are zero, so the field keeps its width.
        EXPECT_EQ(reader.Raw(16), std::string(16, '\0'));
        EXPECT_EQ(reader.U16(), 0);
        EXPECT_EQ(reader.U32(), 5u);
        EXPECT_EQ(reader.U8(), eVolumeStatus_Offline);
        // Two flags and the four-byte quota are 6 bytes. The extended form adds the index state,
        // home folders and indexing, which makes 9.
        reader.Raw(extended ? 2 + 4 + 3 : 2 + 4);  // Time Machine fields, then the first three flags
        if (extended) {
            EXPECT_EQ(reader.Text(), "");
            // Reset permissions, file name policy, Spotlight and its back end, one byte each.
            reader.Raw(4);
            EXPECT_EQ(reader.Text(), "");
            EXPECT_EQ(reader.U8(), 0);
        }
        // The reason stands after the last regular field, so its place is after the quota in the
        // basic form and after the ACL flag in the extended one.
        EXPECT_EQ(reader.Text(), "Error accessing volume: The path '" + gonePath + "' wasn't found on disk.");
        EXPECT_EQ(reader.U32(), 0xFFFFFFFFu);
        EXPECT_TRUE(reader.AtEnd());
    }

    // A write that fails ends the reply with false.
    MemoryAdminPipe broken;
    // Three writes are fewer than the list needs, so the failure comes when part of the reply has
    // already gone out.
    broken.mWritesLeft = 3;
    EXPECT_FALSE(WriteVolumeListToAdmin(broken, true));
}

TEST_F(VolumeAdminTest, AddingChecksTheFolderAndStoresThePasswordEnciphered) {
    afp_volume* volume = AddOnline(u"Projects", Folder("Projects"), u"pa55");
    ASSERT_NE(volume, nullptr);
    // The volume in memory accepts the clear password, while the stored text checked below must
    // carry the "{enc}" mark and not the password itself.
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
    // The name limit is counted in UTF-8 bytes, so 20 accented letters count as 40 and are refused
    // although they are fewer than 32 characters.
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
        // Searches for the text inside the message, since for some cases only the telling part of
        // it is listed.
        EXPECT_NE(message.find(c.mMessage), std::string::npos) << c.mWhat << ": " << message;
    }
    // The two volumes are "Projects" and "projects (2)". A refused definition must not leave a
    // volume behind.
    std::size_t volumes = 0;
    ForEachVolume([&volumes](afp_volume&) { ++volumes; });
    EXPECT_EQ(volumes, 2u);

    // A refusal that cannot be written is a failed command.
    MemoryAdminPipe broken;
    // With no write allowed, not even the refusal reaches the administrator, and that is what
    // false stands for, as opposed to a result of -1.
    broken.mWritesLeft = 0;
    EXPECT_FALSE(AddVolumeFromAdmin(&broken, u"M", u"/nowhere", u"", 0, 0, true, false, false, u"", false, false,
                                    false, false, 0, false, u"", false));
}

TEST_F(VolumeAdminTest, ShutdownsByNameRespectSessionsAndOneAtATime) {
    afp_volume* volume = AddOnline(u"Shared", Folder("Shared"));
    ASSERT_NE(volume, nullptr);
    AFPResult opened = -1;
    // Two sessions are opened, so the count of 2 checked after the refused commands shows that
    // none of them closed a session.
    ASSERT_EQ(volume->OpenForSession(Session(1), &opened), volume);
    ASSERT_EQ(volume->OpenForSession(Session(2), &opened), volume);

    const std::pair<Command, LONG> inUse[] = {
        {&RemoveVolumeFromAdmin, eShutdownAction_Remove},
        {&SuspendVolumeFromAdmin, eShutdownAction_Suspend},
        {&RestartVolumeFromAdmin, eShutdownAction_Restart},
    };
    for (const auto& [command, action] : inUse) {
        // These commands find the volume without regard to case. Without the disconnect flag an
        // open session makes each of them answer -2 with a message of its own.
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
    // The result 0 comes while the shut-down is still held, so the command answers once it has
    // begun and does not wait for its end.
    EXPECT_EQ(Run(&SuspendVolumeFromAdmin, u"Shared", true).first, 0);
    // Waits until the hook has been reached, so the shut-down is certainly running when the
    // restart is sent.
    mSessions.mHeld.get_future().wait();
    EXPECT_EQ(Run(&RestartVolumeFromAdmin, u"Shared", true),
              std::make_pair(LONG{-4}, Utf16ToUtf8(kVolumeShuttingDownMessage)));
    // Lets the held shut-down go on. The status must be waited for, as the rest of it runs in the
    // background.
    mSessions.mRelease.set_value();
    EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Suspended; }));
    EXPECT_EQ(volume->GetOpenSessionCount(), 0u);
    // The shut-downs later in this test must run through without stopping at the hook.
    mSessions.mHold = false;

    EXPECT_EQ(Run(&RestartVolumeFromAdmin, u"Shared", false).first, 0);
    EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Online; }));

    // Removing frees the ID at once: the next volume added takes it.
    const USHORT id = volume->GetVolumeID();
    EXPECT_EQ(Run(&RemoveVolumeFromAdmin, u"Shared", false).first, 0);
    afp_volume* next = AddOnline(u"Next", Folder("Next"));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetVolumeID(), id);
    // The stored definition may go later than the command's reply, hence the wait.
    EXPECT_TRUE(WaitForMemoryState([] { return StoredDefinition("Shared").empty(); }));
}

TEST_F(VolumeAdminTest, TheIndexAndDesktopDatabaseGoOnlyFromASuspendedVolume) {
    const std::string path = Folder("Archive");
    afp_volume* volume = AddOnline(u"Archive", path);
    ASSERT_NE(volume, nullptr);
    // The prefixed form is what the list sends to the administrator. The desktop database is
    // deleted further down with the plain path, so both forms have to match the volume.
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
    // The volume is still online here, so each deletion is refused with a message telling the
    // administrator to suspend it first.
    EXPECT_EQ(deleteIndex(u"Archive", rootPath),
              std::make_pair(LONG{-1}, Utf16ToUtf8(kVolumeIndexNeedsSuspendMessage)));
    EXPECT_EQ(deleteDesktop(u"Archive", rootPath),
              std::make_pair(LONG{-1}, Utf16ToUtf8(kDesktopDatabaseNeedsSuspendMessage)));

    ASSERT_EQ(Run(&SuspendVolumeFromAdmin, u"Archive", false).first, 0);
    ASSERT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Suspended; }));
    // Looks for the index map's named stream on the volume's root folder: the root is opened first
    // and the stream relative to it. A failed open of the stream counts as absence, and both
    // handles are closed again so they do not stand in the way of the deletion.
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
    // The stream has to exist beforehand, or its absence after the deletion would prove nothing.
    ASSERT_TRUE(mappingStreamExists());

    // The name matches exactly and the path must be the volume's.
    EXPECT_EQ(deleteIndex(u"archive", rootPath).second, Utf16ToUtf8(kVolumeNotFoundMessage));
    EXPECT_EQ(deleteIndex(u"Archive", u"/elsewhere").second, Utf16ToUtf8(kVolumeNotFoundMessage));
    EXPECT_EQ(deleteIndex(u"Archive", rootPath).first, 0);
    EXPECT_FALSE(mappingStreamExists());
    EXPECT_EQ(deleteDesktop(u"Archive", Utf8ToUtf16(path)).first, 0);
    // Deleting the index and the desktop database does not bring the volume back by itself; that
    // takes the restart below.
    EXPECT_EQ(volume->GetStatus(), eVolumeStatus_Suspended);

    // The volume comes back with a fresh map.
    EXPECT_EQ(Run(&RestartVolumeFromAdmin, u"Archive", false).first, 0);
    EXPECT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Online; }));
}

// The first half works on the list text alone, the second on a live volume. In the action argument
// 1 adds and 2 removes.
TEST_F(VolumeAdminTest, DFSNamespacesAreAddedAndRemovedInTheStoredList) {
    const std::pair<std::string, std::string> adds[] = {{"", "\\\\corp\\a"}, {"\\\\corp\\a", "\\\\corp\\a;\\\\x\\b"}};
    for (const auto& [before, after] : adds) {
        WString list = Utf8ToUtf16(before);
        // Takes the entry to add from the expected result, as the part after its last semicolon:
        // "\\\\x\\b" in the second case. In the first there is no semicolon, so the whole text is
        // the entry.
        const WString added = Utf8ToUtf16(after.substr(after.rfind(';') == std::string::npos ? 0 : after.rfind(';') + 1));
        EXPECT_TRUE(ChangeDFSNamespaceList(list, added, 1)) << after;
        EXPECT_EQ(Utf16ToUtf8(list), after);
        // Adding an entry that is already there returns false, which tells the caller that nothing
        // changed.
        EXPECT_FALSE(ChangeDFSNamespaceList(list, added, 1)) << "present already";
    }
    struct Removal {
        const char* mList;
        const char* mNamespace;
        bool mChanged;
        const char* mAfter;
    };
    // Between them the cases remove an entry from the middle, the front and a list of one. The
    // separator must go with the entry, so that no stray semicolon remains.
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
    // Any action but adding and removing is expected to change nothing; 3 stands for those.
    EXPECT_FALSE(ChangeDFSNamespaceList(list, u"\\\\c\\a", 3));

    std::string path;
    afp_volume* volume = AddWithLinkFolder(u"Namespaces", &path);
    ASSERT_NE(volume, nullptr);
    // Starts as true, so the check for false shows that the call has set it.
    bool emptied = true;
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"namespaces", u"\\\\corp\\docs", 1, &emptied));
    EXPECT_FALSE(emptied);
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Namespaces", u"\\\\corp\\www", 1, &emptied));
    // The change must reach both the volume in memory and its stored definition, or it would be
    // lost when the service starts again.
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
    // The call succeeds and yet keeps the list: the flag tells the caller that this was the last
    // namespace, and the decision is left to it.
    EXPECT_TRUE(emptied);
    EXPECT_EQ(volume->GetDFSPath(), u"\\\\corp\\www");
    EXPECT_FALSE(UpdateDFSNamespacesOfVolumeByName(u"Nobody", u"\\\\corp\\www", 1, &emptied));
    // A namespace whose link would leave the root deletes nothing.
    std::filesystem::create_directories(*mRoot / "outside");
    // Taken as a path below the volume's folder, the link part "..\\outside" leads to the sibling
    // folder made above. That folder is empty, so a deletion that followed the link would succeed
    // and be noticed.
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Namespaces", u"\\\\corp\\..\\outside", 1, &emptied));
    // "\\\\corp\\www" is still in the list, so this removal is carried out and does not end in the
    // case of the last namespace.
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Namespaces", u"\\\\corp\\..\\outside", 2, &emptied));
    EXPECT_TRUE(std::filesystem::exists(*mRoot / "outside"));
}

TEST_F(VolumeAdminTest, ALinkFolderGoesThoughItsDSStoreWasOpenElsewhereWhenDeleted) {
    std::string path;
    afp_volume* volume = AddWithLinkFolder(u"Held", &path);
    ASSERT_NE(volume, nullptr);
    bool emptied = true;
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Held", u"\\\\corp\\docs", 1, &emptied));
    // The second namespace keeps the list from becoming empty when "docs" is removed, in which
    // case the call would change nothing and leave the folder alone.
    ASSERT_TRUE(UpdateDFSNamespacesOfVolumeByName(u"Held", u"\\\\corp\\www", 1, &emptied));
    // Another handle on the .DS_Store, as the change watcher has one while
    // it reads a new file: the file's delete waits for it, and meanwhile
    // the folder is not empty.
    HANDLE store = NTOpenFileRelative(volume->GetRootHandle(), u"docs\\.DS_Store", SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false, false,
                                      false, __FILE__, __LINE__);
    ASSERT_NE(store, INVALID_HANDLE_VALUE);
    // Runs on a thread of its own, because the removal has to wait for the folder to become empty
    // while this thread holds the handle that prevents it.
    auto removal = std::async(std::launch::async, [&] {
        return UpdateDFSNamespacesOfVolumeByName(u"Held", u"\\\\corp\\docs", 2, &emptied);
    });
    // Asks through the held handle whether the delete is pending. Closing it any earlier could let
    // the file vanish at once, and the wait under test would not take place.
    EXPECT_TRUE(WaitForMemoryState([&] {
        FILE_STANDARD_INFORMATION info{};
        IO_STATUS_BLOCK io{};
        return NT_SUCCESS(NtQueryInformationFile(store, &io, &info, sizeof info, FileStandardInformation)) &&
               info.DeletePending;
    }));
    NTCloseHandle(&store, __FILE__, __LINE__);
    // Returns when the removal has finished. The folder is then checked without waiting, so the
    // call itself must have tried again after the file was gone.
    EXPECT_TRUE(removal.get());
    EXPECT_FALSE(std::filesystem::exists(path + "/docs"));
    EXPECT_EQ(volume->GetDFSPath(), u"\\\\corp\\www");
}

TEST_F(VolumeAdminTest, AVolumeSharedByAnotherServerIsSuspendedByItsPath) {
    const std::string path = Folder("Both");
    afp_volume* volume = AddOnline(u"Both", path);
    ASSERT_NE(volume, nullptr);
    // The path is given with its prefix although the volume was added without it.
    SuspendVolumeByPath(Utf8ToUtf16("\\\\?\\" + path));
    EXPECT_TRUE(WaitForMemoryState([volume] { return !volume->IsOnline() && volume->IsSuspended(); }));
    // The conflict has a status of its own, so IsSuspended is true while the status differs from
    // that of an administrator's suspension.
    EXPECT_EQ(volume->GetStatus(), eVolumeStatus_DisabledForConflict);
    std::vector<WString> paths;
    // With false the suspended volume's path is left out; with true, below, it is listed.
    GetAllVolumePaths(paths, false);
    EXPECT_TRUE(paths.empty());
    GetAllVolumePaths(paths, true);
    EXPECT_EQ(paths.size(), 1u);
}

// The Bonjour registrar's side: the states it was asked for, per volume.
class RecordingBonjour final : public BonjourTMServices {
public:
    // Both directions go into one list, so a test can check their order relative to each other as
    // well as their number.
    void Bonjour_Register(DWORD state, const WString& volume) override { Add(state, volume); }
    void Bonjour_Deregister(DWORD state, const WString& volume) override { Add(state, volume); }
    std::vector<std::pair<DWORD, std::string>> Posted() {
        // Copies the list under the lock, as the service may post from another thread while the
        // test looks.
        std::lock_guard<std::mutex> lock(mLock);
        return mPosted;
    }

private:
    void Add(DWORD state, const WString& volume) {
        std::lock_guard<std::mutex> lock(mLock);
        mPosted.emplace_back(state, Utf16ToUtf8(volume));
    }
    std::mutex mLock;
    std::vector<std::pair<DWORD, std::string>> mPosted;
};

class VolumeAdminEditTest : public VolumeAdminTest {
protected:
    std::pair<LONG, std::string> Edit(const VolumeEdit& edit) {
        MemoryAdminPipe pipe;
        EXPECT_TRUE(AdminEditVolume(pipe, edit));
        return ResultOf(pipe);
    }
    // Starts from the settings Add gives a volume, so a test states just what it changes. The edit
    // is a partial one unless the test sets mFullEdit.
    VolumeEdit EditOf(const WString& name, const std::string& path) {
        VolumeEdit edit;
        edit.mName = name;
        edit.mPath = Utf8ToUtf16(path);
        edit.mProperties = kVolumeProperty_GuestAccess;
        edit.mUseSearchIndexing = true;
        edit.mEnableACLs = true;
        return edit;
    }
    // Declared before its installer for the same reason as mSessions: it must still exist when the
    // installation is undone.
    RecordingBonjour mBonjour;
    StInstalled<BonjourTMServices> mBonjourInstalled{mBonjour};
};

TEST_F(VolumeAdminEditTest, APartialEditChangesOnlyPasswordPropertiesAndMaximumUses) {
    const std::string path = Folder("Data");
    afp_volume* volume = AddOnline(u"Data", path, u"old");
    ASSERT_NE(volume, nullptr);
    // Names another folder, and below also other Spotlight, ACL, DFS and file name settings. A
    // partial edit has to ignore them all, which the checks on the volume and on the stored text
    // confirm.
    VolumeEdit edit = EditOf(u"Data", Folder("Elsewhere"));
    edit.mPassword = u"0123456789";
    edit.mProperties = kVolumeProperty_GuestAccess | kVolumeProperty_ReadOnly;
    edit.mMaxUses = 5;
    edit.mUseSpotlightSearch = true;
    edit.mEnableACLs = false;
    edit.mDFSPath = u"\\\\dom\\ns";
    edit.mEnforceFilenamePolicy = true;
    EXPECT_EQ(Edit(edit), std::make_pair(LONG{0}, std::string()));
    // Ten characters keep eight.
    EXPECT_TRUE(volume->CheckPassword("01234567"));
    // The full ten characters no longer match: the password is cut when it is stored, not when it
    // is checked.
    EXPECT_FALSE(volume->CheckPassword("0123456789"));
    EXPECT_EQ(volume->GetProperties(), kVolumeProperty_GuestAccess | kVolumeProperty_ReadOnly);
    EXPECT_TRUE(volume->IsReadOnly());
    EXPECT_EQ(volume->GetMaxUses(), 5u);
    EXPECT_EQ(volume->GetConfiguredPath(), Utf8ToUtf16(path));
    EXPECT_FALSE(volume->IsSpotlightEnabled());
    EXPECT_TRUE(volume->EnablesACLs());
    EXPECT_EQ(volume->GetDFSPath(), u"");
    const std::string stored = StoredDefinition("Data");
    EXPECT_NE(stored.find("MaxUses=5|"), std::string::npos) << stored;
    EXPECT_NE(stored.find("Path=" + path + "|"), std::string::npos) << stored;
    // The edit asked for ACLs to be off, so a 1 here shows that the ignored field did not slip
    // into the stored text either.
    EXPECT_NE(stored.find("EnableACLs=1|"), std::string::npos) << stored;

    // An empty password clears it.
    edit.mPassword.clear();
    EXPECT_EQ(Edit(edit).first, 0);
    EXPECT_FALSE(volume->HasPassword());

    // A full edit takes everything; the new folder is served after a restart.
    const std::string next = Folder("Next");
    // Built anew, so the DFS path and file name policy set above are not carried into the full
    // edit, which would apply them.
    edit = EditOf(u"Data", next);
    edit.mFullEdit = true;
    edit.mEnableACLs = false;
    edit.mUseSpotlightSearch = true;
    EXPECT_EQ(Edit(edit).first, 0);
    EXPECT_EQ(volume->GetConfiguredPath(), Utf8ToUtf16(next));
    EXPECT_FALSE(volume->EnablesACLs());
    EXPECT_TRUE(volume->IsSpotlightEnabled());
    EXPECT_NE(StoredDefinition("Data").find("Path=" + next + "|"), std::string::npos) << StoredDefinition("Data");

    // Not a volume's name, or not a usable folder.
    EXPECT_EQ(Edit(EditOf(u"Nothing", path)), std::make_pair(LONG{-1}, Utf16ToUtf8(kVolumeNotFoundMessage)));
    // Refused although a partial edit would not take the path over: the folder is checked in
    // either case.
    EXPECT_EQ(Edit(EditOf(u"Data", "relative/path")), std::make_pair(LONG{-1}, Utf16ToUtf8(kInvalidPathMessage)));
}

TEST_F(VolumeAdminEditTest, TheMarkerAndTheBonjourServiceFollowTimeMachine) {
    const std::string path = Folder("Backups");
    ASSERT_NE(AddOnline(u"Backups", path), nullptr);
    // This file in the volume's root comes and goes with the Time Machine setting.
    const std::string marker = path + "/.com.apple.timemachine.supported";
    VolumeEdit edit = EditOf(u"Backups", path);
    edit.mTimeMachine = true;
    edit.mUseTimeMachineQuota = true;
    edit.mTimeMachineQuotaGB = 1;
    EXPECT_EQ(Edit(edit).first, 0);
    // The marker is there as soon as the command has answered, so no wait is needed, and the same
    // holds for its removal below.
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_NE(StoredDefinition("Backups").find("TimeMachineVolume=1|UseTimeMachineVolumeQuota=1|"
                                               "TimeMachineVolumeQuota=1|"),
              std::string::npos)
        << StoredDefinition("Backups");
    // The same setting again changes nothing.
    EXPECT_EQ(Edit(edit).first, 0);
    edit.mTimeMachine = false;
    EXPECT_EQ(Edit(edit).first, 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    using Posts = std::vector<std::pair<DWORD, std::string>>;
    // Three edits but two posts: the comparison is exact, so a repeated registration by the
    // unchanged edit in the middle would fail it.
    EXPECT_EQ(mBonjour.Posted(), (Posts{{eBonjourUpdate_AddTMVolume, "Backups"},
                                        {eBonjourUpdate_RemoveTMVolume, "Backups"}}));
}

TEST_F(VolumeAdminEditTest, IconsAreCopiedAsTheAdministratorMayReadThem) {
    const std::string path = Folder("Icons");
    afp_volume* volume = AddOnline(u"Icons", path);
    ASSERT_NE(volume, nullptr);
    const std::string target = path + "/.VolumeIcon.icns";
    std::ofstream(target) << "old";
    // The old icon is read-only, and the copy has to replace it all the same.
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    const std::string source = *mRoot / "new.icns";
    std::ofstream(source) << "new icon";
    // An empty path means that this icon is not wanted, so it is not reported as missing; a path
    // that leads nowhere is.
    auto setIcon = [](const WString& name, const std::string& os9, const std::string& osX, const TokenRef& token) {
        MemoryAdminPipe pipe;
        EXPECT_TRUE(AdminSetVolumeIcon(pipe, name, Utf8ToUtf16(os9), Utf8ToUtf16(osX), token));
        return ResultOf(pipe);
    };
    EXPECT_EQ(setIcon(u"Icons", "", source, nullptr), std::make_pair(LONG{0}, std::string()));
    std::ifstream copied(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "new icon");
    EXPECT_TRUE(volume->HasCustomIcon());
    // Both icons are tried before the reply is made, so the two complaints arrive together, each
    // with its final blank.
    EXPECT_EQ(setIcon(u"Icons", *mRoot / "none", *mRoot / "none", nullptr),
              std::make_pair(LONG{-1}, std::string("OS 9 icon not found. OS X icon not found. ")));
    EXPECT_EQ(setIcon(u"Nobody", "", source, nullptr), std::make_pair(LONG{-1}, Utf16ToUtf8(kVolumeNotFoundMessage)));

    // A member of the administrators cannot copy a file only root may read.
    TestUser admin("qvic", "pw-icon");
    // Making an account can fail on the machine that runs the test. The rest is then skipped,
    // while the checks above have already counted.
    if (!admin.Made()) {
        GTEST_SKIP() << admin.Error();
    }
    TokenRef token;
    ASSERT_EQ(GetTokenForAccount(admin.Name(), &token), ERROR_SUCCESS);
    const std::string secret = *mRoot / "secret.icns";
    std::ofstream(secret) << "root only";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // Lets other users pass through the test's root folder, so the file's own mode is the only
    // thing that keeps the account out. Without this the copy would still fail after the file is
    // made readable.
    std::filesystem::permissions(mRoot->Path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    EXPECT_EQ(setIcon(u"Icons", "", secret, token), std::make_pair(LONG{-1}, std::string("OS X icon not found. ")));
    // Same file, same account, now readable: success here shows that the refusal above came from
    // the file's rights.
    ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
    EXPECT_EQ(setIcon(u"Icons", "", secret, token).first, 0);
}

TEST_F(VolumeAdminEditTest, StatusAndReindexTexts) {
    struct Case {
        VolumeStatusCounts mCounts;
        const char* mText;
    };
    // The counts are online, initializing, failed, suspended and shutting down, in that order. "No
    // volumes defined" depends on the first four alone, so it can stand beside a volume that is
    // shutting down, and a count of 0 has no sentence.
    const Case cases[] = {
        {{}, "Volume status: No volumes defined.  See the 'Volumes' window for more information."},
        {{0, 0, 0, 0, 1}, "Volume status: No volumes defined. 1 volume shutting down.  See the 'Volumes' window for "
                          "more information."},
        {{1, 2, 3, 4, 5}, "Volume status: 1 volume online. 2 volumes initializing. 3 volumes had errors. 4 volumes "
                          "suspended administratively. 5 volumes shutting down.  See the 'Volumes' window for more "
                          "information."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(FormatVolumeStatusText(c.mCounts)), c.mText);
    }
    ASSERT_NE(AddOnline(u"Indexed", Folder("Indexed")), nullptr);
    WString text;
    // Counts the volumes that exist at this moment; the one added above is online, so just that
    // sentence appears.
    BuildVolumeStatusText(&text);
    EXPECT_EQ(Utf16ToUtf8(text), "Volume status: 1 volume online.  See the 'Volumes' window for more information.");

    // These three outcomes are checked by their texts alone, as bringing them about would depend
    // on timing or on a failing thread.
    EXPECT_EQ(Utf16ToUtf8(SearchIndexStateMessage(eReindexResult_ThreadFailed)),
              "Failed to start reindexing thread for the specified volume");
    EXPECT_EQ(Utf16ToUtf8(SearchIndexStateMessage(eReindexResult_AlreadyRunning)),
              "The specified volume is already being reindexed");
    EXPECT_EQ(Utf16ToUtf8(SearchIndexStateMessage(eReindexResult_Stopping)),
              "Search indexing is being stopped for the specified volume");
    auto reindex = [](const WString& name) {
        MemoryAdminPipe pipe;
        EXPECT_TRUE(WriteSearchIndexState(pipe, name));
        return ResultOf(pipe);
    };
    afp_volume* indexed = Find(u"Indexed");
    // The index must have finished its first build, so that the request does not meet one still
    // running.
    ASSERT_TRUE(WaitForMemoryState([indexed] { return indexed->GetSearchIndexState() == eSearchIndexState_Ready; }));
    EXPECT_EQ(reindex(u"Indexed").first, 0);
    EXPECT_EQ(reindex(u"Missing"), std::make_pair(LONG{-1}, Utf16ToUtf8(kVolumeNotFoundMessage)));
    // After this the volume itself is still there, so the answer differs from that for an unknown
    // name.
    indexed->StopSearchIndexManager();
    EXPECT_EQ(reindex(u"Indexed"), std::make_pair(LONG{-1}, std::string("Search indexing is disabled for the specified "
                                                                   "volume")));

    // The DFS namespace check.
    EXPECT_EQ(ValidateDFSNamespaceForVolume(u"Missing", u"\\\\d\\n"), kDFSNamespace_NoVolume);
    // The volume was added without a DFS path, so the check stops at the volume and does not
    // depend on whether the namespace exists.
    EXPECT_EQ(ValidateDFSNamespaceForVolume(u"Indexed", u"\\\\d\\n"), kDFSNamespace_NotDFS);
}

TEST_F(VolumeAdminEditTest, ANewDefinitionIsCheckedInTheAdministratorsTerms) {
    const std::string path = Folder("Taken");
    ASSERT_NE(AddOnline(u"Taken", path), nullptr);
    const std::string file = *mRoot / "a-file";
    std::ofstream(file) << "x";
    struct Case {
        const char16_t* mName;
        std::string mPath;
        const char16_t* mMessage;  // null: valid
    };
    // "C:" is no path here, while a server path gets a message of its own. A name clashes in any
    // case, "taken" with "Taken", and a trailing slash does not make a used folder a new one.
    const Case cases[] = {
        {u"New", "C:", kInvalidPathMessage},
        {u"New", "\\\\server\\share", kNetworkPathMessage},
        {u"New", file, kInvalidPathMessage},
        {u"New", *mRoot / "missing", kInvalidPathMessage},
        {u"taken", Folder("Free"), kVolumeNameInUseMessage},
        {u"New", path, kVolumePathInUseMessage},
        {u"New", path + "/", kVolumePathInUseMessage},
        {u"New", Folder("Free"), nullptr},
    };
    for (const Case& c : cases) {
        MemoryAdminPipe pipe;
        // Only checks the definition and adds no volume, so the same name "New" can be used in
        // case after case.
        const int valid = ValidateNewVolume(pipe, c.mName, Utf8ToUtf16(c.mPath), nullptr);
        EXPECT_EQ(valid, c.mMessage == nullptr ? 1 : 0) << c.mPath;
        // The reply is read for refusals only; for a valid definition the return value of 1 is
        // what counts.
        if (c.mMessage != nullptr) {
            EXPECT_EQ(ResultOf(pipe), std::make_pair(LONG{-1}, Utf16ToUtf8(c.mMessage))) << c.mPath;
        }
    }
}

}  // namespace
