// The cluster classes over the simulated cluster: the registry checkpoints,
// the search of every product resource for its addresses and names (the
// flags that record how far each search went), the cluster group's
// addresses taken by the service, the active nodes, the snapshot in the
// log, the start-by-hand check, and the wrappers' buffer and result rules.
#include "tests/support/ManualClock.h"
#include "platform/win_errors.h"
#include "Common/CindralInfo.h"
#include "Common/ClusterInfo.h"
#include "Common/ServiceQVNService.h"
#include "RegistryFixture.h"
#include "SimulatedClusterFile.h"
#include "platform/event_store.h"
#include "tests/support/EventReads.h"
#include "tests/support/NetNamespace.h"

#include <cstring>

namespace {

// Files runs on NODE1 and is being brought online: its Network Name is a
// dependency, its group holds two IP Address resources. Files2 (online on
// NODE2) depends on an IP Address only; Files3 (coming online on NODE2) has
// only a Network Name in its group, whose address does not parse; Files4 is
// offline and has a Network Name without any address. Backup is another
// application's Generic Service; Svc2b carries Svc2's checkpoint.
const std::string kCluster = R"([host]
computer name = VSRV1
physical name = NODE1

[cluster]
name = QCLUSTER
version = 6.1.7601
vendor = Simulated
service pack = Service Pack 1

[node NODE1]
[node NODE2]

[group Sealed Group]
fail CLUSCTL_GROUP_GET_PRIVATE_PROPERTIES = 5
[group Files Group]
[group Files2 Group]
[group Files3 Group]
[group Files4 Group]

[resource Backup]
type = Generic Service
group = Sealed Group
state = online
owner = NODE2
sz ServiceName = Backup

[resource Files Service]
type = Generic Service
group = Files Group
state = online pending
owner = NODE1
possible owners = NODE1, NODE2
depends on = Files Name
checkpoint = SYSTEM\CurrentControlSet\Services\Quorvant\Parameters
checkpoint = SYSTEM\CurrentControlSet\Services\Files\QVNTID
sz ServiceName = Files
sz StartupParameters =
dword UseNetworkName = 1
[resource Files Name]
type = Network Name
group = Files Group
state = online
depends on = Files IP 1
sz Name = VSRV1
dword RemapPipeNames = 1
dword RequireDNS = 0
dword RequireKerberos = 0
[resource Files IP 1]
type = IP Address
group = Files Group
state = online
sz Address = 10.0.0.5
sz SubnetMask = 255.255.255.0
sz Network = Public
dword EnableNetBIOS = 1
[resource Files IP 2]
type = IP Address
group = Files Group
state = online pending
sz Address = 10.0.0.6
sz SubnetMask = 255.255.0.0
sz Network = Private
dword EnableNetBIOS = 0

[resource Files2 Service]
type = Generic Service
group = Files2 Group
state = online
owner = NODE2
depends on = Files2 IP
checkpoint = SYSTEM\CurrentControlSet\Services\Files2\QVNTID
sz ServiceName = Files2
[resource Files2 IP]
type = IP Address
sz Address = 10.0.2.1
[resource Files2 Name]
type = Network Name
group = Files2 Group
depends on = Files2 IP
sz Name = VSRV2

[resource Files3 Service]
type = Generic Service
group = Files3 Group
state = online pending
owner = NODE2
checkpoint = SYSTEM\CurrentControlSet\Services\Files3\QVNTID
sz ServiceName = files3
[resource Files3 Name]
type = Network Name
group = Files3 Group
depends on = Files3 IP
sz Name = VSRV3
[resource Files3 IP]
type = IP Address
sz Address = 10.0.3.300

[resource Files4 Service]
type = Generic Service
group = Files4 Group
state = offline
owner = NODE1
depends on = Files4 Name
checkpoint = SYSTEM\CurrentControlSet\Services\Files4\QVNTID
sz ServiceName = Files4
[resource Files4 Name]
type = Network Name
group = Files4 Group
sz Name = VSRV4

[resource Svc2b Service]
type = Generic Service
group = Files4 Group
state = online
owner = NODE2
checkpoint = SYSTEM\CurrentControlSet\Services\Svc2\QVNTID
sz ServiceName = Svc2b
)";

