// The 3.x migration on fixture stores, the default tables, the start-up
// corrections, and the legacy volume mirror.
#include "ServiceObjectFixture.h"

#include "Service/catalog/type_creator_format.h"
#include "Service/host/three_oh_migration.h"

namespace {

// These paths belong to the default service. A named service has its tables under its own key,
// which the tests for "Files2" spell out.
const std::string kTypeCreators = kParameters4 + "\\Type_Creators";
const std::string kExtensions = kParameters4 + "\\Extensions";
// One legacy key serves all services, so an entry can carry a ServiceName tag that says whose
// volume it is.
const std::string kLegacyVolumes = kLegacyParameters + "\\Volumes";

class MigrationTest : public ServiceObjectFixture {
protected:
    // The object is bound to mName, so a test for a named service must set mName before it calls
    // this. eStartupState_Continue is the state that a command line for a normal run leaves.
    // EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value.
    ServiceQVNService& Service(bool several = false) {
        ServiceQVNService& service = NewServiceWithHost(several);
        EXPECT_TRUE(service.SetServiceName(mName, false));
        service.SetStartupState(eStartupState_Continue);
        return service;
    }

    // A 3.x installation: settings, tables, volumes and queues.
    static void WriteLegacyStore() {
        PutText(kLegacyParameters, "IPAddresses", REG_MULTI_SZ, "10.1.1.5|");
        // This is a full file path, but the migration keeps only its folder, "C:\\Logs".
        PutText(kLegacyParameters, "DebugLogLocation", REG_SZ, "C:\\Logs\\server.txt");
        PutText(kLegacyParameters, "ServerName", REG_SZ, "Mac Server");
        PutDword(kLegacyParameters, "TickleTime", 45);
        PutDword(kLegacyParameters, "DelayJobProcessing", 1);
        // The value name "34" is the ID that the DOC extension below refers to, so the two tables
        // have to keep the same number. WDBN is the old type that FixTypeCreatorEntries()
        // replaces.
        PutText(kLegacyParameters + "\\Type_Creators", "34", REG_MULTI_SZ,
                "CREATOR=MSWD|TYPE=WDBN|Comment=Microsoft Word Document|");
        PutText(kLegacyParameters + "\\Extensions", "DOC", REG_MULTI_SZ, "ID=34|");
        // The three volumes cover the three cases of ownership: no tag, this service's tag, and
        // another service's tag.
        PutText(kLegacyVolumes, "Shared", REG_MULTI_SZ, "Path=/srv/shared|");
        PutText(kLegacyVolumes, "Mine", REG_MULTI_SZ, "Path=/srv/mine|ServiceName=Quorvant|");
        PutText(kLegacyVolumes, "Theirs", REG_MULTI_SZ, "Path=/srv/theirs|ServiceName=Files2|");
        PutText(kLegacyParameters + "\\PrintQueues", "Laser", REG_MULTI_SZ, "Port=9100|");
    }

