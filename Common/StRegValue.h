// Multi-string values (REG_MULTI_SZ), the enumeration of a key's
// multi-string values, name=value entries inside them, and copying a key's
// whole tree.
//
// A multi-string in memory is a string whose characters are the entries,
// each followed by one NUL; the string's own terminator supplies the final
// NUL of the stored form. The entries a and b are held as a, NUL, b, NUL
// (4 units) and stored as a, NUL, b, NUL, NUL. The list form is a vector
// with one element per entry.
//
// Readers never log a missing key or value: they answer false with empty
// results. A REG_SZ is read as a one-entry list after a WARN line; any
// other type is refused after an ERROR line. A value without its final
// NULs is read as if it had them. Writers follow the typed writers'
// rules (CindralRegistryUtility.h): the key handle is consumed, a null key
// gives the assertion "hKey != 0", failures are logged and answer false.
#pragma once

#include "Common/CindralRegistryUtility.h"

#include <memory>
#include <string>
#include <vector>

// The multi-string of `entries`. An empty vector is a caller error: it is
// logged at ERROR and gives an empty string.
void ConvertVectorToMultiString(const std::vector<WString>& entries, WString* out);

// Store `multi`'s characters and its terminator.
bool SetRegistryREG_MULTI_SZ(HKEY key, const char* name, const std::string& multi);
bool SetRegistryREG_MULTI_SZW(HKEY key, const char16_t* name, const WString& multi);

// Per-key writers (the key is created when missing).
bool SetRefreshableRegistryREG_MULTI_SZ(const std::string& service, const char16_t* name, const WString& multi);
bool SetNonRefreshableRegistryREG_MULTI_SZ(const std::string& service, const char* name, const std::string& multi);
bool SetExtensionsRegistryREG_MULTI_SZ(const std::string& service, const char* name, const std::string& multi);
bool SetTypeCreatorRegistryREG_MULTI_SZ(const std::string& service, const char* name, const std::string& multi);
bool SetVolumeRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, const WString& multi);
bool SetPrintQueuesRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, const WString& multi);
bool SetThreeOhVolumesRegistryREG_MULTI_SZW(const char16_t* name, const WString& multi);
// An empty vector stores an empty multi-string (one NUL).
bool SetFilenamePolicyRegistryREG_MULTI_SZ(const std::string& service, const char16_t* name,
                                           const std::vector<WString>& entries);
bool SetHTTPDiscoverySettingsRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name,
                                                   const std::vector<WString>& entries);

// Scoped readers: the constructor reads value `name` of the key at
// `keyPath` (below HKEY_LOCAL_MACHINE) into exactly one of `value` (the
// multi-string) and `list`; the other is null (an assertion line
// otherwise). The object holds nothing afterwards.
class StRegValueStringList {
public:
    StRegValueStringList(const std::string& keyPath, const char* name, std::string* value,
                         std::vector<std::string>* list);
};

class StRegValueStringListW {
public:
    StRegValueStringListW(const std::string& keyPath, const char16_t* name, WString* value,
                          std::vector<WString>* list);
};

// True when the string came back non-empty or the list holds an entry.
bool GetRegistryREG_MULTI_SZ(const std::string& keyPath, const char* name, std::string* value,
                             std::vector<std::string>* list);
bool GetRegistryREG_MULTI_SZW(const std::string& keyPath, const char16_t* name, WString* value,
                              std::vector<WString>* list);

// Per-key readers.
bool GetTypeCreatorRegistryREG_MULTI_SZ(const std::string& service, const char* name, std::string* value,
                                        std::vector<std::string>* list);
bool GetNonRefreshableRegistryREG_MULTI_SZ(const std::string& service, const char* name, std::string* value,
                                           std::vector<std::string>* list);
bool GetThreeOhParametersRegistryREG_MULTI_SZ(const char* name, std::string* value, std::vector<std::string>* list);
bool GetRefreshableRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, WString* value,
                                         std::vector<WString>* list);
bool GetFilenamePolicyRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name,
                                            std::vector<WString>* list);
bool GetHTTPDiscoverySettingsRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name,
                                                   std::vector<WString>* list);
bool GetVolumesRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, WString* value,
                                     std::vector<WString>* list);
bool GetPrintQueuesRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name, WString* value,
                                         std::vector<WString>* list);
bool GetThreeOhVolumesRegistryREG_MULTI_SZW(const char16_t* name, WString* value, std::vector<WString>* list);

// Finds the first entry of `multi` that starts with `prefix` (compared
// without regard to case): `found` is set and `rest` is the entry after the
// prefix; with `compare` given, `equal` tells whether it matches the rest
// (without regard to case). The search ends at the empty entry.
void FindMultiStringEntry(const WString& prefix, const char16_t* compare, const WString& multi, WString* rest,
                          bool* found, bool* equal);

// One multi-string value of a key: its name and its data as a multi-string
// in memory.
struct RegistryKeyValueW {
    WString mName;
    WString mValue;
};

// Appends every REG_MULTI_SZ value of `key` to `list` (emptied first when
// the key has values; left alone when it has none), in the key's order;
// other types are skipped after an assertion line. Consumes the key.
void EnumerateRegistryKeyValuesW(HKEY key, std::vector<std::unique_ptr<RegistryKeyValueW>>* list);

// Enables or disables a privilege of the process. The store needs none
// (its file's owner and mode protect it), so every privilege the server
// names is granted: 0; an unknown name is ERROR_FUNCTION_FAILED after
// "Failed LookupPrivilegeValue" on standard output.
DWORD SetProcessPrivilege(const char* privilege, bool enable);

// Replaces the values and sub-keys of `destination` by a copy of
// `source`'s, in one transaction. Consumes both keys; true on success.
bool CopyAndRestoreRegistryKey(HKEY source, HKEY destination);
