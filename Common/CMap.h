// CMap: the bucket-array hash map behind the catalog's in-memory maps.
//
// A fixed number of buckets (17 until InitHashTable sets another; the map
// never rehashes by itself), each a chain of records. Records come from
// blocks of ten, are recycled through a free list, and go back to the heap
// only when the map is cleared or becomes empty, so a map that churns does
// no per-element allocation.
//
// Keys are hashed and compared by CMapKeyTraits: integers by value (a
// 64-bit key hashes as the sum of its halves); UTF-16 text keys, stored as
// the caller's pointer and never copied, hash on their lowercase form and
// compare with Unicode normalisation and case folding. A text key must stay
// alive and unchanged while it is in the map.
//
// Beside its hash each record keeps the key's check: a second value the
// traits may give, such that keys that compare equal never have two
// different non-zero checks. Records of the same hash whose check differs
// from the probe's are passed over without the comparison; many names of a
// folder share a hash ("Document 0001.txt" and its siblings), and their
// comparison is the costly part of a lookup.
//
// No lock: the owner serialises every call. A failed allocation throws
// std::bad_alloc with the map unchanged.
#pragma once

#include "Common/debug_log.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "platform/win_types.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

// Check 0: no check, the comparison decides. Integer keys have none: their
// comparison costs no more than the check's.
template <class KEY>
struct CMapKeyTraits {
    static UINT Hash(KEY key) { return static_cast<UINT>(key); }
    static UINT Hash(KEY key, UINT& check) {
        check = 0;
        return Hash(key);
    }
    static bool Equal(KEY stored, KEY probe) { return stored == probe; }
};

template <>
struct CMapKeyTraits<UINT64> {
    static UINT Hash(UINT64 key) { return static_cast<UINT>(key) + static_cast<UINT>(key >> 32); }
    static UINT Hash(UINT64 key, UINT& check) {
        check = 0;
        return Hash(key);
    }
    static bool Equal(UINT64 stored, UINT64 probe) { return stored == probe; }
};

// h = h * 5 + u over the key's lowercase form (no allocation up to 1024
// units), and CompareNormalizedUnicode ignoring case. With NodeTableIntegrity
// on, keys of equal hash are checked for the node table's full-path form.
// The check: a second hash (FNV-1a) of the key's lowercase units, never 0.
// Two keys are one only when their hashes are equal as well as their
// comparison; keys of the same lowercase units (a Kelvin sign lowercases
// to "k" as "K" does) have both hashes equal, and keys of other units have
// equal hashes only by chance. So differing checks tell keys apart, and
// the check picks the bucket.
template <>
struct CMapKeyTraits<const char16_t*> {
    static UINT Hash(const char16_t* key);
    static UINT Hash(const char16_t* key, UINT& check);
    static bool Equal(const char16_t* stored, const char16_t* probe);
};

// A key's hash and check, worked out apart from the calls that take them
// (CMap::HashOf): an owner that locks its map hashes a long key before it
// takes the lock, and holds the lock for the walk alone.
struct CMapKeyHash {
    UINT mHash = 0;
    UINT mCheck = 0;
};

template <class KEY, class ARG_KEY, class VALUE, class ARG_VALUE>
class CMap {
    static_assert(std::is_trivially_copyable_v<KEY> && std::is_trivially_copyable_v<VALUE>,
                  "records are carved from raw blocks");

public:
    // One record: key, value, the next record of its bucket, the key's hash
    // and check.
    struct CAssoc {
        KEY key;
        VALUE value;
        CAssoc* pNext;
        UINT nHashValue;
        UINT nKeyCheck;
    };

    static constexpr UINT kDefaultHashTableSize = 17;
    static constexpr LONG kDefaultBlockSize = 10;

    explicit CMap(LONG blockSize = kDefaultBlockSize) : mBlockSize(blockSize > 0 ? blockSize : kDefaultBlockSize) {}
    ~CMap() { RemoveAll(); }
    CMap(const CMap&) = delete;
    CMap& operator=(const CMap&) = delete;

    LONG GetCount() const { return mCount; }
    UINT GetHashTableSize() const { return mHashTableSize; }
    // The most records one bucket holds (0 before the first SetAt).
    UINT LongestChain() const {
        UINT longest = 0;
        for (UINT i = 0; mHashTable != nullptr && i < mHashTableSize; ++i) {
            UINT length = 0;
            for (const CAssoc* assoc = mHashTable[i]; assoc != nullptr; assoc = assoc->pNext) {
                ++length;
            }
            longest = length > longest ? length : longest;
        }
        return longest;
    }
    // Whether the bucket array exists (it is made by the first SetAt).
    bool HasHashTable() const { return mHashTable != nullptr; }
    // The number of record blocks held.
    std::size_t GetBlockCount() const {
        std::size_t blocks = 0;
        for (const CPlex* plex = mBlocks; plex != nullptr; plex = plex->pNext) {
            ++blocks;
        }
        return blocks;
    }

