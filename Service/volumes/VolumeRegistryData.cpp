// Reading, formatting and storing volume definitions, and the list built
// from the Volumes key.
#include "Service/volumes/VolumeRegistryData.h"

#include "Common/cindral_registry_keys.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_paths.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/credential_cipher.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_list.h"
#include "platform/net_shares.h"
#include "platform/registry.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The two masks split a UTF-16 unit: the low twelve bits carry the character and the top four are
// the marker. A password's 'A' (0x0041) is held as 0xF041, and masking with 0x0FFF gives 0x0041
// back.
constexpr char16_t kMaskBits = 0xF000;
constexpr char16_t kCharBits = 0x0FFF;
const WString kEncipheredPrefix = u"{enc}";

// The keys in the order one reading pass tries them.
enum eVolumeKey {
    // The numbers double as indexes into kKeys, so a new key goes into both lists at the same
    // position and before eKey_Count. It also needs its own case in ReadFromValueData, and a line
    // in FormatValueData if it is to be stored.
    eKey_Password,
    eKey_MaxUses,
    eKey_Properties,
    eKey_Path,
    eKey_HomeDirVolume,
    eKey_UseSearchIndexing,
    eKey_SearchIndexPath,
    eKey_ResetPermissionsOnMove,
    eKey_EnforceFilenamePolicy,
    eKey_UseSpotlightSearch,
    eKey_EnableACLs,
    eKey_TimeMachineVolume,
    eKey_UseTimeMachineVolumeQuota,
    eKey_TimeMachineVolumeQuota,
    eKey_DFSPath,
    eKey_NewItemMask,
    eKey_Count,
};

// The "=" is part of the prefix and keeps keys with a common beginning apart: "TimeMachineVolume="
// does not match a line starting "TimeMachineVolumeQuota=". The value is whatever follows the
// prefix.
const char16_t* const kKeys[eKey_Count] = {
    u"Password=",          u"MaxUses=",           u"Properties=",      u"Path=",
    u"HomeDirVolume=",     u"UseSearchIndexing=", u"SearchIndexPath=", u"ResetPermissionsOnMove=",
    u"EnforceFilenamePolicy=", u"UseSpotlightSearch=", u"EnableACLs=", u"TimeMachineVolume=",
    u"UseTimeMachineVolumeQuota=", u"TimeMachineVolumeQuota=", u"DFSPath=", u"NewItemMask=",
};

std::string Narrow(WStringView text) { return Utf16ToUtf8(text); }
const char* YesNo(bool flag) { return flag ? "TRUE" : "FALSE"; }

// The length test comes first, so a line shorter than the key is no match and substr takes exactly
// key.size() units.
bool StartsWithIgnoreCase(WStringView line, WStringView key) {
    return line.size() >= key.size() && EqualsIgnoreCase(line.substr(0, key.size()), key);
}

// Permission bits written in octal ("027"); false for anything else or
// for bits beyond 0777.
bool ParsePermissionMask(WStringView text, DWORD* mask) {
    // Works from the left, eight times the value so far plus the digit: "027" gives 0, 2, then 2 *
    // 8 + 7 = 23. Four digits are allowed for a leading zero, so "0777" (511) passes while "1000"
    // (512) is turned down by the range test. On failure *mask is left untouched, so the caller
    // sets its own fallback.
    DWORD value = 0;
    if (text.empty() || text.size() > 4) {
        return false;
    }
    for (const char16_t unit : text) {
        if (unit < u'0' || unit > u'7') {
            return false;
        }
        value = value * 8 + static_cast<DWORD>(unit - u'0');
    }
    if (value > 0777) {
        return false;
    }
    *mask = value;
    return true;
}

