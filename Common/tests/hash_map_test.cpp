// The hash-map family: one set of cases run against both backings, a
// differential run against std::map, and what only the CMap backing does
// (memory release, bucket count, integrity lines).
#include "Common/qvn_hash_map.h"
#include "Common/tests/LogFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <random>
#include <vector>

namespace {

class CatNodeEntryStandIn {};

template <template <class, class> class Backing>
struct BackingOf {
    template <class K, class V>
    static std::unique_ptr<qvn_hash_map<K, V>> Make() {
        return std::make_unique<Backing<K, V>>();
    }
};

template <class T>
class HashMapBackings : public ::testing::Test {};

using Backings = ::testing::Types<BackingOf<qvn_hash_map_cmap>, BackingOf<qvn_hash_map_stl>>;
TYPED_TEST_SUITE(HashMapBackings, Backings);

TYPED_TEST(HashMapBackings, TextKeys) {
    auto map = TypeParam::template Make<const char16_t*, const CatNodeEntryStandIn*>();
    const CatNodeEntryStandIn a, b;
    // Distinct buffers, so that equality is never pointer equality.
    const WString resume = u"R\u00E9sum\u00E9";
    const WString resumeUpper = u"R\u00C9SUM\u00C9";
    const WString resumeDecomposed = u"Re\u0301sume\u0301";
    const WString other = u"Other";

    map->SetAt(resume.c_str(), &a);
    const CatNodeEntryStandIn* value = nullptr;
    EXPECT_TRUE(map->Lookup(resumeUpper.c_str(), value));  // case does not count
    EXPECT_EQ(value, &a);
    EXPECT_FALSE(map->Lookup(resumeDecomposed.c_str(), value));  // a different hash

    // SetAt with equal text through another pointer: new value, old key.
    EXPECT_EQ(map->SetAt(resumeUpper.c_str(), &b), &b);
    EXPECT_EQ(map->GetSize(), 1);
    std::pair<const char16_t*, const CatNodeEntryStandIn*> keyValue{nullptr, nullptr};
    EXPECT_TRUE(map->LookupKeyValue(u"r\u00E9SUM\u00E9", keyValue));
    EXPECT_EQ(keyValue.first, resume.c_str());
    EXPECT_EQ(keyValue.second, &b);

    value = &a;
    EXPECT_FALSE(map->Lookup(other.c_str(), value));
    EXPECT_EQ(value, &a);  // untouched
    EXPECT_EQ(map->RemoveKey(other.c_str()), 0);
    EXPECT_EQ(map->RemoveKey(resumeUpper.c_str()), 1);
    EXPECT_EQ(map->GetSize(), 0);
    EXPECT_FALSE(map->Lookup(resume.c_str(), value));

    // Long keys (past the hash's stack buffer) work the same.
    const WString longKey = WString(3000, u'k') + u"END";
    const WString longKeyUpper = WString(3000, u'K') + u"end";
    map->SetAt(longKey.c_str(), &a);
    EXPECT_TRUE(map->Lookup(longKeyUpper.c_str(), value));
    map->RemoveAll();
    EXPECT_EQ(map->GetSize(), 0);
}

// A map that owns copies of its keys files the copy it makes on first
// insertion, and gets each filed key back to free it.
TYPED_TEST(HashMapBackings, KeysFiledByTheirOwner) {
    auto map = TypeParam::template Make<const char16_t*, const CatNodeEntryStandIn*>();
    const CatNodeEntryStandIn a, b;
    const WString asked = u"Report";
    const WString filed = u"REPORT";  // equal text, another buffer
    const WString other = u"Other";
    int made = 0;
    const auto file = [&made](const WString& key) {
        return [&made, &key]() -> const char16_t* {
            ++made;
            return key.c_str();
        };
    };

    EXPECT_TRUE(map->SetAtFilingKey(asked.c_str(), &a, file(filed)));
    EXPECT_FALSE(map->SetAtFilingKey(u"report", &b, file(other)));  // present: value only, no key made
    EXPECT_TRUE(map->SetAtFilingKey(other.c_str(), &a, file(other)));
    EXPECT_EQ(made, 2);
    std::pair<const char16_t*, const CatNodeEntryStandIn*> keyValue{nullptr, nullptr};
    ASSERT_TRUE(map->LookupKeyValue(asked.c_str(), keyValue));
    EXPECT_EQ(keyValue.first, filed.c_str());
    EXPECT_EQ(keyValue.second, &b);

    std::multiset<const char16_t*> visited;
    map->ForEachKey([&visited](const char16_t* key) { visited.insert(key); });
    EXPECT_EQ(visited, (std::multiset<const char16_t*>{filed.c_str(), other.c_str()}));

    const char16_t* removed = nullptr;
    EXPECT_EQ(map->RemoveKeyGiving(u"nothing", removed), 0);
    EXPECT_EQ(removed, nullptr);
    EXPECT_EQ(map->RemoveKeyGiving(asked.c_str(), removed), 1);
    EXPECT_EQ(removed, filed.c_str());
    EXPECT_EQ(map->GetSize(), 1);
}

// The node table hashes a key before it takes its lock and walks the map
// under it: a key hashed beforehand finds and files what the plain calls
// do, in any case, and only an absent key takes the copy made for filing.
TYPED_TEST(HashMapBackings, KeysHashedBeforehand) {
    auto map = TypeParam::template Make<const char16_t*, const CatNodeEntryStandIn*>();
    const CatNodeEntryStandIn a, b;
    const WString plain = u"Document 0123.txt";
    const WString upper = u"DOCUMENT 0123.TXT";
    const WString accented = u"R\u00E9sum\u00E9";  // no ASCII check
    const WString accentedUpper = u"R\u00C9SUM\u00C9";
    const WString copy = plain;  // the copy an owner would file
    const WString accentedCopy = accented;
    map->SetAt(u"Document 0005.txt", &b);  // same hash (h * 5 + u) as "Document 0010.txt"

    EXPECT_TRUE(map->SetAtFiling(plain.c_str(), map->HashOf(plain.c_str()), &a, copy.c_str()));
    EXPECT_FALSE(map->SetAtFiling(upper.c_str(), map->HashOf(upper.c_str()), &b, upper.c_str()));  // value only
    EXPECT_TRUE(map->SetAtFiling(accentedUpper.c_str(), map->HashOf(accentedUpper.c_str()), &a,
                                 accentedCopy.c_str()));
    EXPECT_EQ(map->GetSize(), 3);

    const CatNodeEntryStandIn* value = nullptr;
    EXPECT_TRUE(map->Lookup(upper.c_str(), map->HashOf(upper.c_str()), value));
    EXPECT_EQ(value, &b);
    std::pair<const char16_t*, const CatNodeEntryStandIn*> keyValue{nullptr, nullptr};
    ASSERT_TRUE(map->LookupKeyValue(u"document 0123.TXT", keyValue));
    EXPECT_EQ(keyValue.first, copy.c_str());
    ASSERT_TRUE(map->LookupKeyValue(accented.c_str(), keyValue));
    EXPECT_EQ(keyValue.first, accentedCopy.c_str());
    EXPECT_TRUE(map->Lookup(accented.c_str(), map->HashOf(accented.c_str()), value));
    const WString sameHash = u"Document 0010.txt";
    value = nullptr;
    EXPECT_FALSE(map->Lookup(sameHash.c_str(), map->HashOf(sameHash.c_str()), value));
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(map->Lookup(u"document 0005.txt", map->HashOf(u"document 0005.txt"), value));
    EXPECT_EQ(value, &b);
}

TYPED_TEST(HashMapBackings, IntegerKeys) {
    auto byIndex = TypeParam::template Make<UINT64, LONG>();
    // Halves adding up to the same value: one bucket, two elements.
    const UINT64 first = 0x0000000100000002ULL;
    const UINT64 second = 0x0000000200000001ULL;
    ASSERT_EQ(CMapKeyTraits<UINT64>::Hash(first), CMapKeyTraits<UINT64>::Hash(second));
    byIndex->SetAt(first, 10);
    byIndex->SetAt(second, 20);
    LONG id = 0;
    EXPECT_TRUE(byIndex->Lookup(first, id));
    EXPECT_EQ(id, 10);
    EXPECT_TRUE(byIndex->Lookup(second, id));
    EXPECT_EQ(id, 20);
    EXPECT_EQ(byIndex->RemoveKey(first), 1);
    EXPECT_FALSE(byIndex->Lookup(first, id));
    EXPECT_TRUE(byIndex->Lookup(second, id));

    auto byID = TypeParam::template Make<LONG, UINT64>();
    byID->InitHashTable(0);  // refused: no change
    byID->InitHashTable(101);
    for (LONG key : {-1, 0, 2, 101, 202, 0x7FFFFFFF}) {
        byID->SetAt(key, static_cast<UINT64>(key) * 3);
    }
    EXPECT_EQ(byID->GetSize(), 6);
    std::pair<LONG, UINT64> keyValue{};
    EXPECT_TRUE(byID->LookupKeyValue(-1, keyValue));
    EXPECT_EQ(keyValue, std::make_pair(LONG{-1}, static_cast<UINT64>(-3LL)));
}

// Random operations against std::map: chains, the free list and emptying
// all get exercised with few buckets.
TYPED_TEST(HashMapBackings, AgreesWithAReferenceMap) {
    auto map = TypeParam::template Make<LONG, UINT64>();
    map->InitHashTable(7);
    std::map<LONG, UINT64> reference;
    std::mt19937 random(12345);
    for (int step = 0; step < 20000; ++step) {
        const LONG key = static_cast<LONG>(random() % 300) - 50;
        switch (random() % 4) {
        case 0:
        case 1:
            map->SetAt(key, step);
            reference[key] = static_cast<UINT64>(step);
            break;
        case 2:
            ASSERT_EQ(map->RemoveKey(key), static_cast<LONG>(reference.erase(key)));
            break;
        default: {
            UINT64 value = 0;
            const auto found = reference.find(key);
            ASSERT_EQ(map->Lookup(key, value), found != reference.end());
            if (found != reference.end()) {
                ASSERT_EQ(value, found->second);
            }
        }
        }
        ASSERT_EQ(map->GetSize(), static_cast<LONG>(reference.size()));
        if (step % 5000 == 4999) {
            map->RemoveAll();
            reference.clear();
        }
    }
}

TEST(CMapBacking, EmptyingReleasesAllMemory) {
    qvn_hash_map_cmap<LONG, UINT64> map;
    const auto& cmap = map.GetCMap();
    EXPECT_FALSE(cmap.HasHashTable());
    map.InitHashTable(31);
    for (LONG key = 0; key < 11; ++key) {
        map.SetAt(key, 1);
    }
    EXPECT_TRUE(cmap.HasHashTable());
    EXPECT_EQ(cmap.GetBlockCount(), 2u);  // blocks of ten records
    // Removed records are reused before a new block is taken.
    map.RemoveKey(3);
    map.SetAt(100, 1);
    EXPECT_EQ(cmap.GetBlockCount(), 2u);
    for (LONG key : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 100}) {
        EXPECT_EQ(map.RemoveKey(key), 1);
    }
    EXPECT_FALSE(cmap.HasHashTable());
    EXPECT_EQ(cmap.GetBlockCount(), 0u);
    EXPECT_EQ(cmap.GetHashTableSize(), 31u);
    map.SetAt(5, 5);
    EXPECT_TRUE(cmap.HasHashTable());
    EXPECT_EQ(cmap.GetHashTableSize(), 31u);
}

