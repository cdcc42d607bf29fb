// The change-reader hook in force: the change-journal readers.
#include "Service/volumes/search_index_readers.h"

#include "Service/volumes/ChangeJournalReader.h"

// Supplies one process-wide list of journal readers, built on first use, as the default, while
// starting and stopping go through whichever readers are installed.
SearchIndexChangeReaders& SearchIndexChangeReaders::Default() {
    static ChangeJournalReaderList sReaders;
    return sReaders;
}

void StartChangeJournalReaders() { Installed<SearchIndexChangeReaders>::Get().StartReaders(); }
void StopChangeJournalReaders() { Installed<SearchIndexChangeReaders>::Get().StopReaders(); }
