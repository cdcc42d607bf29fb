// qvn_hash_map: the one interface of the catalog's in-memory maps, so that
// the implementation behind them can be switched without touching callers.
//
// Two backings: qvn_hash_map_cmap (the default) over the bucket-array CMap,
// and qvn_hash_map_stl over std::unordered_map. The setting
// ServerUsesSTLHashMap chooses; CreateHashMap reads it once per key/value
// type, at the first map of that type, and keeps that choice for the life
// of the process.
//
// Keys of type `const char16_t*` are the caller's strings, never copied or
// freed: they must stay alive and unchanged while in the map, and callers
// use precomposed names (the two spellings of a name hash differently).
// Both backings treat text keys without regard to case; only the CMap
// backing also treats canonically equivalent spellings of equal hash as one.
//
// Maps have no lock: the owner serialises every call.
#pragma once

#include "Common/CMap.h"
#include "platform/win_types.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

class CatNodeEntry;

// The setting ServerUsesSTLHashMap (default off): standard-library hash
// maps instead of the bucket-array ones. The settings reader stores it with
// SetHashMapUsesSTL at start-up, before the first map is made; a later
// change reaches only key/value types whose first map comes after it.
void SetHashMapUsesSTL(bool useSTL);
bool GetServerUsesSTLHashMap();

template <class K, class V>
class qvn_hash_map {
public:
    virtual ~qvn_hash_map() = default;
    // Inserts the key when absent, then stores the value (an existing key
    // keeps the key first stored); returns the stored value.
    virtual V& SetAt(K key, V value) = 0;
    // As SetAt, but an absent key is stored as `fileKey()`, a key equal to
    // `key` made only then (a map that owns copies of its keys makes the
    // copy there); the key is looked up once. True when it was added.
    virtual bool SetAtFilingKey(K key, V value, const std::function<K()>& fileKey) = 0;
    // The key's hash for the two calls below (a backing that hashes
    // otherwise gives nothing and hashes the key there): worked out before
    // the owner's lock is taken.
    virtual CMapKeyHash HashOf(K key) const = 0;
    // As Lookup, for `key` of hash `keyHash` (HashOf(key)).
    virtual bool Lookup(K key, const CMapKeyHash& keyHash, V& value) const = 0;
    // As SetAtFilingKey, for `key` of hash `keyHash` (HashOf(key)), with
    // `filed` (a key equal to `key`, made beforehand) stored when the key is
    // absent. True when it was added: `filed` is then the map's.
    virtual bool SetAtFiling(K key, const CMapKeyHash& keyHash, V value, K filed) = 0;
    // 1 when the key was removed, 0 when it was absent.
    virtual LONG RemoveKey(K key) = 0;
    // As RemoveKey, giving the key as it was stored in `storedKey`.
    virtual LONG RemoveKeyGiving(K key, K& storedKey) = 0;
    // Calls `visit` with every stored key.
    virtual void ForEachKey(const std::function<void(K)>& visit) const = 0;
    // False, with `value` untouched, when the key is absent.
    virtual bool Lookup(K key, V& value) const = 0;
    // As Lookup, but gives the stored key too.
    virtual bool LookupKeyValue(K key, std::pair<K, V>& keyValue) const = 0;
    virtual LONG GetSize() const = 0;
    virtual void RemoveAll() = 0;
    // As RemoveAll, for a map about to fill again: the CMap backing keeps its
    // bucket array and records for the elements filed next.
    virtual void RemoveAllKeepingStorage() = 0;
    // The bucket count of the CMap backing (for an empty map); the standard
    // backing grows by itself and ignores it. 0 or less: assertion line,
    // no change.
    virtual void InitHashTable(LONG initialSize) = 0;
};

template <class K, class V>
class qvn_hash_map_cmap final : public qvn_hash_map<K, V> {
public:
    V& SetAt(K key, V value) override { return mMap.SetAt(key, value); }
    bool SetAtFilingKey(K key, V value, const std::function<K()>& fileKey) override {
        return mMap.SetAtFilingKey(key, value, fileKey);
    }
    CMapKeyHash HashOf(K key) const override { return CMap<K, K, V, V>::HashOf(key); }
    bool Lookup(K key, const CMapKeyHash& keyHash, V& value) const override {
        return mMap.Lookup(key, keyHash, value);
    }
    bool SetAtFiling(K key, const CMapKeyHash& keyHash, V value, K filed) override {
        return mMap.SetAtFiling(key, keyHash, value, filed);
    }
    LONG RemoveKey(K key) override { return mMap.RemoveKey(key) ? 1 : 0; }
    LONG RemoveKeyGiving(K key, K& storedKey) override { return mMap.RemoveKey(key, &storedKey) ? 1 : 0; }
    void ForEachKey(const std::function<void(K)>& visit) const override { mMap.ForEachKey(visit); }
    bool Lookup(K key, V& value) const override { return mMap.Lookup(key, value); }
    bool LookupKeyValue(K key, std::pair<K, V>& keyValue) const override {
        return mMap.LookupKeyValue(key, keyValue.first, keyValue.second);
    }
    LONG GetSize() const override { return mMap.GetCount(); }
    void RemoveAll() override { mMap.RemoveAll(); }
    void RemoveAllKeepingStorage() override { mMap.RemoveAllKeepingStorage(); }
    void InitHashTable(LONG initialSize) override { mMap.InitHashTable(initialSize); }

