// Registry access for the counter section and its text registration.
#include "Service/foundation/Performance/performance_registry.h"

#include "Common/cindral_registry_keys.h"
#include "Common/CindralRegistryUtility.h"

namespace {

// Holds the registry lock for one platform call.
class StRegistryLock {
public:
    // Acquires in the constructor and releases in the destructor, so the early returns in the
    // functions below cannot leave the registry lock held.
    StRegistryLock() { EnterCriticalSection(&GetRegistryLock()); }
    ~StRegistryLock() { LeaveCriticalSection(&GetRegistryLock()); }
    StRegistryLock(const StRegistryLock&) = delete;
    StRegistryLock& operator=(const StRegistryLock&) = delete;
};

WString Wide(const char* name) { return Utf8ToUtf16(name); }

}  // namespace

// The path has no root in it; the functions below resolve it under HKEY_LOCAL_MACHINE. A product
// "Foo" gives the services prefix, then "Foo\Performance".
std::string ProductPerformanceKeyPath(const std::string& product) {
    return std::string(kServicesRegistryPrefix) + product + "\\Performance";
}

HKEY OpenPerformanceRegistryKey(const std::string& path, bool create) {
    HKEY key = nullptr;
    StRegistryLock lock;
    // With `create` an existing key is opened and a missing one is made, with full access either
    // way. Without it the handle is read-only, so a caller that means to write or delete values
    // must pass true even when the key is known to exist.
    const LONG status = create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &key, nullptr)
                               : RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    return status == ERROR_SUCCESS ? key : nullptr;
}

HKEY OpenPerformanceRegistrySubKey(HKEY parent, const char* subKey, bool create) {
    HKEY key = nullptr;
    StRegistryLock lock;
    if (parent == nullptr) {
        return nullptr;
    }
    const LONG status = create ? RegCreateKeyExA(parent, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)
                               : RegOpenKeyExA(parent, subKey, 0, KEY_READ, &key);
    return status == ERROR_SUCCESS ? key : nullptr;
}

void ClosePerformanceRegistryKey(HKEY key) { CloseRegistryKey(key); }

bool DeletePerformanceRegistryKey(const std::string& path) {
    StRegistryLock lock;
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()) == ERROR_SUCCESS;
}

bool ReadPerformanceDword(HKEY key, const char* name, DWORD* value) {
    return GetOpenRegistryREG_DWORD(key, name, value, eRegistryDword_Exact);
}

bool ReadPerformanceString(HKEY key, const char* name, std::string* value) {
    std::u16string raw;
    DWORD type = 0;
    DWORD size = 0;
    StRegistryLock lock;
    const WString wideName = Wide(name);
    // The first query passes no buffer and only fetches type and byte size. Other value types are
    // refused here, before `*value` is touched, and a REG_EXPAND_SZ is returned with its variables
    // unexpanded.
    if (key == nullptr || RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // `size` counts bytes while the string counts UTF-16 units; the extra unit also gives an odd
    // byte count enough room.
    raw.resize(size / 2 + 1);
    if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(raw.data()), &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    // The stored data may or may not end in a NUL, so the text is cut at the first one found. "ab"
    // stored with its terminator is 6 bytes, hence 3 units, and is cut to 2.
    raw.resize(size / 2);
    const std::size_t end = raw.find(u'\0');
    *value = Utf16ToUtf8(end == std::u16string::npos ? raw : raw.substr(0, end));
    return true;
}

bool ReadPerformanceMultiString(HKEY key, const char* name, std::u16string* raw) {
    DWORD type = 0;
    DWORD size = 0;
    StRegistryLock lock;
    const WString wideName = Wide(name);
    if (key == nullptr || RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ) {
        return false;
    }
    std::u16string data(size / 2, u'\0');
    // A value of zero bytes skips the second query and comes back as an empty list, which counts
    // as success.
    if (size != 0 && RegQueryValueExW(key, wideName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                      &size) != ERROR_SUCCESS) {
        return false;
    }
    data.resize(size / 2);
    *raw = data;
    return true;
}

bool WritePerformanceDword(HKEY key, const char* name, DWORD value) {
    return SetOpenRegistryValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
           ERROR_SUCCESS;
}

bool WritePerformanceString(HKEY key, const char* name, const std::string& value) {
    const WString wide = Utf8ToUtf16(value);
    // The byte count includes the terminating NUL: "ab" is written as (2 + 1) * 2 = 6 bytes.
    return SetOpenRegistryValueW(key, Wide(name).c_str(), REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                 static_cast<DWORD>((wide.size() + 1) * 2)) == ERROR_SUCCESS;
}

bool WritePerformanceMultiString(HKEY key, const char* name, const std::u16string& raw) {
    // Nothing is added to `raw`: the caller must already have put in the NUL after each string and
    // the one that closes the list.
    return SetOpenRegistryValueW(key, Wide(name).c_str(), REG_MULTI_SZ, reinterpret_cast<const BYTE*>(raw.data()),
                                 static_cast<DWORD>(raw.size() * 2)) == ERROR_SUCCESS;
}

bool DeletePerformanceValue(HKEY key, const char* name) { return DeleteOpenRegistryValue(key, name) == ERROR_SUCCESS; }
