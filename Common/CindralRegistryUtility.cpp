// Typed registry values and the per-key accessors of the service's keys.
#include "Common/CindralRegistryUtility.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "platform/registry_change_stamp.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Text limits of the readers, as Windows callers size their buffers.
constexpr DWORD kNarrowTextRequest = 1023;  // bytes, of a 1024-byte buffer
// Counted in UTF-16 units, not bytes: the wide reader asks for (1024 - 1) * 2 = 2046 bytes, so one
// zeroed unit is left behind the text.
constexpr DWORD kWideTextUnits = 1024;
// The request must stay even, because it is halved to size a UTF-16 buffer: 1022 / 2 + 1 = 512
// units, the last of which is never offered to the query.
constexpr DWORD kViaWideRequest = 1022;  // bytes, of a 1024-byte buffer

// Turns a null name into an empty string, so the log calls that pass its c_str() to a "%s" never
// hand over a null pointer.
std::string Narrow(const char16_t* name) { return name == nullptr ? std::string() : Utf16ToUtf8(name); }

// Accessor failure lines go out at the accessor's own level.
void LogAccessorFailure(LONG level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats once and sends the finished line to the ERROR or the WARN entry point. A level at or
// above eDebugLevel_Error goes out as an error, anything lower as a warning.
void LogAccessorFailure(LONG level, const char* format, ...) {
    // Leaves before formatting when the category is not enabled at this level, so a suppressed
    // failure line costs only this test.
    if (!IsDebugLevelEnabled(eDebugCategory_CindralServices, level)) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    // The line is passed on below as an argument of "%s" and not as a format, because it may
    // contain value text with percent signs in it.
    const std::string line = FormatAV(format, args);
    va_end(args);
    if (level >= eDebugLevel_Error) {
        LogCindralServicesError("%s", line.c_str());
    } else {
        LogCindralServicesWarn("%s", line.c_str());
    }
}

// Writes through the key `key` (null when it could not be created: then
// false, nothing logged) and logs the accessor's own failure line when the
// write fails.
template <typename Write>
bool WriteThroughKey(HKEY key, Write write, LONG level, const char* format, ...) __attribute__((format(printf, 4, 5)));

// Shared body of the per-key setters. The key's ownership goes to `write`: the SetRegistry...
// functions passed in close it whether or not they succeed, so it is not closed here, and a write
// that left its key open would leak the handle. The format arguments are evaluated by the caller
// even when the write succeeds, and temporaries behind a c_str() live until this call returns.
template <typename Write>
bool WriteThroughKey(HKEY key, Write write, LONG level, const char* format, ...) {
    // Tested before `write` runs, so a key that could not be created does not reach the null-key
    // assertion in the SetRegistry... functions.
    if (key == nullptr) {
        return false;
    }
    // On failure the SetRegistry... function has already logged an error line with the platform's
    // code. The line written below adds which accessor and which service were involved, so one
    // failed write can give two lines.
    if (write(key)) {
        return true;
    }
    // The level is checked here as well as in LogAccessorFailure, so that the text is not
    // formatted for a line that would be dropped.
    if (IsDebugLevelEnabled(eDebugCategory_CindralServices, level)) {
        std::va_list args;
        va_start(args, format);
        const std::string line = FormatAV(format, args);
        va_end(args);
        LogAccessorFailure(level, "%s", line.c_str());
    }
    return false;
}

// Runs one platform call on `key` under the registry lock, then closes the
// key (still under the lock); answers the call's result.
template <typename Call>
LONG ConsumeKey(HKEY key, Call call) {
    // The guard is declared first and so is released last: the call and the close form one step
    // under the lock. Callers log after this function has returned, which keeps logging, which may
    // itself read settings, outside this guard.
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    const LONG result = call();
    // Closes on failure too. After this the caller's handle is dead, so a function built on
    // ConsumeKey may be given a key only once.
    RegCloseKey(key);
    return result;
}

// Declared apart from its definition because GCC takes a trailing attribute on a declaration only.
// The numbers tell the compiler that argument 2 is the format and the checked arguments start at
// 3, so a mismatched "%d" or "%s" is reported at build time.
bool ReportWrite(LONG result, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs a failed write with the platform error appended as "0x%08X".
bool ReportWrite(LONG result, const char* format, ...) {
    // Success returns before anything is formatted, so this can wrap the result of each write
    // directly.
    if (result == ERROR_SUCCESS) {
        return true;
    }
    // The line goes out at ERROR even when the accessor that asked for the write reports its own
    // failure at WARN.
    if (IsDebugLevelEnabled(eDebugCategory_CindralServices, eDebugLevel_Error)) {
        std::va_list args;
        va_start(args, format);
        const std::string line = FormatAV(format, args);
        va_end(args);
        // The newline is added here, so formats given to ReportWrite must not end in one, unlike
        // those given to WriteThroughKey. A denied write (error 5) ends in ", error = 0x00000005".
        LogCindralServicesError("%s, error = 0x%08X\n", line.c_str(), static_cast<DWORD>(result));
    }
    return false;
}

// Runs one platform call on an open key under the registry lock.
template <typename Call>
LONG OnOpenKey(HKEY key, Call call) {
    // A null key is answered with an error code without taking the lock, so callers can pass on
    // the result of a failed open and test only the returned status.
    if (key == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    return call();
}

}  // namespace

// The functions on an open key leave it open: the caller may make several calls on one handle and
// then ends with CloseRegistryKey. The Get/Set/RemoveRegistry... functions further down close the
// key they are given, so the two families must not be mixed on one handle. `size` carries the
// buffer's capacity in and the value's byte count out.
LONG QueryOpenRegistryValue(HKEY key, const char* name, BYTE* buffer, DWORD* size, DWORD* type) {
    return OnOpenKey(key, [&] { return RegQueryValueExA(key, name, nullptr, type, buffer, size); });
}

// Only the value's name and any text are wide here; `size` still counts bytes, so a buffer of 10
// char16_t is passed as 20.
LONG QueryOpenRegistryValueW(HKEY key, const char16_t* name, BYTE* buffer, DWORD* size, DWORD* type) {
    return OnOpenKey(key, [&] { return RegQueryValueExW(key, name, nullptr, type, buffer, size); });
}

// Hands back the platform's status and logs nothing, so reporting a failure is up to the caller.
// For text, `size` has to include the terminator, because the data is passed on as it is.
LONG SetOpenRegistryValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) {
    return OnOpenKey(key, [&] { return RegSetValueExA(key, name, 0, type, data, size); });
}

// As with the narrow form, `size` is in bytes: three characters of text and their terminator are
// 8.
LONG SetOpenRegistryValueW(HKEY key, const char16_t* name, DWORD type, const BYTE* data, DWORD size) {
    return OnOpenKey(key, [&] { return RegSetValueExW(key, name, 0, type, data, size); });
}

// Removes the value by name whatever its type. The status of a missing value is handed back as it
// comes, so the caller decides whether that counts as a failure.
LONG DeleteOpenRegistryValue(HKEY key, const char* name) {
    return OnOpenKey(key, [&] { return RegDeleteValueA(key, name); });
}

// Reads a DWORD without closing the key. Under eRegistryDword_Exact the value must be of type
// REG_DWORD and exactly 4 bytes long; under another rule any type of up to 4 bytes is taken. On
// failure `*value` keeps what the caller put there.
bool GetOpenRegistryREG_DWORD(HKEY key, const char* name, DWORD* value, RegistryDwordRule rule) {
    BYTE buffer[sizeof(DWORD)] = {};
    DWORD size = sizeof buffer;
    DWORD type = REG_NONE;
    if (QueryOpenRegistryValue(key, name, buffer, &size, &type) != ERROR_SUCCESS) {
        return false;
    }
    // The query overwrote `size` with the stored length, so this compares the value's real size
    // with 4 and not the buffer's capacity with itself.
    if (rule == eRegistryDword_Exact && (type != REG_DWORD || size != sizeof buffer)) {
        return false;
    }
    // Copies 4 bytes even for a shorter value, whose missing bytes are zeros from the buffer's
    // initialisation. The stored bytes 34 12 give 0x00001234 on a little-endian machine, whatever
    // `*value` held before.
    std::memcpy(value, buffer, sizeof buffer);
    return true;
}

// Counterpart of the open-key functions. It takes the same lock as they do, and a null key is
// ignored, so it can follow an open that failed.
void CloseRegistryKey(HKEY key) {
    if (key != nullptr) {
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        RegCloseKey(key);
    }
}

namespace {

// Up to 4 bytes of a value; `size` says how many it has.
bool ReadDwordBytes(HKEY key, const char* name, BYTE (&buffer)[sizeof(DWORD)], DWORD* size) {
    // Nothing was opened, so there is nothing to close; the outputs stay untouched and the result
    // is the same as for a missing value.
    if (key == nullptr) {
        return false;
    }
    *size = sizeof buffer;
    // The key is closed by this call. A value longer than 4 bytes makes the query fail instead of
    // being cut off, so after a true result `size` is at most 4 and safe to use as a copy length
    // into a DWORD. After a false result it must not be used, as the query may have set it to a
    // larger stored length.
    return ConsumeKey(key, [&] { return RegQueryValueExA(key, name, nullptr, nullptr, buffer, size); }) ==
           ERROR_SUCCESS;
}

}  // namespace

// Consumes the key and ignores the value's type. Callers usually preset `*value` with their
// default: it is left alone on failure. With 0xAABBCCDD preset, the two stored bytes 34 12 give
// 0xAABB1234 on a little-endian machine, where GetOpenRegistryREG_DWORD would give 0x00001234.
bool GetRegistryREG_DWORD(HKEY key, const char* name, DWORD* value) {
    BYTE buffer[sizeof(DWORD)] = {};
    DWORD size = 0;
    if (!ReadDwordBytes(key, name, buffer, &size)) {
        return false;
    }
    // A shorter value fills only its own bytes of the output.
    std::memcpy(value, buffer, size);
    return true;
}

// Consumes the key and accepts any type of up to 8 bytes. A longer value fails the query and
// leaves `*value` unchanged.
bool GetRegistryREG_QWORD(HKEY key, const char* name, UINT64* value) {
    if (key == nullptr) {
        return false;
    }
    // Starts at zero so that a shorter value is zero-extended: a stored 4-byte 5 is answered as 5
    // on a little-endian machine. Reading into a local also keeps a failed query from touching the
    // caller's default.
    UINT64 local = 0;
    DWORD size = sizeof local;
    if (ConsumeKey(key, [&] {
            return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&local), &size);
        }) != ERROR_SUCCESS) {
        return false;
    }
    *value = local;
    return true;
}

