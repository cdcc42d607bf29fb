// Volume definitions: stored values as administrators and older servers
// left them are read into records, written back in their one form, and
// become volumes with unique names and reused IDs.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include "Service/foundation/services/credential_cipher.h"
#include "Service/volumes/VolumeRegistryData.h"
#include "platform/net_shares.h"

#include <fstream>

namespace {

// Records are built either from text through Read or through the long constructor, then compared
// field by field, against the text FormatValueData gives, or as volumes in the shared list. Read
// works on a record alone, while Stored looks at what loading, creating or migrating left under
// kVolumesKey. Tests that look volumes up in the list hold its lock while they use the pointers.
class VolumeDefinitionsTest : public VolumeServiceFixture {
protected:
    // The stored value of a volume as text, NULs shown as '|'.
    static std::string Stored(const char* name) {
        std::string text;
        EXPECT_TRUE(StoreText(kVolumesKey, name, &text));
        return text;
    }

    // A record read from entries separated by '|'.
    static VolumeRegistryData Read(const std::u16string& entries) {
        std::u16string data = entries;
        for (char16_t& c : data) {
            // NUL is what separates entries in a stored value, so a '|' cannot be part of a value
            // given to this helper.
            c = c == u'|' ? u'\0' : c;
        }
        // This NUL ends the last entry. For empty input it is the only unit, and so the empty
        // entry that closes the list. Other input ends here without a closing empty entry, which
        // the reader accepts.
        data.push_back(u'\0');
        VolumeRegistryData record(u"V");
        record.ReadFromValueData(data);
        return record;
    }
};

TEST_F(VolumeDefinitionsTest, KeysLoadInAnyOrderAndUnknownLinesAreLoggedOnce) {
    // EnableACLs=1 below takes effect only while this setting is on; with it off the flag stays
    // false.
    gServerSettings.mSupportUNIXPermissions.store(true);
    // Reverse key order takes several passes; Foo=1 sits between known lines.
    const VolumeRegistryData record = Read(
        u"DFSPath=|TimeMachineVolumeQuota=250|UseTimeMachineVolumeQuota=1|TimeMachineVolume=1|EnableACLs=1|"
        u"Foo=1|UseSpotlightSearch=1|EnforceFilenamePolicy=1|ResetPermissionsOnMove=1|SearchIndexPath=/var/idx|"
        u"UseSearchIndexing=0|HomeDirVolume=1|path=/srv/Data|Properties=98305|MaxUses=-1|Password=");
    // The key was given as "path=" in lower case, so keys match whatever their letter case.
    EXPECT_EQ(record.path, u"/srv/Data");
    EXPECT_EQ(record.properties, 0x8001);  // low 16 bits of 98305
    // MaxUses=-1 is read as a signed number and kept as the unsigned value with all 32 bits set.
    EXPECT_EQ(record.maxUses, 0xFFFFFFFFu);
    EXPECT_TRUE(record.homeDirVolume);
    EXPECT_FALSE(record.useSearchIndexing);
    EXPECT_EQ(record.searchIndexPath, u"/var/idx");
    EXPECT_TRUE(record.resetPermissionsOnMove);
    EXPECT_TRUE(record.enforceFilenamePolicy);
    EXPECT_TRUE(record.useSpotlightSearch);
    EXPECT_TRUE(record.enableACLs);
    EXPECT_TRUE(record.timeMachineVolume);
    EXPECT_TRUE(record.useTimeMachineVolumeQuota);
    EXPECT_EQ(record.timeMachineVolumeQuota, 250);
    EXPECT_FALSE(record.stored == false);
    // The count is taken before the next reads. Exactly one line must appear even though the
    // unknown entry is met again while the reversed keys are worked through.
    EXPECT_EQ(CountLogLines("the value 'Foo=1' is not understood by this version of Quorvant"), 1);

    // An empty value gives the defaults; data that ends without its closing
    // empty entry ends the record there.
    const VolumeRegistryData empty = Read(u"");
    EXPECT_TRUE(empty.useSearchIndexing);
    EXPECT_EQ(empty.timeMachineVolumeQuota, 100);
    EXPECT_EQ(empty.maskedPassword[0], 0);
    VolumeRegistryData truncated(u"T");
    // The explicit length keeps the NUL inside the literal: 9 units for MaxUses=7, 1 for the NUL
    // and 7 for Path=/x make 17. No NUL follows the path, yet it must be read whole.
    truncated.ReadFromValueData(std::u16string(u"MaxUses=7\0Path=/x", 17));
    EXPECT_EQ(truncated.maxUses, 7u);
    EXPECT_EQ(truncated.path, u"/x");
}

TEST_F(VolumeDefinitionsTest, TheNewItemMaskIsOctalPermissionBits) {
    struct Row {
        const char16_t* mEntry;
        DWORD mMask;
    };
    // Digits are read in base 8 with or without a leading zero, up to 0777. A value outside that
    // range (1777), with a digit that is not octal (089) or with no digits gives 0 as a whole; no
    // part of it is kept.
    const Row rows[] = {{u"NewItemMask=027", 027}, {u"NewItemMask=7", 07},   {u"NewItemMask=0777", 0777},
                        {u"NewItemMask=1777", 0},  {u"NewItemMask=089", 0}, {u"NewItemMask=", 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(Read(row.mEntry).newItemMask, row.mMask) << Utf16ToUtf8(row.mEntry);
    }
    // Written back only when set, in octal, and read back the same.
    VolumeRegistryData record(u"M");
    record.newItemMask = 022;
    const WString written = record.FormatValueData();
    // The search includes the NUL that ends the entry, so a longer number such as 0221 would not
    // match.
    EXPECT_NE(written.find(WString(u"NewItemMask=022") + u'\0'), WString::npos);
    VolumeRegistryData again(u"M");
    again.ReadFromValueData(written);
    EXPECT_EQ(again.newItemMask, 022u);
    EXPECT_EQ(VolumeRegistryData(u"N").FormatValueData().find(u"NewItemMask"), WString::npos);
}

TEST_F(VolumeDefinitionsTest, ACLsNeedUNIXPermissions) {
    gServerSettings.mSupportUNIXPermissions.store(false);
    // The entry is understood but refused: the flag stays false and the reason is logged, while
    // the rest of the record can still be used.
    EXPECT_FALSE(Read(u"EnableACLs=1").enableACLs);
    EXPECT_TRUE(LogContains("*** ACLs cannot be enabled because UNIX permissions are not enabled"));
}

TEST_F(VolumeDefinitionsTest, WrittenFormHasItsLinesInOrder) {
    // The flags here leave no line of their own in the expected text: there is no HomeDirVolume,
    // UseSearchIndexing, UseSpotlightSearch or EnableACLs entry. The three Time Machine lines are
    // written even at 0, 0 and 100.
    VolumeRegistryData plain(u"Plain", u"/srv/Plain", u"", 0x8000, 5, true, false, true, u"", false, false, false,
                             false, 100, false, u"", false);
    using namespace std::string_literals;
    // The whole text is compared, so a changed order, an added line or a missing one fails. The s
    // suffix keeps the NULs inside the literal; of the last two, the first ends DFSPath= and the
    // second is the closing empty entry. Properties 0x8000 is written in decimal as 32768.
    EXPECT_EQ(Utf16ToUtf8(plain.FormatValueData()),
              "Password=\0MaxUses=5\0Properties=32768\0Path=/srv/Plain\0TimeMachineVolume=0\0"
              "UseTimeMachineVolumeQuota=0\0TimeMachineVolumeQuota=100\0DFSPath=\0\0"s);
    // A DFS volume keeps no path; -1 uses round-trips through the signed form.
    VolumeRegistryData dfs(u"Dfs", u"/srv/Dfs", u"", 0, 0xFFFFFFFF, true, true, false, u"/idx", true, true, true,
                           true, 7, true, u"\\\\srv\\ns\\a;\\\\srv\\ns\\b", false);
    const WString written = dfs.FormatValueData();
    // The leading NUL ties the match to the start of an entry. Without it, the tail of a DFSPath=
    // entry could match as well. The seven units are the two NULs and the five of "Path=".
    EXPECT_NE(written.find(WString(u"\0Path=\0", 7)), WString::npos);
    EXPECT_NE(written.find(u"MaxUses=-1"), WString::npos);
    VolumeRegistryData back(u"Dfs");
    back.ReadFromValueData(written);
    EXPECT_EQ(back.maxUses, 0xFFFFFFFFu);
    // The two targets, with their semicolon and backslashes, come back as one unchanged string, so
    // neither character needs escaping in the stored form.
    EXPECT_EQ(back.dfsPath, dfs.dfsPath);
    EXPECT_TRUE(back.path.empty());
    EXPECT_TRUE(back.homeDirVolume && !back.useSearchIndexing && back.resetPermissionsOnMove &&
                back.enforceFilenamePolicy && back.timeMachineVolume && back.useTimeMachineVolumeQuota &&
                back.useSpotlightSearch);
    EXPECT_EQ(back.timeMachineVolumeQuota, 7);
}

TEST_F(VolumeDefinitionsTest, PasswordsAreKeptMaskedAndStoredEnciphered) {
    // Ten characters keep eight; each masked unit has its top bits set,
    // padding included.
    VolumeRegistryData record(u"P", u"/srv/P", u"abcdefghij", 0, 1, true, false, true, u"", false, false, false,
                              false, 100, false, u"", false);
    // Unmasking strips the top bits and the padding, which leaves the eight characters that were
    // kept; "ij" is lost for good.
    EXPECT_EQ(UnmaskVolumePassword(record.maskedPassword), u"abcdefgh");
    VolumeRegistryData shortOne(u"S", u"/srv/S", u"ab", 0, 1, true, false, true, u"", false, false, false, false,
                                100, false, u"", false);
    // The letter b is 0x62, so its masked unit is 0xF062.
    EXPECT_EQ(shortOne.maskedPassword[1], 0xF000 | u'b');
    EXPECT_EQ(shortOne.maskedPassword[2], 0xF000);
    // Units 0 to 7 hold the password and unit 8 is the terminating zero, which is not masked.
    EXPECT_EQ(shortOne.maskedPassword[8], 0);
    // Masking units that are already masked changes nothing, so a value may pass through this
    // function twice.
    EXPECT_EQ(MaskVolumePassword(WString(shortOne.maskedPassword.data(), 8)), shortOne.maskedPassword);

    // Written enciphered: the text is not in the value; read back the same.
    const WString written = record.FormatValueData();
    EXPECT_EQ(written.find(u"abcdefgh"), WString::npos);
    // Password is the first entry of the value, so the marker is found at position 0.
    EXPECT_EQ(written.find(u"Password={enc}"), 0u);
    VolumeRegistryData back(u"P");
    back.ReadFromValueData(written);
    EXPECT_EQ(back.maskedPassword, record.maskedPassword);
    // A record read from the enciphered form is already in the form that would be written, so it
    // asks for no rewrite.
    EXPECT_FALSE(back.PasswordNeedsRewrite());

    // Under another credential key the stored form differs.
    const CredentialKey original = GetStaticCredentialKey();
    CredentialKey other = original;
    other[0] ^= 0x55;
    SetStaticCredentialKey(other);
    EXPECT_NE(record.FormatValueData(), written);
    // The key is static and outlives this test, so it must be put back. The check before it is an
    // EXPECT, which lets the test go on to this line even when it fails.
    SetStaticCredentialKey(original);
}

TEST_F(VolumeDefinitionsTest, LegacyPasswordsLoadAndAreRewrittenEnciphered) {
    const std::string data = Folder("Data");
    // The masked form of "pw" (as older servers and imported files hold it)
    // and a plain one.
    std::u16string masked = u"Password=";
    // The result is eight units: 0xF070 and 0xF077 for the two letters, then six of padding at
    // 0xF000.
    masked += static_cast<char16_t>(0xF000 | u'p');
    masked += static_cast<char16_t>(0xF000 | u'w');
    masked += std::u16string(6, static_cast<char16_t>(0xF000));
    PutDefinition("Masked", masked + u"|Path=" + Utf8ToUtf16(data));
    PutDefinition("Plain", u"Password=secret|Path=" + Utf8ToUtf16(data));
    PutDefinition("None", u"Path=" + Utf8ToUtf16(data));

    // Loading also rewrites the old password forms, so the stored values are looked at only after
    // this call.
    EXPECT_EQ(LoadAllVolumesFromRegistry(), 3u);
    EXPECT_EQ(Stored("Masked").rfind("Password={enc}", 0), 0u);
    EXPECT_EQ(Stored("Plain").rfind("Password={enc}", 0), 0u);
    EXPECT_EQ(Stored("Plain").find("secret"), std::string::npos);
    // The definition had no password entry, and loading adds none. The first '|' ends the path
    // entry and the second closes the list.
    EXPECT_EQ(Stored("None"), "Path=" + data + "||");  // untouched
    EXPECT_FALSE(LogContains("secret"));

    // The volume pointers found below belong to the list, so its lock is held from the lookups to
    // the end of the test.
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    afp_volume* maskedVolume = FindVolumeByName(u"Masked");
    ASSERT_NE(maskedVolume, nullptr);
    EXPECT_TRUE(maskedVolume->CheckPassword("pw"));
    // The whole password must match: neither a shorter beginning nor a longer text is accepted.
    EXPECT_FALSE(maskedVolume->CheckPassword("p"));
    EXPECT_FALSE(maskedVolume->CheckPassword("pwx"));
    // The given password counts only up to its first NUL, so of these 11 characters just "secret"
    // is compared.
    EXPECT_TRUE(FindVolumeByName(u"Plain")->CheckPassword(std::string("secret\0junk", 11)));
    // A volume without a password accepts whatever is given.
    EXPECT_TRUE(FindVolumeByName(u"None")->CheckPassword("anything"));
}

TEST_F(VolumeDefinitionsTest, NamesAreCutToTheirLimits) {
    struct Case {
        WString given;
        std::size_t units;
    };
    // Two limits apply together: at most 27 UTF-16 units and fewer than 32 UTF-8 bytes. Ten euro
    // signs take 30 bytes and an eleventh would make 33, so there the byte limit cuts first. A
    // name of exactly 27 units is kept whole.
    const Case cases[] = {
        {WString(40, u'a'), 27},
        {WString(20, u'\u20AC'), 10},  // three UTF-8 bytes each: 10 is the most below 32 bytes
        {WString(27, u'b'), 27},
        {u"", 0},
    };
    for (const Case& c : cases) {
        VolumeRegistryData record(c.given);
        EXPECT_EQ(record.name.size(), c.units) << Utf16ToUtf8(c.given);
        EXPECT_LT(Utf16ToUtf8(record.name).size(), 32u);
    }
    EXPECT_TRUE(LogContains("VolumeRegistryData::TruncateName - truncating name"));
}

TEST_F(VolumeDefinitionsTest, VolumesGetUniqueNamesAndReusedIDs) {
    const std::string path = Folder("shared");
    afp_volume* first = Create(u"Data", path);
    afp_volume* second = Create(u"data", path);
    afp_volume* third = Create(u"DATA", path);
    EXPECT_EQ(first->GetVolumeName(), u"Data");
    // Names clash without regard to letter case. The later volume keeps its own spelling and takes
    // the first free number, counting from 2.
    EXPECT_EQ(second->GetVolumeName(), u"data (2)");
    EXPECT_EQ(third->GetVolumeName(), u"DATA (3)");
    EXPECT_EQ(first->GetVolumeID(), 1);
    EXPECT_EQ(second->GetVolumeID(), 2);
    EXPECT_EQ(third->GetVolumeID(), 3);

    // A 27-unit name that clashes keeps 23 units and the suffix.
    const WString longName(27, u'L');
    Create(longName, path);
    EXPECT_EQ(Create(longName, path)->GetVolumeName(), WString(23, u'L') + u" (2)");

    // The record learns the name the volume took.
    VolumeRegistryData record(u"Data", Utf8ToUtf16(path), u"", 0, 1, false, false, true, u"", false, false, false,
                              false, 100, false, u"", false);
    ASSERT_NE(record.CreateVolume(), nullptr);
    // Data, data (2) and DATA (3) are taken by now, so the next number is 4.
    EXPECT_EQ(record.name, u"Data (4)");

    // Removing ID 2 frees its slot for the next volume.
    ASSERT_TRUE(RemoveVolume(2));
    // The volume may leave the list some time after RemoveVolume returns, so its ID must not be
    // expected back before the lookup fails. The lock is taken afresh for each check and released
    // in between, which lets the removal go ahead.
    ASSERT_TRUE(WaitForMemoryState([] {
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        return FindVolumeByID(2) == nullptr;
    }));
    EXPECT_EQ(Create(u"Fresh", path)->GetVolumeID(), 2);

    std::vector<WString> roots;
    ASSERT_TRUE(GetAllVolumePaths(roots, true));
    // Six volumes were created, one was removed and Fresh was added. All of them share one folder,
    // so the list holds a root for each volume and does not merge equal paths.
    EXPECT_EQ(roots.size(), 6u);
    EXPECT_EQ(roots.front(), u"\\\\?\\" + Utf8ToUtf16(path));
}

TEST_F(VolumeDefinitionsTest, UnsharedDefinitionsAreCountedAndCreated) {
    const std::string shared = Folder("Shared");
    const std::string other = Folder("Other");
    VolumeDefinitionList list;
    auto add = [&list](const WString& name, const std::string& path) {
        list.Append(std::make_unique<VolumeRegistryData>(name, Utf8ToUtf16(path), u"", 0x8000, 0xFFFFFFFF, true,
                                                         false, true, u"", false, false, false, false, 100, false,
                                                         u"", false));
    };
    add(u"AlreadyShared", shared);
    add(u"UAM", "/srv/Microsoft UAM Volume");
    add(u"New", other);
    std::vector<WString> upperCaseRoot = {u"\\\\?\\" + Utf8ToUtf16(shared)};
    // Only the ASCII letters a to z are raised. The root then differs from the definition's path
    // in case alone and must still count as the same folder.
    for (char16_t& c : upperCaseRoot[0]) {
        c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    }
    // Only New is counted. AlreadyShared matches the root given, and the definition whose path
    // ends in "Microsoft UAM Volume" is left out as well.
    EXPECT_EQ(list.CountUnsharedDefinitions(upperCaseRoot), 1u);
    // A path inside a defined folder conflicts with it, not just the folder itself.
    EXPECT_TRUE(list.AnyConflictsWithPath(Utf8ToUtf16(other + "/below")));
    EXPECT_FALSE(list.AnyConflictsWithPath(u"/elsewhere"));

    EXPECT_EQ(list.CreateUnsharedDefinitions(upperCaseRoot), 1u);
    EXPECT_EQ(Stored("New").find("Path=" + other), Stored("New").find("Path="));
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    EXPECT_NE(FindVolumeByName(u"New"), nullptr);
}

// Samba's disk shares become volumes: printers, hidden ("$") shares and
// shares that are volumes already are left; an included file counts too.
TEST_F(VolumeDefinitionsTest, SambaDiskSharesAreCountedAndMigrated) {
    const std::string projects = Folder("Projects");
    const std::string photos = Folder("Photos");
    const std::string already = Folder("Already");
    Create(u"Already", already);
    const std::string config = Folder("samba") + "/smb.conf";
    const std::string included = Folder("samba") + "/more.conf";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the shares are listed.
    std::ofstream(config) << "[global]\n   workgroup = WORKGROUP\n   include = " << included
                          << "\n[homes]\n   browseable = no\n"
                          << "[Projects]\n   comment = Team files\n   path = " << projects
                          << "\n   max connections = 5\n"
                          << "; a comment\n[Admin$]\n   path = /srv/admin\n"
                          << "[printers]\n   path = /var/spool/samba\n   printable = yes\n"
                          << "[Laser]\n   path = /var/spool/samba\n   print ok = yes\n"
                          << "[Already]\n   path = " << already << "\n";
    std::ofstream(included) << "[Photos]\n\tpath = " << photos << "\n";
    SetSambaConfigurationPath(config);
    std::vector<ShareInfo2> shares;
    ASSERT_EQ(NetShareEnum(&shares), ERROR_SUCCESS);
    // The sections global, homes and printers are not listed as shares. Laser is, although it
    // prints, so it has to be sorted out later.
    EXPECT_EQ(shares.size(), 5u);  // Projects, Admin$, Laser, Already and Photos
    // Of the five, Admin$ goes for its "$", Laser for its print option and Already because its
    // folder is a volume. Projects and Photos remain.
    EXPECT_EQ(CountMigratableSMBShares(), 2u);
    EXPECT_EQ(MigrateSMBShares(), 2u);
    // The share's limit of 5 connections becomes MaxUses, and Properties is 0x8000 in decimal.
    EXPECT_NE(Stored("Projects").find("|MaxUses=5|Properties=32768|Path=" + projects + "|"), std::string::npos)
        << Stored("Projects");
    EXPECT_NE(Stored("Photos").find("Path=" + photos), std::string::npos);
    {
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        EXPECT_NE(FindVolumeByName(u"Projects"), nullptr);
        EXPECT_NE(FindVolumeByName(u"Photos"), nullptr);
        EXPECT_EQ(FindVolumeByName(u"Laser"), nullptr);
    }
    // Both migrated shares are volumes now, so they no longer count and a second migration would
    // find nothing to do.
    EXPECT_EQ(CountMigratableSMBShares(), 0u);
    // Without Samba there is nothing to migrate.
    SetSambaConfigurationPath(config + ".missing");
    EXPECT_EQ(CountMigratableSMBShares(), 0u);
    SetSambaConfigurationPath("");
}

}  // namespace
