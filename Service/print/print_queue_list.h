// The print queues as print support starts, stops and tells them about
// setting changes; the service's wiring installs one for the whole run.
#pragma once

#include "Service/print/print_components.h"

class QVPrintQueueList final : public PrintQueueList {
public:
    bool LoadQueuesFromRegistry() override;
    void StopAllQueues() override;
    // The queues' AppleTalk listeners come with the AppleTalk transport;
    // until then there is nothing to open or close.
    void StartOrStopAllPapSockets() override;
    void ResetAutoDeleteTimersOnAllQueues(DWORD which) override;
};
