// The desktop database, extended-attribute, sync, Spotlight and ACL
// commands over a real DSI connection to a session past the login gate:
// each command's answers with desktop-database support off and on, the
// attribute name limits and reserved names, the reply-size limit, the
// zero name length of FPRemoveExtAttr, FPSyncDir, the Spotlight refusal
// and the ACL commands on a volume without ACLs — every effect (or its
// absence) checked on the disk.
#include "Service/afp/tests/VolumeSessionFixture.h"

#include "Common/debug_settings.h"
#include "tests/support/LogText.h"

#include <sys/xattr.h>

namespace {

using namespace afptest;

// The attribute name field: padding to an even offset, length, bytes.
void PutEAName(Bytes& b, const std::string& name, std::optional<std::uint16_t> sentLength = std::nullopt) {
    Pad(b);
    PutU16(b, sentLength.value_or(static_cast<std::uint16_t>(name.size())));
    b.insert(b.end(), name.begin(), name.end());
}

class DesktopExtAttrTest : public VolumeSessionFixture {
protected:
    Bytes DTRequest(std::uint8_t command, std::uint16_t ref, const Bytes& rest = {}) {
        Bytes r{command, 0};
        PutU16(r, ref);
        Append(r, rest);
        return r;
    }
    Bytes APPLRequest(std::uint8_t command, std::uint16_t ref, const std::string& path) {
        Bytes r{command, 0};
        PutU16(r, ref);
        PutU32(r, kRootID);
        r.insert(r.end(), {'t', 'e', 's', 't'});
        if (command == kAddAPPL) {
            PutU32(r, 7);  // the APPL tag
        }
        Append(r, LongNamePath(path));
        return r;
    }
    Bytes GetEA(const std::string& path, const std::string& name, std::uint32_t maxReply) {
        Bytes r{kGetExtAttr, 0};
        PutU16(r, mVolumeID);
        PutU32(r, kRootID);
        PutU16(r, 0);
        PutU64(r, 0);
        PutU64(r, 0);
        PutU32(r, maxReply);
        Append(r, UTF8Path(path));
        PutEAName(r, name);
        return r;
    }
    Bytes SetEA(const std::string& path, const std::string& name, const std::string& data,
                std::optional<std::uint32_t> sentDataLength = std::nullopt) {
        Bytes r{kSetExtAttr, 0};
        PutU16(r, mVolumeID);
        PutU32(r, kRootID);
        PutU16(r, 0);
        PutU64(r, 0);
        Append(r, UTF8Path(path));
        PutEAName(r, name);
        PutU32(r, sentDataLength.value_or(static_cast<std::uint32_t>(data.size())));
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }
    Bytes RemoveEA(const std::string& path, const std::string& name, std::optional<std::uint16_t> sentLength = {}) {
        Bytes r{kRemoveExtAttr, 0};
        PutU16(r, mVolumeID);
        PutU32(r, kRootID);
        PutU16(r, 0);
        Append(r, UTF8Path(path));
        PutEAName(r, name, sentLength);
        return r;
    }
    Bytes ListEA(const std::string& path) {
        Bytes r{kListExtAttrs, 0};
        PutU16(r, mVolumeID);
        PutU32(r, kRootID);
        PutU16(r, 0);
        PutU16(r, 0);
        PutU32(r, 0);
        PutU32(r, 4096);
        Append(r, UTF8Path(path));
        return r;
    }
    // The attribute's stored bytes on disk (the stream store keeps small
    // streams as "user.DosStream.<name>:$DATA" with a NUL after the data).
    std::optional<std::string> StoredAttribute(const std::string& relative, const std::string& storedName) {
        const std::string path = mVolumePath + "/" + relative;
        const std::string key = "user.DosStream." + storedName + ":$DATA";
        char buffer[8192];
        const ssize_t got = getxattr(path.c_str(), key.c_str(), buffer, sizeof buffer);
        if (got < 1) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(got - 1));
    }
};

