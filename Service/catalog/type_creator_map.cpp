// The extension to type/creator map over the service's registry keys.
#include "Service/catalog/type_creator_map.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Common/StRegValue.h"
#include "Common/log_entry_points.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// Finds the type and creator codes for an extension in two registry steps: the extension's value
// names an entry number, and the value of that number holds the codes. TypeCreatorMap::Init has to
// run first; it sets the default codes and the paths of the two keys. An empty path afterwards
// means the key is unavailable, so that lookups find no mapping and edits answer
// ERROR_INVALID_HANDLE. Edits hold mEditLock from their check to their write, and the direct
// registry calls here run under GetRegistryLock, taken second. The free functions work on one map
// shared by the process, beside this flag.
std::atomic<bool> sServerUsesDefaultTypeCreator{false};

// The lock is held until the function returns, so the close does not overlap registry work by
// other holders of that lock.
void CloseKey(HKEY key) {
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    RegCloseKey(key);
}

// The path of a key of the service that Create... could create or open;
// empty when it could not.
std::string PrepareKey(const std::string& service, HKEY (*create)(const std::string&),
                       bool (*path)(const std::string&, std::string*)) {
    std::string keyPath;
    // The path is settled first: without one, no key is created.
    if (!path(service, &keyPath)) {
        return std::string();
    }
    HKEY key = create(service);
    if (key == nullptr) {
        return std::string();
    }
    // The key only has to exist; later calls open it again by its path or by the service's name.
    CloseKey(key);
    return keyPath;
}

// DefaultFileType or DefaultFileCreator, when it holds exactly four characters.
void ReadDefaultCode(const std::string& parametersPath, const char* valueName, const char* what, DWORD* code) {
    HKEY key = nullptr;
    CreateRegistryKey(parametersPath, &key);
    std::string text;
    // A value that is not there leaves the built-in default without a warning.
    if (!GetRegistryREG_SZ(key, valueName, &text)) {
        return;
    }
    DWORD value = 0;
    // TypeCreatorCodeFromRegistryText alone would accept a shorter text and pad it with NUL bytes;
    // the size test makes "abc" a refused default here, although a map entry may hold it.
    if (Utf8ToUtf16(text).size() != 4 || !TypeCreatorCodeFromRegistryText(text, &value)) {
        QVLOG(MacFile, Warn, "%s '%s' is not a four-character code, default file %s not changed.\n", valueName,
              text.c_str(), what);
        return;
    }
    *code = value;
    QVLOG(MacFile, Info, "User configuration: default file %s is '%4s'.\n", what, text.c_str());
}

// The entries of a multi-string in memory form (the enumeration's form).
std::vector<std::string> SplitMultiString(const WString& multi) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    // An empty entry ends the list. With A, NUL, B, NUL, NUL the entries start at 0 and 2, and the
    // NUL at index 4 stops the loop.
    while (start < multi.size() && multi[start] != u'\0') {
        std::size_t end = multi.find(u'\0', start);
        // A last entry without its NUL runs to the end of the text; `start` then passes the size
        // and the loop ends.
        if (end == WString::npos) {
            end = multi.size();
        }
        entries.push_back(Utf16ToUtf8(WStringView(multi).substr(start, end - start)));
        start = end + 1;
    }
    return entries;
}

// The names of every value of a key, whatever their type.
DWORD ListValueNames(const std::string& keyPath, std::vector<std::string>* names) {
    // Held over the whole enumeration, because indexes can shift when values are added or removed
    // between two calls.
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    HKEY key = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (result != ERROR_SUCCESS) {
        return static_cast<DWORD>(result);
    }
    DWORD maxNameLength = 0;
    result = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxNameLength,
                              nullptr, nullptr, nullptr);
    // The reported length leaves out the NUL that RegEnumValueA also writes, hence one more. If
    // the query failed, the loop below does not run and its error is returned.
    std::vector<char> name(maxNameLength + 1);
    for (DWORD index = 0; result == ERROR_SUCCESS; ++index) {
        // Set anew each time, since the call takes the buffer's size here and replaces it with the
        // length of the name.
        DWORD nameSize = static_cast<DWORD>(name.size());
        result = RegEnumValueA(key, index, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_SUCCESS) {
            names->emplace_back(name.data(), nameSize);
        }
    }
    RegCloseKey(key);
    // The loop ends only on a result other than success, and running out of values is the normal
    // one. After any other error `names` may hold part of the list, so callers must look at the
    // result.
    return result == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : static_cast<DWORD>(result);
}

