// The service control manager over the registry's service records, with
// the built-in supervisor and systemd as the back ends that run services.
#include "platform/service_manager.h"

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/linux/service_internal.h"
#include "platform/paths.h"
#include "platform/process_capabilities.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/win_errors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_set>

// SpawnDetached filters this list into the environment of the service it starts.
extern char** environ;

// What an open handle stands for: the manager or one service, with the rights asked for when it
// was opened. They are recorded as asked, and Check compares them with what each later call needs.
// A service is held by name alone, so its record is read again by the calls that use it.
struct SC_HANDLE__ {
    bool mManager = false;
    DWORD mAccess = 0;
    std::string mName;  // services only
};

// Owns the descriptor that carries the flock. The lock lasts as long as the descriptor is open, so
// it ends with the process even when UnlockServiceDatabase is not reached.
struct SC_LOCK__ {
    int mFd = -1;
};

namespace {

std::mutex sHandleMutex;
// Membership here is what makes a handle valid: a pointer is looked up before it is dereferenced,
// so a closed one is refused instead of read.
std::unordered_set<const void*> sHandles;  // guarded by sHandleMutex

// Given to each of SupervisorStart's two waits, for the old process to end and for the new one to
// report, so one start can take about twice this long.
constexpr DWORD kConnectTimeoutMs = 30000;
constexpr const char* kDatabaseLockName = "service-database.lock";

// DeleteService removes these in this order. A value added to the record has to be added here too,
// or it outlives the service and keeps its key from being found empty.
const std::string kRecordValues[] = {"Type",        "Start",           "ErrorControl", "ImagePath",
                                     "DisplayName", "Description",     "ObjectName",   "DependOnService"};

// The caller owns the result and gives it back through CloseServiceHandle.
SC_HANDLE NewHandle(bool manager, DWORD access, const std::string& name) {
    auto* handle = new SC_HANDLE__{manager, access, name};
    std::lock_guard<std::mutex> lock(sHandleMutex);
    sHandles.insert(handle);
    return handle;
}

// The handle when it is live and of the kind asked for; else null with
// ERROR_INVALID_HANDLE (or ERROR_ACCESS_DENIED when it lacks `access`).
SC_HANDLE__* Check(SC_HANDLE handle, bool manager, DWORD access) {
    {
        std::lock_guard<std::mutex> lock(sHandleMutex);
        // The lookup stands before the read of mManager, so a pointer that is not in the set is
        // never followed.
        if (handle == nullptr || sHandles.count(handle) == 0 || handle->mManager != manager) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    // All bits of `access` have to be present; a request for 0 passes with any handle of the right
    // kind.
    if ((handle->mAccess & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return handle;
}

std::string RecordPath(const std::string& name) { return std::string(kServiceDatabaseKeyPath) + "\\" + name; }

// The name becomes one key under the service database, where a backslash would reach into a
// subkey. The limit of 256 counts UTF-8 bytes, so a name outside ASCII reaches it with fewer
// characters.
bool IsUsableServiceName(const std::string& name) {
    if (name.empty() || name.size() > 256) {
        return false;
    }
    for (const char c : name) {
        if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

// Sets the error and returns false in one expression; in the BOOL functions false becomes FALSE.
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// Text values are written through the wide call: the narrow one would
// take the bytes for UTF-8.
LONG SetText(HKEY key, const char* name, DWORD type, const WString& text) {
    WString data = text;
    // The terminator is part of the stored size: "abc" is written as 4 units, 8 bytes. For a
    // multi-string, whose entries already end in zeros, it is the extra zero that closes the list.
    data.push_back(u'\0');
    return RegSetValueExW(key, Utf8ToUtf16(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size() * 2));
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The entries of a multi-string given as a pointer to its first unit.
std::vector<WString> MultiStringEntries(const char16_t* multi) {
    std::vector<WString> entries;
    // An empty entry ends the list. For "A\0B\0\0" the first pass takes "A" and steps 2 units on,
    // the second takes "B", and the third stops at the closing zero. Null gives an empty list.
    while (multi != nullptr && *multi != u'\0') {
        WString entry(multi);
        multi += entry.size() + 1;
        entries.push_back(entry);
    }
    return entries;
}

// A missing key, a missing value and a value of another type all read as no dependencies.
std::vector<WString> ReadDependencies(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RecordPath(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return {};
    }
    DWORD type = 0;
    DWORD size = 0;
    std::vector<WString> entries;
    // The first query passes no buffer and learns the type and the size in bytes; the second
    // fetches the data.
    if (RegQueryValueExW(key, u"DependOnService", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        // Two zero units beyond the value's own length, so MultiStringEntries finds an end even
        // when the stored data lacks its closing zeros.
        std::vector<char16_t> data(size / 2 + 2, u'\0');
        if (RegQueryValueExW(key, u"DependOnService", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            entries = MultiStringEntries(data.data());
        }
    }
    RegCloseKey(key);
    return entries;
}

// ---- systemd ----

std::string QuoteForUnit(const std::string& argument) {
    // For a command line in a unit, where systemd expands '%' specifiers and '$' variables: the
    // argument a$b 5% becomes "a$$b 5%%" and reaches the program as it was. The quotes keep an
    // argument with spaces in one piece.
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else if (c == '$') {
            quoted += "$$";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// A path in a unit's path list: quoted for spaces, '%' doubled (a path
// list knows no '$' variables, unlike a command line).
std::string QuotePathForUnit(const std::string& path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Unit files are read line by line: a line break inside a display name would end its setting and
// have the rest read as a setting of its own.
std::string SingleLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        c = (c == '\n' || c == '\r') ? ' ' : c;
    }
    return line;
}

// True only when the command runner returns 0. The callers that need the command's text pass
// `output`.
bool Systemctl(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunServiceCommand(argv, output) == 0;
}

// Rewrites the whole unit from the record, so changes made by hand in the file are lost at the
// next configuration change, while drop-ins beside it stay. CreateServiceW and both
// ChangeServiceConfig calls come through here.
bool WriteUnitFile(const ServiceRecord& record) {
    const std::string path = SystemdUnitPath(record.mServiceName);
    const std::size_t slash = path.rfind('/');
    if (CreateFolderTree(path.substr(0, slash), 0755) != ERROR_SUCCESS) {
        return false;
    }
    const std::string text = BuildSystemdUnitText(Utf16ToUtf8(record.mDisplayName), Utf16ToUtf8(record.mDescription),
                                                  SplitImagePath(Utf16ToUtf8(record.mImagePath)));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Tested after close, because buffered text may reach the disk only then; a full disk shows up
    // here.
    if (!out) {
        return false;
    }
    chmod(path.c_str(), 0644);
    // systemd works from the units it has loaded, so the new text counts after this reload.
    // Neither this result nor that of enable changes the return value, which speaks for the file
    // alone.
    Systemctl({"daemon-reload"});
    if (record.mStartType == SERVICE_AUTO_START) {
        Systemctl({"enable", SystemdUnitName(record.mServiceName)});
    }
    return true;
}

// Translates the unit's ActiveState into a service state. A failed query and a state not listed
// below, such as "inactive", both come out as stopped.
SERVICE_STATUS SystemdStatus(const ServiceRecord& record) {
    SERVICE_STATUS status;
    status.dwServiceType = record.mServiceType;
    status.dwCurrentState = SERVICE_STOPPED;
    std::string output;
    if (!Systemctl({"show", "--property=ActiveState", "--value", SystemdUnitName(record.mServiceName)}, &output)) {
        return status;
    }
    // The output ends in a line break, which would defeat the comparisons below.
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
        output.pop_back();
    }
    if (output == "active" || output == "reloading") {
        status.dwCurrentState = SERVICE_RUNNING;
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
    } else if (output == "activating") {
        status.dwCurrentState = SERVICE_START_PENDING;
    } else if (output == "deactivating") {
        status.dwCurrentState = SERVICE_STOP_PENDING;
    } else if (output == "failed") {
        // A failed unit is still a stopped service, so it can be started again; the exit code
        // alone tells it from one that ended normally.
        status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    }
    return status;
}

// ---- the built-in supervisor ----

SERVICE_STATUS SupervisorStatus(const ServiceRecord& record, DWORD* pid) {
    // A service with no readable status counts as stopped, with pid 0. `pid` must not be null.
    SERVICE_STATUS status;
    status.dwServiceType = record.mServiceType;
    status.dwCurrentState = SERVICE_STOPPED;
    if (!ReadServiceStatus(record.mServiceName, &status, pid)) {
        *pid = 0;
    }
    return status;
}

// Starts the program as a daemon of its own session (its parent is then
// the init process, which reaps it). Everything the children use is made
// before fork, so that they only make async-signal-safe calls.
DWORD SpawnDetached(const std::vector<std::string>& arguments, DWORD* childPid) {
    std::vector<char*> argv;
    // The pointers lead into `arguments`, which stays alive and unchanged until execve has copied
    // the strings.
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // The caller's environment, less a notification socket meant for the
    // caller itself (a tool run by another service).
    std::vector<char*> env;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // The 14 characters take in the '=', so a variable whose name merely begins the same way
        // is kept.
        if (std::strncmp(*variable, "NOTIFY_SOCKET=", 14) != 0) {
            env.push_back(*variable);
        }
    }
    env.push_back(nullptr);
    int report[2];
    // The close-on-exec flag is how success is seen: a successful execve closes the daemon's write
    // end without a word, and a failed one leaves it open for the error number.
    if (pipe2(report, O_CLOEXEC) != 0) {
        return WinErrorFromErrno(errno);
    }
    const pid_t intermediate = fork();
    if (intermediate < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return WinErrorFromErrno(error);
    }
    if (intermediate == 0) {
        // The intermediate process leads the new session and exits at once. The daemon is a member
        // but not the leader, so it cannot acquire a controlling terminal by opening one.
        setsid();
        const pid_t daemon = fork();
        if (daemon == 0) {
            sigset_t none;
            sigemptyset(&none);
            // The signal mask survives execve. Without this, a caller that had blocked signals
            // would hand the program a mask with those signals still blocked.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);  // ignored where sockets are in use
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            // execve does not search PATH, so the first argument has to be a path to the program.
            execve(argv[0], argv.data(), env.data());
            const int error = errno;
            ssize_t ignored = write(report[1], &error, sizeof error);
            (void)ignored;
            // _exit, since exit would run the parent's exit handlers and flush its copied output
            // buffers a second time.
            _exit(127);
        }
        // When the second fork fails this is -1, which the parent recognises as no process.
        const int value = static_cast<int>(daemon);
        ssize_t ignored = write(report[1], &value, sizeof value);
        (void)ignored;
        _exit(0);
    }
    // The parent's own copy of the write end has to go first, or the read below would never see
    // the end of the pipe.
    close(report[1]);
    int status = 0;
    // Reaps the intermediate process, which ends as soon as it has forked, so this wait is short
    // and leaves no zombie.
    while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    int values[2] = {-1, 0};
    std::size_t got = 0;
    char* bytes = reinterpret_cast<char*>(values);
    ssize_t n = 0;
    // Reads until both numbers are in or the pipe ends, and resumes after an interrupted or
    // partial read. One number followed by the end means that the program was started; a second
    // one comes from a failed execve.
    while (got < sizeof values && ((n = read(report[0], bytes + got, sizeof values - got)) > 0 || (n < 0 && errno == EINTR))) {
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    close(report[0]);
    // Nothing usable arrived, or the second fork failed and its -1 was reported.
    if (got < sizeof(int) || values[0] <= 0) {
        return ERROR_SERVICE_NO_THREAD;
    }
    if (got >= sizeof values) {
        return WinErrorFromErrno(values[1]);  // exec failed
    }
    *childPid = static_cast<DWORD>(values[0]);
    return ERROR_SUCCESS;
}

bool SupervisorStart(const ServiceRecord& record, DWORD argc, const char** argv) {
    // A process that said it stopped may still be ending: the new one
    // starts once it is gone.
    ServiceStatusRecord previous;
    // This wait is for the state "stopped but process alive" alone; a service in another state
    // goes on to the check below and is refused there.
    if (ReadServiceStatusFile(record.mServiceName, &previous) && previous.mProcessRunning &&
        previous.mStatus.dwCurrentState == SERVICE_STOPPED) {
        WaitForServiceProcessEnd(previous.mPid, previous.mStartTime, kConnectTimeoutMs);
    }
    DWORD pid = 0;
    // A pending start or stop also counts as running, so a second start during either is refused.
    if (SupervisorStatus(record, &pid).dwCurrentState != SERVICE_STOPPED) {
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    std::vector<std::string> arguments = SplitImagePath(Utf16ToUtf8(record.mImagePath));
    if (arguments.empty()) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    for (DWORD i = 0; i < argc && argv != nullptr; ++i) {
        // The extra arguments follow those of the image path. A null entry becomes an empty
        // string, so the ones after it keep their places.
        arguments.push_back(argv[i] != nullptr ? argv[i] : "");
    }
    DWORD child = 0;
    const DWORD spawned = SpawnDetached(arguments, &child);
    if (spawned != ERROR_SUCCESS) {
        return Fail(spawned);
    }
    // Started means connected: the dispatcher writes its first status.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        ServiceStatusRecord file;
        // The pid is compared because the status file of an earlier run may still be there. The
        // state does not matter: the dispatcher's first report says start pending, and that is
        // enough.
        if (ReadServiceStatusFile(record.mServiceName, &file) && file.mPid == child) {
            return true;
        }
        // A program that ends before it connects is reported at once instead of after the full
        // timeout.
        if (!IsServiceProcessRunning(child, 0)) {
            return Fail(ERROR_PROCESS_ABORTED);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

// On failure the reader's error is left as the last error, so callers just return FALSE.
bool ReadRecordOf(const SC_HANDLE__* service, ServiceRecord* record) {
    const DWORD read = ReadServiceRecord(service->mName, record);
    return read == ERROR_SUCCESS || Fail(read);
}

// Under systemd the pid stays 0, as that back end is controlled by unit name and not by process.
SERVICE_STATUS CurrentStatus(const ServiceRecord& record, DWORD* pid) {
    *pid = 0;
    return GetServiceBackend() == eServiceBackend_Systemd ? SystemdStatus(record) : SupervisorStatus(record, pid);
}

std::string LockPath() { return QvntRunDir() + kDatabaseLockName; }

}  // namespace

ServiceBackend GetServiceBackend() {
    // The variable overrides detection when it holds one of the two known words; with another
    // value the detection below decides.
    const char* forced = std::getenv("QVNT_SERVICE_BACKEND");
    if (forced != nullptr && std::strcmp(forced, "systemd") == 0) {
        return eServiceBackend_Systemd;
    }
    if (forced != nullptr && std::strcmp(forced, "supervisor") == 0) {
        return eServiceBackend_Supervisor;
    }
    struct stat info {};
    // This folder exists while systemd is the running init system; having its tools installed is
    // not enough.
    const bool systemdRuns = stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
    // With another root, SystemdUnitPath leads below that root, where the system's systemd does
    // not look for units, so the supervisor is used.
    return systemdRuns && QvntRoot() == "/" ? eServiceBackend_Systemd : eServiceBackend_Supervisor;
}

std::string SystemdUnitName(const std::string& serviceName) {
    std::string unit;
    // Characters outside the list become a byte escape: "My Service" gives
    // "My\x20Service.service". A character of several UTF-8 bytes gets one escape per byte.
    for (const char c : serviceName) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == ':' || c == '_' || c == '.' || c == '-') {
            unit += c;
        } else {
            // Backslash, x, two hex digits and the terminating zero: exactly five.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            unit += escaped;
        }
    }
    return unit + ".service";
}

std::string SystemdUnitPath(const std::string& serviceName) {
    // The root is joined without a separator, so it has to end in '/'.
    return QvntRoot() + "etc/systemd/system/" + SystemdUnitName(serviceName);
}

std::string BuildSystemdUnitText(const std::string& displayName, const std::string& description,
                                 const std::vector<std::string>& arguments) {
    // Since each argument carries its own quotes, the plain spaces between them are the only
    // separators.
    std::string exec;
    for (const std::string& argument : arguments) {
        if (!exec.empty()) {
            exec += ' ';
        }
        exec += QuoteForUnit(argument);
    }
    std::string text = "[Unit]\nDescription=" + SingleLine(displayName) + "\n";
    if (!description.empty()) {
        text += "# " + SingleLine(description) + "\n";
    }
    text += "Wants=network-online.target\nAfter=network-online.target\n\n";
    // With Type=notify systemd holds the unit in "activating" until READY=1 arrives, which the
    // dispatcher sends when the service reports running. NotifyAccess=main takes such messages
    // from the main process alone.
    text += "[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec + "\n";
    // $MAINPID stands unquoted because systemd has to fill it in; QuoteForUnit would turn it into
    // plain text. The dispatcher turns the SIGHUP into a parameter change control, which makes
    // "reload" work.
    text += "ExecReload=/bin/kill -HUP $MAINPID\nTimeoutStartSec=90\nTimeoutStopSec=90\nRestart=on-failure\n";
    // The sandbox that asks nothing of the service: a /tmp of its own, /usr
    // and /boot read-only, and its own folders writable whatever a stricter
    // setting adds later ("-": a folder not made yet is no error).
    text += "PrivateTmp=true\nProtectSystem=true\nReadWritePaths=";
    bool first = true;
    for (const std::string& folder : {QvntStateDir(), QvntLogDir(), QvntSpoolDir(), QvntRunDir()}) {
        text += first ? "" : " ";
        // The '-' belongs inside the quotes, as part of the path entry.
        text += QuotePathForUnit("-" + folder);
        first = false;
    }
    text += "\n";
    // Home folders stay readable for volumes that serve them; a volume
    // written under /home is named in a drop-in's ReadWritePaths. /run
    // (CUPS's socket) is left as it is.
    text += "ProtectHome=read-only\n";
    // The capabilities the service keeps after its start (the process
    // gives up the rest itself), and nothing gained through a program.
    text += "CapabilityBoundingSet=";
    first = true;
    // Built from the table the process itself works from, so the unit cannot withhold a capability
    // the service means to keep. cap_setuid is written as CAP_SETUID.
    for (std::string name : KeptCapabilityNames()) {
        for (char& c : name) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        text += (first ? "" : " ") + name;
        first = false;
    }
    text += "\nNoNewPrivileges=yes\n";
    // systemd does not pass on the environment of whoever wrote the unit, so a different root has
    // to be named in it.
    if (QvntRoot() != "/") {
        text += "Environment=" + QuoteForUnit("QVNT_ROOT=" + QvntRoot()) + "\n";
    }
    // The enable command in WriteUnitFile acts on this section; without it there would be no
    // target to hook the unit to at boot.
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

// The second parameter, the database name, is ignored. `access` is not judged here, only stored
// for Check.
SC_HANDLE OpenSCManagerA(const char* machine, const char*, DWORD access) {
    const DWORD open = OpenServiceDatabase(machine);
    if (open != ERROR_SUCCESS) {
        SetLastError(open);
        return nullptr;
    }
    return NewHandle(true, access, {});
}

SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* database, DWORD access) {
    // Null stays null on the way to the narrow call and is not turned into an empty name.
    const std::string narrow = machine != nullptr ? Utf16ToUtf8(machine) : std::string();
    (void)database;
    return OpenSCManagerA(machine != nullptr ? narrow.c_str() : nullptr, nullptr, access);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* serviceName, const char16_t* displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char16_t* binaryPathName,
                         const char16_t*, DWORD* tagId, const char16_t* dependencies,
                         const char16_t* serviceStartName, const char16_t*) {
    // Checks the rights and the input before the registry is touched, then writes the record and,
    // under systemd, the unit. The unnamed parameters are accepted and ignored.
    if (Check(manager, true, SC_MANAGER_CREATE_SERVICE) == nullptr) {
        return nullptr;
    }
    const std::string name = serviceName != nullptr ? Utf16ToUtf8(serviceName) : std::string();
    if (!IsUsableServiceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (binaryPathName == nullptr || *binaryPathName == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ServiceRecord existing;
    // An existing record is never overwritten here; ChangeServiceConfigW is the way to alter one.
    if (ReadServiceRecord(name, &existing) == ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    HKEY key = nullptr;
    LONG result = RegCreateKeyA(HKEY_LOCAL_MACHINE, RecordPath(name).c_str(), &key);
    if (result != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(result));
        return nullptr;
    }
    // A missing or empty display name falls back to the service name.
    const WString display = displayName != nullptr && *displayName != u'\0' ? WString(displayName) : Utf8ToUtf16(name);
    // Repacks the list so that each entry ends in one zero, and SetText adds the last: "A" and "B"
    // make 4 units here and 5 in the registry. An empty list writes no value at all.
    WString dependencyData;
    for (const WString& entry : MultiStringEntries(dependencies)) {
        dependencyData += entry;
        dependencyData.push_back(u'\0');
    }
    const WString account = serviceStartName != nullptr && *serviceStartName != u'\0' ? WString(serviceStartName)
                                                                                     : WString(u"LocalSystem");
    // Type last: a key is a service record once it has a "Type".
    if (result == ERROR_SUCCESS) result = SetDword(key, "Start", startType);
    if (result == ERROR_SUCCESS) result = SetDword(key, "ErrorControl", errorControl);
    if (result == ERROR_SUCCESS) result = SetText(key, "ImagePath", REG_EXPAND_SZ, binaryPathName);
    if (result == ERROR_SUCCESS) result = SetText(key, "DisplayName", REG_SZ, display);
    if (result == ERROR_SUCCESS) result = SetText(key, "ObjectName", REG_SZ, account);
    if (result == ERROR_SUCCESS && !dependencyData.empty()) {
        result = SetText(key, "DependOnService", REG_MULTI_SZ, dependencyData);
    }
    if (result == ERROR_SUCCESS) result = SetDword(key, "Type", serviceType);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(result));
        return nullptr;
    }
    if (tagId != nullptr) {
        *tagId = 0;
    }
    if (GetServiceBackend() == eServiceBackend_Systemd) {
        ServiceRecord record;
        // The unit is built from the record as read back, so it reflects what was stored. The
        // service exists by now, so a unit that cannot be written does not fail the call.
        if (ReadServiceRecord(name, &record) == ERROR_SUCCESS && !WriteUnitFile(record)) {
            SetLastErrorFromErrno(errno);
        }
    }
    return NewHandle(false, access, name);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access) {
    // Asks for no particular right: any live manager handle may open a service.
    if (Check(manager, true, 0) == nullptr) {
        return nullptr;
    }
    ServiceRecord record;
    const DWORD read = ReadServiceRecord(serviceName != nullptr ? serviceName : "", &record);
    if (read != ERROR_SUCCESS) {
        SetLastError(read);
        return nullptr;
    }
    // The handle takes the name from the record that was found, not from the caller's text.
    return NewHandle(false, access, record.mServiceName);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* serviceName, DWORD access) {
    const std::string name = serviceName != nullptr ? Utf16ToUtf8(serviceName) : std::string();
    return OpenServiceA(manager, name.c_str(), access);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard<std::mutex> lock(sHandleMutex);
    // Erasing first settles who owns the pointer: of two closes of one handle, the second finds
    // nothing and fails instead of freeing it again.
    if (handle == nullptr || sHandles.erase(handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete handle;
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    SC_HANDLE__* handle = Check(service, false, SERVICE_DELETE);
    ServiceRecord record;
    // A running service is neither refused nor stopped here. The handle stays open, and the caller
    // still has to close it.
    if (handle == nullptr || !ReadRecordOf(handle, &record)) {
        return FALSE;
    }
    HKEY key = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, RecordPath(handle->mName).c_str(), 0, KEY_ALL_ACCESS, &key);
    if (result != ERROR_SUCCESS) {
        return Fail(static_cast<DWORD>(result));
    }
    // The record's values go; the service's settings below the key stay
    // for a later installation. "Type" first: without it the key is no
    // longer a service.
    for (const std::string& value : kRecordValues) {
        const LONG removed = RegDeleteValueA(key, value.c_str());
        // A value that was not there is no error, as the description and dependencies are
        // optional. Another failure is remembered while the loop goes on with the rest.
        if (removed != ERROR_SUCCESS && removed != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
            result = removed;
        }
    }
    DWORD subKeys = 0;
    DWORD values = 0;
    // The key goes only when it holds neither values nor subkeys, so settings kept below it are
    // not lost.
    const bool empty = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                        nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                       subKeys == 0 && values == 0;
    RegCloseKey(key);
    if (empty) {
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, RecordPath(handle->mName).c_str());
    }
    if (result != ERROR_SUCCESS) {
        return Fail(static_cast<DWORD>(result));
    }
    if (GetServiceBackend() == eServiceBackend_Systemd) {
        const std::string unit = SystemdUnitName(handle->mName);
        // The unit is disabled while its file still exists, then the file goes, and the reload
        // makes systemd forget it.
        Systemctl({"disable", unit});
        unlink(SystemdUnitPath(handle->mName).c_str());
        Systemctl({"daemon-reload"});
    }
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv) {
    // Under the supervisor this returns once the new process has connected or failed; under
    // systemd it returns once the start is queued.
    SC_HANDLE__* handle = Check(service, false, SERVICE_START);
    ServiceRecord record;
    if (handle == nullptr || !ReadRecordOf(handle, &record)) {
        return FALSE;
    }
    if (record.mStartType == SERVICE_DISABLED) {
        return Fail(ERROR_SERVICE_DISABLED);
    }
    if (GetServiceBackend() == eServiceBackend_Systemd) {
        DWORD pid = 0;
        // Pending states are refused like running ones, as in SupervisorStart.
        if (SystemdStatus(record).dwCurrentState != SERVICE_STOPPED) {
            return Fail(ERROR_SERVICE_ALREADY_RUNNING);
        }
        (void)pid;
        // argc and argv are not passed on: the command line is the one in the unit. With
        // --no-block a failure during start-up shows in a later status query, not here.
        return Systemctl({"start", "--no-block", SystemdUnitName(record.mServiceName)}) ? TRUE
                                                                                        : Fail(ERROR_PROCESS_ABORTED);
    }
    return SupervisorStart(record, argc, argv) ? TRUE : FALSE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    // The right depends on the control; a parameter change falls under the last case, the right
    // for user-defined controls.
    const DWORD access = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                         : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                                  : SERVICE_USER_DEFINED_CONTROL;
    SC_HANDLE__* handle = Check(service, false, access);
    ServiceRecord record;
    if (handle == nullptr || !ReadRecordOf(handle, &record)) {
        return FALSE;
    }
    DWORD pid = 0;
    SERVICE_STATUS current = CurrentStatus(record, &pid);
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_PARAMCHANGE &&
        control != SERVICE_CONTROL_INTERROGATE) {
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    }
    if (current.dwCurrentState == SERVICE_STOPPED) {
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    // An interrogation needs no consent from the service: 0 passes the test below.
    const DWORD needed = control == SERVICE_CONTROL_STOP        ? SERVICE_ACCEPT_STOP
                         : control == SERVICE_CONTROL_PARAMCHANGE ? SERVICE_ACCEPT_PARAMCHANGE
                                                                  : 0;
    // A service that is still starting may not accept a stop yet. The caller gets its present
    // status along with the refusal.
    if ((current.dwControlsAccepted & needed) != needed) {
        if (status != nullptr) {
            *status = current;
        }
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    bool sent = true;
    if (control != SERVICE_CONTROL_INTERROGATE) {
        const bool stop = control == SERVICE_CONTROL_STOP;
        if (GetServiceBackend() == eServiceBackend_Systemd) {
            // A stop or a reload is only queued. The reload runs the unit's ExecReload, so it
            // reaches the service as the same SIGHUP that the supervisor branch sends.
            sent = Systemctl({stop ? "stop" : "reload", "--no-block", SystemdUnitName(record.mServiceName)});
        } else {
            // Pid 0 has to be ruled out, since kill would then signal the caller's whole process
            // group. The dispatcher reads SIGTERM as a stop and SIGHUP as a parameter change.
            sent = pid != 0 && kill(static_cast<pid_t>(pid), stop ? SIGTERM : SIGHUP) == 0;
        }
        if (!sent) {
            return Fail(ERROR_SERVICE_NOT_ACTIVE);
        }
        // Reads the status again, as the service may have reacted already.
        current = CurrentStatus(record, &pid);
        if (stop && current.dwCurrentState == SERVICE_RUNNING) {
            current.dwCurrentState = SERVICE_STOP_PENDING;  // asked, not yet reported
        }
    }
    if (status != nullptr) {
        *status = current;
    }
    return TRUE;
}

// Asks the back end on each call; nothing is cached. `status` must not be null.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    SC_HANDLE__* handle = Check(service, false, SERVICE_QUERY_STATUS);
    ServiceRecord record;
    if (handle == nullptr || !ReadRecordOf(handle, &record)) {
        return FALSE;
    }
    DWORD pid = 0;
    *status = CurrentStatus(record, &pid);
    return TRUE;
}

// Needs no handle and does not itself set an error: an unknown service reads as stopped.
DWORD QueryServiceStateFromBackend(const std::string& serviceName) {
    ServiceRecord record;
    if (ReadServiceRecord(serviceName, &record) != ERROR_SUCCESS) {
        return SERVICE_STOPPED;
    }
    DWORD pid = 0;
    return CurrentStatus(record, &pid).dwCurrentState;
}

BOOL QueryServiceConfigW(SC_HANDLE service, ServiceConfigW* config) {
    SC_HANDLE__* handle = Check(service, false, SERVICE_QUERY_CONFIG);
    ServiceRecord record;
    if (handle == nullptr || !ReadRecordOf(handle, &record)) {
        return FALSE;
    }
    // Read straight from the key; SERVICE_ERROR_NORMAL stands when the key cannot be opened.
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RecordPath(handle->mName).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD size = sizeof errorControl;
        DWORD type = 0;
        RegQueryValueExA(key, "ErrorControl", nullptr, &type, reinterpret_cast<BYTE*>(&errorControl), &size);
        RegCloseKey(key);
    }
    config->mServiceType = record.mServiceType;
    config->mStartType = record.mStartType;
    config->mErrorControl = errorControl;
    config->mBinaryPathName = record.mImagePath;
    // CreateServiceW and ChangeServiceConfigW do not store a load order group, so it is reported
    // as empty.
    config->mLoadOrderGroup.clear();
    config->mDependencies = ReadDependencies(handle->mName);
    config->mServiceStartName = record.mObjectName;
    config->mDisplayName = record.mDisplayName;
    return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char16_t* binaryPathName, const char16_t*, DWORD*, const char16_t* dependencies,
                          const char16_t* serviceStartName, const char16_t*, const char16_t* displayName) {
    // SERVICE_NO_CHANGE or a null pointer leaves a setting as it is, so a caller names just what
    // it wants altered.
    SC_HANDLE__* handle = Check(service, false, SERVICE_CHANGE_CONFIG);
    ServiceRecord record;
    if (handle == nullptr || !ReadRecordOf(handle, &record)) {
        return FALSE;
    }
    HKEY key = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, RecordPath(handle->mName).c_str(), 0, KEY_ALL_ACCESS, &key);
    if (result != ERROR_SUCCESS) {
        return Fail(static_cast<DWORD>(result));
    }
    // Each write runs only if those before it succeeded. A failure part-way leaves the earlier
    // values changed, and the unit is then not rewritten.
    if (result == ERROR_SUCCESS && serviceType != SERVICE_NO_CHANGE) result = SetDword(key, "Type", serviceType);
    if (result == ERROR_SUCCESS && startType != SERVICE_NO_CHANGE) result = SetDword(key, "Start", startType);
    if (result == ERROR_SUCCESS && errorControl != SERVICE_NO_CHANGE) {
        result = SetDword(key, "ErrorControl", errorControl);
    }
    if (result == ERROR_SUCCESS && binaryPathName != nullptr) {
        result = SetText(key, "ImagePath", REG_EXPAND_SZ, binaryPathName);
    }
    if (result == ERROR_SUCCESS && dependencies != nullptr) {
        WString data;
        for (const WString& entry : MultiStringEntries(dependencies)) {
            data += entry;
            data.push_back(u'\0');
        }
        // An empty list differs from null: it removes the dependencies. Removing a value that is
        // not there counts as done.
        result = data.empty() ? RegDeleteValueA(key, "DependOnService") : SetText(key, "DependOnService", REG_MULTI_SZ, data);
        result = result == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : result;
    }
    if (result == ERROR_SUCCESS && serviceStartName != nullptr) {
        result = SetText(key, "ObjectName", REG_SZ, serviceStartName);
    }
    if (result == ERROR_SUCCESS && displayName != nullptr) {
        result = SetText(key, "DisplayName", REG_SZ, displayName);
    }
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        return Fail(static_cast<DWORD>(result));
    }
    // Reads the record once more, because the one read at the start still holds the old values.
    if (GetServiceBackend() == eServiceBackend_Systemd && ReadServiceRecord(handle->mName, &record) == ERROR_SUCCESS) {
        WriteUnitFile(record);
    }
    return TRUE;
}

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, const void* info) {
    SC_HANDLE__* handle = Check(service, false, SERVICE_CHANGE_CONFIG);
    ServiceRecord record;
    if (handle == nullptr || !ReadRecordOf(handle, &record)) {
        return FALSE;
    }
    // The description is the one setting supported at this level; the others are refused.
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION || info == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const char* text = static_cast<const SERVICE_DESCRIPTIONA*>(info)->lpDescription;
    HKEY key = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, RecordPath(handle->mName).c_str(), 0, KEY_ALL_ACCESS, &key);
    if (result == ERROR_SUCCESS) {
        // Null and empty text both remove the description. Other text is widened from UTF-8 first,
        // as SetText expects.
        result = text == nullptr || *text == '\0' ? RegDeleteValueA(key, "Description")
                                                  : SetText(key, "Description", REG_SZ, Utf8ToUtf16(text));
        result = result == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : result;
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS) {
        return Fail(static_cast<DWORD>(result));
    }
    if (GetServiceBackend() == eServiceBackend_Systemd && ReadServiceRecord(handle->mName, &record) == ERROR_SUCCESS) {
        WriteUnitFile(record);
    }
    return TRUE;
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
    if (Check(manager, true, SC_MANAGER_LOCK) == nullptr) {
        return nullptr;
    }
    // The run folder may not exist yet on a fresh system, and the lock file needs it.
    const DWORD folder = CreateFolderTree(QvntRunDir(), 0755);
    if (folder != ERROR_SUCCESS) {
        SetLastError(folder);
        return nullptr;
    }
    // The file is created once and left in place. Close-on-exec matters because a program started
    // meanwhile would otherwise inherit the descriptor and keep the lock held after this process
    // closed it.
    const int fd = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    // Does not wait: a second caller gets ERROR_SERVICE_DATABASE_LOCKED at once and may try again.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        close(fd);
        SetLastError(error == EWOULDBLOCK ? ERROR_SERVICE_DATABASE_LOCKED : WinErrorFromErrno(error));
        return nullptr;
    }
    // Who holds it and since when, for QueryServiceLockStatus.
    const std::string owner = "pid " + std::to_string(getpid()) + "\n" + std::to_string(std::time(nullptr)) + "\n";
    // Emptied first, so that a shorter text leaves no tail of the previous one. The lock holds
    // even if this note cannot be written.
    if (ftruncate(fd, 0) == 0) {
        ssize_t ignored = pwrite(fd, owner.data(), owner.size(), 0);
        (void)ignored;
    }
    return new SC_LOCK__{fd};
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
    if (lock == nullptr || lock->mFd < 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // The text is cleared while the lock is still held; done after the release, it could wipe out
    // the next owner's entry.
    if (ftruncate(lock->mFd, 0) != 0) {
        // nothing to do: the lock itself is what matters
    }
    flock(lock->mFd, LOCK_UN);
    close(lock->mFd);
    delete lock;
    return TRUE;
}

BOOL QueryServiceLockStatusA(SC_HANDLE manager, ServiceLockStatusA* status) {
    if (Check(manager, true, SC_MANAGER_QUERY_LOCK_STATUS) == nullptr) {
        return FALSE;
    }
    *status = ServiceLockStatusA{};
    const int fd = open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No lock file means that nobody has locked the database yet: a success, with the empty
        // status set above.
        return errno == ENOENT ? TRUE : Fail(WinErrorFromErrno(errno));
    }
    // A shared lock can be had only when no one holds the exclusive one. The lock is what is
    // tested, not the text, so a note left by a process that died is not taken for a held lock.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        close(fd);
        return TRUE;
    }
    char buffer[128] = {};
    const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
    close(fd);
    status->mIsLocked = true;
    // For "pid 812\n1000\n" the owner becomes "pid 812" and the start time 1000. With no line
    // break, the whole text is the owner and the duration is not set.
    const std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t line = text.find('\n');
    status->mLockOwner = text.substr(0, line);
    if (line != std::string::npos) {
        const long long since = std::atoll(text.c_str() + line + 1);
        const long long now = std::time(nullptr);
        // Started at 1000 and asked at 1042, the lock is 42 seconds old. A missing start time, or
        // a clock set back since, gives 0 instead of a huge unsigned number.
        status->mLockDuration = since > 0 && now >= since ? static_cast<DWORD>(now - since) : 0;
    }
    return TRUE;
}
