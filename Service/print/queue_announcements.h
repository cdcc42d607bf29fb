// The one place the print queues report that a queue was added, changed,
// renamed or removed by an administrator, for whatever advertises the
// queues on the network (Bonjour printer services follow from here).
// Called after the change, without any queue lock held.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

enum eQueueChange : DWORD {
    eQueueChange_Added = 1,
    eQueueChange_SettingsChanged = 2,
    eQueueChange_Renamed = 3,
    eQueueChange_Removed = 4,
};

// `oldName` is the name before a rename (empty otherwise).
void AnnounceQueueChange(eQueueChange change, const WString& queueName, const WString& oldName = WString());