// Key of the service most of these tests use. One test appends "\\Parameters4" to it to name a
// single checkpoint.
const std::string kFilesKey = "SYSTEM\\CurrentControlSet\\Services\\Files";


// The registry checkpoints of a resource, read back through the cluster API.
std::vector<std::string> Checkpoints(const char16_t* resourceName) {
    // A control call that fails leaves the list empty, so it shows up as a mismatch in the
    // caller's comparison and not as an error here.
    std::vector<std::string> paths;
    HCLUSTER cluster = OpenCluster(nullptr);
    HRESOURCE resource = OpenClusterResource(cluster, resourceName);
    char16_t buffer[2048] = {};
    DWORD returned = 0;
    // The size passed is in bytes: 2048 two-byte characters make 4096.
    if (ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS, nullptr, 0, buffer,
                               sizeof buffer, &returned) == ERROR_SUCCESS) {
        // The answer is a run of zero-terminated strings closed by an empty one. With "A", 0,
        // "BC", 0, 0 the walk steps from "A" over two characters to "BC", then over three to the
        // final 0, where it stops. The buffer starts zeroed, so an empty answer ends the loop at
        // once.
        for (const char16_t* at = buffer; *at != 0; at += WStrLen(at) + 1) {
            paths.push_back(Utf16ToUtf8(at));
        }
    }
    // The resource was opened through the cluster handle, so it is closed first.
    CloseClusterResource(resource);
    CloseCluster(cluster);
    return paths;
}

// Tests describe a cluster as text. StartService writes that text and the registry values, then
// builds a service object on them; the test calls SetUpCluster and reads the outcome back from the
// service, the cluster API, the log and the event store. Tests that need only the lookups write
// the text themselves and use a ServiceCluster directly, which needs no network namespace.
class ClusterTest : public RegistryFixture {
protected:
    // The host address discovery's pauses between attempts pass at once.
    ManualClock mClock;
    // Must stay below mClock: members are built in declaration order and destroyed in reverse, so
    // the clock exists before it is installed and outlives its installation.
    StInstalled<Clock> mClockInstalled{mClock};

    // Many checks read what the code did from its log lines, so the log is started and both debug
    // categories are set to Info before a test body runs.
    void SetUp() override {
        RegistryFixture::SetUp();
        StartLog();
        SetDebugThreshold(eDebugCategory_Cluster, eDebugLevel_Info);
        SetDebugThreshold(eDebugCategory_CindralServices, eDebugLevel_Info);
    }

    // The service goes first, while the simulated cluster and the registry it was built on are
    // still in place. Swapping these steps would let its destructor run against a cluster that has
    // already been forgotten.
    void TearDown() override {
        mService.reset();
        ForgetSimulatedCluster();
        RegistryFixture::TearDown();
    }

    // The service object of `name` on the cluster `text`, with its host list
    // built on a test host (192.0.2.10); false when that cannot be made.
    bool StartService(const std::string& text, const std::string& name) {
        // The cluster text has to be on disk before CreateCluster below, because the service
        // decides there whether it is clustered.
        WriteSimulatedCluster(text);
        const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + name;
        PutDword(key, "Type", 0x10);
        PutText(key, "ImagePath", REG_SZ, "/opt/quorvant/bin/quorvant -ServiceName=\"" + name + "\"");
        PutText(key, "DisplayName", REG_SZ, "Quorvant (" + name + ") File and Print Server for Macintosh [NODE1]");
        // Only the key's existence is wanted here. Nothing is written through the returned handle,
        // which the caller has to close.
        HKEY id = CreateQVNTIDRegistryKey(name);
        RegCloseKey(id);
        mService = std::make_unique<ServiceQVNService>();
        // Comes before SetServiceName, whose second argument is the answer of IsClustered().
        mService->CreateCluster();
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and
        // cannot be used in a function that returns bool.
        EXPECT_TRUE(mService->SetServiceName(name, mService->IsClustered()));
        return RunInFreshNetworkNamespace(
            {"link set lo up", "link add qv0 type veth peer name qv1", "addr add 192.0.2.10/24 dev qv0",
             "link set qv0 up"},
            [&] { mService->CreateCindralInfo(); }, &mSkipReason);
    }

    static std::vector<EventRecord> Events() { return ReadEvents(); }

    // Tests with several cases reset this and call StartService again, which puts a new object
    // here for each case.
    std::unique_ptr<ServiceQVNService> mService;
    std::string mSkipReason;
};