// The C library's decimal conversion: blanks, a sign, digits up to the
// first other unit; 0 without digits. Values beyond 32 bits wrap as the
// stored forms expect (MaxUses -1 is 0xFFFFFFFF).
LONG ToNumber(WStringView text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) {
        negative = text[at] == u'-';
        ++at;
    }
    // The 64-bit accumulator is held at 0xFFFFFFFF as soon as it passes 32 bits, so the next
    // multiplication by ten cannot overflow however many digits follow.
    UINT64 value = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
        value = value * 10 + static_cast<UINT64>(text[at] - u'0');
        if (value > 0xFFFFFFFFULL) {
            value = 0xFFFFFFFFULL;  // clamps like strtoul before the cast
        }
    }
    const auto low = static_cast<DWORD>(value);
    // The negation is done unsigned, where it is defined for every value: "-1" gives low = 1, 0 -
    // 1 = 0xFFFFFFFF, and the cast makes that -1. The text "4294967295" ends at the same bits.
    return static_cast<LONG>(negative ? 0U - low : low);
}

// Writes two upper-case digits for a byte, high half first, so 0x3C becomes "3C".
// ReadStoredVolumePassword takes the pairs apart in the same order.
WString HexOf(const std::uint8_t* data, std::size_t size) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    WString text;
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0xF]);
    }
    return text;
}

// Accepts both cases, so 'b' and 'B' are both 11. The -1 for anything else is how the caller
// recognises malformed text, and must be tested before the digit is used.
int HexDigit(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') {
        return unit - u'0';
    }
    if (unit >= u'A' && unit <= u'F') {
        return unit - u'A' + 10;
    }
    if (unit >= u'a' && unit <= u'f') {
        return unit - u'a' + 10;
    }
    return -1;
}

}  // namespace

// Copies up to the first NUL or kVolumePasswordUnits units, whichever comes first; anything longer
// is cut. The array starts zeroed, so positions past the end of the password hold zero before the
// marker bits are added.
MaskedVolumePassword MaskVolumePassword(WStringView password) {
    MaskedVolumePassword masked{};
    for (std::size_t i = 0; i < kVolumePasswordUnits && i < password.size() && password[i] != 0; ++i) {
        masked[i] = password[i];
    }
    // An empty password stays all zeros, so a first unit of zero means that there is none.
    // Otherwise the marker goes on the unused positions too: they become 0xF000, whose character
    // bits are still zero, and that is where UnmaskVolumePassword stops.
    if (masked[0] != 0) {
        for (std::size_t i = 0; i < kVolumePasswordUnits; ++i) {
            masked[i] = static_cast<char16_t>(masked[i] | kMaskBits);
        }
    }
    masked[kVolumePasswordUnits] = 0;
    return masked;
}

WString UnmaskVolumePassword(const MaskedVolumePassword& masked) {
    WString text;
    // The end is found by the character bits alone, so both a plain zero and a padding unit of
    // 0xF000 finish the text. The bound covers a password that fills all the positions and has no
    // padding.
    for (std::size_t i = 0; i < kVolumePasswordUnits && (masked[i] & kCharBits) != 0; ++i) {
        text.push_back(static_cast<char16_t>(masked[i] & kCharBits));
    }
    return text;
}

// The text is unmasked first, turned into UTF-8, encrypted, and written as the prefix followed by
// hex digits. No password gives an empty string and not an enciphered empty one, so the stored
// line is then just "Password=", which reads back as no password.
WString EncipherVolumePassword(const MaskedVolumePassword& masked) {
    const WString plain = UnmaskVolumePassword(masked);
    if (plain.empty()) {
        return {};
    }
    std::unique_ptr<std::uint8_t[]> block;
    const std::size_t size = EncryptStringWithStaticKey(Utf16ToUtf8(plain), &block);
    return kEncipheredPrefix + HexOf(block.get(), size);
}

