// Questions about volumes that other parts of the server ask: whether a
// disconnected session may still come back to a volume, and whether a
// conflicting server has taken any volume.
#pragma once

#include "platform/win_types.h"

class afp_volume;

// False while the volume is off line; true for a session with no
// disconnect time (0) or whose disconnect time plus ClientDisconnectTime
// is still ahead; false once that has passed.
bool AllowDisconnectedSessionToReconnect(const afp_volume& volume, UINT64 disconnectTime100ns);
// Whether any volume carries the disabled-for-conflict mark.
bool AnyVolumeDisabledBySFM();
