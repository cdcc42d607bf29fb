// The identity map: SIDs, AFP IDs, UUIDs and names of accounts in one cache.
#include "Service/security/IdentityMap.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/security/sid_helpers.h"
#include "platform/accounts.h"
#include "platform/win_errors.h"

#include <cstring>

namespace {

// Ties together the SID, ID, UUID and name of each account in an entry owned by mEntries, with
// four indexes pointing into those entries. The Add methods find an entry by one of their keys or
// make one, then fill its empty fields through the SetEntry steps, which also index them. The Get
// methods go from one key to another and copy the value out. One lock guards it all: the public
// methods take it, and the internal steps expect it held.
constexpr std::uint8_t kLocalUUIDTemplate[12] = {0xEF, 0xFE, 0xEF, 0xFE, 0xEF, 0xFE,
                                                  0xEF, 0xFE, 0xFE, 0xEF, 0xFE, 0xEF};
constexpr DWORD kGuestsRID = 514;
constexpr DWORD kAnonymousRID = 7;

// Reads back the last four bytes that MakeLocalUUID writes. Each byte is widened before the shift,
// because a byte of 0x80 or more shifted by 24 as a plain int would reach the sign bit.
DWORD ReadBigEndian(const std::uint8_t* bytes) {
    return static_cast<DWORD>(bytes[0]) << 24 | static_cast<DWORD>(bytes[1]) << 16 |
           static_cast<DWORD>(bytes[2]) << 8 | static_cast<DWORD>(bytes[3]);
}

// The hash only narrows the search: two SIDs can share a key, so FindIn still compares whole
// values.
DWORD SidKey(const Sid& sid) { return HashBytes(sid.data(), sid.size()); }

DWORD UUIDKey(const AFPUUID& uuid) { return HashBytes(uuid.data(), uuid.size()); }

// Takes its argument by value, so the caller's string, such as an entry's stored name, keeps its
// case.
WString Lowered(WString name) { return LowercaseWString(name); }

// Expects a name that is already lowered; names differing only in case must give the same key. The
// length is passed in bytes, two for each UTF-16 unit.
DWORD NameKey(const WString& lowered) { return HashBytes(lowered.data(), lowered.size() * sizeof(char16_t)); }

std::string ToUtf8(const WString& text) {
    std::string out;
    ConvertUTF16toUTF8(text.data(), text.size(), out);
    return out;
}

WString ToUtf16(const std::string& text) {
    WString out;
    ConvertUTF8toUTF16(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out);
    return out;
}

// On the way in, *type is a mask of the types the caller accepts, and one shared bit is enough.
// AnswerType then overwrites it with the entry's own type, so a caller must set the mask again
// before reusing the variable.
bool TypeMatches(const IdentityMapEntry* entry, WORD* type) { return (entry->mType & *type) != 0; }

void AnswerType(const IdentityMapEntry* entry, WORD* type) { *type = entry->mType; }

// An entry of a type asked for answers with what it holds and its type; one without it counts as no entry.
int AnswerSID(const IdentityMapEntry* entry, Sid* sid, WORD* type) {
    // An entry can lack a SID, for instance when AddNameAndUUID made it; that counts as no entry,
    // and the outputs stay untouched.
    if (entry == nullptr || !TypeMatches(entry, type) || entry->mSid.empty()) {
        return kIdentityMap_NoEntry;
    }
    *sid = entry->mSid;
    AnswerType(entry, type);
    return kIdentityMap_Found;
}

int AnswerName(const IdentityMapEntry* entry, std::string* name, WORD* type) {
    // Entries made by AddUIDAndSID or AddUUIDAndSID have no name until another add supplies one.
    if (entry == nullptr || !TypeMatches(entry, type) || entry->mName.empty()) {
        return kIdentityMap_NoEntry;
    }
    *name = ToUtf8(entry->mName);
    AnswerType(entry, type);
    return kIdentityMap_Found;
}

// Walks the entries that share the hash key and returns the first one whose full value matches, or
// null when there is none.
template <typename Index, typename Match>
IdentityMapEntry* FindIn(Index& index, DWORD key, Match match) {
    const auto range = index.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (match(it->second)) {
            return it->second;
        }
    }
    return nullptr;
}

}  // namespace