    bool Lookup(ARG_KEY key, VALUE& value) const {
        UINT bucket = 0;
        UINT hash = 0;
        UINT check = 0;
        const CAssoc* assoc = GetAssocAt(key, bucket, hash, check);
        if (assoc == nullptr) {
            return false;
        }
        value = assoc->value;
        return true;
    }

    using KeyHash = CMapKeyHash;
    static KeyHash HashOf(ARG_KEY key) {
        KeyHash keyHash;
        keyHash.mHash = CMapKeyTraits<KEY>::Hash(key, keyHash.mCheck);
        return keyHash;
    }

    // As Lookup, for `key` of hash `keyHash` (HashOf(key)).
    bool Lookup(ARG_KEY key, const KeyHash& keyHash, VALUE& value) const {
        const CAssoc* assoc = FindAssoc(key, keyHash.mHash, keyHash.mCheck);
        if (assoc == nullptr) {
            return false;
        }
        value = assoc->value;
        return true;
    }

    // As SetAtFilingKey, for `key` of hash `keyHash` (HashOf(key)), with
    // `filed` (a key equal to `key`) stored when the key is absent. True
    // when it was added: `filed` is then the map's.
    bool SetAtFiling(ARG_KEY key, const KeyHash& keyHash, ARG_VALUE newValue, KEY filed) {
        CAssoc* assoc = const_cast<CAssoc*>(FindAssoc(key, keyHash.mHash, keyHash.mCheck));
        if (assoc != nullptr) {
            assoc->value = newValue;
            return false;
        }
        Insert(filed, newValue, keyHash.mHash, keyHash.mCheck);
        return true;
    }

    bool LookupKeyValue(ARG_KEY key, KEY& storedKey, VALUE& value) const {
        UINT bucket = 0;
        UINT hash = 0;
        UINT check = 0;
        const CAssoc* assoc = GetAssocAt(key, bucket, hash, check);
        if (assoc == nullptr) {
            return false;
        }
        storedKey = assoc->key;
        value = assoc->value;
        return true;
    }

    // Inserts the key when absent (an existing key keeps the key first
    // stored) and stores the value; returns the stored value.
    VALUE& SetAt(ARG_KEY key, ARG_VALUE newValue) {
        VALUE& slot = operator[](key);
        slot = newValue;
        return slot;
    }

    // As SetAt, but an absent key is stored as `fileKey()` (a key equal to
    // `key`, made only then), hashing the key once. True when it was added.
    template <class FileKey>
    bool SetAtFilingKey(ARG_KEY key, ARG_VALUE newValue, FileKey&& fileKey) {
        const KeyHash keyHash = HashOf(key);
        CAssoc* assoc = const_cast<CAssoc*>(FindAssoc(key, keyHash.mHash, keyHash.mCheck));
        if (assoc != nullptr) {
            assoc->value = newValue;
            return false;
        }
        Insert(fileKey(), newValue, keyHash.mHash, keyHash.mCheck);
        return true;
    }

    // Calls `visit` with every stored key.
    template <class Visit>
    void ForEachKey(Visit&& visit) const {
        if (mHashTable == nullptr) {
            return;
        }
        for (UINT i = 0; i < mHashTableSize; ++i) {
            for (const CAssoc* assoc = mHashTable[i]; assoc != nullptr; assoc = assoc->pNext) {
                visit(assoc->key);
            }
        }
    }

    VALUE& operator[](ARG_KEY key) {
        UINT bucket = 0;
        UINT hash = 0;
        UINT check = 0;
        CAssoc* assoc = GetAssocAt(key, bucket, hash, check);
        if (assoc != nullptr) {
            return assoc->value;
        }
        if (mHashTable == nullptr) {
            mHashTable = new CAssoc*[mHashTableSize]();
        }
        assoc = NewAssoc();
        assoc->key = key;
        assoc->nHashValue = hash;
        assoc->nKeyCheck = check;
        assoc->pNext = mHashTable[bucket];
        mHashTable[bucket] = assoc;
        return assoc->value;
    }

    // True when the key was there. Removing the last element frees every
    // block and the bucket array at once.
    // `storedKey`, when given, receives the key as it was stored.
    bool RemoveKey(ARG_KEY key, KEY* storedKey = nullptr) {
        if (mHashTable == nullptr) {
            return false;
        }
        UINT check = 0;
        const UINT hash = CMapKeyTraits<KEY>::Hash(key, check);
        CAssoc** link = &mHashTable[BucketOf(hash, check)];
        for (CAssoc* assoc = *link; assoc != nullptr; link = &assoc->pNext, assoc = assoc->pNext) {
            if (Matches(*assoc, key, hash, check)) {
                *link = assoc->pNext;
                if (storedKey != nullptr) {
                    *storedKey = assoc->key;
                }
                FreeAssoc(assoc);
                return true;
            }
        }
        return false;
    }

