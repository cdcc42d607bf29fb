// The volume commands of the administration pipe: list, add (with the
// check of a new definition), remove/suspend/restart by name, the index and
// desktop-database deletions, and the suspension by path.
#include "Service/volumes/volume_admin.h"

#include "Common/QuorvantService.h"
#include "Common/ServiceQVNService.h"
#include "Common/spotlight_qvn_service.h"
#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/volumes/VolumeRegistryData.h"
#include "Service/catalog/tables/id_index_map.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_list.h"
#include "platform/last_error.h"
#include "platform/volume_folder.h"
#include "platform/win_errors.h"

#include <cstdio>
#include <optional>
#include <vector>

// Carries out the administrator's volume commands and writes the answers to the pipe. The list is
// a run of records closed by an end marker; other answers are a result, followed by a message
// unless the result is Done. Commands that stop or work on a volume first claim it with
// BeginShutdown, then do the slow part outside the list lock. A shutdown hands the claimed volume
// to a thread, while the two deletions use it directly and must give it back through
// EndAdministrativeWork. The commands' bool results report on the pipe, not on the success of the
// command.
const char16_t* const kVolumeNotFoundMessage =
    u"The specified volume could not be found.  It may have been removed.";
const char16_t* const kVolumeIndexNeedsSuspendMessage =
    u"The specified volume must be suspended before you can delete the volume index.";
const char16_t* const kDesktopDatabaseNeedsSuspendMessage =
    u"The specified volume must be suspended before you can delete the desktop database.";
const char16_t* const kVolumeShuttingDownMessage = u"The specified volume is currently shutting down.";

const char16_t* VolumeInUseMessage(LONG action) {
    switch (action) {
    case eShutdownAction_Remove:
        return u"The specified volume is currently in use by one or more users.  Removing the volume will force them "
               u"to disconnect from all volumes.  To remove the volume and disconnect the users, use the disconnect "
               u"flag.";
    case eShutdownAction_Suspend:
        return u"The specified volume is currently in use by one or more users.  Suspending the volume will force "
               u"them to disconnect from all volumes.  To remove the volume and disconnect the users, use the "
               u"disconnect flag.";
    default:
        return u"The specified volume is currently in use by one or more users.  Restarting the volume will force "
               u"them to disconnect from all volumes.  To remove the volume and disconnect the users, use the "
               u"disconnect flag.";
    }
}

