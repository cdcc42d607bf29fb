// The scratch avahi-daemon and its bus.
#include "tests/support/ScratchAvahi.h"

#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace {

// Walks PATH folder by folder, with a fixed list standing in when PATH is unset, and accepts the
// first folder that holds an executable file of that name.
bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    // Daemons are commonly installed in /usr/sbin, which the PATH of an ordinary user may leave
    // out, so it is tried in any case.
    return access(("/usr/sbin/" + program).c_str(), X_OK) == 0;
}

// Ends a program and drops whatever output is left. The reset at the end replaces the old process
// id, so a second call on the same variable cannot signal a process that has since been given that
// id.
void Finish(RunningProgram& program) {
    if (program.mPid > 0) {
        StopProgram(program, SIGTERM);
        std::string ignored;
        FinishProgram(program, &ignored);
    }
    program = RunningProgram();
}

// avahi-browse writes the bytes of names and TXT strings that are not
// plain as a backslash and three decimal digits.
std::string Unescaped(const std::string& line) {
    // Example: `Caf\195\169` becomes Caf followed by the bytes 195 and 169, which is é in UTF-8. A
    // backslash without three digits after it is copied as it stands.
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // The third digit, at i + 3, must still lie inside the line, so a line ending in `\04`
        // keeps those three characters.
        if (line[i] == '\\' && i + 3 < line.size() + 0 && std::isdigit(static_cast<unsigned char>(line[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(line[i + 2])) && std::isdigit(static_cast<unsigned char>(line[i + 3]))) {
            // std::stoi reads base 10 even with a leading zero: `\046` gives 46, a full stop.
            text.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 3))));
            // Together with the loop's own ++i this passes all four characters of the escape.
            i += 3;
        } else {
            text.push_back(line[i]);
        }
    }
    return text;
}

}  // namespace

// The order reverses the start: publishers are clients of the daemon, and the daemon is a client
// of the bus.
ScratchAvahi::~ScratchAvahi() {
    Unpublish();
    Finish(mDaemon);
    Finish(mBus);
}

bool ScratchAvahi::Installed(std::string* why) {
    // Stops at the first program not found, so the reason names just that one; it is left
    // untouched when all are there.
    for (const char* program : {"avahi-daemon", "dbus-daemon", "unshare", "avahi-browse", "avahi-resolve",
                                "avahi-publish"}) {
        if (!OnPath(program)) {
            *why = std::string(program) + " is not installed";
            return false;
        }
    }
    return true;
}

// Built from mFolder, so it means something only after Start has set that. The bus configuration
// and the clients' environment both use this string, which keeps them on the same socket.
std::string ScratchAvahi::BusAddress() const { return "unix:path=" + mFolder + "/system_bus_socket"; }

bool ScratchAvahi::Start(const std::string& folder, const std::string& interface, const std::string& hostName,
                         std::string* why) {
    mFolder = folder;
    mInterface = interface;
    mHostName = hostName;
    // Makes the last path element only, so the parent must exist; a folder that is already there
    // is kept.
    mkdir(folder.c_str(), 0755);
    // A system bus lets nobody own a name unless its policy says so, and avahi-daemon must own one
    // for its clients to find it; hence the wide policy.
    WriteFileText(folder + "/bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <type>system</type>\n  <listen>" +
                      BusAddress() +
                      "</listen>\n  <auth>EXTERNAL</auth>\n"
                      "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                      "    <allow send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
                      "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                      "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                      "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"method_return\"/>\n"
                      "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n"
                      "  </policy>\n</busconfig>\n");
    // With hinfo and workstation records off, a browse of every type is not mixed with services
    // the daemon would announce for itself. The rate limit allows 1000 packets per interval of
    // 1000000 microseconds, one second.
    WriteFileText(folder + "/avahi-daemon.conf",
                  "[server]\nhost-name=" + hostName + "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface +
                      "\nenable-dbus=yes\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                      "[wide-area]\nenable-wide-area=no\n"
                      "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                      "[reflector]\n[rlimits]\n");
    // Without forking, the process started here stays the bus itself, so mPid is the one to watch
    // and to stop.
    mBus = StartProgram({"dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile"},
                        ProgramOptions().Errors(eErrorOutput_Discard));
    if (mBus.mPid <= 0) {
        *why = "dbus-daemon did not start";
        return false;
    }
    // Must stay the same path as in BusAddress, or the wait below looks for a file that the bus
    // does not make.
    const std::string socket = folder + "/system_bus_socket";
    if (!WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, WaitSources{{folder}, {mBus.mPid}})) {
        *why = "dbus-daemon made no socket";
        // The bus process stays in mBus, and the destructor ends it.
        return false;
    }
    // Comes last because the daemon connects to the bus, whose socket exists by now.
    return StartDaemon(why);
}