// Accepts both stored forms, the prefixed hex and plain text, and returns the masked form for
// either. `legacy` may be null; it is set to true only when the value was taken as text, and an
// empty value does not count as legacy.
MaskedVolumePassword ReadStoredVolumePassword(WStringView stored, bool* legacy) {
    if (legacy != nullptr) {
        *legacy = false;
    }
    if (stored.empty()) {
        return MaskedVolumePassword{};
    }
    if (StartsWithIgnoreCase(stored, kEncipheredPrefix)) {
        const WStringView hex = stored.substr(kEncipheredPrefix.size());
        std::vector<std::uint8_t> block(hex.size() / 2);
        // Sixteen hex digits are eight bytes, so the ciphertext must be a whole number of
        // eight-byte groups and not empty: 32 digits pass as 16 bytes, 20 digits do not. This is
        // settled before any digit is converted.
        bool wellFormed = !block.empty() && hex.size() % 16 == 0;
        // The loop ends at the first pair with a bad digit. What that pair left in the block does
        // not matter, because decryption runs only when every pair was good.
        for (std::size_t i = 0; wellFormed && i < block.size(); ++i) {
            const int high = HexDigit(hex[2 * i]);
            const int low = HexDigit(hex[2 * i + 1]);
            wellFormed = high >= 0 && low >= 0;
            block[i] = static_cast<std::uint8_t>((high << 4) | (low & 0xF));
        }
        if (wellFormed) {
            std::string text;
            DecryptStringWithStaticKey(block.data(), &text, block.size());
            return MaskVolumePassword(Utf8ToUtf16(text));
        }
        QVLOG(AfpVolume, Warn, "VolumeRegistryData - an enciphered volume password is malformed; read as text\n");
    }
    if (legacy != nullptr) {
        *legacy = true;
    }
    return MaskVolumePassword(stored);
}

// ---- VolumeRegistryData ----

VolumeRegistryData::VolumeRegistryData(const WString& volumeName) : name(volumeName) { TruncateName(name); }

// Takes the password as plain text. The body then derives the other form, which matters because
// FormatValueData stores maskedPassword and not password. The name is cut last, once it has been
// copied into the record, so the caller's string is not changed.
VolumeRegistryData::VolumeRegistryData(const WString& volumeName, const WString& volumePath,
                                       const WString& volumePassword, WORD volumeProperties, DWORD volumeMaxUses,
                                       bool isStored, bool isHomeDirVolume, bool useIndexing,
                                       const WString& indexPath, bool resetOnMove, bool enforcePolicy,
                                       bool isTimeMachine, bool useTMQuota, LONG tmQuotaGB, bool useSpotlight,
                                       const WString& dfsPaths, bool aclsEnabled)
    : name(volumeName),
      password(volumePassword),
      path(volumePath),
      properties(volumeProperties),
      maxUses(volumeMaxUses),
      stored(isStored),
      homeDirVolume(isHomeDirVolume),
      useSearchIndexing(useIndexing),
      searchIndexPath(indexPath),
      resetPermissionsOnMove(resetOnMove),
      enforceFilenamePolicy(enforcePolicy),
      enableACLs(aclsEnabled),
      timeMachineVolume(isTimeMachine),
      useTimeMachineVolumeQuota(useTMQuota),
      timeMachineVolumeQuota(tmQuotaGB),
      useSpotlightSearch(useSpotlight),
      dfsPath(dfsPaths) {
    MaskPassword();
    TruncateName(name);
}

// Applies two limits in turn, first UTF-16 units, then UTF-8 bytes. The second is needed because
// one unit can take up to three bytes: ten Japanese kana are 10 units but 30 bytes. A name within
// both limits is left as it is.
void VolumeRegistryData::TruncateName(WString& volumeName) {
    if (volumeName.size() > kMaxVolumeNameUnits) {
        QVLOG(AfpVolume, Info, "VolumeRegistryData::TruncateName - truncating name '%s' (length %ld)\n",
              Narrow(volumeName).c_str(), static_cast<long>(volumeName.size()));
        volumeName.resize(kMaxVolumeNameUnits);
        QVLOG(AfpVolume, Info,
              "VolumeRegistryData::TruncateName() - length is now %ld, truncated volume name is now '%s'\n",
              static_cast<long>(volumeName.size()), Narrow(volumeName).c_str());
    }
    // The size is measured again after each removed unit, since the number of bytes a unit
    // accounts for varies. The empty test ends the loop whatever the limit is.
    while (!volumeName.empty() && Utf16ToUtf8(volumeName).size() > kMaxVolumeNameUTF8Bytes) {
        volumeName.pop_back();
    }
}