    const CMap<K, K, V, V>& GetCMap() const { return mMap; }

private:
    CMap<K, K, V, V> mMap;
};

// Hash and equality of the standard backing: integers by the standard
// library; text by the simple (one unit to one unit) lowercase mapping,
// h = h * 5 + u over the lowercase units, equal when the lowercase units
// are equal. No normalisation.
template <class K>
struct StlKeyHash : std::hash<K> {};
template <class K>
struct StlKeyEqual : std::equal_to<K> {};

template <>
struct StlKeyHash<const char16_t*> {
    std::size_t operator()(const char16_t* key) const;
};
template <>
struct StlKeyEqual<const char16_t*> {
    bool operator()(const char16_t* a, const char16_t* b) const;
};

template <class K, class V>
class qvn_hash_map_stl final : public qvn_hash_map<K, V> {
public:
    V& SetAt(K key, V value) override {
        V& slot = mMap.try_emplace(key).first->second;
        slot = value;
        return slot;
    }
    bool SetAtFilingKey(K key, V value, const std::function<K()>& fileKey) override {
        const auto found = mMap.find(key);
        if (found != mMap.end()) {
            found->second = value;
            return false;
        }
        mMap.emplace(fileKey(), value);
        return true;
    }
    CMapKeyHash HashOf(K /*key*/) const override { return {}; }
    bool Lookup(K key, const CMapKeyHash& /*keyHash*/, V& value) const override { return Lookup(key, value); }
    bool SetAtFiling(K key, const CMapKeyHash& /*keyHash*/, V value, K filed) override {
        const auto found = mMap.find(key);
        if (found != mMap.end()) {
            found->second = value;
            return false;
        }
        mMap.emplace(filed, value);
        return true;
    }
    LONG RemoveKey(K key) override { return static_cast<LONG>(mMap.erase(key)); }
    LONG RemoveKeyGiving(K key, K& storedKey) override {
        const auto found = mMap.find(key);
        if (found == mMap.end()) {
            return 0;
        }
        storedKey = found->first;
        mMap.erase(found);
        return 1;
    }
    void ForEachKey(const std::function<void(K)>& visit) const override {
        for (const auto& [key, value] : mMap) {
            visit(key);
        }
    }
    bool Lookup(K key, V& value) const override {
        const auto found = mMap.find(key);
        if (found == mMap.end()) {
            return false;
        }
        value = found->second;
        return true;
    }
    bool LookupKeyValue(K key, std::pair<K, V>& keyValue) const override {
        const auto found = mMap.find(key);
        if (found == mMap.end()) {
            return false;
        }
        keyValue = *found;
        return true;
    }
    LONG GetSize() const override { return static_cast<LONG>(mMap.size()); }
    void RemoveAll() override { mMap.clear(); }
    void RemoveAllKeepingStorage() override { mMap.clear(); }  // clear keeps the buckets
    void InitHashTable(LONG /*initialSize*/) override {}

private:
    std::unordered_map<K, V, StlKeyHash<K>, StlKeyEqual<K>> mMap;
};

// A new, empty map of the backing chosen for this key/value type.
template <class K, class V>
std::unique_ptr<qvn_hash_map<K, V>> CreateHashMap() {
    static const bool sUseSTLHashMap = GetServerUsesSTLHashMap();
    if (sUseSTLHashMap) {
        return std::make_unique<qvn_hash_map_stl<K, V>>();
    }
    return std::make_unique<qvn_hash_map_cmap<K, V>>();
}

// The four maps of the catalog.
using MacIDToFileIndexMap = qvn_hash_map<LONG, UINT64>;
using FileIndexToMacIDMap = qvn_hash_map<UINT64, LONG>;
using NodeNameToEntryMap = qvn_hash_map<const char16_t*, const CatNodeEntry*>;
using NodeIDToEntryMap = qvn_hash_map<LONG, const CatNodeEntry*>;
