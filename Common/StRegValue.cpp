// Multi-string values, value enumeration, entry search and key copy.
#include "Common/StRegValue.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"

#include <cstdio>
#include <cstring>

namespace {

// A null name becomes an empty string, because constructing a std::string from a null pointer is
// undefined. The two overloads let the template reader log a name of either width with the same
// call.
std::string Narrow(const char16_t* name) { return name == nullptr ? std::string() : Utf16ToUtf8(name); }
std::string Narrow(const char* name) { return name == nullptr ? std::string() : std::string(name); }

// The overload is picked by the type of the name, so the template reader gets the A call for char
// and the W call for char16_t. Sizes stay in bytes in both.
LONG QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
    return RegQueryValueExA(key, name, nullptr, type, data, size);
}

LONG QueryValue(HKEY key, const char16_t* name, DWORD* type, BYTE* data, DWORD* size) {
    return RegQueryValueExW(key, name, nullptr, type, data, size);
}

// The read of both scoped readers. The registry lock is held only around
// the platform calls; the log lines come after it is released.
template <typename String>
void ReadMultiString(const std::string& keyPath, const typename String::value_type* name, String* value,
                     std::vector<String>* valueArray) {
    using Unit = typename String::value_type;
    // Both checks only log, and the read goes on: with both outputs given, both are filled, and
    // with neither the value is read and dropped.
    ASSERT_LOG(!( value && valueArray ));
    ASSERT_LOG(value || valueArray);

    DWORD type = REG_NONE;
    DWORD size = 0;
    // Declared outside the locked block, since the decoding below works on this copy after the key
    // is closed and the lock released.
    std::vector<Unit> registryBuffer;
    {
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        HKEY key = nullptr;
        // A missing key returns here with the outputs as the caller passed them and no log line.
        // That is why ReadLocked clears its string before it calls.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            return;
        }
        // With no data buffer this asks only for the type and the size in bytes. A value of some
        // other type is never fetched, but its type is kept, so the check after the lock can
        // report it.
        LONG result = QueryValue(key, name, &type, nullptr, &size);
        if (result == ERROR_SUCCESS && (type == REG_SZ || type == REG_MULTI_SZ)) {
            // The extra unit gives room for an odd byte count, which the division rounds down, and
            // keeps data() non-null for an empty value. Eight bytes of char16_t give 8 / 2 + 1 = 5
            // units, so 10 bytes are offered to the second query. That query sets size to what it
            // really read.
            registryBuffer.assign(size / sizeof(Unit) + 1, Unit(0));
            size = static_cast<DWORD>(registryBuffer.size() * sizeof(Unit));
            result = QueryValue(key, name, &type, reinterpret_cast<BYTE*>(registryBuffer.data()), &size);
        }
        // Closed before the result is looked at, so the early return below cannot leak the key. If
        // the value has outgrown the buffer between the two queries, the second one fails and the
        // read ends without a log line.
        RegCloseKey(key);
        if (result != ERROR_SUCCESS) {
            return;
        }
    }
    // A plain string is accepted and decoded like a list: the NULs added below turn it into a list
    // of one entry.
    if (type == REG_SZ) {
        QVLOG(CindralServices, Warn,
              "**** StRegValueStringListW() for registry value '%s', value type should be REG_MULTI_SZ "
              "(multi-string value), found REG_SZ (string) (will process...)\n",
              Narrow(name).c_str());
    } else if (type != REG_MULTI_SZ) {
        QVLOG(CindralServices, Error,
              "**** StRegValueStringListW() for registry value '%s', value type should be REG_MULTI_SZ, please "
              "change value in registry (cannot process...)\n",
              Narrow(name).c_str());
        return;
    }

    // The units read, completed with whatever final NULs are missing: a
    // plain string, or a list cut short, reads like a proper list.
    const DWORD value_sizeW = size / sizeof(Unit);
    // Only the narrow instantiation mentions this name; the attribute keeps the wide one free of
    // an unused-variable warning.
    [[maybe_unused]] const DWORD value_size = value_sizeW;
    // Takes only the units actually read, not the spare ones of the buffer. An odd last byte is
    // dropped by the division.
    std::vector<Unit> units(registryBuffer.begin(), registryBuffer.begin() + value_sizeW);
    // Inside this branch the asserted condition is already known to be false, so the assertion
    // serves purely as a log line. The missing NUL is then added below.
    if (value_sizeW > 0 && registryBuffer[value_sizeW - 1] != 0) {
        if constexpr (sizeof(Unit) == 2) {
            ASSERT_LOG(registryBuffer[ value_sizeW - 1 ] == 0);
        } else {
            ASSERT_LOG(registryBuffer[ value_size - 1 ] == 0);
        }
    }
    // Brings the units to the stored form, which ends in two NULs. The units a, b without any NUL
    // become a, b, NUL here and a, b, NUL, NUL in the next step; a proper list passes both steps
    // unchanged.
    if (units.empty() || units.back() != 0) {
        units.push_back(0);
    }
    if (units.size() < 2 || units[units.size() - 2] != 0) {
        units.push_back(0);
    }
    // An empty value, a single NUL and a pair of NULs all arrive here as two NULs. Dropping one
    // leaves a single NUL, so the string form below comes out empty rather than holding one NUL.
    if (units.size() == 2 && units[0] == 0) {
        units.pop_back();  // one NUL: no entry
    }
    if (value != nullptr) {
        // Leaves out the final NUL, which the string's own terminator stands for. Stored a, NUL,
        // b, NUL, NUL gives a string of 4 units: a, NUL, b, NUL.
        value->assign(units.begin(), units.end() - 1);
    }
    if (valueArray != nullptr) {
        std::size_t start = 0;
        // For a, NUL, b, NUL, NUL the start moves from 0 to 2 to 4, where the empty entry ends the
        // loop. Entries behind an empty one in the middle do not reach the list, though the string
        // form keeps them.
        while (start < units.size() && units[start] != 0) {
            std::size_t end = start;
            while (end < units.size() && units[end] != 0) {
                ++end;
            }
            // The units end in a NUL by now, so the inner loop stops before the end; this guards
            // the step past the NUL.
            if (end >= units.size()) {
                break;
            }
            // Entries are appended: what the caller's vector already held stays in front of them.
            valueArray->emplace_back(units.begin() + static_cast<std::ptrdiff_t>(start),
                                     units.begin() + static_cast<std::ptrdiff_t>(end));
            start = end + 1;
        }
    }
}