TEST_F(DesktopExtAttrTest, TheDesktopDatabaseIsVolumeIDsAndAnEmptyStore) {
    MakeFile("App");
    std::filesystem::create_directories(mVolumePath + "/Folder");
    auto client = OpenVolume();
    ASSERT_NE(mVolumeID, 0);
    const std::uint16_t other = static_cast<std::uint16_t>(mVolumeID + 7);

    // FPOpenDT gives the volume's ID as the reference.
    Packet opened = Ask(*client, DTRequest(kOpenDT, mVolumeID));
    ASSERT_EQ(opened.mErrorCode, kNoErr);
    ASSERT_EQ(opened.mPayload.size(), 2u);
    EXPECT_EQ(U16(opened.mPayload, 0), mVolumeID);

    Bytes iconFields{'t', 'e', 's', 't', 'A', 'P', 'P', 'L', 1, 0};
    PutU16(iconFields, 256);
    Bytes iconInfoFields{'t', 'e', 's', 't'};
    PutU16(iconInfoFields, 1);
    Bytes applFields{'t', 'e', 's', 't'};
    PutU16(applFields, 1);
    PutU16(applFields, 0x0100);
    struct Case {
        const char* mName;
        Bytes mRequest;
        std::int32_t mOff;  // support off
        std::int32_t mOn;   // support on
    };
    const Case cases[] = {
        {"FPCloseDT", DTRequest(kCloseDT, mVolumeID), kNoErr, kNoErr},
        {"FPCloseDT of another number", DTRequest(kCloseDT, other), kParmErr, kParmErr},
        {"FPOpenDT of a volume not open", DTRequest(kOpenDT, other), kParmErr, kParmErr},
        {"FPGetIcon", DTRequest(kGetIcon, mVolumeID, iconFields), kItemNotFound, kItemNotFound},
        {"FPGetIcon of no volume", DTRequest(kGetIcon, other, iconFields), kParmErr, kParmErr},
        {"FPGetIconInfo", DTRequest(kGetIconInfo, mVolumeID, iconInfoFields), kItemNotFound, kItemNotFound},
        {"FPGetAPPL", DTRequest(kGetAPPL, mVolumeID, applFields), kItemNotFound, kItemNotFound},
        {"FPGetAPPL of no volume", DTRequest(kGetAPPL, other, applFields), kParmErr, kParmErr},
        {"FPAddAPPL of a file", APPLRequest(kAddAPPL, mVolumeID, "App"), kNoErr, kMiscErr},
        {"FPAddAPPL of a folder", APPLRequest(kAddAPPL, mVolumeID, "Folder"), kObjectTypeErr, kObjectTypeErr},
        {"FPAddAPPL of nothing", APPLRequest(kAddAPPL, mVolumeID, "Missing"), kObjectNotFound, kObjectNotFound},
        {"FPAddAPPL of no volume", APPLRequest(kAddAPPL, other, "App"), kParmErr, kParmErr},
        {"FPRemoveAPPL of a file", APPLRequest(kRemoveAPPL, mVolumeID, "App"), kNoErr, kMiscErr},
        {"FPRemoveAPPL of nothing", APPLRequest(kRemoveAPPL, mVolumeID, "Missing"), kNoErr, kObjectNotFound},
        // Cut short: each reads only within the request.
        {"FPGetIcon cut short", DTRequest(kGetIcon, mVolumeID, {'t', 'e'}), kParmErr, kParmErr},
        {"FPAddAPPL without its path", DTRequest(kAddAPPL, mVolumeID, {0, 0, 0, 2, 't'}), kParmErr, kParmErr},
        {"FPOpenDT without its volume", Bytes{kOpenDT, 0, 0}, kParmErr, kParmErr},
    };
    for (const bool support : {false, true}) {
        gServerSettings.mSupportDesktopDatabase = support;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.mName) + (support ? " (support on)" : " (support off)"));
            const Packet reply = Ask(*client, c.mRequest);
            EXPECT_EQ(reply.mErrorCode, support ? c.mOn : c.mOff);
            EXPECT_TRUE(reply.mPayload.empty());
        }
        // FPAddIcon comes as a DSIWrite with the bitmap as its data.
        Bytes addIcon{kAddIcon, 0};
        PutU16(addIcon, mVolumeID);
        addIcon.insert(addIcon.end(), {'t', 'e', 's', 't', 'A', 'P', 'P', 'L', 1, 0});
        PutU32(addIcon, 9);
        PutU16(addIcon, 256);
        std::optional<Packet> added = client->Write(addIcon, Bytes(256, 0x5A));
        ASSERT_TRUE(added.has_value());
        EXPECT_EQ(added->mErrorCode, support ? kMiscErr : kNoErr);
        Bytes badIcon{kAddIcon, 0};
        PutU16(badIcon, other);
        badIcon.insert(badIcon.end(), {'t', 'e', 's', 't', 'A', 'P', 'P', 'L', 1, 0});
        PutU32(badIcon, 9);
        PutU16(badIcon, 4);
        added = client->Write(badIcon, Bytes(4, 1));
        ASSERT_TRUE(added.has_value());
        EXPECT_EQ(added->mErrorCode, kParmErr);
    }
    // Nothing of the desktop database reached the disk.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(mVolumePath)) {
        const std::string name = entry.path().filename();
        entries += name == "App" || name == "Folder" ? 1 : 0;
    }
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(ReadDisk("App"), "xxxx");
}