    std::string mName = "Quorvant";
};

TEST_F(MigrationTest, WithoutALegacyKeyTheDefaultTablesAreWritten) {
    ServiceQVNService& service = Service();
    // The second argument asks for the legacy settings to be moved. Here it is false, and there is
    // no legacy store to move either.
    DealWithThreeOhRegistryAtInstallationAndStartup(service, false);
    EXPECT_EQ(ValueCount(kExtensions), 256u);
    EXPECT_EQ(ValueCount(kTypeCreators), 164u);
    std::string text;
    ASSERT_TRUE(StoreText(kExtensions, "IMG", &text));
    EXPECT_EQ(text, "ID=57||");
    ASSERT_TRUE(StoreText(kExtensions, "TXT", &text));
    EXPECT_EQ(text, "ID=1||");
    // A creator with a byte above 0x7F comes back exactly.
    std::vector<std::string> entries;
    ASSERT_TRUE(service.GetTypeCreatorRegistryREG_MULTI_SZ("51", nullptr, &entries));
    TypeCreatorEntry entry;
    std::string problem;
    ASSERT_TRUE(ParseTypeCreatorValue(entries, &entry, &problem)) << problem;
    // The code holds the first character in its highest byte: 36 81 6D 55 is '6', the byte 0x81,
    // 'm' and 'U'. A text conversion on the way through the store could change the 0x81.
    EXPECT_EQ(entry.mCreator, 0x36816D55u);
    EXPECT_EQ(entry.mType, MakeTypeCreatorCode("TEXT"));
    EXPECT_EQ(entry.mComment, "HTML Pro Document");
    // The list is emptied so that the second entry is parsed without anything of the first,
    // whether the reader appends or replaces.
    entries.clear();
    ASSERT_TRUE(service.GetTypeCreatorRegistryREG_MULTI_SZ("121", nullptr, &entries));
    ASSERT_TRUE(ParseTypeCreatorValue(entries, &entry, &problem));
    EXPECT_EQ(entry.mCreator, MakeTypeCreatorCode("????"));

    // The defaults are already corrected: nothing is added.
    FixTypeCreatorEntries(service);
    EXPECT_EQ(ValueCount(kTypeCreators), 164u);
    // A table that exists is never replaced.
    PutText(kTypeCreators, "34", REG_MULTI_SZ, "CREATOR=XXXX|TYPE=YYYY|");
    CreateDefaultTypeCreatorTable(service);
    ASSERT_TRUE(StoreText(kTypeCreators, "34", &text));
    EXPECT_EQ(text, "CREATOR=XXXX|TYPE=YYYY||");
}

TEST_F(MigrationTest, TheAddressesANamedInstallRecordedDoNotCountAsAConfiguration) {
    // What "-install -ServiceName=Files2 -IPAddress=..." leaves without
    // -ThreeOhUpgrade: the record and the addresses, nothing else.
    mName = "Files2";
    InstallRecord("Files2", "\"/opt/quorvant/quorvant\" -ServiceName=\"Files2\"");
    const std::string parameters = "SYSTEM\\CurrentControlSet\\Services\\Files2\\Parameters4";
    PutText(parameters + "\\NonRefreshable", "IPAddress", REG_MULTI_SZ, "192.0.2.2|");
    ServiceQVNService& service = Service(true);
    // The service has a key already, yet both default tables are written, because the recorded
    // addresses alone do not make it a configured service.
    DealWithThreeOhRegistryAtInstallationAndStartup(service, false);
    EXPECT_EQ(ValueCount(parameters + "\\Type_Creators"), 164u);
    EXPECT_EQ(ValueCount(parameters + "\\Extensions"), 256u);

    // Any other setting is a configuration: a table taken away stays away.
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, (parameters + "\\Extensions").c_str()), ERROR_SUCCESS);
    // The Type_Creators table from the first call is still there and counts as a configuration, so
    // the missing Extensions table is taken as deleted on purpose and the count stays 0.
    DealWithThreeOhRegistryAtInstallationAndStartup(service, false);
    EXPECT_EQ(ValueCount(parameters + "\\Extensions"), 0u);
}