// The data is a run of "Key=value" entries, each ended by a NUL, with an empty entry closing the
// list. A key that does not occur leaves its field as it was, and a repeated key takes its last
// value. The password is the exception: without its line it becomes empty.
void VolumeRegistryData::ReadFromValueData(WStringView data) {
    stored = true;
    QVLOG(AfpVolume, Debug, "\treading parameters for volume '%s':\n", Narrow(name).c_str());
    bool storedPasswordLegacy = false;
    WString storedPassword;
    std::size_t at = 0;
    // Returns the entry that starts at `at`, without its NUL. Data that lacks the final NUL is
    // accepted, its last entry running to the end. The view points into `data`, so a value that
    // must outlast the call is copied.
    auto currentLine = [&]() -> WStringView {
        std::size_t end = data.find(u'\0', at);
        if (end == WStringView::npos) {
            end = data.size();
        }
        return data.substr(at, end - at);
    };
    // Entries may come in any order, at the cost of more passes. With "MaxUses=5" before
    // "Password=x", the first pass takes MaxUses and is by then past the Password key, so a second
    // pass takes the password. Every pass moves `at` on by at least one entry, matched or skipped,
    // so the loop ends.
    while (at < data.size() && data[at] != u'\0') {
        // One pass: the keys in their order, each taking the current line
        // when it matches.
        bool matchedAny = false;
        // The end tests are repeated here because a match moves `at` within the pass, possibly
        // onto the closing empty entry or past the end of the data.
        for (int key = 0; key < eKey_Count && at < data.size() && data[at] != u'\0'; ++key) {
            const WStringView line = currentLine();
            const WStringView prefix(kKeys[key]);
            if (!StartsWithIgnoreCase(line, prefix)) {
                continue;
            }
            matchedAny = true;
            const WString value(line.substr(prefix.size()));
            switch (key) {
            case eKey_Password:
                // Only remembered here and decoded after the loop, so when the key is repeated
                // just the last value is deciphered and decides whether a rewrite is due.
                storedPassword = value;
                break;
            case eKey_MaxUses:
                maxUses = static_cast<DWORD>(ToNumber(value));
                QVLOG(AfpVolume, Debug, "\t\tmax users = %ld\n", static_cast<long>(static_cast<LONG>(maxUses)));
                break;
            case eKey_Properties:
                // The field is 16 bits wide, so higher bits are dropped on purpose: 65537
                // (0x10001) is read as 1.
                properties = static_cast<WORD>(ToNumber(value) & 0xFFFF);
                QVLOG(AfpVolume, Debug, "\t\tattributes = 0x%04hX\n", properties);
                break;
            case eKey_Path:
                path = value;
                QVLOG(AfpVolume, Debug, "\t\tpath = '%s'\n", Narrow(path).c_str());
                break;
            case eKey_HomeDirVolume:
                homeDirVolume = ToNumber(value) != 0;
                QVLOG(AfpVolume, Debug, "\t\thome directory volume = %s\n", YesNo(homeDirVolume));
                break;
            case eKey_UseSearchIndexing:
                useSearchIndexing = ToNumber(value) != 0;
                QVLOG(AfpVolume, Debug, "\t\tuse search indexing = %s\n", YesNo(useSearchIndexing));
                break;
            case eKey_SearchIndexPath:
                searchIndexPath = value;
                QVLOG(AfpVolume, Debug, "\t\tsearch index path = %s\n", Narrow(searchIndexPath).c_str());
                break;
            case eKey_ResetPermissionsOnMove:
                resetPermissionsOnMove = ToNumber(value) != 0;
                QVLOG(AfpVolume, Debug, "\t\treset permissions on move = %s\n", YesNo(resetPermissionsOnMove));
                break;
            case eKey_EnforceFilenamePolicy:
                enforceFilenamePolicy = ToNumber(value) != 0;
                QVLOG(AfpVolume, Debug, "\t\tenforce filename policy = %s\n", YesNo(enforceFilenamePolicy));
                break;
            case eKey_UseSpotlightSearch:
                useSpotlightSearch = ToNumber(value) != 0;
                QVLOG(AfpVolume, Debug, "\t\tUseSpotlightSearch = %s\n", YesNo(useSpotlightSearch));
                break;
            case eKey_EnableACLs:
                enableACLs = ToNumber(value) != 0;
                // A stored 1 takes effect only while UNIX permissions are supported by the server
                // settings; otherwise the record says that ACLs are off.
                if (enableACLs && !GetSupportUNIXPermissions()) {
                    QVLOG(AfpVolume, Warn, "*** ACLs cannot be enabled because UNIX permissions are not enabled\n");
                    enableACLs = false;
                }
                QVLOG(AfpVolume, Debug, "\t\tEnableACLs = %s\n", YesNo(enableACLs));
                break;
            case eKey_TimeMachineVolume:
                timeMachineVolume = ToNumber(value) != 0;
                QVLOG(AfpVolume, Debug, "\t\tTime Machine supported volume = %s\n", YesNo(timeMachineVolume));
                break;
            case eKey_UseTimeMachineVolumeQuota:
                useTimeMachineVolumeQuota = ToNumber(value) != 0;
                QVLOG(AfpVolume, Debug, "\t\t\tUse quota = %s\n", YesNo(useTimeMachineVolumeQuota));
                break;
            case eKey_TimeMachineVolumeQuota:
                timeMachineVolumeQuota = ToNumber(value);
                QVLOG(AfpVolume, Debug, "\t\t\tQuota set at = %d GB\n", static_cast<int>(timeMachineVolumeQuota));
                break;
            case eKey_DFSPath:
                dfsPath = value;
                break;
            case eKey_NewItemMask:
                if (!ParsePermissionMask(value, &newItemMask)) {
                    QVLOG(AfpVolume, Warn, "\t\tnew item mask '%s' is not octal permission bits; none is used\n",
                          Narrow(value).c_str());
                    // ParsePermissionMask does not write on failure, so the reset is needed to
                    // drop a mask left by an earlier NewItemMask entry. Zero is also what
                    // FormatValueData treats as no mask.
                    newItemMask = 0;
                }
                QVLOG(AfpVolume, Debug, "\t\tnew item mask = 0%lo\n", static_cast<unsigned long>(newItemMask));
                break;
            default:
                break;
            }
            // The extra one steps over the NUL. After a last entry without one, `at` ends at
            // data.size() + 1, which is why the loops compare with < and not with !=.
            at += line.size() + 1;
        }
        // Nothing in a whole pass matched, so the entry's key is unknown. It has to be stepped
        // over here, or the outer loop would meet the same entry for ever.
        if (!matchedAny) {
            const WStringView line = currentLine();
            QVLOG(AfpVolume, Info, "\t\tfor Volume '%s', the value '%s' is not understood by this version of Quorvant\n",
                  Narrow(path).c_str(), Narrow(line).c_str());
            at += line.size() + 1;
        }
    }
    // Both forms are set from the same value, so password and maskedPassword agree after a read.
    // The legacy mark is kept for RewriteLegacyPasswords, which runs separately; reading itself
    // stores nothing.
    maskedPassword = ReadStoredVolumePassword(storedPassword, &storedPasswordLegacy);
    password = UnmaskVolumePassword(maskedPassword);
    mPasswordNeedsRewrite = storedPasswordLegacy;
}

