// The registry: a typed, hierarchical settings store with the Windows
// registry's API and semantics, kept in one SQLite database,
// <state>/registry.db (WAL mode, mode 0600).
//
// Keys form a tree below HKEY_LOCAL_MACHINE. Key and value names are
// case-insensitive and case-preserving (compared as Windows compares them,
// by simple upper-casing); the first spelling written is kept. Values are
// typed byte strings: REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ hold UTF-16LE
// text with its NULs exactly as Windows stores it, REG_DWORD and REG_QWORD
// little-endian integers, REG_BINARY any bytes. The narrow ("A") functions
// take and give UTF-8 names and text, converting string data as Windows
// converts it between the ANSI code page and UTF-16.
//
// Opening a key never creates it; creating one creates every missing parent.
//
// Key security: the store as a whole is protected by its file's owner and
// mode. Within it, a key created with a security descriptor is checked,
// with its sub-keys (which inherit its container-inheritable entries),
// whenever a thread acting as a client (an impersonated token other than
// root's) opens or creates it, or creates a sub-key below it: Windows'
// access check with the keys' generic mapping, ERROR_ACCESS_DENIED when a
// right asked for is refused. The service's own threads are not checked.
// Handles carry the access they were opened with: a value cannot be written
// through a handle opened for query only. A handle whose key was deleted
// answers ERROR_KEY_DELETED.
//
// Several threads and several processes (the service, the administration
// and installer libraries, the administrator's tool) use one store at once:
// every write is one transaction, and a writer waits for another's
// transaction to end. A subtree copy, a restore and an import are one
// transaction each, so no reader sees them half done.
//
// Every function returns ERROR_SUCCESS or a Windows error code: the usual
// ones are ERROR_FILE_NOT_FOUND (no such key or value), ERROR_MORE_DATA
// (buffer too small; the size needed is stored), ERROR_NO_MORE_ITEMS (end
// of an enumeration), ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED (handle
// lacks the access, or a key with sub-keys deleted with RegDeleteKey),
// ERROR_BAD_PATHNAME (empty path component), ERROR_INVALID_PARAMETER (name
// too long, bad arguments), ERROR_KEY_DELETED, and ERROR_REGISTRY_IO_FAILED
// when the store cannot be opened, read or written.
#pragma once

#include "platform/security_descriptor.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <cstdint>
#include <string>

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;

// The one predefined root key. A macro, as on Windows, so that it can be
// used during static construction.
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle.
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr DWORD KEY_NOTIFY = 0x0010;
constexpr DWORD KEY_CREATE_LINK = 0x0020;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_EXECUTE = KEY_READ;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyEx options and dispositions; RegRestoreKey flags.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD REG_FORCE_RESTORE = 8;

// Windows' limits: a key name of 255 characters, a value name of 16383.
constexpr DWORD kRegistryMaxKeyNameLength = 255;
constexpr DWORD kRegistryMaxValueNameLength = 16383;

// Opening. `subKey` null or empty opens another handle to `key` itself.
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, DWORD access, PHKEY result);
LONG RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD options, DWORD access, PHKEY result);

// Creating (or opening an existing key) with every missing parent. The
// descriptor of `securityAttributes` (may be null) is kept for the key
// when this call creates it; an existing key keeps the security it has.
// `disposition` may be null.
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options, DWORD access,
                     const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result, DWORD* disposition);
LONG RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD reserved, char16_t* keyClass, DWORD options,
                     DWORD access, const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result, DWORD* disposition);
// RegCreateKeyExA with full access and default options.
LONG RegCreateKeyA(HKEY key, const char* subKey, PHKEY result);

// Closing: the predefined root may be "closed" any number of times.
LONG RegCloseKey(HKEY key);

