// The log fixture's fresh root, so an empty registry store, with the debug
// settings counted unread again at the end; plus helpers to look into the
// store behind the code's back and to read the log's messages as the lines
// a reader sees.
#pragma once

#include "Common/tests/LogFixture.h"
#include "platform/registry.h"
#include "tests/support/LogText.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

inline const std::string kService = "Quorvant";
inline const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Quorvant";

class RegistryFixture : public LogFixture {
protected:
    void TearDown() override {
        CloseLog();
        SetDebugSettingsRead(false);
        LogFixture::TearDown();
    }
};

// The open log's lines without their time stamp, level, category and
// thread prefix and without the padding and file suffix; a continuation
// line loses the prefix's indent only, so its own tabs (four blanks each)
// stay; the notes on slow writes are left out. From `offset` on (the start
// of a line: the log's size at an earlier moment), so that a test reads
// only what came since.
inline std::vector<std::string> LogLines(std::size_t offset = 0) {
    std::string text = ReadFileText(GetDebugLogPath());
    text = WithoutSlowWriteNotes(text.substr(std::min(offset, text.size())));
    std::vector<std::string> lines;
    std::size_t prefixWidth = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t suffix = line.rfind("    (file = '");
        if (suffix != std::string::npos) {
            line.resize(suffix);
        }
        const std::size_t thread = line.find("[0x");
        const std::size_t close = thread == std::string::npos ? thread : line.find("] ", thread);
        if (close != std::string::npos && close == thread + 11) {
            prefixWidth = close + 2;
            line = line.substr(prefixWidth);
        } else {
            line = line.substr(std::min(prefixWidth, line.size()));
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

inline bool LogContains(const std::string& piece) {
    for (const std::string& line : LogLines()) {
        if (line.find(piece) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline int CountLogLines(const std::string& piece) {
    int count = 0;
    for (const std::string& line : LogLines()) {
        count += line.find(piece) != std::string::npos ? 1 : 0;
    }
    return count;
}

// ---- the store, reached directly ----

inline bool StoreKeyExists(const std::string& path) {
    HKEY key = nullptr;
    const bool exists = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (exists) {
        RegCloseKey(key);
    }
    return exists;
}

// The raw bytes and type of a value; false when it is missing.
inline bool StoreValue(const std::string& path, const char* name, std::vector<BYTE>* data, DWORD* type = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD size = 0;
    DWORD localType = 0;
    const std::u16string wideName(name, name + std::char_traits<char>::length(name));
    bool found = RegQueryValueExW(key, wideName.c_str(), nullptr, &localType, nullptr, &size) == ERROR_SUCCESS;
    if (found) {
        data->resize(size);
        found = RegQueryValueExW(key, wideName.c_str(), nullptr, &localType, data->data(), &size) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    if (type != nullptr) {
        *type = localType;
    }
    return found;
}

inline bool StoreDword(const std::string& path, const char* name, DWORD* value) {
    std::vector<BYTE> data;
    DWORD type = 0;
    if (!StoreValue(path, name, &data, &type) || type != REG_DWORD || data.size() != 4) {
        return false;
    }
    std::memcpy(value, data.data(), 4);
    return true;
}

// A REG_SZ or REG_MULTI_SZ as UTF-8 with its NULs shown as '|'.
inline bool StoreText(const std::string& path, const char* name, std::string* text) {
    std::vector<BYTE> data;
    DWORD type = 0;
    if (!StoreValue(path, name, &data, &type) || (type != REG_SZ && type != REG_MULTI_SZ)) {
        return false;
    }
    std::u16string wide(data.size() / 2, u'\0');
    std::memcpy(wide.data(), data.data(), wide.size() * 2);
    *text = Utf16ToUtf8(wide);
    for (char& c : *text) {
        c = c == '\0' ? '|' : c;
    }
    return true;
}

inline void PutValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

inline void PutDword(const std::string& path, const char* name, DWORD value) {
    PutValue(path, name, REG_DWORD, &value, sizeof value);
}

// A narrow text with its NUL (REG_SZ), or entries separated by '|' (REG_MULTI_SZ).
inline void PutText(const std::string& path, const char* name, DWORD type, std::string text) {
    for (char& c : text) {
        c = c == '|' ? '\0' : c;
    }
    PutValue(path, name, type, text.c_str(), static_cast<DWORD>(text.size() + 1));
}
