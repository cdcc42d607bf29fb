// Applying a set-parameters request (FPSetFileParms, FPSetDirParms,
// FPSetFileDirParms) to an item: attributes, dates, Finder and ProDOS info,
// UNIX privileges, and for folders owner, group and rights.
//
// Order of work: parse the whole request, work out what changes, check the
// user's right to each kind of change on the item (write-attributes for
// attributes and times, write-EA for the AFP info stream, write-DAC and
// write-owner for security), and only then write, as the service where
// the metadata is the service's own. A step that fails reports its AFP
// result (a full disk or a quota reached is afpDiskFull); the steps after
// it still run, so that one refused part does not lose the others. A
// symbolic link or a FIFO the client asks for takes the file's place last.
#include "Service/catalog/CatNodeEntry.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_impersonation.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/foundation/services/afp_util.h"
#include "platform/last_error.h"
#include "platform/nt_links.h"
#include "platform/nt_status.h"
#include "platform/win_errors.h"

#include <cstring>

namespace {

constexpr DWORD kShareAllItems = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The longest link text a Mac writes (its path limit).
constexpr DWORD kMaxSymbolicLinkText = 1024;

// UNIX rwx of owner, group and others to the AFP owner/group/everyone
// word (AFP search/read/write are 1/2/4).
DWORD ConvertUNIXModeToAFPAccessRights(DWORD mode) {
    auto triple = [](DWORD bits) -> DWORD {
        return ((bits & 1) != 0 ? 1u : 0u) | ((bits & 4) != 0 ? 2u : 0u) | ((bits & 2) != 0 ? 4u : 0u);
    };
    return triple((mode >> 6) & 7) | (triple((mode >> 3) & 7) << 8) | (triple(mode & 7) << 16);
}

UINT64 AFPDateToFileTime(DWORD date) {
    FILETIME fileTime{};
    AFPTimeToFileTime(static_cast<AFPTime>(date), &fileTime);
    return (static_cast<UINT64>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

AFPResult MapError(DWORD error) {
    AFPResult result = afpMiscErr;
    MapWin32ErrorToAFPError(error != 0 ? error : ERROR_ACCESS_DENIED, &result);
    return result;
}

// A file a client marked as a symbolic link (Finder type "slnk", creator
// "rhap") whose data fork holds the link's text becomes a real symbolic
// link; as the user, who must be allowed to replace it.
AFPResult MakeSymbolicLink(HANDLE item, catalog_volume* volume, UINT64 fileIndex, DWORD logVolume,
                           const WString& name, bool* made) {
    // A fork still open may be writing the text: the link waits for the
    // next change of the Finder info.
    if (volume != nullptr && (volume->GetForkCount(fileIndex, 1) > 0 || volume->GetForkCount(fileIndex, 2) > 0)) {
        return afpNoErr;
    }
    HANDLE data = NTOpenFileRelative(item, WString(), FILE_READ_DATA | SYNCHRONIZE, kShareAllItems, false,
                                     false, false, false, false, __FILE__, __LINE__);
    if (data == INVALID_HANDLE_VALUE) {
        return MapError(GetLastError());
    }
    char text[kMaxSymbolicLinkText + 1];
    DWORD length = 0;
    AFPResult result = afpNoErr;
    if (!ReadFile(data, text, sizeof text, &length)) {
        result = MapError(GetLastError());
    } else if (length > kMaxSymbolicLinkText) {
        result = afpParmErr;
    } else if (length > 0) {
        const NTSTATUS status = NtReplaceWithSymbolicLink(data, std::string(text, length));
        if (status != STATUS_SUCCESS) {
            QVLOG(CatNodeEntry, Info, "(VOL%08lX) CatNodeEntry::MakeSymbolicLink - '%s' stays a file (0x%08lX)\n",
                  static_cast<unsigned long>(logVolume), Utf16ToUtf8(name).c_str(),
                  static_cast<unsigned long>(status));
            result = MapError(NtStatusToWinError(status));
        } else {
            *made = true;
        }
    }
    NTCloseHandle(&data, __FILE__, __LINE__);
    return result;
}

// The file type bits of a UNIX mode (S_IFMT), and those of a regular
// file.
constexpr DWORD kUnixTypeMask = 0xF000;
constexpr DWORD kUnixTypeFile = 0x8000;

// A file whose UNIX privileges a client set with another file type (how
// a client makes a FIFO: it creates a file, then gives it the FIFO's
// mode) becomes that special file, or gives way to nothing when it is one
// the server never makes for a client (a device or a socket); as the
// user, who must be allowed to replace it. Only an empty file no fork
// holds open is turned.
AFPResult MakeSpecialFile(HANDLE item, catalog_volume* volume, UINT64 fileIndex, DWORD logVolume,
                          const WString& name, DWORD mode) {
    if (volume != nullptr && (volume->GetForkCount(fileIndex, 1) > 0 || volume->GetForkCount(fileIndex, 2) > 0)) {
        return afpFileBusy;
    }
    HANDLE self = NTOpenFileRelative(item, WString(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAllItems,
                                     false, false, false, false, false, __FILE__, __LINE__);
    if (self == INVALID_HANDLE_VALUE) {
        return MapError(GetLastError());
    }
    const NTSTATUS status = NtReplaceWithSpecialFile(self, mode);
    NTCloseHandle(&self, __FILE__, __LINE__);
    if (status == STATUS_SUCCESS) {
        return afpNoErr;
    }
    QVLOG(CatNodeEntry, Info, "(VOL%08lX) CatNodeEntry::MakeSpecialFile - '%s' asked as mode 0%lo: 0x%08lX\n",
          static_cast<unsigned long>(logVolume), Utf16ToUtf8(name).c_str(), static_cast<unsigned long>(mode),
          static_cast<unsigned long>(status));
    return status == STATUS_INVALID_PARAMETER ? afpParmErr : MapError(NtStatusToWinError(status));
}

}  // namespace

AFPResult CatNodeEntry::SetParams(catalog_volume* volume, HANDLE item, const BYTE* request, std::size_t requestLength,
                                  WORD bitmap, const catalog_session* session, eSetParamsKind kind) {
    const auto vol = static_cast<unsigned long>(mLogVolume);
    const bool afp3 = session != nullptr && session->IsAFP3();
    const bool supportUnix = GetSupportUNIXPermissions();

    // 1. Current values.
    WORD attributes = mAttributes;
    DWORD createDate = mCreateDate;
    DWORD modDate = mModDate;
    DWORD backupDate = mBackupTime;
    BYTE finderInfo[32];
    std::memcpy(finderInfo, mFinderInfo, sizeof finderInfo);
    BYTE proDOSInfo[6];
    std::memcpy(proDOSInfo, mProDOSInfo, sizeof proDOSInfo);
    DWORD ownerID = mOwnerID;
    DWORD groupID = mGroupID;
    DWORD permissions = mUnixPermissions & 0x0FFF;
    DWORD accessRights = mAccessRights;

    // 2. The request, in bitmap order.
    bytes::Reader in(request, requestLength);
    bool namedInhibits = false;
    bool modDateGiven = false;
    bool unixGiven = false;
    bool rightsGiven = false;
    DWORD fileType = 0;  // of the UNIX privileges given
    if ((bitmap & kFPAttributeBit) != 0) {
        WORD requested = 0;
        in.U16BE(&requested);
        WORD named = requested & static_cast<WORD>(~kAFPAttribute_SetClear);
        if ((named & kAFPAttribute_Inhibits) != 0) {
            named |= kAFPAttribute_Inhibits;  // the lock request names all three
            namedInhibits = true;
        }
        // Bits the server keeps itself are never taken from a client.
        named &= static_cast<WORD>(~(kAFPAttribute_DAlreadyOpen | kAFPAttribute_RAlreadyOpen));
        if ((requested & kAFPAttribute_SetClear) != 0) {
            attributes |= named;
        } else {
            attributes &= static_cast<WORD>(~named);
        }
    }
    auto readDate = [&](DWORD& date, bool convert) {
        DWORD value = 0;
        in.U32BE(&value);
        date = convert && !afp3 ? static_cast<DWORD>(LocalAFPTimeToAFPTime(static_cast<AFPTime>(value))) : value;
    };
    if ((bitmap & kFPCreateDateBit) != 0) {
        readDate(createDate, true);
        QVLOG(CatNodeEntry, Debug, "\t(VOL%08lX) CatNodeEntry::SetParams - setting create time: 0x%08lX\n", vol,
              static_cast<unsigned long>(createDate));
    }
    if ((bitmap & kFPModDateBit) != 0) {
        readDate(modDate, true);
        modDateGiven = true;
        QVLOG(CatNodeEntry, Debug, "\t(VOL%08lX) CatNodeEntry::SetParams - setting modification time: 0x%08lX\n", vol,
              static_cast<unsigned long>(modDate));
    }
    if ((bitmap & kFPBackupDateBit) != 0) {
        readDate(backupDate, false);
    }
    if ((bitmap & kFPFinderInfoBit) != 0) {
        in.Copy(finderInfo, sizeof finderInfo);
    }
    if ((bitmap & kFPProDOSInfoBit) != 0) {
        in.Copy(proDOSInfo, sizeof proDOSInfo);
    }
    if ((bitmap & kFPUnixPrivsBit) != 0) {
        DWORD userRights = 0;
        in.U32BE(&ownerID);
        in.U32BE(&groupID);
        in.U32BE(&permissions);
        in.U32BE(&userRights);  // ignored: the server computes it
        fileType = permissions & kUnixTypeMask;
        permissions &= 0x0FFF;
        unixGiven = true;
    }
    if (kind == kDirParams) {
        if ((bitmap & kFPOwnerIDBit) != 0) {
            in.U32BE(&ownerID);
            rightsGiven = true;
        }
        if ((bitmap & kFPGroupIDBit) != 0) {
            in.U32BE(&groupID);
            rightsGiven = true;
        }
        if ((bitmap & kFPAccessRightsBit) != 0) {
            in.U32BE(&accessRights);
            accessRights &= kAFPRights_AllOwnerGroupEveryone;
            rightsGiven = true;
        }
    }
    if (!in.Ok()) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetParams - request shorter than its bitmap 0x%04hX asks\n",
              vol, static_cast<unsigned short>(bitmap));
        return afpParmErr;
    }

    // 3. Bits that cannot be set are reported, not refused.
    const WORD unsettableFolder = supportUnix ? 0x7F00 : 0xFF00;
    const WORD unsettableFile = supportUnix ? 0x7E00 : 0xFE00;
    if (kind == kFileOrDirParams && (bitmap & (mIsDirectory ? unsettableFolder : unsettableFile)) != 0) {
        QVLOG(CatNodeEntry, Warn,
              "(VOL%08lX) CatNodeEntry::SetParams - client attempting to set illegal options in SetFileDirParams "
              "(0x%04hX)  ****\n",
              vol, static_cast<unsigned short>(bitmap));
    } else if (kind == kFileParams && (bitmap & 0x0600) != 0) {
        QVLOG(CatNodeEntry, Warn,
              "(VOL%08lX) CatNodeEntry::SetParams - client attempted to set data/resource fork length using "
              "SetFileParams\n",
              vol);
    } else if (kind == kDirParams && (bitmap & (supportUnix ? 0x6300 : 0xE300)) != 0) {
        QVLOG(CatNodeEntry, Warn,
              "(VOL%08lX) CatNodeEntry::SetParams - client attempted to set unsettable directory info using "
              "SetDirParams (0x%04hX)\n",
              vol, static_cast<unsigned short>(bitmap));
    }

    // 4. What changes.
    const bool attributesChanged = attributes != mAttributes;
    const bool invisibleChanged = ((attributes ^ mAttributes) & kAFPAttribute_Invisible) != 0;
    const bool createChanged = createDate != mCreateDate;
    const bool infoChanged = backupDate != mBackupTime || std::memcmp(finderInfo, mFinderInfo, 32) != 0 ||
                             std::memcmp(proDOSInfo, mProDOSInfo, 6) != 0;
    bool securityChange = false;
    if ((unixGiven && supportUnix) || rightsGiven) {
        const bool changed = ownerID != mOwnerID || groupID != mGroupID ||
                             (unixGiven ? permissions != (mUnixPermissions & 0x0FFF) : accessRights != mAccessRights);
        if (changed && GetIgnoreMacSetPermissions()) {
            QVLOG(CatNodeEntry, Info,
                  "(VOL%08lX) CatNodeEntry::SetParams - ignored attempt to change unix permissions (uid, gid, "
                  "permissions) to 0x%08lX, 0x%08lX, 0x%08lX\n",
                  vol, static_cast<unsigned long>(ownerID), static_cast<unsigned long>(groupID),
                  static_cast<unsigned long>(permissions));
        } else if (changed) {
            if (unixGiven) {
                accessRights = ConvertUNIXModeToAFPAccessRights(permissions);
            }
            securityChange = true;
        }
    }
    // A file the client marks as a symbolic link becomes one.
    const bool becomesLink = !mIsDirectory && supportUnix && std::memcmp(finderInfo, "slnkrhap", 8) == 0 &&
                             std::memcmp(mFinderInfo, "slnkrhap", 8) != 0;
    // A file given another file type in its UNIX privileges becomes a
    // special file.
    const bool becomesSpecial =
        !mIsDirectory && supportUnix && unixGiven && fileType != 0 && fileType != kUnixTypeFile;
    const bool anythingChanged = attributesChanged || createChanged || infoChanged || securityChange;
    // 5. The modification date: given, or now when anything changed.
    const bool modChanged = modDateGiven || modDate != mModDate;
    if (!modChanged && anythingChanged) {
        modDate = static_cast<DWORD>(GetCurrentAFPTime(true));
    }
    const bool timesChanged = createChanged || modChanged || anythingChanged;

    // The user's rights, checked before anything runs as the service.
    if (GetThreadToken() != nullptr) {
        ACCESS_MASK needed = 0;
        if (attributesChanged || timesChanged) {
            needed |= FILE_WRITE_ATTRIBUTES;
        }
        if (infoChanged) {
            needed |= FILE_WRITE_EA;
        }
        if (securityChange) {
            // The mode is the owner's to change; a new owner or group
            // follows the file system's rule for them.
            needed |= WRITE_DAC;
            const bool ownerChanges = ownerID != mOwnerID;
            const bool groupChanges = groupID != mGroupID;
            if ((ownerChanges || groupChanges) &&
                (session == nullptr ||
                 !Installed<CatalogSecurityServices>::Get().MayChangeOwnership(
                     item, session->GetCatalogUser(), ownerChanges, ownerID, groupChanges, groupID))) {
                QVLOG(CatNodeEntry, Info,
                      "(VOL%08lX) CatNodeEntry::SetParams - user may not give '%s' to owner 0x%08lX, group 0x%08lX\n",
                      vol, Utf16ToUtf8(mLongName).c_str(), static_cast<unsigned long>(ownerID),
                      static_cast<unsigned long>(groupID));
                return afpAccessDenied;
            }
        }
        if (needed != 0) {
            HANDLE check = NTOpenFileRelative(item, WString(), needed | SYNCHRONIZE, kShareAllItems, false, false,
                                              false, false, false, __FILE__, __LINE__);
            if (check == INVALID_HANDLE_VALUE) {
                const DWORD error = GetLastError();
                QVLOG(CatNodeEntry, Info,
                      "(VOL%08lX) CatNodeEntry::SetParams - user may not change '%s' (access 0x%08lX, error %lu)\n",
                      vol, Utf16ToUtf8(mLongName).c_str(), static_cast<unsigned long>(needed),
                      static_cast<unsigned long>(error));
                return MapError(error);
            }
            NTCloseHandle(&check, __FILE__, __LINE__);
        }
    }

    AFPResult result = afpNoErr;
    auto fail = [&](AFPResult stepResult) {
        if (result == afpNoErr) {
            result = stepResult;
        }
    };
    StRunAsService asService(session);
    if (asService.Failed()) {
        return MapError(asService.Error());
    }

    // 6. The AFP info record.
    if (infoChanged) {
        if (!SetAFPInfo(volume, item, backupDate, finderInfo, proDOSInfo)) {
            const DWORD error = GetLastError();
            QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetParams - failed to set AFP info to disk\n", vol);
            fail(MapError(error));
        }
    }

    // 7. Attributes and times.
    if (attributesChanged || timesChanged) {
        HANDLE self = NTOpenFileRelative(item, WString(),
                                         FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                                         kShareAllItems, true, false, false, false, false, __FILE__, __LINE__);
        if (self == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            QVLOG(CatNodeEntry, Warn,
                  "(VOL%08lX) CatNodeEntry::SetParams - failed to open '%s' to set attributes/times, error = %ld\n",
                  vol, Utf16ToUtf8(mLongName).c_str(), static_cast<long>(error));
            fail(MapError(error));
        } else {
            if (attributesChanged) {
                fail(SetFileAttributeParams(self, attributes, namedInhibits));
            }
            if (timesChanged) {
                fail(SetFileTimesParams(self, createDate, modDate));
            }
            NTCloseHandle(&self, __FILE__, __LINE__);
        }
    }

    // 8. Security.
    if (securityChange) {
        ASSERT_LOG(kind == kDirParams || supportUnix);
        DWORD unixMode = 0;
        const bool afterSetACL = session != nullptr && session->GetPreviousCommand() == 74;
        const DWORD error = Installed<CatalogSecurityServices>::Get().SetItemSecurity(
            item, mIsDirectory, ownerID, groupID, accessRights, afterSetACL, &unixMode);
        if (error == 0) {
            mOwnerID = ownerID;
            mGroupID = groupID;
            mAccessRights = accessRights;
            mUnixPermissions = (unixMode & 0x0FFF) | (mIsDirectory ? 0x4000 : 0x8000);
        } else {
            QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetParams - failed to set security (%lu)\n", vol,
                  static_cast<unsigned long>(error));
            fail(MapError(error));
        }
    }

