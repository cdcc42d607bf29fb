// The volume list as the AFP commands see it: the FPGetSrvrParms list of
// volumes a session may see, look-ups by list position and by path, and
// the count of volumes.
//
// Look-ups that return a volume expect the caller to hold the list lock
// (GetVolumeListLock) while it uses the result, except GetVolumeByIndex,
// which takes it for the look-up only.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>

class afp_volume;
class catalog_session;
namespace bytes {
class Writer;
}

// At most this many volumes go into one FPGetSrvrParms reply.
constexpr std::size_t kMaxServerParmsVolumes = 255;

// Appends the count byte and one entry per volume the session may see:
// a flags byte (0x80: the volume has a password) and the name as a Pascal
// string (UTF-8 for AFP 3 sessions, else Mac Roman). Skipped: volumes off
// line; for a guest, volumes without guest access (and every home-folder
// volume); with home folders in use, home-folder volumes that do not hold
// the user's; with HideInaccessibleVolumes, volumes whose root the user
// can neither search, read nor write. Returns the number of entries.
std::size_t WriteVolumeListForServerParms(bytes::Writer& out, const catalog_session* session, bool guestUser);

// The volume at a 0-based list position, or null (an empty slot).
afp_volume* GetVolumeByIndex(WORD index);
// Volumes in the list (empty slots not counted).
std::size_t CountVolumes();
// Among the volumes whose folder holds `path` (the folder itself or an
// item beneath it, without regard to case), the one with the shortest
// folder path; null when none does. The caller holds the list lock.
afp_volume* GetVolumeContainingPath(WStringView path);
// The first volume whose folder is `path` (without regard to case), or
// null. The caller holds the list lock.
afp_volume* GetVolumeMatchingPath(WStringView path);