// Writes what ReadFromValueData reads. Several flags are written only when they differ from the
// usual setting, and a missing line leaves the field of a newly made record at its initial value,
// so changing such an initial value also changes the meaning of definitions already stored.
WString VolumeRegistryData::FormatValueData() const {
    WString data;
    auto line = [&data](const WString& text) {
        data += text;
        data.push_back(u'\0');
    };
    auto number = [](long value) { return Utf8ToUtf16(std::to_string(value)); };
    line(u"Password=" + EncipherVolumePassword(maskedPassword));
    // Written as a signed number, so 0xFFFFFFFF appears as "-1" and ToNumber turns it back into
    // the same 32 bits.
    line(u"MaxUses=" + number(static_cast<LONG>(maxUses)));
    line(u"Properties=" + number(properties));
    // When DFS paths are given they are what locates the volume, so Path is stored empty and path
    // itself is not kept in the definition.
    line(u"Path=" + (dfsPath.empty() ? path : WString()));
    if (homeDirVolume) {
        line(u"HomeDirVolume=1");
    }
    if (!useSearchIndexing) {
        line(u"UseSearchIndexing=0");
    }
    if (!searchIndexPath.empty()) {
        line(u"SearchIndexPath=" + searchIndexPath);
    }
    if (resetPermissionsOnMove) {
        line(u"ResetPermissionsOnMove=1");
    }
    if (newItemMask != 0) {
        char octal[8];
        // At least three octal digits, to match what ParsePermissionMask reads: 23 is written as
        // "027" and 7 as "007". A mask of zero gets no line at all.
        std::snprintf(octal, sizeof octal, "%03lo", static_cast<unsigned long>(newItemMask & 0777));
        line(u"NewItemMask=" + Utf8ToUtf16(octal));
    }
    if (enforceFilenamePolicy) {
        line(u"EnforceFilenamePolicy=1");
    }
    line(u"TimeMachineVolume=" + number(timeMachineVolume ? 1 : 0));
    line(u"UseTimeMachineVolumeQuota=" + number(useTimeMachineVolumeQuota ? 1 : 0));
    line(u"TimeMachineVolumeQuota=" + number(timeMachineVolumeQuota));
    if (useSpotlightSearch) {
        line(u"UseSpotlightSearch=1");
    }
    if (enableACLs) {
        line(u"EnableACLs=1");
    }
    line(u"DFSPath=" + dfsPath);
    // The closing empty entry. WriteToRegistry relies on it being exactly one NUL, since it takes
    // one unit off the end.
    data.push_back(u'\0');
    return data;
}

