// The administrator's volume commands that change or report on one volume:
// the check of a definition, the edit, the custom icons, the reindex
// request, and the status texts (see volume_admin.h).
#include "Service/volumes/volume_admin.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "Service/volumes/VolumeRegistryData.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_list.h"
#include "platform/nt_file.h"
#include "platform/token.h"
#include "platform/volume_folder.h"

#include <memory>

// Carries out administrator commands on a volume found by name, answers the ones that come over
// the pipe, and builds the texts that describe volume states. ValidateNewVolume checks a
// definition before an edit reaches the volume, and the sentences below are its refusals. Lookups
// by name run under the volume list lock, which the commands keep while they use the volume they
// found. Replies go through WriteEditResult as a result code followed, unless the code is
// kVolumeAdmin_Done, by a message. A false return from a pipe command means that the pipe failed,
// not that the command was refused.
const char16_t* const kInvalidPathMessage = u"The specified path is not recognized as a valid path.";
const char16_t* const kNetworkPathMessage =
    u"The specified path is for a network volume.  You cannot re-share directories that are mounted from another "
    u"computer.  You can only share directories on this machine.";
const char16_t* const kCDROMPathMessage =
    u"The specified path is for a CD-ROM.  You cannot share CD-ROMs as Macintosh volumes.";
const char16_t* const kNotFixedDiskMessage =
    u"The specified path is not on a fixed-disk.  You can only share directories located on fixed disks as "
    u"Macintosh volumes.";
const char16_t* const kNotNTFSMessage =
    u"The specified path is not NTFS.  You can only create Macintosh volumes on NTFS file systems.";
const char16_t* const kVolumeNameInUseMessage = u"A volume with that name is already in use.";
const char16_t* const kVolumePathInUseMessage = u"A volume with that path is already in use.";

namespace {

// Returns false only when a write to the pipe fails. With kVolumeAdmin_Done the message is not
// sent at all, so the other end must read a text only after a different code.
bool WriteEditResult(AdminPipe& pipe, LONG result, WStringView message) {
    if (!WriteBEUInt32ToHandle(pipe, static_cast<DWORD>(result))) {
        return false;
    }
    return result == kVolumeAdmin_Done || WriteWStringToHandle(pipe, message);
}

// The message for a folder the check refused.
const char16_t* MessageForFolder(eVolumeFolderKind kind) {
    switch (kind) {
    case eVolumeFolder_Network: return kNetworkPathMessage;
    case eVolumeFolder_Optical: return kCDROMPathMessage;
    case eVolumeFolder_Pseudo: return kNotFixedDiskMessage;
    case eVolumeFolder_Unsupported: return kNotNTFSMessage;
    // eVolumeFolder_Good would land here too, so a caller has to rule it out first, as
    // ValidateNewVolume does.
    default: return kInvalidPathMessage;
    }
}

WString WithoutLongPathPrefix(const WString& path) {
    static const WString kPrefix = u"\\\\?\\";
    return path.compare(0, kPrefix.size(), kPrefix) == 0 ? path.substr(kPrefix.size()) : path;
}

// A volume whose root is the folder at `path`, however either is spelt
// (links followed as bring-up follows them); the caller holds the list
// lock.
afp_volume* FindVolumeMatchingPath(const WString& path) {
    std::u16string wanted;
    // A path that cannot be resolved is compared as it is spelt, on both sides, so an exact repeat
    // is still found.
    if (ResolveConfiguredPath(WithoutLongPathPrefix(path), &wanted) != STATUS_SUCCESS) {
        wanted = WithoutLongPathPrefix(path);
    }
    afp_volume* found = nullptr;
    ForEachVolume([&](afp_volume& volume) {
        std::u16string other;
        const WString configured = WithoutLongPathPrefix(volume.GetConfiguredPath());
        if (ResolveConfiguredPath(configured, &other) != STATUS_SUCCESS) {
            other = configured;
        }
        // The callback cannot end the walk, so the null test keeps the first match while the
        // remaining volumes pass by.
        if (found == nullptr && other == wanted) {
            found = &volume;
        }
    });
    return found;
}

}  // namespace

