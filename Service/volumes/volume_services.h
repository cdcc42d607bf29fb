// The volumes' implementation of the host's VolumeServices: loading every
// definition and bringing the volumes on line at start, taking them down at
// stop (cached folder listings and their workers first), reloading the
// file name policies and the node-table budget when the settings change.
// The service's wiring installs one for the whole run.
#pragma once

#include "Service/foundation/services/neighbour_services.h"

class QVVolumeServices : public VolumeServices {
public:
    bool InitializeVolumes() override;
    void ShutdownVolumes() override;
    void RefreshFilenamePoliciesAsync() override;
    void ApplyMaxNodeTableSizeToVolumes() override;
};
