// The dispatcher: the service's main function on its own thread, signals
// turned into controls on the calling thread, and status reports written
// to the status file, to systemd's notification socket and to a terminal.
#include "platform/service_dispatcher.h"

#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

struct SERVICE_STATUS_HANDLE__ {
    int mUnused = 0;
};

namespace {

std::mutex sMutex;
bool sRunning = false;                     // guarded by sMutex
std::string sServiceName;                  // guarded by sMutex
LPHANDLER_FUNCTION sHandler = nullptr;     // guarded by sMutex
SERVICE_STATUS sLastStatus;                // guarded by sMutex
bool sReported = false;                    // guarded by sMutex
std::string sStatusText;                   // guarded by sMutex
UINT64 sStartTime = 0;                     // guarded by sMutex
SERVICE_STATUS_HANDLE__ sHandleObject;

// The control signals are blocked in every thread made after they are
// taken and read by the dispatcher loop from a signalfd, so no handler
// runs for them: a handler is run by whichever thread the kernel picks,
// and a sanitizer's runtime may defer it until that thread's next
// intercepted call, which for a thread asleep may be never. The pipe
// wakes the loop (a 0 byte) and carries the signals a thread that still
// had them unblocked (one made before they were taken) handled itself.
// Both are made once, by TakeServiceControlSignals, and kept for the life
// of the process.
int sSignalPipe[2] = {-1, -1};
int sSignalFd = -1;
std::once_flag sSignalsTaken;

void OnControlSignal(int signalNumber) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (sSignalPipe[1] >= 0) {
        ssize_t ignored = write(sSignalPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

constexpr int kControlSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr time_t kNotificationSendTimeoutSeconds = 5;

const char* StateWords(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED: return "has stopped";
    case SERVICE_START_PENDING: return "is starting";
    case SERVICE_STOP_PENDING: return "is stopping";
    case SERVICE_RUNNING: return "is running";
    default: return "changed state";
    }
}

void SendNotification(const std::string& message) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') {
        address.sun_path[0] = '\0';  // the abstract namespace
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // The receiver queues only a few datagrams: a burst of start-up steps
    // waits for room rather than losing one (READY=1 among them), but a
    // receiver that reads nothing holds a report up for a bounded time.
    const timeval limit = {kNotificationSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    while (sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) < 0 &&
           errno == EINTR) {
    }
    close(fd);
}

std::string NotificationFor(const SERVICE_STATUS& status, const std::string& text) {
    const std::string extend =
        status.dwWaitHint != 0 ? "\nEXTEND_TIMEOUT_USEC=" + std::to_string(UINT64{status.dwWaitHint} * 1000) : "";
    switch (status.dwCurrentState) {
    case SERVICE_START_PENDING: return "STATUS=" + (text.empty() ? std::string("Starting") : text) + extend;
    case SERVICE_RUNNING: {
        std::string message = "READY=1\nSTATUS=Running";
        if (!text.empty()) {
            message += ": ";
            message += text;
        }
        return message;
    }
    case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=" + (text.empty() ? std::string("Stopping") : text) + extend;
    case SERVICE_STOPPED:
        return status.dwWin32ExitCode == 0 ? std::string("STATUS=Stopped")
                                           : "STATUS=Stopped (error " + std::to_string(status.dwWin32ExitCode) + ")";
    default: return "STATUS=State " + std::to_string(status.dwCurrentState);
    }
}

// Each state change goes to standard error as one line, whatever it is
// (a terminal, a pipe to tee or CI, a service manager's journal), so that
// a service run in the foreground says what it does; a service the
// built-in supervisor started has /dev/null there. The line is written
// with one call, so that lines of other writers never split it.
void PrintStateLine(const std::string& name, const SERVICE_STATUS& status, const std::string& text) {
    std::string line = "Quorvant service '" + name + "' " + StateWords(status.dwCurrentState);
    if (status.dwCurrentState == SERVICE_RUNNING) {
        line += text.empty() ? "" : ": " + text;
        // Only someone at a terminal can press Ctrl-C.
        line += isatty(0) == 1 || isatty(2) == 1 ? ". Ctrl-C stops it" : "";
    } else if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != 0) {
        line += " (error " + std::to_string(status.dwWin32ExitCode) + ")";
    }
    line += ".\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

bool WriteStatus(const std::string& name, const SERVICE_STATUS& status, UINT64 startTime) {
    ServiceStatusRecord record;
    record.mStatus = status;
    record.mPid = static_cast<DWORD>(getpid());
    record.mStartTime = startTime;
    return WriteServiceStatusFile(name, record);
}

sigset_t ControlSignalSet() {
    sigset_t controls;
    sigemptyset(&controls);
    for (const int signalNumber : kControlSignals) {
        sigaddset(&controls, signalNumber);
    }
    return controls;
}

void InstallSignalHandlers() {
    if (pipe2(sSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        sSignalPipe[0] = sSignalPipe[1] = -1;  // the handler then drops signals: still none ends the process
    }
    // A handler, not SIG_IGN (which would discard them even while they
    // are blocked): none of them ends the process by its default action.
    struct sigaction action {};
    action.sa_handler = &OnControlSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kControlSignals) {
        sigaction(signalNumber, &action, nullptr);
    }
    const sigset_t controls = ControlSignalSet();
    pthread_sigmask(SIG_BLOCK, &controls, nullptr);
    sSignalFd = signalfd(-1, &controls, SFD_NONBLOCK | SFD_CLOEXEC);
}

DWORD ControlForSignal(int signalNumber) {
    return signalNumber == SIGHUP ? SERVICE_CONTROL_PARAMCHANGE : SERVICE_CONTROL_STOP;
}

// Appends the controls of the signals that arrived since the last call
// (a 0 byte on the pipe only wakes the dispatcher).
void ReadSignals(std::vector<DWORD>* controls) {
    signalfd_siginfo info[8];
    ssize_t n = 0;
    while (sSignalFd >= 0 && (n = read(sSignalFd, info, sizeof info)) > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof info[0]; ++i) {
            controls->push_back(ControlForSignal(static_cast<int>(info[i].ssi_signo)));
        }
    }
    unsigned char signals[64];
    while (sSignalPipe[0] >= 0 && (n = read(sSignalPipe[0], signals, sizeof signals)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (signals[i] != 0) {
                controls->push_back(ControlForSignal(signals[i]));
            }
        }
    }
}

