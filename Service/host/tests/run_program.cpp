// Running helper programs from tests: the counter section's peer process,
// the independent section reader and the service executable.
#include "RunProgram.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child with its standard output on a pipe, hands that output over by line or in bulk,
// and reaps the child. A RunningProgram carries the pid and the pipe's read end between calls;
// reaping stores the status and zeroes the pid. FinishProgram comes last, as it closes the read
// end.
extern char** environ;

RunningProgram StartProgram(const std::vector<std::string>& arguments) {
    RunningProgram program;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return program;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, its reads would never reach end of file.
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return program;
    }
    program.mPid = pid;
    program.mOutput = pipeEnds[0];
    return program;
}

bool ReadProgramLine(RunningProgram& program, std::string* line) {
    line->clear();
    char c = 0;
    while (read(program.mOutput, &c, 1) == 1) {
        if (c == '\n') {
            return true;
        }
        *line += c;
    }
    // An unterminated last line still counts; an empty line returned true above.
    return !line->empty();
}

bool HasProgramEnded(RunningProgram& program) {
    int status = 0;
    if (program.mPid > 0 && waitpid(program.mPid, &status, WNOHANG) == program.mPid) {
        // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
        program.mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Keeps FinishProgram from waiting again for a reaped child; it returns the stored status.
        program.mPid = 0;
    }
    return program.mPid <= 0;
}

int FinishProgram(RunningProgram& program, std::string* output) {
    char buffer[4096];
    ssize_t n = 0;
    // Drained before the wait, since a child blocked on a full pipe would never exit.
    while (program.mOutput >= 0 && (n = read(program.mOutput, buffer, sizeof buffer)) > 0) {
        output->append(buffer, static_cast<std::size_t>(n));
    }
    if (program.mOutput >= 0) {
        close(program.mOutput);
        program.mOutput = -1;
    }
    if (program.mPid > 0) {
        int status = 0;
        waitpid(program.mPid, &status, 0);
        program.mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        program.mPid = 0;
    }
    return program.mStatus;
}

int RunProgram(const std::vector<std::string>& arguments, std::string* output) {
    RunningProgram program = StartProgram(arguments);
    if (program.mPid <= 0) {
        return -1;
    }
    return FinishProgram(program, output);
}