    // Frees the bucket array and every block; the bucket count is kept.
    void RemoveAll() {
        const bool timing = IsTimingEnabledFor(eDebugCategory_NodeTable);
        const double start = timing ? DebugLog::Microseconds() : 0.0;
        mStatCount = mCount;
        mStatSize = mHashTableSize;
        delete[] mHashTable;
        mHashTable = nullptr;
        const double tableFreed = timing ? DebugLog::Microseconds() : 0.0;
        while (mBlocks != nullptr) {
            CPlex* next = mBlocks->pNext;
            ::operator delete(mBlocks);
            mBlocks = next;
        }
        mCount = 0;
        mFreeList = nullptr;
        if (timing) {
            const double end = DebugLog::Microseconds();
            const double total = (end - start) / 1000.0;
            if (!IsTimingOnlyOverThreshold() || total > kTimingThresholdMs) {
                LogFastBufferDebug("CMap<KEY, ARG_KEY, VALUE, ARG_VALUE>::RemoveAll() totalTime = %.3f, before remove, "
                                   "(size = %d, count = %d), deleteTable = %.3f, freeBlocks = %.3f\n",
                                   total, static_cast<int>(mStatSize), static_cast<int>(mStatCount),
                                   (tableFreed - start) / 1000.0, (end - tableFreed) / 1000.0);
            }
        }
    }

    // As RemoveAll, but the storage stays for a map about to fill again (the
    // node table after a clear): the bucket array, emptied, and every record
    // on the free list. A fresh array costs a page fault per page, and fresh
    // records an allocation per block, among the first elements filed next.
    void RemoveAllKeepingStorage() {
        mStatCount = mCount;
        mStatSize = mHashTableSize;
        if (mHashTable != nullptr) {
            std::fill_n(mHashTable, mHashTableSize, nullptr);
        }
        mFreeList = nullptr;
        for (CPlex* plex = mBlocks; plex != nullptr; plex = plex->pNext) {
            CAssoc* records = BlockRecords(plex);
            for (LONG i = mBlockSize; i-- > 0;) {
                records[i] = CAssoc{};
                records[i].pNext = mFreeList;
                mFreeList = &records[i];
            }
        }
        mCount = 0;
    }

    // Sets the bucket count. Meant for an empty map (the new array is then
    // made by the next SetAt); elements already present are moved into the
    // new buckets rather than lost. A size of 0 or less changes nothing.
    void InitHashTable(LONG initialSize) {
        if (initialSize <= 0) {
            ASSERT_LOG(initialSize > 0);
            return;
        }
        const bool timing = IsTimingEnabledFor(eDebugCategory_NodeTable);
        const double start = timing ? DebugLog::Microseconds() : 0.0;
        mStatCount = mCount;
        mStatSize = mHashTableSize;
        CAssoc** oldTable = mHashTable;
        const UINT oldSize = mHashTableSize;
        mHashTable = nullptr;
        mHashTableSize = static_cast<UINT>(initialSize);
        const double deleted = timing ? DebugLog::Microseconds() : 0.0;
        if (oldTable != nullptr && mCount > 0) {
            mHashTable = new CAssoc*[mHashTableSize]();
            for (UINT i = 0; i < oldSize; ++i) {
                for (CAssoc* assoc = oldTable[i]; assoc != nullptr;) {
                    CAssoc* next = assoc->pNext;
                    CAssoc*& head = mHashTable[BucketOf(assoc->nHashValue, assoc->nKeyCheck)];
                    assoc->pNext = head;
                    head = assoc;
                    assoc = next;
                }
            }
        }
        const double allocated = timing ? DebugLog::Microseconds() : 0.0;
        delete[] oldTable;
        if (timing) {
            const double end = DebugLog::Microseconds();
            const double total = (end - start) / 1000.0;
            if (!IsTimingOnlyOverThreshold() || total > kTimingThresholdMs) {
                LogFastBufferDebug("CMap<KEY, ARG_KEY, VALUE, ARG_VALUE>::InitHashTable() totalTime = %.3f, newSize = %u, "
                                   "newSizeBytes = %u, (oldSize = %u, oldCount = %u), delete = %.3f, allocate = %.3f, "
                                   "clear = %.3f\n",
                                   total, mHashTableSize, static_cast<UINT>(mHashTableSize * sizeof(CAssoc*)),
                                   mStatSize, static_cast<UINT>(mStatCount), (deleted - start) / 1000.0,
                                   (allocated - deleted) / 1000.0, (end - allocated) / 1000.0);
            }
        }
    }

private:
    // A block: the link to the block allocated before it, then the records.
    struct CPlex {
        CPlex* pNext;
    };
    static_assert(alignof(CAssoc) <= alignof(std::max_align_t));
    static constexpr double kTimingThresholdMs = 10.0;

