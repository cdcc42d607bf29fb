/*
 * Starts a program with posix_spawn, blocks until it ends, and gives back its exit status or -1
 * with a reason.
 */
#include "macprinter/spawn_program.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

// `arguments` must not be empty: its first element names the program.
int SpawnAndWait(const std::vector<std::string>& arguments, std::string* why) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // The pointers borrow the strings' storage, and a null pointer marks the end.
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A bare name is looked up on PATH; a path runs as given.
    const bool bare = arguments[0].find('/') == std::string::npos;
    const int started = bare ? posix_spawnp(&pid, arguments[0].c_str(), nullptr, nullptr, argv.data(), environ)
                             : posix_spawn(&pid, arguments[0].c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself instead of setting errno.
    if (started != 0) {
        *why = "cannot run " + arguments[0] + ": " + std::strerror(started);
        return -1;
    }
    int status = 0;
    // A caught signal can interrupt the wait; repeating it makes sure the child is reaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            *why = std::string("cannot wait for ") + arguments[0] + ": " + std::strerror(errno);
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        *why = arguments[0] + " ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}
