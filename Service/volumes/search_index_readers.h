// The change readers a catalog-search index registers with, to learn of
// the items created, renamed and deleted below its volume, and what a
// reader hands an index for one change.
//
// The default is the change-journal readers (ChangeJournalReader.h), which
// call the index's AddRecordFromChangeRecord, DeleteRecord,
// EnumerateFolder and RequestReindex; tests may install their own
// (Installed<SearchIndexChangeReaders>, platform/seam.h).
//
// Contract: AddIndex is called once an index can take records (end of
// CSearchIndex::Initialize); RemoveIndex before it goes (its destructor),
// and once RemoveIndex has returned no reader calls into that index any
// more. StartReaders runs once every volume has been loaded; StopReaders
// at service stop, before the volumes go.
#pragma once

#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

class CSearchIndex;

// The change reasons an index acts on (the journal's own values).
constexpr DWORD kChangeReason_FileCreate = 0x00000100;
constexpr DWORD kChangeReason_FileDelete = 0x00000200;
constexpr DWORD kChangeReason_RenameNewName = 0x00002000;
constexpr DWORD kChangeReason_Close = 0x80000000;

// One change below a volume, as a reader found it.
struct SearchIndexChange {
    UINT64 mFileReference = 0;    // the item's 64-bit file index
    UINT64 mParentReference = 0;  // its folder's
    DWORD mReason = 0;            // kChangeReason_ bits
    DWORD mFileAttributes = 0;
    WString mFileName;            // one component, as the file system holds it
};

class SearchIndexChangeReaders {
public:
    virtual ~SearchIndexChangeReaders() = default;
    static SearchIndexChangeReaders& Default();
    virtual void AddIndex(CSearchIndex& index) = 0;
    virtual void RemoveIndex(CSearchIndex& index) = 0;
    virtual void StartReaders() = 0;
    virtual void StopReaders() = 0;
};

// The readers in force, started once the volumes are loaded and stopped at
// service stop.
void StartChangeJournalReaders();
void StopChangeJournalReaders();