// Differs from the narrow form only in the name's encoding; the key is consumed and shorter values
// are zero-extended in the same way.
bool GetRegistryREG_QWORDW(HKEY key, const char16_t* name, UINT64* value) {
    if (key == nullptr) {
        return false;
    }
    UINT64 local = 0;
    DWORD size = sizeof local;
    if (ConsumeKey(key, [&] {
            return RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&local), &size);
        }) != ERROR_SUCCESS) {
        return false;
    }
    *value = local;
    return true;
}

// `*size` is the buffer's capacity on entry and the number of bytes read on success. The key is
// consumed, and the value's type is not looked at.
bool GetRegistryREG_BINARY(HKEY key, const char* name, BYTE* buffer, DWORD* size) {
    if (key == nullptr) {
        return false;
    }
    // A separate count, because the query may write the required length into it on failure; the
    // caller's `*size` changes only on success.
    DWORD read = *size;
    if (ConsumeKey(key, [&] { return RegQueryValueExA(key, name, nullptr, nullptr, buffer, &read); }) !=
        ERROR_SUCCESS) {
        return false;
    }
    *size = read;
    return true;
}

// Consumes the key and reads text of at most 1023 stored bytes, terminator included if one was
// stored. Longer text is a failure and not a shortened result, and `*value` then keeps its old
// content. The type is not checked, so the bytes of a non-text value would be answered as text.
bool GetRegistryREG_SZ(HKEY key, const char* name, std::string* value) {
    if (key == nullptr) {
        return false;
    }
    // Zero-filled and one byte larger than the request, so text stored without its terminator
    // still ends inside the buffer. The assignment below stops at the first zero byte, which also
    // cuts off anything stored after an embedded one.
    char buffer[kNarrowTextRequest + 1] = {};
    DWORD size = kNarrowTextRequest;
    if (ConsumeKey(key, [&] {
            return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
        }) != ERROR_SUCCESS) {
        return false;
    }
    *value = buffer;
    return true;
}