// A macro and not a function, so that the skip is expanded in the test body itself. The reason it
// passes on was filled in by StartService.
#define START_OR_SKIP(text, name)                                                     \
    if (!StartService(text, name)) {                                                  \
        QVNT_SKIP_WITHOUT_NAMESPACE(mSkipReason);                                     \
    }

// Changes the first match only, and works on a copy, so kCluster stays intact for the next case.
// The pattern must occur: otherwise find returns npos and std::string::replace throws
// std::out_of_range, which stops a test from silently running on unchanged text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Covers two ways of having no cluster: no cluster file at all, and a file that describes a host
// standing alone. Both give an inactive ServiceCluster, but the second still knows its server
// name.
TEST_F(ClusterTest, AServerThatIsNoClusterNodeHasNoClusterHandle) {
    ForgetSimulatedCluster();  // no file: the "no cluster" back end
    {
        // The inner block destroys this object before the file is written, so the second
        // ServiceCluster below is built on the new text.
        const ServiceCluster cluster;
        EXPECT_FALSE(cluster.IsClusterActive());
        EXPECT_EQ(CountLogLines("This host is in no failover cluster (error 1722)"), 1);
    }
    WriteSimulatedCluster(kStandAloneHost);
    const ServiceCluster cluster;
    EXPECT_FALSE(cluster.IsClusterActive());
    EXPECT_EQ(cluster.GetServerName(), u"HOST1");
    EXPECT_TRUE(LogContains("Clusters concept of the server name = 'HOST1'"));

    // A stand-alone service has nothing to set up.
    START_OR_SKIP(kStandAloneHost, "Files");
    EXPECT_FALSE(mService->IsClustered());
    // Having nothing to do counts as success. A caller therefore cannot take a true result as
    // proof that cluster information exists; GetClusterInfo stays null here.
    EXPECT_TRUE(mService->SetUpCluster());
    EXPECT_EQ(mService->GetClusterInfo(), nullptr);
}

