// The global volume list: slots, unique names, look-ups.
#include "Service/volumes/volume_list.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/volumes/VolumeRegistryData.h"
#include "Service/volumes/afp_volume.h"

#include <string>

namespace {

// Never destroyed: volumes may still be deleted by threads at process exit.
std::vector<afp_volume*>& Slots() {
    static auto* slots = new std::vector<afp_volume*>();
    return *slots;
}

}  // namespace

CRITICAL_SECTION& GetVolumeListLock() {
    // The section is set up inside the static's initialiser, which C++ runs once even when several
    // threads make the first call together, so no caller can enter it before
    // InitializeCriticalSection has run.
    static auto* lock = [] {
        auto* section = new CRITICAL_SECTION;
        InitializeCriticalSection(section);
        return section;
    }();
    return *lock;
}

afp_volume* FindVolumeByName(WStringView name) {
    for (afp_volume* volume : Slots()) {
        if (volume != nullptr && EqualsIgnoreCase(volume->GetVolumeName(), name)) {
            return volume;
        }
    }
    return nullptr;
}

afp_volume* FindVolumeByID(USHORT volumeID) {
    auto& slots = Slots();
    // Slot index is ID minus 1, so ID 0 has no slot; let through, 0 - 1U would wrap to a huge
    // index. An emptied slot gives null as well.
    if (volumeID == 0 || volumeID > slots.size()) {
        return nullptr;
    }
    return slots[volumeID - 1U];
}

WString MakeUniqueVolumeName(const WString& requested) {
    if (FindVolumeByName(requested) == nullptr) {
        return requested;
    }
    for (int n = 2;; ++n) {
        const WString suffix = Utf8ToUtf16(" (" + std::to_string(n) + ")");
        // The suffix takes its room from the end of the name: " (2)" is 4 units, so at most 23
        // units of the name stay within 27. The inner min keeps the unsigned subtraction from
        // wrapping.
        WString candidate = requested.substr(0, kMaxVolumeNameUnits - std::min(kMaxVolumeNameUnits, suffix.size()));
        candidate += suffix;
        if (FindVolumeByName(candidate) == nullptr) {
            return candidate;
        }
    }
}

afp_volume* CreateVolumeFromDefinition(const VolumeRegistryData& record) {
    afp_volume* volume = nullptr;
    {
        // Held from the slot search until the pointer is stored, so two creations at once cannot
        // choose the same slot or the same name.
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        auto& slots = Slots();
        std::size_t slot = 0;
        while (slot < slots.size() && slots[slot] != nullptr) {
            ++slot;
        }
        // Slot 65534 gives the last ID, 65535; slot 65535 would give 65536, which a USHORT turns
        // into 0.
        if (slot >= 0xFFFF) {
            QVLOG(AfpVolume, Error, "Volume '%s' cannot be created: every volume ID is in use\n",
                  Utf16ToUtf8(record.name).c_str());
            return nullptr;
        }
        const WString name = MakeUniqueVolumeName(record.name);
        volume = new afp_volume(name, record.path, static_cast<USHORT>(slot + 1));
        volume->ApplyDefinition(record);
        // Must come before initialisation starts: SetOnline reads the custom size to decide
        // whether the volume shares the common node-table budget.
        volume->LoadCustomNodeTableSize();
        if (slot == slots.size()) {
            slots.push_back(volume);
        } else {
            slots[slot] = volume;
        }
    }
    volume->StartInitialization();
    return volume;
}

bool IsVolumeOnlineByName(WStringView name) {
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    const afp_volume* volume = FindVolumeByName(name);
    return volume != nullptr && volume->IsOnline();
}

void RemoveVolumeFromList(afp_volume* volume) {
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    for (afp_volume*& slot : Slots()) {
        if (slot == volume) {
            // The slot is emptied, not erased, because erasing would shift the later volumes and
            // so change their IDs.
            slot = nullptr;
        }
    }
}

void ForEachVolume(const std::function<void(afp_volume&)>& visit) {
    // The lock is held through every call of `visit`. A visitor may enter it again on the same
    // thread, but must not add a volume: growing the vector would invalidate this loop's
    // iterators.
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    for (afp_volume* volume : Slots()) {
        if (volume != nullptr) {
            visit(*volume);
        }
    }
}

bool GetAllVolumePaths(std::vector<WString>& paths, bool includeAll) {
    paths.clear();
    ForEachVolume([&](afp_volume& volume) {
        if (includeAll || !volume.IsDisabledForConflict()) {
            paths.push_back(u"\\\\?\\" + volume.GetConfiguredPath());
        }
    });
    return true;
}

std::size_t GetVolumeSlotCount() { return Slots().size(); }
