// A map from an item (its device and inode) to a small value, with every
// entry in one array (open addressing, linear probing). The caches of what
// was read of items are searched once for each item that a cold look-up or
// listing meets, and those searches miss the processor's caches: a
// node-based map reads its bucket, the node before the one it wants and
// that node, three misses one after the other; here a search lands on the
// slot that holds the entry, or on one of the few after it.
//
// The table grows to keep at most three quarters of its slots filled;
// Clear keeps the slots for the entries that come next.
#pragma once

#include "platform/linux/nt_objects.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ntlayer {

template <class Value>
class NodeKeyTable {
public:
    Value* Find(const NodeKey& key) {
        if (mSize == 0) {
            return nullptr;
        }
        for (std::size_t i = HomeOf(key);; i = Next(i)) {
            Slot& slot = mSlots[i];
            if (!slot.mUsed) {
                return nullptr;
            }
            if (slot.mKey == key) {
                return &slot.mValue;
            }
        }
    }

    // The value kept for `key`, a new default one if there was none.
    Value& operator[](const NodeKey& key) {
        if ((mSize + 1) * 4 > mSlots.size() * 3) {
            Grow();
        }
        std::size_t i = HomeOf(key);
        for (; mSlots[i].mUsed; i = Next(i)) {
            if (mSlots[i].mKey == key) {
                return mSlots[i].mValue;
            }
        }
        mSlots[i].mUsed = true;
        mSlots[i].mKey = key;
        mSlots[i].mValue = Value();
        ++mSize;
        return mSlots[i].mValue;
    }

    // True when `key` was there.
    bool Erase(const NodeKey& key) {
        if (mSize == 0) {
            return false;
        }
        std::size_t hole = HomeOf(key);
        for (; !(mSlots[hole].mUsed && mSlots[hole].mKey == key); hole = Next(hole)) {
            if (!mSlots[hole].mUsed) {
                return false;
            }
        }
        // Entries after the hole that would no longer be reached from their
        // home slot move back into it, so that no search stops short.
        for (std::size_t i = Next(hole); mSlots[i].mUsed; i = Next(i)) {
            if (Distance(HomeOf(mSlots[i].mKey), i) >= Distance(hole, i)) {
                mSlots[hole].mKey = mSlots[i].mKey;
                mSlots[hole].mValue = std::move(mSlots[i].mValue);
                hole = i;
            }
        }
        mSlots[hole].mUsed = false;
        mSlots[hole].mValue = Value();
        --mSize;
        return true;
    }

    void Clear() {
        for (Slot& slot : mSlots) {
            if (slot.mUsed) {
                slot = Slot();
            }
        }
        mSize = 0;
    }

    std::size_t Size() const { return mSize; }

private:
    struct Slot {
        bool mUsed = false;
        NodeKey mKey;
        Value mValue{};
    };

    static constexpr std::size_t kFirstSlots = 16;

    // The hash's top bits (the low ones are alike for every key of a shard).
    std::size_t HomeOf(const NodeKey& key) const {
        return static_cast<std::size_t>((NodeKeyHash()(key) * 0x9E3779B97F4A7C15ULL) >> mShift);
    }
    std::size_t Next(std::size_t i) const { return (i + 1) & (mSlots.size() - 1); }
    // Steps from `from` forward to `to`, going round the end.
    std::size_t Distance(std::size_t from, std::size_t to) const { return (to - from) & (mSlots.size() - 1); }

    void Grow() {
        std::vector<Slot> old = std::move(mSlots);
        const std::size_t count = old.empty() ? kFirstSlots : old.size() * 2;
        mSlots = std::vector<Slot>(count);
        mShift = 64;
        for (std::size_t n = count; n > 1; n >>= 1) {
            --mShift;
        }
        mSize = 0;
        for (Slot& slot : old) {
            if (slot.mUsed) {
                (*this)[slot.mKey] = std::move(slot.mValue);
            }
        }
    }

    std::vector<Slot> mSlots;  // a power of two of them, or none
    unsigned mShift = 64;      // 64 - log2(slots)
    std::size_t mSize = 0;
};

}  // namespace ntlayer