// Stores the whole definition under the current name, not just changed fields. It fails without
// writing when the record is not marked as stored or when the service object does not exist.
bool VolumeRegistryData::WriteToRegistry(bool refresh) const {
    if (!stored || gServiceQVNService == nullptr) {
        return false;
    }
    // The service object's form is each entry followed by a NUL; the
    // closing empty entry is its to add.
    WString data = FormatValueData();
    data.pop_back();
    return gServiceQVNService->SetVolumeDefinition(name, data, refresh);
}

afp_volume* VolumeRegistryData::CreateVolume() {
    afp_volume* volume = CreateVolumeFromDefinition(*this);
    if (volume != nullptr) {
        // The volume's own name is taken over, so a later WriteToRegistry or IsVolumeOnline uses
        // the name the volume really goes by. If creation fails the record keeps its name.
        name = volume->GetVolumeName();
    }
    return volume;
}

// Replaces the path by the one the file system reports for the opened folder. If the folder cannot
// be opened, or no path comes back, the old path stays, so a volume whose disk is absent does not
// lose its definition.
void VolumeRegistryData::UpdatePathFromDisk() {
    if (path.size() < 2) {
        return;
    }
    // Asks for attribute access only and shares reading, writing and deleting, so that the brief
    // open does not get in the way of others using the folder.
    HANDLE handle = NTOpenFileRelative(nullptr, path, FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                       false, false, __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    const WString fromDisk = NTGetFullPathByHandle(handle, u'\0', __FILE__, __LINE__);
    if (!fromDisk.empty()) {
        path = fromDisk;
    } else {
        QVLOG(AfpVolume, Warn, "VolumeRegistryData::UpdatePathFromDisk - path from disk ('%s') is too short (%ld)\n",
              Narrow(fromDisk).c_str(), static_cast<long>(fromDisk.size()));
    }
    NTCloseHandle(&handle, __FILE__, __LINE__);
}

// Tested both ways round because either folder may be the outer one: D:\Data and D:\Data\Art
// conflict whichever of them this record holds.
bool VolumeRegistryData::ConflictsWithPath(const WString& otherPath) const {
    return IsPathWithinFolder(path, otherPath) || IsPathWithinFolder(otherPath, path);
}

bool VolumeRegistryData::IsVolumeOnline() const { return IsVolumeOnlineByName(name); }

// ---- VolumeDefinitionList ----

void VolumeDefinitionList::LoadFromKey(HKEY key) {
    DWORD values = 0;
    DWORD longestName = 0;
    DWORD longestData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName,
                         &longestData, nullptr, nullptr) != ERROR_SUCCESS) {
        return;
    }
    // The registry reports the longest name in characters without its terminator, hence the one
    // extra, and the longest data in bytes, hence the byte buffer. Both are sized once for the
    // whole enumeration.
    std::vector<char16_t> nameBuffer(longestName + 1);
    std::vector<BYTE> dataBuffer(longestData + sizeof(char16_t));
    for (DWORD index = 0; index < values; ++index) {
        // Both sizes are set again for each value because the call overwrites them with the actual
        // lengths. A value that has outgrown the buffers since they were measured makes the call
        // fail, and is skipped without ending the enumeration.
        DWORD nameSize = static_cast<DWORD>(nameBuffer.size());
        DWORD dataSize = static_cast<DWORD>(dataBuffer.size());
        DWORD type = 0;
        if (RegEnumValueW(key, index, nameBuffer.data(), &nameSize, nullptr, &type, dataBuffer.data(), &dataSize) !=
            ERROR_SUCCESS) {
            continue;
        }
        // Whole units only: an odd last byte is not part of any line.
        WString data(dataSize / sizeof(char16_t), u'\0');
        std::memcpy(data.data(), dataBuffer.data(), data.size() * sizeof(char16_t));
        auto record = std::make_unique<VolumeRegistryData>(WString(nameBuffer.data(), nameSize));
        record->ReadFromValueData(data);
        mRecords.push_back(std::move(record));
    }
}

