// The global volume list: every volume of the server in a slot, whose index
// plus 1 is the volume's AFP ID. A removed volume leaves its slot empty; a
// new volume takes the first empty slot, so IDs are reused.
//
// Names are unique among volumes without regard to case: a new volume
// whose name is taken becomes "name (2)", "name (3)", ... with the name cut
// so that the whole stays within 27 units.
//
// The list lock guards the slots. It is taken before any lock of one volume
// and never while one is held. Volumes in the list are owned by it: they
// are deleted by the shut-down of a removed volume or at service stop
// (volume_lifecycle.h).
#pragma once

#include "Common/critical_section_monitor.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <functional>
#include <vector>

class afp_volume;
class VolumeRegistryData;

CRITICAL_SECTION& GetVolumeListLock();

// Makes a volume from a definition, in the first empty slot, with a name
// no other volume has. Null only when 65535 volumes exist.
afp_volume* CreateVolumeFromDefinition(const VolumeRegistryData& record);
// The first volume named `name` (without regard to case); the caller holds
// the list lock.
afp_volume* FindVolumeByName(WStringView name);
// The volume of an AFP ID, or null; the caller holds the list lock.
afp_volume* FindVolumeByID(USHORT volumeID);
bool IsVolumeOnlineByName(WStringView name);
// Empties the volume's slot (the caller then owns the object).
void RemoveVolumeFromList(afp_volume* volume);
// Calls `visit` for every volume in slot order, under the list lock.
void ForEachVolume(const std::function<void(afp_volume&)>& visit);
// Root paths of every volume in slot order ("\\?\" and the path); with
// `includeAll` false those disabled for a conflicting server are left out.
bool GetAllVolumePaths(std::vector<WString>& paths, bool includeAll);

// The name a volume named `requested` gets: unchanged when no volume has
// it, else the first free "name (n)" within 27 units. The caller holds the
// list lock.
WString MakeUniqueVolumeName(const WString& requested);
// The number of slots, empty ones included; the caller holds the list lock.
std::size_t GetVolumeSlotCount();
