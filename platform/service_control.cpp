// Reading service records out of the registry store, and the seam through
// which the service-control back end reports current states.
#include "platform/service_control.h"

#include "platform/registry.h"
#include "platform/win_errors.h"

#include <atomic>
#include <cstring>
#include <vector>

// Turns the registry keys below the Services key into service records and status lists.
// Enumeration walks the subkeys and passes each name to the record reader, which opens that key
// again by its full path; a record that passes the type mask then gets its state from the
// installed state query. Nothing is cached here, so each call reads the registry afresh. A missing
// database counts as an empty one, while other registry errors on opening it go back to the
// caller.
const char* const kServiceDatabaseKeyPath = "SYSTEM\\CurrentControlSet\\Services";

namespace {


// A string value (REG_SZ, REG_EXPAND_SZ, or the first entry of a
// REG_MULTI_SZ) without its terminator; false when missing or not text.
bool ReadText(HKEY key, const char16_t* name, WString* value) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) {
        return false;
    }
    // The two spare bytes keep the buffer non-empty for a zero-length value, while size still
    // holds the length the first call measured.
    std::vector<BYTE> data(size + 2, 0);
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
        return false;
    }
    // Whole UTF-16 units only: 7 bytes give 3 units and the odd byte is dropped.
    const std::size_t units = size / 2;
    WString text(units, u'\0');
    std::memcpy(text.data(), data.data(), units * 2);
    // Stored text may or may not carry its terminator. Cutting at the first NUL handles both, and
    // text without one is kept whole.
    const std::size_t end = text.find(u'\0');
    if (end != WString::npos) {
        text.resize(end);
    }
    *value = text;
    return true;
}

// On failure the target keeps its old value, which lets callers preset a default.
bool ReadDword(HKEY key, const char16_t* name, DWORD* value) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data) {
        return false;
    }
    *value = data;
    return true;
}

// Opens the Services key; a store without one is an empty database.
LONG OpenDatabaseKey(HKEY* key) {
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceDatabaseKeyPath, 0, KEY_READ, key);
}

}  // namespace

DWORD OpenServiceDatabase(const char* machine) {
    HKEY root = nullptr;
    // The connection serves as the check of the machine name; the database itself is opened under
    // the local HKEY_LOCAL_MACHINE.
    const LONG connect = RegConnectRegistryA(machine, HKEY_LOCAL_MACHINE, &root);
    if (connect != ERROR_SUCCESS) {
        return static_cast<DWORD>(connect);
    }
    HKEY key = nullptr;
    const LONG open = OpenDatabaseKey(&key);
    if (open == ERROR_SUCCESS) {
        RegCloseKey(key);
        return ERROR_SUCCESS;
    }
    return open == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : static_cast<DWORD>(open);
}

// Entries are appended to what the list already holds, and those added before a failing
// enumeration step stay in it.
DWORD EnumerateServices(DWORD typeMask, std::vector<ServiceStatusEntry>* entries) {
    HKEY database = nullptr;
    const LONG open = OpenDatabaseKey(&database);
    if (open != ERROR_SUCCESS) {
        return open == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : static_cast<DWORD>(open);
    }
    for (DWORD index = 0;; ++index) {
        char name[kRegistryMaxKeyNameLength + 1] = {};
        // Reset on every pass, because the call replaces the buffer size with the length of the
        // name it returned.
        DWORD nameSize = sizeof name;
        const LONG next = RegEnumKeyExA(database, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (next == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
            break;
        }
        if (next != ERROR_SUCCESS) {
            RegCloseKey(database);
            return static_cast<DWORD>(next);
        }
        ServiceRecord record;
        // A key without "Type" fails to read and is skipped instead of ending the listing. For the
        // mask 0x10, a type of 0x110 is kept (0x110 & 0x10 = 0x10) and a type of 0x1 is passed
        // over.
        if (ReadServiceRecord(name, &record) != ERROR_SUCCESS || (record.mServiceType & typeMask) == 0) {
            continue;
        }
        ServiceStatusEntry entry;
        entry.mServiceName = record.mServiceName;
        entry.mDisplayName = record.mDisplayName;
        entry.mServiceType = record.mServiceType;
        entry.mCurrentState = QueryServiceCurrentState(record.mServiceName);
        entries->push_back(entry);
    }
    RegCloseKey(database);
    return ERROR_SUCCESS;
}

DWORD ReadServiceRecord(const std::string& serviceName, ServiceRecord* record) {
    // A backslash would let the name reach a key nested below a service, and an empty name does
    // not select any record.
    if (serviceName.empty() || serviceName.find('\\') != std::string::npos) {
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    HKEY key = nullptr;
    const std::string path = std::string(kServiceDatabaseKeyPath) + "\\" + serviceName;
    const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (open != ERROR_SUCCESS) {
        return open == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SERVICE_DOES_NOT_EXIST
                                                                : static_cast<DWORD>(open);
    }
    // Filled locally and copied out at the end, so the caller's record is unchanged when an error
    // is returned.
    ServiceRecord result;
    result.mServiceName = serviceName;
    if (!ReadDword(key, u"Type", &result.mServiceType)) {
        RegCloseKey(key);
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    // The results of the optional reads are ignored on purpose: a missing "Start" leaves
    // SERVICE_DEMAND_START, and missing texts stay empty.
    ReadDword(key, u"Start", &result.mStartType);
    ReadText(key, u"ImagePath", &result.mImagePath);
    if (!ReadText(key, u"DisplayName", &result.mDisplayName) || result.mDisplayName.empty()) {
        result.mDisplayName = Utf8ToUtf16(serviceName);
    }
    ReadText(key, u"Description", &result.mDescription);
    ReadText(key, u"ObjectName", &result.mObjectName);
    RegCloseKey(key);
    *record = result;
    return ERROR_SUCCESS;
}

DWORD ServiceStateQuery::QueryState(const std::string&) { return SERVICE_STOPPED; }

ServiceStateQuery& ServiceStateQuery::Default() {
    static auto* sDefault = new ServiceStateQuery();  // lives until the process ends
    return *sDefault;
}

DWORD QueryServiceCurrentState(const std::string& serviceName) {
    return Installed<ServiceStateQuery>::Get().QueryState(serviceName);
}