void VolumeDefinitionList::RewriteLegacyPasswords() {
    for (const auto& record : mRecords) {
        if (record->PasswordNeedsRewrite()) {
            QVLOG(AfpVolume, Info, "Volume '%s': storing its password in the enciphered form\n",
                  Narrow(record->name).c_str());
            // The record holds the password in masked form by now, so writing the definition again
            // is enough to store it enciphered. The other entries are written out anew with it.
            record->WriteToRegistry(false);
        }
    }
}

void VolumeDefinitionList::CreateAllVolumes() {
    for (const auto& record : mRecords) {
        record->CreateVolume();
    }
}

bool VolumeDefinitionList::AnyConflictsWithPath(const WString& otherPath) const {
    for (const auto& record : mRecords) {
        if (record->ConflictsWithPath(otherPath)) {
            return true;
        }
    }
    return false;
}

void VolumeDefinitionList::UpdateAllPathsFromDisk() {
    for (const auto& record : mRecords) {
        record->UpdatePathFromDisk();
    }
}

DWORD VolumeDefinitionList::CountUnsharedDefinitions(const std::vector<WString>& volumeRootPaths) {
    return ProcessUnsharedDefinitions(volumeRootPaths, false);
}

DWORD VolumeDefinitionList::CreateUnsharedDefinitions(const std::vector<WString>& volumeRootPaths) {
    return ProcessUnsharedDefinitions(volumeRootPaths, true);
}