const AFPUUID& GetEveryoneUUID() {
    static const AFPUUID sEveryone = {0xAB, 0xEF, 0xCD, 0xAB, 0xEF, 0xCD, 0xCD, 0xAB,
                                      0xEF, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, 0x0C};
    return sEveryone;
}

// The template fills bytes 0 to 11 and the ID follows with its high byte first: 0x01020304 ends
// the UUID in 01 02 03 04. GetIDFromUUID turns that back into the same ID.
AFPUUID MakeLocalUUID(DWORD id) {
    AFPUUID uuid{};
    std::memcpy(uuid.data(), kLocalUUIDTemplate, sizeof kLocalUUIDTemplate);
    uuid[12] = static_cast<std::uint8_t>(id >> 24);
    uuid[13] = static_cast<std::uint8_t>(id >> 16);
    uuid[14] = static_cast<std::uint8_t>(id >> 8);
    uuid[15] = static_cast<std::uint8_t>(id);
    return uuid;
}

// The first four bytes decide the kind. The Everyone UUID and those from MakeLocalUUID carry their
// ID in the last four bytes; for others an ID is derived from the first four, and different UUIDs
// can then give the same ID.
DWORD GetIDFromUUID(const AFPUUID& uuid) {
    if (std::memcmp(uuid.data(), GetEveryoneUUID().data(), 4) == 0 ||
        std::memcmp(uuid.data(), kLocalUUIDTemplate, 4) == 0) {
        return ReadBigEndian(uuid.data() + 12);
    }
    const DWORD first = static_cast<DWORD>(uuid[0]) | static_cast<DWORD>(uuid[1]) << 8 |
                        static_cast<DWORD>(uuid[2]) << 16 | static_cast<DWORD>(uuid[3]) << 24;
    // Clears the top bit so that the ID fits a positive signed 32-bit number: leading bytes 78 56
    // 34 92 read as 0x92345678 and give 0x12345678.
    return first & 0x7FFFFFFFu;
}

// Looks at the first four bytes only; a UUID that starts with four zero bytes is treated
// throughout as not set.
bool IsUUIDSet(const AFPUUID& uuid) { return uuid[0] != 0 || uuid[1] != 0 || uuid[2] != 0 || uuid[3] != 0; }

// The lock must exist before AddEveryone, which expects it held. The map therefore starts with one
// entry, not empty.
IdentityMap::IdentityMap() {
    InitializeCriticalSectionChecked(&mLock);
    {
        ST_CRITICAL_SECTION(lock, &mLock);
        AddEveryone();
    }
    QVLOG(AfpSecurityACL, Info, "IdentityMaps constructor complete\n");
}

IdentityMap::~IdentityMap() {
    if (IsDebugLevelEnabled(eDebugCategory_AfpSecurityACL, eDebugLevel_Debug)) {
        Dump();
    }
    {
        // The block releases the lock before the critical section is deleted below.
        ST_CRITICAL_SECTION(lock, &mLock);
        Clear();
    }
    DeleteCriticalSection(&mLock);
}

// Forgets everything learned, including the invalid marks, and puts the Everyone entry back under
// the same lock, so no other thread sees the map without it.
void IdentityMap::Reset() {
    ST_CRITICAL_SECTION(lock, &mLock);
    Clear();
    AddEveryone();
}

// Matches the ID that SetEntryLocalID gives to RID 514, the local base plus 514. Smaller IDs are
// turned away before the unsigned subtraction, which would wrap for them.
bool IdentityMap::IsGuestsGroupID(DWORD id) {
    return id > kIdentityMapLocalIDBase && id - kIdentityMapLocalIDBase == kGuestsRID;
}

// The same test for RID 7, the ID that AddAnonymousSid produces for a SID ending in 7.
bool IdentityMap::IsAnonymousID(DWORD id) {
    return id > kIdentityMapLocalIDBase && id - kIdentityMapLocalIDBase == kAnonymousRID;
}