    static CAssoc* BlockRecords(CPlex* plex) {
        constexpr std::size_t kHeader = (sizeof(CPlex) + alignof(CAssoc) - 1) / alignof(CAssoc) * alignof(CAssoc);
        return reinterpret_cast<CAssoc*>(reinterpret_cast<char*>(plex) + kHeader);
    }

    CAssoc* NewAssoc() {
        if (mFreeList == nullptr) {
            constexpr std::size_t kHeader = (sizeof(CPlex) + alignof(CAssoc) - 1) / alignof(CAssoc) * alignof(CAssoc);
            void* memory = ::operator new(kHeader + static_cast<std::size_t>(mBlockSize) * sizeof(CAssoc));
            CPlex* plex = static_cast<CPlex*>(memory);
            plex->pNext = mBlocks;
            mBlocks = plex;
            // Pushed last to first, so that the block's first record is
            // taken first.
            CAssoc* records = BlockRecords(plex);
            for (LONG i = mBlockSize; i-- > 0;) {
                CAssoc* record = new (&records[i]) CAssoc{};
                record->pNext = mFreeList;
                mFreeList = record;
            }
        }
        CAssoc* assoc = mFreeList;
        mFreeList = mFreeList->pNext;
        *assoc = CAssoc{};
        ++mCount;
        return assoc;
    }

    void FreeAssoc(CAssoc* assoc) {
        assoc->pNext = mFreeList;
        mFreeList = assoc;
        --mCount;
        if (mCount == 0) {
            RemoveAll();
        }
    }

    // The bucket of a key: by its check where it has one (text keys),
    // else by its hash. Names numbered in turn ("Document 0001.txt" on)
    // share one h * 5 + u hash in about five, so a bucket chosen by the
    // hash alone makes each lookup walk a chain of equal hashes.
    UINT BucketOf(UINT hash, UINT check) const { return (check != 0 ? check : hash) % mHashTableSize; }

    // Two non-zero checks that differ tell the keys apart without the
    // comparison.
    static bool Matches(const CAssoc& assoc, ARG_KEY key, UINT hash, UINT check) {
        if (assoc.nHashValue != hash) {
            return false;
        }
        if (assoc.nKeyCheck != check && assoc.nKeyCheck != 0 && check != 0) {
            return false;
        }
        return CMapKeyTraits<KEY>::Equal(assoc.key, key);
    }

    const CAssoc* GetAssocAt(ARG_KEY key, UINT& bucket, UINT& hash, UINT& check) const {
        hash = CMapKeyTraits<KEY>::Hash(key, check);
        bucket = BucketOf(hash, check);
        return FindAssoc(key, hash, check);
    }

    const CAssoc* FindAssoc(ARG_KEY key, UINT hash, UINT check) const {
        if (mHashTable == nullptr) {
            return nullptr;
        }
        for (const CAssoc* assoc = mHashTable[BucketOf(hash, check)]; assoc != nullptr; assoc = assoc->pNext) {
            if (Matches(*assoc, key, hash, check)) {
                return assoc;
            }
        }
        return nullptr;
    }

    // Files a key known to be absent.
    void Insert(KEY key, ARG_VALUE newValue, UINT hash, UINT check) {
        if (mHashTable == nullptr) {
            mHashTable = new CAssoc*[mHashTableSize]();
        }
        CAssoc* assoc = NewAssoc();
        assoc->key = key;
        assoc->value = newValue;
        assoc->nHashValue = hash;
        assoc->nKeyCheck = check;
        CAssoc*& head = mHashTable[BucketOf(hash, check)];
        assoc->pNext = head;
        head = assoc;
    }

    CAssoc* GetAssocAt(ARG_KEY key, UINT& bucket, UINT& hash, UINT& check) {
        return const_cast<CAssoc*>(static_cast<const CMap*>(this)->GetAssocAt(key, bucket, hash, check));
    }

    CAssoc** mHashTable = nullptr;
    UINT mHashTableSize = kDefaultHashTableSize;
    CAssoc* mFreeList = nullptr;
    LONG mCount = 0;
    CPlex* mBlocks = nullptr;
    LONG mBlockSize;
    // The count and bucket count before the last RemoveAll or InitHashTable,
    // for the timing lines.
    LONG mStatCount = 0;
    UINT mStatSize = 0;
};
