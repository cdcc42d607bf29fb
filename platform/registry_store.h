// The registry's storage: one SQLite database of keys and values, used by
// the registry API (registry.cpp) and its text form (registry_text.cpp).
// Not for use outside the platform layer.
//
// Keys are rows (id, parent, name, folded name, last write time); the root
// (HKEY_LOCAL_MACHINE) is row 1. A key created with a security descriptor
// keeps it in a row of its own (key, descriptor bytes). Values are rows (key, name, folded name,
// type, data) kept in the order they were first written. Folded names
// (simple upper case) make lookups case-insensitive while the stored name
// keeps its first spelling.
//
// All work happens inside a RegistryTransaction: a read transaction sees
// one consistent state; a write transaction takes the database's write lock
// at its start (waiting for other writers, in this or another process) and
// commits everything or nothing. One connection per process and file,
// shared by the threads of the process under one mutex.
#pragma once

#include "platform/registry.h"
#include "platform/win_types.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

using RegKeyId = INT64;
constexpr RegKeyId kRegistryRootKeyId = 1;

struct RegValueRecord {
    std::string mName;  // UTF-8, as first written
    DWORD mType = 0;
    std::vector<BYTE> mData;
};

struct RegKeyRecord {
    std::string mName;
    INT64 mLastWrite = 0;  // FILETIME as a 64-bit count
};

// A whole subtree, read before it is written elsewhere.
struct RegTreeNode {
    std::string mName;
    std::vector<BYTE> mSecurity;  // the key's own descriptor; empty: none
    std::vector<RegValueRecord> mValues;
    std::vector<RegTreeNode> mChildren;
};

// The folded form of a UTF-8 name: every code point upper-cased.
std::string FoldRegistryName(const std::string& name);
// Length of a UTF-8 name in UTF-16 units (the unit of the name limits).
std::size_t RegistryNameLength(const std::string& name);

class RegistryTransaction;

class RegistryStore {
public:
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // The process's shared store at `path` (created with mode 0600 when
    // missing, its folder 0755). Null with ERROR_REGISTRY_IO_FAILED when
    // it cannot be opened or is not a registry store.
    static std::shared_ptr<RegistryStore> Shared(const std::string& path, LONG* error);
    // A private connection to a saved tree file: `create` makes a new file
    // (ERROR_ALREADY_EXISTS when one exists); otherwise the file must be a
    // registry store (ERROR_NOT_REGISTRY_FILE) and is opened read-only.
    static std::unique_ptr<RegistryStore> OpenFile(const std::string& path, bool create, LONG* error);

    // Runs `work` in a transaction. A failure code from `work` rolls a
    // write back; a write that cannot take the lock or commit answers
    // ERROR_REGISTRY_IO_FAILED.
    LONG Read(const std::function<LONG(RegistryTransaction&)>& work);
    LONG Write(const std::function<LONG(RegistryTransaction&)>& work);

    const std::string& Path() const { return mPath; }

    // The count of writes committed to the store by every process that
    // uses it, kept in a small shared file beside it (<store>-changes) so
    // that reading it costs no system call. False when there is no such
    // count (the file could not be made): then nothing may be cached.
    bool ChangeCount(UINT64* count) const;
    // This store's serial among the stores the process has opened.
    UINT64 Serial() const { return mSerial; }

private:
    friend class RegistryTransaction;
    RegistryStore(std::string path, sqlite3* db);
    LONG Run(bool write, const std::function<LONG(RegistryTransaction&)>& work);
    void MapChangeCounter();
    void CountChange();

    std::string mPath;
    sqlite3* mDb;
    UINT64* mChanges = nullptr;  // shared mapping of the change counter; null: none
    UINT64 mSerial;
    DWORD mProcessId;   // a child process after fork() must not use this connection
    std::mutex mMutex;  // one statement sequence at a time on mDb
};

// The operations of one transaction. Each returns ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND (no such key or value), ERROR_KEY_DELETED (the key
// row is gone) or ERROR_REGISTRY_IO_FAILED.
class RegistryTransaction {
public:
    LONG KeyExists(RegKeyId key);
    LONG FindChild(RegKeyId parent, const std::string& name, RegKeyId* child);
    // Finds or creates; `created` tells which.
    LONG CreateChild(RegKeyId parent, const std::string& name, RegKeyId* child, bool* created);
    LONG Resolve(RegKeyId start, const std::vector<std::string>& components, RegKeyId* key);
    LONG ParentOf(RegKeyId key, RegKeyId* parent);

    // The self-relative descriptor a key was created with
    // (ERROR_FILE_NOT_FOUND: none; the key has its parent's security).
    LONG SetKeySecurity(RegKeyId key, const std::vector<BYTE>& descriptor);
    LONG KeySecurity(RegKeyId key, std::vector<BYTE>* descriptor);

    LONG GetValue(RegKeyId key, const std::string& name, RegValueRecord* value);
    LONG SetValue(RegKeyId key, const std::string& name, DWORD type, const BYTE* data, std::size_t size);
    LONG DeleteValue(RegKeyId key, const std::string& name);
    LONG ValueAt(RegKeyId key, DWORD index, RegValueRecord* value);
    LONG ListValues(RegKeyId key, std::vector<RegValueRecord>* values);

    LONG ChildAt(RegKeyId key, DWORD index, RegKeyRecord* child);
    LONG ListChildren(RegKeyId key, std::vector<RegKeyRecord>* children);
    LONG CountChildren(RegKeyId key, DWORD* count);
    LONG KeyInfo(RegKeyId key, RegKeyRecord* info);
    // The key's names from below the root down to it.
    LONG PathOf(RegKeyId key, std::vector<std::string>* names);

    // Deletes the key row and everything below it.
    LONG DeleteKey(RegKeyId key);
    // Deletes every value and sub-key of the key, keeping the key.
    LONG ClearKey(RegKeyId key);
    LONG ReadTree(RegKeyId key, RegTreeNode* tree);
    // Writes the tree's values, children and key descriptors into `key`
    // (merging).
    LONG WriteTree(RegKeyId key, const RegTreeNode& tree);

private:
    friend class RegistryStore;
    explicit RegistryTransaction(sqlite3* db) : mDb(db) {}
    LONG Touch(RegKeyId key);
    sqlite3* mDb;
};

// The store and key row behind an open handle (or the root); the text
// export and import work on them directly.
LONG ResolveRegistryKey(HKEY key, std::shared_ptr<RegistryStore>* store, RegKeyId* id);

// Splits a\b\c into its key names: ERROR_BAD_PATHNAME for an empty name
// (one trailing backslash is allowed), ERROR_INVALID_PARAMETER for a name
// longer than Windows allows.
LONG SplitRegistryKeyPath(const std::string& path, std::vector<std::string>* components);
