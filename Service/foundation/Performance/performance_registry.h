// Registry access of the counter section and its text registration: the
// Perflib tables and the product's Performance key. Each call holds the
// process's registry lock around its platform call only, and logs nothing.
#pragma once

#include "platform/registry.h"
#include "platform/text.h"

#include <string>

constexpr const char* kPerflibKeyPath = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
constexpr const char* kPerflibEnglishSubKey = "009";

// "SYSTEM\CurrentControlSet\Services\<product>\Performance".
std::string ProductPerformanceKeyPath(const std::string& product);

// Null when the key cannot be opened (or created, with `create`).
HKEY OpenPerformanceRegistryKey(const std::string& path, bool create);
// The same below an open key (null parent: null).
HKEY OpenPerformanceRegistrySubKey(HKEY parent, const char* subKey, bool create);
void ClosePerformanceRegistryKey(HKEY key);
// Deletes the key `path` with its values (no sub-keys). True on success.
bool DeletePerformanceRegistryKey(const std::string& path);

// Readers return false and leave the output alone when the value is missing.
bool ReadPerformanceDword(HKEY key, const char* name, DWORD* value);
bool ReadPerformanceString(HKEY key, const char* name, std::string* value);
// A REG_MULTI_SZ as its raw UTF-16 units, every NUL included.
bool ReadPerformanceMultiString(HKEY key, const char* name, std::u16string* raw);

bool WritePerformanceDword(HKEY key, const char* name, DWORD value);
bool WritePerformanceString(HKEY key, const char* name, const std::string& value);
bool WritePerformanceMultiString(HKEY key, const char* name, const std::u16string& raw);
bool DeletePerformanceValue(HKEY key, const char* name);