// Wide counterpart of GetRegistryREG_SZ: the key is consumed, text that does not fit is a failure,
// and `*value` changes only on success.
bool GetRegistryREG_SZW(HKEY key, const char16_t* name, WString* value) {
    if (key == nullptr) {
        return false;
    }
    char16_t buffer[kWideTextUnits] = {};
    // In bytes, and one unit short of the buffer: 1023 * 2 = 2046 of 2048. The last unit stays
    // zero and ends text that was stored without a terminator.
    DWORD size = (kWideTextUnits - 1) * 2;
    if (ConsumeKey(key, [&] {
            return RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
        }) != ERROR_SUCCESS) {
        return false;
    }
    *value = buffer;
    return true;
}

// Queries the value as UTF-16 and converts it to UTF-8 itself, so the narrow result has a known
// encoding. The limit applies to the wide form: 1022 bytes are 511 units, terminator included if
// stored, which is about half of what GetRegistryREG_SZ takes for plain ASCII text. The key is
// closed on success and on failure.
bool GetRegistryREG_SZViaW(HKEY key, const char* name, std::string* value) {
    if (key == nullptr) {
        return false;
    }
    char16_t buffer[kViaWideRequest / 2 + 1] = {};
    DWORD size = kViaWideRequest;
    // std::string cannot be built from a null pointer, so a null name is replaced by an empty one
    // before the conversion.
    const WString wideName = Utf8ToUtf16(name != nullptr ? name : "");
    const LONG result =
        RegQueryValueExW(key, wideName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        return false;
    }
    *value = Utf16ToUtf8(buffer);
    return true;
}