std::size_t IdentityMap::GetEntryCount() {
    ST_CRITICAL_SECTION(lock, &mLock);
    return mEntries.size();
}

// ---- internal steps (lock held) ----

IdentityMapEntry* IdentityMap::FindBySID(const Sid& sid) {
    return FindIn(mBySID, SidKey(sid), [&](const IdentityMapEntry* entry) { return entry->mSid == sid; });
}

IdentityMapEntry* IdentityMap::FindByUUID(const AFPUUID& uuid) {
    return FindIn(mByUUID, UUIDKey(uuid), [&](const IdentityMapEntry* entry) { return entry->mUUID == uuid; });
}

// The ID is the index key itself, not a hash, so a hit needs no second comparison.
IdentityMapEntry* IdentityMap::FindByUID(DWORD id) {
    const auto found = mByID.find(id);
    return found == mByID.end() ? nullptr : found->second;
}

// Both sides are lowered, so the search ignores case although entries keep the case they were
// stored with. A domain prefix is part of the name: "alice" does not find "CORP\alice".
IdentityMapEntry* IdentityMap::FindByName(const std::string& name) {
    const WString lowered = Lowered(ToUtf16(name));
    return FindIn(mByName, NameKey(lowered),
                  [&](const IdentityMapEntry* entry) { return Lowered(entry->mName) == lowered; });
}

// Whichever key the map knows already names the account; only when neither does is a new entry made.
IdentityMapEntry* IdentityMap::FoundOrNew(IdentityMapEntry* byFirstKey, IdentityMapEntry* bySecondKey, WORD type) {
    // If the two keys belong to different entries, the first key wins and the entries are not
    // merged. The type is used only for a new entry; an existing one keeps its own.
    if (byFirstKey != nullptr) {
        return byFirstKey;
    }
    return bySecondKey != nullptr ? bySecondKey : NewEntry(type);
}

// Each entry is allocated on its own, so its address stays the same while mEntries grows; the
// indexes rely on that. The new entry cannot be found by any key until a SetEntry step fills a
// field.
IdentityMapEntry* IdentityMap::NewEntry(WORD type) {
    auto entry = std::make_unique<IdentityMapEntry>();
    entry->mType = type;
    mEntries.push_back(std::move(entry));
    const std::size_t count = mEntries.size();
    if (count % 50 == 0) {
        QVLOG(AfpSecurityACL, Info, "IdentityMap node count is %d\n", static_cast<int>(count));
    }
    return mEntries.back().get();
}

// A SID is written once and later ones are ignored, so the index key never goes out of step with
// the entry. An invalid SID is dropped without notice, leaving the field empty.
void IdentityMap::SetEntrySID(IdentityMapEntry* entry, const Sid& sid) {
    if (!entry->mSid.empty() || !IsValidSid(sid)) {
        return;
    }
    entry->mSid = sid;
    mBySID.emplace(SidKey(sid), entry);
}

// Zero stands for "no ID", so it is neither stored nor indexed. An ID already present stays.
void IdentityMap::SetEntryID(IdentityMapEntry* entry, DWORD id) {
    if (entry->mID != 0 || id == 0) {
        return;
    }
    entry->mID = id;
    mByID.emplace(id, entry);
}

void IdentityMap::SetEntryUUID(IdentityMapEntry* entry, const AFPUUID& uuid) {
    if (IsUUIDSet(entry->mUUID) || !IsUUIDSet(uuid)) {
        return;
    }
    entry->mUUID = uuid;
    mByUUID.emplace(UUIDKey(uuid), entry);
    // Each UUID also brings an ID, which takes effect only when the entry has none yet. A caller
    // with an ID of its own must therefore set it before the UUID.
    SetEntryID(entry, GetIDFromUUID(uuid));
}

// The name keeps its case for answers, while the index key is made from the lowered form that
// FindByName uses.
void IdentityMap::SetEntryWideName(IdentityMapEntry* entry, const WString& name) {
    if (!entry->mName.empty() || name.empty()) {
        return;
    }
    entry->mName = name;
    mByName.emplace(NameKey(Lowered(name)), entry);
}

