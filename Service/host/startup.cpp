// InitQuorvantService, the command-line parser and the switch from the
// start-up log to the service log.
#include "Service/host/startup.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Service/host/service_install.h"
#include "Service/host/three_oh_migration.h"
#include "platform/net_interfaces.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Writes with fputs, so a percent sign in the text stays plain text. The flush puts the message
// out at once even when standard output is a file or a pipe, where it would otherwise wait in the
// buffer.
void Print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// A parser message: printed and logged at WARN.
void Message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Message(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = FormatAV(format, args);
    va_end(args);
    Print(text.c_str());
    // The text goes through "%s" because it can contain what the user typed. For the argument
    // -50%d the finished message holds %d, which would be read as a conversion if the text itself
    // were the format.
    QVLOG(CindralServices, Warn, "%s", text.c_str());
}

// Compares only as many characters as the prefix has, so "SERVICENAME=FS01" matches "ServiceName="
// and the value is what follows. A text shorter than the prefix does not match.
bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Which parameters the command line held. ParseOption sets a flag at first sight and refuses a
// repeat by it; Decide picks the command from the combination. The values are kept elsewhere: the
// name goes straight to the service object, the addresses to a separate string. mError is set by
// ParseCommandLine.
struct ParseFlags {
    bool mInstall = false;
    bool mRemove = false;
    bool mServiceName = false;
    bool mIPAddress = false;
    bool mThreeOhUpgrade = false;
    bool mError = false;
};

// An empty string counts as all blanks here, so ParseOption tests for it beforehand and gives it a
// message of its own. Only the space character is a blank; a tab is not.
bool IsAllBlanks(const std::string& text) {
    for (const char c : text) {
        if (c != ' ') {
            return false;
        }
    }
    return true;
}

// One argument after its leading '-' or '/'. False on an error (state set).
bool ParseOption(ServiceQVNService& service, const char* argument, ParseFlags& flags, std::string* addresses) {
    // The caller has checked the first character, so there is one to skip even in the shortest
    // argument.
    const char* option = argument + 1;
    if (strcasecmp(option, "install") == 0 || strcasecmp(option, "remove") == 0) {
        const bool install = strcasecmp(option, "install") == 0;
        // A reference to the matching flag lets both commands share the duplicate test.
        bool& seen = install ? flags.mInstall : flags.mRemove;
        if (seen) {
            Message(install ? "multiple parameters of 'install' are invalid\n"
                            : "multiple parameters of 'remove' are invalid\n");
            return false;
        }
        seen = true;
        return true;
    }
    if (StartsWithNoCase(option, "ThreeOhUpgrade")) {
        if (flags.mThreeOhUpgrade) {
            Message("multiple parameters of 'ThreeOhUpgrade' are invalid\n");
            return false;
        }
        flags.mThreeOhUpgrade = true;
        return true;
    }
    if (StartsWithNoCase(option, "ServiceName=")) {
        if (flags.mServiceName) {
            Message("multiple parameters of '%s' are invalid\n", "ServiceName");
            return false;
        }
        flags.mServiceName = true;
        // The value keeps its case although the parameter's name is matched without regard to it:
        // "-servicename=FS01" gives "FS01".
        const std::string value = option + std::strlen("ServiceName=");
        if (value.empty()) {
            Message("'%s' paramter needs a value\n", "ServiceName=");
            return false;
        }
        // The Windows service manager accepts neither slash in a service name, so such a name is
        // refused before a command is tried with it.
        if (value.find_first_of("/\\") != std::string::npos) {
            Message("'%s' is invalid, cannot contain '/' or '\\' in service name\n", value.c_str());
            return false;
        }
        if (IsAllBlanks(value)) {
            Message("'%s' is invalid, value cannot be all spaces\n", "ServiceName=");
            return false;
        }
        // The name takes effect during parsing, not in Decide, so later messages and the install
        // and remove commands find it through GetServiceName(). If it is refused, the whole
        // command line counts as bad.
        return service.SetServiceName(value, service.IsClustered());
    }
    if (StartsWithNoCase(option, "IPAddress=")) {
        if (flags.mIPAddress) {
            Message("multiple parameters of '%s' are invalid\n", "IPAddress");
            return false;
        }
        flags.mIPAddress = true;
        const std::string list = option + std::strlen("IPAddress=");
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = list.find(',', start);
            const std::string element = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (element.empty()) {
                Message("There is no value for the '-IPAddress=' parameter\n");
                return false;
            }
            // 0xFFFFFFFF is the failure value. Elements stored before a bad one stay in the
            // string, but the caller passes it on only when no argument failed.
            if (ParseDottedIPv4(element) == 0xFFFFFFFF) {
                Message("'%s' is an invalid IP Address\n", element.c_str());
                return false;
            }
            addresses->append(element);
            addresses->push_back('\0');
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        return true;
    }
    Message("'%s' is an unrecognized parameter\n", argument);
    return false;
}

