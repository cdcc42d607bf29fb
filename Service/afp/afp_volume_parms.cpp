// What the AFP volume commands report about a volume (see
// afp_volume_parms.h).
#include "Service/afp/afp_volume_parms.h"

#include "Common/log_entry_points.h"
#include "Service/afp/afp_session.h"
#include "Service/catalog/CatNodeEntry.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/names/mac_names.h"
#include "Service/host/base/afp_unicode.h"
#include "Service/host/base/server_settings.h"
#include "Service/host/services/afp_time.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_list.h"
#include "platform/last_error.h"
#include "platform/nt_file.h"

#include <algorithm>

namespace volparms {

namespace {

// The list's count goes out as a single byte, and 255 is the most it can hold.
constexpr std::size_t kMaxServerParmsVolumes = 255;

// The conversion gives a UTC date first; the shift to local time is a separate last step, so a
// caller that must compare dates can ask for UTC and shift the result itself.
std::int32_t DateOf(UINT64 fileTime, bool utc) {
    const AFPTime date = FileTimeToAFPTime(UInt64ToFileTime(fileTime));
    return utc ? date : AFPTimeToLocalAFPTime(date);
}

// Asks through the volume's already open root handle. The attributes, access time and change time
// are fetched only because the call returns them together, and are dropped.
bool RootTimes(const afp_volume& volume, UINT64* creation, UINT64* lastWrite) {
    DWORD attributes = 0;
    UINT64 lastAccess = 0;
    UINT64 change = 0;
    return NTGetAttributesAndFileTimes(volume.GetRootHandle(), &attributes, creation, &lastAccess, lastWrite, &change,
                                       __FILE__, __LINE__);
}

// Whether the calling thread (acting as the session's user) may list,
// search or write the volume's root: the kernel decides, on an open.
bool UserCanAccessRoot(const afp_volume& volume) {
    // Each right gets its own open because any one of them is enough; a single open asking for all
    // three would turn away a user who may only list.
    for (const ACCESS_MASK access : {FILE_LIST_DIRECTORY, FILE_TRAVERSE, FILE_ADD_FILE}) {
        HANDLE handle = NTOpenFileRelative(nullptr, volume.GetRootPath(), access | SYNCHRONIZE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false,
                                           false, false, false, __FILE__, __LINE__);
        // Only the success of the open matters, so the handle is closed at once. A failure for
        // whatever reason moves on to the next right, and a root that fails all three counts as
        // inaccessible.
        if (handle != INVALID_HANDLE_VALUE) {
            NTCloseHandle(&handle, __FILE__, __LINE__);
            return true;
        }
    }
    return false;
}

}  // namespace

// Builds the word bit by bit from the volume's state and the server-wide settings. A read-only
// volume with a password, on a server that supports only file IDs, gives 0x0001 | 0x0002 | 0x0004
// = 0x0007.
WORD GetAttributes(const afp_volume& volume, bool afp3) {
    WORD attributes = 0;
    if (volume.IsReadOnly()) {
        attributes |= 0x0001;
    }
    if (volume.HasPassword()) {
        attributes |= 0x0002;
    }
    if (GetSupportFileIDs()) {
        attributes |= 0x0004;
    }
    if (GetSupportCatSearch()) {
        attributes |= 0x0008;
    }
    // Needs both the session's version and the server's setting; an older session never sees this
    // bit.
    if (afp3 && GetSupportAFP3()) {
        attributes |= 0x0040;
    }
    if (GetSupportUNIXPermissions()) {
        attributes |= 0x0020 | 0x0800;
    }
    if (GetSupportsExtendedAttributes()) {
        attributes |= 0x0400;
    }
    return attributes;
}

std::int32_t GetCreateDate(const afp_volume& volume, bool utc) {
    UINT64 creation = 0;
    UINT64 lastWrite = 0;
    // When the root's times can't be read, file time 0 is converted instead and stays unshifted,
    // even if local time was asked for.
    if (!RootTimes(volume, &creation, &lastWrite)) {
        return DateOf(0, true);
    }
    return DateOf(creation, utc);
}

std::int32_t GetModDate(const afp_volume& volume, bool utc) {
    UINT64 creation = 0;
    UINT64 lastWrite = 0;
    // The date is held in UTC until the return, because the pending time is compared with it
    // unshifted.
    AFPTime date = RootTimes(volume, &creation, &lastWrite) ? DateOf(lastWrite, true) : 0;
    const DWORD pending = volume.GetPendingModTime();
    // A pending time of 0 means none is noted. If the disk's time could not be read, date is 0
    // here and a later pending time still takes its place.
    if (pending != 0 && static_cast<AFPTime>(pending) > date) {
        date = static_cast<AFPTime>(pending);
    }
    return utc ? date : AFPTimeToLocalAFPTime(date);
}

VolumeSpace GetSpace(const afp_volume& volume) {
    VolumeSpace space;
    UINT64 totalUnits = 0;
    UINT64 availableUnits = 0;
    DWORD sectorsPerUnit = 0;
    DWORD bytesPerSector = 0;
    if (!NTGetVolumeFreeSpace(volume.GetRootHandle(), &totalUnits, &availableUnits, &sectorsPerUnit, &bytesPerSector,
                              __FILE__, __LINE__)) {
        QVLOG(AfpVolume, Error, "GetDiskFreeSpaceExW('%s') failed (%ld)\n", Utf16ToUtf8(volume.GetRootPath()).c_str(),
              static_cast<long>(GetLastError()));
        // The structure still has its initial zeros here, which is what a failed query reports.
        return space;
    }
    // Widened to 64 bits before multiplying, so the byte totals are computed in 64 bits too. With
    // 8 sectors of 512 bytes a unit is 4096 bytes, and 1,000,000 free units give 4,096,000,000
    // bytes.
    const UINT64 unit = static_cast<UINT64>(sectorsPerUnit) * bytesPerSector;
    space.mFreeBytes = availableUnits * unit;
    space.mTotalBytes = totalUnits * unit;
    return space;
}

DWORD GetBlockSize(const afp_volume& volume) {
    UINT64 totalUnits = 0;
    UINT64 availableUnits = 0;
    DWORD sectorsPerUnit = 0;
    DWORD bytesPerSector = 0;
    // A zero factor is treated like a failed query, so the result is the default and not a block
    // size of 0.
    if (!NTGetVolumeFreeSpace(volume.GetRootHandle(), &totalUnits, &availableUnits, &sectorsPerUnit, &bytesPerSector,
                              __FILE__, __LINE__) ||
        sectorsPerUnit == 0 || bytesPerSector == 0) {
        return kDefaultBlockSize;
    }
    return sectorsPerUnit * bytesPerSector;
}

std::string GetName(const afp_volume& volume, int nameType) {
    const WString& name = volume.GetVolumeName();
    if (nameType == kNameType_UTF8) {
        std::string utf8;
        ConvertUTF16toUTF8(name.data(), name.size(), utf8);
        // WriteServerParmsVolumeList sends the length in one byte, so a longer name would not
        // match its own length.
        if (utf8.size() > 255) {
            utf8.resize(255);
        }
        return utf8;
    }
    if (nameType == kNameType_MacRoman) {
        // The first byte holds the length and the text starts at the second, so the result is
        // built from both and carries no length byte.
        MacRomanPString pascal{};
        ConvertUnicodeToPString(pascal, name);
        return std::string(reinterpret_cast<const char*>(pascal.data() + 1), pascal[0]);
    }
    QVLOG(AfpVolume, Error, "****  afp_volume::GetName() unknown name_type = %ld  ****\n", static_cast<long>(nameType));
    return std::string();
}

void WriteServerParmsVolumeList(std::vector<BYTE>* reply, const afp_session& session) {
    // The count is known only after the walk, so a zero holds its place. Its position is kept as
    // an index because growing the vector may move its storage and leave a pointer dangling.
    const std::size_t countAt = reply->size();
    reply->push_back(0);
    const bool guest = session.GetLogin().IsGuest();
    const bool homeFolders = GetUseProfileHomeDirectory() || GetUseUserNameAsHomeDirectory();
    const bool hideInaccessible = GetHideInaccessibleVolumes();
    const int nameType = session.IsAFP3() ? kNameType_UTF8 : kNameType_MacRoman;
    std::size_t count = 0;
    bool overflowLogged = false;
    ForEachVolume([&](afp_volume& volume) {
        // Returning only skips this volume; the walk goes on, and the flag keeps the warning to
        // one line however many volumes follow.
        if (count >= kMaxServerParmsVolumes) {
            if (!overflowLogged) {
                QVLOG(AfpSession, Warn,
                      "\tvolume count exceeds 255 - we will only return the first 255 available volumes\n");
                overflowLogged = true;
            }
            return;
        }
        if (!volume.IsOnline()) {
            return;
        }
        if (guest && !volume.IsGuestAccessAllowed()) {
            return;
        }
        if (homeFolders && volume.IsHomeDirVolume()) {
            WString home;
            if (!session.GetUserHomeDirectoryInVolume(volume.GetRootPath(), &home)) {
                return;
            }
        }
        // Comes last because it may cost three opens on the file system, which the cheaper tests
        // above can spare.
        if (hideInaccessible && !UserCanAccessRoot(volume)) {
            return;
        }
        const std::string name = GetName(volume, nameType);
        // Each entry is flags, length, then name bytes: a volume "Data" with a password becomes
        // 0x80, 0x04 and the four letters.
        reply->push_back(volume.HasPassword() ? 0x80 : 0x00);
        reply->push_back(static_cast<BYTE>(name.size()));
        reply->insert(reply->end(), name.begin(), name.end());
        ++count;
    });
    (*reply)[countAt] = static_cast<BYTE>(count);
}

void SetBackupDate(afp_volume& volume, DWORD backupDate) {
    CatNodeEntryRef root;
    volume.GetCatNodeEntry(kAFPID_Root, WString(), root);
    bool written = false;
    if (root) {
        StUpgradeToModifyAccess modify(root.Get());
        if (modify.Acquired()) {
            BYTE finderInfo[32] = {};
            BYTE proDOSInfo[6] = {};
            DWORD oldBackup = 0;
            // SetAFPInfo takes the Finder and ProDOS information along with the date, so the
            // present values are read first and handed back; only the old backup date is dropped.
            root->ReadAFPInfo(&volume, volume.GetRootHandle(), finderInfo, &oldBackup, proDOSInfo);
            written = root->SetAFPInfo(&volume, volume.GetRootHandle(), backupDate, finderInfo, proDOSInfo);
        }
    }
    // Covers a missing root entry, modify access not acquired and a failed write alike; in each
    // case the entry is not marked dirty.
    if (!written) {
        QVLOG(AfpVolume, Error, "(VOL%08lX) Failed to set AFP info to disk when setting backup date.\n",
              static_cast<unsigned long>(volume.GetLogIdentity()));
        return;
    }
    volume.SetEntryDirtyByID(kAFPID_Root, kEntryNeedsFullRefreshPlusFinderInfo);
}

}  // namespace volparms