// Writes the 4 bytes of `value` and consumes the key. A null key is asserted here, whereas the
// readers quietly answer false for it: a missing key is an ordinary case for a read, but a writer
// is expected to have created its key first.
bool SetRegistryREG_DWORD(HKEY hKey, const char* name, DWORD value) {
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    const LONG result = ConsumeKey(hKey, [&] {
        return RegSetValueExA(hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    });
    // Runs after ConsumeKey has released the lock. The value is logged as signed, so 0xFFFFFFFF
    // appears as -1.
    return ReportWrite(result, "****  SetRegistryREG_DWORD() FAILED..., valueName '%s', value = %d", name,
                       static_cast<LONG>(value));
}

// Same contract as the DWORD writer: the key is consumed, and a failure is logged with the
// platform's code. The value is stored as REG_QWORD with its full 8 bytes and logged unsigned.
bool SetRegistryREG_QWORD(HKEY hKey, const char* name, UINT64 value) {
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    const LONG result = ConsumeKey(hKey, [&] {
        return RegSetValueExA(hKey, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    });
    return ReportWrite(result, "****  SetRegistryREG_QWORD() FAILED..., valueName '%s', value = %llu", name,
                       static_cast<unsigned long long>(value));
}

// Wide-name form of SetRegistryREG_QWORD. The name is converted to UTF-8 for the failure line
// only; the platform call gets the original.
bool SetRegistryREG_QWORDW(HKEY hKey, const char16_t* name, UINT64 value) {
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    const LONG result = ConsumeKey(hKey, [&] {
        return RegSetValueExW(hKey, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    });
    return ReportWrite(result, "****  SetRegistryREG_QWORDW() FAILED..., valueName '%s', value = %llu",
                       Narrow(name).c_str(), static_cast<unsigned long long>(value));
}

// Consumes the key and stores the text as REG_SZ. A failed write logs the value itself, so text
// that must not appear in the log should not be written through here.
bool SetRegistryREG_SZ(HKEY hKey, const char* name, const std::string& value) {
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    // The stored size includes the terminator: "abc" is written as 4 bytes and an empty string as
    // 1. With size() alone, a reader that relies on the stored terminator would run past the text.
    const LONG result = ConsumeKey(hKey, [&] {
        return RegSetValueExA(hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>(value.size() + 1));
    });
    return ReportWrite(result, "****  SetRegistryREG_SZ() FAILED..., valueName '%s', value '%s'", name, value.c_str());
}

// Wide counterpart of SetRegistryREG_SZ; it too puts the value into the failure line, converted to
// UTF-8.
bool SetRegistryREG_SZW(HKEY hKey, const char16_t* name, const WString& value) {
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    // Sizes are in bytes: two for each UTF-16 unit and two for the terminator, so "abc" is stored
    // as 3 * 2 + 2 = 8 bytes.
    const LONG result = ConsumeKey(hKey, [&] {
        return RegSetValueExW(hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>(value.size() * 2 + 2));
    });
    return ReportWrite(result, "****  SetRegistryREG_SZW() FAILED..., valueName '%s', value = '%s'",
                       Narrow(name).c_str(), Utf16ToUtf8(value).c_str());
}

// Stores `size` bytes exactly as given and consumes the key. Unlike the text and number writers,
// its failure line names only the value and leaves out its content.
bool SetRegistryREG_BINARY(HKEY hKey, const char* name, const BYTE* data, DWORD size) {
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    const LONG result = ConsumeKey(hKey, [&] { return RegSetValueExA(hKey, name, 0, REG_BINARY, data, size); });
    return ReportWrite(result, "****  SetRegistryREG_BINARY() FAILED..., valueName '%s'", name);
}

// Deletes by name only, so despite the type in its name it removes a value of any type;
// RemoveNonRefreshableRegistryREG_DWORD relies on that. The key is consumed. Removing a value that
// does not exist is reported as a failure, with an ERROR line.
bool RemoveRegistryREG_SZ(HKEY hKey, const char* name) {
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    const LONG result = ConsumeKey(hKey, [&] { return RegDeleteValueA(hKey, name); });
    return ReportWrite(result, "****  RemoveRegistryREG_SZ() FAILED..., valueName '%s'", name);
}

// Wide-name form of the removal, equally independent of the value's type and equally consuming the
// key.
bool RemoveRegistryREG_MULTI_SZW(HKEY hKey, const char16_t* name) {
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    const LONG result = ConsumeKey(hKey, [&] { return RegDeleteValueW(hKey, name); });
    return ReportWrite(result, "****  RemoveRegistryREG_MULTI_SZW() FAILED..., valueName '%s'", Narrow(name).c_str());
}

// ---- per-key readers ----

namespace {

// Refreshable settings are asked for while requests are served, some on
// every request: each thread keeps what it read, with the store's stamp
// from before the read, and reads again once anything was written to the
// store. A setting written through any entry point (this process or
// another) is therefore what the next read answers.
struct CachedDword {
    // Service and name together identify an entry. The registry root is not part of it, which is
    // why reads under an explicit root must bypass the cache.
    std::string mService;
    std::string mName;
    RegistryChangeStamp mStamp;
    // False is cached as well: a setting that does not exist is remembered as missing under its
    // stamp, so asking for it on every request does not open the key again.
    bool mFound = false;
    // Meaningful only while mFound is true, when it is at most 4; a failed query may leave a
    // larger length here.
    DWORD mSize = 0;
    BYTE mBytes[sizeof(DWORD)] = {};
};

constexpr std::size_t kMaxCachedDwords = 64;  // far more than there are settings

// A linear scan, which the cap on entries keeps short. The match is exact and case-sensitive:
// another spelling of a service name merely gets an entry of its own. `name` must not be null, as
// it is compared with a std::string. The stamp is not checked here, so callers must compare it
// before they use the entry.
CachedDword* FindCachedDword(std::vector<CachedDword>& cache, const std::string& service, const char* name) {
    for (CachedDword& entry : cache) {
        if (entry.mName == name && entry.mService == service) {
            return &entry;
        }
    }
    return nullptr;
}

// Puts what was read into the cache's slot for the setting, making room
// when the cache is full; the slot it filled.
CachedDword* StoreCachedDword(std::vector<CachedDword>& cache, const std::string& service, const char* name,
                              const CachedDword& read) {
    // An outdated entry for the same setting is overwritten in place, so a setting that changes
    // often does not fill the cache with old copies.
    CachedDword* slot = FindCachedDword(cache, service, name);
    if (slot == nullptr) {
        if (cache.size() >= kMaxCachedDwords) {
            // Drops the whole cache instead of choosing one entry to evict: storing a 65th
            // distinct setting leaves just that one, and the others are read again when next asked
            // for. This costs time but cannot give a wrong answer.
            cache.clear();
        }
        // Growing the vector may move its entries, so pointers obtained earlier from
        // FindCachedDword or from this function are invalid from here on.
        slot = &cache.emplace_back();
        slot->mService = service;
        slot->mName = name;
    }
    slot->mStamp = read.mStamp;
    slot->mFound = read.mFound;
    slot->mSize = read.mSize;
    // Copies the full array and not mSize bytes, since mSize may exceed it when the read failed.
    std::memcpy(slot->mBytes, read.mBytes, sizeof read.mBytes);
    return slot;
}

// A thread started for one request (each catalog search has one) begins
// with an empty cache of its own: it takes what any thread read under the
// same stamp from the process's copy instead of reading the store again.
struct SharedDwords {
    // Held only while entries are searched or copied, never during a registry read, so a slow read
    // in one thread does not hold up the others.
    std::mutex mLock;
    std::vector<CachedDword> mEntries;  // guarded by mLock
};

// The object is allocated once, with the language's thread-safe initialisation of statics, and is
// never destroyed, so a thread still reading settings during process exit does not meet a
// destroyed mutex.
SharedDwords& SharedCache() {
    static SharedDwords* sShared = new SharedDwords;  // lives until the process ends
    return *sShared;
}

// Answers only an entry read under exactly the stamp asked for. The entry is copied out under the
// lock, because a pointer into the shared vector could be invalidated by another thread's store as
// soon as the lock is released.
bool FindSharedDword(const std::string& service, const char* name, const RegistryChangeStamp& stamp,
                     CachedDword* out) {
    SharedDwords& shared = SharedCache();
    std::lock_guard<std::mutex> lock(shared.mLock);
    const CachedDword* entry = FindCachedDword(shared.mEntries, service, name);
    if (entry == nullptr || !(entry->mStamp == stamp)) {
        return false;
    }
    *out = *entry;
    return true;
}

// Two threads may read the same setting at once and both store it. If the slower one overwrites a
// newer entry with an older stamp, the next lookup under the newer stamp does not match and the
// store is read again, so the order of the stores does not matter.
void ShareDword(const std::string& service, const char* name, const CachedDword& read) {
    SharedDwords& shared = SharedCache();
    std::lock_guard<std::mutex> lock(shared.mLock);
    StoreCachedDword(shared.mEntries, service, name, read);
}

}  // namespace

// Looks in the thread's own cache first, which needs no lock, then in the shared copy, and only
// then in the registry; what it finds is stored on the way back. The result and the handling of
// `*value` are those of GetRegistryREG_DWORD: untouched when the setting is missing, and partly
// overwritten by a value shorter than 4 bytes.
bool GetRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value, HKEY root) {
    RegistryChangeStamp stamp;
    // Three cases go straight to the registry: an explicit root, which the cache entries do not
    // record; a null name, which cannot be compared with them; and a store that gives no stamp,
    // without which staleness cannot be detected. The stamp must be taken before the read: a write
    // falling in between then leaves new data under an old stamp, which costs one more read, while
    // the opposite order could keep old data under a current stamp.
    if (root != nullptr || name == nullptr || !GetRegistryChangeStamp(&stamp)) {
        return GetRegistryREG_DWORD(GetRefreshableRegistryKey(service, root), name, value);
    }
    thread_local std::vector<CachedDword> tCache;
    const CachedDword* entry = FindCachedDword(tCache, service, name);
    // Any difference in the stamp counts as outdated, even if another setting was the one written;
    // the stamp covers the store and not a single value.
    if (entry == nullptr || !(entry->mStamp == stamp)) {
        // Read before the entry is found again: opening the key may log,
        // and the log may read settings of its own on this thread.
        CachedDword read;
        // A hit carries the same stamp as the one just taken, so it can go into this thread's
        // cache unchanged.
        if (!FindSharedDword(service, name, stamp, &read)) {
            // The result is recorded and not returned early, so a missing key or value is cached
            // and shared like a found one.
            read.mFound = ReadDwordBytes(GetRefreshableRegistryKey(service), name, read.mBytes, &read.mSize);
            read.mStamp = stamp;
            ShareDword(service, name, read);
        }
        // The pointer is used only up to the return below, with no further store in between that
        // could move the entry.
        entry = StoreCachedDword(tCache, service, name, read);
    }
    if (entry->mFound) {
        // A shorter value fills only its own bytes of the output.
        std::memcpy(value, entry->mBytes, entry->mSize);
    }
    return entry->mFound;
}
// Not cached, unlike the DWORD reader of the same key: each call opens the key and queries it,
// which matters when calling this for each request. This is also the pattern of the readers that
// follow: the opener's handle goes straight into a GetRegistry... function, which closes it, or
// answers false if it is null.
bool GetRefreshableRegistryREG_SZ(const std::string& service, const char* name, std::string* value) {
    return GetRegistryREG_SZ(GetRefreshableRegistryKey(service), name, value);
}
bool GetRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value) {
    return GetRegistryREG_SZW(GetRefreshableRegistryKey(service), name, value);
}
// Reads the registry directly, without the stamp and the caches used for the refreshable DWORDs,
// so each call costs an open, a query and a close.
bool GetNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetNonRefreshableRegistryKey(service), name, value);
}
bool GetDebugRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetDebugRefreshableRegistryKey(service), name, value);
}
bool GetDebugRefreshableRegistryREG_SZ(const std::string& service, const char* name, std::string* value) {
    return GetRegistryREG_SZ(GetDebugRefreshableRegistryKey(service), name, value);
}
bool GetDebugNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetDebugNonRefreshableRegistryKey(service), name, value);
}
bool GetDebugNonRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value) {
    return GetRegistryREG_SZW(GetDebugNonRefreshableRegistryKey(service), name, value);
}
bool GetDebugLoggingRegistryREG_SZ(const std::string& service, const char* name, std::string* value) {
    return GetRegistryREG_SZ(GetDebugLoggingRegistryKey(service), name, value);
}
bool GetSpotlightRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetSpotlightRefreshableRegistryKey(service), name, value);
}
bool GetPrintRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetPrintRefreshableRegistryKey(service), name, value);
}
// `root` is only handed on to the function that opens the key; the value is read in the same way
// whichever root is used.
bool GetPrintRefreshableRegistryREG_SZ(const std::string& service, const char* name, std::string* value, HKEY root) {
    return GetRegistryREG_SZ(GetPrintRefreshableRegistryKey(service, root), name, value);
}
bool GetPrintNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value, HKEY root) {
    return GetRegistryREG_DWORD(GetPrintNonRefreshableRegistryKey(service, root), name, value);
}
bool GetFilenamePolicyRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetFilenamePolicyRegistryKey(service), name, value);
}
bool GetFilenamePolicyRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value) {
    return GetRegistryREG_SZW(GetFilenamePolicyRegistryKey(service), name, value);
}
bool GetDirectoryServicesRegistryREG_SZ(const std::string& service, const char* name, std::string* value) {
    return GetRegistryREG_SZ(GetDirectoryServicesRegistryKey(service), name, value);
}
bool GetDFSTargetsRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetDFSTargetsRegistryKey(service), name, value);
}
bool GetHTTPDiscoverySettingsRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetHTTPDiscoverySettingsRegistryKey(service), name, value);
}
bool GetHTTPDiscoverySettingsRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value) {
    return GetRegistryREG_SZW(GetHTTPDiscoverySettingsRegistryKey(service), name, value);
}
// The name is wide but the value is a number, so a stored value shorter than 8 bytes is
// zero-extended as in GetRegistryREG_QWORDW.
bool GetChangeJournalRegistryREG_QWORDW(const std::string& service, const char16_t* name, UINT64* value) {
    return GetRegistryREG_QWORDW(GetChangeJournalRegistryKey(service), name, value);
}
bool GetQVNTIDRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetQVNTIDRegistryKey(service), name, value);
}
bool GetQVNTIDRegistryREG_QWORD(const std::string& service, const char* name, UINT64* value) {
    return GetRegistryREG_QWORD(GetQVNTIDRegistryKey(service), name, value);
}
bool GetQVNSecurityRegistryREG_QWORD(const std::string& service, const char* name, UINT64* value) {
    return GetRegistryREG_QWORD(GetQVNSecurityRegistryKey(service), name, value);
}
bool GetPerformanceRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetPerformanceRegistryKey(service), name, value);
}
bool GetPerformanceRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value) {
    return GetRegistryREG_SZW(GetPerformanceRegistryKey(service), name, value);
}
// The ThreeOh readers take no service name, so callers cannot use them to ask for one particular
// service's value.
bool GetThreeOhParametersRegistryREG_DWORD(const char* name, DWORD* value) {
    return GetRegistryREG_DWORD(GetThreeOhParametersRegistryKey(), name, value);
}
bool GetThreeOhParametersRegistryREG_SZ(const char* name, std::string* value) {
    return GetRegistryREG_SZ(GetThreeOhParametersRegistryKey(), name, value);
}
bool GetThreeOhParametersRegistryREG_SZW(const char16_t* name, WString* value) {
    return GetRegistryREG_SZW(GetThreeOhParametersRegistryKey(), name, value);
}
// Reads the same key as GetServicesRegistryREG_SZ, but through the UTF-16 query with conversion to
// UTF-8, and it reports a failed read, which the other does not.
bool GetServicesRegistryREG_SZViaW(const std::string& service, const char* name, std::string* value) {
    return GetRegistryREG_SZViaW(GetServicesRegistryKey(service), name, value);
}

