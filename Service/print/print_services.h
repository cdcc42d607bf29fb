// The print server's implementation of the host's PrintServices: print
// support's start and stop, the settings and accounting-format loads of a
// registry refresh, the reset of the offline-job timers after their
// settings changed, and the print server's state. The service's wiring
// installs one for the whole run.
#pragma once

#include "Service/foundation/services/neighbour_services.h"

class QVPrintServices : public PrintServices {
public:
    bool InitializePrintSupport() override;
    void ShutdownPrintSupport() override;
    void ResetAutoDeleteTimersOnAllQueues(DWORD which) override;
    void LoadPrintServerSettings(bool updateNonRefreshableSettings) override;
    void LoadPrintLogFormat() override;
    // The print sessions' state.
    DWORD GetPrintServerState(WString* text) override;
};
