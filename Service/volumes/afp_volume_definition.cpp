// afp_volume: the settings taken from its definition record, the record
// made back from them, and the volume password check.
#include "Service/foundation/names/mac_names.h"
#include "Service/volumes/FilenamePolicy.h"
#include "Service/volumes/afp_volume.h"
#include "platform/volume_root_options.h"

// Moves a volume's settings between its definition record and the live object, and checks a
// client's volume password. ApplyDefinition copies the record into members and then derives state
// from them, so the properties, policy flag and mask must be stored before the read-only state,
// filename policy and root mask are set. It reads mName, which must already be filled.
// MakeRegistryData completes the record MakeDefinitionRecord starts.
void afp_volume::ApplyDefinition(const VolumeRegistryData& record) {
    // The name's UTF-8 bytes, each read as a Mac Roman character.
    mAlternateRootName.clear();
    // For example, "é" is C3 A9 in UTF-8, and those two bytes read as Mac Roman give "√©".
    for (const char byte : Utf16ToUtf8(mName)) {
        mAlternateRootName.push_back(MacRomanByteToUnicode(static_cast<std::uint8_t>(byte)));
    }
    mProperties = record.properties;
    mPassword = record.maskedPassword;
    mMaxUses = record.maxUses;
    mStored = record.stored;
    mHomeDirVolume = record.homeDirVolume;
    mUseSearchIndexing = record.useSearchIndexing;
    mSearchIndexPath = record.searchIndexPath;
    mResetPermissionsOnMove = record.resetPermissionsOnMove;
    // Only the nine permission bits are kept: 01755 becomes 0755.
    mNewItemMask = record.newItemMask & 0777;
    mEnforceFilenamePolicy = record.enforceFilenamePolicy;
    mUseSpotlightSearch = record.useSpotlightSearch;
    mEnableACLs = record.enableACLs;
    mDFSPath = record.dfsPath;
    mTimeMachine = std::make_shared<TMSupportedVolume>(record.timeMachineVolume, record.useTimeMachineVolumeQuota,
                                                       record.timeMachineVolumeQuota);
    SetReadOnly((mProperties & kVolumeProperty_ReadOnly) != 0);
    mFilenamePolicy = std::make_unique<FilenamePolicy>(mEnforceFilenamePolicy);
    PassNewItemMask();
}

void afp_volume::PassNewItemMask() {
    // Without an open root the mask just stays in mNewItemMask until a later call passes it.
    if (mRootHandle != INVALID_HANDLE_VALUE && mRootHandle != nullptr) {
        SetVolumeNewItemMask(mRootHandle, mNewItemMask);
    }
}

std::unique_ptr<VolumeRegistryData> afp_volume::MakeDefinitionRecord() const {
    auto record = std::make_unique<VolumeRegistryData>(
        mName, mConfiguredPath, UnmaskVolumePassword(mPassword), mProperties, mMaxUses, mStored, mHomeDirVolume,
        mUseSearchIndexing, mSearchIndexPath, mResetPermissionsOnMove, mEnforceFilenamePolicy, false, false, 0,
        mUseSpotlightSearch, mDFSPath, mEnableACLs);
    record->newItemMask = mNewItemMask;
    return record;
}

std::unique_ptr<VolumeRegistryData> afp_volume::MakeRegistryData() const {
    // The base record leaves out what mTimeMachine holds, so those three fields are filled here.
    std::unique_ptr<VolumeRegistryData> record = MakeDefinitionRecord();
    record->timeMachineVolume = mTimeMachine->IsTimeMachine();
    record->useTimeMachineVolumeQuota = mTimeMachine->UsesQuota();
    record->timeMachineVolumeQuota = mTimeMachine->GetQuotaGB();
    return record;
}

bool afp_volume::CheckPassword(const std::string& given) const {
    if (!HasPassword()) {
        return true;
    }
    std::size_t length = 0;
    while (length < given.size() && given[length] != '\0') {
        ++length;
    }
    // This also keeps the index into mPassword below within its units.
    if (length > kVolumePasswordUnits) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        // The low 12 bits hold the character: a unit of 0xF041 matches 'A' (0x41).
        const auto unit = static_cast<char16_t>(mPassword[i] & 0x0FFF);
        if (unit != static_cast<std::uint8_t>(given[i])) {
            return false;
        }
    }
    // The unused units must all be empty (0xF000), otherwise a mere prefix of the password would
    // pass.
    for (std::size_t i = length; i < kVolumePasswordUnits; ++i) {
        if (mPassword[i] != 0xF000) {
            return false;
        }
    }
    return true;
}