template <typename String>
bool ReadLocked(const std::string& keyPath, const typename String::value_type* name, String* value,
                std::vector<String>* list) {
    // The list is appended to, not cleared, so success is judged by its growth. A vector that came
    // in with 3 elements and still has 3 answers false.
    const std::size_t before = list != nullptr ? list->size() : 0;
    if (value != nullptr) {
        // Without this, text left from an earlier use would count as a successful read when the
        // key or value is missing.
        value->clear();
    }
    ReadMultiString(keyPath, name, value, list);
    // A value that exists but holds no entry answers false, just like a missing one; callers
    // cannot tell the two apart.
    return (value != nullptr && !value->empty()) || (list != nullptr && list->size() > before);
}

void LogWriterFailure(const char* writer, const std::string& service, const std::string& name) {
    QVLOG(CindralServices, Warn, "****  %s(), for service '%s', failed to set valueName '%s'\n", writer,
          service.c_str(), name.c_str());
}

// The text goes through c_str(), so it ends at the first NUL and the line shows only the first
// entry: for a, NUL, b, NUL it prints a.
void LogWriterFailureWithValue(const char* writer, const std::string& service, const std::string& name,
                               const WString& multi) {
    QVLOG(CindralServices, Warn, "****  %s() FAILED..., service '%s', value name '%s', value '%s'\n", writer,
          service.c_str(), name.c_str(), Utf16ToUtf8(WString(multi.c_str())).c_str());
}

// Takes the key straight from a Create call. A null key skips the write, so the setter's null
// assertion is not reached; otherwise the setter consumes the key and nothing is left to close
// here.
template <typename Write>
bool WriteThrough(HKEY key, Write write) {
    return key != nullptr && write(key);
}

}  // namespace

void ConvertVectorToMultiString(const std::vector<WString>& entries, WString* out) {
    // Cleared before the check, so an empty vector leaves an empty string and not the old
    // contents.
    out->clear();
    if (entries.empty()) {
        QVLOG(CindralServices, Error, "****  ConvertVectorToMultiString(), passed an empty vector, fix the code  ****\n");
        return;
    }
    // Counts each entry with its NUL plus one for the terminator. The entries a and b reserve 1 +
    // 2 + 2 = 5 units, of which 4 are filled. The figure only saves reallocations.
    std::size_t total = 1;
    for (const WString& entry : entries) {
        total += entry.size() + 1;
    }
    out->reserve(total);
    for (const WString& entry : entries) {
        // An empty entry adds a lone NUL, which the list reader and FindMultiStringEntry take as
        // the end: a, empty, b would come back as just a.
        out->append(entry);
        out->push_back(u'\0');
    }
}