// Counting and creating share this loop so that both select the same records. The result is the
// number of records selected; with `create` set it does not tell how many volumes were made or
// stored.
DWORD VolumeDefinitionList::ProcessUnsharedDefinitions(const std::vector<WString>& volumeRootPaths, bool create) {
    static const WString kLongPathPrefix = u"\\\\?\\";
    DWORD count = 0;
    for (const auto& record : mRecords) {
        bool shared = false;
        for (const WString& root : volumeRootPaths) {
            // A root may carry the long-path prefix while a share's path does not, so the prefix
            // is taken off before comparing: \\?\D:\Data then equals d:\data. Only equal paths
            // count as shared here, not a folder inside another.
            const WStringView bare = root.compare(0, kLongPathPrefix.size(), kLongPathPrefix) == 0
                                         ? WStringView(root).substr(kLongPathPrefix.size())
                                         : WStringView(root);
            if (EqualsIgnoreCase(bare, record->path)) {
                shared = true;
                break;
            }
        }
        if (shared || record->path.find(u"Microsoft UAM Volume") != WString::npos) {
            continue;
        }
        ++count;
        if (create) {
            // The volume is created before the definition is written because CreateVolume may
            // change the record's name, and the definition is stored under that name.
            record->CreateVolume();
            record->WriteToRegistry(true);
        }
    }
    return count;
}

void VolumeDefinitionList::AppendSMBShares() {
    std::vector<ShareInfo2> shares;
    const DWORD error = NetShareEnum(&shares);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpVolume, Debug, "VolumeDefinitionList::AppendSMBShares - no shares to read (%lu)\n",
              static_cast<unsigned long>(error));
        return;
    }
    for (const ShareInfo2& share : shares) {
        // The exact comparison with STYPE_DISKTREE also leaves out administrative shares, whose
        // type has the special bit added. A name ending in "$" is a hidden share by Windows
        // convention and is left out too.
        if (share.mType != STYPE_DISKTREE || share.mName.empty() || share.mName.back() == u'$') {
            continue;
        }
        // The record is marked as stored although it came from a share, since WriteToRegistry
        // refuses it otherwise. An unlimited share has -1 uses, which the cast turns into
        // 0xFFFFFFFF, the same form a stored "-1" takes.
        Append(std::make_unique<VolumeRegistryData>(share.mName, share.mPath, share.mPassword, kVolumeProperty_GuestAccess,
                                                    static_cast<DWORD>(share.mMaxUses), true, false, true, u"",
                                                    false, false, false, false, kDefaultTimeMachineQuotaGB, false,
                                                    u"", false));
    }
}

namespace {

// The existing volumes' roots are what the shares are compared with, so a share whose folder is
// already a volume's root is passed over. The list is local and goes away with its records once
// they have been counted or turned into volumes.
DWORD ProcessSMBShares(bool migrate) {
    std::vector<WString> roots;
    GetAllVolumePaths(roots, true);
    VolumeDefinitionList list;
    list.AppendSMBShares();
    return migrate ? list.CreateUnsharedDefinitions(roots) : list.CountUnsharedDefinitions(roots);
}

}  // namespace

DWORD CountMigratableSMBShares() { return ProcessSMBShares(false); }

DWORD MigrateSMBShares() { return ProcessSMBShares(true); }

// Adds to `names` without clearing it. The flag is tested first, so the online lookup by name is
// made only for Time Machine volumes.
void VolumeDefinitionList::CollectOnlineTimeMachineVolumeNames(std::vector<WString>& names) const {
    for (const auto& record : mRecords) {
        if (record->timeMachineVolume && record->IsVolumeOnline()) {
            names.push_back(record->name);
        }
    }
}

// Adds the stored definitions to what the list already holds, and leaves it unchanged when there
// is no service object or no key. The key handle is this function's to close; the records hold
// copies of the data and do not need it afterwards.
void LoadVolumeDefinitionList(VolumeDefinitionList& list) {
    if (gServiceQVNService == nullptr) {
        return;
    }
    HKEY key = gServiceQVNService->GetVolumesRegistryKey();
    if (key == nullptr) {
        return;
    }
    list.LoadFromKey(key);
    RegCloseKey(key);
}