// Turns the flags into one startup state, running the install or remove command on the way. The
// state begins as eStartupState_BadParameter, so a branch that only prints a message ends as a bad
// command line and PrintUsage shows the syntax. A command that ran and failed gets its own failed
// state, which prints none.
void Decide(ServiceQVNService& service, const ParseFlags& flags) {
    const bool several = service.IsCindralServicesEnabled();
    const bool cluster = service.IsClustered();
    DWORD state = eStartupState_BadParameter;
    if (flags.mInstall) {
        // A named install needs addresses on the command line unless the node is clustered. This
        // is the one branch that uses the ThreeOhUpgrade flag.
        if (flags.mServiceName && (flags.mIPAddress || cluster)) {
            state = CmdInstallCindralService(service, flags.mThreeOhUpgrade) ? eStartupState_CindralInstall
                                                                               : eStartupState_CindralInstallFailed;
        } else if (flags.mServiceName) {
            // With the several-services mode off, nothing is printed here; the state stays bad and
            // the user sees the single-service syntax.
            if (several) {
                Message("The '%s' parameter is missing, unable to install Quorvant service '%s'\n", "IPAddress",
                        service.GetServiceName().c_str());
            }
        } else if (flags.mIPAddress) {
            if (several) {
                Message("The 'ServiceName' parameter is missing, will not install Quorvant service\n");
            }
        } else if (!several) {
            // Reached with neither parameter given and the several-services mode off, clustered or
            // not.
            state = CmdInstallNormalService(service) ? eStartupState_NormalInstall : eStartupState_NormalInstallFailed;
        } else if (cluster) {
            Message("The 'ServiceName' parameter is missing, will not install Quorvant service\n");
        } else {
            Message("The 'ServiceName' and 'IPAddress' parameters are missing, will not install Quorvant service\n");
        }
    } else if (flags.mRemove) {
        if (flags.mServiceName) {
            if (CmdRemoveCindralService(service)) {
                state = eStartupState_CindralRemove;
            } else {
                if (several) {
                    Message("The 'remove' command for service '%s' failed\n", service.GetServiceName().c_str());
                } else {
                    Message("The 'remove' command failed, try without the 'ServiceName' parameter\n");
                }
                state = eStartupState_CindralRemoveFailed;
            }
        } else if (flags.mIPAddress) {
            Message("The 'ServiceName' parameter is missing, or '%s' parameter is not needed, will not remove "
                    "Quorvant service\n",
                    "IPAddress");
        } else if (CmdRemoveNormalService(service)) {
            state = eStartupState_NormalRemove;
        } else {
            Message(several ? "The 'remove' command failed, try again with a 'ServiceName' parameter\n"
                            : "The 'remove' command failed\n");
            state = eStartupState_NormalRemoveFailed;
        }
    } else if (flags.mServiceName) {
        const bool bIPAddressesParam = flags.mIPAddress;
        ASSERT_LOG(!bIPAddressesParam);
        // A name without a command is how an installed named service is started, since its image
        // path carries -ServiceName. This state lets InitQuorvantService go on with the start.
        state = eStartupState_Continue;
    } else if (flags.mIPAddress) {
        Message(several ? "The '%s' parameter is valid only in conjunction with the '-install' parameter\n"
                        : "The '%s' parameter is an invalid parameter\n",
                "IPAddress");
    } else {
        // Reached when -ThreeOhUpgrade stands alone, as the other accepted parameters each set a
        // flag tested above.
        Message("Unexpected parameter state, Quorvant will exit\n");
    }
    service.SetStartupState(state);
}