// DOMAIN\account: the domain upper case, the account lower case; a bare
// account lower case.
void IdentityMap::SetEntryName(IdentityMapEntry* entry, const std::string& name) {
    if (!entry->mName.empty()) {
        return;
    }
    WString wide = ToUtf16(name);
    // Only the first backslash separates domain from account: "corp\Alice" is stored as
    // "CORP\alice".
    const std::size_t slash = wide.find(u'\\');
    if (slash != WString::npos) {
        WString domain = wide.substr(0, slash);
        WString account = wide.substr(slash + 1);
        wide = UppercaseWString(domain) + u"\\" + LowercaseWString(account);
    } else {
        LowercaseWString(wide);
    }
    SetEntryWideName(entry, wide);
}

// A local account's ID is its RID above the local base, and its UUID is made from that ID.
void IdentityMap::SetEntryLocalID(IdentityMapEntry* entry, const Sid& sid, bool debug) {
    const DWORD rid = GetSidLastSubAuthority(sid);
    if (debug) {
        QVLOG(AfpSecurityACL, Debug, "LocalSID RID is %d (0x%08X) for SID %s\n", static_cast<int>(rid), rid,
              GetSIDDisplayString(sid).c_str());
    }
    // RID 1001 becomes the local base plus 1001. IsGuestsGroupID and IsAnonymousID subtract the
    // same base, so they depend on this sum.
    const DWORD id = rid + kIdentityMapLocalIDBase;
    SetEntryID(entry, id);
    SetEntryUUID(entry, MakeLocalUUID(id));
}

void IdentityMap::AddEveryone() {
    IdentityMapEntry* entry = NewEntry(kIdentityType_Group);
    SetEntryWideName(entry, u"everyone");
    // Set before the UUID, so that this ID stands and not the one SetEntryUUID would derive.
    SetEntryID(entry, kIdentityMapEveryoneID);
    SetEntryUUID(entry, GetEveryoneUUID());
    SetEntrySID(entry, GetEveryonePSID());
}

// The indexes hold plain pointers into the entries, so they are emptied before mEntries frees
// them. The Everyone entry goes too; Reset adds it again.
void IdentityMap::Clear() {
    mBySID.clear();
    mByName.clear();
    mByUUID.clear();
    mByID.clear();
    mEntries.clear();
}

// ---- lookups ----

int IdentityMap::GetUUIDForSID(const Sid& sid, AFPUUID* uuid, WORD* type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    IdentityMapEntry* entry = FindBySID(sid);
    if (entry == nullptr) {
        return kIdentityMap_NoEntry;
    }
    // Tested before the type, so the caller learns that the account could not be resolved whatever
    // types it asked for.
    if (entry->mState == kIdentityEntryState_Invalid) {
        return kIdentityMap_Invalid;
    }
    if (!TypeMatches(entry, type) || !IsUUIDSet(entry->mUUID)) {
        return kIdentityMap_NoEntry;
    }
    *uuid = entry->mUUID;
    AnswerType(entry, type);
    return kIdentityMap_Found;
}

// An entry that AddLocalSid marked invalid has no UUID unless a later add gave it one, so it is
// answered here as no entry, not as invalid.
int IdentityMap::GetUIDForSID(const Sid& sid, DWORD* id, WORD* type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    IdentityMapEntry* entry = FindBySID(sid);
    // An entry with an ID but no UUID counts as no entry.
    if (entry == nullptr || !TypeMatches(entry, type) || !IsUUIDSet(entry->mUUID)) {
        return kIdentityMap_NoEntry;
    }
    *id = entry->mID;
    AnswerType(entry, type);
    return kIdentityMap_Found;
}

int IdentityMap::GetSIDForUUID(const AFPUUID& uuid, Sid* sid, WORD* type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    return AnswerSID(FindByUUID(uuid), sid, type);
}

int IdentityMap::GetSIDForUID(DWORD id, Sid* sid, WORD* type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    return AnswerSID(FindByUID(id), sid, type);
}

