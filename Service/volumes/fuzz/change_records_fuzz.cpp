// Fuzz target: a change-journal batch of arbitrary bytes (a journal that
// returned garbage) through the record walker and the description of each
// record it takes. The bytes are copied into a buffer of exactly their
// size, so a read past the batch is caught.
#include "Service/volumes/change_records.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto batch = std::make_unique<BYTE[]>(size == 0 ? 1 : size);
    std::memcpy(batch.get(), data, size);
    std::size_t taken = 0;
    std::size_t badAt = 0;
    const bool whole = WalkChangeRecords(batch.get(), size, [&](const SearchIndexChange& change) {
        ++taken;
        const bool processed = IsProcessedChangeRecord(change.mReason);
        if (DescribeChangeRecord(change, (change.mReason & 0x200) != 0, processed).empty()) {
            __builtin_trap();
        }
    }, &badAt);
    if (!whole && badAt >= size) {
        __builtin_trap();
    }
    return 0;
}
