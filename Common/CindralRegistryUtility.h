// Typed registry values: read, write and remove one value in an open key,
// and the per-key accessors that pair a key of the service's layout
// (cindral_registry_keys.h) with one such operation.
//
// Handle ownership: every primitive closes the key handle it is given
// before it returns, on success and on failure; an accessor opens or
// creates its key, hands it to one primitive and never touches it again.
// The open-key forms leave the key open for more calls.
//
// Results: every reader and writer returns true when the value was read or
// written. A reader leaves its output unchanged when it fails and logs
// nothing (a missing key was already reported at INFO by its open). A
// writer given a null key logs the assertion "hKey != 0" and returns false;
// a platform error is logged at ERROR by the primitive and once more by the
// accessor, naming the service. Nothing here throws.
//
// Names: narrow value names and texts are UTF-8; the W forms take UTF-16.
// Readers of text have Windows' buffer limits: a REG_SZ is read whole up
// to 1022 characters (narrow: bytes) and a longer one is not read at all.
#pragma once

#include "Common/cindral_registry_keys.h"
#include "platform/text.h"

#include <string>

// ---- primitives (key consumed) ----

// 4 bytes, whatever the stored type; a shorter value fills only its bytes
// of `value`, a longer one fails.
bool GetRegistryREG_DWORD(HKEY key, const char* name, DWORD* value);
bool GetRegistryREG_QWORD(HKEY key, const char* name, UINT64* value);
bool GetRegistryREG_QWORDW(HKEY key, const char16_t* name, UINT64* value);
// `*size` is the capacity on input and the bytes read on output; a value
// larger than the capacity fails.
bool GetRegistryREG_BINARY(HKEY key, const char* name, BYTE* buffer, DWORD* size);
// The text up to its first NUL.
bool GetRegistryREG_SZ(HKEY key, const char* name, std::string* value);
bool GetRegistryREG_SZW(HKEY key, const char16_t* name, WString* value);
// A wide read (at most 510 characters) converted to UTF-8: for the
// service's image path.
bool GetRegistryREG_SZViaW(HKEY key, const char* name, std::string* value);

bool SetRegistryREG_DWORD(HKEY key, const char* name, DWORD value);
bool SetRegistryREG_QWORD(HKEY key, const char* name, UINT64 value);
bool SetRegistryREG_QWORDW(HKEY key, const char16_t* name, UINT64 value);
// Stores the text and its NUL (an empty text is one NUL).
bool SetRegistryREG_SZ(HKEY key, const char* name, const std::string& value);
bool SetRegistryREG_SZW(HKEY key, const char16_t* name, const WString& value);
bool SetRegistryREG_BINARY(HKEY key, const char* name, const BYTE* data, DWORD size);

// Removes a narrow-named value of any type / a wide-named value.
bool RemoveRegistryREG_SZ(HKEY key, const char* name);
bool RemoveRegistryREG_MULTI_SZW(HKEY key, const char16_t* name);

// ---- open-key forms (the key stays open: its owner closes it) ----
//
// For callers that read or write several values of one key, or that report
// the platform's status themselves. Each runs its one platform call under
// the registry lock and answers that call's status (ERROR_SUCCESS when
// done; ERROR_INVALID_HANDLE for a null key). Nothing is logged.

// A value of any type into `buffer`: `*size` is the capacity on input and
// the bytes read on output; `type` (may be null) receives the stored type.
LONG QueryOpenRegistryValue(HKEY key, const char* name, BYTE* buffer, DWORD* size, DWORD* type = nullptr);
LONG QueryOpenRegistryValueW(HKEY key, const char16_t* name, BYTE* buffer, DWORD* size, DWORD* type = nullptr);
LONG SetOpenRegistryValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size);
LONG SetOpenRegistryValueW(HKEY key, const char16_t* name, DWORD type, const BYTE* data, DWORD size);
LONG DeleteOpenRegistryValue(HKEY key, const char* name);

// How strictly a DWORD is read: any stored type (4 bytes at most, a shorter
// value zero-extended), or only a REG_DWORD of exactly 4 bytes.
enum RegistryDwordRule { eRegistryDword_AnyType, eRegistryDword_Exact };

// A DWORD of an open key; false (output unchanged) when missing, too long
// or refused by the rule.
bool GetOpenRegistryREG_DWORD(HKEY key, const char* name, DWORD* value,
                              RegistryDwordRule rule = eRegistryDword_AnyType);

// Closes a key under the registry lock; a null key is ignored.
void CloseRegistryKey(HKEY key);

// Owns an open key and closes it when it goes.
class StRegistryKey {
public:
    explicit StRegistryKey(HKEY key) : mKey(key) {}
    ~StRegistryKey() { CloseRegistryKey(mKey); }
    StRegistryKey(const StRegistryKey&) = delete;
    StRegistryKey& operator=(const StRegistryKey&) = delete;
    HKEY Get() const { return mKey; }
    explicit operator bool() const { return mKey != nullptr; }

private:
    HKEY mKey;
};

// ---- per-key readers (true when the value was read) ----

bool GetRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value,
                                     HKEY root = nullptr);