// The syntax, for a bad command line and for the two requests for it; a
// command that was understood, and the service itself, print none.
void PrintUsage(ServiceQVNService& service) {
    const DWORD state = service.GetStartupState();
    if (state != eStartupState_BadParameter && state != eStartupState_ShowInstallInfo &&
        state != eStartupState_ShowRemoveInfo) {
        return;
    }
    Print("\n\n");
    // ParseCommandLine sets the two Show states only in the several-services mode. So the last
    // branch inside this block is the removal syntax, and the single-service text below it is
    // reached for a bad parameter alone.
    if (service.IsCindralServicesEnabled()) {
        if (state == eStartupState_BadParameter) {
            Print("QUORVANT INSTALL     For syntax on service creation.\n");
            Print("QUORVANT REMOVE      For syntax on service removal.\n");
        } else if (state == eStartupState_ShowInstallInfo) {
            Print("To install an Quorvant Service:\n");
            Print("QUORVANT -INSTALL\n");
            Print("            -SERVICENAME=\"<service name>\"   The name of the service to be created.\n");
            Print("            -IPADDRESS=\"<ip address>\"       The IP Address the service will listen on.\n");
            Print("            [-ThreeOhUpgrade]               Migrate all settings from a 3.X version.\n");
        } else {
            Print("To remove an Quorvant Service:\n");
            Print("QUORVANT -REMOVE\n");
            Print("            -SERVICENAME=\"<service name>\"   The name for the service.\n");
        }
    } else {
        Print("Quorvant -install       to install the service\n");
        Print("Quorvant -remove        to remove the service\n");
        Print("Quorvant                to run the service (from a terminal: in the foreground, Ctrl-C stops it)\n");
    }
}

// Opens the service's QVNTID key, creating it when missing, and records
// the version there.
void EnsureQVNTIDKey(ServiceQVNService& service) {
    const std::string& name = service.GetServiceName();
    HKEY key = GetQVNTIDRegistryKey(name);
    if (key == nullptr) {
        key = CreateQVNTIDRegistryKey(name);
        if (key == nullptr && service.IsClustered()) {
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Unable to create 'QVNTID' key in registry,  service '%ls' will not be able start "
                                  u"successfully.  Contact Tarnwell for more information. (this is a Bug).",
                                  service.GetServiceNameW().c_str());
            QVLOG(CindralServices, Error,
                  "Unable to create 'QVNTID' key in registry,  service '%s' will not be able start successfully.  "
                  "Contact Tarnwell for more information. (this is a Bug).\n",
                  name.c_str());
        }
    }
    // The key was opened just to establish that it exists. Its handle is released here, and the
    // version is written by service name, not through this handle.
    if (key != nullptr) {
        RegCloseKey(key);
    }
    SetQVNTIDRegistryREG_SZ(name, "Version", service.GetVersionBanner());
}