namespace {

// The Windows prefix for long paths. The list shows root paths with it, and SameRootPath accepts a
// path with or without it.
const char16_t* const kLongPathPrefix = u"\\\\?\\";

// A result and, unless it is 0, its message.
bool WriteResult(AdminPipe& pipe, LONG result, WStringView message) {
    // The result goes out first, so the reader knows from it whether a message follows. A message
    // passed along with kVolumeAdmin_Done is dropped.
    if (!WriteBEUInt32ToHandle(pipe, static_cast<DWORD>(result))) {
        return false;
    }
    return result == kVolumeAdmin_Done || WriteWStringToHandle(pipe, message);
}

// What the list reply says of one volume, copied under the list lock.
struct VolumeListRecord {
    WString mName;
    WString mRootPath;
    bool mHasPassword = false;
    WORD mProperties = 0;
    DWORD mMaxUses = 0;
    BYTE mStatus = 0;
    bool mTimeMachine = false;
    bool mTimeMachineQuota = false;
    DWORD mQuotaGB = 0;
    BYTE mSearchIndexState = 0;
    bool mHomeDirVolume = false;
    bool mSearchIndexing = false;
    WString mSearchIndexPath;
    bool mResetPermissionsOnMove = false;
    bool mEnforceFilenamePolicy = false;
    BYTE mSpotlight = 0;
    BYTE mSpotlightBackEnd = 1;
    WString mDFSPath;
    bool mACLs = false;
    WString mLastError;
};

// Copies the values so that the reply can be written after the list lock is released, when the
// volume may already have changed.
VolumeListRecord RecordOf(const afp_volume& volume) {
    VolumeListRecord record;
    record.mName = volume.GetVolumeName();
    record.mRootPath = kLongPathPrefix + volume.GetConfiguredPath();
    record.mHasPassword = volume.HasPassword();
    record.mProperties = volume.GetProperties();
    record.mMaxUses = volume.GetMaxUses();
    record.mStatus = static_cast<BYTE>(volume.GetStatus());
    record.mTimeMachine = volume.IsTimeMachineVolume();
    record.mTimeMachineQuota = volume.UsesTimeMachineQuota();
    record.mQuotaGB = static_cast<DWORD>(volume.GetTimeMachineQuotaGB());
    record.mSearchIndexState = volume.GetSearchIndexState();
    record.mHomeDirVolume = volume.IsHomeDirVolume();
    record.mSearchIndexing = volume.UsesSearchIndexing();
    record.mSearchIndexPath = volume.GetSearchIndexPath();
    record.mResetPermissionsOnMove = volume.ResetsPermissionsOnMove();
    record.mEnforceFilenamePolicy = volume.EnforcesFilenamePolicy();
    // The server-wide switch counts like the volume's own flag, so a volume with its flag off
    // still reports 1 while the switch is on.
    record.mSpotlight = volume.UsesSpotlightSearch() || gSpotlightEnabledAllVolumes.load() != 0 ? 1 : 0;
    // The desktop search back end of the other platform is never usable
    // here: with Spotlight on, the server's own index answers (2).
    record.mSpotlightBackEnd = gSpotlightEnabled.load() != 0 && record.mSpotlight == 1 ? 2 : 1;
    record.mDFSPath = volume.GetDFSPath();
    record.mACLs = volume.EnablesACLs();
    if (record.mStatus == eVolumeStatus_Offline) {
        record.mLastError = volume.GetLastErrorText();
    }
    return record;
}

// Writes one record as a fixed sequence of fields; a change of their order or width would break
// the reader. The && chains stop at the first write that fails. The `extended` fields follow the
// basic ones, so both forms begin alike.
bool WriteRecord(AdminPipe& pipe, const VolumeListRecord& record, bool extended) {
    // The password's place: whether there is one, never its text.
    BYTE password[16] = {};
    // The field is 16 bytes wide: eight asterisks as little-endian UTF-16 units, each a '*' byte
    // and a zero byte, fill it with no room for a terminator. Without a password it stays all
    // zeros.
    if (record.mHasPassword) {
        for (std::size_t i = 0; i < 8; ++i) {
            password[i * 2] = '*';
        }
    }
    // The leading 0 announces another record. WriteVolumeListToAdmin puts 0xFFFFFFFF in the same
    // place to end the list, so the reader has to test this word first.
    bool ok = WriteBEUInt32ToHandle(pipe, 0) && WriteWStringToHandle(pipe, record.mName) &&
              WriteWStringToHandle(pipe, record.mRootPath) && WriteBytesToHandle(pipe, password, sizeof password) &&
              WriteBEUInt16ToHandle(pipe, record.mProperties) && WriteBEUInt32ToHandle(pipe, record.mMaxUses) &&
              WriteUInt8ToHandle(pipe, record.mStatus) && WriteUInt8ToHandle(pipe, record.mTimeMachine ? 1 : 0) &&
              WriteUInt8ToHandle(pipe, record.mTimeMachineQuota ? 1 : 0) && WriteBEUInt32ToHandle(pipe, record.mQuotaGB);
    if (ok && extended) {
        ok = WriteUInt8ToHandle(pipe, record.mSearchIndexState) &&
             WriteUInt8ToHandle(pipe, record.mHomeDirVolume ? 1 : 0) &&
             WriteUInt8ToHandle(pipe, record.mSearchIndexing ? 1 : 0) &&
             WriteWStringToHandle(pipe, record.mSearchIndexPath) &&
             WriteUInt8ToHandle(pipe, record.mResetPermissionsOnMove ? 1 : 0) &&
             WriteUInt8ToHandle(pipe, record.mEnforceFilenamePolicy ? 1 : 0) &&
             WriteUInt8ToHandle(pipe, record.mSpotlight) && WriteUInt8ToHandle(pipe, record.mSpotlightBackEnd) &&
             WriteWStringToHandle(pipe, record.mDFSPath) && WriteUInt8ToHandle(pipe, record.mACLs ? 1 : 0);
    }
    // The error text comes last in both forms and only for an offline volume, so the reader must
    // look at the status byte to know whether to expect it.
    if (ok && record.mStatus == eVolumeStatus_Offline) {
        ok = WriteWStringToHandle(pipe, record.mLastError);
    }
    return ok;
}

// The path as the list shows it, or as given without the prefix.
bool SameRootPath(const afp_volume& volume, const WString& rootPath) {
    // The comparison is exact: a configured path "/srv/tm" matches itself and its prefixed form,
    // but not "/srv/tm/" or a different letter case.
    return rootPath == kLongPathPrefix + volume.GetConfiguredPath() || rootPath == volume.GetConfiguredPath();
}

}  // namespace

