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
    bool FindQueueByUTF8Name(const std::string& name, PrintQueueLookup* found) override;
    bool CheckCodesInPostScript(const std::string& name, const SpoolReader& data) override;
    bool AddJob(const std::string& name, std::unique_ptr<vessik_job>& job) override;
};