bool SetRegistryREG_MULTI_SZ(HKEY hKey, const char* name, const std::string& multi) {
    // With no key there is nothing to close, so this is the only path that returns without
    // RegCloseKey.
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    LONG result;
    {
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        // The length comes from size(), so the NULs between entries are stored too. The extra byte
        // is the string's terminator, which becomes the final NUL: a, NUL, b, NUL is stored as 5
        // bytes.
        result = RegSetValueExA(hKey, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.c_str()),
                                static_cast<DWORD>(multi.size() + 1));
        // Closed whether or not the write succeeded. The caller must not use or close the key
        // after this call.
        RegCloseKey(hKey);
    }
    if (result != ERROR_SUCCESS) {
        QVLOG(CindralServices, Error,
              "****  SetRegistryREG_MULTI_SZ() FAILED..., valueName '%s', value = '%s', error = 0x%08X\n", name,
              multi.c_str(), static_cast<DWORD>(result));
    }
    return result == ERROR_SUCCESS;
}

bool SetRegistryREG_MULTI_SZW(HKEY hKey, const char16_t* name, const WString& multi) {
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    LONG result;
    {
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        // Same as the narrow setter, with two bytes per unit: the 4 units a, NUL, b, NUL are
        // stored as 4 * 2 + 2 = 10 bytes.
        result = RegSetValueExW(hKey, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.c_str()),
                                static_cast<DWORD>(multi.size() * 2 + 2));
        // The handle is consumed on success and failure alike, which lets WriteThrough pass a
        // freshly created key and forget it.
        RegCloseKey(hKey);
    }
    if (result != ERROR_SUCCESS) {
        QVLOG(CindralServices, Error,
              "****  SetRegistryREG_MULTI_SZ() FAILED..., valueName '%s', value = '%s', error = 0x%08X\n",
              Narrow(name).c_str(), Utf16ToUtf8(WString(multi.c_str())).c_str(), static_cast<DWORD>(result));
    }
    return result == ERROR_SUCCESS;
}

bool SetRefreshableRegistryREG_MULTI_SZ(const std::string& service, const char16_t* name, const WString& multi) {
    // A key that could not be created and a write that failed both end in the WARN line below.
    // After a failed write, the setter's ERROR line with the error code comes first.
    if (WriteThrough(CreateRefreshableRegistryKey(service),
                     [&](HKEY key) { return SetRegistryREG_MULTI_SZW(key, name, multi); })) {
        return true;
    }
    LogWriterFailureWithValue("SetRefreshableRegistryREG_MULTI_SZ", service, Narrow(name), multi);
    return false;
}

bool SetNonRefreshableRegistryREG_MULTI_SZ(const std::string& service, const char* name, const std::string& multi) {
    if (WriteThrough(CreateNonRefreshableRegistryKey(service),
                     [&](HKEY key) { return SetRegistryREG_MULTI_SZ(key, name, multi); })) {
        return true;
    }
    LogWriterFailure("SetNonRefreshableRegistryREG_MULTI_SZ", service, Narrow(name));
    return false;
}

bool SetExtensionsRegistryREG_MULTI_SZ(const std::string& service, const char* name, const std::string& multi) {
    if (WriteThrough(CreateExtensionsRegistryKey(service),
                     [&](HKEY key) { return SetRegistryREG_MULTI_SZ(key, name, multi); })) {
        return true;
    }
    LogWriterFailure("SetExtensionsRegistryREG_MULTI_SZ", service, Narrow(name));
    return false;
}

bool SetTypeCreatorRegistryREG_MULTI_SZ(const std::string& service, const char* name, const std::string& multi) {
    if (WriteThrough(CreateTypeCreatorRegistryKey(service),
                     [&](HKEY key) { return SetRegistryREG_MULTI_SZ(key, name, multi); })) {
        return true;
    }
    LogWriterFailure("SetTypeCreatorRegistryREG_MULTI_SZ", service, Narrow(name));
    return false;
}

