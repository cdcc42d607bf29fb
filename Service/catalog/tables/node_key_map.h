// node_key_map: a text-keyed map of the node table that owns its keys.
//
// The hash-map family stores a text key as the caller's pointer. The node
// table's keys are names and paths of entries that may be freed while the
// key is still filed (an entry taking over another's key, a stale entry
// left behind), so this map files its own copy of every key it inserts and
// frees that copy when the key leaves the map. A key that is already
// present keeps the copy first filed; only its value changes.
//
// No lock: the node table serialises every call under its own.
#pragma once

#include "Common/qvn_hash_map.h"
#include "platform/text.h"

#include <memory>
#include <unordered_set>

class node_key_map {
public:
    node_key_map();
    ~node_key_map();
    node_key_map(const node_key_map&) = delete;
    node_key_map& operator=(const node_key_map&) = delete;

    void SetAt(const WString& key, const CatNodeEntry* entry);
    // False, with `entry` untouched, when the key is absent.
    bool Lookup(const WString& key, const CatNodeEntry*& entry) const;
    // 1 when the key was removed, 0 when it was absent.
    LONG RemoveKey(const WString& key);
    LONG GetSize() const { return mMap->GetSize(); }
    void RemoveAll();
    // See qvn_hash_map::InitHashTable.
    void InitHashTable(LONG initialSize) { mMap->InitHashTable(initialSize); }
    // The number of key copies held (equal to GetSize()).
    std::size_t GetOwnedKeyCount() const { return mOwnedKeys.size(); }

private:
    std::unique_ptr<NodeNameToEntryMap> mMap;
    std::unordered_set<char16_t*> mOwnedKeys;
};
