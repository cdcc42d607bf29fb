// Packing the AFP parameters of a catalog node: the bitmap's fields in bit
// order, big-endian, with the variable-length names after them reached
// through 16-bit offsets counted from the block's start. Packing never
// fails: a value that cannot be had is sent as cached.
#include "Service/catalog/CatNodeEntry.h"

#include "Common/byte_reader.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_impersonation.h"
#include "Service/catalog/catalog_session.h"
#include "Service/catalog/windows_shortcut.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cstring>
#include <vector>

namespace {

// Turns a cached catalog entry into the parameter block of an AFP reply. GetParams picks the
// bitmap by the entry's kind, looks up the user's rights when a requested field carries them,
// writes a short header and hands over to PackParams. PackParams writes the fixed fields, leaves
// holes for the name offsets, then appends the names and fills the holes. Packing can change the
// entry: the Finder info step may mark it as a symbolic link, and GetUnixPrivs may fill in owner,
// group, rights and mode. The link mark is set before the Unix fields are written, so the mode in
// the same reply already shows it.
constexpr DWORD kUnixTypeFolder = 0x4000;
constexpr DWORD kUnixTypeFile = 0x8000;
constexpr DWORD kUnixTypeSymbolicLink = 0x2000;  // added to the file bits: 0xA000
// The first size that no longer fits a 32-bit length field; 0xFFFFFFFF is the last that does.
constexpr UINT64 k4GB = 0x100000000ULL;

// A missing session counts as an older client: local dates, ProDOS info in place of the UTF-8
// name, and no 64-bit lengths or Unix privileges.
bool IsAFP3(const catalog_session* session) { return session != nullptr && session->IsAFP3(); }

// AFP 3 clients get the cached date unchanged, older ones get it shifted to local time. PackParams
// uses this for the creation and modification dates; the backup date goes out as cached.
DWORD DateForReply(const catalog_session* session, DWORD date) {
    if (IsAFP3(session)) {
        return date;
    }
    return static_cast<DWORD>(AFPTimeToLocalAFPTime(static_cast<AFPTime>(date)));
}

}  // namespace

WORD CatNodeEntry::GetAttributesForReply() {
    // Works on a copy, so the two already-open flags never stick in mAttributes: they hold only
    // for the moment of the reply and are asked of the volume again each time.
    WORD attributes = mAttributes;
    if (!mIsDirectory && mVolume != nullptr) {
        if (mVolume->GetForkCount(mFileIndex, 1) > 0) {
            attributes |= kAFPAttribute_DAlreadyOpen;
        }
        if (mVolume->GetForkCount(mFileIndex, 2) > 0) {
            attributes |= kAFPAttribute_RAlreadyOpen;
        }
    }
    return attributes;
}

// The caller must supply 32 bytes, since the array parameter is only a pointer. The cached
// mFinderInfo stays as it is; only the copy gets the link's type and creator, but mIsSymbolicLink
// is changed on the entry itself.
void CatNodeEntry::GetFinderInfoForReply(BYTE out[32]) {
    std::memcpy(out, mFinderInfo, 32);
    // Tested before the cached type, so a shortcut is sent as a link whatever type and creator it
    // had. Only the first 8 bytes are replaced; the other 24 keep the cached info.
    if (!mIsDirectory && WindowsShortcut::IsShortcutPath(mLongName)) {
        std::memcpy(out, "slnkrhap", 8);
        // The flag outlives this call: GetUnixPrivs reads it to add the link bits to the mode.
        mIsSymbolicLink = true;
    } else if (!mIsDirectory && std::memcmp(out, "slnk", 4) == 0) {
        // Only the four type bytes are compared, so a link with another creator counts too and
        // keeps that creator.
        mIsSymbolicLink = true;
    } else if (!mIsDirectory && mIsSymbolicLink) {
        std::memcpy(out, "slnkrhap", 8);  // a link on disk keeps no Finder info
    }
}

UINT64 CatNodeEntry::GetForkSize(bool resourceFork) {
    UINT64 size = 0;
    // The volume's cached size wins over the entry's own, which is just the figure from the last
    // refresh and serves when there is no volume or it has no size for this file.
    if (mVolume != nullptr && mVolume->GetCachedForkSize(mFileIndex, resourceFork, &size)) {
        return size;
    }
    return resourceFork ? mResourceForkSize : mDataForkSize;
}