TEST_F(DesktopExtAttrTest, ReadOnlyVolumesRefuseDesktopAndAttributeChanges) {
    MakeFile("App");
    auto client = OpenVolume(kVolumeProperty_GuestAccess | kVolumeProperty_ReadOnly);
    ASSERT_NE(mVolumeID, 0);
    EXPECT_EQ(Ask(*client, APPLRequest(kAddAPPL, mVolumeID, "App")).mErrorCode, kVolLocked);
    EXPECT_EQ(Ask(*client, APPLRequest(kRemoveAPPL, mVolumeID, "App")).mErrorCode, kVolLocked);
    EXPECT_EQ(Ask(*client, SetEA("App", "user.note", "x")).mErrorCode, kVolLocked);
    EXPECT_EQ(Ask(*client, RemoveEA("App", "user.note")).mErrorCode, kVolLocked);
    Bytes sync{kSyncDir, 0};
    PutU16(sync, mVolumeID);
    PutU32(sync, kRootID);
    EXPECT_EQ(Ask(*client, sync).mErrorCode, kVolLocked);
    // Reading stays allowed.
    EXPECT_EQ(Ask(*client, ListEA("App")).mErrorCode, kNoErr);
}

TEST_F(DesktopExtAttrTest, AttributesAreStoredListedReadAndRemovedWithinTheirLimits) {
    SetDebugThreshold(eDebugCategory_AfpSession, eDebugLevel_Debug);
    MakeFile("doc.txt");
    auto client = OpenVolume();
    ASSERT_NE(mVolumeID, 0);

    // A Finder tag: its name holds a colon, its data is binary.
    const std::string tag = "com.apple.metadata:_kMDItemUserTags";
    const std::string tagData("bplist00\xa1\x01Red\n6", 16);
    ASSERT_EQ(Ask(*client, SetEA("doc.txt", tag, tagData)).mErrorCode, kNoErr);
    // Stored under the colon's private form (U+F02B in UTF-8).
    EXPECT_EQ(StoredAttribute("doc.txt", "com.apple.metadata\xEF\x80\xAB_kMDItemUserTags"), tagData);

    Packet got = Ask(*client, GetEA("doc.txt", tag, 4096));
    ASSERT_EQ(got.mErrorCode, kNoErr);
    ASSERT_EQ(got.mPayload.size(), 6 + tagData.size());
    EXPECT_EQ(U32(got.mPayload, 2), tagData.size());
    EXPECT_EQ(std::string(got.mPayload.begin() + 6, got.mPayload.end()), tagData);

    // Names of 128 bytes are the longest.
    const std::string longest(128, 'n');
    EXPECT_EQ(Ask(*client, SetEA("doc.txt", longest, "128")).mErrorCode, kNoErr);
    EXPECT_EQ(StoredAttribute("doc.txt", longest), "128");
    const std::string tooLong(129, 'n');
    EXPECT_EQ(Ask(*client, SetEA("doc.txt", tooLong, "129")).mErrorCode, kParmErr);
    EXPECT_EQ(Ask(*client, GetEA("doc.txt", tooLong, 4096)).mErrorCode, kParmErr);
    EXPECT_FALSE(StoredAttribute("doc.txt", tooLong).has_value());

    // The listing: each name with a NUL after it.
    Packet listed = Ask(*client, ListEA("doc.txt"));
    ASSERT_EQ(listed.mErrorCode, kNoErr);
    const std::string names(listed.mPayload.begin() + 6, listed.mPayload.end());
    EXPECT_NE(names.find(tag + '\0'), std::string::npos);
    EXPECT_NE(names.find(longest + '\0'), std::string::npos);
    EXPECT_EQ(U32(listed.mPayload, 2), names.size());

    // Reserved names, in any case, are refused and never stored.
    for (const char* reserved : {"tnwafp_mapping", "TNWAFP_IDINDEX", "Tnw_JobData", "index_name"}) {
        SCOPED_TRACE(reserved);
        EXPECT_EQ(Ask(*client, SetEA("doc.txt", reserved, "x")).mErrorCode, kAccessDenied);
        EXPECT_EQ(Ask(*client, RemoveEA("doc.txt", reserved)).mErrorCode, kAccessDenied);
        EXPECT_FALSE(StoredAttribute("doc.txt", reserved).has_value());
    }
    // Data said to run past the request is refused, nothing stored.
    EXPECT_EQ(Ask(*client, SetEA("doc.txt", "user.cut", "abc", 4000)).mErrorCode, kParmErr);
    EXPECT_FALSE(StoredAttribute("doc.txt", "user.cut").has_value());

    // Replies above 4096 bytes only while large buffers are allowed.
    EXPECT_EQ(Ask(*client, GetEA("doc.txt", tag, 8192)).mErrorCode, kNoErr);
    gServerSettings.mServerAllowsLargeEABuffers = false;
    EXPECT_EQ(Ask(*client, GetEA("doc.txt", tag, 8192)).mErrorCode, kParmErr);
    EXPECT_EQ(Ask(*client, GetEA("doc.txt", tag, 4096)).mErrorCode, kNoErr);

    // A zero name length on removal takes the rest of the request.
    EXPECT_EQ(Ask(*client, RemoveEA("doc.txt", tag, 0)).mErrorCode, kNoErr);
    EXPECT_FALSE(StoredAttribute("doc.txt", "com.apple.metadata\xEF\x80\xAB_kMDItemUserTags").has_value());
    EXPECT_TRUE(LogHas("AttrNameLength was zero and had to be calculated"));
    EXPECT_EQ(Ask(*client, GetEA("doc.txt", tag, 4096)).mErrorCode, kMiscErr) << "a missing attribute";
    EXPECT_EQ(Ask(*client, RemoveEA("doc.txt", longest)).mErrorCode, kNoErr);
    EXPECT_FALSE(StoredAttribute("doc.txt", longest).has_value());
    EXPECT_EQ(ReadDisk("doc.txt"), "xxxx");

    // Requests cut short.
    Bytes cut = GetEA("doc.txt", tag, 4096);
    cut.resize(cut.size() - 3);
    EXPECT_EQ(Ask(*client, cut).mErrorCode, kParmErr);
    EXPECT_EQ(Ask(*client, Bytes{kListExtAttrs, 0, 0}).mErrorCode, kParmErr);
    EXPECT_EQ(Ask(*client, GetEA("nothing.txt", tag, 4096)).mErrorCode, kObjectNotFound);
}

