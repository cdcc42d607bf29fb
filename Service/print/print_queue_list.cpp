// The print queues behind print support.
#include "Service/print/print_queue_list.h"

#include "Common/log_entry_points.h"
#include "Service/print/vessik_queue.h"

bool QVPrintQueueList::LoadQueuesFromRegistry() { return vessik_queue::LoadQueuesFromRegistry(); }

void QVPrintQueueList::StopAllQueues() { vessik_queue::StopAllQueues(); }

void QVPrintQueueList::StartOrStopAllPapSockets() {
    QVLOG(VessikQueue, Debug, "StartOrStopAllPapSockets: this server has no AppleTalk transport\n");
}

void QVPrintQueueList::ResetAutoDeleteTimersOnAllQueues(DWORD which) {
    vessik_queue::ResetAutoDeleteTimersOnAllQueues(which);
}