// One pass through a whole successful set-up. The checks follow its results: checkpoints first,
// then one record for each product service, the other nodes' active services, and last the name
// and addresses that the service itself takes over.
TEST_F(ClusterTest, SetUpFindsEveryProductResourceAndTakesItsGroupsAddresses) {
    START_OR_SKIP(kCluster, "Files");
    ASSERT_TRUE(mService->IsClustered());
    EXPECT_TRUE(LogContains("Cluster Name = 'QCLUSTER'"));
    ASSERT_TRUE(mService->SetUpCluster());

    // The service's keys follow it from node to node; the legacy key no longer.
    EXPECT_EQ(Checkpoints(u"Files Service"),
              (std::vector<std::string>{"SYSTEM\\CurrentControlSet\\Services\\Files\\QVNTID",
                                        "SYSTEM\\CurrentControlSet\\Services\\Files\\Parameters4",
                                        "SYSTEM\\CurrentControlSet\\Services\\Files\\QVNSecurity"}));
    // kCluster already lists the QVNTID key as a checkpoint of Files Service, so adding it again
    // is answered with "already exists". SetUpCluster returned true above, so that answer is
    // accepted as success.
    EXPECT_TRUE(LogContains("CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT' failed, ERROR_ALREADY_EXISTS"));

    const ClusterInfo* info = mService->GetClusterInfo();
    ASSERT_NE(info, nullptr);
    // records[0] is read below as the service's own record, which holds only when this is true.
    ASSERT_TRUE(info->IsOwnRecordFirst());
    const auto& records = info->GetVirtualServers();
    // ASSERT, because the loop below runs over records and indexes cases with the same number. A
    // fifth record would read past the end of cases.
    ASSERT_EQ(records.size(), 4u);  // Files first; Backup and Svc2b are not product records

    using R = ClusterResourceStatus;
    struct Case {
        const char* mService;
        std::vector<DWORD> mAddresses;
        std::vector<R::Flag> mFlags;
    } cases[] = {
        {"Files",
         {0x0A000005, 0x0A000006},
         {R::eFlag_HasIPAddress, R::eFlag_NetworkNameRead, R::eFlag_NetworkNameIsDependency, R::eFlag_IPAddressFound}},
        {"Files2",
         {0x0A000201},
         {R::eFlag_HasIPAddress, R::eFlag_NetworkNameRead, R::eFlag_IPAddressIsDependency,
          R::eFlag_NetworkNameFoundByIPAddress}},
        {"files3",
         {},
         {R::eFlag_HasIPAddress, R::eFlag_NetworkNameRead, R::eFlag_GroupSearched, R::eFlag_NetworkNameFoundInGroup}},
        {"Files4",
         {},
         {R::eFlag_NetworkNameRead, R::eFlag_NetworkNameIsDependency, R::eFlag_GroupSearched,
          R::eFlag_NetworkNameFoundInGroup, R::eFlag_NoAddressFound}},
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const R& record = *records[i];
        const Case& c = cases[i];
        EXPECT_EQ(Utf16ToUtf8(record.mServiceName), c.mService);
        EXPECT_EQ(record.mIPv4Addresses, c.mAddresses) << c.mService;
        // Starts with every flag false. Comparing the whole array then also catches a flag that
        // was set without being listed in the case.
        std::array<bool, R::eFlag_Count> flags = {};
        for (R::Flag flag : c.mFlags) {
            flags[flag] = true;
        }
        EXPECT_EQ(record.mFlags, flags) << c.mService;
    }
    // The single-valued fields describe the last IP Address read.
    const R& own = *records[0];
    EXPECT_EQ(own.mIPAddressResourceName, u"Files IP 2");
    EXPECT_EQ(own.mSubnetMask, u"255.255.0.0");
    // Files IP 1 has 1 here and Files IP 2 has 0, so the value shows which of the two was read
    // last.
    EXPECT_EQ(own.mEnableNetBIOS, 0);
    EXPECT_EQ(own.mUseNetworkName, 1);
    EXPECT_EQ(own.mOwnerNode, u"NODE1");
    EXPECT_EQ(own.mGroup, u"Files Group");
    EXPECT_EQ(own.mPossibleOwnerNodes, (std::vector<WString>{u"NODE1", u"NODE2"}));
    // Files2 Service does not depend on this name. It is reached the other way round: Files2 Name
    // depends on Files2 IP, which is the service's own dependency.
    EXPECT_EQ(records[1]->mNetworkName, u"VSRV2");
    EXPECT_EQ(records[3]->mRemapPipeNames, -1);  // a property the resource lacks stays unread

    // Svc2b carries Svc2's checkpoint: another service, not taken for it.
    EXPECT_TRUE(
        LogContains("bizarre... generic service 'Svc2b' had Quorvant service 'Svc2' registry failover "
                    "information"));
    // An address that does not parse is refused.
    EXPECT_TRUE(LogContains("the IP Address resource 'Files3 IP' has no valid address ('10.0.3.300')"));
    // Only the address that does not parse raises an event. The missing address of Files4 and the
    // foreign checkpoint of Svc2b do not. ASSERT guards the index on the next line.
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(Events()[0].mText),
              "The IP Address '10.0.3.300' of the cluster resource 'Files3 IP' is invalid, it is left out.");

    // The other online services, by node; the offline one is left out.
    ASSERT_EQ(info->GetActiveNodes().size(), 1u);
    EXPECT_EQ(info->GetActiveNodes()[0].mNodeName, u"NODE2");
    // files3 counts although it is only online pending. Svc2b is online on NODE2 too, but is left
    // out because it has no product record. The names keep the case they have in the ServiceName
    // property.
    EXPECT_EQ(info->GetActiveNodes()[0].mServiceNames, (std::vector<WString>{u"Files2", u"files3"}));
    EXPECT_EQ(info->GetActiveNodeCount(), 1u);
    // Services are counted apart from nodes: Files2 and files3 share NODE2, giving two services on
    // one node.
    EXPECT_EQ(info->GetActiveServiceCount(), 2u);
    // Holds although NODE1 also owns Files4, since that service is offline and appears under no
    // active node.
    EXPECT_TRUE(info->IsOwnNodeAlone());

    // The service takes its virtual server's name and its group's addresses.
    mService->UpdateServerName(nullptr);
    WString serverName;
    mService->CopyServerName(&serverName);
    EXPECT_EQ(serverName, u"VSRV1");
    std::vector<DWORD> listens;
    mService->GetServiceIPAddresses(&listens);
    EXPECT_EQ(listens, (std::vector<DWORD>{0x0A000005, 0x0A000006}));
    EXPECT_TRUE(mService->ValidateServiceAddresses());  // a cluster's addresses are not the node's own

    // The resource is online pending and owned by NODE1, the node this host claims to be, which is
    // how a start made by the cluster itself looks. The next-but-one test changes each of these
    // two facts in turn.
    EXPECT_FALSE(mService->IsClusterServiceBeingStartedThroughServicesControlPanel());
}

