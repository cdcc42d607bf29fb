// Samba's shares from its configuration file (see net_shares.h).
#include "platform/net_shares.h"

#include "platform/text.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {

// Lists the shares that a Samba configuration file defines. NetShareEnum copies the path under
// sPathMutex, then parses without the lock in a Reader of its own. Read joins continued lines and
// passes them to Take, which opens sections, fills in the latest one and calls Read again for
// includes. The sections are then filtered and converted in file order. Each call reads the file
// anew.
constexpr const char* kDefaultConfiguration = "/etc/samba/smb.conf";
// The main file has depth 0, so includes nest up to depth 8; this also ends the recursion of a
// file that includes itself.
constexpr int kMaxIncludeDepth = 8;
constexpr std::size_t kMaxLine = 64 * 1024;

std::mutex sPathMutex;
std::string sPath;  // guarded by sPathMutex

// Removing "\r" as well lets files with Windows line ends parse alike.
std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Samba compares parameter names without case, blanks or underscores.
std::string Key(const std::string& text) {
    std::string key;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '_') {
            // The cast is needed because std::tolower is undefined for negative values, which a
            // plain char can hold for non-ASCII bytes.
            key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return key;
}

// Anything not listed counts as no, including an empty value. Going through Key makes "YES" and
// "Yes" match too.
bool IsYes(const std::string& value) {
    const std::string v = Key(value);
    return v == "yes" || v == "true" || v == "1" || v == "on";
}

struct Section {
    std::string mName;
    std::string mPath;
    std::string mComment;
    bool mPrintable = false;
    long mMaxConnections = 0;
};

class Reader {
public:
    std::vector<Section> mSections;

    // False means only that this file couldn't be opened. Take ignores that for an include, while
    // NetShareEnum fails on it for the main file.
    bool Read(const std::string& path, int depth) {
        std::ifstream in(path);
        if (!in) {
            return false;
        }
        std::string line;
        std::string pending;
        while (std::getline(in, line)) {
            if (line.size() > kMaxLine) {
                continue;
            }
            // A backslash at the end continues the line.
            if (!line.empty() && line.back() == '\\') {
                line.pop_back();
                // The next line is joined as it stands: "path = /srv/\" followed by "data" becomes
                // "path = /srv/data".
                pending += line;
                continue;
            }
            pending += line;
            Take(Trim(pending), depth);
            pending.clear();
        }
        // Handles a file whose last line ends in a backslash; otherwise pending is empty and Take
        // returns at once.
        Take(Trim(pending), depth);
        return true;
    }

private:
    void Take(const std::string& line, int depth) {
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            return;
        }
        if (line[0] == '[') {
            const std::size_t end = line.find(']');
            if (end != std::string::npos) {
                Section section;
                // For "[data]" the bracket is at 5, so 4 characters from position 1 give "data".
                section.mName = Trim(line.substr(1, end - 1));
                mSections.push_back(section);
            }
            return;
        }
        // Splits at the first equals sign, so a value may contain more of them.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return;
        }
        const std::string key = Key(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (key == "include") {
            // Only plain absolute paths: no per-client macros.
            if (depth < kMaxIncludeDepth && !value.empty() && value[0] == '/' && value.find('%') == std::string::npos) {
                // Included lines go into the same mSections, so a section opened there stays
                // current after the include. This call may also reallocate the vector, which is
                // why the reference to the last section is taken only further down.
                Read(value, depth + 1);
            }
            return;
        }
        // Parameters before the first section header have no section to belong to and are dropped.
        if (mSections.empty()) {
            return;
        }
        Section& section = mSections.back();
        if (key == "path" || key == "directory") {
            section.mPath = value;
        } else if (key == "comment") {
            section.mComment = value;
        } else if (key == "printable" || key == "printok") {
            section.mPrintable = IsYes(value);
        } else if (key == "maxconnections") {
            // Text that isn't a number gives 0, which NetShareEnum treats like a missing limit.
            section.mMaxConnections = std::strtol(value.c_str(), nullptr, 10);
        }
    }
};

bool IsShareSection(const std::string& name) {
    const std::string key = Key(name);
    return !name.empty() && key != "global" && key != "homes" && key != "printers";
}

}  // namespace

// An empty path brings back the default file.
void SetSambaConfigurationPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(sPathMutex);
    sPath = path;
}

DWORD NetShareEnum(std::vector<ShareInfo2>* shares) {
    shares->clear();
    std::string path;
    {
        std::lock_guard<std::mutex> lock(sPathMutex);
        path = sPath.empty() ? kDefaultConfiguration : sPath;
    }
    Reader reader;
    if (!reader.Read(path, 0)) {
        return ERROR_FILE_NOT_FOUND;
    }
    for (const Section& section : reader.mSections) {
        // A printer share may lack a path, but a disk share may not. A section skipped here
        // doesn't replace an earlier share of the same name.
        if (!IsShareSection(section.mName) || (!section.mPrintable && section.mPath.empty())) {
            continue;
        }
        // A later section of the same name replaces the earlier one.
        shares->erase(std::remove_if(shares->begin(), shares->end(),
                                     [&](const ShareInfo2& share) { return share.mName == Utf8ToUtf16(section.mName); }),
                      shares->end());
        ShareInfo2 share;
        share.mName = Utf8ToUtf16(section.mName);
        share.mType = section.mPrintable ? STYPE_PRINTQ : STYPE_DISKTREE;
        share.mRemark = Utf8ToUtf16(section.mComment);
        // A limit of 10 stays 10; zero, negative or missing limits become -1.
        share.mMaxUses = section.mMaxConnections > 0 ? static_cast<LONG>(section.mMaxConnections) : -1;
        share.mPath = Utf8ToUtf16(section.mPath);
        shares->push_back(std::move(share));
    }
    return ERROR_SUCCESS;
}