// The key is created if needed, then written and closed inside the lambda. No cache entry is
// updated or removed here: the write changes the store's stamp, and that alone makes the cached
// copies of GetRefreshableRegistryREG_DWORD outdated in each thread.
bool SetRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Error,
        "****  SetRefreshableRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n", service.c_str(),
        name, static_cast<LONG>(value));
}

// The accessor's own line is only a warning, though the platform error below it has already been
// logged at ERROR by SetRegistryREG_SZ. Both lines contain the value's text.
bool SetRefreshableRegistryREG_SZ(const std::string& service, const char* name, const std::string& value) {
    return WriteThroughKey(
        CreateRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZ(key, name, value); },
        eDebugLevel_Warn, "****  SetRefreshableRegistryREG_SZ() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), name, value.c_str());
}

// The name and value are converted to UTF-8 for the log line at each call, even if the write
// succeeds, since they are arguments of WriteThroughKey.
bool SetRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, const WString& value) {
    return WriteThroughKey(
        CreateRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZW(key, name, value); },
        eDebugLevel_Warn,
        "****  SetRefreshableRegistryREG_SZW() FAILED..., service '%s', value name '%s', value '%s'\n", service.c_str(),
        Narrow(name).c_str(), Utf16ToUtf8(value).c_str());
}

