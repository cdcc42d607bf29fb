/*
 * Makes a fresh folder, points QVNT_ROOT at it for the life of a TempRoot, and on destruction
 * empties it and puts the variable back. The destructor's order matters: shared-memory objects are
 * found through the root still in force, so they go before the environment is restored. The
 * environment belongs to the whole process, so nested roots must end in the reverse order of their
 * making. The free functions read, write and list files for assertions and need no TempRoot.
 */
#include "tests/support/TempRoot.h"
#include "tests/support/Privileges.h"
#include "platform/shared_memory.h"

#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Removes everything in folder `dirFd` by names relative to it, so that
// trees deeper than a path may be long go too (std::filesystem::remove_all
// works with whole paths).
void RemoveContents(int dirFd) {
    // The stream owns the descriptor it is given and closedir closes it, so it gets a duplicate;
    // dirFd is still needed for the removals below.
    DIR* dir = fdopendir(dup(dirFd));
    if (dir == nullptr) {
        return;
    }
    // The names are collected first, so that nothing is removed while readdir is still walking the
    // folder.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : names) {
        // Without AT_REMOVEDIR this removes files and symbolic links (the link, not its target)
        // but fails on a folder, which goes on to the steps below.
        if (unlinkat(dirFd, name.c_str(), 0) == 0) {
            continue;
        }
        const int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            // A test may have taken away write or search permission, without which the entries
            // inside could not be removed.
            fchmod(child, 0700);
            RemoveContents(child);
            close(child);
        }
        unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

TempRoot::TempRoot() {
    if (const char* previous = std::getenv("QVNT_ROOT")) {
        mHadPreviousRoot = true;
        mPreviousRoot = previous;
    }
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "qvnt-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary root");
    }
    // mkdtemp replaced the X's inside pattern, so only now does it hold the real name.
    mPath = pattern;
    setenv("QVNT_ROOT", mPath.c_str(), 1);
}

namespace {

// Shared-memory objects of a root other than "/" carry a tag of the root
// (the performance counters and their lock): a service run under this root
// leaves them behind, and each is tens of megabytes of memory.
void RemoveSharedMemoryOfCurrentRoot() {
    const std::string tagged = SharedMemoryObjectName("x");  // "/x.<tag>"
    if (tagged == "/x") {
        return;
    }
    const std::string suffix = tagged.substr(2);  // ".<tag>"
    DIR* folder = opendir("/dev/shm");
    if (folder == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        // The name must be longer than the suffix: with ".ab", "counters.ab" matches but a bare
        // ".ab" does not.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            unlinkat(dirfd(folder), name.c_str(), 0);
        }
    }
    closedir(folder);
}

}  // namespace

TempRoot::~TempRoot() {
    RemoveSharedMemoryOfCurrentRoot();
    const int root = open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root >= 0) {
        RemoveContents(root);
        close(root);
    }
    // rmdir takes only an empty folder, so the contents had to go first.
    rmdir(mPath.c_str());
    // A variable that was set but empty comes back as empty, not unset.
    if (mHadPreviousRoot) {
        setenv("QVNT_ROOT", mPreviousRoot.c_str(), 1);
    } else {
        unsetenv("QVNT_ROOT");
    }
}

std::string TempRoot::operator/(const std::string& relative) const { return mPath + "/" + relative; }

std::string ReadFileText(const std::string& path) {
    // A file that cannot be opened reads as empty text, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code, a missing folder gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool RunningAsRoot() { return geteuid() == 0; }
