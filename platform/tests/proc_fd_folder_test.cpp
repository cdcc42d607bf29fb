// The kept /proc fd folder names this process's descriptors, in a child
// made by fork() too (the server forks to become a daemon after its first
// look at files).
#include "platform/linux/proc_fd_folder.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

std::string LinkOf(int fd) {
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(ProcFdFolder(), ProcFdEntry(fd).c_str(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

TEST(ProcFdFolder, NamesTheDescriptorsOfTheProcessThatAsks) {
    TempRoot root;
    const std::string first = root.Path() + "/first";
    const std::string second = root.Path() + "/second";
    const int firstFd = open(first.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    const int secondFd = open(second.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(firstFd, 0);
    ASSERT_GE(secondFd, 0);
    ASSERT_GE(ProcFdFolder(), 0);
    const std::string firstName = LinkOf(firstFd);
    const std::string secondName = LinkOf(secondFd);
    EXPECT_TRUE(firstName.ends_with("/first")) << firstName;
    EXPECT_TRUE(secondName.ends_with("/second")) << secondName;

    // The child's descriptor of the same number names another file: its
    // own link must say so, not its parent's.
    const pid_t child = fork();
    if (child == 0) {
        _exit(dup2(secondFd, firstFd) == firstFd && LinkOf(firstFd) == secondName ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(LinkOf(firstFd), firstName);
    close(firstFd);
    close(secondFd);
}

}  // namespace