void CheckActivePassive(ServiceQVNService& service) {
    if (!service.IsDefaultCindralService()) {
        return;
    }
    // A count of 1 means no other service is installed that could want one of the host's
    // addresses. The service's address list is replaced here, which is why InitQuorvantService
    // calls this before ValidateServiceAddresses.
    if (service.CountCindralServices() == 1) {
        service.SetServiceIPAddressesToHost();
        QVLOG(CindralServices, Info,
              "The special Quorvant service 'Quorvant' will startup in Active/Passive mode and connect on all "
              "available IP Addresses\n");
    } else {
        QVLOG(CindralServices, Info,
              "Since there are multiple Quorvant services installed on this server\nthe special Quorvant service "
              "'Quorvant' will not startup in Active/Passive mode.\n(it will connect on only one IPAddress)\n");
    }
}

}  // namespace

// Sets the startup state and the service name from the arguments. An empty command line means a
// plain start; otherwise the arguments are taken in order up to the first error, and Decide runs
// the command if there was none.
void ParseCommandLine(ServiceQVNService& service, int argc, char** argv) {
    if (argc > 1) {
        Print("\n\n");  // a command's messages start apart from the prompt
    }
    ParseFlags flags;
    if (argc <= 1) {
        service.SetStartupState(eStartupState_Continue);
    } else {
        std::string addresses;
        bool shown = false;
        for (int i = 1; i < argc && !flags.mError; ++i) {
            // A null entry is treated as an empty argument, which then fails the leading-character
            // test instead of being dereferenced.
            const char* argument = argv[i] != nullptr ? argv[i] : "";
            // The bare words ask for the syntax and count only as the first argument: "quorvant
            // install" shows the install syntax and the rest of the line is ignored. With the
            // several-services mode off, the same word falls through and is refused.
            if (i == 1 && service.IsCindralServicesEnabled() &&
                (strcasecmp(argument, "Install") == 0 || strcasecmp(argument, "Remove") == 0)) {
                service.SetStartupState(strcasecmp(argument, "Install") == 0 ? eStartupState_ShowInstallInfo
                                                                             : eStartupState_ShowRemoveInfo);
                shown = true;
                break;
            }
            if (argument[0] != '-' && argument[0] != '/') {
                Message("'%s' is an invalid parameter, must start with '-' or '\\'\n", argument);
                flags.mError = true;
            } else if (!ParseOption(service, argument, flags, &addresses)) {
                flags.mError = true;
            }
        }
        if (flags.mError) {
            // No command runs after an error and the addresses are dropped, though a service name
            // accepted before it stays set.
            service.SetStartupState(eStartupState_BadParameter);
        } else if (!shown) {
            if (flags.mIPAddress) {
                // The extra null closes the list: two addresses of 8 characters take 9 + 9 + 1 =
                // 19 characters. The list is handed over before Decide because the install command
                // runs inside it.
                addresses.push_back('\0');
                service.SetIPAddressesParam(addresses);
            }
            Decide(service, flags);
        }
    }
    PrintUsage(service);
    // Without a name, the continue state comes only from an empty command line, since Decide sets
    // it only when a name was given. Such a start uses the default name.
    if (service.GetStartupState() == eStartupState_Continue && !flags.mServiceName) {
        service.SetServiceName("Quorvant", service.IsClustered());
    }
}

void SwitchToServiceLog(ServiceQVNService& service) {
    const std::string folder = GetStartupLogFolder();
    const std::string& name = service.GetServiceName();
    if (!folder.empty()) {
        // These lines have to come before the close: they end the startup log by telling its
        // reader where the log continues.
        QVLOG(CindralServices, Info, "Quorvant service '%s' closing default startup log '%sQuorvant LOG_Startup.TXT'\n",
              name.c_str(), folder.c_str());
        QVLOG(CindralServices, Info, "Log will be reopened as '%s'\n",
              GetServiceDebugLogPath(service.GetServiceNameW()).c_str());
    } else {
        // With no folder known, a full path cannot be given, so the messages name fixed relative
        // places instead.
        QVLOG(CindralServices, Info,
              "Quorvant service '%s' closing default startup log '\\Tarnwell\\Quorvant\\Quorvant LOG.TXT'\n",
              name.c_str());
        QVLOG(CindralServices, Info, "Log will be reopened in '\\Tarnwell\\Quorvant\\Logs\\%s' folder\n",
              name.c_str());
    }
    CloseDebugLog();
    OpenServiceDebugLog(service.GetServiceNameW());
}