// Relies on the folder, configuration and bus that Start left behind. An earlier daemon must have
// been stopped first, since mDaemon is overwritten here.
bool ScratchAvahi::StartDaemon(std::string* why) {
    // A private /run: the daemon's pid file and its socket live there. Its
    // log goes to a file, so that nothing waits for a reader.
    const std::string log = mFolder + "/avahi-daemon.log";
    // The mount is seen only inside the namespace that unshare makes. The exec replaces the shell,
    // so the signal sent by Finish reaches avahi-daemon and not a shell around it. The paths stand
    // in single quotes, so the folder's name must not contain one.
    const std::string script = "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f '" +
                               mFolder + "/avahi-daemon.conf' --no-drop-root --no-chroot --no-rlimits --no-proc-title >'" +
                               log + "' 2>&1";
    // On a restart the old log still holds the startup line. Emptying it before the start keeps
    // the wait below from taking that line for the new daemon's.
    WriteFileText(log, "");
    mDaemon = StartProgram({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                           ProgramOptions().Environment(BusEnvironment()).Errors(eErrorOutput_Discard));
    if (mDaemon.mPid <= 0) {
        *why = "avahi-daemon did not start";
        return false;
    }
    // The daemon is up once its host name is established.
    if (!WaitUntil([&] { return ReadFileText(log).find("Server startup complete") != std::string::npos ||
                                HasProgramEnded(mDaemon); },
                   WaitSources{{mFolder}, {mDaemon.mPid}}) ||
        ReadFileText(log).find("Server startup complete") == std::string::npos) {
        *why = "avahi-daemon did not come up: " + ReadFileText(log);
        // The wait also ends when the daemon has died, so the log is searched a second time to
        // tell a dead daemon from a ready one. The log text goes into the reason.
        return false;
    }
    return true;
}

// The bus keeps running, so the bus address stays valid for the next StartDaemon.
void ScratchAvahi::StopDaemon() { Finish(mDaemon); }

std::vector<std::string> ScratchAvahi::Browse(const std::string& type) const {
    std::string output;
    RunningProgram browse = StartProgram({"avahi-browse", type.empty() ? "-a" : type, "-r", "-p", "-t", "-k"},
                                         ProgramOptions().Environment(BusEnvironment()).Errors(eErrorOutput_Discard));
    // A service withdrawn while avahi-browse resolves it can leave the
    // resolver without an answer, and avahi-browse waiting for it: such a
    // look saw nothing whole.
    if (FinishProgram(browse, &output, std::chrono::seconds(30)) != 0) {
        // Partial output is dropped whole, so a caller cannot tell a failed look from one that
        // found nothing and may have to look again.
        return {};
    }
    std::vector<std::string> lines;
    std::stringstream stream(output);
    std::string line;
    while (std::getline(stream, line)) {
        // Unescaping comes after the split into lines, so an escaped newline inside a TXT string
        // does not cut its entry in two.
        lines.push_back(Unescaped(line));
    }
    return lines;
}

// The exit status is not looked at: a successful lookup prints the name, a tab and the address, so
// output without a tab counts as no answer.
std::string ScratchAvahi::ResolveHostName(const std::string& name) const {
    std::string output;
    RunProgram({"avahi-resolve", "-4", "-n", name}, &output,
               ProgramOptions().Environment(BusEnvironment()).Errors(eErrorOutput_Discard));
    const std::size_t tab = output.find('\t');
    if (tab == std::string::npos) {
        return {};
    }
    std::string address = output.substr(tab + 1);
    while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) {
        address.pop_back();
    }
    return address;
}

// The records last only as long as the avahi-publish process, so on success the process is kept in
// mPublishers rather than finished.
bool ScratchAvahi::Publish(const std::vector<std::string>& arguments, std::string* why) {
    std::vector<std::string> argv = {"avahi-publish"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Error output is merged in, so the loop below sees the success line and any complaint
    // whichever stream carries them.
    RunningProgram publisher =
        StartProgram(argv, ProgramOptions().Environment(BusEnvironment()).Errors(eErrorOutput_IntoOutput));
    if (publisher.mPid <= 0) {
        *why = "avahi-publish did not start";
        return false;
    }
    std::string line;
    std::string all;
    // Blocks line by line until the records are established or the output ends. In the second case
    // the collected lines become the reason.
    while (ReadProgramLine(publisher, &line)) {
        all += line + "\n";
        if (line.find("Established under name") != std::string::npos) {
            mPublishers.push_back(publisher);
            return true;
        }
    }
    Finish(publisher);
    *why = "avahi-publish ended: " + all;
    return false;
}

// The daemon drops a client's records when the client leaves the bus, so ending each process
// withdraws them. Clearing the list lets the destructor call this again after a test has.
void ScratchAvahi::Unpublish() {
    for (RunningProgram& publisher : mPublishers) {
        Finish(publisher);
    }
    mPublishers.clear();
}
