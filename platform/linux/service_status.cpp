// The pieces both sides of service control share: the status file a
// running service writes and the supervisor reads, the liveness test of a
// service's process, image-path splitting and running a command without a
// shell.
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/service_dispatcher.h"
#include "platform/files.h"
#include "platform/win_errors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Keeps a service's last reported status in a small text file of name=value lines and checks
// against /proc whether the process named there still runs. Writers replace the file through a
// temporary and a rename. Readers parse it, test the process and, in ReadServiceStatus, correct
// the stored state by what that test found. A process is known by its pid and start time together,
// because the kernel reuses pids. Separate helpers split an image path into arguments and run a
// command through a runner object.
extern char** environ;

namespace {

// The newline put before both the name and the text lets the first line match, and keeps
// "exitcode" from being found inside "specificexitcode". The value is left alone on failure.
bool ParseField(const std::string& text, const char* name, UINT64* value) {
    const std::string key = std::string("\n") + name + "=";
    const std::string padded = "\n" + text;
    const std::size_t at = padded.find(key);
    if (at == std::string::npos) {
        return false;
    }
    char* end = nullptr;
    const char* start = padded.c_str() + at + key.size();
    // strtoull reports overflow only through errno, so an old error left there would reject a good
    // number.
    errno = 0;
    const unsigned long long parsed = std::strtoull(start, &end, 10);
    // Digits must be present and run up to the line's end: "pid=12x" and "pid=" both fail.
    if (end == start || errno != 0 || (*end != '\n' && *end != '\0')) {
        return false;
    }
    *value = parsed;
    return true;
}

// Fields of /proc/<pid>/stat after the command name (which may hold
// blanks and parentheses): field 3 is the state, field 22 the start time.
bool ReadProcStat(DWORD pid, char* state, UINT64* startTime) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last parenthesis ends the name even when the name holds some itself: in "12 (a) b) S 1"
    // the fields start at "S". With no such process the text is empty and the search fails here.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The pid and the name are already passed, so the first word read counts as field 3.
    int index = 2;
    *state = '?';
    *startTime = 0;
    while (fields >> field) {
        ++index;
        if (index == 3) {
            *state = field.empty() ? '?' : field[0];
        } else if (index == 22) {
            *startTime = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

// Returns the program's exit code, or -1 if it could not be started or a signal ended it. Output
// is appended to what the string already holds, and may be null. Only standard output is captured.
int RealRunner(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& argument : argv) {
        args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);
    int pipeEnds[2];
    // Both ends close by themselves on exec. The copy that dup2 makes as descriptor 1 does not
    // inherit that flag, so the program keeps its output.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return -1;
    }
    if (pid == 0) {
        // The program starts with no signal blocked, whatever this thread
        // blocks (a service's threads leave the stop signals to the
        // dispatcher), and with SIGPIPE at its default, which a process
        // with sockets ignores.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        dup2(pipeEnds[1], 1);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
        }
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below would never see the end of the
    // output.
    close(pipeEnds[1]);
    char buffer[4096];
    ssize_t n = 0;
    // The pipe is drained before waitpid, even without an output string: a program that fills the
    // pipe would block, and the parent would wait for it forever.
    while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && output != nullptr) {
            output->append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// All nine fields must parse before the record is touched. The order of the names fixes the
// indexes used below, and mProcessRunning is left to the caller.
bool ParseServiceStatusText(const std::string& text, ServiceStatusRecord* record) {
    UINT64 values[9] = {};
    const char* names[9] = {"type",     "state",    "controls", "exitcode", "specificexitcode",
                            "checkpoint", "waithint", "pid",      "starttime"};
    for (int i = 0; i < 9; ++i) {
        if (!ParseField(text, names[i], &values[i])) {
            return false;
        }
    }
    record->mStatus.dwServiceType = static_cast<DWORD>(values[0]);
    record->mStatus.dwCurrentState = static_cast<DWORD>(values[1]);
    record->mStatus.dwControlsAccepted = static_cast<DWORD>(values[2]);
    record->mStatus.dwWin32ExitCode = static_cast<DWORD>(values[3]);
    record->mStatus.dwServiceSpecificExitCode = static_cast<DWORD>(values[4]);
    record->mStatus.dwCheckPoint = static_cast<DWORD>(values[5]);
    record->mStatus.dwWaitHint = static_cast<DWORD>(values[6]);
    record->mPid = static_cast<DWORD>(values[7]);
    record->mStartTime = values[8];
    return true;
}

bool ReadStatusText(const std::string& serviceName, std::string* text) {
    std::ifstream in(ServiceStatusFilePath(serviceName));
    if (!in) {
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

std::string ServiceStatusFilePath(const std::string& serviceName) { return QvntRunDir() + serviceName + ".status"; }

// True means that the file was read and parsed, not that the service runs; mProcessRunning tells
// that.
bool ReadServiceStatusFile(const std::string& serviceName, ServiceStatusRecord* record) {
    std::string text;
    if (!ReadStatusText(serviceName, &text) || !ParseServiceStatusText(text, record)) {
        return false;
    }
    record->mProcessRunning = IsServiceProcessRunning(record->mPid, record->mStartTime);
    if (record->mProcessRunning) {
        return true;
    }
    // The process may have written its last state and ended between our
    // reading the file and looking for it: once it is gone the file no
    // longer changes, so a second read tells how it ended.
    std::string last;
    ServiceStatusRecord ended;
    // If the second text is the same or does not parse, the first record stands, marked as not
    // running.
    if (ReadStatusText(serviceName, &last) && last != text && ParseServiceStatusText(last, &ended)) {
        // The new text may name another process, such as a restarted service, so it gets its own
        // test.
        ended.mProcessRunning = IsServiceProcessRunning(ended.mPid, ended.mStartTime);
        *record = ended;
    }
    return true;
}

// Reports the state as the process bears it out. A file that says running for a process that is
// gone gives SERVICE_STOPPED with ERROR_PROCESS_ABORTED; one that says stopped keeps its own exit
// code. The pid is 0 unless the process is running.
bool ReadServiceStatus(const std::string& serviceName, SERVICE_STATUS* status, DWORD* pid) {
    ServiceStatusRecord record;
    *pid = 0;
    if (!ReadServiceStatusFile(serviceName, &record)) {
        return false;
    }
    *status = record.mStatus;
    if (!record.mProcessRunning) {
        if (status->dwCurrentState != SERVICE_STOPPED) {
            status->dwWin32ExitCode = ERROR_PROCESS_ABORTED;  // ended without saying so
        }
        status->dwCurrentState = SERVICE_STOPPED;
        status->dwControlsAccepted = 0;
        status->dwCheckPoint = 0;
        status->dwWaitHint = 0;
        return true;
    }
    if (status->dwCurrentState == SERVICE_STOPPED) {
        // It said so, and is ending: stopped once it is gone.
        status->dwCurrentState = SERVICE_STOP_PENDING;
        status->dwControlsAccepted = 0;
    }
    *pid = record.mPid;
    return true;
}

bool WriteServiceStatusFile(const std::string& serviceName, const ServiceStatusRecord& record) {
    const DWORD folder = CreateFolderTree(QvntRunDir(), 0755);
    if (folder != ERROR_SUCCESS) {
        SetLastError(folder);
        return false;
    }
    const SERVICE_STATUS& s = record.mStatus;
    char text[512];
    const int length = std::snprintf(text, sizeof text,
                                     "type=%u\nstate=%u\ncontrols=%u\nexitcode=%u\nspecificexitcode=%u\n"
                                     "checkpoint=%u\nwaithint=%u\npid=%u\nstarttime=%llu\n",
                                     s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                                     s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, record.mPid,
                                     static_cast<unsigned long long>(record.mStartTime));
    const std::string path = ServiceStatusFilePath(serviceName);
    // Being in the same folder, the temporary can be renamed over the old file in one step, so a
    // reader gets either the old text or the new, never half of one. The pid keeps two writing
    // processes off each other's temporary.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // The umask may have taken bits from the mode given to open; this sets them regardless.
    fchmod(fd, 0644);
    const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
    // Kept now because close and unlink can change errno.
    const int saved = errno;
    close(fd);
    if (!written) {
        unlink(temporary.c_str());
        SetLastErrorFromErrno(saved);
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameError = errno;
        unlink(temporary.c_str());
        SetLastErrorFromErrno(renameError);
        return false;
    }
    return true;
}

// Gives 0 when the process cannot be read, which IsServiceProcessRunning takes as an unknown start
// time and does not compare.
UINT64 GetProcessStartTime(DWORD pid) {
    char state = '?';
    UINT64 startTime = 0;
    return ReadProcStat(pid, &state, &startTime) ? startTime : 0;
}

bool IsServiceProcessRunning(DWORD pid, UINT64 startTime) {
    if (pid == 0) {
        return false;
    }
    char state = '?';
    UINT64 actualStart = 0;
    if (!ReadProcStat(pid, &state, &actualStart)) {
        return false;
    }
    // A zombie keeps its /proc entry until its parent reaps it, but runs no more code.
    if (state == 'Z' || state == 'X' || state == 'x') {
        return false;
    }
    return startTime == 0 || startTime == actualStart;
}

// True once the process has ended, false if the time runs out or poll fails first. A timeout of 0
// only checks.
bool WaitForServiceProcessEnd(DWORD pid, UINT64 startTime, DWORD timeoutMs) {
    if (!IsServiceProcessRunning(pid, startTime)) {
        return true;
    }
    // A pidfd becomes readable when the process ends, child or not.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // Without a pidfd there is nothing to wait on, so one more look decides at once.
    if (fd < 0) {
        return !IsServiceProcessRunning(pid, startTime);
    }
    // The pid may have been reused between the two looks: the start time
    // tells.
    bool ended = !IsServiceProcessRunning(pid, startTime);
    // A fixed deadline keeps interrupted polls from stretching the wait: each round polls only for
    // what is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd wait = {fd, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // A zombie is readable but still in /proc: it has ended all the same.
        ended = ready > 0 || !IsServiceProcessRunning(pid, startTime);
    }
    close(fd);
    return ended;
}

// Blanks separate arguments except inside quotes, and the quotes are dropped: "/opt/my app/run" -n
// "" gives /opt/my app/run, -n and an empty argument.
std::vector<std::string> SplitImagePath(const std::string& imagePath) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < imagePath.size(); ++i) {
        const char c = imagePath[i];
        // A backslash is special only before a quote, where the pair gives a plain quote
        // character; in a\b it stays.
        if (c == '\\' && i + 1 < imagePath.size() && imagePath[i + 1] == '"') {
            current += '"';
            inArgument = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            // Marks an argument even if no character follows, which is how "" survives as an empty
            // one. Quotes do not split either: a"b c"d is the single argument ab cd.
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) {
                arguments.push_back(current);
                current.clear();
                inArgument = false;
            }
        } else {
            current += c;
            inArgument = true;
        }
    }
    // The last argument has no blank after it to push it. An unclosed quote runs to the end of the
    // text, blanks included.
    if (inArgument) {
        arguments.push_back(current);
    }
    return arguments;
}

int ServiceCommandRunner::Run(const std::vector<std::string>& argv, std::string* output) {
    return RealRunner(argv, output);
}

ServiceCommandRunner& ServiceCommandRunner::Default() {
    // Built on the first call and shared by all later ones, so the returned reference stays valid
    // until the program exits.
    static ServiceCommandRunner sReal;
    return sReal;
}

// Goes through the runner that Get returns rather than straight to RealRunner, so the exit code
// and output are whatever that runner gives.
int RunServiceCommand(const std::vector<std::string>& argv, std::string* output) {
    return Installed<ServiceCommandRunner>::Get().Run(argv, output);
}
