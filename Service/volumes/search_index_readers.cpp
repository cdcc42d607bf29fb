// The empty change-reader hook (see search_index_readers.h).
#include "Service/volumes/search_index_readers.h"

#include "Common/log_entry_points.h"

SearchIndexChangeReaders& SearchIndexChangeReaders::Default() {
    static SearchIndexChangeReaders sNone;
    return sNone;
}

void SearchIndexChangeReaders::AddIndex(CSearchIndex&) {}
void SearchIndexChangeReaders::RemoveIndex(CSearchIndex&) {}

void SearchIndexChangeReaders::StartReaders() {
    QVLOG(Search, Debug, "No change journal is read: search indexes learn of changes when they are rebuilt\n");
}

void SearchIndexChangeReaders::StopReaders() {}

void StartChangeJournalReaders() { Installed<SearchIndexChangeReaders>::Get().StartReaders(); }
void StopChangeJournalReaders() { Installed<SearchIndexChangeReaders>::Get().StopReaders(); }