// Values. `name` null or empty is the key's default value. A query with a
// null `data` reports the type and size only; with a buffer too small it
// answers ERROR_MORE_DATA and stores the size needed.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegQueryValueExW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LONG RegSetValueExW(HKEY key, const char16_t* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);
LONG RegDeleteValueA(HKEY key, const char* name);
LONG RegDeleteValueW(HKEY key, const char16_t* name);

// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED otherwise), with
// its values. RegDeleteTree deletes `subKey` (or, when null, everything
// below `key`) with all it holds.
LONG RegDeleteKeyA(HKEY key, const char* subKey);
LONG RegDeleteKeyW(HKEY key, const char16_t* subKey);
LONG RegDeleteTreeA(HKEY key, const char* subKey);

// Enumeration. Sub-keys come in name order (as Windows lists them), values
// in the order they were first written; an index past the end answers
// ERROR_NO_MORE_ITEMS. Name sizes are in characters (UTF-8 bytes for the
// A forms), including the terminating NUL on input, excluding it on output.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* keyClass,
                   DWORD* classSize, FILETIME* lastWriteTime);
LONG RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameSize, DWORD* reserved, char16_t* keyClass,
                   DWORD* classSize, FILETIME* lastWriteTime);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize);
LONG RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* dataSize);

// Counts and longest sizes of a key's sub-keys and values (each output may
// be null). Name lengths exclude the NUL; data sizes are in bytes.
LONG RegQueryInfoKeyA(HKEY key, char* keyClass, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                      DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime);
LONG RegQueryInfoKeyW(HKEY key, char16_t* keyClass, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                      DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime);

// The registry of another machine: only the local machine (null, "", "."
// or this host's name) is reachable; anything else is ERROR_BAD_NETPATH.
LONG RegConnectRegistryA(const char* machineName, HKEY key, PHKEY result);

// Replaces everything below `destination` (values and sub-keys) by a copy
// of everything below `source`, in one transaction. The two may overlap:
// the source is read whole before the destination is changed.
LONG RegCopyAndReplaceTree(HKEY source, HKEY destination);

// Saves the tree below `key` to a new file (ERROR_ALREADY_EXISTS when it
// exists), and restores such a file over a key, replacing its values and
// sub-keys in one transaction (flags are accepted for the record: a
// restore always replaces). ERROR_NOT_REGISTRY_FILE for a file that is not
// a saved tree.
LONG RegSaveKeyA(HKEY key, const char* file, const void* securityAttributes);
LONG RegRestoreKeyA(HKEY key, const char* file, DWORD flags);

// Administrators' text form (".reg" files, "Windows Registry Editor
// Version 5.00"): the key below `key` with every value and sub-key, under
// full HKEY_LOCAL_MACHINE paths, as UTF-8 text.
LONG RegExportText(HKEY key, std::string* text);
// Applies such a text in one transaction: "[path]" creates a key, "[-path]"
// deletes a tree, "name"=- deletes a value. UTF-8 (with or without a byte
// order mark) and UTF-16LE with its mark are accepted. On a syntax error
// nothing is changed, ERROR_INVALID_DATA is returned and `problem` (when
// given) names the line.
LONG RegImportText(const std::string& text, std::string* problem);

// The store's file for the current QVNT_ROOT.
std::string RegistryStorePath();

// The store must be owned by the service's own account and writable by no
// one else, and so must its folder: otherwise anyone who can write it can
// change what the service does. ERROR_SUCCESS when that holds (or the
// store does not exist yet); otherwise ERROR_ACCESS_DENIED with `problem`
// saying what is wrong and how to fix it.
LONG CheckRegistryStoreSecurity(std::string* problem);

// Whether the store is whole, looked at without writing to it:
// ERROR_SUCCESS when it is (or does not exist yet); otherwise
// ERROR_BADDB with `problem` saying what is wrong: it is a folder or
// another non-file, it is empty (zero length: every key it held is gone),
// it is not a database or fails SQLite's integrity check, or it is a
// database without the registry's tables.
LONG CheckRegistryStoreIntegrity(std::string* problem);
