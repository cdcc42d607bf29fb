// The file server's side of a volume's shut-down: the sessions that have
// the volume open are asked to end ("Administrative disconnect"), and the
// shut-down waits until they have closed it, for at most two minutes or
// until the volume is told to stop. The service's wiring installs it.
#pragma once

#include "Service/volumes/volume_lifecycle.h"

class AFPVolumeSessions final : public VolumeSessionHooks {
public:
    void DisconnectAllSessions(afp_volume& volume) override;
};
