// Running outside programs from tests with posix_spawnp: real peers (curl,
// nc, openssl, uconv, ...), helper processes and the service executable.
#include "tests/support/RunProgram.h"

#include "tests/support/Wait.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

void CloseFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int StatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus); }

// The test's environment with `extra` entries added, replacing the same names.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string& added : extra) {
            // The '=' is part of the comparison, so "PATH=/x" replaces "PATH=/bin" but leaves
            // "PATHS=1" alone. An added entry without '=' replaces nothing.
            const std::size_t equals = added.find('=');
            replaced =
                replaced || (equals != std::string::npos && text.compare(0, equals + 1, added, 0, equals + 1) == 0);
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// The pointers lead into the strings of `texts`, which must outlive them unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// An unnamed file holding `bytes`, positioned at its start: standard input
// of any size without a writer that could block.
int InputFileOf(const std::string& bytes) {
    const int fd = memfd_create("program-input", MFD_CLOEXEC);
    std::size_t written = 0;
    // A write may take only part of the bytes, so the loop goes on from `written`; an interrupted
    // one adds 0 and is tried again.
    while (fd >= 0 && written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno != EINTR) {
            close(fd);
            return -1;
        }
        written += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (fd >= 0) {
        // The child's copy shares this file offset; without the rewind it would start reading at
        // the end and see no input.
        lseek(fd, 0, SEEK_SET);
    }
    return fd;
}

}  // namespace