TEST(CMapBacking, InitHashTableKeepsElementsAlreadyThere) {
    qvn_hash_map_cmap<LONG, UINT64> map;
    for (LONG key = 0; key < 50; ++key) {
        map.SetAt(key, static_cast<UINT64>(key) + 1000);
    }
    map.InitHashTable(5);
    EXPECT_EQ(map.GetCMap().GetHashTableSize(), 5u);
    EXPECT_EQ(map.GetSize(), 50);
    for (LONG key = 0; key < 50; ++key) {
        UINT64 value = 0;
        ASSERT_TRUE(map.Lookup(key, value)) << key;
        EXPECT_EQ(value, static_cast<UINT64>(key) + 1000);
    }
}

// Names of one folder that share the h * 5 + u hash ("Document 0001.txt"
// and its siblings) are spread over the buckets by their check and never
// mistaken for one another; a key that is not plain ASCII still meets its
// ASCII equal.
TEST(CMapBacking, KeysOfOneHashStayApart) {
    using Traits = CMapKeyTraits<const char16_t*>;
    EXPECT_EQ(Traits::Hash(u"Ab"), UINT{u'a' * 5 + u'b'});
    EXPECT_EQ(Traits::Hash(u"\u00C9t\u00E9"), Traits::Hash(u"\u00E9T\u00C9"));

    std::vector<WString> names;
    std::map<UINT, int> perHash;
    for (int i = 0; i < 2000; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", i);
        names.push_back(u"Document " + Utf8ToUtf16(number) + u".txt");
        ++perHash[Traits::Hash(names.back().c_str())];
    }
    ASSERT_LT(perHash.size(), names.size() / 2);  // the case at hand: long chains of one hash

    qvn_hash_map_cmap<const char16_t*, LONG> map;
    map.InitHashTable(4001);
    for (std::size_t i = 0; i < names.size(); ++i) {
        map.SetAt(names[i].c_str(), static_cast<LONG>(i));
    }
    ASSERT_EQ(map.GetSize(), static_cast<LONG>(names.size()));
    // Nor do they share a bucket: a lookup walks no chain of them.
    EXPECT_LE(map.GetCMap().LongestChain(), 5u);  // 8 when the hash chose the bucket
    for (std::size_t i = 0; i < names.size(); i += 7) {
        WString upper = names[i];
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; });
        LONG value = -1;
        ASSERT_TRUE(map.Lookup(upper.c_str(), value)) << i;
        EXPECT_EQ(value, static_cast<LONG>(i));
    }
    LONG value = -1;
    EXPECT_FALSE(map.Lookup(u"Document 2000.txt", value));
    EXPECT_EQ(map.RemoveKey(names[5].c_str()), 1);
    EXPECT_FALSE(map.Lookup(names[5].c_str(), value));
    EXPECT_TRUE(map.Lookup(names[6].c_str(), value));

    // The Kelvin sign lowercases and folds to "k": the same hash, equal
    // names, though only one of them is ASCII.
    const WString ascii = u"kelvin";
    const WString kelvin = u"\u212Aelvin";
    ASSERT_EQ(Traits::Hash(ascii.c_str()), Traits::Hash(kelvin.c_str()));
    map.SetAt(ascii.c_str(), 7);
    EXPECT_TRUE(map.Lookup(kelvin.c_str(), value));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(map.RemoveKey(ascii.c_str()), 1);
    map.SetAt(kelvin.c_str(), 8);
    EXPECT_TRUE(map.Lookup(u"KELVIN", value));
    EXPECT_EQ(value, 8);
}