// What no FPGetExtAttr reply could carry is refused when it is set; a
// command up to the announced quantum is taken, one beyond it answered with
// an error, and the session goes on either way.
TEST_F(DesktopExtAttrTest, AttributesNoReplyCouldCarryAreRefusedAtSet) {
    MakeFile("doc.txt");
    auto client = OpenVolume();
    ASSERT_NE(mVolumeID, 0);
    constexpr std::size_t kLargestReply = 0x4400;  // a reply record's payload
    const struct {
        bool mLarge;
        std::size_t mSize;
        std::int32_t mExpected;
    } cases[] = {
        {false, 4096 - 6, kNoErr},          // the most a 4096-byte reply carries
        {false, 4096 - 5, kParmErr},
        {false, 8000, kParmErr},
        {true, 8000, kNoErr},
        {true, kLargestReply - 6, kNoErr},  // the largest reply, full
        {true, kLargestReply - 5, kParmErr},
        {true, 32 * 1024, kParmErr},        // a command of 32 KB, within the quantum
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mSize) + (c.mLarge ? " large" : " small"));
        gServerSettings.mServerAllowsLargeEABuffers = c.mLarge;
        const std::string name = "user.size" + std::to_string(c.mSize);
        const std::string data(c.mSize, 'd');
        ASSERT_EQ(Ask(*client, SetEA("doc.txt", name, data)).mErrorCode, c.mExpected);
        Packet got = Ask(*client, GetEA("doc.txt", name, c.mLarge ? kLargestReply : 4096));
        if (c.mExpected == kNoErr) {
            ASSERT_EQ(got.mErrorCode, kNoErr);
            EXPECT_EQ(std::string(got.mPayload.begin() + 6, got.mPayload.end()), data);
        } else {
            EXPECT_EQ(got.mErrorCode, kMiscErr) << "nothing was stored";
        }
    }
    // Beyond the quantum: an error, not the end of the session.
    Bytes huge = SetEA("doc.txt", "user.huge", std::string(70000, 'h'));
    std::optional<Packet> reply = client->Command(huge);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kParmErr);
    EXPECT_EQ(Ask(*client, GetEA("doc.txt", "user.huge", 4096)).mErrorCode, kMiscErr);
    EXPECT_EQ(ReadDisk("doc.txt"), "xxxx");
}

