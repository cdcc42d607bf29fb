// The event store as tests read it: every record of the default store of
// the current root, oldest first, and their texts. A store that cannot be
// opened reads as empty.
#pragma once

#include "platform/event_store.h"
#include "platform/text.h"

#include <string>
#include <vector>

inline std::vector<EventRecord> ReadEvents() {
    std::vector<EventRecord> records;
    DWORD error = 0;
    std::unique_ptr<EventStore> store = EventStore::Open(EventStore::DefaultPath(), &error);
    if (store) {
        store->ReadForward(1, 100000, &records);
    }
    return records;
}

inline std::vector<std::string> ReadEventTexts() {
    std::vector<std::string> texts;
    for (const EventRecord& record : ReadEvents()) {
        texts.push_back(Utf16ToUtf8(record.mText));
    }
    return texts;
}
