// A temporary QVNT_ROOT for one test: made fresh in SetUp, exported in the
// environment so that every path the server derives lies inside it, and
// removed with everything in it at the end.
#pragma once

#include <string>
#include <vector>

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& Path() const { return mPath; }
    // A path inside the root ("var/log/x" -> "<root>/var/log/x").
    std::string operator/(const std::string& relative) const;

private:
    std::string mPath;
    std::string mPreviousRoot;
    bool mHadPreviousRoot = false;
};

// Whole-file helpers for assertions.
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
// Names in a folder (not recursive), sorted.
std::vector<std::string> ListFolder(const std::string& path);
