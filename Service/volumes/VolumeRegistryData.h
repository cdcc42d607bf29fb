// Volume definitions as the registry keeps them: one REG_MULTI_SZ value per
// volume under the service's Volumes key, named after the volume, whose
// entries are "Key=Value" lines. `VolumeRegistryData` is one definition,
// `VolumeDefinitionList` an owning list of them.
//
// Reading accepts the keys in any order and skips (and logs once) lines it
// does not know, so a definition written by a newer server still loads.
// Numbers read like strtol (no digits: 0); flags are true when not 0.
//
// Passwords: a volume password is at most 8 characters from U+0001 to
// U+0FFF. In memory it is kept in the masked form the volume compares
// clients' passwords with (8 units, 0xF000 OR-ed into each when the
// password is not empty). In the registry it is written enciphered with the
// service's credential key, as "{enc}" followed by the cipher block in hex;
// the older masked form (and plain text, as an imported .reg file may hold)
// is still read, and such a record says so (`PasswordNeedsRewrite`) so that
// the loader stores it again in the enciphered form. Passwords never reach
// the log.
//
// No lock: each caller works on records of its own.
#pragma once

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <array>
#include <memory>
#include <vector>

class afp_volume;

constexpr std::size_t kMaxVolumeNameUnits = 27;
constexpr std::size_t kMaxVolumeNameUTF8Bytes = 31;  // the UTF-8 form stays below 32 bytes
constexpr std::size_t kVolumePasswordUnits = 8;
constexpr WORD kVolumeProperty_ReadOnly = 0x0001;
constexpr WORD kVolumeProperty_GuestAccess = 0x8000;
constexpr int kDefaultTimeMachineQuotaGB = 100;

// 8 masked units and a closing 0.
using MaskedVolumePassword = std::array<char16_t, kVolumePasswordUnits + 1>;

// The masked form of a password text (its first 8 units).
MaskedVolumePassword MaskVolumePassword(WStringView password);
// The text of a masked password (each unit AND 0x0FFF, up to the first 0).
WString UnmaskVolumePassword(const MaskedVolumePassword& masked);
// What the registry holds for a password: empty for none, else the
// enciphered form. The reverse accepts the enciphered form, the masked
// form and plain text; `legacy` (when given) says the form was not the
// enciphered one.
WString EncipherVolumePassword(const MaskedVolumePassword& masked);
MaskedVolumePassword ReadStoredVolumePassword(WStringView stored, bool* legacy);

class VolumeRegistryData {
public:
    // A record with every default and the given name (cut to fit).
    explicit VolumeRegistryData(const WString& volumeName);
    // A record with every field given; `password` is plain text.
    VolumeRegistryData(const WString& volumeName, const WString& volumePath, const WString& volumePassword,
                       WORD volumeProperties, DWORD volumeMaxUses, bool isStored, bool isHomeDirVolume,
                       bool useIndexing, const WString& indexPath, bool resetOnMove, bool enforcePolicy,
                       bool isTimeMachine, bool useTMQuota, LONG tmQuotaGB, bool useSpotlight,
                       const WString& dfsPaths, bool aclsEnabled);

    // Parses one stored value: UTF-16 entries each closed by a NUL, the
    // list closed by an empty entry (or by the end of the data).
    void ReadFromValueData(WStringView data);
    // The stored value (every line and both closing NULs), as written.
    WString FormatValueData() const;
    // Stores the value through the service object (nothing while `stored`
    // is false). `refresh` is passed on (new, migrated, DFS change: true).
    bool WriteToRegistry(bool refresh) const;
    // Creates the volume of this record; the record's name then becomes the
    // one the volume took (made unique among volumes).
    afp_volume* CreateVolume();
    // Replaces the path by the folder's path as the file system gives it.
    void UpdatePathFromDisk();
    // The path is this record's path, lies beneath it or contains it.
    bool ConflictsWithPath(const WString& otherPath) const;
    bool IsVolumeOnline() const;

    // Cuts a name to 27 units, then until its UTF-8 form is below 32 bytes.
    static void TruncateName(WString& volumeName);
    void MaskPassword() { maskedPassword = MaskVolumePassword(password); }
    // The stored password was not in the enciphered form.
    bool PasswordNeedsRewrite() const { return mPasswordNeedsRewrite; }

    WString name;
    WString password;
    WString path;
    WORD properties = 0;
    DWORD maxUses = 0;
    bool stored = true;
    bool homeDirVolume = false;
    bool useSearchIndexing = true;
    WString searchIndexPath;
    bool resetPermissionsOnMove = false;
    // Permission bits no new item of the volume gets ("NewItemMask=",
    // octal, 0 to 0777): narrows what items take from their folder.
    DWORD newItemMask = 0;
    bool enforceFilenamePolicy = false;
    bool enableACLs = false;
    bool timeMachineVolume = false;
    bool useTimeMachineVolumeQuota = false;
    LONG timeMachineVolumeQuota = kDefaultTimeMachineQuotaGB;
    bool useSpotlightSearch = false;
    WString dfsPath;
    MaskedVolumePassword maskedPassword{};

private:
    bool mPasswordNeedsRewrite = false;
};

class VolumeDefinitionList {
public:
    VolumeDefinitionList() = default;
    VolumeDefinitionList(const VolumeDefinitionList&) = delete;
    VolumeDefinitionList& operator=(const VolumeDefinitionList&) = delete;

    // Appends a record for every value of the open key; a value that cannot
    // be read is skipped.
    void LoadFromKey(HKEY key);
    void Append(std::unique_ptr<VolumeRegistryData> record) { mRecords.push_back(std::move(record)); }
    // Stores again every record whose password was read in an older form.
    void RewriteLegacyPasswords();
    // Creates a volume for every record, in list order.
    void CreateAllVolumes();
    bool AnyConflictsWithPath(const WString& otherPath) const;
    void UpdateAllPathsFromDisk();
    // Records whose path is no volume's root yet (roots carry the "\\?\"
    // prefix); with `create` each becomes a volume and a stored value.
    DWORD CountUnsharedDefinitions(const std::vector<WString>& volumeRootPaths);
    DWORD CreateUnsharedDefinitions(const std::vector<WString>& volumeRootPaths);
    // Appends a record for each disk share of this host whose name does not
    // end in "$": guests may connect, its path and use limit.
    void AppendSMBShares();
    // The names of the Time Machine records whose volume is on line.
    void CollectOnlineTimeMachineVolumeNames(std::vector<WString>& names) const;

    std::size_t Size() const { return mRecords.size(); }
    VolumeRegistryData& operator[](std::size_t index) { return *mRecords[index]; }
    const VolumeRegistryData& operator[](std::size_t index) const { return *mRecords[index]; }

private:
    DWORD ProcessUnsharedDefinitions(const std::vector<WString>& volumeRootPaths, bool create);
    std::vector<std::unique_ptr<VolumeRegistryData>> mRecords;
};

// The host's disk shares that are no volume yet, and (Migrate) a volume
// and a stored definition made for each; both answer the count.
DWORD CountMigratableSMBShares();
DWORD MigrateSMBShares();

// Loads the service's Volumes key into a list (empty when the key is
// missing or there is no service object).
void LoadVolumeDefinitionList(VolumeDefinitionList& list);