bool SetVolumeRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, const WString& multi) {
    if (WriteThrough(CreateVolumesRegistryKey(service),
                     [&](HKEY key) { return SetRegistryREG_MULTI_SZW(key, name, multi); })) {
        return true;
    }
    LogWriterFailure("SetVolumeRegistryREG_MULTI_SZW", service, Narrow(name));
    return false;
}

bool SetPrintQueuesRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, const WString& multi) {
    if (WriteThrough(CreatePrintQueuesRegistryKey(service),
                     [&](HKEY key) { return SetRegistryREG_MULTI_SZW(key, name, multi); })) {
        return true;
    }
    LogWriterFailure("SetPrintQueuesRegistryREG_MULTI_SZW", service, Narrow(name));
    return false;
}

// This key does not belong to a service, so the shared failure helpers, which print a service
// name, do not fit and the line is written here.
bool SetThreeOhVolumesRegistryREG_MULTI_SZW(const char16_t* name, const WString& multi) {
    if (WriteThrough(CreateThreeOhVolumesRegistryKey(),
                     [&](HKEY key) { return SetRegistryREG_MULTI_SZW(key, name, multi); })) {
        return true;
    }
    QVLOG(CindralServices, Warn, "****  SetThreeOhVolumesRegistryREG_MULTI_SZW(), failed to set valueName '%s'\n",
          Narrow(name).c_str());
    return false;
}

bool SetFilenamePolicyRegistryREG_MULTI_SZ(const std::string& service, const char16_t* name,
                                           const std::vector<WString>& entries) {
    // The key is made before the entries are converted. If that fails, this function adds no log
    // line of its own, unlike the writers that go through WriteThrough.
    HKEY key = CreateFilenamePolicyRegistryKey(service);
    if (key == nullptr) {
        return false;
    }
    WString multi;
    // The conversion logs an ERROR for an empty vector, but here an empty one is allowed, so it is
    // skipped. The empty string is then stored as 2 bytes, a single NUL, which the readers report
    // as no entry.
    if (!entries.empty()) {
        ConvertVectorToMultiString(entries, &multi);
    }
    if (SetRegistryREG_MULTI_SZW(key, name, multi)) {
        return true;
    }
    LogWriterFailureWithValue("SetFilenamePolicyRegistryREG_MULTI_SZ", service, Narrow(name), multi);
    return false;
}

bool SetHTTPDiscoverySettingsRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name,
                                                   const std::vector<WString>& entries) {
    WString multi;
    // Skipped for an empty vector for the same reason as in the filename policy writer: storing an
    // empty list is valid here and must not log an error.
    if (!entries.empty()) {
        ConvertVectorToMultiString(entries, &multi);
    }
    if (WriteThrough(CreateHTTPDiscoverySettingsRegistryKey(service),
                     [&](HKEY key) { return SetRegistryREG_MULTI_SZW(key, name, multi); })) {
        return true;
    }
    LogWriterFailureWithValue("SetHTTPDiscoverySettingsRegistryREG_MULTI_SZW", service, Narrow(name), multi);
    return false;
}

StRegValueStringList::StRegValueStringList(const std::string& keyPath, const char* name, std::string* value,
                                           std::vector<std::string>* list) {
    // Unlike the Get functions this does not clear the string first: when the key or value cannot
    // be read, the caller's string keeps its old contents. There is no result to ask, so callers
    // judge by the output.
    ReadMultiString(keyPath, name, value, list);
}

StRegValueStringListW::StRegValueStringListW(const std::string& keyPath, const char16_t* name, WString* value,
                                             std::vector<WString>* list) {
    ReadMultiString(keyPath, name, value, list);
}

// These two plain functions fix the character type, so a caller may pass a bare nullptr for the
// output it does not want; the template could not deduce its type from that.
bool GetRegistryREG_MULTI_SZ(const std::string& keyPath, const char* name, std::string* value,
                             std::vector<std::string>* list) {
    return ReadLocked(keyPath, name, value, list);
}

bool GetRegistryREG_MULTI_SZW(const std::string& keyPath, const char16_t* name, WString* value,
                              std::vector<WString>* list) {
    return ReadLocked(keyPath, name, value, list);
}

bool GetTypeCreatorRegistryREG_MULTI_SZ(const std::string& service, const char* name, std::string* value,
                                        std::vector<std::string>* list) {
    std::string path;
    // If no path can be built, nothing is read and both outputs stay untouched, the string
    // uncleared. The same holds for the other readers that ask for a path first.
    return GetTypeCreatorRegistryKeyPath(service, &path) && GetRegistryREG_MULTI_SZ(path, name, value, list);
}