TEST_F(MigrationTest, AnInstallMovesTheLegacySettingsOnce) {
    WriteLegacyStore();
    ServiceQVNService& service = Service();
    DealWithThreeOhRegistryAtInstallationAndStartup(service, true);

    std::string text;
    DWORD value = 0;
    // The flat legacy values are spread over several subkeys of Parameters4, and some are renamed:
    // IPAddresses becomes IPAddress, ServerName becomes ServerNameW.
    ASSERT_TRUE(StoreText(kParameters4 + "\\NonRefreshable", "IPAddress", &text));
    EXPECT_EQ(text, "10.1.1.5||");
    ASSERT_TRUE(StoreText(kParameters4 + "\\DebugNonRefreshable", "DebugLogFolder", &text));
    // A single '|' ends a plain string, while a list such as the address above ends in two.
    EXPECT_EQ(text, "C:\\Logs|");
    ASSERT_TRUE(StoreDword(kParameters4 + "\\NonRefreshable", "TickleTime", &value));
    EXPECT_EQ(value, 45u);
    ASSERT_TRUE(StoreDword(kParameters4 + "\\PrintNonRefreshable", "DelayJobProcessing", &value));
    EXPECT_EQ(value, 1u);
    ASSERT_TRUE(StoreText(kParameters4 + "\\Refreshable", "ServerNameW", &text));
    EXPECT_EQ(text, "Mac Server|");
    // The tables are the legacy ones, not the defaults.
    EXPECT_EQ(ValueCount(kTypeCreators), 1u);
    EXPECT_EQ(ValueCount(kExtensions), 1u);
    // Untagged volumes and this service's come over, without their tag.
    ASSERT_TRUE(StoreText(kParameters4 + "\\Volumes", "Shared", &text));
    EXPECT_EQ(text, "Path=/srv/shared||");
    ASSERT_TRUE(StoreText(kParameters4 + "\\Volumes", "Mine", &text));
    EXPECT_EQ(text, "Path=/srv/mine||");
    EXPECT_FALSE(StoreText(kParameters4 + "\\Volumes", "Theirs", &text));
    ASSERT_TRUE(StoreText(kParameters4 + "\\PrintQueues", "Laser", &text));

    // The old Word type is corrected once; its old entry is kept aside.
    FixTypeCreatorEntries(service);
    ASSERT_TRUE(StoreText(kTypeCreators, "34", &text));
    EXPECT_EQ(text, "CREATOR=MSWD|TYPE=W8BN|Comment=Microsoft Word Document||");
    ASSERT_TRUE(StoreText(kTypeCreators, "10000", &text));
    EXPECT_EQ(text, "CREATOR=MSWD|TYPE=WDBN|Comment=Microsoft Word Document||");
    FixTypeCreatorEntries(service);
    EXPECT_EQ(ValueCount(kTypeCreators), 2u);

    // From now on Parameters4 exists: the legacy values are not read again.
    PutDword(kLegacyParameters, "TickleTime", 99);
    DealWithThreeOhRegistryAtInstallationAndStartup(service, true);
    ASSERT_TRUE(StoreDword(kParameters4 + "\\NonRefreshable", "TickleTime", &value));
    EXPECT_EQ(value, 45u);
}

TEST_F(MigrationTest, AStartWithoutMigrationTakesVolumesButDefaultTables) {
    WriteLegacyStore();
    ServiceQVNService& service = Service();
    // The same legacy store without the migration flag: the volumes come over, but the tables are
    // the defaults with 164 entries and the address is not taken.
    DealWithThreeOhRegistryAtInstallationAndStartup(service, false);
    EXPECT_EQ(ValueCount(kTypeCreators), 164u);
    std::string text;
    EXPECT_TRUE(StoreText(kParameters4 + "\\Volumes", "Shared", &text));
    EXPECT_FALSE(StoreText(kParameters4 + "\\NonRefreshable", "IPAddress", &text));
    // The print server's HTTP port follows the old print configuration port.
    PutDword(kParameters4 + "\\PrintRefreshable", "IPPrintConfigPort", 8090);
    // The port is carried over on this second call, when Parameters4 already exists, so this
    // correction is not tied to the first start.
    DealWithThreeOhRegistryAtInstallationAndStartup(service, false);
    DWORD port = 0;
    ASSERT_TRUE(StoreDword(kParameters4 + "\\Refreshable\\HTTPDiscovery", "HTTPDiscoveryServerPort", &port));
    EXPECT_EQ(port, 8090u);
}