// A true result means that the value is stored, not that a running service has taken it over;
// nothing here notifies a reader.
bool SetNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateNonRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Error,
        "****  SetNonRefreshableRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n",
        service.c_str(), name, static_cast<LONG>(value));
}

bool SetNonRefreshableRegistryREG_SZ(const std::string& service, const char* name, const std::string& value) {
    return WriteThroughKey(
        CreateNonRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZ(key, name, value); },
        eDebugLevel_Warn,
        "****  SetNonRefreshableRegistryREG_SZ() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), name, value.c_str());
}

bool SetDebugRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateDebugRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Error,
        "****  SetDebugRefreshableRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n",
        service.c_str(), name, static_cast<LONG>(value));
}

bool SetDebugRefreshableRegistryREG_SZ(const std::string& service, const char* name, const std::string& value) {
    return WriteThroughKey(
        CreateDebugRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZ(key, name, value); },
        eDebugLevel_Warn,
        "****  SetDebugRefreshableRegistryREG_SZ() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), name, value.c_str());
}

bool SetDebugNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateDebugNonRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Error,
        "****  SetDebugNonRefreshableRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n",
        service.c_str(), name, static_cast<LONG>(value));
}

bool SetDebugNonRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, const WString& value) {
    return WriteThroughKey(
        CreateDebugNonRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZW(key, name, value); },
        eDebugLevel_Warn,
        "****  SetDebugNonRefreshableRegistryREG_SZW() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), Narrow(name).c_str(), Utf16ToUtf8(value).c_str());
}

// Writes the value that GetDebugLoggingRegistryREG_SZ reads. The reader accepts at most 1023 bytes
// with the terminator, so text of more than 1022 bytes can be stored here but not read back
// through it.
bool SetDebugLoggingRegistryREG_SZ(const std::string& service, const char* name, const std::string& value) {
    return WriteThroughKey(
        CreateDebugLoggingRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZ(key, name, value); },
        eDebugLevel_Warn,
        "****  SetDebugLoggingRegistryREG_SZ() FAILED..., service '%s', value name '%s', value '%s'\n", service.c_str(),
        name, value.c_str());
}

bool SetSpotlightRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateSpotlightRefreshableRegistryKey(service),
        [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); }, eDebugLevel_Error,
        "****  SetSpotlightRefreshableRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n",
        service.c_str(), name, static_cast<LONG>(value));
}

bool SetPrintRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreatePrintRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Error,
        "****  SetPrintRefreshableRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n",
        service.c_str(), name, static_cast<LONG>(value));
}

bool SetPrintRefreshableRegistryREG_SZ(const std::string& service, const char* name, const std::string& value) {
    return WriteThroughKey(
        CreatePrintRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZ(key, name, value); },
        eDebugLevel_Warn,
        "****  SetPrintRefreshableRegistryREG_SZ() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), name, value.c_str());
}

bool SetPrintRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, const WString& value) {
    return WriteThroughKey(
        CreatePrintRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZW(key, name, value); },
        eDebugLevel_Warn,
        "****  SetPrintRefreshableRegistryREG_SZW() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), Narrow(name).c_str(), Utf16ToUtf8(value).c_str());
}

bool SetPrintNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreatePrintNonRefreshableRegistryKey(service), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Error,
        "****  SetPrintNonRefreshableRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n",
        service.c_str(), name, static_cast<LONG>(value));
}

bool SetFilenamePolicyRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateFilenamePolicyRegistryKey(service), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Error,
        "****  SetFilenamePolicyRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n",
        service.c_str(), name, static_cast<LONG>(value));
}