RunningProgram StartProgram(const std::vector<std::string>& arguments, const ProgramOptions& options) {
    RunningProgram program;
    if (arguments.empty()) {
        program.mStartError = EINVAL;
        return program;
    }
    int output[2] = {-1, -1};
    int input[2] = {-1, -1};  // [0] is the child's end
    // O_CLOEXEC keeps the pipe ends out of every program started from here. The child still gets
    // its own, because dup2 onto 0 and 1 makes copies without that flag.
    if (pipe2(output, O_CLOEXEC) != 0) {
        program.mStartError = errno;
        return program;
    }
    if (options.mInput) {
        input[0] = InputFileOf(*options.mInput);
    } else if (options.mInputPipe && pipe2(input, O_CLOEXEC) != 0) {
        input[0] = -1;
    }
    if ((options.mInput || options.mInputPipe) && input[0] < 0) {
        program.mStartError = errno;
        CloseFd(&output[0]);
        CloseFd(&output[1]);
        return program;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input bytes or a pipe take precedence over an input file; with none of them the child
    // inherits the test's standard input.
    if (input[0] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    } else if (!options.mInputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 0, options.mInputFile.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    if (options.mErrors == eErrorOutput_Discard) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (options.mErrors == eErrorOutput_IntoOutput) {
        // File actions run in the order they were added, so descriptor 1 is already the output
        // pipe when it is copied to 2.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Copies, because argv and envp need pointers to writable text; they live until the spawn has
    // returned.
    std::vector<std::string> argumentTexts = arguments;
    std::vector<std::string> environment = EnvironmentWith(options.mEnvironment);
    const std::vector<char*> argv = Pointers(argumentTexts);
    const std::vector<char*> envp = Pointers(environment);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so the result is kept instead of reading
    // errno.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here whether or not it started. If the write end stayed open in
    // the test, reading the output would never reach its end.
    CloseFd(&output[1]);
    CloseFd(&input[0]);
    if (spawned != 0) {
        program.mStartError = spawned;
        CloseFd(&output[0]);
        CloseFd(&input[1]);
        return program;
    }
    program.mPid = pid;
    program.mOutput = output[0];
    program.mInput = input[1];
    return program;
}

bool WriteProgramInput(RunningProgram& program, const std::string& bytes) {
    if (program.mInput < 0) {
        return false;
    }
    // A program that has gone must not take the test down with SIGPIPE:
    // the signal is held for this thread and dropped if the write raised it.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    std::size_t written = 0;
    bool ok = true;
    while (ok && written < bytes.size()) {
        const ssize_t n = write(program.mInput, bytes.data() + written, bytes.size() - written);
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    if (!ok && errno == EPIPE) {
        // A zero timeout takes the pending SIGPIPE without waiting. This must come before the old
        // mask is restored, or the signal would be delivered at that moment.
        const timespec now = {0, 0};
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

void CloseProgramInput(RunningProgram& program) { CloseFd(&program.mInput); }

bool ReadProgramLine(RunningProgram& program, std::string* line) {
    line->clear();
    char c = 0;
    while (true) {
        // One byte at a time, so nothing after the newline is taken from the pipe and a later
        // ReadProgramLine or FinishProgram finds it all.
        const ssize_t n = read(program.mOutput, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1) {
            // A last line without a newline still counts as a line. An empty line returns true
            // with `line` empty, which tells it from the end of output.
            return !line->empty();
        }
        if (c == '\n') {
            return true;
        }
        *line += c;
    }
}

// Reaps the program if it has ended, without blocking. mPid then becomes 0, so no later call
// signals or waits for a process id the system may have given to another process. A program that
// never started (-1) counts as ended.
bool HasProgramEnded(RunningProgram& program) {
    int status = 0;
    if (program.mPid > 0 && waitpid(program.mPid, &status, WNOHANG) == program.mPid) {
        program.mStatus = StatusOf(status);
        program.mPid = 0;
    }
    return program.mPid <= 0;
}

void StopProgram(RunningProgram& program, int signal) {
    // A child that is not yet reaped keeps its process id, so the signal cannot reach another
    // process even if the program ends in between.
    if (!HasProgramEnded(program)) {
        kill(program.mPid, signal);
    }
}

int FinishProgram(RunningProgram& program, std::string* output, std::chrono::milliseconds deadline) {
    // Closed before reading, since a program that reads its input to the end, such as cat, would
    // otherwise never finish.
    CloseProgramInput(program);
    // One end time covers both reading the output and waiting for the exit.
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool late = false;
    char buffer[4096];
    while (program.mOutput >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd ready = {program.mOutput, POLLIN, 0};
        // Held at 0 or above, because a negative timeout makes poll wait without limit.
        const int polled = poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (polled == 0) {
            late = true;
            break;
        }
        // A failed poll is treated like a failed read: EINTR goes round again, any other error
        // ends the reading.
        const ssize_t n = polled < 0 ? -1 : read(program.mOutput, buffer, sizeof buffer);
        if (n > 0) {
            output->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    CloseFd(&program.mOutput);
    if (program.mPid > 0) {
        int status = 0;
        // The end of output is not the end of the program, which may close its standard output and
        // run on. When the reading already ran out of time, this loop is skipped.
        while (!late && !HasProgramEnded(program)) {
            if (std::chrono::steady_clock::now() >= end) {
                late = true;
                break;
            }
            WaitForProcessEnd(program.mPid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 end - std::chrono::steady_clock::now()));
        }
        if (late && program.mPid > 0) {
            // A hung program fails its test instead of holding the run up.
            std::fprintf(stderr, "program %d did not end within %lld s: killed\n", program.mPid,
                         static_cast<long long>(deadline.count() / 1000));
            // SIGKILL cannot be caught or ignored, so the blocking wait that follows gets its
            // status. If the program had just ended by itself, the status is its own and not 137.
            kill(program.mPid, SIGKILL);
            while (waitpid(program.mPid, &status, 0) < 0 && errno == EINTR) {
            }
            program.mStatus = StatusOf(status);
            program.mPid = 0;
        }
    }
    return program.mStatus;
}

int RunProgram(const std::vector<std::string>& arguments, std::string* output, const ProgramOptions& options) {
    RunningProgram program = StartProgram(arguments, options);
    // `output` is left untouched when the program could not be started.
    if (program.mPid <= 0) {
        return -1;
    }
    return FinishProgram(program, output);
}

bool HaveProgram(const std::string& name) {
    auto executable = [](const std::string& path) {
        struct stat info;
        // The regular file check matters because folders usually carry the execute permission too.
        return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (name.empty()) {
        return false;
    }
    if (name.find('/') != std::string::npos) {
        return executable(name);
    }
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = folders.find(':', start);
        const std::string folder =
            folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty PATH entry means the current folder: "/bin::/usr/bin" gives "/bin", "" and
        // "/usr/bin", and the second looks for "./" + name.
        if (executable((folder.empty() ? "." : folder) + "/" + name)) {
            return true;
        }
        // No colon after this entry means it was the last one.
        if (colon == std::string::npos) {
            return false;
        }
        start = colon + 1;
    }
}
