// The volumes a session has open, each with its change count as last
// reported to the client. A client may open one volume more than once;
// the volume is closed for the session when its last entry goes.
#pragma once

#include "platform/sync.h"
#include "platform/win_types.h"

#include <vector>

class afp_volume;

struct OpenVolumeEntry {
    afp_volume* mVolume;
    DWORD mChangeCount;
};

class afp_open_volumes {
public:
    afp_open_volumes();
    ~afp_open_volumes();
    afp_open_volumes(const afp_open_volumes&) = delete;
    afp_open_volumes& operator=(const afp_open_volumes&) = delete;

    void Add(afp_volume* volume, DWORD changeCount);
    // The open volume with that ID, on line or not; null when none.
    afp_volume* Find(WORD volumeID);
    bool Has(const afp_volume* volume);
    // Removes one entry of the volume; true while another entry remains.
    bool Remove(const afp_volume* volume);
    bool Empty();
    // Empties the list and gives back what it held.
    std::vector<OpenVolumeEntry> RemoveAll();
    // Asks `current` for each volume's change count (given the last one
    // reported); true when any changed since it was last reported.
    bool RefreshChangeCounts(DWORD (*current)(afp_volume* volume, DWORD lastReported));

    CRITICAL_SECTION* Lock() { return &mLock; }

private:
    CRITICAL_SECTION mLock;
    std::vector<OpenVolumeEntry> mEntries;  // guarded by mLock
};