bool WriteVolumeListToAdmin(AdminPipe& pipe, bool extended) {
    std::vector<VolumeListRecord> records;
    // The records are all copied before the first is written, so a slow pipe reader does not hold
    // up the list lock.
    ForEachVolume([&records](afp_volume& volume) { records.push_back(RecordOf(volume)); });
    for (const VolumeListRecord& record : records) {
        if (!WriteRecord(pipe, record, extended)) {
            QVLOG(AfpVolume, Warn, "WriteVolumeListToAdmin: writing the record of '%s' failed (%ld)\n",
                  Utf16ToUtf8(record.mName).c_str(), static_cast<long>(GetLastError()));
            return false;
        }
    }
    return WriteBEUInt32ToHandle(pipe, 0xFFFFFFFF);
}

// Checks a new definition before anything is created. The result is 1 when it is acceptable and
// nothing was written, 0 when it was refused and the refusal was sent, and -1 when the refusal
// could not be sent. A volume may lack a path if it has a DFS path.
int ValidateNewVolumeFromAdmin(AdminPipe& pipe, const WString& name, const WString& path, const WString& dfsPath) {
    WString refusal;
    if (name.empty()) {
        refusal = u"Error: the volume has no name.";
    } else if (path.empty()) {
        if (dfsPath.empty()) {
            refusal = u"Error: the volume has no path.";
        }
    } else {
        std::string reason;
        if (CheckVolumeFolder(path, &reason) != ERROR_SUCCESS) {
            refusal = u"Error: " + Utf8ToUtf16(reason);
        }
    }
    if (refusal.empty()) {
        return 1;
    }
    QVLOG(AfpVolume, Warn, "volume '%s' not added: %s\n", Utf16ToUtf8(name).c_str(), Utf16ToUtf8(refusal).c_str());
    return WriteResult(pipe, kVolumeAdmin_Failed, refusal) ? 0 : -1;
}

// With a null pipe the definition is not checked here and no reply is written. The result says
// whether the pipe still works: a refusal that was sent returns true, and with a null pipe the
// result is true even when the volume was not added.
bool AddVolumeFromAdmin(AdminPipe* pipe, const WString& name, const WString& path, const WString& password,
                        WORD properties, DWORD maxUses, bool stored, bool homeDirVolume, bool useSearchIndexing,
                        const WString& searchIndexPath, bool resetPermissionsOnMove, bool enforceFilenamePolicy,
                        bool timeMachineVolume, bool useTimeMachineVolumeQuota, LONG timeMachineVolumeQuota,
                        bool useSpotlightSearch, const WString& dfsPath, bool enableACLs) {
    if (pipe != nullptr) {
        const int valid = ValidateNewVolumeFromAdmin(*pipe, name, path, dfsPath);
        if (valid <= 0) {
            return valid == 0;
        }
    }
    // The limit applies to UTF-8 bytes, not to UTF-16 units: a name of 20 letters that take two
    // bytes each counts as 40.
    const std::size_t utf8Length = Utf16ToUtf8(name).size();
    if (utf8Length > kMaxVolumeNameUTF8Bytes) {
        if (pipe == nullptr) {
            return true;
        }
        const WString message = FormatW(u"Error: volume name is too long.\nThe provided volume name is %lu characters "
                                        u"long when expressed in UTF-8 format.\nVolume names must be less than %d "
                                        u"characters.",
                                        static_cast<unsigned long>(utf8Length), 32);
        return WriteResult(*pipe, kVolumeAdmin_Failed, message);
    }
    VolumeRegistryData record(name, path, password, properties, maxUses, stored, homeDirVolume, useSearchIndexing,
                              searchIndexPath, resetPermissionsOnMove, enforceFilenamePolicy, timeMachineVolume,
                              useTimeMachineVolumeQuota, timeMachineVolumeQuota, useSpotlightSearch, dfsPath,
                              enableACLs);
    if (record.CreateVolume() == nullptr) {
        return pipe == nullptr || WriteResult(*pipe, kVolumeAdmin_Failed, u"Error: every volume ID is in use.");
    }
    // Stored under the name the volume took (made unique among volumes).
    if (record.stored && !record.WriteToRegistry(true)) {
        // A volume that could not be stored remains created. The failure is only logged, and the
        // reply is the same as for a stored one.
        QVLOG(AfpVolume, Warn, "volume '%s' could not be stored\n", Utf16ToUtf8(record.name).c_str());
    }
    if (pipe == nullptr) {
        return true;
    }
    // The order of the tests matters: without a path there is no root to check, and the service
    // object must be known to exist before it is asked.
    if (path.empty() || gServiceQVNService == nullptr || gServiceQVNService->ServiceHasFullControlOnFolder(path)) {
        return WriteResult(*pipe, kVolumeAdmin_Done, u"");
    }
    WString account;
    if (!gServiceQVNService->GetServiceLogonAccount(&account)) {
        account = u"SYSTEM";
    }
    const WString service = Utf8ToUtf16(gServiceQVNService->GetServiceName());
    const WString warning = FormatW(u"Warning: the user that the %ls service is running under (%ls)\ndoesn't have full "
                                    u"control over the root of the volume.  See\nthe readme for information about "
                                    u"why this is not desirable.",
                                    service.c_str(), account.c_str());
    // The volume has been added by now. The warning goes out with kVolumeAdmin_Failed, since
    // WriteResult sends no text with kVolumeAdmin_Done.
    return WriteResult(*pipe, kVolumeAdmin_Failed, warning);
}

