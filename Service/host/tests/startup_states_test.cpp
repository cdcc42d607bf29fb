// The start-up states that the host's state decides: no interface with an
// address, an address the host does not have, a cluster service started
// outside the cluster, and the service that is to run.
#include "ServiceObjectFixture.h"

#include "Common/debug_log.h"
#include "Common/tests/SimulatedClusterFile.h"
#include "Service/host/startup.h"
#include "tests/support/NetNamespace.h"

namespace {

// Each test first writes the state it needs (service record, settings, cluster description), then
// runs the initialisation through Init and checks the state it returns along with what was stored
// or reported. The writes have to come first, because the initialisation decides from what it
// finds.
class StartupStateTest : public ServiceObjectFixture {
protected:
    // Runs after every test, including those that wrote no cluster, so that a simulated cluster
    // cannot leak into the next one. The base class's teardown comes last, once this class's own
    // state is gone.
    void TearDown() override {
        ForgetSimulatedCluster();
        ServiceObjectFixture::TearDown();
    }

    // Runs the initialisation as a command line would. With no arguments it passes argc 1 and
    // {"quorvant", nullptr}; with {"-install"} argc is 2. The list is taken by value because argv
    // needs writable character pointers, and these stay valid until the call returns.
    DWORD Init(ServiceQVNService& service, std::vector<std::string> args) {
        // The program name goes in before any pointer is taken: inserting at the front moves the
        // strings, which would leave earlier pointers dangling.
        args.insert(args.begin(), "quorvant");
        std::vector<char*> argv;
        for (std::string& argument : args) {
            argv.push_back(argument.data());
        }
        // By C convention argv[argc] is null. The entry is not counted, since argc comes from args
        // and not from argv.
        argv.push_back(nullptr);
        // Whatever the initialisation prints is captured and dropped, to keep it out of the test's
        // output. GoogleTest allows one stdout capture at a time, so each start needs its matching
        // Get before Init is called again.
        testing::internal::CaptureStdout();
        const DWORD state = InitQuorvantService(service, static_cast<int>(args.size()), argv.data());
        testing::internal::GetCapturedStdout();
        return state;
    }
};

TEST_F(StartupStateTest, TheServiceToRunGetsItsKeysEventSourceAndOwnLog) {
    InstallRecord("Quorvant", "\"/opt/quorvant/quorvant\"");
    PutText(kParameters4 + "\\DebugLogging", "CindralServices", REG_SZ, "INFO");
    ServiceQVNService& service = NewService();
    EXPECT_EQ(Init(service, {}), static_cast<DWORD>(eStartupState_Continue));
    std::string text;
    ASSERT_TRUE(StoreText(kServiceKey + "\\QVNTID", "Version", &text));
    // The stored text ends with a bar, like the REG_MULTI_SZ texts that the refused address test
    // below writes.
    EXPECT_EQ(text, service.GetVersionBanner() + "|");
    EXPECT_TRUE(StoreKeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quorvant"));
    EXPECT_EQ(Utf16ToUtf8(service.GetPipeName()), "\\\\.\\pipe\\Quorvant");
    const std::string log = GetDebugLogPath();
    // Only the end of the path is compared, because what comes before it depends on where the
    // test's files live.
    EXPECT_EQ(log.substr(log.size() - std::string("Logs/Quorvant/Quorvant LOG.TXT").size()),
              "Logs/Quorvant/Quorvant LOG.TXT");
    // The start-up log says where the log went.
    const std::string startup = ReadFileText(mRoot->Path() + "/var/log/quorvant/Quorvant LOG_Startup.TXT");
    EXPECT_NE(startup.find("Log will be reopened as '" + log + "'"), std::string::npos);
    // A second initialisation changes nothing.
    EXPECT_EQ(Init(service, {"-install"}), static_cast<DWORD>(eStartupState_Continue));
}

TEST_F(StartupStateTest, AHostWithoutAnInterfaceAddressCannotRunTheService) {
    InstallRecord("Quorvant", "\"/opt/quorvant/quorvant\"");
    ServiceQVNService& service = NewService();
    // Starts from a value that the test does not expect, so the final comparison can pass only if
    // the lambda really ran and stored its result.
    DWORD state = eStartupState_Uninitialized;
    std::string why;
    // A fresh network namespace has only a loopback interface.
    RunInFreshNetworkNamespace({}, [&] { state = Init(service, {}); }, &why);
    // Has to stand before the expectations: where no namespace can be made, the lambda has not run
    // and state still holds its initial value.
    QVNT_SKIP_WITHOUT_NAMESPACE(why);
    EXPECT_EQ(state, static_cast<DWORD>(eStartupState_NoRawInterfaces));
    EXPECT_TRUE(HasEvent("This copy of Quorvant cannot start up, there are no IP addresses that are up and running."));
}

TEST_F(StartupStateTest, AConfiguredAddressTheHostDoesNotHaveIsRefused) {
    InstallRecord("Quorvant", "\"/opt/quorvant/quorvant\"");
    PutText(kParameters4 + "\\NonRefreshable", "IPAddress", REG_MULTI_SZ, "198.51.100.77|");
    PutText(kParameters4 + "\\NonRefreshable", "IPv6Address", REG_MULTI_SZ, "2001:db8::77|");
    ServiceQVNService& service = NewService();
    EXPECT_EQ(Init(service, {}), static_cast<DWORD>(eStartupState_InvalidIPAddress));
    bool refused = false;
    for (const std::string& event : EventTexts()) {
        // A result of 0 from find means that the event begins with this text; what follows the
        // prefix is left open. One matching event among all of them is enough.
        refused = refused || event.find("The IP Address '198.51.100.77' is invalid on the server") == 0;
    }
    EXPECT_TRUE(refused);
}

// The host is NODE1 while the service's resource is online on NODE2. The name Files has to agree
// in the cluster's ServiceName value, the installed record and the command line, as that is what
// ties the started service to the resource.
TEST_F(StartupStateTest, AClusterServiceStartedOutsideTheClusterIsRefused) {
    // The service's resource runs on the other node.
    WriteSimulatedCluster(R"([host]
computer name = NODE1
physical name = NODE1

[cluster]
name = QCLUSTER
version = 6.1.7601

[node NODE1]
[node NODE2]

[group Files Group]

[resource Files Service]
type = Generic Service
group = Files Group
state = online
owner = NODE2
possible owners = NODE1, NODE2
depends on = Files Name
checkpoint = SYSTEM\CurrentControlSet\Services\Files\QVNTID
sz ServiceName = Files
[resource Files Name]
type = Network Name
group = Files Group
state = online
depends on = Files IP
sz Name = VSRV1
[resource Files IP]
type = IP Address
group = Files Group
state = online
sz Address = 10.0.0.5
sz SubnetMask = 255.255.255.0
)");
    InstallRecord("Files", "\"/opt/quorvant/quorvant\" -ServiceName=\"Files\"");
    ServiceQVNService& service = NewService(true);
    EXPECT_EQ(Init(service, {"-ServiceName=Files"}),
              static_cast<DWORD>(eStartupState_ClusterServiceBeingStartedThroughServicesControlPanel));
    EXPECT_TRUE(HasEvent("Cluster-Enabled Quorvant services cannot be started through the Services Control Panel, "
                         "you must use the Cluster Administrator to bring the Quorvant service 'Files' online."));
}

}  // namespace
