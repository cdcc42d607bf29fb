// Fuzz target: an index page of arbitrary bytes (a corrupted or foreign
// index file) and a catalog position a client sent back, through the
// header reader, the position reader and the record checks a search makes:
// the boundary walk and the scan from the position to the page's end.
#include "Service/volumes/search_index_format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) {
        return 0;
    }
    SearchIndexHeader header;
    DecodeSearchIndexHeader(data, std::min<std::size_t>(size, kIndexHeaderSize), &header);
    const IndexCatalogPosition position = ReadIndexCatalogPosition(data);
    static std::vector<BYTE> page(kIndexPageSize);
    std::fill(page.begin(), page.end(), 0);
    const std::size_t body = std::min<std::size_t>(size - 16, kIndexPageSize);
    std::memcpy(page.data(), data + 16, body);
    // Where the page's records may begin: the position's offset, and the
    // same offset folded into the filled part.
    for (const UINT64 offset : {static_cast<UINT64>(position.mOffset), body == 0 ? 0 : position.mOffset % body}) {
        if (!IsIndexRecordStart(page.data(), offset)) {
            continue;
        }
        UINT64 at = offset;
        while (at + kIndexRecordFixedSize < kIndexPageSize) {
            const WORD length = LoadIndexRecordLength(page.data() + at);
            if (CheckIndexRecord(page.data(), at, length) != eIndexRecord_Valid) {
                break;
            }
            at += length;
        }
    }
    return 0;
}
