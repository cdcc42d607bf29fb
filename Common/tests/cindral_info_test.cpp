// The host's product services read from service records written by the
// test: the flags their image paths give, the names their display names
// carry, the address lists of their multi-string values, the validation of
// those addresses (log lines and events), the cluster group's addresses
// and the mDNS interface filters. Address tests run in a network namespace
// whose host addresses are 192.0.2.10 and 2001:db8::10.
#include "tests/support/ManualClock.h"
#include "platform/win_errors.h"
#include "Common/CindralInfo.h"
#include "Common/host_address_discovery.h"
#include "Common/interface_filters.h"
#include "Common/ServiceQVNService.h"
#include "RegistryFixture.h"
#include "SimulatedClusterFile.h"
#include "platform/event_store.h"
#include "platform/service_control.h"
#include "tests/support/EventReads.h"
#include "tests/support/NetNamespace.h"

#include <optional>
#include <arpa/inet.h>

#include <map>

namespace {

const std::string kServices = "SYSTEM\\CurrentControlSet\\Services\\";

// Writes the registry record of one service. The default type 0x10 is an own-process service. An
// empty image path leaves the value out instead of storing an empty text, which is how a test
// makes a service that has nothing to run.
void PutService(const std::string& name, const std::string& imagePath, const std::string& displayName,
                DWORD type = 0x10) {
    const std::string key = kServices + name;
    PutDword(key, "Type", type);
    if (!imagePath.empty()) {
        PutText(key, "ImagePath", REG_EXPAND_SZ, imagePath);
    }
    PutText(key, "DisplayName", REG_SZ, displayName);
}

// The bracketed part is what the code under test reads back as the node name.
std::string DisplayName(const std::string& node) {
    return "Quorvant File and Print Server for Macintosh [" + node + "]";
}


// The states the tests give their services, by name. The map is static and so outlives each test;
// SetUp empties it.
std::map<std::string, DWORD>& States() {
    static std::map<std::string, DWORD> sStates;
    return sStates;
}

// Answers state queries from States(), so a test can change a service's state without a running
// service. A name that is not in the table counts as stopped, and a test need list only the
// services it cares about.
class StatesTable final : public ServiceStateQuery {
public:
    DWORD QueryState(const std::string& name) override {
        auto found = States().find(name);
        return found != States().end() ? found->second : SERVICE_STOPPED;
    }
};

// Reports IPv6 as off whatever the registry says, to show that the filter listens to this query as
// well as to the registry value.
class IPv6Off final : public IPv6EnabledQuery {
public:
    bool IsIPv6Enabled() override { return false; }
};

// Builds an address from a valid IPv6 literal; only the address bytes are filled in, the scope id
// stays as constructed.
SocketAddressIPv6 IPv6(const char* text) {
    SocketAddressIPv6 address;
    inet_pton(AF_INET6, text, address.mAddress);
    return address;
}

// Turns records into text in their own order, so IPv4 and IPv6 results can be compared in one list
// and a mismatch prints readably.
std::vector<std::string> AddressTexts(const std::vector<SocketAddressRecord>& records) {
    std::vector<std::string> texts;
    for (const SocketAddressRecord& record : records) {
        texts.push_back(Utf16ToUtf8(MakeAddressStringW(record)));
    }
    return texts;
}

// Commands run in this order, since the veth pair must exist before it can be given addresses.
// Turning address generation off before the link goes up keeps the kernel from adding a link-local
// address, which would otherwise join the host's IPv6 list. With nodad the IPv6 address is usable
// at once instead of staying tentative during duplicate address detection.
const std::vector<std::string> kHostNamespace = {"link set lo up",
                                                 "link add qv0 type veth peer name qv1",
                                                 "link set dev qv0 addrgenmode none",
                                                 "addr add 192.0.2.10/24 dev qv0",
                                                 "-6 addr add 2001:db8::10/64 dev qv0 nodad",
                                                 "link set qv0 up"};

// Gives each test an empty registry, an open log that takes this category's Info lines, a
// hand-driven clock and a table of service states. Tests write service records first and then
// build a CindralInfo, which reads them; tests that need host addresses build it through
// BuildOnTestHost.
class CindralInfoTest : public RegistryFixture {
protected:
    // The host address discovery's pauses between attempts pass at once.
    ManualClock mClock;
    // Must stay declared after mClock: members are destroyed in reverse order, so this one goes
    // before the clock it refers to.
    StInstalled<Clock> mClockInstalled{mClock};