// An empty name would mean the key's unnamed default value, and a NUL would cut the name short
// when it is passed as a C string.
bool IsValidExtension(std::string_view extension) {
    return !extension.empty() && extension.find('\0') == std::string_view::npos;
}

using OpenServiceKey = HKEY (*)(const std::string& service);

// The values below one of the service's keys; false when the map has no
// such key or it does not open.
bool ReadKeyValues(const std::string& keyPath, OpenServiceKey open, const std::string& service,
                   std::vector<std::unique_ptr<RegistryKeyValueW>>* values) {
    // An empty path is Init's sign that the key could not be prepared; the open is then not tried.
    if (keyPath.empty()) {
        return false;
    }
    HKEY key = open(service);
    if (key == nullptr) {
        return false;
    }
    EnumerateRegistryKeyValuesW(key, values);
    return true;
}

}  // namespace

// This governs LookupTypeCreatorForFile alone; GetTypeCreatorForExtension gives the defaults
// whatever is set here.
void SetTypeCreatorMapUsesDefaults(bool useDefaults) { sServerUsesDefaultTypeCreator = useDefaults; }
bool GetServerUsesDefaultTypeCreator() { return sServerUsesDefaultTypeCreator.load(); }

// True on every path: a key that cannot be prepared shows only as an empty path. It takes no lock,
// so it should finish before other threads use the map. Everything is reset first, so that a
// second call keeps nothing of the former service.
bool TypeCreatorMap::Init(const std::string& serviceName) {
    mServiceName = serviceName;
    mDefaultType = kDefaultFileType;
    mDefaultCreator = kDefaultFileCreator;
    mExtensionsKeyPath.clear();
    mTypeCreatorsKeyPath.clear();
    // Without a service name the registry is not touched: the map has the built-in defaults and no
    // keys.
    if (serviceName.empty()) {
        return true;
    }
    std::string parametersPath;
    if (GetParametersRegistryKeyPath(serviceName, &parametersPath)) {
        ReadDefaultCode(parametersPath, "DefaultFileType", "type", &mDefaultType);
        ReadDefaultCode(parametersPath, "DefaultFileCreator", "creator", &mDefaultCreator);
    }
    // The keys are prepared independently, so one path may be set while the other is empty; each
    // method tests the ones it needs.
    mExtensionsKeyPath = PrepareKey(serviceName, &CreateExtensionsRegistryKey, &GetExtensionsRegistryKeyPath);
    mTypeCreatorsKeyPath = PrepareKey(serviceName, &CreateTypeCreatorRegistryKey, &GetTypeCreatorRegistryKeyPath);
    return true;
}

// Answers ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or, for any other outcome, ERROR_REGISTRY_IO_FAILED,
// so that callers can pass it on as their own result.
DWORD TypeCreatorMap::CheckValueExists(const std::string& keyPath, const std::string& name) {
    LONG result;
    {
        // The block ends the lock before anything is logged.
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        HKEY key = nullptr;
        // A key that is gone gives ERROR_FILE_NOT_FOUND too, and so counts as a missing value.
        result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
        if (result == ERROR_SUCCESS) {
            DWORD size = 0;
            // With no data buffer the call only reports the size, which is enough to learn whether
            // the value exists; its type is not checked.
            result = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &size);
            RegCloseKey(key);
        }
    }
    if (result == ERROR_SUCCESS || result == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        return static_cast<DWORD>(result);
    }
    QVLOG(MacFile, Warn, "could not tell whether '%s' exists in '%s' (%d)\n", name.c_str(), keyPath.c_str(), result);
    return ERROR_REGISTRY_IO_FAILED;
}

