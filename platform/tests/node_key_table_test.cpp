// The flat table behind the caches of what was read of items, against a
// standard map: a few dozen keys in a table of 16 to 64 slots, so that keys
// share home slots, runs wrap round the end and removals move entries back.
#include "platform/linux/node_key_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace {

using ntlayer::NodeKey;
using ntlayer::NodeKeyHash;
using ntlayer::NodeKeyTable;

// The first field is only ever 0, 1 or 2, so many keys agree in it and differ in the second alone:
// 4 gives {1, 4} and 7 gives {1, 7}.
NodeKey KeyNumbered(int n) { return NodeKey{static_cast<std::uint64_t>(n % 3), static_cast<std::uint64_t>(n)}; }

// Looks up absent keys as well as present ones, so an entry lost when a removal moves others, or
// one still found after its removal, shows at the step that caused it.
void ExpectSame(NodeKeyTable<std::string>& table, const std::unordered_map<NodeKey, std::string, NodeKeyHash>& model,
                int keys, int step) {
    ASSERT_EQ(table.Size(), model.size()) << "after step " << step;
    for (int n = 0; n < keys; ++n) {
        const auto expected = model.find(KeyNumbered(n));
        const std::string* found = table.Find(KeyNumbered(n));
        if (expected == model.end()) {
            ASSERT_EQ(found, nullptr) << "key " << n << " after step " << step;
        } else {
            ASSERT_NE(found, nullptr) << "key " << n << " after step " << step;
            ASSERT_EQ(*found, expected->second) << "key " << n << " after step " << step;
        }
    }
}

TEST(NodeKeyTable, KeepsWhatAMapKeepsThroughAddsRemovalsAndClears) {
    for (const int keys : {12, 40}) {
        // The fixed seed repeats the same steps on every run, so a reported step number can be
        // reached again.
        std::mt19937 random(static_cast<unsigned>(keys));
        NodeKeyTable<std::string> table;
        std::unordered_map<NodeKey, std::string, NodeKeyHash> model;
        for (int step = 0; step < 20000; ++step) {
            const int n = static_cast<int>(random() % static_cast<unsigned>(keys));
            const unsigned what = random() % 100;
            // Of 100 draws, 0 to 54 add or overwrite, 55 to 98 remove and 99 clears, so the table
            // fills up between clears, which come about 200 times in 20000 steps.
            if (what < 55) {
                const std::string value = std::to_string(step);
                table[KeyNumbered(n)] = value;
                model[KeyNumbered(n)] = value;
            } else if (what < 99) {
                // The key may be absent: Erase must return true exactly when the map removed an
                // entry.
                ASSERT_EQ(table.Erase(KeyNumbered(n)), model.erase(KeyNumbered(n)) == 1) << "step " << step;
            } else {
                table.Clear();
                model.clear();
            }
            ExpectSame(table, model, keys, step);
        }
    }
}

TEST(NodeKeyTable, AKeyAddedAgainGetsAFreshValueAndAnEmptyTableFindsNothing) {
    NodeKeyTable<std::string> table;
    EXPECT_EQ(table.Find(KeyNumbered(1)), nullptr);
    EXPECT_FALSE(table.Erase(KeyNumbered(1)));
    table[KeyNumbered(1)] = "first";
    EXPECT_TRUE(table.Erase(KeyNumbered(1)));
    EXPECT_EQ(table[KeyNumbered(1)], "");  // nothing of the removed entry is left
    for (int n = 0; n < 1000; ++n) {
        table[KeyNumbered(n)] = std::to_string(n);
    }
    table.Clear();
    EXPECT_EQ(table.Size(), 0u);
    // Find comes before operator[], which would add the key. Key 7 held "7" before the clear, so
    // an empty string next shows that its old value is gone.
    EXPECT_EQ(table.Find(KeyNumbered(7)), nullptr);
    EXPECT_EQ(table[KeyNumbered(7)], "");
}

}  // namespace