    // The base must run first: it makes the fresh root the log is opened in and resets the debug
    // settings, which would undo a threshold set earlier.
    void SetUp() override {
        RegistryFixture::SetUp();
        StartLog();
        SetDebugThreshold(eDebugCategory_CindralServices, eDebugLevel_Info);
        States().clear();
        mStatesInstalled.emplace(mStates);
    }

    void TearDown() override {
        // Takes the table out of use before the base closes the log and removes the root.
        mStatesInstalled.reset();
        RegistryFixture::TearDown();
    }

    StatesTable mStates;
    // Optional, so that the installation begins in SetUp and ends in TearDown instead of lasting
    // as long as the fixture object.
    std::optional<StInstalled<ServiceStateQuery>> mStatesInstalled;

    // Builds the CindralInfo on the test's host addresses, or skips.
    std::unique_ptr<CindralInfo> BuildOnTestHost(bool clustered) {
        // Stays null when the namespace cannot be set up; the caller tells that case by the null
        // pointer and finds the reason in mSkipReason.
        std::unique_ptr<CindralInfo> info;
        std::string why;
        // The constructor itself runs inside the namespace, so the host addresses it finds are the
        // test's two and not those of the machine running the tests. The finished object is used
        // outside.
        if (!RunInFreshNetworkNamespace(
                kHostNamespace, [&] { info = std::make_unique<CindralInfo>(clustered); }, &why)) {
            mSkipReason = why;
        }
        return info;
    }

    static std::vector<EventRecord> Events() { return ReadEvents(); }
    static std::vector<std::string> EventTexts() { return ReadEventTexts(); }