DWORD CatNodeEntry::GetAccessRightsForSession(const catalog_session* session, HANDLE handle) {
    if (session == nullptr) {
        // Without a session there is no user to ask about, so the cached rights go out with the
        // user bits all switched on.
        return mAccessRights | kAFPRights_UserAll;
    }
    DWORD rights = 0;
    if (!GetAccessRightsForUser(session->GetCatalogUser(), &rights, handle)) {
        // A failed lookup grants nothing: the reply shows 0 rather than rights worked out for
        // somebody else.
        return 0;
    }
    return rights;
}

// Writes 16 bytes whatever happens, so the fields after it keep their place: owner, group, mode
// and the user's rights. When the lookup is not needed or fails, the cached values are sent.
void CatNodeEntry::GetUnixPrivs(const catalog_session* session, bytes::Writer& out, DWORD userRights, HANDLE item) {
    const bool supportUnix = GetSupportUNIXPermissions();
    // Zero means the mode is not known. ClearAccessRightsCache sets it to zero, so the disk is
    // read once after each clearing and not for each reply.
    if (supportUnix && mUnixPermissions == 0) {
        HANDLE handle = item;
        bool opened = false;
        if (handle == INVALID_HANDLE_VALUE) {
            handle = CreateFileHandle(READ_CONTROL);
            // A second try inside StRunAsService for an item the first open could not reach.
            // Restore comes directly after it, so the switch covers the open and not the security
            // lookup below.
            if (handle == INVALID_HANDLE_VALUE && session != nullptr) {
                StRunAsService asService(session);
                if (!asService.Failed()) {
                    handle = CreateFileHandle(READ_CONTROL);
                }
                asService.Restore();
            }
            if (handle == INVALID_HANDLE_VALUE) {
                const DWORD error = GetLastError();
                // An item that has just been deleted or moved is an ordinary race with other
                // users, so these three errors are not logged.
                if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_DELETE_PENDING) {
                    QVLOG(CatNodeEntry, Warn, "Unable to create handle in GetUnixPrivs. Error: %d\n",
                          static_cast<int>(error));
                }
            }
            opened = handle != INVALID_HANDLE_VALUE;
        }
        if (handle != INVALID_HANDLE_VALUE) {
            CatalogSecurityServices& security = Installed<CatalogSecurityServices>::Get();
            CatalogItemSecurity info;
            const DWORD error = security.GetItemSecurity(handle, mIsDirectory, nullptr, &info);
            if (error == 0) {
                mOwnerID = info.mOwnerID;
                mGroupID = info.mGroupID;
                mAccessRights = info.mAccessRights;
                // The low 12 bits come from the conversion and the type is put on here. A folder
                // with mode 0755 gives 0x1ED | 0x4000 = 0x41ED, a file with 0644 gives 0x81A4. The
                // type bits also make the value nonzero, which ends the need for another lookup.
                mUnixPermissions =
                    (security.ConvertAFPAccessRightsToUNIXMode(info.mAccessRights, mIsDirectory, false) & 0x0FFF) |
                    (mIsDirectory ? kUnixTypeFolder : kUnixTypeFile);
            } else {
                QVLOG(CatNodeEntry, Warn, "Failed call to GetEffectiveUNIXPermissions. Handle: %08X Error: %d\n",
                      static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)), static_cast<int>(error));
            }
        }
        // Only a handle opened here is closed; one passed in stays with the caller.
        if (opened) {
            NTCloseHandle(&handle, __FILE__, __LINE__);
        }
    }
    // The link bits go onto a local copy, so the cached mode stays that of a plain file: 0x81A4 is
    // sent as 0xA1A4.
    DWORD permissions = mUnixPermissions;
    if (supportUnix && mIsSymbolicLink) {
        permissions |= kUnixTypeSymbolicLink;
    }
    out.U32BE(mOwnerID);
    out.U32BE(mGroupID);
    out.U32BE(permissions);
    out.U32BE(userRights);
}