// For example, "txt" may hold "ID=7"; the value "7" of the other key then supplies the codes. Both
// keys are needed, and a failure at either step is logged and gives false with `entry` unchanged.
bool TypeCreatorMap::ReadMappedEntry(const std::string& extension, TypeCreatorEntry* entry) const {
    if (mExtensionsKeyPath.empty() || mTypeCreatorsKeyPath.empty()) {
        return false;
    }
    std::vector<std::string> lines;
    if (!GetRegistryREG_MULTI_SZ(mExtensionsKeyPath, extension.c_str(), nullptr, &lines)) {
        QVLOG(MacFile, Info, "\t\tlookup of '%s' failed (%d)\n", extension.c_str(),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        return false;
    }
    LONG number = 0;
    std::string problem;
    if (!ParseExtensionValue(lines, &number, &problem)) {
        QVLOG(MacFile, Warn, "\t\textension mapping '%s' refused: %s\n", extension.c_str(), problem.c_str());
        return false;
    }
    // The number is written out afresh, so "ID=007" leads to the value named "7".
    const std::string name = FormatTypeCreatorEntryNumber(number);
    // The vector is used again, and no line of the extension's value may be taken for one of the
    // entry's.
    lines.clear();
    if (!GetRegistryREG_MULTI_SZ(mTypeCreatorsKeyPath, name.c_str(), nullptr, &lines)) {
        QVLOG(MacFile, Info, "\t\tlookup of '%s' failed (%d)\n", name.c_str(), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        return false;
    }
    // A missing Comment does not matter here, so an entry that EnumTypeCreators leaves out can
    // still supply its codes.
    if (!ParseTypeCreatorValue(lines, entry, &problem)) {
        QVLOG(MacFile, Warn, "\t\ttype/creator entry '%s' refused: %s\n", name.c_str(), problem.c_str());
        return false;
    }
    // ParseTypeCreatorValue does not set the number.
    entry->mNumber = number;
    return true;
}

// True only for a mapped extension. On false the codes are the defaults if the server uses them,
// and otherwise are left as they were, so callers should set them beforehand.
bool TypeCreatorMap::LookupTypeCreatorForFile(WStringView fileName, DWORD* type, DWORD* creator) const {
    QVLOG(MacFile, Debug, "\tlooking up extension mapping for '%s'\n", Utf16ToUtf8(fileName).c_str());
    const WString extension = GetFileNameExtension(fileName);
    TypeCreatorEntry entry;
    if (!extension.empty() && ReadMappedEntry(Utf16ToUtf8(extension), &entry)) {
        *type = entry.mType;
        *creator = entry.mCreator;
        return true;
    }
    if (GetServerUsesDefaultTypeCreator()) {
        *type = mDefaultType;
        *creator = mDefaultCreator;
    }
    return false;
}

// Unlike LookupTypeCreatorForFile, this writes both codes in every case and does not ask whether
// the server uses defaults; the return value tells a mapping from a default.
bool TypeCreatorMap::GetTypeCreatorForExtension(std::string_view extension, DWORD* type, DWORD* creator) const {
    TypeCreatorEntry entry;
    if (IsValidExtension(extension) && ReadMappedEntry(std::string(extension), &entry)) {
        *type = entry.mType;
        *creator = entry.mCreator;
        return true;
    }
    *type = mDefaultType;
    *creator = mDefaultCreator;
    return false;
}

// False only when the key is unavailable. A value that cannot be listed is logged and skipped, and
// the rest still follow.
bool TypeCreatorMap::EnumTypeCreators(std::vector<TypeCreatorEntry>* entries) const {
    std::vector<std::unique_ptr<RegistryKeyValueW>> values;
    if (!ReadKeyValues(mTypeCreatorsKeyPath, &GetTypeCreatorRegistryKey, mServiceName, &values)) {
        return false;
    }
    for (const auto& value : values) {
        const std::string name = Utf16ToUtf8(value->mName);
        TypeCreatorEntry entry;
        // Stays empty for a good value. Each of the three refusals fills it: a name that is no
        // number, a value that does not parse, and one that parses but has no Comment.
        std::string problem;
        if (!ParseTypeCreatorEntryNumber(name, &entry.mNumber)) {
            problem = "its name is not an entry number";
        } else if (ParseTypeCreatorValue(SplitMultiString(value->mValue), &entry, &problem) && !entry.mHasComment) {
            problem = "no Comment entry";
        }
        if (!problem.empty()) {
            QVLOG(MacFile, Warn, "type/creator entry '%s' not listed: %s\n", name.c_str(), problem.c_str());
            continue;
        }
        entries->push_back(std::move(entry));
    }
    return true;
}

// Only names are collected, without reading what they hold, so an extension whose entry no longer
// exists is listed as well.
bool TypeCreatorMap::EnumExtensions(std::vector<std::string>* extensions) const {
    std::vector<std::unique_ptr<RegistryKeyValueW>> values;
    if (!ReadKeyValues(mExtensionsKeyPath, &GetExtensionsRegistryKey, mServiceName, &values)) {
        return false;
    }
    for (const auto& value : values) {
        extensions->push_back(Utf16ToUtf8(value->mName));
    }
    return true;
}

DWORD TypeCreatorMap::AddTypeCreator(DWORD type, DWORD creator, std::string_view comment, LONG* number) {
    // Held from the listing to the write; otherwise two callers could find the same number free
    // and the second would overwrite the first's entry.
    StCriticalSection lock(&mEditLock, __FILE__, __LINE__);
    if (mTypeCreatorsKeyPath.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    std::vector<std::string> names;
    const DWORD listed = ListValueNames(mTypeCreatorsKeyPath, &names);
    if (listed != ERROR_SUCCESS) {
        QVLOG(MacFile, Warn, "could not list the type/creator entries (%d), none added\n", static_cast<LONG>(listed));
        return ERROR_REGISTRY_IO_FAILED;
    }
    // One flag for each number that may be given out, index 0 being kFirstAddedTypeCreatorEntry;
    // the end of the range is not included.
    std::vector<bool> taken(kEndOfAddedTypeCreatorEntries - kFirstAddedTypeCreatorEntry, false);
    for (const std::string& name : names) {
        LONG used = 0;
        // Numbers outside the range are ignored. The last test wants the name exactly as it would
        // be written: "007" parses as 7 but is a different value name, so it does not occupy "7".
        if (ParseTypeCreatorEntryNumber(name, &used) && used >= kFirstAddedTypeCreatorEntry &&
            used < kEndOfAddedTypeCreatorEntries && FormatTypeCreatorEntryNumber(used) == name) {
            taken[used - kFirstAddedTypeCreatorEntry] = true;
        }
    }
    const auto firstFree = std::find(taken.begin(), taken.end(), false);
    if (firstFree == taken.end()) {
        QVLOG(MacFile, Warn, "no free type/creator entry number from %d to %d, none added\n",
              kFirstAddedTypeCreatorEntry, kEndOfAddedTypeCreatorEntries - 1);
        return ERROR_NO_MORE_ITEMS;
    }
    // The lowest free number is taken, so gaps left by deletions are filled again. With the first
    // two flags set and the third clear, the result is kFirstAddedTypeCreatorEntry + 2.
    const LONG added = kFirstAddedTypeCreatorEntry + static_cast<LONG>(firstFree - taken.begin());
    const std::string name = FormatTypeCreatorEntryNumber(added);
    if (!SetTypeCreatorRegistryREG_MULTI_SZ(mServiceName, name.c_str(),
                                            BuildTypeCreatorValue(type, creator, comment))) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    QVLOG(MacFile, Info, "type/creator entry %d added\n", added);
    // The number is reported only after the write has succeeded.
    if (number != nullptr) {
        *number = added;
    }
    return ERROR_SUCCESS;
}

DWORD TypeCreatorMap::EditTypeCreator(LONG number, DWORD type, DWORD creator, std::string_view comment) {
    StCriticalSection lock(&mEditLock, __FILE__, __LINE__);
    if (mTypeCreatorsKeyPath.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    const std::string name = FormatTypeCreatorEntryNumber(number);
    // Zero and negative numbers cannot name an entry and are answered without asking the registry.
    // The check is needed because setting a registry value creates it when it is absent, and an
    // edit must not add an entry.
    const DWORD exists = number > 0 ? CheckValueExists(mTypeCreatorsKeyPath, name) : ERROR_FILE_NOT_FOUND;
    if (exists != ERROR_SUCCESS) {
        QVLOG(MacFile, Warn, "type/creator entry %d does not exist, not changed\n", number);
        return exists;
    }
    // The value is built anew from the three arguments, so any other lines it held are not carried
    // over.
    if (!SetTypeCreatorRegistryREG_MULTI_SZ(mServiceName, name.c_str(),
                                            BuildTypeCreatorValue(type, creator, comment))) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

// The Extensions key is not touched: mappings to this number stay, and they supply no codes until
// an entry with the number exists again.
DWORD TypeCreatorMap::DeleteTypeCreator(LONG number) {
    StCriticalSection lock(&mEditLock, __FILE__, __LINE__);
    if (mTypeCreatorsKeyPath.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    const std::string name = FormatTypeCreatorEntryNumber(number);
    // Checked first so that the caller can tell a missing entry from a removal that failed.
    const DWORD exists = number > 0 ? CheckValueExists(mTypeCreatorsKeyPath, name) : ERROR_FILE_NOT_FOUND;
    if (exists != ERROR_SUCCESS) {
        QVLOG(MacFile, Warn, "type/creator entry %d does not exist, not deleted\n", number);
        return exists;
    }
    if (!RemoveRegistryREG_SZ(CreateTypeCreatorRegistryKey(mServiceName), name.c_str())) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

// Needs both keys, since the entry is checked in one and the mapping is written to the other.
DWORD TypeCreatorMap::SetExtensionMapping(std::string_view extension, LONG number) {
    StCriticalSection lock(&mEditLock, __FILE__, __LINE__);
    if (mExtensionsKeyPath.empty() || mTypeCreatorsKeyPath.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (!IsValidExtension(extension)) {
        QVLOG(MacFile, Warn, "an empty extension cannot be mapped\n");
        return ERROR_INVALID_PARAMETER;
    }
    const std::string name(extension);
    // An extension may only be mapped to an entry that exists. DeleteTypeCreator takes the same
    // mEditLock, so it cannot remove the entry between this check and the write.
    const DWORD exists =
        number > 0 ? CheckValueExists(mTypeCreatorsKeyPath, FormatTypeCreatorEntryNumber(number)) : ERROR_FILE_NOT_FOUND;
    if (exists != ERROR_SUCCESS) {
        QVLOG(MacFile, Warn, "extension '%s' not mapped: type/creator entry %d does not exist\n", name.c_str(),
              number);
        return exists;
    }
    if (!SetExtensionsRegistryREG_MULTI_SZ(mServiceName, name.c_str(), BuildExtensionValue(number))) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

// Only the Extensions key is needed. The entry that the extension pointed to stays, as other
// extensions may share it.
DWORD TypeCreatorMap::DeleteExtensionMapping(std::string_view extension) {
    StCriticalSection lock(&mEditLock, __FILE__, __LINE__);
    if (mExtensionsKeyPath.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (!IsValidExtension(extension)) {
        QVLOG(MacFile, Warn, "an empty extension cannot be unmapped\n");
        return ERROR_INVALID_PARAMETER;
    }
    const std::string name(extension);
    // Gives ERROR_FILE_NOT_FOUND for an extension that is not mapped, apart from the
    // ERROR_REGISTRY_IO_FAILED of a removal that fails.
    const DWORD exists = CheckValueExists(mExtensionsKeyPath, name);
    if (exists != ERROR_SUCCESS) {
        QVLOG(MacFile, Warn, "extension '%s' is not mapped, nothing deleted\n", name.c_str());
        return exists;
    }
    if (!RemoveRegistryREG_SZ(CreateExtensionsRegistryKey(mServiceName), name.c_str())) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

TypeCreatorMap& GetTypeCreatorMap() {
    // Constructed on the first call, which C++ makes safe among threads. It has no service until
    // InitTypeCreatorMapping has run.
    static TypeCreatorMap sMap;
    return sMap;
}

bool InitTypeCreatorMapping() {
    if (gServiceQVNService == nullptr) {
        QVLOG(MacFile, Warn, "InitTypeCreatorMapping(): no service object, extensions will not be mapped\n");
        // Init still runs, with an empty name, so that the default codes are set; lookups then
        // find no mapping and edits are refused.
        return GetTypeCreatorMap().Init(std::string());
    }
    return GetTypeCreatorMap().Init(gServiceQVNService->GetServiceName());
}

bool LookupTypeCreatorForFile(WStringView fileName, DWORD* type, DWORD* creator) {
    return GetTypeCreatorMap().LookupTypeCreatorForFile(fileName, type, creator);
}