    std::string mSkipReason;
};

// A macro because it declares the variable in the test's own scope. It expands to two statements,
// so it needs a braced block around it and can be used once per scope for a given name.
#define BUILD_OR_SKIP(info, clustered)                                                \
    auto info = BuildOnTestHost(clustered);                                           \
    if (!info) {                                                                      \
        QVNT_SKIP_WITHOUT_NAMESPACE(mSkipReason);                                     \
    }

// Ten services are written and five are kept. The dropped ones each break one condition: another
// service's name as parameter, another program, no path, a shared process, or a foreign display
// name. The kept ones vary in path style, in the parameter's spelling and in how the display name
// is built.
TEST_F(CindralInfoTest, ImagePathsDecideWhichServicesAreTheProductsAndWhatKind) {
    const std::string product = "/opt/quorvant/bin/quorvant";
    PutService("Quorvant", product, DisplayName("NODE1"));
    PutService("Named", product + " -ServiceName=\"Named\"", "Quorvant (Named) File and Print Server [NODE1]<VSRV2>");
    // Parameter and service name differ in case here and still count as matching.
    PutService("Quorvant2", product + " -servicename=\"QUORVANT2\"", DisplayName("NODE1"));
    PutService("Default", "\"/opt/q/quorvant\" -ServiceName=\"Quorvant\"", DisplayName("NODE1"));  // another's name
    // The other accepted form: backslashes, an unquoted path with blanks, the .exe ending and a
    // parameter without dash or quotes.
    PutService("Windows", "C:\\Program Files\\Tarnwell\\Quorvant\\Quorvant.exe ServiceName=Windows",
               DisplayName("NODE2"));
    PutService("Daemon", "/usr/sbin/quorvantd", DisplayName("NODE1"));  // another program
    PutService("NoPath", "", DisplayName("NODE1"));                     // nothing to run
    PutService("Shared", product, DisplayName("NODE1"), 0x20);          // not an own-process service
    PutService("Printer", product, "Print Spooler");                    // not the product's display name
    PutService("Brackets", product + " -ServiceName=\"Brackets\"", "Quorvant without a computer name");

    // The test looks at service records only, so it asks for that scope and needs no network
    // namespace.
    const CindralInfo info(false, nullptr, eCindralInfoScope_ServicesOnly);
    EXPECT_EQ(info.GetServiceManagerStatus(), eServiceManagerStatus_Opened);

    struct Case {
        const char* mName;
        // A service without the parameter, as Quorvant is here, is a product service but not a
        // Cindral one.
        bool mProduct, mCindral, mDefault, mParameter, mMatches;
    } cases[] = {
        {"Brackets", true, true, false, true, true},    {"Named", true, true, false, true, true},
        {"Quorvant", true, false, false, false, false}, {"Quorvant2", true, true, false, true, true},
        {"Windows", true, true, false, true, true},
    };
    // Comparing the size first catches an unexpected extra record, which the lookups by name below
    // would miss.
    ASSERT_EQ(info.GetServices().size(), std::size(cases));
    for (const Case& c : cases) {
        const CindralServiceRecord* record = info.FindRecord(c.mName);
        // Asserted, not just expected, because the lines after it dereference the record.
        ASSERT_NE(record, nullptr) << c.mName;
        EXPECT_TRUE(record->mImagePathFound) << c.mName;
        EXPECT_EQ(record->mIsProductService, c.mProduct) << c.mName;
        EXPECT_EQ(record->mIsCindralService, c.mCindral) << c.mName;
        EXPECT_EQ(record->mIsDefaultCindralService, c.mDefault) << c.mName;
        EXPECT_EQ(record->mHasServiceNameParameter, c.mParameter) << c.mName;
        EXPECT_EQ(record->mServiceNameParameterMatches, c.mMatches) << c.mName;
    }
    for (const char* dropped : {"Default", "Daemon", "NoPath", "Shared", "Printer"}) {
        EXPECT_FALSE(info.IsServiceNamed(dropped)) << dropped;
    }
    // The folder comes from the /opt/quorvant paths although the service Windows names a different
    // one.
    EXPECT_EQ(info.GetInstallFolder(), "/opt/quorvant/bin");
    // Five records less Quorvant, which has no parameter: Brackets, Named, Quorvant2 and Windows.
    EXPECT_EQ(info.CountCindralServices(), 4u);

    // The display name carries the node and, on a cluster, the virtual server.
    EXPECT_EQ(info.FindRecord("Named")->mNodeName, u"NODE1");
    // Taken from the part in angle brackets; a display name without one leaves it empty.
    EXPECT_EQ(info.FindRecord("Named")->mVirtualServerName, u"VSRV2");
    EXPECT_EQ(info.FindRecord("Windows")->mNodeName, u"NODE2");
    EXPECT_TRUE(info.FindRecord("Windows")->mVirtualServerName.empty());
    // A display name without a bracketed node is only logged: the service itself stayed in the
    // list above.
    EXPECT_TRUE(LogContains("ASSERT_LOG(*serverName != 0) failed..."));  // "Brackets"

    // The service named Quorvant with its own name as parameter is the default one.
    PutService("Quorvant", product + " -ServiceName=\"Quorvant\"", DisplayName("NODE1"));
    // A second object reads the rewritten record. The lookup in lower case shows that service
    // names are compared without regard to case.
    const CindralInfo again(false, nullptr, eCindralInfoScope_ServicesOnly);
    EXPECT_TRUE(again.FindRecord("quorvant")->mIsDefaultCindralService);

    EXPECT_EQ(info.GetServiceIndex("Missing"), CindralInfo::kNoIndex);
    EXPECT_TRUE(
        LogContains("CindralInfo::GetServiceIndex() there is no index for service name = 'Missing' in "
                    "mCindralInfo list"));
    // The name asked for is handed back even though there is no such service.
    std::string echoed;
    EXPECT_FALSE(info.HasService("Missing", &echoed));
    EXPECT_EQ(echoed, "Missing");
}

// Varies the state of Files2 while Files1, the service asking, always runs. The first row also has
// Plain running, which must not count because it is not a Cindral service.
TEST_F(CindralInfoTest, OtherCindralServicesCountWhileNeitherStoppedNorStopping) {
    const std::string product = "/opt/quorvant/bin/quorvant -ServiceName=";
    PutService("Files1", product + "\"Files1\"", DisplayName("N"));
    PutService("Files2", product + "\"Files2\"", DisplayName("N"));
    PutService("Plain", "/opt/quorvant/bin/quorvant", DisplayName("N"));  // a product service, not a Cindral one
    struct Case {
        DWORD mFiles2;
        DWORD mPlain;
        bool mActive;
    } cases[] = {
        {SERVICE_STOPPED, SERVICE_RUNNING, false},      {SERVICE_STOP_PENDING, SERVICE_STOPPED, false},
        {SERVICE_START_PENDING, SERVICE_STOPPED, true}, {SERVICE_RUNNING, SERVICE_STOPPED, true},
        {SERVICE_PAUSED, SERVICE_STOPPED, true},
    };
    for (const Case& c : cases) {
        // The table must be filled before the question is asked. With Files1 running in every row,
        // a false answer is possible only if the asking service is left out of the count.
        States() = {{"Files1", SERVICE_RUNNING}, {"Files2", c.mFiles2}, {"Plain", c.mPlain}};
        const CindralInfo info(false, nullptr, eCindralInfoScope_ServicesOnly);
        const std::string self = "Files1";
        EXPECT_EQ(info.IsOtherCindralServiceActive(&self), c.mActive) << c.mFiles2;
        // A null name leaves nobody out, so the answer is true in every row.
        EXPECT_TRUE(info.IsOtherCindralServiceActive(nullptr));  // Files1 itself is running
    }
}

// Follows three address lists from the registry to the service's final addresses. Each holds the
// host's own address and at least one entry to refuse: one that is well formed but not on this
// host, or one that is no address at all. Building parses the lists; ValidateServiceAddresses then
// drops what the host does not have.
TEST_F(CindralInfoTest, ConfiguredAddressesAreValidatedAgainstTheHost) {
    const std::string nonRefreshable = kServiceKey + "\\Parameters4\\NonRefreshable";
    PutService(kService, "/opt/quorvant/bin/quorvant", DisplayName("HOST1"));
    PutText(nonRefreshable, "IPAddress", REG_MULTI_SZ, "192.0.2.10|203.0.113.9|10.0.0.300|");
    PutText(nonRefreshable, "IPv6Address", REG_MULTI_SZ, "2001:db8::10|2001:db8::99|zz::1|");
    PutText(nonRefreshable, "IPAgnosticAddress", REG_MULTI_SZ, "192.0.2.10|nonsense|");
    BUILD_OR_SKIP(info, false);

    const CindralServiceRecord* record = info->FindRecord(kService);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->mIPv4Configured && record->mIPv6Configured && record->mIPAgnosticConfigured);
    EXPECT_EQ(record->mIPv4Addresses, (std::vector<DWORD>{0xC000020A, 0xCB007109, 0xFFFFFFFF}));
    EXPECT_EQ(record->mIPv6Addresses.size(), 2u);
    EXPECT_TRUE(
        LogContains("CindralInfo::GetServiceIP6Addresses(), this IPv6 address (zz::1) is not a valid local "
                    "address."));
    EXPECT_TRUE(
        LogContains("CindralInfo::GetServiceIPAAddresses(), this IP address (nonsense) is not a valid local "
                    "address."));
    // Before validation the service still counts as listening on configured addresses that the
    // host does not have.
    EXPECT_TRUE(info->ServiceListensOnIPv4(kService, 0xCB007109));
    EXPECT_TRUE(info->ServiceListensOnIPv6(kService, IPv6("2001:db8::99")));
    EXPECT_FALSE(info->ServiceListensOnIPv6(kService, IPv6("2001:db8::1")));