TEST_F(DesktopExtAttrTest, SyncDirSpotlightAndACLsOfAVolumeWithoutThem) {
    MakeFile("Folder/f.txt");
    auto client = OpenVolume();
    ASSERT_NE(mVolumeID, 0);
    Bytes sync{kSyncDir, 0};
    PutU16(sync, mVolumeID);
    PutU32(sync, kRootID);
    EXPECT_EQ(Ask(*client, sync).mErrorCode, kNoErr);
    Bytes syncNothing{kSyncDir, 0};
    PutU16(syncNothing, mVolumeID);
    PutU32(syncNothing, 0x7FFFFF00);
    EXPECT_EQ(Ask(*client, syncNothing).mErrorCode, kObjectNotFound);
    EXPECT_EQ(Ask(*client, Bytes{kSyncDir, 0, 0}).mErrorCode, kParmErr);

    // Spotlight is not served: every command, known or not, is refused.
    for (std::uint32_t command : {1u, 4u}) {
        Bytes spotlight{kSpotlightRPC, 0};
        PutU16(spotlight, mVolumeID);
        PutU32(spotlight, 0);
        PutU32(spotlight, command);
        PutU32(spotlight, 0);
        EXPECT_EQ(Ask(*client, spotlight).mErrorCode, kParmErr) << command;
    }

    Bytes getACL{kGetACL, 0};
    PutU16(getACL, mVolumeID);
    PutU32(getACL, kRootID);
    PutU16(getACL, 0x0007);
    PutU32(getACL, 0);
    Append(getACL, UTF8Path("Folder"));
    // UNIX permissions off: not supported.
    gServerSettings.mSupportUNIXPermissions = false;
    EXPECT_EQ(Ask(*client, getACL).mErrorCode, kCallNotSupported);
    // On, but no ACLs on this volume: an empty list.
    gServerSettings.mSupportUNIXPermissions = true;
    gServerSettings.mSupportACLs = false;
    const Packet acl = Ask(*client, getACL);
    ASSERT_EQ(acl.mErrorCode, kNoErr);
    EXPECT_EQ(acl.mPayload, (Bytes{0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}));

    // FPSetACL changes nothing there, even with an owner UUID sent.
    const std::string folder = mVolumePath + "/Folder";
    struct stat before {};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    const ssize_t attributesBefore = listxattr(folder.c_str(), nullptr, 0);
    Bytes setACL{kSetACL, 0};
    PutU16(setACL, mVolumeID);
    PutU32(setACL, kRootID);
    PutU16(setACL, 0x0005);
    Append(setACL, UTF8Path("Folder"));
    Pad(setACL);
    Append(setACL, Bytes(16, 0xAB));  // an owner UUID
    PutU32(setACL, 1);                // one entry
    PutU32(setACL, 0);
    Append(setACL, Bytes(24, 0));
    EXPECT_EQ(Ask(*client, setACL).mErrorCode, kNoErr);
    struct stat after {};
    ASSERT_EQ(::stat(folder.c_str(), &after), 0);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(listxattr(folder.c_str(), nullptr, 0), attributesBefore) << "no security stored";
}

}  // namespace