// Takes a wide name and value and writes through SetRegistryREG_SZW, although its own name lacks
// the W; GetFilenamePolicyRegistryREG_SZW is the matching reader.
bool SetFilenamePolicyRegistryREG_SZ(const std::string& service, const char16_t* name, const WString& value) {
    return WriteThroughKey(
        CreateFilenamePolicyRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZW(key, name, value); },
        eDebugLevel_Warn,
        "****  SetFilenamePolicyRegistryREG_SZ() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), Narrow(name).c_str(), Utf16ToUtf8(value).c_str());
}

bool SetDirectoryServicesRegistryREG_SZ(const std::string& service, const char* name, const std::string& value) {
    return WriteThroughKey(
        CreateDirectoryServicesRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZ(key, name, value); },
        eDebugLevel_Warn,
        "****  SetDirectoryServicesRegistryREG_SZ() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), name, value.c_str());
}

// `size` is the exact number of bytes to store. The bytes are not logged on failure, and the
// accessor's line names the value but not the service.
bool SetDirectoryServicesRegistryREG_BINARY(const std::string& service, const char* name, const BYTE* data,
                                            DWORD size) {
    return WriteThroughKey(
        CreateDirectoryServicesRegistryKey(service),
        [&](HKEY key) { return SetRegistryREG_BINARY(key, name, data, size); }, eDebugLevel_Warn,
        "****  SetDirectoryServicesRegistryREG_BINARY() FAILED..., value name '%s'\n", name);
}

// Reports its own failure as a warning, where the other DWORD setters here use ERROR; the platform
// error is still logged at ERROR by SetRegistryREG_DWORD.
bool SetDFSTargetsRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateDFSTargetsRegistryKey(service), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Warn, "****  SetDFSTargetsRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n",
        service.c_str(), name, static_cast<LONG>(value));
}

bool SetHTTPDiscoverySettingsRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateHTTPDiscoverySettingsRegistryKey(service),
        [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); }, eDebugLevel_Error,
        "****  SetHTTPDiscoverySettingsRegistryREG_DWORD() FAILED..., service '%s', value name '%s', value %d\n",
        service.c_str(), name, static_cast<LONG>(value));
}

bool SetHTTPDiscoverySettingsRegistryREG_SZW(const std::string& service, const char16_t* name, const WString& value) {
    return WriteThroughKey(
        CreateHTTPDiscoverySettingsRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZW(key, name, value); },
        eDebugLevel_Warn,
        "****  SetHTTPDiscoverySettingsRegistryREG_SZW() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), Narrow(name).c_str(), Utf16ToUtf8(value).c_str());
}

// Logs the value as an unsigned 64-bit number, so large positions are shown in full and not as
// negative numbers.
bool SetChangeJournalRegistryREG_QWORDW(const std::string& service, const char16_t* name, UINT64 value) {
    return WriteThroughKey(
        CreateChangeJournalRegistryKey(service), [&](HKEY key) { return SetRegistryREG_QWORDW(key, name, value); },
        eDebugLevel_Error,
        "****  SetChangeJournalRegistryREG_QWORDW() FAILED..., service '%s', value name '%s', value %llu\n",
        service.c_str(), Narrow(name).c_str(), static_cast<unsigned long long>(value));
}

// The accessor's line prints the value unsigned and omits the value name. For 0xFFFFFFFF it shows
// 4294967295, while the line from SetRegistryREG_DWORD before it shows -1 along with the name.
bool SetQVNTIDRegistryREG_DWORD(const std::string& service, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateQVNTIDRegistryKey(service), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Error, "****  SetQVNTIDRegistryREG_DWORD() FAILED..., service '%s', value %u\n", service.c_str(),
        value);
}

bool SetQVNTIDRegistryREG_QWORD(const std::string& service, const char* name, UINT64 value) {
    return WriteThroughKey(
        CreateQVNTIDRegistryKey(service), [&](HKEY key) { return SetRegistryREG_QWORD(key, name, value); },
        eDebugLevel_Error, "****  SetQVNTIDRegistryREG_QWORD() FAILED..., service '%s', value %llu\n", service.c_str(),
        static_cast<unsigned long long>(value));
}

bool SetQVNTIDRegistryREG_SZ(const std::string& service, const char* name, const std::string& value) {
    return WriteThroughKey(
        CreateQVNTIDRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZ(key, name, value); },
        eDebugLevel_Warn, "****  SetQVNTIDRegistryREG_SZ() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), name, value.c_str());
}

// The number itself appears in both failure lines; the binary setter of the same key logs no
// content.
bool SetQVNSecurityRegistryREG_QWORD(const std::string& service, const char* name, UINT64 value) {
    return WriteThroughKey(
        CreateQVNSecurityRegistryKey(service), [&](HKEY key) { return SetRegistryREG_QWORD(key, name, value); },
        eDebugLevel_Error, "****  SetQVNSecurityRegistryREG_QWORD() FAILED..., service '%s', value %llu\n",
        service.c_str(), static_cast<unsigned long long>(value));
}

// The accessor's line gives only the service, at ERROR; the value's name is found in the line that
// SetRegistryREG_BINARY writes before it. Neither contains the data.
bool SetQVNSecurityRegistryREG_BINARY(const std::string& service, const char* name, const BYTE* data, DWORD size) {
    return WriteThroughKey(
        CreateQVNSecurityRegistryKey(service), [&](HKEY key) { return SetRegistryREG_BINARY(key, name, data, size); },
        eDebugLevel_Error, "****  SetQVNSecurityRegistryREG_BINARY() FAILED..., service '%s'\n", service.c_str());
}

// Wide despite the missing W in its name: it stores through SetRegistryREG_SZW, and
// GetPerformanceRegistryREG_SZW reads the value back.
bool SetPerformanceRegistryREG_SZ(const std::string& service, const char16_t* name, const WString& value) {
    return WriteThroughKey(
        CreatePerformanceRegistryKey(service), [&](HKEY key) { return SetRegistryREG_SZW(key, name, value); },
        eDebugLevel_Warn, "****  SetPerformanceRegistryREG_SZ() FAILED..., service '%s', value name '%s', value '%s'\n",
        service.c_str(), Narrow(name).c_str(), Utf16ToUtf8(value).c_str());
}