// Shared by remove, suspend and restart. The search, the session count and the claim happen under
// one hold of the list lock, so the volume cannot leave the list between them. kVolumeAdmin_Done
// tells the administrator that the shutdown has begun, not that it has finished.
bool ShutdownVolumeByNameFromAdmin(AdminPipe& pipe, const WString& name, bool disconnect, LONG action) {
    LONG result = kVolumeAdmin_Failed;
    const char16_t* message = kVolumeNotFoundMessage;
    afp_volume* starting = nullptr;
    {
        ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
        afp_volume* volume = FindVolumeByName(name);
        // With `disconnect` the open sessions are not looked at; without it a single one makes the
        // answer kVolumeAdmin_InUse.
        if (volume != nullptr && (disconnect || volume->GetOpenSessionCount() == 0)) {
            if (volume->BeginShutdown()) {
                if (action == eShutdownAction_Remove) {
                    RemoveVolumeFromList(volume);  // its ID is free from now on
                }
                starting = volume;
                result = kVolumeAdmin_Done;
                message = u"";
            } else {
                result = kVolumeAdmin_ShuttingDown;
                message = kVolumeShuttingDownMessage;
            }
        } else if (volume != nullptr) {
            result = kVolumeAdmin_InUse;
            message = VolumeInUseMessage(action);
        }
    }
    // Started outside the lock: the thread takes it when it finishes.
    if (starting != nullptr) {
        starting->StartShutdownThread(static_cast<eVolumeShutdownAction>(action));
    }
    return WriteResult(pipe, result, message);
}

bool RemoveVolumeFromAdmin(AdminPipe& pipe, const WString& name, bool disconnect) {
    return ShutdownVolumeByNameFromAdmin(pipe, name, disconnect, eShutdownAction_Remove);
}
bool SuspendVolumeFromAdmin(AdminPipe& pipe, const WString& name, bool disconnect) {
    return ShutdownVolumeByNameFromAdmin(pipe, name, disconnect, eShutdownAction_Suspend);
}
bool RestartVolumeFromAdmin(AdminPipe& pipe, const WString& name, bool disconnect) {
    return ShutdownVolumeByNameFromAdmin(pipe, name, disconnect, eShutdownAction_Restart);
}

