// The extension to type/creator map: Mac file type and creator codes for
// files that carry no Finder information of their own (files made on the
// server's side), looked up by the file name's extension in two registry
// keys of the service, Parameters4\Extensions and Parameters4\Type_Creators
// (stored form in type_creator_format.h), and the operations behind the
// administration commands that list and edit them.
//
// Nothing is cached: every lookup reads the registry, so an edit counts
// from the next lookup. Extension value names are matched without regard
// to case (the registry's names are). The default type and creator, 'TEXT'
// and 'dosa', may be replaced by the REG_SZ values DefaultFileType and
// DefaultFileCreator of the service's Parameters4 key; they are read once,
// by Init.
//
// Values that do not have the stored form (a number that names no entry, a
// code of more than four characters, a missing TYPE or CREATOR, a value of
// another type) are refused with a log line (MacFile) and count as absent.
//
// Threads: lookups run on session and volume threads, the administration
// operations on administration client threads, all at once; the registry
// serialises the reads, and one lock of the map keeps the administration
// operations from interleaving (two adds never take the same number). Init
// runs before any of them.
#pragma once

#include "Service/catalog/type_creator_format.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <string>
#include <string_view>
#include <vector>

// The setting ServerUsesDefaultTypeCreator (default off): a file whose
// extension is not mapped gets the default type and creator. The settings
// reader stores it with SetTypeCreatorMapUsesDefaults at start-up.
void SetTypeCreatorMapUsesDefaults(bool useDefaults);
bool GetServerUsesDefaultTypeCreator();

// Entry numbers that the add operation hands out: from 5000 up to, not
// including, 20000.
constexpr LONG kFirstAddedTypeCreatorEntry = 5000;
constexpr LONG kEndOfAddedTypeCreatorEntries = 20000;

class TypeCreatorMap {
public:
    TypeCreatorMap() = default;
    TypeCreatorMap(const TypeCreatorMap&) = delete;
    TypeCreatorMap& operator=(const TypeCreatorMap&) = delete;

    // Reads the two defaults of `serviceName` and creates (or opens) its
    // Extensions and Type_Creators keys. Always true; a key that cannot be
    // created (logged by the registry utility) leaves the map without it,
    // and an empty name gives a map without keys and with the built-in
    // defaults.
    bool Init(const std::string& serviceName);

    DWORD GetDefaultFileType() const { return mDefaultType; }
    DWORD GetDefaultFileCreator() const { return mDefaultCreator; }

    // True, with the entry's codes, when the extension of `fileName` (see
    // GetFileNameExtension) is mapped to a valid entry. Otherwise false;
    // the outputs then receive the defaults when
    // GetServerUsesDefaultTypeCreator() is on and are left alone when not.
    bool LookupTypeCreatorForFile(WStringView fileName, DWORD* type, DWORD* creator) const;

    // The codes of the entry an extension (without its period) is mapped
    // to: true when mapped, else false with the defaults, whatever the
    // setting.
    bool GetTypeCreatorForExtension(std::string_view extension, DWORD* type, DWORD* creator) const;

    // Every valid entry that has a comment, in the key's order; false when
    // the key cannot be read.
    bool EnumTypeCreators(std::vector<TypeCreatorEntry>* entries) const;
    // Every extension value's name, in the key's order; false when the key
    // cannot be read.
    bool EnumExtensions(std::vector<std::string>* extensions) const;

    // The administration edits. Each returns ERROR_SUCCESS or:
    //   ERROR_INVALID_HANDLE     the key it needs could not be created by Init;
    //   ERROR_FILE_NOT_FOUND     the entry (or extension) named does not exist;
    //   ERROR_INVALID_PARAMETER  an empty extension, or one holding a NUL;
    //   ERROR_NO_MORE_ITEMS      (add) every number from 5000 to 19999 is taken;
    //   ERROR_REGISTRY_IO_FAILED the registry could not be read or written.
    // Nothing is changed unless the result is ERROR_SUCCESS. Comments are
    // taken up to their first NUL.
    //
    // Writes a new entry under the lowest free number from 5000; `number`,
    // when given, receives it.
    DWORD AddTypeCreator(DWORD type, DWORD creator, std::string_view comment, LONG* number = nullptr);
    // Rewrites an existing entry.
    DWORD EditTypeCreator(LONG number, DWORD type, DWORD creator, std::string_view comment);
    DWORD DeleteTypeCreator(LONG number);
    // Maps an extension (without its period) to an existing entry.
    DWORD SetExtensionMapping(std::string_view extension, LONG number);
    DWORD DeleteExtensionMapping(std::string_view extension);

private:
    // Reads the entry `extension` is mapped to; the failures are logged.
    bool ReadMappedEntry(const std::string& extension, TypeCreatorEntry* entry) const;
    // ERROR_SUCCESS when the value exists, ERROR_FILE_NOT_FOUND when not,
    // ERROR_REGISTRY_IO_FAILED when that cannot be told.
    static DWORD CheckValueExists(const std::string& keyPath, const std::string& name);

    std::string mServiceName;
    std::string mExtensionsKeyPath;    // empty: no key
    std::string mTypeCreatorsKeyPath;  // empty: no key
    DWORD mDefaultType = kDefaultFileType;
    DWORD mDefaultCreator = kDefaultFileCreator;
    CRITICAL_SECTION mEditLock;  // guards nothing in memory: orders the edits
};

// The process's map.
TypeCreatorMap& GetTypeCreatorMap();

// Initialises the process's map for the service of the service object (a
// map without keys when there is none). Always true.
bool InitTypeCreatorMapping();

// The process's map's lookup (see TypeCreatorMap::LookupTypeCreatorForFile).
bool LookupTypeCreatorForFile(WStringView fileName, DWORD* type, DWORD* creator);