void CatNodeEntry::PackParams(const catalog_session* session, bytes::Writer& out, WORD bitmap, DWORD accessRights,
                              eParamsMode mode, const UINT64* forkSize, bool launchLimit) {
    // The writer may already hold bytes, such as the header from GetParams. Name offsets are
    // counted from here, not from the start of the writer.
    const std::size_t base = out.Size();
    const bool afp3 = IsAFP3(session);
    const bool folder = mode == eParamsMode_Directory;
    std::size_t longNameAt = 0;
    std::size_t shortNameAt = 0;
    std::size_t utf8NameAt = 0;

    if ((bitmap & kFPAttributeBit) != 0) {
        out.U16BE(GetAttributesForReply());
    }
    if ((bitmap & kFPParentDirIDBit) != 0) {
        out.U32BE(static_cast<DWORD>(mParentID));
    }
    if ((bitmap & kFPCreateDateBit) != 0) {
        out.U32BE(DateForReply(session, mCreateDate));
    }
    if ((bitmap & kFPModDateBit) != 0) {
        out.U32BE(DateForReply(session, mModDate));
    }
    if ((bitmap & kFPBackupDateBit) != 0) {
        out.U32BE(mBackupTime);
    }
    if ((bitmap & kFPFinderInfoBit) != 0) {
        BYTE finderInfo[32];
        GetFinderInfoForReply(finderInfo);
        out.Bytes(finderInfo, sizeof finderInfo);
    }
    if ((bitmap & kFPLongNameBit) != 0) {
        // Remembers where the offset belongs; the zero holds its place until the name's position
        // is known.
        longNameAt = out.Size();
        out.U16BE(0);
    }
    if ((bitmap & kFPShortNameBit) != 0) {
        shortNameAt = out.Size();
        out.U16BE(0);
    }
    if ((bitmap & kFPNodeIDBit) != 0) {
        out.U32BE(static_cast<DWORD>(mID));
    }
    // AFP gives the same bit positions different meanings for files and folders, so the mode must
    // be settled before these bits are read.
    if (folder) {
        if ((bitmap & kFPOffspringCountBit) != 0) {
            // This can take time: with no handle to use, a stale count makes it open and count the
            // folder, or wait for a thread doing so. The field has 16 bits, so 70000 items are
            // sent as 65535.
            const DWORD count = GetOffspringCount(INVALID_HANDLE_VALUE);
            out.U16BE(count > 0xFFFF ? 0xFFFF : static_cast<WORD>(count));
        }
        if ((bitmap & kFPOwnerIDBit) != 0) {
            out.U32BE(mOwnerID);
        }
        if ((bitmap & kFPGroupIDBit) != 0) {
            out.U32BE(mGroupID);
        }
        if ((bitmap & kFPAccessRightsBit) != 0) {
            out.U32BE(accessRights);
        }
    } else {
        const UINT64 dataSize = GetDataForkSize();
        // In fork mode the caller can hand in the size it holds for the open fork; otherwise the
        // entry is asked.
        const UINT64 resourceSize = mode == eParamsMode_Fork && forkSize != nullptr ? *forkSize : GetResourceForkSize();
        if ((bitmap & kFPDataForkLenBit) != 0) {
            if (dataSize >= k4GB) {
                QVLOG(CatNodeEntry, Warn, "****  (VOL%08lX) data fork length is wrong -- file is bigger than 4 GB  ****\n",
                      static_cast<unsigned long>(mLogVolume));
            }
            out.U32BE(static_cast<DWORD>(dataSize));
        }
        if ((bitmap & kFPRsrcForkLenBit) != 0) {
            if (resourceSize >= k4GB) {
                QVLOG(CatNodeEntry, Info,
                      "****  (VOL%08lX) resource fork length is wrong -- file is bigger than 4 GB  ****\n",
                      static_cast<unsigned long>(mLogVolume));
            }
            out.U32BE(static_cast<DWORD>(resourceSize));
        }
        if (afp3 && (bitmap & kFPExtDataForkLenBit) != 0) {
            out.U64BE(dataSize);
        }
        // Needs the caller's consent as well as an AFP 3 session; GetParams passes false, so its
        // replies never carry this field.
        if (afp3 && launchLimit && (bitmap & kFPLaunchLimitBit) != 0) {
            QVLOG(CatNodeEntry, Warn,
                  "****  (VOL%08lX) client asked for launch limit - this is unexpected, but we'll just return 0xFFFF  "
                  "****\n",
                  static_cast<unsigned long>(mLogVolume));
            out.U16BE(0xFFFF);
        }
    }
    if ((bitmap & kFPUTF8NameBit) != 0) {
        // One bit, two meanings: AFP 3 clients get a 2-byte offset and 4 zero bytes, older ones
        // the ProDOS info in place, with no name appended later.
        if (afp3) {
            utf8NameAt = out.Size();
            out.U16BE(0);
            out.Zeros(4);
        } else {
            out.Bytes(mProDOSInfo, sizeof mProDOSInfo);
        }
    }
    if ((bitmap & kFPExtRsrcForkLenBit) != 0) {
        if (folder) {
            QVLOG(CatNodeEntry, Info, "****  (VOL%08lX) client asked for illegal attributes  ****\n",
                  static_cast<unsigned long>(mLogVolume));
        } else if (afp3) {
            out.U64BE(mResourceForkSize);
        }
    }
    if (afp3 && (bitmap & kFPUnixPrivsBit) != 0) {
        GetUnixPrivs(session, out, accessRights, INVALID_HANDLE_VALUE);
    }

    // The names, each after patching its offset.
    auto patchOffset = [&](std::size_t at) {
        // Must run before the name's bytes are written, while the writer's end is the name's
        // start. With a 2-byte header, base is 2; a long name offset (2 bytes) and node ID (4
        // bytes) bring the size to 8, so the offset is 6.
        const std::size_t offset = out.Size() - base;
        ASSERT_LOG(offset <= 0xFFFF);
        out.PatchU16BE(at, static_cast<WORD>(offset));
    };
    if ((bitmap & kFPLongNameBit) != 0) {
        patchOffset(longNameAt);
        BYTE name[32];
        const BYTE* end = GetLongMacName(name);
        out.Bytes(name, static_cast<std::size_t>(end - name));
    }
    if ((bitmap & kFPShortNameBit) != 0) {
        patchOffset(shortNameAt);
        BYTE name[32];
        const BYTE* end = GetShortMacName(name);
        out.Bytes(name, static_cast<std::size_t>(end - name));
    }
    // The offset's own place may be the first byte of the block: whether
    // the name was asked is the bitmap's to say, not the place.
    if (afp3 && (bitmap & kFPUTF8NameBit) != 0) {
        patchOffset(utf8NameAt);
        // Six bytes for the text hint and length in front of an AFP name, four for each UTF-16
        // unit and 8 spare: a 10-unit name gets 54 bytes.
        std::vector<BYTE> name(6 + mLongName.size() * 4 + 8);
        const BYTE* end = GetUTF8Name(name.data(), name.data() + name.size());
        if (end != nullptr) {
            out.Bytes(name.data(), static_cast<std::size_t>(end - name.data()));
        } else {
            // The offset is already patched, so something must stand there: a zero hint and zero
            // length, which reads as an empty name.
            out.Zeros(6);
        }
    }
}