// The key is chosen by event source and not by service name, so callers must pass the name under
// which the events are registered.
bool SetServiceEventLogRegistryREG_DWORD(const std::string& eventSource, const char* name, DWORD value) {
    return WriteThroughKey(
        CreateServiceEventLogRegistryKey(eventSource), [&](HKEY key) { return SetRegistryREG_DWORD(key, name, value); },
        eDebugLevel_Error,
        "****  SetServiceEventLogRegistryREG_DWORD() FAILED..., event log event source '%s', value name '%s', value "
        "%d\n",
        eventSource.c_str(), name, static_cast<LONG>(value));
}

bool SetServiceEventLogRegistryREG_SZ(const std::string& eventSource, const char* name, const std::string& value) {
    return WriteThroughKey(
        CreateServiceEventLogRegistryKey(eventSource), [&](HKEY key) { return SetRegistryREG_SZ(key, name, value); },
        eDebugLevel_Warn,
        "****  SetServiceEventLogRegistryREG_SZ() FAILED..., event log event source '%s', value name '%s', value "
        "'%s'\n",
        eventSource.c_str(), name, value.c_str());
}

// Takes a root in place of a service name and passes it to the function that creates the key.
bool SetSoftwareLocationRegistryREG_SZ(const char* name, const std::string& value, HKEY root) {
    return WriteThroughKey(
        CreateSoftwareLocationRegistryKey(root), [&](HKEY key) { return SetRegistryREG_SZ(key, name, value); },
        eDebugLevel_Warn, "****  SetSoftwareLocationRegistryREG_SZ() FAILED..., value name '%s', value '%s'\n", name,
        value.c_str());
}

// The result is true whether or not the value could be read. On failure `*value` keeps its
// previous content, so a caller has to preset it and compare afterwards, or use
// GetServicesRegistryREG_SZViaW, which reports the failure.
bool GetServicesRegistryREG_SZ(const std::string& service, const char* name, std::string* value) {
    GetRegistryREG_SZ(GetServicesRegistryKey(service), name, value);
    return true;
}

// Like GetServicesRegistryREG_SZ, it answers true even when nothing was read; only the content of
// `*value` can tell the caller.
bool GetNLSCodePageRegistryREG_SZ(const char* name, std::string* value, HKEY root) {
    GetRegistryREG_SZ(GetNLSCodePageKey(root), name, value);
    return true;
}

// Answers the number of bytes read. A missing key, a missing value and a value larger than
// `capacity` are answered as 0, the same as an existing value of zero length. A 40-byte value with
// a capacity of 32 gives 0 and not 32.
DWORD GetDirectoryServicesRegistryREG_BINARY(const std::string& service, const char* name, BYTE* buffer,
                                             DWORD capacity) {
    DWORD size = capacity;
    return GetRegistryREG_BINARY(GetDirectoryServicesRegistryKey(service), name, buffer, &size) ? size : 0;
}

// Follows the same rule as the directory services form: 0 covers failure, lack of room and an
// empty value alike, and `buffer` should be used only up to the returned count.
DWORD GetQVNSecurityRegistryREG_BINARY(const std::string& service, const char* name, BYTE* buffer, DWORD capacity) {
    DWORD size = capacity;
    return GetRegistryREG_BINARY(GetQVNSecurityRegistryKey(service), name, buffer, &size) ? size : 0;
}

// ---- per-key removers ----

bool RemoveNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name) {
    // Uses the creating opener, so asking to remove a value can create an empty key if there was
    // none.
    HKEY key = CreateNonRefreshableRegistryKey(service);
    if (key == nullptr) {
        return false;
    }
    // The shared helper deletes by name, so its REG_SZ does not matter for a DWORD value. It also
    // closes the key on both outcomes, which is why no path after this closes it.
    if (RemoveRegistryREG_SZ(key, name)) {
        return true;
    }
    // Reached also when the value did not exist, so a caller that only wants it gone may treat
    // false as harmless. The ERROR line with the platform's code has been written before this
    // warning.
    LogAccessorFailure(eDebugLevel_Warn,
                       "****  RemoveNonRefreshableRegistryREG_DWORD(), for service '%s', failed to remove valueName "
                       "'%s'\n",
                       service.c_str(), name);
    return false;
}

// Follows RemoveNonRefreshableRegistryREG_DWORD: no key means a silent false, and a failed removal
// gives an ERROR line from the helper and then a warning naming the service.
bool RemoveVolumesRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name) {
    HKEY key = CreateVolumesRegistryKey(service);
    if (key == nullptr) {
        return false;
    }
    // The key now belongs to the helper, which closes it even if the removal fails; it must not be
    // used again below.
    if (RemoveRegistryREG_MULTI_SZW(key, name)) {
        return true;
    }
    LogAccessorFailure(
        eDebugLevel_Warn,
        "****  RemoveVolumesRegistryREG_MULTI_SZW(), for service '%s', failed to remove valueName '%s'\n",
        service.c_str(), Narrow(name).c_str());
    return false;
}

// The variant without a service name; its warning can therefore name only the value. Otherwise the
// order is the same: create or open the key, remove and close in the helper, then log.
bool RemoveThreeOhVolumesRegistryREG_MULTI_SZW(const char16_t* name) {
    HKEY key = CreateThreeOhVolumesRegistryKey();
    if (key == nullptr) {
        return false;
    }
    if (RemoveRegistryREG_MULTI_SZW(key, name)) {
        return true;
    }
    // The level is passed explicitly because LogAccessorFailure both filters by it and picks the
    // entry point from it; Narrow turns the wide name into UTF-8 for the "%s".
    LogAccessorFailure(eDebugLevel_Warn,
                       "****  RemoveThreeOhVolumesRegistryREG_MULTI_SZW(), failed to remove valueName '%s'\n",
                       Narrow(name).c_str());
    return false;
}