    // 9. The Finder sees the folder change when an item turns (in)visible.
    if (invisibleChanged && mParentID != kAFPID_ParentOfRoot) {
        const UINT64 parentIndex = volume->GetIndexFromID(mParentID);
        if (parentIndex == kFileIndex_None) {
            QVLOG(CatNodeEntry, Info, "(VOL%08lX) CatNodeEntry::SetParams - failed to get parent index from ID\n", vol);
        } else {
            HANDLE parent = volume->GetReadOnlyFileHandle(parentIndex, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                                          0, __FILE__, __LINE__);
            if (parent == INVALID_HANDLE_VALUE) {
                QVLOG(CatNodeEntry, Info, "(VOL%08lX) CatNodeEntry::SetParams - failed open handle to parent\n", vol);
            } else {
                const UINT64 now = AFPDateToFileTime(static_cast<DWORD>(GetCurrentAFPTime(true)));
                if (!NTSetFileTimes(parent, nullptr, nullptr, &now, nullptr, __FILE__, __LINE__)) {
                    QVLOG(CatNodeEntry, Info,
                          "(VOL%08lX) CatNodeEntry::SetParams - failed to bump modification time for parent\n", vol);
                }
                NTCloseHandle(&parent, __FILE__, __LINE__);
            }
        }
    }

