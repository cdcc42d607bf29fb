// The command line: every parse error and decision with the exact console
// text and the start-up state it leaves, in both modes, and the installs
// and removals it runs, and the display name a running service refreshes.
#include "ServiceObjectFixture.h"

#include "Service/host/service_install.h"
#include "Service/host/startup.h"

#include <unistd.h>

namespace {

// The syntax follows only a bad command line.
const std::string kSingleUsage =
    "\n\nQuorvant -install       to install the service\nQuorvant -remove        to remove the service\n"
    "Quorvant                to run the service (from a terminal: in the foreground, Ctrl-C stops it)\n";
// This text starts with its own "\n\n" and follows a message that already ends in "\n", so two
// empty lines separate the two on the console.
const std::string kSeveralUsage =
    "\n\nQUORVANT INSTALL     For syntax on service creation.\nQUORVANT REMOVE      For syntax on service removal.\n";

// `middle` carries its own spacing. The default " " gives "Quorvant File and Print Server for
// Macintosh [HOST]", while a named service passes " (Files2)  ", whose two trailing spaces are
// part of the expected name.
std::string DisplayName(const std::string& middle = " ") {
    return "Quorvant" + middle + "File and Print Server for Macintosh [" + GetLocalComputerName() + "]";
}

class CommandLineTest : public ServiceObjectFixture {
protected:
    // Runs the parser on `args` (after the program name); the console text.
    std::string Parse(ServiceQVNService& service, const std::vector<std::string>& args) {
        // Index 0 holds the program name, as in a real argv, so the first entry of `args` reaches
        // the parser as argv[1] and an empty `args` gives an argc of 1.
        std::vector<std::string> storage = {"quorvant"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The loop goes by reference because argv keeps pointers into the strings themselves;
        // pointers into a copy would dangle after each turn. For the same reason `storage` must
        // not grow or be reordered from here on.
        for (std::string& argument : storage) {
            argv.push_back(argument.data());
        }
        // The closing null is not counted: argc comes from `storage`, so argv[argc] is null, as it
        // is for main().
        argv.push_back(nullptr);
        // The capture must begin before the parser runs and takes in standard output only.
        // GetCapturedStdout() ends it, so a call to Parse() leaves no capture open for the next
        // one.
        testing::internal::CaptureStdout();
        ParseCommandLine(service, static_cast<int>(storage.size()), argv.data());
        return testing::internal::GetCapturedStdout();
    }
};

// Each row gets a service object of its own, so no start-up state carries over. No row installs
// anything successfully, which is why both rows with only "/REMOVE" can expect the service not to
// exist.
TEST_F(CommandLineTest, EachCaseGivesItsTextAndState) {
    struct Case {
        bool mSeveral;
        // A row needs at least one argument, because mArgs[0] labels its failures.
        std::vector<std::string> mArgs;
        // The state also decides the expected usage text: a row with eStartupState_BadParameter
        // must end with the syntax, the others must not.
        DWORD mState;
        std::string mOutput;  // between the opening "\n\n" and the usage text
    } cases[] = {
        {false, {"-install", "-install"}, eStartupState_BadParameter, "multiple parameters of 'install' are invalid\n"},
        {false, {"-remove", "/REMOVE"}, eStartupState_BadParameter, "multiple parameters of 'remove' are invalid\n"},
        {false, {"remove"}, eStartupState_BadParameter,
         "'remove' is an invalid parameter, must start with '-' or '\\'\n"},
        {false, {"-ServiceName="}, eStartupState_BadParameter, "'ServiceName=' paramter needs a value\n"},
        {false, {"-ServiceName=   "}, eStartupState_BadParameter,
         "'ServiceName=' is invalid, value cannot be all spaces\n"},
        {false, {"-ServiceName=Files\\2"}, eStartupState_BadParameter,
         "'Files\\2' is invalid, cannot contain '/' or '\\' in service name\n"},
        {false, {"-servicename=A", "-ServiceName=B"}, eStartupState_BadParameter,
         "multiple parameters of 'ServiceName' are invalid\n"},
        {false, {"-install", "-IPAddress=10.0.0.1,,10.0.0.2"}, eStartupState_BadParameter,
         "There is no value for the '-IPAddress=' parameter\n"},
        {false, {"-install", "-IPAddress=255.255.255.255"}, eStartupState_BadParameter,
         "'255.255.255.255' is an invalid IP Address\n"},
        {false, {"-IPAddress=10.0.0.1", "-ipaddress=10.0.0.2"}, eStartupState_BadParameter,
         "multiple parameters of 'IPAddress' are invalid\n"},
        {false, {"-ThreeOhUpgrade"}, eStartupState_BadParameter, "Unexpected parameter state, Quorvant will exit\n"},
        {false, {"-ThreeOhUpgrade", "/threeohupgrade"}, eStartupState_BadParameter,
         "multiple parameters of 'ThreeOhUpgrade' are invalid\n"},
        {false, {"-IPAddress=10.0.0.1"}, eStartupState_BadParameter,
         "The 'IPAddress' parameter is an invalid parameter\n"},
        {false, {"-bogus"}, eStartupState_BadParameter, "'-bogus' is an unrecognized parameter\n"},
        {false, {"/REMOVE"}, eStartupState_NormalRemoveFailed,
         "OpenService() failed, the service 'Quorvant' does not exist\nThe 'remove' command failed\n"},
        {false, {"-remove", "-IPAddress=10.0.0.1"}, eStartupState_BadParameter,
         "The 'ServiceName' parameter is missing, or 'IPAddress' parameter is not needed, will not remove Quorvant "
         "service\n"},
        {true, {"-IPAddress=10.0.0.1"}, eStartupState_BadParameter,
         "The 'IPAddress' parameter is valid only in conjunction with the '-install' parameter\n"},
        {true, {"-install"}, eStartupState_BadParameter,
         "The 'ServiceName' and 'IPAddress' parameters are missing, will not install Quorvant service\n"},
        {true, {"-install", "-ServiceName=Files2"}, eStartupState_BadParameter,
         "The 'IPAddress' parameter is missing, unable to install Quorvant service 'Files2'\n"},
        {true, {"-install", "-IPAddress=192.0.2.2"}, eStartupState_BadParameter,
         "The 'ServiceName' parameter is missing, will not install Quorvant service\n"},
        {true, {"/REMOVE"}, eStartupState_NormalRemoveFailed,
         "OpenService() failed, the service 'Quorvant' does not exist\nThe 'remove' command failed, try again with a "
         "'ServiceName' parameter\n"},
    };
    for (const Case& c : cases) {
        ServiceQVNService& service = NewServiceWithHost(c.mSeveral);
        const std::string output = Parse(service, c.mArgs);
        // The syntax depends on the state first and on the mode second. For {"/REMOVE"} the state
        // is eStartupState_NormalRemoveFailed, so nothing follows the message in either mode; for
        // {"-bogus"} in single mode kSingleUsage follows.
        const std::string usage = c.mState != eStartupState_BadParameter ? ""
                                  : c.mSeveral                             ? kSeveralUsage
                                                                           : kSingleUsage;
        // Several rows share a first argument such as "-install", so the label alone may not
        // identify the row; the expected text in the failure does.
        EXPECT_EQ(output, "\n\n" + c.mOutput + usage) << c.mArgs[0];
        EXPECT_EQ(service.GetStartupState(), c.mState) << c.mArgs[0];
    }
}

// A service that is run prints nothing here: no syntax, and nothing that
// would tell a user it should not be run from a terminal.
TEST_F(CommandLineTest, TheServiceRunsWithoutArgumentsOrWithItsName) {
    // With no arguments not even the opening "\n\n" is printed, whereas a run with -ServiceName
    // prints that opening and nothing more.
    ServiceQVNService& service = NewServiceWithHost();
    EXPECT_EQ(Parse(service, {}), "");
    EXPECT_EQ(service.GetStartupState(), static_cast<DWORD>(eStartupState_Continue));
    EXPECT_EQ(service.GetServiceName(), "Quorvant");
    EXPECT_EQ(service.GetEventSourceName(), "Quorvant");

    // The name goes unchanged into the service name, but the event source wraps it as "Quorvant
    // (Files2)". The default service uses the plain "Quorvant" for both.
    ServiceQVNService& named = NewServiceWithHost(true);
    EXPECT_EQ(Parse(named, {"-ServiceName=Files2"}), "\n\n");
    EXPECT_EQ(named.GetStartupState(), static_cast<DWORD>(eStartupState_Continue));
    EXPECT_EQ(named.GetServiceName(), "Files2");
    EXPECT_EQ(named.GetEventSourceName(), "Quorvant (Files2)");
}

TEST_F(CommandLineTest, SeveralServicesModeShowsTheSyntaxOfInstallAndRemove) {
    // The bare word asks for help, so the "-bogus" after it is not reported. The first two
    // newlines are the parser's usual opening, the next two belong to the syntax text. Upper and
    // mixed case are both accepted, as "INSTALL" here and "Remove" below show.
    ServiceQVNService& install = NewServiceWithHost(true);
    EXPECT_EQ(Parse(install, {"INSTALL", "-bogus"}),
              "\n\n\n\nTo install an Quorvant Service:\nQUORVANT -INSTALL\n"
              "            -SERVICENAME=\"<service name>\"   The name of the service to be created.\n"
              "            -IPADDRESS=\"<ip address>\"       The IP Address the service will listen on.\n"
              "            [-ThreeOhUpgrade]               Migrate all settings from a 3.X version.\n");
    // A request for help has a state of its own and is not counted as a bad parameter.
    EXPECT_EQ(install.GetStartupState(), static_cast<DWORD>(eStartupState_ShowInstallInfo));
    ServiceQVNService& remove = NewServiceWithHost(true);
    EXPECT_EQ(Parse(remove, {"Remove"}),
              "\n\n\n\nTo remove an Quorvant Service:\nQUORVANT -REMOVE\n"
              "            -SERVICENAME=\"<service name>\"   The name for the service.\n");
    EXPECT_EQ(remove.GetStartupState(), static_cast<DWORD>(eStartupState_ShowRemoveInfo));
    // Only as the first argument, and only in that mode.
    EXPECT_EQ(Parse(NewServiceWithHost(false), {"Remove"}),
              "\n\n'Remove' is an invalid parameter, must start with '-' or '\\'\n" + kSingleUsage);
}

TEST_F(CommandLineTest, InstallTakesPrecedenceOverRemove) {
    ServiceQVNService& service = NewServiceWithHost();
    // Only the install leaves a trace in the output: the remove is neither run nor reported as a
    // conflict.
    EXPECT_EQ(Parse(service, {"-install", "-remove"}),
              "\n\nThe service '" + DisplayName() + "' was successfully installed.\n");
    EXPECT_EQ(service.GetStartupState(), static_cast<DWORD>(eStartupState_NormalInstall));
    ServiceRecord record;
    ASSERT_EQ(ReadServiceRecord("Quorvant", &record), ERROR_SUCCESS);
    // The default service is recorded with its quoted module path and no arguments, so its start
    // is the empty command line that the parser accepts silently. The quotes hold a path with
    // spaces together.
    EXPECT_EQ(Utf16ToUtf8(record.mImagePath), "\"" + service.GetModulePath() + "\"");

    // The installed service is removed by a remove written with a slash.
    ServiceQVNService& again = NewServiceWithHost();
    // This second object knows nothing of the first; it finds the service through the record the
    // install left in the store. The message form "... removed." differs from the one for a named
    // service, "The service '...' was removed."
    EXPECT_EQ(Parse(again, {"/REMOVE"}), "\n\n" + DisplayName() + " removed.\n");
    EXPECT_EQ(again.GetStartupState(), static_cast<DWORD>(eStartupState_NormalRemove));
}

// The steps build on one another through the store: the install leaves the record, the second
// install is refused because of it, the first remove takes it away and the last remove then finds
// nothing. Since a service name is given, the states are the Cindral ones and not the Normal ones.
TEST_F(CommandLineTest, ANamedInstallRecordsItsNameAndAddressesAndRefusesASecondCopy) {
    ServiceQVNService& service = NewServiceWithHost(true);
    const std::string display = DisplayName(" (Files2)  ");
    EXPECT_EQ(Parse(service, {"-install", "-ServiceName=Files2", "-IPAddress=192.0.2.2,192.0.2.3", "-ThreeOhUpgrade"}),
              "\n\nThe service '" + display + "' was successfully installed.\n");
    EXPECT_EQ(service.GetStartupState(), static_cast<DWORD>(eStartupState_CindralInstall));
    // The list form is one NUL after each address and one more to end the list, here 9 + 1 + 9 + 1
    // + 1 = 21 bytes. The NULs are appended as characters, because a plain literal would be cut at
    // the first one.
    EXPECT_EQ(service.GetIPAddressesParam(), std::string("192.0.2.2") + '\0' + "192.0.2.3" + '\0' + '\0');
    ServiceRecord record;
    ASSERT_EQ(ReadServiceRecord("Files2", &record), ERROR_SUCCESS);
    // Unlike the default service, a named one has -ServiceName in its recorded command line; that
    // is how the started process learns which service it is.
    EXPECT_EQ(Utf16ToUtf8(record.mImagePath), "\"" + service.GetModulePath() + "\" -ServiceName=\"Files2\"");
    EXPECT_EQ(Utf16ToUtf8(record.mDisplayName), display);
    std::string text;
    // The addresses are stored under the new service's own key. In the text read back a '|' stands
    // for each NUL, so the "||" at the end is the last address's terminator and the list's.
    ASSERT_TRUE(StoreText("SYSTEM\\CurrentControlSet\\Services\\Files2\\Parameters4\\NonRefreshable", "IPAddress",
                          &text));
    EXPECT_EQ(text, "192.0.2.2|192.0.2.3||");
    // The event source is registered under the form with the parentheses. Only the presence of the
    // value is checked here, not its content.
    ASSERT_TRUE(StoreText("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quorvant (Files2)",
                          "EventMessageFile", &text));

    // The shorter address list makes no difference: the existing name alone is enough for the
    // refusal.
    ServiceQVNService& twice = NewServiceWithHost(true);
    EXPECT_EQ(Parse(twice, {"-install", "-ServiceName=Files2", "-IPAddress=192.0.2.2"}),
              "\n\nThe service 'Files2' already exists, you must remove before you can install\n");
    EXPECT_EQ(twice.GetStartupState(), static_cast<DWORD>(eStartupState_CindralInstallFailed));

    // The remove must also take away the event source key that the install created, or the next
    // check would find it left behind.
    ServiceQVNService& remove = NewServiceWithHost(true);
    EXPECT_EQ(Parse(remove, {"-remove", "-ServiceName=Files2"}),
              "\n\nThe service '" + display + "' was removed.\n");
    EXPECT_EQ(remove.GetStartupState(), static_cast<DWORD>(eStartupState_CindralRemove));
    EXPECT_FALSE(StoreKeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quorvant (Files2)"));

    // With the record gone the output has two parts, the reason and then the failed command, and
    // the state is the failed one, so a repeated remove is not taken for a success.
    ServiceQVNService& gone = NewServiceWithHost(true);
    EXPECT_EQ(Parse(gone, {"-remove", "-ServiceName=Files2"}),
              "\n\nThe service to remove, 'Files2' does not exist in the registry\nThe 'remove' command for service "
              "'Files2' failed\n");
    EXPECT_EQ(gone.GetStartupState(), static_cast<DWORD>(eStartupState_CindralRemoveFailed));
}

// The display name is rebuilt once the service runs. It takes the service
// database's lock: while another holder keeps it, ten attempts 100 ms
// apart, then the old name stays.
TEST_F(CommandLineTest, ARunningServiceRefreshesItsDisplayNameUnlessTheDatabaseStaysLocked) {
    InstallRecord("Quorvant", "\"/opt/quorvant/quorvant\"");
    // The level has to be in the store before ReadDebugSettings() is called below. The test later
    // counts lines in the log, so it depends on them being written.
    PutText(kParameters4 + "\\DebugLogging", "CindralServices", REG_SZ, "DEBUG");
    ServiceQVNService& service = NewServiceWithHost();
    ASSERT_TRUE(service.SetServiceName("Quorvant", false));
    service.ReadDebugSettings();
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE handle = OpenServiceA(manager, "Quorvant", SERVICE_ALL_ACCESS);
    ASSERT_NE(handle, nullptr);
    // SERVICE_NO_CHANGE and the null pointers leave the rest of the configuration alone, so only
    // the display name changes. "Stale" differs from the rebuilt name, which makes a refresh
    // visible.
    ASSERT_TRUE(ChangeServiceConfigW(handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, u"Stale"));
    service.SetStartupState(eStartupState_Running);
    // The record is read again on every call, so the result is what the store holds and not what
    // the service object remembers.
    auto displayName = [] {
        ServiceRecord record;
        EXPECT_EQ(ReadServiceRecord("Quorvant", &record), ERROR_SUCCESS);
        return Utf16ToUtf8(record.mDisplayName);
    };

    // The test itself plays the other holder. The lock also keeps out a second attempt from the
    // same process, and that is why the log line below names this process's own pid.
    SC_LOCK lock = LockServiceDatabase(manager);
    ASSERT_NE(lock, nullptr);
    // The lock is not released meanwhile, so this call uses up its attempts and the test spends
    // about a second here.
    UpdateServiceDisplayName(service);
    EXPECT_EQ(displayName(), "Stale");
    // The searched text stops just before the time the lock has been held, so the ten lines match
    // even where their times differ.
    EXPECT_EQ(CountLogLines("ServiceQVNService::UpdateServiceDisplayName() 'pid " + std::to_string(getpid()) +
                            "' has had SCM database database lock for "),
              10);

    // The same service object succeeds once the lock is free: a refresh that gave up does not
    // prevent a later one.
    ASSERT_TRUE(UnlockServiceDatabase(lock));
    UpdateServiceDisplayName(service);
    EXPECT_EQ(displayName(), DisplayName());
    EXPECT_TRUE(LogContains("ServiceQVNService::UpdateServiceDisplayName() locked the SCM database..."));
    CloseServiceHandle(handle);
    CloseServiceHandle(manager);
}

}  // namespace
