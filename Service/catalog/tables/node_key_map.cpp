// node_key_map: copies of the keys filed in the node table's text maps.
#include "Service/catalog/tables/node_key_map.h"

#include <cstring>
#include <utility>

node_key_map::node_key_map() : mMap(CreateHashMap<const char16_t*, const CatNodeEntry*>()) {}

node_key_map::~node_key_map() { RemoveAll(); }

void node_key_map::SetAt(const WString& key, const CatNodeEntry* entry) {
    std::pair<const char16_t*, const CatNodeEntry*> filed;
    if (mMap->LookupKeyValue(key.c_str(), filed)) {
        mMap->SetAt(filed.first, entry);
        return;
    }
    std::unique_ptr<char16_t[]> copy(new char16_t[key.size() + 1]);
    std::memcpy(copy.get(), key.c_str(), (key.size() + 1) * sizeof(char16_t));
    mMap->SetAt(copy.get(), entry);
    try {
        mOwnedKeys.insert(copy.get());
    } catch (...) {
        mMap->RemoveKey(copy.get());
        throw;
    }
    copy.release();
}

bool node_key_map::Lookup(const WString& key, const CatNodeEntry*& entry) const {
    return mMap->Lookup(key.c_str(), entry);
}

LONG node_key_map::RemoveKey(const WString& key) {
    std::pair<const char16_t*, const CatNodeEntry*> filed;
    if (!mMap->LookupKeyValue(key.c_str(), filed)) {
        return 0;
    }
    char16_t* copy = const_cast<char16_t*>(filed.first);
    const LONG removed = mMap->RemoveKey(copy);
    if (mOwnedKeys.erase(copy) != 0) {
        delete[] copy;
    }
    return removed;
}

void node_key_map::RemoveAll() {
    mMap->RemoveAll();
    for (char16_t* copy : mOwnedKeys) {
        delete[] copy;
    }
    mOwnedKeys.clear();
}
