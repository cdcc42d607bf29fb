// node_key_map: copies of the keys filed in the node table's text maps.
#include "Service/catalog/tables/node_key_map.h"

#include <cstring>

namespace {

std::unique_ptr<char16_t[]> CopyOf(const WString& key) {
    std::unique_ptr<char16_t[]> copy(new char16_t[key.size() + 1]);
    std::memcpy(copy.get(), key.c_str(), (key.size() + 1) * sizeof(char16_t));
    return copy;
}

}  // namespace

node_key_map::node_key_map() : mMap(CreateHashMap<const char16_t*, const CatNodeEntry*>()) {}

node_key_map::~node_key_map() { RemoveAll(); }

void node_key_map::SetAt(const WString& key, const CatNodeEntry* entry) {
    // The copy is made only for a key not yet filed, and freed here if
    // filing it fails.
    std::unique_ptr<char16_t[]> copy;
    mMap->SetAtFilingKey(key.c_str(), entry, [&key, &copy]() -> const char16_t* {
        copy = CopyOf(key);
        return copy.get();
    });
    static_cast<void>(copy.release());
}

node_key_map::Prepared node_key_map::Prepare(const WString& key, bool forFiling) const {
    return Prepared(key, mMap->HashOf(key.c_str()), forFiling ? CopyOf(key) : nullptr);
}

void node_key_map::SetAt(Prepared& key, const CatNodeEntry* entry) {
    if (key.mCopy == nullptr) {
        SetAt(*key.mKey, entry);
        return;
    }
    if (mMap->SetAtFiling(key.mKey->c_str(), key.mHash, entry, key.mCopy.get())) {
        static_cast<void>(key.mCopy.release());
    }
}

bool node_key_map::Lookup(const Prepared& key, const CatNodeEntry*& entry) const {
    return mMap->Lookup(key.mKey->c_str(), key.mHash, entry);
}

bool node_key_map::Lookup(const WString& key, const CatNodeEntry*& entry) const {
    return mMap->Lookup(key.c_str(), entry);
}

LONG node_key_map::RemoveKey(const WString& key) {
    const char16_t* filed = nullptr;
    const LONG removed = mMap->RemoveKeyGiving(key.c_str(), filed);
    delete[] filed;
    return removed;
}

void node_key_map::RemoveAll() {
    FreeKeys();
    mMap->RemoveAll();
}

void node_key_map::RemoveAllKeepingStorage() {
    FreeKeys();
    mMap->RemoveAllKeepingStorage();
}

void node_key_map::FreeKeys() {
    // The visit only hands out the filed pointers: nothing reads a key
    // between its copy being freed and the map being emptied.
    mMap->ForEachKey([](const char16_t* copy) { delete[] copy; });
}