class CMapLogging : public LogFixture {};

TEST_F(CMapLogging, RefusedSizeAndIntegrityLines) {
    StartLog();
    qvn_hash_map_cmap<const char16_t*, const CatNodeEntryStandIn*> map;
    map.InitHashTable(0);
    EXPECT_NE(LogText().find("ASSERT_LOG(initialSize > 0) failed..."), std::string::npos);
    EXPECT_EQ(map.GetCMap().GetHashTableSize(), 17u);

    gDebugLogSettings.mNodeTableIntegrity = 1;
    gDebugLogSettings.mNodeTableIntegrityLogging = 1;
    const WString good = u"\\\\?\\vol\\a";
    const WString goodUpper = u"\\\\?\\VOL\\A";
    map.SetAt(good.c_str(), nullptr);
    const CatNodeEntryStandIn* value = nullptr;
    EXPECT_TRUE(map.Lookup(goodUpper.c_str(), value));
    EXPECT_EQ(LogText().find("CompareElements()"), std::string::npos);

    const WString damaged = u"\\x";
    const WString damagedUpper = u"\\X";
    map.SetAt(damaged.c_str(), nullptr);
    EXPECT_TRUE(map.Lookup(damagedUpper.c_str(), value));  // still compared normally
    const std::string text = LogText();
    EXPECT_NE(text.find("CompareElements() pElement1 '\\x' unexpected..."), std::string::npos);
    EXPECT_NE(text.find("CompareElements() pElement2 '\\X' unexpected..."), std::string::npos);
    EXPECT_NE(text.find("ASSERT_LOG(element[1] == u'?') failed..."), std::string::npos);
}

template <class Backing, class Map>
bool IsBacking(const Map& map) {
    return dynamic_cast<const Backing*>(map.get()) != nullptr;
}

TEST(HashMapFactory, ChoiceIsMadeOncePerType) {
    using CMapByID = qvn_hash_map_cmap<LONG, UINT64>;
    using StlByIndex = qvn_hash_map_stl<UINT64, LONG>;
    SetHashMapUsesSTL(false);
    auto first = CreateHashMap<LONG, UINT64>();
    EXPECT_TRUE(IsBacking<CMapByID>(first));
    SetHashMapUsesSTL(true);
    auto second = CreateHashMap<LONG, UINT64>();
    EXPECT_TRUE(IsBacking<CMapByID>(second));
    // A type created for the first time now takes the new setting.
    auto other = CreateHashMap<UINT64, LONG>();
    EXPECT_TRUE(IsBacking<StlByIndex>(other));
    SetHashMapUsesSTL(false);
}

}  // namespace
