// What the AFP volume commands report about a volume: its attribute word,
// its dates, its space and block size, its name in the session's encoding,
// the list of volumes FPGetSrvrParms shows a session, and the backup date
// FPSetVolParms stores. Read from the volume's root and the server's
// settings at the time of the call; nothing is cached.
//
// Errors: a figure the file system will not give is logged and reported
// as 0 (space) or 1024 (block size); none of these calls fails.
#pragma once

#include "platform/win_types.h"

#include <string>
#include <vector>

class afp_session;
class afp_volume;

namespace volparms {

constexpr WORD kVolumeSignature = 2;  // fixed directory IDs
constexpr int kNameType_MacRoman = 2;
constexpr int kNameType_UTF8 = 3;
constexpr DWORD kDefaultBlockSize = 1024;

// Read-only, password, file IDs, catalog search, UTF-8 names (for an AFP 3
// session), UNIX privileges and ACLs, extended attributes.
WORD GetAttributes(const afp_volume& volume, bool afp3);
// The root folder's creation and modification dates as AFP dates, in UTC
// or in local time. A modification the volume has noted but not yet
// written counts when it is later than the disk's.
std::int32_t GetCreateDate(const afp_volume& volume, bool utc);
std::int32_t GetModDate(const afp_volume& volume, bool utc);

struct VolumeSpace {
    UINT64 mFreeBytes = 0;   // what the server's account may still use
    UINT64 mTotalBytes = 0;
};
VolumeSpace GetSpace(const afp_volume& volume);
DWORD GetBlockSize(const afp_volume& volume);

// The volume's name as the bytes of a Pascal string (at most 255): Mac
// Roman (type 2) or UTF-8 (type 3); empty for another type.
std::string GetName(const afp_volume& volume, int nameType);

// The FPGetSrvrParms volume list for a session: the count byte, then per
// volume a flags byte (0x80: it has a password) and its name. Volumes off
// line, closed to guests (for a guest), another user's home volume and,
// with HideInaccessibleVolumes, one whose root the user can neither list,
// search nor write are left out; at most 255 are listed.
void WriteServerParmsVolumeList(std::vector<BYTE>* reply, const afp_session& session);

// Stores the date in the root's AFP info (a failure is logged).
void SetBackupDate(afp_volume& volume, DWORD backupDate);

}  // namespace volparms