// Wakes the dispatcher loop, so that it hands waiting controls to a
// handler that was just registered.
void WakeDispatcher() {
    const unsigned char byte = 0;
    if (sSignalPipe[1] >= 0) {
        ssize_t ignored = write(sSignalPipe[1], &byte, 1);
        (void)ignored;
    }
}

}  // namespace

void TakeServiceControlSignals() { std::call_once(sSignalsTaken, &InstallSignalHandlers); }

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TakeServiceControlSignals();
    const std::string name = table[0].lpServiceName;
    ServiceStatusRecord other;
    if (ReadServiceStatusFile(name, &other) && other.mStatus.dwCurrentState != SERVICE_STOPPED &&
        other.mPid != static_cast<DWORD>(getpid()) && other.mProcessRunning) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    SERVICE_STATUS connected;
    connected.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    connected.dwCurrentState = SERVICE_START_PENDING;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        if (sRunning) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        sRunning = true;
        sServiceName = name;
        sHandler = nullptr;
        sReported = false;
        sStatusText.clear();
        sLastStatus = connected;
        sStartTime = GetProcessStartTime(static_cast<DWORD>(getpid()));
    }
    int done[2] = {-1, -1};
    if (pipe2(done, O_CLOEXEC) != 0) {
        const DWORD error = SetLastErrorFromErrno(errno);
        std::lock_guard<std::mutex> lock(sMutex);
        sRunning = false;
        SetLastError(error);
        return FALSE;
    }
    // Connected: from here the supervisor's queries see this process.
    WriteStatus(name, connected, sStartTime);

    static std::string sArgument;
    sArgument = name;
    static char* sArgv[2];
    sArgv[0] = sArgument.data();
    sArgv[1] = nullptr;
    const LPSERVICE_MAIN_FUNCTIONA serviceMain = table[0].lpServiceProc;
    const int doneWriter = done[1];
    // The service's threads all descend from this one: made with the
    // control signals blocked, they leave them to the loop below, which
    // also reads those that came before it ran.
    const sigset_t controls = ControlSignalSet();
    pthread_sigmask(SIG_BLOCK, &controls, nullptr);
    std::thread serviceThread([serviceMain, doneWriter]() {
        serviceMain(1, sArgv);
        const char byte = 1;
        ssize_t ignored = write(doneWriter, &byte, 1);
        (void)ignored;
    });

    // Controls that arrived before a handler was registered (signals taken
    // before the dispatcher ran among them) wait for it.
    std::vector<DWORD> pending;
    bool finished = false;
    while (!finished) {
        pollfd fds[3] = {{sSignalPipe[0], POLLIN, 0}, {done[0], POLLIN, 0}, {sSignalFd, POLLIN, 0}};
        const int ready = poll(fds, 3, -1);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        ReadSignals(&pending);
        LPHANDLER_FUNCTION handler = nullptr;
        {
            std::lock_guard<std::mutex> lock(sMutex);
            handler = sHandler;
        }
        if (handler != nullptr) {
            for (const DWORD control : pending) {
                handler(control);
            }
            pending.clear();
        }
        finished = (fds[1].revents & (POLLIN | POLLHUP)) != 0;
    }
    serviceThread.join();
    close(done[0]);
    close(done[1]);
    // The signals stay taken: one that comes while the process ends is
    // read by nobody and ends nothing.

    std::lock_guard<std::mutex> lock(sMutex);
    if (sLastStatus.dwCurrentState != SERVICE_STOPPED) {
        // The main function returned without saying so.
        SERVICE_STATUS stopped = sLastStatus;
        stopped.dwCurrentState = SERVICE_STOPPED;
        stopped.dwControlsAccepted = 0;
        stopped.dwCheckPoint = 0;
        stopped.dwWaitHint = 0;
        sLastStatus = stopped;
        WriteStatus(name, stopped, sStartTime);
        SendNotification(NotificationFor(stopped, {}));
        PrintStateLine(name, stopped, {});
    }
    sRunning = false;
    sHandler = nullptr;
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName, LPHANDLER_FUNCTION handler) {
    std::lock_guard<std::mutex> lock(sMutex);
    if (!sRunning || serviceName == nullptr || sServiceName != serviceName || handler == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    sHandler = handler;
    WakeDispatcher();
    return &sHandleObject;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    std::unique_lock<std::mutex> lock(sMutex);
    if (handle != &sHandleObject || !sRunning || status == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const bool changed = !sReported || sLastStatus.dwCurrentState != status->dwCurrentState;
    sLastStatus = *status;
    sReported = true;
    const std::string name = sServiceName;
    const std::string text = sStatusText;
    const UINT64 startTime = sStartTime;
    const bool written = WriteStatus(name, *status, startTime);
    const DWORD error = written ? ERROR_SUCCESS : GetLastError();
    SendNotification(NotificationFor(*status, text));
    lock.unlock();
    if (changed) {
        PrintStateLine(name, *status, text);
    }
    if (!written) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

void SetServiceStatusText(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    for (char& c : line) {
        c = (c == '\n' || c == '\r') ? ' ' : c;
    }
    std::lock_guard<std::mutex> lock(sMutex);
    sStatusText = line;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE, BOOL) { return TRUE; }
