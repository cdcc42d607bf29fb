// Starting and stopping the volumes subsystem (see volume_services.h).
#include "Service/volumes/volume_services.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/directory_enumeration.h"

bool QVVolumeServices::InitializeVolumes() {
    // Until the volume list is read from the registry, the base logs that
    // there are none to bring on line.
    return VolumeServices::InitializeVolumes();
}

void QVVolumeServices::ShutdownVolumes() {
    QVLOG(AfpVolume, Info, "freeing directory enumerations\n");
    FreeDirectoryEnumerationsAtShutdown();
    VolumeServices::ShutdownVolumes();
}
