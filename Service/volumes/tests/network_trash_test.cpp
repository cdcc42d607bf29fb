// The network trash: made hidden at bring-up, emptied and removed when the
// volume goes off line (read-only items and nested folders too, links
// never followed), abandoned trash cans, the temporary-items folders, and
// custom volume icons.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include "Service/catalog/CatNodeEntry.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/security/account_mapping.h"
#include "Service/security/catalog_acl_services.h"
#include "Service/security/security_services.h"
#include "tests/support/Privileges.h"

#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The item's attributes through the file layer (hidden and read-only live
// there); nullopt when it cannot be opened.
std::optional<DWORD> Attributes(const std::string& path) {
    // Opened with full sharing and only the right to read attributes, so that looking at an item
    // does not get in the way of the volume that is using it.
    HANDLE item = NTOpenFileRelative(nullptr, Utf8ToUtf16(path), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, false, false, false,
                                     true, __FILE__, __LINE__);
    if (item == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    DWORD attributes = 0;
    NTGetFileAttributes(item, &attributes, __FILE__, __LINE__);
    NTCloseHandle(&item, __FILE__, __LINE__);
    return attributes;
}

// Replaces the attributes and does not add to them: apart from the directory bit, whatever was set
// before is dropped unless the caller passes it again. Setting read-only on a hidden file
// therefore makes it visible.
void SetAttributes(const std::string& path, DWORD attributes) {
    HANDLE item = NTOpenFileRelative(nullptr, Utf8ToUtf16(path), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, false, false, false,
                                     true, __FILE__, __LINE__);
    // An ASSERT in a helper leaves only the helper. The test itself goes on, with the failure
    // recorded.
    ASSERT_NE(item, INVALID_HANDLE_VALUE) << path;
    DWORD current = 0;
    NTGetFileAttributes(item, &current, __FILE__, __LINE__);
    // The directory bit is carried over from the item because it tells what the item is and is not
    // a setting to change.
    ASSERT_TRUE(NTSetFileAttributes(item, (current & FILE_ATTRIBUTE_DIRECTORY) | attributes, __FILE__, __LINE__));
    NTCloseHandle(&item, __FILE__, __LINE__);
}

class NetworkTrashTest : public VolumeServiceFixture {
protected:
    // Takes the volume off line and waits until its status says so. The tests look at the disk
    // only after this, when the trash and the temporary items should already be gone; checking
    // right after the request could come too early.
    void Suspend(afp_volume* volume) {
        ASSERT_TRUE(SuspendVolume(volume->GetVolumeID()));
        ASSERT_TRUE(WaitForMemoryState([volume] { return volume->GetStatus() == eVolumeStatus_Suspended; }));
    }
};

}  // namespace

