// The kept /proc fd folder names this process's descriptors, in a child
// made by fork() too (the server forks to become a daemon after its first
// look at files); the attribute calls reach an O_PATH descriptor's item
// through it.
#include "platform/linux/proc_fd_folder.h"
#include "platform/linux/sys_calls.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstring>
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

std::string AttributeAt(const std::string& path, const char* name) {
    char buffer[64];
    const ssize_t length = getxattr(path.c_str(), name, buffer, sizeof buffer);
    return length >= 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string("(none)");
}

// Writes, reads, listings and removals on an O_PATH descriptor (which the
// f*xattr calls refuse) and on ordinary ones that take its number after it
// closes, in turns: each lands on its own descriptor's item.
TEST(ProcFdFolder, AttributeCallsReachTheItemOfEveryKindOfDescriptor) {
    TempRoot root;
    constexpr const char* kName = "user.qvnt.test";
    const struct {
        const char* file;
        int flags;
    } kTurns[] = {{"path-only", O_PATH}, {"readable", O_RDONLY}, {"path-only-again", O_PATH}, {"writable", O_RDWR}};
    for (const auto& turn : kTurns) {
        SCOPED_TRACE(turn.file);
        const std::string path = root.Path() + "/" + turn.file;
        close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        const int fd = open(path.c_str(), turn.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string value = std::string("value of ") + turn.file;
        ASSERT_EQ(Sys().SetXattr(fd, "", kName, value.data(), value.size(), 0), 0) << strerror(errno);
        EXPECT_EQ(AttributeAt(path, kName), value);
        char buffer[64];
        const ssize_t length = Sys().GetXattr(fd, "", kName, buffer, sizeof buffer);
        ASSERT_GT(length, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), value);
        char names[256];
        const ssize_t listed = Sys().ListXattr(fd, "", names, sizeof names);
        EXPECT_EQ(std::string(names, listed > 0 ? static_cast<std::size_t>(listed) : 0),
                  std::string(kName, std::strlen(kName) + 1));
        ASSERT_EQ(Sys().RemoveXattr(fd, "", kName), 0) << strerror(errno);
        EXPECT_EQ(AttributeAt(path, kName), "(none)");
        ASSERT_EQ(Sys().SetXattr(fd, "", kName, "kept", 4, 0), 0);
        close(fd);
    }
    // Every item still holds what was last written through its own
    // descriptor, whatever number the next one took.
    for (const auto& turn : kTurns) {
        EXPECT_EQ(AttributeAt(root.Path() + "/" + turn.file, kName), "kept") << turn.file;
    }
}

}  // namespace
