// Queue changes as the print queues announce them.
#include "Service/print/queue_announcements.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/print/vessik_queue.h"

namespace {

DWORD BonjourStateOf(eQueueChange change) {
    switch (change) {
    case eQueueChange_Added: return eBonjourUpdate_AddPrintQueue;
    case eQueueChange_SettingsChanged: return eBonjourUpdate_ModifyPrintQueue;
    case eQueueChange_Renamed: return eBonjourUpdate_RenamePrintQueue;
    case eQueueChange_Removed: return eBonjourUpdate_RemovePrintQueue;
    }
    return eBonjourUpdate_ModifyPrintQueue;
}

}  // namespace

void AnnounceQueueChange(eQueueChange change, const WString& queueName, const WString& oldName) {
    QVLOG(VessikQueue, Debug, "queue change %lu for '%s' (was '%s')\n", static_cast<unsigned long>(change),
          Utf16ToUtf8(queueName).c_str(), Utf16ToUtf8(oldName).c_str());
    // Bonjour rebuilds the queue's printer from the queue itself (a removed
    // queue is announced before it goes).
    vessik_queue* queue = vessik_queue::FindQueueByName(queueName);
    if (queue == nullptr) {
        return;
    }
    const std::string old = Utf16ToUtf8(oldName);
    Installed<DiscoveryServices>::Get().BonjourUpdate(BonjourStateOf(change), queue,
                                                      change == eQueueChange_Renamed ? old.c_str() : nullptr, nullptr);
    queue->Release();
}
