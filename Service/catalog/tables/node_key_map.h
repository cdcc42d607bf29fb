// node_key_map: a text-keyed map of the node table that owns its keys.
//
// The hash-map family stores a text key as the caller's pointer. The node
// table's keys are names and paths of entries that may be freed while the
// key is still filed (an entry taking over another's key, a stale entry
// left behind), so this map files its own copy of every key it inserts and
// frees that copy when the key leaves the map. A key that is already
// present keeps the copy first filed; only its value changes. Every key
// the map holds is such a copy, so the map itself is the list of copies to
// free.
//
// No lock: the node table serialises every call under its own.
#pragma once

#include "Common/qvn_hash_map.h"
#include "platform/text.h"

#include <memory>

class node_key_map {
public:
    node_key_map();
    ~node_key_map();
    node_key_map(const node_key_map&) = delete;
    node_key_map& operator=(const node_key_map&) = delete;

    // A key made ready before the node table's lock is taken: its hash,
    // and (when it is to be filed) the copy the map would file, so that
    // under the lock the map only walks and links.
    class Prepared {
    public:
        Prepared(const Prepared&) = delete;
        Prepared& operator=(const Prepared&) = delete;
        Prepared(Prepared&&) = default;
        Prepared& operator=(Prepared&&) = default;
        const WString& Text() const { return *mKey; }

    private:
        friend class node_key_map;
        Prepared(const WString& key, CMapKeyHash keyHash, std::unique_ptr<char16_t[]> copy)
            : mKey(&key), mHash(keyHash), mCopy(std::move(copy)) {}
        const WString* mKey;  // the caller's; must outlive this
        CMapKeyHash mHash;
        std::unique_ptr<char16_t[]> mCopy;  // freed with this unless filed
    };
    // `forFiling`: with the copy SetAt files. No lock needed.
    Prepared Prepare(const WString& key, bool forFiling) const;

    void SetAt(const WString& key, const CatNodeEntry* entry);
    // As SetAt, filing the prepared copy when the key is absent (once: a
    // key prepared for filing is filed by one SetAt).
    void SetAt(Prepared& key, const CatNodeEntry* entry);
    // False, with `entry` untouched, when the key is absent.
    bool Lookup(const WString& key, const CatNodeEntry*& entry) const;
    bool Lookup(const Prepared& key, const CatNodeEntry*& entry) const;
    // 1 when the key was removed, 0 when it was absent.
    LONG RemoveKey(const WString& key);
    LONG GetSize() const { return mMap->GetSize(); }
    void RemoveAll();
    // As RemoveAll, for a map about to fill again (see
    // qvn_hash_map::RemoveAllKeepingStorage).
    void RemoveAllKeepingStorage();
    // See qvn_hash_map::InitHashTable.
    void InitHashTable(LONG initialSize) { mMap->InitHashTable(initialSize); }

private:
    // Frees every filed copy; the caller empties the map next.
    void FreeKeys();

    std::unique_ptr<NodeNameToEntryMap> mMap;
};
