/*
 * Checks that the 64-bit conversions reverse all eight bytes and undo each other, edge values such
 * as 0 and a lone top bit included.
 */
#include "Common/byte_order.h"

#include <gtest/gtest.h>

TEST(ByteOrder, SixtyFourBitValuesAreReversedAndBack) {
    EXPECT_EQ(HostToNetwork64(0x0102030405060708ULL), 0x0807060504030201ULL);
    EXPECT_EQ(NetworkToHost64(0x0807060504030201ULL), 0x0102030405060708ULL);
    for (std::uint64_t value : {0ULL, 1ULL, 0xFFFFFFFF00000000ULL, 0x8000000000000001ULL}) {
        EXPECT_EQ(NetworkToHost64(HostToNetwork64(value)), value);
    }
}
