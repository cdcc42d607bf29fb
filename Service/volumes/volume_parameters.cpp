// afp_volume: the values FPOpenVol, FPGetVolParms and FPGetSrvrParms report
// of a volume (its name in either form, attributes, dates, space and block
// size) and whether a user may reach its root.
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_services.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/volumes/afp_volume.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>

#include "Common/byte_reader.h"

namespace {

// Bits of the word GetVolumeAttributes returns; each lies in the low 16 bits, so the cast to WORD
// there drops none.
constexpr DWORD kAttribute_ReadOnly = 0x0001;
constexpr DWORD kAttribute_HasVolumePassword = 0x0002;
constexpr DWORD kAttribute_SupportsFileIDs = 0x0004;
constexpr DWORD kAttribute_SupportsCatSearch = 0x0008;
constexpr DWORD kAttribute_SupportsUnixPrivs = 0x0020;
constexpr DWORD kAttribute_SupportsUTF8Names = 0x0040;
constexpr DWORD kAttribute_SupportsExtAttrs = 0x0400;
constexpr DWORD kAttribute_SupportsACLs = 0x0800;
// The user's own search, read and write bits of the access-rights word.
constexpr DWORD kUserAccessBits = 0x07000000;
// Reported when the root is not open or its sizes cannot be read.
constexpr DWORD kDefaultAllocationBlockSize = 1024;

// The longest UTF-8 prefix of `utf8` within `limit` bytes that does not
// end inside a character.
std::size_t Utf8CutLength(const std::string& utf8, std::size_t limit) {
    if (utf8.size() <= limit) {
        return utf8.size();
    }
    std::size_t length = limit;
    // The byte looked at is the first one left out. While it is a continuation byte (10xxxxxx) the
    // cut lies inside a character, so it moves back to that character's lead byte. With a limit of
    // 255 and a three-byte character at offsets 254 to 256, byte 255 is a continuation and byte
    // 254 is not, so 254 bytes are kept.
    while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) {
        --length;
    }
    return length;
}

}  // namespace

// Appends the name with a one-byte length in front, in the form `nameType` selects: 2 for a
// MacRoman Pascal string, 3 for UTF-8. For another type nothing is written and the result is
// false.
bool afp_volume::GetName(DWORD nameType, bytes::Writer& out) const {
    switch (nameType) {
    case 2: {
        MacRomanPString pascal{};
        ConvertUnicodeToPString(pascal, mName);
        // Byte 0 of a Pascal string holds its length, so the 1 added takes in the length byte
        // itself.
        out.Bytes(pascal.data(), static_cast<std::size_t>(pascal[0]) + 1);
        return true;
    }
    case 3: {
        std::string utf8;
        ConvertUTF16toUTF8(mName.data(), mName.size(), utf8);
        // The length goes out in a single byte, so the text is cut to 255 bytes, at a character
        // boundary.
        const std::size_t length = Utf8CutLength(utf8, 255);
        out.U8(static_cast<BYTE>(length));
        out.Bytes(utf8.data(), length);
        return true;
    }
    default:
        QVLOG(AfpVolume, Error, "****  afp_volume::GetName() unknown name_type = %ld  ****\n",
              static_cast<long>(nameType));
        return false;
    }
}

WORD afp_volume::GetVolumeAttributes(const catalog_session* session) const {
    DWORD attributes = 0;
    // Either source makes the volume read-only: the configured property or the state flag of the
    // running volume.
    if ((mProperties & kVolumeProperty_ReadOnly) != 0 || mReadOnly.load()) {
        attributes |= kAttribute_ReadOnly;
    }
    if (HasPassword()) {
        attributes |= kAttribute_HasVolumePassword;
    }
    if (GetSupportFileIDs()) {
        attributes |= kAttribute_SupportsFileIDs;
    }
    if (GetSupportCatSearch()) {
        attributes |= kAttribute_SupportsCatSearch;
    }
    // Needs both sides: a session that speaks AFP 3 and a volume that supports it. Without a
    // session the bit stays clear.
    if (session != nullptr && session->IsAFP3() && GetSupportAFP3()) {
        attributes |= kAttribute_SupportsUTF8Names;
    }
    if (GetSupportUNIXPermissions()) {
        attributes |= kAttribute_SupportsUnixPrivs | kAttribute_SupportsACLs;
    }
    if (GetSupportsExtendedAttributes()) {
        attributes |= kAttribute_SupportsExtAttrs;
    }
    return static_cast<WORD>(attributes);
}

