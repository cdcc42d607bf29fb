// Queue changes as the print queues announce them.
#include "Service/print/queue_announcements.h"

#include "Common/log_entry_points.h"

void AnnounceQueueChange(eQueueChange change, const WString& queueName, const WString& oldName) {
    QVLOG(VessikQueue, Debug, "queue change %lu for '%s' (was '%s')\n", static_cast<unsigned long>(change),
          Utf16ToUtf8(queueName).c_str(), Utf16ToUtf8(oldName).c_str());
}