// Takes the service object from uninitialised to a startup state, which is also returned. A check
// that fails records its own state and skips the steps nested after it, so later steps can rely on
// the earlier checks having passed.
DWORD InitQuorvantService(ServiceQVNService& service, int argc, char** argv) {
    // The assertion lines name the state as the service object holds it.
    if (service.GetStartupState() != eStartupState_Uninitialized) {
        AssertLogFailed("meStartupState == eStartupState_Uninitialized", __FILE__, __LINE__);
        return service.GetStartupState();
    }
    // The mode and the cluster have to be known before parsing, because ParseCommandLine chooses
    // its messages by them and runs the install and remove commands itself.
    service.SetCindralServicesEnabled(QuorvantService::ReadCindralServicesEnabled());
    service.CreateCluster();
    service.CreateCindralInfo();
    ParseCommandLine(service, argc, argv);
    // An install, a remove or a bad command line is finished at this point; the registry work and
    // address checks below belong to a start.
    if (service.GetStartupState() == eStartupState_Continue) {
        // Tested before the registry steps, so a host without addresses is left unchanged by them.
        // The event log gets the message too, since a started service has no console.
        if (!service.HasHostIPv4Addresses()) {
            const char* text = "This copy of Quorvant cannot start up, there are no IP addresses that are up and running.";
            AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "%s", text);
            QVLOG(CindralServices, Error, "%s\n", text);
            service.SetStartupState(eStartupState_NoRawInterfaces);
        } else {
            DealWithThreeOhRegistryAtInstallationAndStartup(service, false);
            service.MoveNonRefreshableValuesToRefreshable();
            FixTypeCreatorEntries(service);
            EnsureQVNTIDKey(service);
            if (!service.SetUpCluster()) {
                service.SetStartupState(eStartupState_FailedToFindOrCreateQVNTIDregistryKey);
            } else if (service.IsClustered() && service.IsClusterServiceBeingStartedThroughServicesControlPanel()) {
                AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                      u"Cluster-Enabled Quorvant services cannot be started through the Services "
                                      u"Control Panel, you must use the Cluster Administrator to bring the Quorvant "
                                      u"service '%ls' online.",
                                      service.GetServiceNameW().c_str());
                service.SetStartupState(eStartupState_ClusterServiceBeingStartedThroughServicesControlPanel);
            } else {
                CheckActivePassive(service);
                if (!service.ValidateServiceAddresses()) {
                    service.SetStartupState(eStartupState_InvalidIPAddress);
                } else {
                    // The result is not tested: failing to register the event source does not
                    // change the startup state.
                    UpdateServiceEventLogRegistry(service);
                    service.UpdateServerName(nullptr);
                    service.BuildPipeName(nullptr);
                    service.ReadDebugSettings();
                    service.SyncLegacyVolumes(true);
                    // Comes last, so what the steps above log still lands in the startup log. A
                    // start refused earlier does not switch, and its reason stays there as well.
                    SwitchToServiceLog(service);
                }
            }
        }
    }
    // Guards the branches above, each of which is expected to leave some state. It only logs; the
    // uninitialised state is still returned.
    if (service.GetStartupState() == eStartupState_Uninitialized) {
        AssertLogFailed("meStartupState != eStartupState_Uninitialized", __FILE__, __LINE__);
    }
    // After a completed start this line goes to the service's own log, otherwise to the startup
    // log.
    QVLOG(CindralServices, Info, "QuorvantService::InitQuorvantService() exiting...startup state = %d\n",
          static_cast<int>(service.GetStartupState()));
    return service.GetStartupState();
}
