// The records of one change-journal read, walked as outside input, and
// their one-line description for the logs.
//
// A batch is the read's output after its first 8 bytes (the next
// position): records one after another, each RecordLength bytes. A record
// is taken only when its length covers the fixed part and lies within the
// batch, it is version 2, and its name lies inside it; the first record
// that fails ends the walk, which then says so, so that the caller can
// treat the rest of the batch as lost.
#pragma once

#include "Service/volumes/search_index_readers.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <functional>
#include <string>

// One taken record (what an index needs of it, and its reason and folder
// attribute as the journal gave them).
using ChangeRecordVisitor = std::function<void(const SearchIndexChange& change)>;

// Calls `visit` for each good record of the batch; false when a bad record
// ended the walk (`*badAt` receives its offset in the batch).
bool WalkChangeRecords(const BYTE* batch, std::size_t size, const ChangeRecordVisitor& visit,
                       std::size_t* badAt = nullptr);

// The record is one an index acts on: the first record of a new item
// (FILE_CREATE alone), a rename's new name, or the last record of a delete
// (FILE_DELETE with CLOSE).
bool IsProcessedChangeRecord(DWORD reason);

// "For NTFS ID 0x...(file)  CJ reason = FILE_CREATE (other modifiers are
// ...)\n": a delete is described by its folder ("(parent)").
std::string DescribeChangeRecord(const SearchIndexChange& change, bool parentForm, bool processed);