TEST_F(NetworkTrashTest, TrashIsMadeHiddenAndRemovedWithItsContentsWithoutFollowingLinks) {
    const std::string folder = Folder("Shared");
    afp_volume* volume = Create(u"Shared", folder);
    ASSERT_TRUE(volume->IsOnline());
    // The flag on the volume and the folder on disk are checked separately, here and after the
    // suspend, because one could change without the other.
    EXPECT_TRUE(volume->HasNetworkTrashFolder());
    const std::string trash = folder + "/Network Trash Folder";
    const auto attributes = Attributes(trash);
    ASSERT_TRUE(attributes.has_value());
    EXPECT_NE(*attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_NE(*attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

    // What clients leave behind, and a link someone planted.
    fs::create_directories(trash + "/Trash Can #1/deep/er");
    WriteFileText(trash + "/Trash Can #1/deep/er/doc", "x");
    WriteFileText(trash + "/Trash Can #1/locked", "x");
    // Stands for the items a simple recursive delete trips over; the attribute has to be cleared
    // or bypassed for the trash to go.
    SetAttributes(trash + "/Trash Can #1/locked", FILE_ATTRIBUTE_READONLY);
    const std::string outside = Folder("Outside");
    WriteFileText(outside + "/keep", "precious");
    // The link points at a folder outside the volume. Emptying the trash must remove the link
    // itself; going through it would delete "keep", which is checked after the suspend.
    fs::create_directory_symlink(outside, trash + "/Trash Can #1/link");

    Suspend(volume);
    EXPECT_FALSE(fs::exists(trash));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    EXPECT_FALSE(volume->HasNetworkTrashFolder());
}

// With the security layer the service installs, the trash is open to
// every user, whatever the volume folder's own modes.
TEST_F(NetworkTrashTest, TheTrashIsOpenToEveryone) {
    QVNT_SKIP_UNLESS_ROOT("for the descriptors the security layer stores");
    // Each service is declared before the object that installs it. Locals are destroyed in reverse
    // order, so the service is taken out of use before it ceases to exist.
    QVSecurityServices security;
    StInstalled<SecurityServices> securityInstalled(security);
    QVCatalogACLServices catalogSecurity;
    StInstalled<CatalogSecurityServices> catalogSecurityInstalled(catalogSecurity);
    // Both ways of storing rights are tried, each with its own folder, so the second round does
    // not find a trash folder made by the first.
    for (const bool unix : {false, true}) {
        SCOPED_TRACE(unix ? "UNIX permissions" : "AFP rights");
        gServerSettings.mSupportUNIXPermissions = unix;
        // Made after the permission setting is changed and before the volume is created, and
        // deleted at the end of each round so that the next one starts with a map of its own.
        CreateIdentityMap();
        const std::string folder = Folder(unix ? "Unix" : "Plain");
        // Owner has everything, group may read and search, others get nothing: 0750. A trash
        // folder that merely took over these modes would fail the check for 0777.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        afp_volume* volume = Create(unix ? u"Unix" : u"Plain", folder);
        ASSERT_TRUE(volume->HasNetworkTrashFolder());
        struct stat st {};
        ASSERT_EQ(stat((folder + "/Network Trash Folder").c_str(), &st), 0);
        // The mask keeps only the nine permission bits, so the file type and special bits such as
        // sticky do not affect the comparison.
        EXPECT_EQ(st.st_mode & 0777, 0777u);
        DeleteIdentityMap();
    }
}

// A plain file already has the name the trash folder needs. Bring-up must neither fail nor destroy
// it: the file is renamed and the folder is made in its place.
TEST_F(NetworkTrashTest, AFileInTheTrashFoldersPlaceIsSetAsideAndTheVolumeComesOnLine) {
    const std::string folder = Folder("Blocked");
    WriteFileText(folder + "/Network Trash Folder", "not a folder");
    afp_volume* volume = Create(u"Blocked", folder);
    EXPECT_EQ(volume->GetStatus(), eVolumeStatus_Online);
    EXPECT_TRUE(volume->HasNetworkTrashFolder());
    EXPECT_TRUE(fs::is_directory(folder + "/Network Trash Folder"));
    // The numbered suffix starts at 1, and the text is compared to show that the file was moved
    // with its contents.
    EXPECT_EQ(ReadFileText(folder + "/Network Trash Folder.set-aside-1"), "not a folder");
}

TEST_F(NetworkTrashTest, SettingsDecideTrashAndTemporaryItems) {
    // Both settings are changed before the volume is created, since the trash folder is made
    // during bring-up.
    gServerSettings.mCreateNetworkTrash.store(false);
    gServerSettings.mServerRemovesTemporaryItems.store(true);
    const std::string folder = Folder("Plain");
    afp_volume* volume = Create(u"Plain", folder);
    ASSERT_TRUE(volume->IsOnline());
    EXPECT_FALSE(fs::exists(folder + "/Network Trash Folder"));
    // The temporary items have two names, one plain and one starting with a dot. Each gets some
    // content, so removing it takes more than deleting an empty folder.
    fs::create_directories(folder + "/Temporary Items/x");
    fs::create_directories(folder + "/.TemporaryItems");
    WriteFileText(folder + "/.TemporaryItems/t", "x");
    // An ordinary folder beside the other two, to show that the clean-up goes by name and does not
    // empty the volume.
    fs::create_directories(folder + "/Kept");
    Suspend(volume);
    EXPECT_FALSE(fs::exists(folder + "/Temporary Items"));
    EXPECT_FALSE(fs::exists(folder + "/.TemporaryItems"));
    EXPECT_TRUE(fs::exists(folder + "/Kept"));
}

TEST_F(NetworkTrashTest, AnAbandonedTrashCanIsDeletedWithItsReadOnlyFiles) {
    const std::string folder = Folder("Cans");
    afp_volume* volume = Create(u"Cans", folder);
    const std::string can = folder + "/Network Trash Folder/Trash Can #3";
    fs::create_directories(can + "/sub");
    WriteFileText(can + "/a", "x");
    WriteFileText(can + "/sub/b", "x");
    SetAttributes(can + "/a", FILE_ATTRIBUTE_READONLY);
    // The read-only file one level down shows that the attribute is dealt with throughout the tree
    // and not just in the can's own folder.
    SetAttributes(can + "/sub/b", FILE_ATTRIBUTE_READONLY);
    // The handle serves only to learn the trash folder's file index, which the volume turns into
    // the catalog ID that DeleteAbandonedTrashCan expects. It is closed before the deletion
    // starts.
    HANDLE trash = volume->GetReadOnlyFileHandle(kAFPID_Root, u"Network Trash Folder", SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                                 nullptr, false, 0, __FILE__, __LINE__);
    ASSERT_NE(trash, INVALID_HANDLE_VALUE);
    const LONG trashID = volume->GetIDFromIndex(NTGetFileID(trash, __FILE__, __LINE__), true);
    NTCloseHandle(&trash, __FILE__, __LINE__);

    // There is no can number 4, so the call returns false. Number 3 is deleted by the next call,
    // which builds the folder name from the number.
    EXPECT_FALSE(volume->DeleteAbandonedTrashCan(trashID, 4));
    EXPECT_TRUE(volume->DeleteAbandonedTrashCan(trashID, 3));
    EXPECT_FALSE(fs::exists(can));
    EXPECT_TRUE(LogContains("identified abandoned trash can folder, attempting to delete: Trash Can #3"));
}

TEST_F(NetworkTrashTest, VolumeIconsReplaceHiddenReadOnlyOnesAndSetTheCustomIconBit) {
    const std::string folder = Folder("Iconic");
    afp_volume* volume = Create(u"Iconic", folder);
    const std::string source = *mRoot / "new.icns";
    WriteFileText(source, "new icon");
    const std::string target = folder + "/.VolumeIcon.icns";
    WriteFileText(target, "old icon");
    // The old icon is hidden and read-only, so replacing it has to get past the read-only
    // attribute, and the new file has to be hidden again.
    SetAttributes(target, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);

    // The call returns a Windows error code, so 0 is success.
    EXPECT_EQ(volume->SetVolumeIcon(Utf8ToUtf16(source), false), 0u);
    EXPECT_EQ(ReadFileText(target), "new icon");
    ASSERT_TRUE(Attributes(target).has_value());
    EXPECT_NE(*Attributes(target) & FILE_ATTRIBUTE_HIDDEN, 0u);
    // A source that is missing must be noticed before the target is touched, which is why the icon
    // already in place is read again afterwards.
    EXPECT_EQ(volume->SetVolumeIcon(Utf8ToUtf16(*mRoot / "missing.icns"), false), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFileText(target), "new icon");

    // OS 9: "Icon" and the carriage return in its on-disk form.
    EXPECT_EQ(volume->SetVolumeIcon(Utf8ToUtf16(source), true), 0u);
    bool found = false;
    // The carriage return is stored under some other form, so the name is not compared in full: it
    // must begin with "Icon" and go on after that. The other icon file does not count, as its name
    // starts with a dot and the match is only at position 0.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        found = found || (name.rfind("Icon", 0) == 0 && name.size() > 4 && name != "Icon");
    }
    EXPECT_TRUE(found);

    WString message;
    // The message is there to explain a failure, so on success it must stay empty.
    EXPECT_TRUE(volume->SetCustomIconFlag(&message));
    EXPECT_TRUE(message.empty());
    EXPECT_TRUE(volume->HasCustomIcon());
    CatNodeEntryRef root;
    ASSERT_TRUE(volume->GetRootEntry(root));
    HANDLE item = volume->GetReadOnlyFileHandle(volume->GetRootIndex(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
                                                __FILE__, __LINE__);
    // Zeroed first, so the bit checked below can only come from what was read back.
    BYTE finderInfo[32] = {};
    EXPECT_TRUE(root->ReadAFPInfo(volume, item, finderInfo));
    NTCloseHandle(&item, __FILE__, __LINE__);
    // The Finder flags are a 16-bit big-endian value, so the custom icon bit, 0x0400, appears as
    // 0x04 in the first of the two bytes.
    EXPECT_EQ(finderInfo[kFinderFlagsOffset] & 0x04, 0x04);
}