// Compares the log text literally, with its indentation, order and blank lines, so a change to the
// snapshot's wording or layout has to be made here too.
TEST_F(ClusterTest, TheSnapshotShowsTheClusterAsItWasAtStartUp) {
    START_OR_SKIP(kCluster, "Files");
    ASSERT_TRUE(mService->SetUpCluster());
    const std::vector<std::string> lines = LogLines();
    // Matches a complete line, not a part of one. The ASSERT below is needed before the iterator
    // is used.
    auto first = std::find(lines.begin(), lines.end(), "CURRENT CLUSTER SNAPSHOT");
    ASSERT_NE(first, lines.end());
    // 45 is the number of lines in expected and has to change with it. The stretch covers the
    // whole record of Files and the first lines of the next one, Files2.
    const std::vector<std::string> head(first, first + 45);
    const std::vector<std::string> expected = {
        "CURRENT CLUSTER SNAPSHOT",
        "    State of Cindral Service being brought online",
        "    Common Service Name = 'Files Service'",
        "        Possible owning nodes...",
        "            'NODE1'",
        "            'NODE2'",
        "        Current owning node = 'NODE1'",
        "        'Files Service' is a member of group 'Files Group'",
        "        Private Service Name = 'Files' (name of service in registry)",
        "        Current Service State = 'ClusterResourceOnlinePending'",
        "            Use Network Name = 1",
        "            Startup Parameters = '' (should always be empty)",
        "",
        "        Common IP Address Name = 'Files IP 2'",
        "        IP Address = '10.0.0.6'",
        "        Current IP Address State = 'ClusterResourceOnlinePending'",
        "            Subnet Mask = '255.255.0.0'",
        "            Network Name = 'Private'",
        "            Enable NetBIOS for this address = 0",
        "",
        "        Common Network Name = 'Files Name'",
        "        Private Network Name = 'VSRV1' (broadcast if Use Network Name is 1)",
        "        Current Network Name State = 'ClusterResourceOnline'",
        "            Remap Pipe Names = 1",
        "            Require DNS = 0",
        "            Require Kerberos = 0",
        "",
        "        Found Network Name In Service Resource = 1",
        "        Found IPAddress From Network Name In Service Resource = 1",
        "        Found IP Address In Service Resource = 0",
        "        Found Network Name In Group From IP Addresss In Service Resource = 0",
        "        No Network Name Or IP Address In Service = 0",
        "        Found Network Name In Group = 0",
        "        Found IP Address From Network Name In Group = 0",
        "        Found IP Address In Group = 0",
        "        No Network Name Or IP Address Found = 0",
        "",
        "    State of other Cindral Service in Cluster",
        "    Common Service Name = 'Files2 Service'",
        "        Possible owning nodes...",
        "        Current owning node = 'NODE2'",
        "        'Files2 Service' is a member of group 'Files2 Group'",
        "        Private Service Name = 'Files2' (name of service in registry)",
        "        Current Service State = 'ClusterResourceOnline'",
        "            Use Network Name = -1",
    };
    // Files has two addresses but only Files IP 2 is printed, as the record's single-valued fields
    // describe the last one read. The final line shows -1 because Files2 Service has no
    // UseNetworkName property.
    EXPECT_EQ(head, expected);
    EXPECT_TRUE(
        LogContains("        No IP Address resource found for this Service (service may not start or be "
                    "running)"));
    // Located by its heading, since its distance from the top depends on how many records are
    // printed in between. The two lines after the heading are compared.
    auto tail = std::find(lines.begin(), lines.end(), "    State of Active Nodes and Active Services");
    ASSERT_NE(tail, lines.end());
    EXPECT_EQ(
        std::vector<std::string>(tail + 1, tail + 3),
        (std::vector<std::string>{"        Active Node: 'NODE2'", "            Active Services: 'Files2', 'files3'"}));
}