void CatNodeEntry::GetParams(const catalog_session* session, bytes::Writer& out, WORD fileBitmap, WORD dirBitmap,
                             DWORD accessRights, int headerForm) {
    const WORD bitmap = mIsDirectory ? dirBitmap : fileBitmap;
    // Looking up rights may open the item, so it is done only for fields that carry them. A file
    // has them in the Unix privileges alone, a folder also in its access rights field.
    const bool needsRights = mIsDirectory ? (bitmap & (kFPAccessRightsBit | kFPUnixPrivsBit)) != 0
                                          : (bitmap & kFPUnixPrivsBit) != 0;
    DWORD rights = 0;
    if (needsRights) {
        // RefreshFromDisk sets this flag from a folder's security info; the rights the caller
        // passed then stand in for a lookup.
        rights = mUseCallerAccessRights ? accessRights : GetAccessRightsForSession(session, INVALID_HANDLE_VALUE);
    }
    ASSERT_LOG(headerForm >= 0 && headerForm <= 2);
    // The high bit tells the client it is a folder. Forms 1 and 2 add a zero byte; form 0 sends
    // the flag byte alone.
    out.U8(mIsDirectory ? 0x80 : 0);
    if (headerForm == 1 || headerForm == 2) {
        out.U8(0);
    }
    PackParams(session, out, bitmap, rights, mIsDirectory ? eParamsMode_Directory : eParamsMode_File, nullptr, false);
}
