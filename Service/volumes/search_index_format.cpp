// The catalog-search index's layout (see search_index_format.h).
#include "Service/volumes/search_index_format.h"

#include "Common/byte_reader.h"

#include <atomic>
#include <cstring>

// Converts the index header to and from fixed little-endian offsets, places and checks records
// inside pages, and packs a search's position into 16 bytes. Whether an offset starts a record is
// settled by walking the page from its beginning, loading each length and checking that record
// before stepping over it.
void EncodeSearchIndexHeader(const SearchIndexHeader& header, BYTE out[kIndexHeaderSize]) {
    bytes::StoreU32LE(out, header.mVersion);
    bytes::StoreU64LE(out + 4, header.mEndOfData);
    bytes::StoreU32LE(out + 12, header.mTotalRecords);
    bytes::StoreU32LE(out + 16, header.mDeletedRecords);
}

bool DecodeSearchIndexHeader(const BYTE* data, std::size_t length, SearchIndexHeader* header) {
    if (length != kIndexHeaderSize) {
        return false;
    }
    header->mVersion = bytes::LoadU32LE(data);
    header->mEndOfData = bytes::LoadU64LE(data + 4);
    header->mTotalRecords = bytes::LoadU32LE(data + 12);
    header->mDeletedRecords = bytes::LoadU32LE(data + 16);
    return true;
}

UINT64 PlaceIndexRecord(UINT64 end, DWORD length) {
    // A record that exactly fills the page stays. With end 0x3FFFF0 and length 40 the sum is
    // 0x400018, which rounds down to the next page's start, 0x400000. This holds for lengths up to
    // one page.
    if (end % kIndexPageSize + length > kIndexPageSize) {
        return (end + length) / kIndexPageSize * kIndexPageSize;
    }
    return end;
}

eIndexRecord CheckIndexRecord(const BYTE* page, UINT64 offset, WORD length) {
    if (length == 0) {
        return eIndexRecord_End;
    }
    // The bounds are tested before the terminator is read below, so that read stays inside the
    // page.
    if (length < kIndexRecordFixedSize || length % 2 != 0 || offset + length > kIndexPageSize) {
        return eIndexRecord_Bad;
    }
    return bytes::LoadU16LE(page + offset + length - 2) == 0 ? eIndexRecord_Valid : eIndexRecord_Bad;
}

WORD LoadIndexRecordLength(const BYTE* at) {
    // atomic_ref needs a non-const object, though nothing is written; the address must be aligned
    // for a WORD, which even record lengths preserve.
    return std::atomic_ref<WORD>(*const_cast<WORD*>(reinterpret_cast<const WORD*>(at)))
        .load(std::memory_order_acquire);
}

bool IsIndexRecordStart(const BYTE* page, UINT64 offset) {
    if (offset >= kIndexPageSize || offset % 2 != 0) {
        return false;
    }
    UINT64 walked = 0;
    // Each valid length is at least 20, so the walk ends. With records of 24 and 30 bytes, offsets
    // 0, 24 and 54 are accepted and 26 is not.
    while (walked < offset) {
        const WORD length = LoadIndexRecordLength(page + walked);
        if (CheckIndexRecord(page, walked, length) != eIndexRecord_Valid) {
            return false;
        }
        walked += length;
    }
    return walked == offset;
}

IndexCatalogPosition ReadIndexCatalogPosition(const BYTE position[16]) {
    IndexCatalogPosition read;
    WORD first = 0;
    std::memcpy(&first, position, 2);
    // A zero first word leaves the defaults, mFresh included, and the other bytes are ignored; any
    // other value counts as a continued search.
    if (first == 0) {
        return read;
    }
    read.mFresh = false;
    std::memcpy(&read.mGeneration, position + 2, 2);
    std::memcpy(&read.mOffset, position + 4, 4);
    std::memcpy(&read.mPage, position + 8, 4);
    std::memcpy(&read.mResultList, position + 12, 4);
    return read;
}

void WriteIndexCatalogPosition(const IndexCatalogPosition& position, BYTE out[16]) {
    const WORD mark = 0xFFFF;
    std::memcpy(out, &mark, 2);
    std::memcpy(out + 2, &position.mGeneration, 2);
    std::memcpy(out + 4, &position.mOffset, 4);
    std::memcpy(out + 8, &position.mPage, 4);
    std::memcpy(out + 12, &position.mResultList, 4);
}