bool GetRefreshableRegistryREG_SZ(const std::string& service, const char* name, std::string* value);
bool GetRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value);
bool GetNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetDebugRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetDebugRefreshableRegistryREG_SZ(const std::string& service, const char* name, std::string* value);
bool GetDebugNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetDebugNonRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value);
bool GetDebugLoggingRegistryREG_SZ(const std::string& service, const char* name, std::string* value);
bool GetSpotlightRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetPrintRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetPrintRefreshableRegistryREG_SZ(const std::string& service, const char* name, std::string* value,
                                       HKEY root = nullptr);
bool GetPrintNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value,
                                             HKEY root = nullptr);
bool GetFilenamePolicyRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetFilenamePolicyRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value);
bool GetDirectoryServicesRegistryREG_SZ(const std::string& service, const char* name, std::string* value);
bool GetDFSTargetsRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetHTTPDiscoverySettingsRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetHTTPDiscoverySettingsRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value);
bool GetChangeJournalRegistryREG_QWORDW(const std::string& service, const char16_t* name, UINT64* value);
bool GetQVNTIDRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetQVNTIDRegistryREG_QWORD(const std::string& service, const char* name, UINT64* value);
bool GetQVNSecurityRegistryREG_QWORD(const std::string& service, const char* name, UINT64* value);
bool GetPerformanceRegistryREG_DWORD(const std::string& service, const char* name, DWORD* value);
bool GetPerformanceRegistryREG_SZW(const std::string& service, const char16_t* name, WString* value);
bool GetThreeOhParametersRegistryREG_DWORD(const char* name, DWORD* value);
bool GetThreeOhParametersRegistryREG_SZ(const char* name, std::string* value);
bool GetThreeOhParametersRegistryREG_SZW(const char16_t* name, WString* value);
bool GetServicesRegistryREG_SZViaW(const std::string& service, const char* name, std::string* value);
// These two report true also when the key or value is missing (the output
// is then unchanged).
bool GetServicesRegistryREG_SZ(const std::string& service, const char* name, std::string* value);
bool GetNLSCodePageRegistryREG_SZ(const char* name, std::string* value, HKEY root = nullptr);

// The two binary readers answer the bytes read: 0 when the key or value is
// missing or larger than `capacity`.
DWORD GetDirectoryServicesRegistryREG_BINARY(const std::string& service, const char* name, BYTE* buffer,
                                             DWORD capacity);
DWORD GetQVNSecurityRegistryREG_BINARY(const std::string& service, const char* name, BYTE* buffer,
                                       DWORD capacity);

// ---- per-key writers (true when written; the key is created if missing) ----

bool SetRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetRefreshableRegistryREG_SZ(const std::string& service, const char* name, const std::string& value);
bool SetRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, const WString& value);
bool SetNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetNonRefreshableRegistryREG_SZ(const std::string& service, const char* name, const std::string& value);
bool SetDebugRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetDebugRefreshableRegistryREG_SZ(const std::string& service, const char* name, const std::string& value);
bool SetDebugNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetDebugNonRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, const WString& value);
bool SetDebugLoggingRegistryREG_SZ(const std::string& service, const char* name, const std::string& value);
bool SetSpotlightRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetPrintRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetPrintRefreshableRegistryREG_SZ(const std::string& service, const char* name, const std::string& value);
bool SetPrintRefreshableRegistryREG_SZW(const std::string& service, const char16_t* name, const WString& value);
bool SetPrintNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetFilenamePolicyRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetFilenamePolicyRegistryREG_SZ(const std::string& service, const char16_t* name, const WString& value);
bool SetDirectoryServicesRegistryREG_SZ(const std::string& service, const char* name, const std::string& value);
bool SetDirectoryServicesRegistryREG_BINARY(const std::string& service, const char* name, const BYTE* data,
                                            DWORD size);
bool SetDFSTargetsRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetHTTPDiscoverySettingsRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetHTTPDiscoverySettingsRegistryREG_SZW(const std::string& service, const char16_t* name,
                                             const WString& value);
bool SetChangeJournalRegistryREG_QWORDW(const std::string& service, const char16_t* name, UINT64 value);
bool SetQVNTIDRegistryREG_DWORD(const std::string& service, const char* name, DWORD value);
bool SetQVNTIDRegistryREG_QWORD(const std::string& service, const char* name, UINT64 value);
bool SetQVNTIDRegistryREG_SZ(const std::string& service, const char* name, const std::string& value);
bool SetQVNSecurityRegistryREG_QWORD(const std::string& service, const char* name, UINT64 value);
bool SetQVNSecurityRegistryREG_BINARY(const std::string& service, const char* name, const BYTE* data,
                                      DWORD size);
bool SetPerformanceRegistryREG_SZ(const std::string& service, const char16_t* name, const WString& value);
bool SetServiceEventLogRegistryREG_DWORD(const std::string& eventSource, const char* name, DWORD value);
bool SetServiceEventLogRegistryREG_SZ(const std::string& eventSource, const char* name, const std::string& value);
bool SetSoftwareLocationRegistryREG_SZ(const char* name, const std::string& value, HKEY root = nullptr);

// ---- per-key removers (false after a WARN line on failure) ----

bool RemoveNonRefreshableRegistryREG_DWORD(const std::string& service, const char* name);
bool RemoveVolumesRegistryREG_MULTI_SZW(const std::string& service, const char16_t* name);
bool RemoveThreeOhVolumesRegistryREG_MULTI_SZW(const char16_t* name);