// Returns 1 if the definition may be used, 0 if it was refused and the refusal is already written,
// -1 if writing it failed. A null `volume` means a new definition, for which a taken name or
// folder is refused. Otherwise the caller is editing: the volume of that name is handed back, the
// path is not compared with other volumes, and an unknown name still gives 1 with *volume
// untouched.
int ValidateNewVolume(AdminPipe& pipe, const WString& name, const WString& path, afp_volume** volume) {
    WString refusal;
    const WString bare = WithoutLongPathPrefix(path);
    // A Linux path is absolute: "/" and a name at least.
    if (bare.size() < 2 || bare[0] != u'/') {
        // \\server\share gets the network message. \\?\C:\data has already become C:\data and gets
        // the invalid path message, as does a lone "/".
        refusal = bare.size() >= 2 && bare[0] == u'\\' && bare[1] == u'\\' ? kNetworkPathMessage : kInvalidPathMessage;
    } else {
        std::string problem;
        const eVolumeFolderKind kind = CheckVolumeFolderKind(bare, GetSupportNetworkReshares(), &problem);
        // The administrator sees only the fixed sentence for the kind; the detail in `problem`
        // goes to the log.
        if (kind != eVolumeFolder_Good) {
            refusal = MessageForFolder(kind);
            QVLOG(AfpVolume, Info, "volume '%s': %s\n", Utf16ToUtf8(name).c_str(), problem.c_str());
        }
    }
    if (refusal.empty()) {
        // Taken only after the folder check has passed, so the list is not locked while the folder
        // is examined.
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        if (afp_volume* named = FindVolumeByName(name)) {
            if (volume != nullptr) {
                *volume = named;
                return 1;
            }
            refusal = kVolumeNameInUseMessage;
        } else if (volume == nullptr && FindVolumeMatchingPath(path) != nullptr) {
            refusal = kVolumePathInUseMessage;
        }
    }
    if (refusal.empty()) {
        return 1;
    }
    return WriteEditResult(pipe, kVolumeAdmin_Failed, refusal) ? 0 : -1;
}

bool AdminEditVolume(AdminPipe& pipe, const VolumeEdit& edit) {
    afp_volume* validated = nullptr;
    const int valid = ValidateNewVolume(pipe, edit.mName, edit.mPath, &validated);
    // On 0 the refusal is already on the pipe, so the exchange worked and no second reply may
    // follow; -1 means that the pipe itself failed.
    if (valid <= 0) {
        return valid == 0;
    }
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    // Looked up again instead of using `validated`, because the list lock was released when
    // ValidateNewVolume returned and the volume may have gone since. This also catches an unknown
    // name, which the check lets through.
    afp_volume* volume = FindVolumeByName(edit.mName);
    if (volume == nullptr) {
        return WriteEditResult(pipe, kVolumeAdmin_Failed, kVolumeNotFoundMessage);
    }
    volume->ApplyAdminEdit(edit);
    return WriteEditResult(pipe, kVolumeAdmin_Done, u"");
}

// An empty path leaves that icon alone; with both empty the reply is kVolumeAdmin_Done. The two
// icons are independent, so one can be in place although the reply is kVolumeAdmin_Failed.
bool AdminSetVolumeIcon(AdminPipe& pipe, const WString& name, const WString& os9IconPath,
                        const WString& osXIconPath, const TokenRef& administrator) {
    WString message;
    bool complete = true;
    {
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        afp_volume* volume = FindVolumeByName(name);
        if (volume == nullptr) {
            message = kVolumeNotFoundMessage;
            complete = false;
        } else {
            // One success sets `installed`, one failure clears `complete`. If the OS 9 icon fails
            // and the OS X icon succeeds, the custom icon flag is still set, and the reply is a
            // failure carrying the OS 9 text.
            bool installed = false;
            if (!os9IconPath.empty()) {
                const DWORD error = volume->SetVolumeIcon(os9IconPath, true, administrator);
                installed = installed || error == 0;
                complete = complete && error == 0;
                message += error == 0 ? u"" : error == ERROR_FILE_NOT_FOUND ? u"OS 9 icon not found. " : u"OS 9 icon copy failed. ";
            }
            if (!osXIconPath.empty()) {
                const DWORD error = volume->SetVolumeIcon(osXIconPath, false, administrator);
                installed = installed || error == 0;
                complete = complete && error == 0;
                message += error == 0 ? u"" : u"OS X icon not found. ";
            }
            if (installed && !volume->SetCustomIconFlag(&message)) {
                complete = false;
            }
        }
    }
    // Written after the block above has ended, so a slow reader of the pipe does not hold up the
    // volume list.
    return WriteEditResult(pipe, complete ? kVolumeAdmin_Done : kVolumeAdmin_Failed, message);
}