namespace {

// The suspended volume of that exact name and root path for commands 26 and
// 27 (held busy as a shut-down is, so that no restart or removal runs while
// the command works on it), or the message that refuses the command.
afp_volume* FindSuspendedVolume(const WString& name, const WString& rootPath, const char16_t* needsSuspend,
                                const char16_t** message) {
    afp_volume* chosen = nullptr;
    *message = kVolumeNotFoundMessage;
    ForEachVolume([&](afp_volume& volume) {
        // The callback cannot end the walk, so it passes over the volumes after a match. The
        // message is compared by pointer: anything but the initial pointer means that a matching
        // volume has already been refused.
        if (chosen != nullptr || *message != kVolumeNotFoundMessage) {
            return;
        }
        if (volume.GetVolumeName() != name || !SameRootPath(volume, rootPath)) {
            return;
        }
        const bool sessions = volume.GetOpenSessionCount() != 0;
        if (volume.IsOnline() || sessions) {
            if (!volume.IsOnline()) {
                QVLOG(AfpVolume, Warn, "\tvolume is not online, but has active sessions.\n");
            }
            *message = needsSuspend;
        } else if (!volume.BeginShutdown()) {
            *message = kVolumeShuttingDownMessage;
        } else {
            chosen = &volume;
            *message = nullptr;
        }
    });
    // A non-null result is claimed, and the caller must call EndAdministrativeWork on it whatever
    // happens next, or the volume stays busy.
    return chosen;
}

}  // namespace

bool DeleteVolumeIndexFromAdmin(AdminPipe& pipe, const WString& name, const WString& rootPath) {
    const char16_t* refusal = nullptr;
    afp_volume* volume = FindSuspendedVolume(name, rootPath, kVolumeIndexNeedsSuspendMessage, &refusal);
    WString message = refusal != nullptr ? WString(refusal) : WString();
    if (volume != nullptr) {
        volume->TakeOffline();
        const DWORD error = volume->DeleteMappingStream();
        // Called before the error is looked at, so that the claim is given back whether or not the
        // deletion worked.
        volume->EndAdministrativeWork();
        if (error != ERROR_SUCCESS) {
            message = FormatW(u"Failed to delete volume mapping stream (error code = %d).", static_cast<int>(error));
        }
    }
    return WriteResult(pipe, message.empty() ? kVolumeAdmin_Done : kVolumeAdmin_Failed, message);
}

bool DeleteDesktopDatabaseFromAdmin(AdminPipe& pipe, const WString& name, const WString& rootPath) {
    const char16_t* refusal = nullptr;
    afp_volume* volume = FindSuspendedVolume(name, rootPath, kDesktopDatabaseNeedsSuspendMessage, &refusal);
    if (volume != nullptr) {
        // The server keeps no desktop database: nothing else to delete.
        volume->TakeOffline();
        volume->EndAdministrativeWork();
    }
    return WriteResult(pipe, refusal == nullptr ? kVolumeAdmin_Done : kVolumeAdmin_Failed,
                       refusal != nullptr ? WStringView(refusal) : WStringView());
}

// Suspends the first volume with this path. Open sessions are not checked, and there is no reply
// because no pipe is involved.
void SuspendVolumeByPath(const WString& rootPath) {
    afp_volume* starting = nullptr;
    bool found = false;
    ForEachVolume([&](afp_volume& volume) {
        if (found || !SameRootPath(volume, rootPath)) {
            return;
        }
        found = true;
        // Set whatever BeginShutdown answers, so the volume is marked even when a shutdown is
        // already under way.
        volume.SetDisabledForConflict(true);
        if (volume.BeginShutdown()) {
            starting = &volume;
        }
    });
    if (starting != nullptr) {
        QVLOG(AfpVolume, Info, "volume '%s' is suspended: another file server shares its folder\n",
              Utf16ToUtf8(starting->GetVolumeName()).c_str());
        starting->StartShutdownThread(eShutdownAction_Suspend);
    }
}

// ---- the volume's side ----

void afp_volume::EndAdministrativeWork() {
    {
        // The list lock is taken before the lifecycle lock; code that needs both has to keep this
        // order to avoid a deadlock.
        ST_CRITICAL_SECTION(listLock, &GetVolumeListLock());
        std::lock_guard<std::mutex> lock(mLifecycleLock);
        mShutdownIdle = true;
    }
    // Notified after the locks are released, so that a woken thread does not block on them at
    // once. The flag was set under mLifecycleLock, so a waiter that tests it under that lock
    // cannot miss the change.
    mLifecycleChanged.notify_all();
}

// Opens the root folder afresh by its configured path, because the deletion command has taken the
// volume off line by then. The handle asks for attribute access and not for the folder's data, and
// the full share mode lets the open succeed while others use the folder.
DWORD afp_volume::DeleteMappingStream() {
    return DeleteMappingStreamAt(NTOpenFileRelative(nullptr, mConfiguredPath,
                                                    SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false,
                                                    false, false, false, false, __FILE__, __LINE__));
}