    // Stand-alone: only what is on the host is accepted; everything else,
    // including what is no address, is refused in the log and the event log.
    EXPECT_TRUE(info->ValidateServiceAddresses(kService, false, u"HOST1"));
    std::vector<SocketAddressRecord> records;
    info->GetServiceIPAddresses(kService, &records, false);
    EXPECT_EQ(AddressTexts(records), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
    // The order is that of the lists: IPv4, IPv6, then family-neutral. Comparing the whole vector
    // also proves that the accepted addresses raised no event.
    const std::vector<std::string> refused = {
        "The IP Address '203.0.113.9' is invalid on the server 'HOST1'.\n",
        "The IP Address '10.0.0.300' is invalid on the server 'HOST1'.\n",
        "This IP Address '2001:db8::99' is invalid on the server 'HOST1'.\n",
        "The IP Address 'zz::1' is invalid on the server 'HOST1'.\n",
        "The IP Address 'nonsense' is invalid on the server 'HOST1'.\n",
    };
    EXPECT_EQ(EventTexts(), refused);
    EXPECT_TRUE(LogContains("The IP Address '203.0.113.9' is invalid on the server 'HOST1'."));
    EXPECT_TRUE(LogContains("This IP Address '2001:db8::99' is invalid on the server 'HOST1'."));
}

TEST_F(CindralInfoTest, OnAClusterEveryAddressPassesButOneThatIsNoAddress) {
    const std::string nonRefreshable = kServiceKey + "\\Parameters4\\NonRefreshable";
    PutService(kService, "/opt/quorvant/bin/quorvant", DisplayName("HOST1"));
    // Marks the one-time clearing as done; without it, building for a cluster would empty the
    // IPAddress list this test depends on.
    PutDword(kServiceKey + "\\QVNTID", "ClearedIPAddressesAfterClusterUpgrade", 1);
    PutText(nonRefreshable, "IPAddress", REG_MULTI_SZ, "203.0.113.9|10.0.0.300|");
    BUILD_OR_SKIP(info, true);
    EXPECT_TRUE(LogContains("Service 'Quorvant' has previously had its IPAddress key cleared - proceeding."));

    EXPECT_TRUE(info->ValidateServiceAddresses(kService, true, u"VSRV1"));
    std::vector<SocketAddressRecord> records;
    info->GetServiceIPAddresses(kService, &records, false);
    // No IPv6 address is configured, so the host's own is used for that family.
    EXPECT_EQ(AddressTexts(records), (std::vector<std::string>{"203.0.113.9", "2001:db8::10"}));
    EXPECT_EQ(EventTexts(),
              std::vector<std::string>{"The IP Address '10.0.0.300' is invalid on the server 'VSRV1'.\n"});
}

// Neither configured address is on the host, so nothing is left to listen on and validation fails,
// with one event for each of the two.
TEST_F(CindralInfoTest, AnAddressListThatIsAllInvalidFailsValidation) {
    PutService(kService, "/opt/quorvant/bin/quorvant", DisplayName("HOST1"));
    PutText(kServiceKey + "\\Parameters4\\NonRefreshable", "IPAddress", REG_MULTI_SZ, "198.51.100.1|");
    PutText(kServiceKey + "\\Parameters4\\NonRefreshable", "IPv6Address", REG_MULTI_SZ, "2001:db8::77|");
    BUILD_OR_SKIP(info, false);
    EXPECT_FALSE(info->ValidateServiceAddresses(kService, false, u"HOST1"));
    EXPECT_EQ(Events().size(), 2u);
}

// Covers the path the other cluster tests avoid by setting the marker: without it, building the
// object empties the IPAddress value and then records that this was done.
TEST_F(CindralInfoTest, OnAClusterTheIPAddressValueIsClearedOnceAfterTheUpgrade) {
    PutService(kService, "/opt/quorvant/bin/quorvant", DisplayName("HOST1"));
    PutText(kServiceKey + "\\Parameters4\\NonRefreshable", "IPAddress", REG_MULTI_SZ, "203.0.113.9|");
    BUILD_OR_SKIP(info, true);
    EXPECT_TRUE(LogContains("Service 'Quorvant' has never had its IPAddress key cleared - clearing now."));
    std::string text;
    ASSERT_TRUE(StoreText(kServiceKey + "\\Parameters4\\NonRefreshable", "IPAddress", &text));
    // The value still exists but is an empty list: a single NUL, which StoreText shows as '|'.
    EXPECT_EQ(text, "|");
    DWORD cleared = 0;
    EXPECT_TRUE(StoreDword(kServiceKey + "\\QVNTID", "ClearedIPAddressesAfterClusterUpgrade", &cleared));
    EXPECT_EQ(cleared, 1u);
    std::vector<DWORD> ipv4;
    info->GetServiceIPAddresses(kService, &ipv4);
    EXPECT_EQ(ipv4, std::vector<DWORD>{0xC000020A});  // the host's, as nothing is configured now
}

TEST_F(CindralInfoTest, TheClusterGroupsAddressesReplaceOrRestrictTheConfiguredOnes) {
    const DWORD five = 0x0A000005, six = 0x0A000006;
    const std::vector<DWORD> group = {five, six};
    struct Case {
        const char* mConfigured;  // "IPAddress", or null for none
        std::vector<DWORD> mListens;
        const char* mLine;
        bool mEvent;
    } cases[] = {
        {"10.0.0.6|10.0.0.7|",
         {six},
         "Quorvant service 'Quorvant' contains IP Address '10.0.0.7' in the registry, but this address is not in the "
         "cluster group.",
         false},
        {"10.0.0.7|",
         {five, six},
         "IPAddresses key for service 'Quorvant' is not empty but does not contain any addresses that are in the "
         "cluster group.  IPAddresses = '10.0.0.7', cluster group = '10.0.0.5 10.0.0.6'.",
         true},
        {nullptr,
         {five, six},
         "IPAddresses key is empty for service 'Quorvant' - using full set of addresses obtained from cluster group",
         false},
    };
    PutService(kService, "/opt/quorvant/bin/quorvant", DisplayName("HOST1"));
    PutDword(kServiceKey + "\\QVNTID", "ClearedIPAddressesAfterClusterUpgrade", 1);
    for (const Case& c : cases) {
        // Removes the previous row's list, which the null row would otherwise inherit. The
        // clearing marker lies under QVNTID and survives.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, (kServiceKey + "\\Parameters4").c_str());
        if (c.mConfigured != nullptr) {
            PutText(kServiceKey + "\\Parameters4\\NonRefreshable", "IPAddress", REG_MULTI_SZ, c.mConfigured);
        }
        // Events pile up over the rows, so each row is judged by the difference.
        const std::size_t eventsBefore = Events().size();
        // Built anew in each round, because the previous object already holds addresses merged
        // with the group.
        BUILD_OR_SKIP(info, true);
        info->UpdateIPAddressFromCluster(kService, &group);
        std::vector<DWORD> listens;
        info->GetServiceIPAddresses(kService, &listens);
        EXPECT_EQ(listens, c.mListens) << c.mLine;
        EXPECT_TRUE(LogContains(c.mLine)) << c.mLine;
        EXPECT_EQ(Events().size() - eventsBefore, c.mEvent ? 1u : 0u) << c.mLine;
    }
    // Written during the first row; the log still holds it after the loop.
    EXPECT_TRUE(
        LogContains("Combined list of addresses from registry with those of cluster group for service "
                    "'Quorvant'.  Will listen on '10.0.0.6'.  IPAddresses = '10.0.0.6 10.0.0.7', cluster "
                    "group = '10.0.0.5 10.0.0.6'."));
    // The last event is the second row's, since the third adds none. Comparing with 0 asks that
    // the text begin with these words.
    EXPECT_TRUE(EventTexts().back().find("Quorvant service 'Quorvant' will listen on all IP addresses in its cluster "
                                         "group.") == 0);

    BUILD_OR_SKIP(info, true);
    // An unknown service name is reported in the log and otherwise ignored.
    info->UpdateIPAddressFromCluster("Elsewhere", &group);
    EXPECT_TRUE(
        LogContains("****  CindralInfo::UpdateIPAddressFromCluster(), for service 'Elsewhere', no index in "
                    "mCindralInfo found  ****"));
}

// Runs the service object through its set-up: cluster, name, then the host's service list, with
// the mDNS filters asked before and after that last step. The filters are free functions that get
// no service object passed in, yet their answers change with this one's state.
TEST_F(CindralInfoTest, TheServiceObjectAnswersForItsOwnRecordAndTheMDNSFilters) {
    PutService(kService, "/opt/quorvant/bin/quorvant -ServiceName=\"Quorvant\"", DisplayName("HOST1"));
    WriteSimulatedCluster(kStandAloneHost);
    ServiceQVNService service;
    service.CreateCluster();
    ASSERT_TRUE(service.SetServiceName(kService, false));

    // Without the host list nothing is answered, and that is said.
    EXPECT_FALSE(service.IsCindralService());
    EXPECT_TRUE(LogContains("ASSERT_LOG(mCindralInfo != 0) failed..."));
    // With no list yet the filter says no, so no interface is accepted too early.
    EXPECT_EQ(IPv4InterfaceFilter(htonl(0xC000020A)), 0);

    std::string why;
    // Must run inside the namespace, since this call collects the host addresses that the checks
    // below rely on.
    RunInFreshNetworkNamespace(kHostNamespace, [&] { service.CreateCindralInfo(); }, &why);
    QVNT_SKIP_WITHOUT_NAMESPACE(why);
    EXPECT_TRUE(service.HasHostIPv4Addresses());
    // Default because the parameter is present and names the service Quorvant itself.
    EXPECT_TRUE(service.IsProductService() && service.IsCindralService() && service.IsDefaultCindralService());
    EXPECT_FALSE(service.IsNonDefaultCindralService());
    EXPECT_EQ(service.CountCindralServices(), 1u);
    EXPECT_TRUE(service.ValidateServiceAddresses());

    // The filter takes the address in network byte order, hence htonl, while the address lists
    // hold host order. Only the host's .10 is accepted; its neighbour .11 is not.
    EXPECT_EQ(IPv4InterfaceFilter(htonl(0xC000020A)), 1);
    EXPECT_EQ(IPv4InterfaceFilter(htonl(0xC000020B)), 0);
    EXPECT_TRUE(LogContains("CindralInfo::GetServiceIPAddresses(), for service 'Quorvant', IP addresses are..."));

    // IPv6 answers follow the effective IPv6 flag: off by default.
    const SocketAddressIPv6 own = IPv6("2001:db8::10");
    SocketAddressIPv6 otherScope = own;
    // The same address bytes with another scope id, to show that the comparison covers the whole
    // structure.
    otherScope.mScopeId = 3;
    EXPECT_EQ(IPv6InterfaceFilter(&own), 0);
    PutDword(kServiceKey + "\\Parameters4\\NonRefreshable", "IPv6Enabled", 1);
    // The new registry value counts at the next call; the service object is not rebuilt.
    EXPECT_EQ(IPv6InterfaceFilter(&own), 1);
    EXPECT_EQ(IPv6InterfaceFilter(&otherScope), 0);  // all 28 bytes take part
    {
        // The registry value is still 1 here, so the no comes from the query alone. The query is
        // declared before its installation and therefore outlives it.
        IPv6Off off;
        StInstalled<IPv6EnabledQuery> installed(off);
        EXPECT_EQ(IPv6InterfaceFilter(&own), 0);
    }

    // Active/passive: the service's IPv4 list can become the host's whole list.
    service.SetServiceIPAddressesToHost();
    std::vector<DWORD> ipv4;
    service.GetServiceIPAddresses(&ipv4);
    EXPECT_EQ(ipv4, std::vector<DWORD>{0xC000020A});
}

}  // namespace