int IdentityMap::GetNameForUUID(const AFPUUID& uuid, std::string* name, WORD* type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    return AnswerName(FindByUUID(uuid), name, type);
}

int IdentityMap::GetNameForUID(DWORD id, std::string* name, WORD* type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    return AnswerName(FindByUID(id), name, type);
}

// Ignores case, as FindByName does, and leaves both outputs untouched unless an entry of an
// accepted type has a UUID.
int IdentityMap::GetUUIDForName(const std::string& name, AFPUUID* uuid, WORD* type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    IdentityMapEntry* entry = FindByName(name);
    if (entry == nullptr || !TypeMatches(entry, type) || !IsUUIDSet(entry->mUUID)) {
        return kIdentityMap_NoEntry;
    }
    *uuid = entry->mUUID;
    AnswerType(entry, type);
    return kIdentityMap_Found;
}

int IdentityMap::IsSIDFound(const Sid& sid) {
    ST_CRITICAL_SECTION(lock, &mLock);
    IdentityMapEntry* entry = FindBySID(sid);
    // Asked once up front, so that the SID's display string is built only when it will be logged.
    const bool debug = IsDebugLevelEnabled(eDebugCategory_AfpSecurityACL, eDebugLevel_Debug);
    if (entry == nullptr) {
        if (debug) {
            QVLOG(AfpSecurityACL, Debug, "IsSIDFound did NOT find map entry for SID: %s\n",
                  GetSIDDisplayString(sid).c_str());
        }
        return kIdentityMap_NoEntry;
    }
    if (entry->mState == kIdentityEntryState_Invalid) {
        if (debug) {
            QVLOG(AfpSecurityACL, Debug, "IsSIDFound found map entry marked invalid for SID: %s\n",
                  GetSIDDisplayString(sid).c_str());
        }
        return kIdentityMap_Invalid;
    }
    if (debug) {
        QVLOG(AfpSecurityACL, Debug, "IsSIDFound found map for SID: %s\n", GetSIDDisplayString(sid).c_str());
    }
    return kIdentityMap_Found;
}

// ---- adds ----

int IdentityMap::AddSID(const Sid& sid, const AFPUUID& uuid, WORD type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    // An entry known by its SID is preferred to one known by its UUID. Whichever is used, the next
    // two steps fill only what it lacks.
    IdentityMapEntry* entry = FoundOrNew(FindBySID(sid), FindByUUID(uuid), type);
    SetEntrySID(entry, sid);
    SetEntryUUID(entry, uuid);
    // A name that is already known saves the account look-up, which runs with the lock held and
    // keeps other users of the map waiting.
    if (!entry->mName.empty()) {
        return kIdentityMap_Found;
    }
    WString name;
    WString domain;
    SID_NAME_USE use = SidTypeUnknown;
    const DWORD error = LookupAccountSidW(sid, &name, &domain, &use);
    if (error == ERROR_SUCCESS) {
        // Groups are stored with their domain and users without: "CORP\Staff" but "alice". The
        // caller's type decides, even if an existing entry has another one.
        if (type == kIdentityType_Group) {
            SetEntryWideName(entry, UppercaseWString(domain) + u"\\" + name);
        } else {
            SetEntryWideName(entry, name);
        }
        return kIdentityMap_Found;
    }
    // Being refused does not show that the SID is unknown, so the entry stays valid without a
    // name, and the next AddSID for it tries the look-up again.
    if (error == ERROR_ACCESS_DENIED) {
        return kIdentityMap_Found;
    }
    // From here on GetUUIDForSID and IsSIDFound answer invalid for this SID. None of the methods
    // here takes the mark back; Reset drops the entry with it.
    entry->mState = kIdentityEntryState_Invalid;
    return kIdentityMap_Invalid;
}

// Does no account look-up, so a new entry stays nameless. Its ID is derived from the UUID inside
// SetEntryUUID.
int IdentityMap::AddUUIDAndSID(const AFPUUID& uuid, const Sid& sid, WORD type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    IdentityMapEntry* entry = FoundOrNew(FindByUUID(uuid), FindBySID(sid), type);
    SetEntryUUID(entry, uuid);
    SetEntrySID(entry, sid);
    return kIdentityMap_Found;
}

