// The catalog-search index on disk and the catalog position it hands to
// clients: layout, checks and conversions, free of I/O.
//
// An index file is a sequence of 4 MB pages. Records are packed one after
// another inside a page and never cross a page's end; a record that would
// starts the next page, and the old page's tail stays zero (a zero length
// word ends a page's records). A record, little-endian:
//
//     u16 length = 20 + 2n | u32 file index, low | u32 file index, high |
//     u64 file index of the folder that held the item (0: not known) |
//     n UTF-16 units of the item's name, lowercased | u16 0
//
// A file index of 0 in both halves marks a record found stale. The
// folder's index lets a search have a file's note of its folder written
// when an open by the file's index cannot place it (nt_file_folder_note.h). The header
// (the index file's named stream "Header", 20 bytes) holds the version,
// the end of the data, and the counts of records written and deleted.
//
// Every record read from a page is checked before it is used: at least 12
// bytes, even, inside the page, its terminator present. Offsets into the
// file are 64-bit.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

constexpr UINT64 kIndexPageSize = 0x400000;
constexpr DWORD kIndexVersion = 0x1004;
constexpr std::size_t kIndexHeaderSize = 20;
// A record's length word, the two halves of the file index, the folder's
// index, the terminator.
constexpr DWORD kIndexRecordFixedSize = 20;
constexpr std::size_t kIndexRecordFileIndexOffset = 2;
constexpr std::size_t kIndexRecordFolderIndexOffset = 10;
constexpr std::size_t kIndexRecordNameOffset = 18;
// The longest name a record holds (its length must fit the length word).
constexpr DWORD kIndexMaxNameUnits = (0xFFFF - kIndexRecordFixedSize) / 2;
constexpr DWORD kIndexNoPage = 0xFFFFFFFF;

struct SearchIndexHeader {
    DWORD mVersion = kIndexVersion;
    UINT64 mEndOfData = 0;
    DWORD mTotalRecords = 0;
    DWORD mDeletedRecords = 0;
};

void EncodeSearchIndexHeader(const SearchIndexHeader& header, BYTE out[kIndexHeaderSize]);
// False unless `length` is exactly the header's size (the version is the
// caller's to check).
bool DecodeSearchIndexHeader(const BYTE* data, std::size_t length, SearchIndexHeader* header);

// The bytes a record of a name of `units` UTF-16 units takes.
inline DWORD IndexRecordLength(DWORD units) { return kIndexRecordFixedSize + 2 * units; }
// Where a record of `length` bytes goes when the data ends at `end`: at
// the end, or at the start of the next page when it would not fit.
UINT64 PlaceIndexRecord(UINT64 end, DWORD length);
// How many pages hold data when the data ends at `end`.
inline UINT64 IndexPagesWithData(UINT64 end) { return (end + kIndexPageSize - 1) / kIndexPageSize; }
// The file length for data that ends at `end`: whole pages.
inline UINT64 IndexFileLengthFor(UINT64 end) { return IndexPagesWithData(end) * kIndexPageSize; }

// A record's length word found at `offset` of a page, judged.
enum eIndexRecord {
    eIndexRecord_Valid,
    eIndexRecord_End,  // a zero word, or no room for a record: the rest of the page is unused
    eIndexRecord_Bad,  // a length no record has, or no terminator where it ends
};
eIndexRecord CheckIndexRecord(const BYTE* page, UINT64 offset, WORD length);
// A record's length word, read with acquire order: a record whose length
// is seen is seen whole (its writer stores the length last).
WORD LoadIndexRecordLength(const BYTE* at);
// Whether `offset` of a page is where one of its records begins, or where
// its sound records end: the records are walked from the page's start.
bool IsIndexRecordStart(const BYTE* page, UINT64 offset);

// The catalog position of a search answered from an index (16 bytes, in
// the server's own byte order; it only travels back to the server):
// 0xFFFF, the index's generation, the offset of the next record in its
// page, that page, the handle of the search's result list.
struct IndexCatalogPosition {
    bool mFresh = true;  // the client starts a new search (first word 0)
    WORD mGeneration = 0;
    DWORD mOffset = 0;
    DWORD mPage = 0;
    DWORD mResultList = 0;
    bool IsFinished() const { return mOffset == kIndexNoPage && mPage == kIndexNoPage; }
};
IndexCatalogPosition ReadIndexCatalogPosition(const BYTE position[16]);
void WriteIndexCatalogPosition(const IndexCatalogPosition& position, BYTE out[16]);