bool GetNonRefreshableRegistryREG_MULTI_SZ(const std::string& service, const char* name, std::string* value,
                                           std::vector<std::string>* list) {
    std::string path;
    return GetNonRefreshableRegistryKeyPath(service, &path) && GetRegistryREG_MULTI_SZ(path, name, value, list);
}

bool GetThreeOhParametersRegistryREG_MULTI_SZ(const char* name, std::string* value, std::vector<std::string>* list) {
    return GetRegistryREG_MULTI_SZ(kThreeOhParametersKeyPath, name, value, list);
}

bool GetRefreshableRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, WString* value,
                                         std::vector<WString>* list) {
    std::string path;
    return GetRefreshableRegistryKeyPath(service, &path) && GetRegistryREG_MULTI_SZW(path, name, value, list);
}

bool GetFilenamePolicyRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name,
                                            std::vector<WString>* list) {
    std::string path;
    // Offers only the list form, so the string output is passed as null.
    return GetFilenamePolicyRegistryKeyPath(service, &path) && GetRegistryREG_MULTI_SZW(path, name, nullptr, list);
}

bool GetHTTPDiscoverySettingsRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name,
                                                   std::vector<WString>* list) {
    std::string path;
    return GetHTTPDiscoverySettingsRegistryKeyPath(service, &path) &&
           GetRegistryREG_MULTI_SZW(path, name, nullptr, list);
}

bool GetVolumesRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, WString* value,
                                     std::vector<WString>* list) {
    std::string path;
    return GetVolumesRegistryKeyPath(service, &path) && GetRegistryREG_MULTI_SZW(path, name, value, list);
}

bool GetPrintQueuesRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, WString* value,
                                         std::vector<WString>* list) {
    std::string path;
    return GetPrintQueuesRegistryKeyPath(service, &path) && GetRegistryREG_MULTI_SZW(path, name, value, list);
}

bool GetThreeOhVolumesRegistryREG_MULTI_SZW(const char16_t* name, WString* value, std::vector<WString>* list) {
    // Builds the path of the sub-key directly from the constant, so there is no path lookup that
    // could fail.
    return GetRegistryREG_MULTI_SZW(std::string(kThreeOhParametersKeyPath) + "\\Volumes", name, value, list);
}

void FindMultiStringEntry(const WString& prefix, const char16_t* compare, const WString& multi, WString* rest,
                          bool* found, bool* equal) {
    *found = false;
    *equal = false;
    std::size_t start = 0;
    // Walks the entries in order and stops at an empty one or at the end of the string. If nothing
    // matches, rest is left as it was, so callers must look at found first.
    while (start < multi.size() && multi[start] != u'\0') {
        std::size_t end = multi.find(u'\0', start);
        // The last entry may lack its NUL; it then runs to the end of the string.
        if (end == WString::npos) {
            end = multi.size();
        }
        const WStringView entry(multi.data() + start, end - start);
        // An entry equal to the prefix matches and gives an empty rest. With prefix "Path=", the
        // entry "PATH=x" gives the rest "x".
        if (entry.size() >= prefix.size() && EqualsIgnoreCase(entry.substr(0, prefix.size()), prefix)) {
            *found = true;
            rest->assign(entry.substr(prefix.size()));
            // The whole rest must match. If it differs, the search still ends here with found true
            // and equal false; later entries with the same prefix are not tried.
            if (compare != nullptr) {
                *equal = EqualsIgnoreCase(*rest, compare);
            }
            return;
        }
        start = end + 1;
    }
}

