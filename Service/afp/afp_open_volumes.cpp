/*
 * Keeps a locked list of volume pointers, one entry per open, so the same volume can appear
 * several times. Each method takes mLock for its own duration only, so an answer may be out of
 * date once it returns. Removing entries leaves the volumes themselves alone.
 */
#include "Service/afp/afp_open_volumes.h"

#include "Common/StCriticalSection.h"
#include "Service/volumes/afp_volume.h"

#include <algorithm>

afp_open_volumes::afp_open_volumes() { InitializeCriticalSectionAndSpinCount(&mLock, 1000); }

afp_open_volumes::~afp_open_volumes() { DeleteCriticalSection(&mLock); }

void afp_open_volumes::Add(afp_volume* volume, DWORD changeCount) {
    ST_CRITICAL_SECTION(lock, &mLock);
    mEntries.push_back({volume, changeCount});
}

afp_volume* afp_open_volumes::Find(WORD volumeID) {
    ST_CRITICAL_SECTION(lock, &mLock);
    for (const OpenVolumeEntry& entry : mEntries) {
        if (entry.mVolume->GetVolumeID() == volumeID) {
            return entry.mVolume;
        }
    }
    return nullptr;
}

bool afp_open_volumes::Has(const afp_volume* volume) {
    ST_CRITICAL_SECTION(lock, &mLock);
    return std::any_of(mEntries.begin(), mEntries.end(),
                       [volume](const OpenVolumeEntry& entry) { return entry.mVolume == volume; });
}

// With two entries for a volume, the first call returns true and the second false. A volume that
// isn't listed gives false too.
bool afp_open_volumes::Remove(const afp_volume* volume) {
    ST_CRITICAL_SECTION(lock, &mLock);
    const auto isVolume = [volume](const OpenVolumeEntry& entry) { return entry.mVolume == volume; };
    auto entry = std::find_if(mEntries.begin(), mEntries.end(), isVolume);
    if (entry != mEntries.end()) {
        mEntries.erase(entry);
    }
    return std::any_of(mEntries.begin(), mEntries.end(), isVolume);
}

bool afp_open_volumes::Empty() {
    ST_CRITICAL_SECTION(lock, &mLock);
    return mEntries.empty();
}

std::vector<OpenVolumeEntry> afp_open_volumes::RemoveAll() {
    std::vector<OpenVolumeEntry> entries;
    ST_CRITICAL_SECTION(lock, &mLock);
    // The swap empties the list in one step under the lock, so no entry can be handed out twice.
    entries.swap(mEntries);
    return entries;
}

bool afp_open_volumes::RefreshChangeCounts(DWORD (*current)(afp_volume*, DWORD)) {
    ST_CRITICAL_SECTION(lock, &mLock);
    bool changed = false;
    // The loop goes on after the first change so that every count is brought up to date. `current`
    // runs under mLock and must not add or remove entries here, which would upset the iteration.
    for (OpenVolumeEntry& entry : mEntries) {
        const DWORD count = current(entry.mVolume, entry.mChangeCount);
        if (count != entry.mChangeCount) {
            entry.mChangeCount = count;
            changed = true;
        }
    }
    return changed;
}