// Each case alters one fact of a normal cluster start: first the host claims to be NODE2 while
// NODE1 owns the resource, then the resource is already online instead of online pending.
TEST_F(ClusterTest, AServiceStartedOutsideTheClusterIsReported) {
    struct Case {
        const char* mFrom;
        const char* mTo;
        const char* mLine;
    } cases[] = {
        {"physical name = NODE1", "physical name = NODE2",
         "The Quorvant service 'Files' is currently not on this node ('NODE2')."},
        {"state = online pending\nowner = NODE1", "state = online\nowner = NODE1",
         "The Quorvant service 'Files' is not online."},
    };
    for (const Case& c : cases) {
        // Destroys the previous case's service before StartService rewrites the cluster text it
        // was built on.
        mService.reset();
        START_OR_SKIP(Replace(kCluster, c.mFrom, c.mTo), "Files");
        // Set-up succeeds in both cases. A start from outside the cluster is found only by the
        // separate check below, so a caller has to ask both.
        ASSERT_TRUE(mService->SetUpCluster());
        EXPECT_TRUE(mService->IsClusterServiceBeingStartedThroughServicesControlPanel()) << c.mLine;
        EXPECT_TRUE(LogContains(c.mLine)) << c.mLine;
    }
}

// Failure is tried at two points: no resource matches the service at all, and a resource exists
// but the cluster answers the checkpoint call with an error.
TEST_F(ClusterTest, CheckpointsThatCannotBeMadeFailTheSetUp) {
    // A service without a resource in the cluster.
    START_OR_SKIP(kCluster, "Ghost");
    EXPECT_FALSE(mService->SetUpCluster());
    // The checkpoints come before the records, so a set-up that fails on them leaves no cluster
    // information behind.
    EXPECT_EQ(mService->GetClusterInfo(), nullptr);
    EXPECT_TRUE(
        LogContains("The service 'Ghost' will not start because the matching resource could not be found in "
                    "the cluster"));
    const std::vector<EventRecord> events = Events();
    ASSERT_FALSE(events.empty());
    // rfind with position 0 can match only at the start, so this tests the beginning of the text
    // and leaves the rest of the message free.
    EXPECT_EQ(Utf16ToUtf8(events[0].mText).rfind("The service 'Ghost' will not start because the matching resource", 0),
              0u);

    // A control the cluster refuses is a failed checkpoint; a stored
    // property change is a success.
    struct Case {
        const char* mResult;
        bool mUpdated;
    } cases[] = {{"87", false}, {"1", false}, {"5024", true}};
    for (const Case& c : cases) {
        mService.reset();
        // The newline in the pattern keeps it from matching "Files2" or "Files4". The first match
        // is in Files Service, so the injected failure becomes a line of that resource's section.
        START_OR_SKIP(Replace(kCluster, "sz ServiceName = Files\n",
                              std::string("sz ServiceName = Files\nfail CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT = ") +
                                  c.mResult + "\n"),
                      "Files");
        ServiceCluster* cluster = mService->GetServiceClusterObject();
        // Called directly before the complete set-up, to show that the verdict on a single
        // checkpoint is the one SetUpCluster passes on. With 5024 both return true, with 87 and 1
        // both return false.
        EXPECT_EQ(
            cluster->UpdateRegistryCheckpoint(kFilesKey + "\\Parameters4", CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT),
            c.mUpdated)
            << c.mResult;
        EXPECT_EQ(mService->SetUpCluster(), c.mUpdated) << c.mResult;
    }
    // Deleting a checkpoint that is not there is what was asked.
    EXPECT_TRUE(mService->GetServiceClusterObject()->UpdateRegistryCheckpoint(
        "SYSTEM\\Nowhere", CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT));
    // The service of the last case is still in use. Its injected result names only the control
    // that adds checkpoints, so the delete gets its own answer, and "not found" counts as done.
    EXPECT_TRUE(LogContains("ERROR_FILE_NOT_FOUND, this is expected when deleting registry failover points"));
}