    if (!asService.Restore()) {
        return MapError(asService.Error());
    }
    if (becomesLink && result == afpNoErr) {
        bool made = false;
        result = MakeSymbolicLink(item, mVolume, mFileIndex, mLogVolume, mLongName, &made);
        mIsSymbolicLink = mIsSymbolicLink || made;
        if (made) {
            // The link is a new item on disk: the next look-up reads it
            // afresh rather than waiting for the change to come back from
            // the file system, whose notices a flood can drop.
            SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
        }
    }
    if (becomesSpecial && result == afpNoErr) {
        result = MakeSpecialFile(item, mVolume, mFileIndex, mLogVolume, mLongName, fileType | permissions);
        if (result == afpNoErr) {
            SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);  // another item now, as with a link
        }
    }
    return result;
}


AFPResult CatNodeEntry::SetFileAttributeParams(HANDLE self, WORD attributes, bool lockRequest) {
    const auto vol = static_cast<unsigned long>(mLogVolume);
    DWORD windowsAttributes = 0;
    if (!NTGetFileAttributes(self, &windowsAttributes, __FILE__, __LINE__)) {
        return MapError(GetLastError());
    }
    auto setBit = [&](DWORD bit, bool on) { windowsAttributes = on ? (windowsAttributes | bit) : (windowsAttributes & ~bit); };
    setBit(FILE_ATTRIBUTE_HIDDEN, (attributes & kAFPAttribute_Invisible) != 0);
    setBit(FILE_ATTRIBUTE_SYSTEM, (attributes & kAFPAttribute_System) != 0);
    if (lockRequest) {
        const bool locked = (attributes & kAFPAttribute_Inhibits) != 0;
        if (!mIsDirectory) {
            setBit(FILE_ATTRIBUTE_READONLY, locked);
        } else {
            if (!Installed<CatalogSecurityServices>::Get().LockFolderByHandle(self, locked)) {
                QVLOG(CatNodeEntry, Warn,
                      locked ? "CatNodeEntry::SetFileAttributeParams - Failed to lock folder for %s\n"
                             : "CatNodeEntry:: SetFileAttributeParams - Failed to unlock folder for %s\n",
                      Utf16ToUtf8(mLongName).c_str());
            }
            if (!locked && !GetServerIgnoresReadOnlyFolders()) {
                setBit(FILE_ATTRIBUTE_READONLY, false);
            }
        }
    }
    if (windowsAttributes == 0) {
        windowsAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (!NTSetFileAttributes(self, windowsAttributes, __FILE__, __LINE__)) {
        const DWORD error = GetLastError();
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetFileAttributeParams - failed to set attributes 0x%08lX (%lu)\n",
              vol, static_cast<unsigned long>(windowsAttributes), static_cast<unsigned long>(error));
        return MapError(error);
    }
    return afpNoErr;
}

