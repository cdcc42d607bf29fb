// TMSupportedVolume: the Time Machine side of one volume.
//
// While the volume is a Time Machine volume its root holds the marker
// ".com.apple.timemachine.supported" (clients look for it) and the Bonjour
// registrar is asked to advertise it. With the per-user quota on, the
// object learns which backup folder (a "*.sparsebundle" folder at the top
// of the volume) belongs to which user, measures the folders and tells the
// volume how much of the quota a user has left; the user-to-folder pairs
// are kept in the quota file at the root (tm_quota_file.h), one of the
// server's own files that clients never see.
//
// Tables: backup folder -> bytes (FOLDER2SIZEUSED), user -> folders
// (USER2FOLDER, a folder belongs to one user), and the cache of each
// user's total. Sizes are not stored: after a load every folder is measured
// again on the file thread pool, and a user whose folders are not measured
// yet is measured before the user's first space answer, so a restart never
// gives a user the whole quota back.
//
// Locks: the tables lock (tables and the quota file) is taken before the
// cache lock, never the other way. Space answers take the cache lock only;
// measuring a folder holds no lock.
#pragma once

#include "Service/volumes/tm_quota_file.h"
#include "platform/overlapped.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

extern const char16_t* const kTimeMachineMarkerName;
extern const char16_t* const kTimeMachineQuotaFileName;

class TMSupportedVolume : public std::enable_shared_from_this<TMSupportedVolume> {
public:
    TMSupportedVolume(bool isTimeMachine, bool useQuota, LONG quotaGB);
    TMSupportedVolume(const TMSupportedVolume&) = delete;
    TMSupportedVolume& operator=(const TMSupportedVolume&) = delete;

    // At the volume's bring-up (and every restart): the tables and the cache
    // start empty; then the marker, the Bonjour service and the tables of a
    // Time Machine volume, or the marker removed.
    void Initialization(DWORD logIdentity, const WString& volumeName, HANDLE root, const WString& rootPath);
    // The administrator's edit: the quota settings first, then the flag.
    void SetQuotaSettings(bool useQuota, LONG quotaGB);
    void SetTMSupportedVolume(bool isTimeMachine);
    // The volume goes off line: a Time Machine volume is withdrawn, and the
    // root handle is no longer used.
    void Withdraw();

    bool IsTimeMachine() const { return mIsTimeMachine.load(); }
    bool UsesQuota() const { return mUseQuota.load(); }
    LONG GetQuotaGB() const { return mQuotaGB.load(); }
    // Both the Time Machine flag and the quota flag.
    bool IsQuotaVolume() const { return IsTimeMachine() && UsesQuota(); }

    // The quota left to `user` (the whole quota without one, or for a user
    // not known yet).
    UINT64 GetAvailableSpace(const WString* user);
    // The backup folder holding `forkPath`: the root path, one separator
    // and the first component below the root, when that is a sparse
    // bundle (not a ".tmp.sparsebundle").
    static bool GetBackupFolderPath(const WString& rootPath, const WString& forkPath, WString* folder);
    // Measures `folder`, records it as `user`'s (the quota file is written
    // when the pair is new) and updates the user's total.
    void UpdateTMSupportedVolumeMap(const WString& user, const WString& folder);

    // A write by `user` that makes a file of `folder` (a backup folder of
    // this volume) `growth` bytes longer: true when the user's usage stays
    // within the quota, the growth then counted at once; false (the write
    // is refused) when it would pass the quota even after the user's
    // folders are measured afresh. The first growth of a folder the user
    // has not backed up into yet records it as the user's, as a sync does.
    // (tm_quota_growth.cpp)
    bool ReserveGrowth(const WString& user, const WString& folder, UINT64 growth);
    // A reserved growth that did not happen (the write failed).
    void ReleaseGrowth(const WString& user, UINT64 growth);

    // For tests and the administrator's view: the user's cached total.
    bool GetCachedUsage(const WString& user, UINT64* bytes) const;
    // Whether measurements queued at load are still running.
    bool IsMeasuringLoadedFolders() const { return mMeasuring.load() != 0; }

    // The sum of the sizes of the files below `folder` (hidden items and
    // links passed over, nothing outside the volume); false when the
    // folder cannot be listed.
    bool GetFolderSize(const WString& folder, UINT64* sum) const;

private:
    // GetFolderSize as the service's own identity.
    bool MeasureFolder(const WString& folder, UINT64* sum) const;
    void CreateSupportedFile();
    void RemoveSupportedFile();
    void LoadTables();
    void PersistTables();  // the caller holds mTablesLock
    void UnloadTables();
    void ClearCache();
    void InitializeCache();
    void UpdateCacheTable(const WString& user, UINT64 bytes);
    bool UpdateMapTables(const WString& user, const WString& folder, UINT64 size);
    UINT64 GetTotalSizeUsed(const WString& user);  // the caller holds mTablesLock
    void Register();
    void Deregister();

    // Counts `growth` more for `user` when it stays within the quota.
    bool ChargeGrowth(const WString& user, UINT64 growth);
    // Measures every folder of `user` again and replaces the user's total.
    void RemeasureUser(const WString& user);
    bool OwnsFolder(const WString& user, const WString& folder) const;
    UINT64 QuotaBytes() const;

    // Measures the user's folders not measured since the load.
    void MeasureUnmeasuredFolders(const WString* user);
    void QueueLoadedFolderMeasurement();
    static void MeasureOnWorker(DWORD, DWORD, OVERLAPPED* context);
    WString QuotaFilePath() const;

    std::atomic<bool> mIsTimeMachine;
    std::atomic<bool> mUseQuota;
    std::atomic<LONG> mQuotaGB;
    DWORD mLogIdentity = 0;
    WString mVolumeName;
    std::atomic<HANDLE> mRoot{INVALID_HANDLE_VALUE};
    WString mRootPath;

    mutable std::mutex mTablesLock;
    TMFolderSizes mFolderSizes;        // guarded by mTablesLock
    TMUserFolders mUserFolders;        // guarded by mTablesLock
    std::set<WString> mUnmeasured;     // guarded by mTablesLock: loaded folders not measured yet
    std::atomic<bool> mAnyUnmeasured{false};
    std::atomic<UINT64> mGeneration{0};  // raised whenever the tables are emptied
    std::atomic<int> mMeasuring{0};
    mutable std::mutex mCacheLock;
    TMFolderSizes mCache;  // guarded by mCacheLock: user -> bytes used
};
