// The volumes subsystem as the server body starts and stops it
// (VolumeServices of neighbour_services.h). The volume list is not loaded
// here yet; what the subsystem owns process-wide is: at shut-down the
// cached folder listings are freed and their workers stopped, before any
// volume they read from goes off line.
#pragma once

#include "Service/host/services/neighbour_services.h"

class QVVolumeServices final : public VolumeServices {
public:
    bool InitializeVolumes() override;
    void ShutdownVolumes() override;
};
