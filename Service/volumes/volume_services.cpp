// Loading, taking down and the administrator's actions on whole volumes,
// and the host's VolumeServices over them.
#include "Service/volumes/volume_services.h"

#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Service/catalog/tables/node_table.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/directory_enumeration.h"
#include "Service/volumes/FilenamePolicy.h"
#include "Service/volumes/VolumeRegistryData.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_lifecycle.h"
#include "Service/volumes/mapping_pruning.h"
#include "Service/volumes/search_index_readers.h"
#include "Service/volumes/volume_list.h"
#include "Service/volumes/volume_online.h"
#include "platform/clock.h"

#include <vector>

DWORD LoadAllVolumesFromRegistry() {
    GetVolumesStopEvent().Reset();
    VolumeDefinitionList list;
    LoadVolumeDefinitionList(list);
    list.RewriteLegacyPasswords();
    list.CreateAllVolumes();
    QVLOG(AfpVolume, Info, "%lu volume definitions loaded\n", static_cast<unsigned long>(list.Size()));
    StartMappingPruningThread();
    StartChangeJournalReaders();
    return static_cast<DWORD>(list.Size());
}

void ShutdownAllVolumes() {
    QVLOG(AfpVolume, Info, "shutdown\n");
    // Ends the pruning thread (a prune running ends once its volume goes)
    // and node-table re-sizing.
    GetVolumesStopEvent().Set();
    Installed<Clock>::Get().WakeWaiters();
    // No reader calls into an index once its volume starts to go.
    StopChangeJournalReaders();
    std::vector<afp_volume*> volumes;
    ForEachVolume([&](afp_volume& volume) { volumes.push_back(&volume); });
    for (afp_volume* volume : volumes) {
        volume->MarkStopping();
    }
    for (afp_volume* volume : volumes) {
        RemoveVolumeFromList(volume);
        if (!volume->WaitForLifecycleThreads(GetVolumeThreadWaitLimit())) {
            QVLOG(AfpVolume, Error,
                  "(VOL%08lX) volume '%s': a volume thread did not finish within %lu ms; the volume is left to it\n",
                  static_cast<unsigned long>(volume->GetLogIdentity()),
                  Utf16ToUtf8(volume->GetVolumeName()).c_str(), static_cast<unsigned long>(GetVolumeThreadWaitLimit()));
            continue;
        }
        delete volume;
    }
    if (!WaitForVolumeRemovals(GetVolumeThreadWaitLimit())) {
        QVLOG(AfpVolume, Error, "a volume removal did not finish within %lu ms; it is left to its thread\n",
              static_cast<unsigned long>(GetVolumeThreadWaitLimit()));
    }
    QVLOG(AfpVolume, Info, "done deleting volumes\n");
    StopMappingPruningThread();
    QVLOG(AfpVolume, Info, "done deleting pruning thread\n");
}

namespace {

bool StartShutdown(USHORT volumeID, eVolumeShutdownAction action) {
    afp_volume* volume = nullptr;
    {
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        volume = FindVolumeByID(volumeID);
        if (volume == nullptr || !volume->BeginShutdown()) {
            return false;
        }
        if (action == eShutdownAction_Remove) {
            RemoveVolumeFromList(volume);
        }
    }
    volume->StartShutdownThread(action);
    return true;
}

}  // namespace

bool RemoveVolume(USHORT volumeID) { return StartShutdown(volumeID, eShutdownAction_Remove); }
bool SuspendVolume(USHORT volumeID) { return StartShutdown(volumeID, eShutdownAction_Suspend); }
bool RestartVolume(USHORT volumeID) { return StartShutdown(volumeID, eShutdownAction_Restart); }

// ---- the host's VolumeServices ----

bool QVVolumeServices::InitializeVolumes() {
    // The displayable characters are known before any volume exists.
    DWORD restrict = 0;
    if (gServiceQVNService != nullptr && gServiceQVNService->GetFilenamePolicyRestrictNonDisplayable(&restrict) &&
        restrict != 0) {
        FontRule::InitializeGlyphSet();
    }
    LoadAllVolumesFromRegistry();
    return true;
}

void QVVolumeServices::ShutdownVolumes() {
    // Cached folder listings and their workers go first: a worker reads
    // from its volume until it is stopped.
    QVLOG(AfpVolume, Info, "freeing directory enumerations\n");
    FreeDirectoryEnumerationsAtShutdown();
    ShutdownAllVolumes();
}

void QVVolumeServices::RefreshFilenamePoliciesAsync() {
    // Quick enough to do in place: each policy swaps its rules under its lock.
    ForEachVolume([](afp_volume& volume) { volume.GetFilenamePolicy().Reload(volume.EnforcesFilenamePolicy()); });
}

void QVVolumeServices::ApplyMaxNodeTableSizeToVolumes() {
    ForEachVolume([](afp_volume& volume) {
        if (volume.IsOnline() && volume.GetNodeTable() != nullptr) {
            volume.GetNodeTable()->resizeNodeTable();
        }
    });
}