TEST_F(MigrationTest, TheLegacyVolumeMirrorFollowsTheServicesVolumes) {
    ServiceQVNService& service = Service();
    PutText(kParameters4 + "\\Volumes", "Shared", REG_MULTI_SZ, "Path=/srv/shared|");
    // An untagged legacy copy with the same path is left as it is.
    PutText(kLegacyVolumes, "Shared", REG_MULTI_SZ, "Path=/srv/shared|Extra=1|");
    // The length counts the NUL inside the literal: "Path=/srv/shared" has 16 characters, and with
    // its NUL 17. Without an explicit length the string would end before it. The store adds the
    // NUL that closes the list.
    EXPECT_TRUE(service.SetVolumeDefinition(u"Shared", WString(u"Path=/srv/shared\0", 17), false));
    std::string text;
    ASSERT_TRUE(StoreText(kLegacyVolumes, "Shared", &text));
    EXPECT_EQ(text, "Path=/srv/shared|Extra=1||");
    // A new path is written through.
    EXPECT_TRUE(service.SetVolumeDefinition(u"Shared", WString(u"Path=/srv/moved\0", 16), false));
    // The whole legacy entry is replaced, not just its path, so Extra=1 is gone.
    ASSERT_TRUE(StoreText(kLegacyVolumes, "Shared", &text));
    EXPECT_EQ(text, "Path=/srv/moved||");
    ASSERT_TRUE(StoreText(kParameters4 + "\\Volumes", "Shared", &text));
    EXPECT_EQ(text, "Path=/srv/moved||");

    // The start rebuilds the mirror from this service's volumes.
    PutText(kLegacyVolumes, "Stale", REG_MULTI_SZ, "Path=/srv/stale|");
    // Both values are put straight into the store, past the service object, so the mirror is out
    // of step until SyncLegacyVolumes() runs: "Stale" is only in the mirror and "Home" only in the
    // service's own key.
    PutText(kParameters4 + "\\Volumes", "Home", REG_MULTI_SZ, "Path=/srv/home|");
    service.SyncLegacyVolumes(true);
    EXPECT_FALSE(StoreText(kLegacyVolumes, "Stale", &text));
    ASSERT_TRUE(StoreText(kLegacyVolumes, "Home", &text));
    EXPECT_EQ(text, "Path=/srv/home||");

    // Removing a volume through the service takes it out of its own key and out of the mirror in
    // one call.
    EXPECT_TRUE(service.RemoveVolumeDefinition(u"Home"));
    EXPECT_FALSE(StoreText(kLegacyVolumes, "Home", &text));
    EXPECT_FALSE(StoreText(kParameters4 + "\\Volumes", "Home", &text));
}

TEST_F(MigrationTest, ANamedServiceTagsItsVolumesAndWarnsOfAnotherServicesName) {
    mName = "Files2";
    InstallRecord("Files2", "\"/opt/quorvant/quorvant\" -ServiceName=\"Files2\"");
    // Files3 needs a record of its own, since only an existing service's entries are kept in the
    // mirror at the end of this test.
    InstallRecord("Files3", "\"/opt/quorvant/quorvant\" -ServiceName=\"Files3\"");
    ServiceQVNService& service = Service(true);
    ASSERT_TRUE(service.IsCindralService());
    PutText(kLegacyVolumes, "Public", REG_MULTI_SZ, "Path=/srv/public|ServiceName=Files3|");
    // The write goes ahead although Files3 owns the legacy entry; the event checked below reports
    // the old owner and path. The tag is added only in the shared mirror, while the service's own
    // key holds the path without it.
    EXPECT_TRUE(service.SetVolumeDefinition(u"Public", WString(u"Path=/srv/mine\0", 15), false));
    std::string text;
    ASSERT_TRUE(StoreText(kLegacyVolumes, "Public", &text));
    EXPECT_EQ(text, "Path=/srv/mine|ServiceName=Files2||");
    ASSERT_TRUE(StoreText("SYSTEM\\CurrentControlSet\\Services\\Files2\\Parameters4\\Volumes", "Public", &text));
    EXPECT_EQ(text, "Path=/srv/mine||");
    EXPECT_TRUE(HasEvent("An existing volume 'Public' for Quorvant Service 'Files3' with path '/srv/public',  will be "
                         "overwritten by the Quorvant Service 'Files2' with path '/srv/mine',  legacy third-party "
                         "applications that monitor Quorvant volumes may not find the overwritten volume"));

    // At exit a non-default service takes its entries out of the mirror;
    // another existing service's stay.
    PutText(kLegacyVolumes, "Kept", REG_MULTI_SZ, "Path=/srv/kept|ServiceName=Files3|");
    // The state is set before the call, so that the sync runs as part of the exit and not as the
    // rebuild done at the start.
    service.SetStartupState(eStartupState_Quitting);
    service.SyncLegacyVolumes(false);
    EXPECT_FALSE(StoreText(kLegacyVolumes, "Public", &text));
    EXPECT_TRUE(StoreText(kLegacyVolumes, "Kept", &text));
}

}  // namespace