// Supplies no UUID, so GetSIDForUID can answer from a new entry at once, but GetUIDForSID cannot
// until another add brings one.
int IdentityMap::AddUIDAndSID(DWORD id, const Sid& sid, WORD type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    IdentityMapEntry* entry = FoundOrNew(FindByUID(id), FindBySID(sid), type);
    SetEntryID(entry, id);
    SetEntrySID(entry, sid);
    return kIdentityMap_Found;
}

// Differs from AddUUIDAndName in which key wins when both are known: here it is the name's entry.
int IdentityMap::AddNameAndUUID(const std::string& name, const AFPUUID& uuid, WORD type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    IdentityMapEntry* entry = FoundOrNew(FindByName(name), FindByUUID(uuid), type);
    SetEntryName(entry, name);
    SetEntryUUID(entry, uuid);
    return kIdentityMap_Found;
}

int IdentityMap::AddUUIDAndName(const AFPUUID& uuid, const std::string& name, WORD type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    IdentityMapEntry* entry = FoundOrNew(FindByUUID(uuid), FindByName(name), type);
    SetEntryUUID(entry, uuid);
    SetEntryName(entry, name);
    return kIdentityMap_Found;
}

// If the entry found by name already has another ID, it keeps that one and the new ID is not
// indexed.
int IdentityMap::AddUIDAndName(DWORD id, const std::string& name, WORD type) {
    ST_CRITICAL_SECTION(lock, &mLock);
    IdentityMapEntry* entry = FoundOrNew(FindByUID(id), FindByName(name), type);
    SetEntryID(entry, id);
    SetEntryName(entry, name);
    return kIdentityMap_Found;
}

int IdentityMap::AddLocalSid(const Sid& sid) {
    ST_CRITICAL_SECTION(lock, &mLock);
    const bool debug = IsDebugLevelEnabled(eDebugCategory_AfpSecurityACL, eDebugLevel_Debug);
    if (IdentityMapEntry* existing = FindBySID(sid)) {
        if (debug) {
            QVLOG(AfpSecurityACL, Debug, "Found local SID had already been added: %s\n",
                  GetSIDDisplayString(sid).c_str());
        }
        // A SID that failed before is answered from its marked entry, without another account
        // look-up.
        return existing->mState == kIdentityEntryState_Invalid ? kIdentityMap_Invalid : kIdentityMap_Found;
    }
    // Made before the look-up, so a failure is remembered as well. The type is unknown until the
    // look-up tells what kind of account it is.
    IdentityMapEntry* entry = NewEntry(kIdentityType_Unknown);
    SetEntrySID(entry, sid);
    WString name;
    WString domain;
    SID_NAME_USE use = SidTypeUnknown;
    const DWORD error = LookupAccountSidW(sid, &name, &domain, &use);
    if (error != ERROR_SUCCESS) {
        if (debug) {
            const std::string display = GetSIDDisplayString(sid);
            QVLOG(AfpSecurityACL, Debug, "IdentityMap::AddLocalSid Error: %d Unable to look up name for SID %s\n",
                  static_cast<int>(error), display.c_str());
            QVLOG(AfpSecurityACL, Debug, "AddLocalSid adding invalid SID: %s\n", display.c_str());
        }
        // The entry keeps its SID but gets no ID, UUID or name from this call.
        entry->mState = kIdentityEntryState_Invalid;
        return kIdentityMap_Invalid;
    }
    switch (use) {
    case SidTypeUser: entry->mType = kIdentityType_User; break;
    case SidTypeGroup:
    case SidTypeAlias:
    case SidTypeWellKnownGroup: entry->mType = kIdentityType_Group; break;
    // Other kinds of account keep the unknown type, yet still get their ID, UUID and name below
    // and count as found.
    default:
        entry->mType = kIdentityType_Unknown;
        QVLOG(AfpSecurityACL, Warn, "Sid for %s is type %d\n", Utf16ToUtf8(name).c_str(), static_cast<int>(use));
        break;
    }
    SetEntryLocalID(entry, sid, debug);
    // Everything but a user is named with its domain when there is one, for example
    // "BUILTIN\Administrators". Unlike in AddSID, the domain keeps the case the look-up gave it.
    if (use != SidTypeUser) {
        SetEntryWideName(entry, domain.empty() ? name : domain + u"\\" + name);
    } else {
        SetEntryWideName(entry, name);
    }
    if (debug) {
        QVLOG(AfpSecurityACL, Debug, "AddLocalSid adding sid and name for %s\n", GetSIDDisplayString(sid).c_str());
    }
    return kIdentityMap_Found;
}

