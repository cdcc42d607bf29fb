// The volumes as the server runs them: loading every definition at start,
// the administrator's remove, suspend and restart of one volume, and taking
// them all down at stop; and what a volume's shut-down asks of the file
// server (its sessions).
#pragma once

#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

class afp_volume;

// How long a waiter gives one of a volume's own threads (initialisation,
// shut-down) before it logs the hang and goes on.
constexpr DWORD kVolumeThreadWaitMs = 120000;
void SetVolumeThreadWaitLimit(DWORD milliseconds);
DWORD GetVolumeThreadWaitLimit();

// What a volume's shut-down asks of the file server. The default stands
// for a process without one: there are no sessions to disconnect.
class VolumeSessionHooks {
public:
    virtual ~VolumeSessionHooks() = default;
    static VolumeSessionHooks& Default();
    // Asks every session that has the volume open to end ("Administrative
    // disconnect") and waits, bounded, until they have.
    virtual void DisconnectAllSessions(afp_volume& volume);
};

// Reads the Volumes key, stores legacy passwords in the enciphered form,
// creates every volume (each comes on line on its own thread). The number
// of volumes created.
DWORD LoadAllVolumesFromRegistry();
// Takes every volume down and deletes it; a volume whose thread hangs past
// the limit is logged and left to that thread.
void ShutdownAllVolumes();

// Removals run on their volume's own shut-down thread, which deletes the
// volume and is joined by no one: the service stop (and a test's end)
// waits here until every removal that has started has ended, at most
// `milliseconds`; false when one was still running then.
bool WaitForVolumeRemovals(DWORD milliseconds);

// The administrator's actions on one volume, found by ID. False when there
// is no such volume or a shut-down of it is already running.
bool RemoveVolume(USHORT volumeID);
bool SuspendVolume(USHORT volumeID);
bool RestartVolume(USHORT volumeID);
