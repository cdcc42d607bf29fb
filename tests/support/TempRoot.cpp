#include "tests/support/TempRoot.h"
#include "tests/support/Privileges.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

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
    mPath = pattern;
    setenv("QVNT_ROOT", mPath.c_str(), 1);
}

TempRoot::~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
    if (mHadPreviousRoot) {
        setenv("QVNT_ROOT", mPreviousRoot.c_str(), 1);
    } else {
        unsetenv("QVNT_ROOT");
    }
}

std::string TempRoot::operator/(const std::string& relative) const { return mPath + "/" + relative; }

std::string ReadFileText(const std::string& path) {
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
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool RunningAsRoot() { return geteuid() == 0; }