// Asks the system for no name: the entry is always a user called "Guest", with an ID and UUID made
// from the last part of the SID.
int IdentityMap::AddAnonymousSid(const Sid& sid) {
    ST_CRITICAL_SECTION(lock, &mLock);
    const bool debug = IsDebugLevelEnabled(eDebugCategory_AfpSecurityACL, eDebugLevel_Debug);
    if (FindBySID(sid) != nullptr) {
        if (debug) {
            QVLOG(AfpSecurityACL, Debug, "Found anonymous SID had already been added: %s\n",
                  GetSIDDisplayString(sid).c_str());
        }
        return kIdentityMap_Found;
    }
    IdentityMapEntry* entry = NewEntry(kIdentityType_User);
    SetEntrySID(entry, sid);
    SetEntryLocalID(entry, sid, debug);
    SetEntryWideName(entry, u"Guest");
    if (debug) {
        QVLOG(AfpSecurityACL, Debug, "AddAnonymousSid adding sid and name for %s\n",
              GetSIDDisplayString(sid).c_str());
    }
    return kIdentityMap_Found;
}

// ---- dump ----

void IdentityMap::Dump() {
    ST_CRITICAL_SECTION(lock, &mLock);
    DumpLocked();
}

// Expects the lock held. The level is checked again because Dump can be called directly, not only
// from the destructor.
void IdentityMap::DumpLocked() {
    if (!IsDebugLevelEnabled(eDebugCategory_AfpSecurityACL, eDebugLevel_Debug)) {
        return;
    }
    QVLOG(AfpSecurityACL, Debug, "***** Beginning Identity Map Dump *****\n");
    int number = 1;
    // Goes from the newest entry to the oldest, so number 1 is the latest addition and Everyone,
    // added first, comes last.
    for (auto it = mEntries.rbegin(); it != mEntries.rend(); ++it, ++number) {
        const IdentityMapEntry& entry = **it;
        QVLOG(AfpSecurityACL, Debug, "\tMap: %d\n", number);
        if (entry.mType == kIdentityType_Unknown) {
            QVLOG(AfpSecurityACL, Debug, "\t\tTYPE: *UNKNOWN*\n");
        } else {
            QVLOG(AfpSecurityACL, Debug, "\t\tTYPE: %s\n", entry.mType == kIdentityType_User ? "USER" : "GROUP");
        }
        if (entry.mSid.empty()) {
            QVLOG(AfpSecurityACL, Debug, "\t\tSID: NOT SET\n");
        } else {
            QVLOG(AfpSecurityACL, Debug, "\t\tSID: %s\n", GetSIDDisplayString(entry.mSid).c_str());
        }
        if (IsUUIDSet(entry.mUUID)) {
            QVLOG(AfpSecurityACL, Debug, "\t\tUUID: %s\n", FormatUUIDString(entry.mUUID.data()).c_str());
        } else {
            QVLOG(AfpSecurityACL, Debug, "\t\tUUID: NOT SET\n");
        }
        QVLOG(AfpSecurityACL, Debug, "\t\tUID: %d\n", static_cast<int>(entry.mID));
        QVLOG(AfpSecurityACL, Debug, "\t\tNAME: %s\n", Utf16ToUtf8(entry.mName).c_str());
    }
    QVLOG(AfpSecurityACL, Debug, "*****  End of Identity Map Dump   *****\n");
}