bool WriteSearchIndexState(AdminPipe& pipe, const WString& name) {
    // Null means that the rebuild was started. Whatever text is set below, even an empty one,
    // turns the reply into kVolumeAdmin_Failed.
    const char16_t* message = nullptr;
    {
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        afp_volume* volume = FindVolumeByName(name);
        BYTE state = eReindexResult_Started;
        if (volume == nullptr) {
            message = kVolumeNotFoundMessage;
        } else if (volume->GetSearchIndexMgr() == nullptr) {
            message = u"Search indexing is disabled for the specified volume";
        } else if (!volume->RequestSearchIndexRebuild(&state) || state != eReindexResult_Started) {
            message = SearchIndexStateMessage(state);
        }
    }
    return message == nullptr ? WriteEditResult(pipe, kVolumeAdmin_Done, u"")
                              : WriteEditResult(pipe, kVolumeAdmin_Failed, message);
}

// The texts are literals, so the pointer stays valid after WriteSearchIndexState has left the
// lock.
const char16_t* SearchIndexStateMessage(BYTE state) {
    switch (state) {
    case eReindexResult_Started: return u"";
    case eReindexResult_ThreadFailed: return u"Failed to start reindexing thread for the specified volume";
    case eReindexResult_AlreadyRunning: return u"The specified volume is already being reindexed";
    default: return u"Search indexing is being stopped for the specified volume";
    }
}

WString FormatVolumeStatusText(const VolumeStatusCounts& counts) {
    WString text = u"Volume status: ";
    if (counts.mOnline == 0 && counts.mInitializing == 0 && counts.mHadErrors == 0 && counts.mSuspended == 0) {
        text += u"No volumes defined. ";
    }
    // The order here is the order in the text, and zero counts are left out. With 3 online and 1
    // suspended the middle part reads "3 volumes online. 1 volume suspended administratively. ".
    const std::pair<DWORD, const char16_t*> parts[] = {{counts.mOnline, u"online"},
                                                       {counts.mInitializing, u"initializing"},
                                                       {counts.mHadErrors, u"had errors"},
                                                       {counts.mSuspended, u"suspended administratively"},
                                                       {counts.mShuttingDown, u"shutting down"}};
    for (const auto& [count, words] : parts) {
        if (count == 1) {
            text += FormatW(u"1 volume %ls. ", words);
        } else if (count > 1) {
            text += FormatW(u"%u volumes %ls. ", static_cast<unsigned>(count), words);
        }
    }
    return text + u" See the 'Volumes' window for more information.";
}

void BuildVolumeStatusText(WString* text) {
    VolumeStatusCounts counts;
    ForEachVolume([&counts](afp_volume& volume) {
        // eVolumeStatus_DFSRootsUp counts as online, and a status without a case of its own counts
        // as "had errors", so each volume adds to exactly one count.
        switch (volume.GetAdminStatus()) {
        case eVolumeStatus_Online:
        case eVolumeStatus_DFSRootsUp: ++counts.mOnline; break;
        case eVolumeStatus_Initializing: ++counts.mInitializing; break;
        case eVolumeStatus_Suspended: ++counts.mSuspended; break;
        case eVolumeStatus_ShuttingDown: ++counts.mShuttingDown; break;
        default: ++counts.mHadErrors; break;
        }
    });
    *text = FormatVolumeStatusText(counts);
}

int ValidateDFSNamespaceForVolume(const WString& name, const WString& namespacePath) {
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    afp_volume* volume = FindVolumeByName(name);
    if (volume == nullptr) {
        return kDFSNamespace_NoVolume;
    }
    // A copy, so the trial addition below does not alter the volume's own list.
    WString list = volume->GetDFSPath();
    if (list.empty()) {
        return kDFSNamespace_NotDFS;
    }
    // Adding changes nothing exactly when the namespace is already listed.
    return ChangeDFSNamespaceList(list, namespacePath, 1) ? kDFSNamespace_Unknown : kDFSNamespace_Known;
}