namespace {

// Reads the root folder's creation or last-write time from disk as an AFP time, in UTC or local
// time. The result is 0 when the root is not open or the query fails.
DWORD RootTime(HANDLE root, bool creation, bool utc) {
    if (root == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD attributes = 0;
    UINT64 created = 0;
    UINT64 accessed = 0;
    UINT64 written = 0;
    UINT64 changed = 0;
    if (!NTGetAttributesAndFileTimes(root, &attributes, &created, &accessed, &written, &changed, __FILE__,
                                     __LINE__)) {
        return 0;
    }
    const UINT64 time = creation ? created : written;
    FILETIME fileTime{};
    fileTime.dwLowDateTime = static_cast<DWORD>(time);
    fileTime.dwHighDateTime = static_cast<DWORD>(time >> 32);
    const AFPTime afpTime = FileTimeToAFPTime(fileTime);
    return static_cast<DWORD>(utc ? afpTime : AFPTimeToLocalAFPTime(afpTime));
}

}  // namespace

DWORD afp_volume::GetCreationDate(bool utc) const { return RootTime(mRootHandle, true, utc); }

// A modification the volume has noted but not yet written to the root
// counts when it is later than the disk's.
DWORD afp_volume::GetModificationDate(bool utc) const {
    // Both times are compared in UTC, and the later one is converted to local time only at the
    // end; converting the disk's time first would shift it against the pending one.
    AFPTime date = static_cast<AFPTime>(RootTime(mRootHandle, false, true));
    const DWORD pending = GetPendingModTime();
    if (pending != 0 && static_cast<AFPTime>(pending) > date) {
        date = static_cast<AFPTime>(pending);
    }
    return static_cast<DWORD>(utc ? date : AFPTimeToLocalAFPTime(date));
}

// Reports free and total bytes, both 0 when the root is not open or the query fails; the result is
// true in that case too, so callers cannot tell failure from it.
bool afp_volume::GetAvailableSpace(UINT64* freeBytes, UINT64* totalBytes, const WString* userName) const {
    *freeBytes = 0;
    *totalBytes = 0;
    UINT64 totalUnits = 0;
    UINT64 availableUnits = 0;
    DWORD sectorsPerUnit = 0;
    DWORD bytesPerSector = 0;
    if (mRootHandle == INVALID_HANDLE_VALUE ||
        !NTGetVolumeFreeSpace(mRootHandle, &totalUnits, &availableUnits, &sectorsPerUnit, &bytesPerSector, __FILE__,
                              __LINE__)) {
        QVLOG(AfpVolume, Error, "GetDiskFreeSpaceExW('%s') failed (%ld)\n", Utf16ToUtf8(mConfiguredPath).c_str(),
              static_cast<long>(mRootHandle == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError()));
        return true;
    }
    // Widened to 64 bits before multiplying. With 8 sectors of 512 bytes a unit is 4096 bytes, so
    // 1000 free units make 4,096,000 bytes.
    const UINT64 unit = static_cast<UINT64>(sectorsPerUnit) * bytesPerSector;
    *freeBytes = availableUnits * unit;
    *totalBytes = totalUnits * unit;
    // On a quota volume a named user sees the smaller of the disk's figures and the quota's;
    // without a user name the disk's figures stand.
    if (mTimeMachine->IsQuotaVolume() && userName != nullptr) {
        // Gigabytes to bytes, with a negative quota taken as 0: 500 GB becomes 536,870,912,000
        // bytes. The cast comes before the shift so that the product does not overflow 32 bits.
        const UINT64 quota = static_cast<UINT64>(std::max<LONG>(mTimeMachine->GetQuotaGB(), 0)) << 30;
        *freeBytes = std::min(*freeBytes, mTimeMachine->GetAvailableSpace(userName));
        *totalBytes = std::min(*totalBytes, quota);
    }
    return true;
}

DWORD afp_volume::GetAllocationBlockSize() const {
    if (mRootHandle == INVALID_HANDLE_VALUE) {
        return kDefaultAllocationBlockSize;
    }
    UINT64 totalUnits = 0;
    UINT64 availableUnits = 0;
    DWORD sectorsPerUnit = 0;
    DWORD bytesPerSector = 0;
    // A zero factor counts as a failed query, since the product would be a block size of 0.
    if (!NTGetVolumeFreeSpace(mRootHandle, &totalUnits, &availableUnits, &sectorsPerUnit, &bytesPerSector, __FILE__,
                              __LINE__) ||
        sectorsPerUnit == 0 || bytesPerSector == 0) {
        return kDefaultAllocationBlockSize;
    }
    return sectorsPerUnit * bytesPerSector;
}

// Tells whether the session's user has any access of their own to the root folder. No session, a
// closed root or a failed rights query all count as no access.
bool afp_volume::UserCanAccessRoot(const catalog_session* session) const {
    if (session == nullptr || mRootHandle == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD rights = 0;
    const CatalogUser user = session->GetCatalogUser();
    if (Installed<CatalogSecurityServices>::Get().GetUserAccessRights(mRootHandle, true, user, 0, &rights) != 0) {
        return false;
    }
    // One of the three bits is enough: a user who may only write still reaches the root.
    return (rights & kUserAccessBits) != 0;
}