// Needs no service object and no namespace: the lookups are called on a ServiceCluster built
// straight from the text.
TEST_F(ClusterTest, LookupsFollowTheirBufferAndMatchingRules) {
    const std::string longName(600, 'L');
    // Adds two resources behind those of kCluster: a second Generic Service named Files, whose own
    // name has 600 characters, and an IP Address in the group whose private properties cannot be
    // read.
    WriteSimulatedCluster(kCluster + "[resource " + longName + "]\ntype = Generic Service\nsz ServiceName = Files\n" +
                          "[resource Sealed IP]\ntype = IP Address\ngroup = Sealed Group\n");
    ServiceCluster cluster;
    ASSERT_TRUE(cluster.IsClusterActive());
    const HCLUSTER handle = cluster.GetClusterHandle();

    // Two Generic Service resources name Files: the first in enumeration order wins.
    HRESOURCE files = cluster.FindGenericServiceResource(handle, u"Files");
    WString name;
    ASSERT_TRUE(cluster.GetResourceName(files, &name));
    EXPECT_EQ(name, u"Files Service");
    // The lookup hands out an open handle that the caller has to close. Closing goes through a
    // pointer so that the variable is cleared as well.
    cluster.DoCloseClusterResource(&files, __FILE__, __LINE__);
    EXPECT_EQ(files, nullptr);
    EXPECT_EQ(cluster.FindGenericServiceResource(handle, u"Files "), nullptr);  // names match whole

    // A name longer than a 512-character buffer is read after one growth.
    const char* tooSmall = "!!!!  Cluster_API::ClusterEnumResult() failed, buffer is too small, increasing to at least";
    // Earlier lookups also walk the resources and may have logged the same line, so the count is
    // taken as a base and only the difference is checked.
    const int grownBefore = CountLogLines(tooSmall);
    HCLUSENUM enumeration = cluster.DoClusterOpenEnum(handle, CLUSTER_ENUM_RESOURCE, __FILE__, __LINE__);
    WideBuffer buffer(512);
    DWORD type = 0;
    DWORD index = 0;
    // Stops at the long name without advancing, so the buffer still holds it afterwards. If the
    // enumeration ended before reaching it, the comparison below would fail.
    while (cluster.ClusterEnumResult(enumeration, index, &type, &buffer, __FILE__, __LINE__) &&
           WStrLen(buffer.GetBuffer()) != longName.size()) {
        ++index;
    }
    EXPECT_EQ(Utf16ToUtf8(buffer.GetBuffer()), longName);
    // One growth is enough for 600 characters, and the same buffer is passed to each call.
    EXPECT_EQ(CountLogLines(tooSmall), grownBefore + 1);
    EXPECT_TRUE(LogContains("increasing to at least 600 characters"));
    cluster.DoClusterCloseEnum(&enumeration, __FILE__, __LINE__);

    // A group whose private properties cannot be read is never found to hold anything.
    EXPECT_EQ(cluster.FindGroupContainingResource(handle, u"Sealed IP"), nullptr);
    // The counterpart to the sealed group: a resource in a readable group is found, so the null
    // above comes from the unreadable properties and not from the lookup as such.
    HGROUP group = cluster.FindGroupContainingResource(handle, u"Files IP 2");
    ASSERT_NE(group, nullptr);
    cluster.DoCloseClusterGroup(&group, __FILE__, __LINE__);

    EXPECT_EQ(Cluster_API::GetClusterResourceStateString(ClusterResourceOnlinePending),
              u"ClusterResourceOnlinePending");
    // A state without a name gives an empty string and a log line, so callers may print the result
    // without checking it.
    EXPECT_EQ(Cluster_API::GetClusterResourceStateString(7), u"");
    EXPECT_TRUE(
        LogContains("!!!!  Cluster_API::GetClusterResourceStateString() resourceState 0x00000007 not in string "
                    "representation list, add me to the code  !!!!"));
}

TEST_F(ClusterTest, AnEnumerationThatKeepsAskingForRoomGivesUpAfterOneGrowth) {
    // Puts the injected result into the [cluster] section in place of the service pack line. Each
    // enumeration call then reports too little room, however large the buffer has become.
    WriteSimulatedCluster(Replace(kCluster, "service pack = Service Pack 1", "fail ClusterEnum = 234"));
    ServiceCluster greedy;
    EXPECT_EQ(greedy.FindGenericServiceResource(greedy.GetClusterHandle(), u"Files"), nullptr);
    // Exactly one growth is logged. A retry loop without a limit would never return here, and the
    // lookup treats the failure as "not found".
    EXPECT_EQ(CountLogLines("!!!!  Cluster_API::ClusterEnumResult() failed, buffer is too small"), 1);
}

}  // namespace