void EnumerateRegistryKeyValuesW(HKEY key, std::vector<std::unique_ptr<RegistryKeyValueW>>* list) {
    DWORD valueCount = 0;
    DWORD maxValueNameLength = 0;
    DWORD maxValueLength = 0;
    LONG status;
    {
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        // Asks once for the number of values and the longest name and data, so that one pair of
        // buffers serves the whole enumeration.
        status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount,
                                  &maxValueNameLength, &maxValueLength, nullptr, nullptr);
        if (status != ERROR_SUCCESS || valueCount == 0) {
            RegCloseKey(key);
            return;
        }
    }
    // Only logs. A key whose sole value is the unnamed default one has a longest name of 0 and is
    // still enumerated.
    ASSERT_LOG(maxValueNameLength > 0);
    LONG result = ERROR_SUCCESS;
    // When no value holds any data, nothing is enumerated and the list is neither cleared nor
    // filled; the key is still closed at the end.
    if (maxValueLength == 0) {
        ASSERT_LOG(maxValueLength > 0);
    } else {
        // The reported longest name does not count the terminating NUL, but the enumeration needs
        // room for it.
        std::vector<char16_t> keyValueName(maxValueNameLength + 1);
        std::vector<BYTE> keyValue(maxValueLength);
        list->clear();
        for (DWORD index = 0;; ++index) {
            // Both sizes are in and out: each call overwrites them with the lengths of that value.
            // They must be reset to the full buffer every turn, or a short value would leave too
            // little room for the next.
            DWORD nameSize = static_cast<DWORD>(keyValueName.size());
            DWORD dataSize = static_cast<DWORD>(keyValue.size());
            DWORD type = REG_NONE;
            {
                // The lock is taken per value, not for the whole loop, so other registry users can
                // get in between. A value that has grown past the buffers meanwhile ends the loop
                // early.
                StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
                result = RegEnumValueW(key, index, keyValueName.data(), &nameSize, nullptr, &type, keyValue.data(),
                                       &dataSize);
            }
            if (result != ERROR_SUCCESS) {
                break;
            }
            if (type != REG_MULTI_SZ) {
                ASSERT_LOG(type == ( 7 ));  // the text names REG_MULTI_SZ's number
                // The index still moves on, so the next turn reads the next value.
                continue;
            }
            auto record = std::make_unique<RegistryKeyValueW>();
            // On return nameSize counts the characters without the NUL, so the name is taken by
            // length.
            record->mName.assign(keyValueName.data(), nameSize);
            // Drops the last unit, the final NUL of the stored form: 10 bytes give 10 / 2 - 1 = 4
            // units. The check keeps the subtraction from wrapping for data shorter than one unit,
            // whose record keeps an empty value.
            if (dataSize >= 2) {
                record->mValue.assign(reinterpret_cast<const char16_t*>(keyValue.data()), dataSize / 2 - 1);
            }
            list->push_back(std::move(record));
        }
        // These lines only log; whatever result ended the loop, the records collected so far stay
        // in the list.
        ASSERT_LOG(result != 234L);
        ASSERT_LOG(result == 259L);
    }
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    RegCloseKey(key);
}

DWORD SetProcessPrivilege(const char* privilege, bool) {
    // Null is turned into an empty name, which fails the length test below.
    const std::string name = privilege != nullptr ? privilege : "";
    const std::string suffix = "Privilege";
    // Accepts a name by its form alone: "Se", at least one character, then "Privilege", in exactly
    // this case. "SeBackupPrivilege" passes with 17 characters; "SePrivilege" has only 11 and
    // fails. The length test must come first, as it keeps the subtraction for the suffix position
    // from wrapping.
    if (name.size() <= 2 + suffix.size() || name.compare(0, 2, "Se") != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        std::printf("Failed LookupPrivilegeValue\n");
        return ERROR_FUNCTION_FAILED;
    }
    return ERROR_SUCCESS;
}

bool CopyAndRestoreRegistryKey(HKEY hSourceKey, HKEY hdestinationKey) {
    if (hSourceKey == nullptr || hdestinationKey == nullptr) {
        // Logs and goes on instead of returning, because the handle that is not null must still be
        // closed below.
        ASSERT_LOG(( hSourceKey != 0 ) && ( hdestinationKey != 0 ));
    }
    // Starts as a failure, so a null key, which skips the copy, answers false.
    LONG result = ERROR_FUNCTION_FAILED;
    {
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        if (hSourceKey != nullptr && hdestinationKey != nullptr) {
            // The copy and both closes run under one hold of the registry lock, so no other holder
            // of it sees the destination half replaced.
            result = RegCopyAndReplaceTree(hSourceKey, hdestinationKey);
        }
        if (hSourceKey != nullptr) {
            RegCloseKey(hSourceKey);
        }
        if (hdestinationKey != nullptr) {
            RegCloseKey(hdestinationKey);
        }
    }
    // Reports only a copy that was tried and failed; a null key already has its assertion line.
    if (result != ERROR_SUCCESS && hSourceKey != nullptr && hdestinationKey != nullptr) {
        QVLOG(CindralServices, Error,
              "CopyAndRestoreRegistryKey() unable to restore registry settings to new location, error = %d\n",
              result);
    }
    return result == ERROR_SUCCESS;
}