AFPResult CatNodeEntry::SetFileTimesParams(HANDLE self, DWORD createDate, DWORD modDate) {
    // A creation date after the modification date, or the UNIX epoch that
    // some clients send for "unknown", becomes the modification date.
    if (createDate > modDate || static_cast<AFPTime>(createDate) == GetUNIXBaseTime()) {
        createDate = modDate;
    }
    const UINT64 creation = AFPDateToFileTime(createDate);
    const UINT64 lastWrite = AFPDateToFileTime(modDate);
    if (!NTSetFileTimes(self, &creation, nullptr, &lastWrite, nullptr, __FILE__, __LINE__)) {
        const DWORD error = GetLastError();
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetFileTimesParams - failed to set times (%lu)\n",
              static_cast<unsigned long>(mLogVolume), static_cast<unsigned long>(error));
        return MapError(error);
    }
    return afpNoErr;
}

bool CatNodeEntry::SetModificationDate(DWORD afpDate) {
    if (afpDate == mModDate) {
        return true;
    }
    bool written = false;
    HANDLE handle = mVolume->GetReadOnlyFileHandle(mFileIndex, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                                                                   READ_CONTROL | SYNCHRONIZE,
                                                   0, __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE) {
        QVLOG(CatNodeEntry, Warn,
              "(VOL%08lX) failed to write modification time for '%s' - couldn't get handle (error %ld)\n",
              static_cast<unsigned long>(mLogVolume), Utf16ToUtf8(mLongName).c_str(), static_cast<long>(GetLastError()));
    } else {
        const UINT64 lastWrite = AFPDateToFileTime(afpDate);
        written = NTSetFileTimes(handle, nullptr, nullptr, &lastWrite, nullptr, __FILE__, __LINE__);
        if (!written) {
            QVLOG(CatNodeEntry, Warn, "(VOL%08lX) failed to write modification time for '%s', error = %ld\n",
                  static_cast<unsigned long>(mLogVolume), Utf16ToUtf8(mLongName).c_str(),
                  static_cast<long>(GetLastError()));
        }
        NTCloseHandle(&handle, __FILE__, __LINE__);
    }
    mModDate = afpDate;
    return written;
}
