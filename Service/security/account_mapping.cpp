// Account identity mapping: fixed IDs, the identity map and the directory.
#include "Service/security/account_mapping.h"

#include "Common/cindral_registry_keys.h"
#include "Common/CindralRegistryUtility.h"
#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/security/account_directory.h"
#include "Service/security/sid_helpers.h"
#include "platform/accounts.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Translates between Windows SIDs, 32-bit AFP IDs, 16-byte UUIDs and names. With UUID support on,
// a translation asks the identity map, turns to the directory or the local accounts when the map
// has no entry, and stores what it learns there. The fixed rules compute IDs instead: the upper
// bits pick a domain's range and the low 16 bits hold the RID, while larger RIDs get IDs allocated
// in the registry. CreateIdentityMap must run before the map translations can succeed, and
// DeleteIdentityMap must wait until no thread still uses the map pointer.
constexpr DWORD kBuiltinBase = 0x20000;
// Range bases have their low 16 bits clear, so base and RID can be separated again by masking: RID
// 1001 (0x3E9) in this range is 0x303E9.
constexpr DWORD kAccountDomainBase = 0x30000;
constexpr DWORD kPrimaryDomainBase = 0x100000;
constexpr DWORD kForeignDomainFirstBase = 0x200000;
// One step holds the RIDs 0 to 0xFFFF, so foreign domains get 0x200000, 0x210000, 0x220000 and so
// on without overlap.
constexpr DWORD kForeignDomainStep = 0x10000;
constexpr DWORD kRidMask = 0xFFFF;

std::mutex sDomainsMutex;
DomainSID sPrimaryDomain;          // guarded by sDomainsMutex
bool sIsDomainController = false;  // guarded by sDomainsMutex

std::mutex sIdentityMapMutex;
// Deleted by DeleteIdentityMap only, never at process exit (its destructor
// logs and looks accounts up).
IdentityMap* sIdentityMap = nullptr;  // guarded by sIdentityMapMutex

// The foreign domain table: (domain SID, range base), in order of first use.
CRITICAL_SECTION* ForeignDomainLock() {
    // Built once on first use, which the language makes thread-safe for a local static, and not
    // freed, so it stays usable while the process exits.
    static CRITICAL_SECTION* sLock = [] {
        auto* lock = new CRITICAL_SECTION;
        InitializeCriticalSectionChecked(lock);
        return lock;
    }();
    return sLock;
}
// The next base is computed from the last entry, so entries must not be reordered. The table lives
// in memory alone: after a restart a domain may get another base if domains turn up in a different
// order.
std::vector<std::pair<Sid, DWORD>> sForeignDomains;  // guarded by ForeignDomainLock()

// Accounts whose RID does not fit: SID text -> ID, and back.
std::mutex sLargeRidMutex;
bool sLargeRidLoaded = false;                 // guarded by sLargeRidMutex
std::map<std::string, DWORD> sLargeRidByText;  // guarded by sLargeRidMutex
std::map<DWORD, Sid> sLargeRidBySid;           // guarded by sLargeRidMutex

// Returns a copy, so callers can compare SIDs without holding the mutex.
DomainSID PrimaryDomain() {
    std::lock_guard<std::mutex> lock(sDomainsMutex);
    return sPrimaryDomain;
}

// The caller must hold sLargeRidMutex, which guards the flag and both tables filled here.
void LoadLargeRidIDs() {
    if (sLargeRidLoaded) {
        return;
    }
    // Set before the key is opened, so a missing key counts as an empty table and is not looked
    // for again until ForgetLoadedLargeRidIDs.
    sLargeRidLoaded = true;
    // The values are walked under the registry lock, as every reader of the
    // store does.
    StCriticalSection registryLock(&GetRegistryLock(), __FILE__, __LINE__);
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kIdentityAllocationsKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) {
        return;
    }
    StRegistryKey key(opened);
    for (DWORD index = 0;; ++index) {
        char name[256];
        // RegEnumValueA overwrites the sizes with what it returned, so they are set afresh for
        // each value; otherwise a short name would leave too little room for the next.
        DWORD nameSize = sizeof name;
        DWORD type = 0;
        DWORD value = 0;
        DWORD valueSize = sizeof value;
        const LONG result = RegEnumValueA(key.Get(), index, name, &nameSize, nullptr, &type,
                                          reinterpret_cast<BYTE*>(&value), &valueSize);
        // Running out of values ends the loop; a value that fails for another reason is skipped
        // below and the walk goes on.
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        Sid sid;
        // Each value's name is the SID text and its data the ID. Entries of another type, outside
        // the allocated range or with an unreadable SID are ignored, so they cannot distort the
        // next ID to be given out.
        if (result != ERROR_SUCCESS || type != REG_DWORD || value < kLargeRidIDFirst || value > kLargeRidIDLast ||
            !ConvertStringSidToSidA(name, &sid)) {
            continue;
        }
        sLargeRidByText[name] = value;
        sLargeRidBySid[value] = sid;
    }
}

// Creates the key if needed and writes one value under the SID's text, the form LoadLargeRidIDs
// reads back.
bool StoreLargeRidID(const std::string& text, DWORD id) {
    HKEY created = nullptr;
    if (CreateRegistryKey(kIdentityAllocationsKey, &created) != ERROR_SUCCESS) {
        return false;
    }
    StRegistryKey key(created);
    return SetOpenRegistryValue(key.Get(), text.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&id), 4) ==
           ERROR_SUCCESS;
}

// The fixed-rule ID of `rid` in a range at `base`; a RID too large for the
// range gets its allocated ID.
DWORD RangedID(DWORD base, DWORD rid, const Sid& sid) {
    // 0xFFFF still fits, but adding 0x10000 to base 0x100000 would give 0x110000, outside the
    // range, and would read back as something else.
    if (rid > kRidMask) {
        // GetLargeRidID reports failure as 0, which is a real ID under the fixed rules, so it is
        // turned into the unknown ID here.
        const DWORD id = GetLargeRidID(sid);
        return id != 0 ? id : kAccountUnknownID;
    }
    return base + rid;
}

// Both are bit masks: one shared bit is enough, so a caller that accepts several kinds matches any
// of them.
bool FoundTypeMatches(WORD found, WORD wanted) { return (found & wanted) != 0; }

// The search key is the ID's four raw bytes in host order, not its digits. The length is given
// because the bytes may include zeros: 501 is F5 01 00 00 on a little-endian machine.
std::string Key32(DWORD id) { return std::string(reinterpret_cast<const char*>(&id), 4); }

std::string UUIDKeyOf(const AFPUUID& uuid) { return std::string(reinterpret_cast<const char*>(uuid.data()), 16); }

bool UUIDFromValue(const std::string& value, AFPUUID* uuid) {
    if (value.size() != 16) {
        return false;
    }
    std::memcpy(uuid->data(), value.data(), 16);
    return true;
}

// The size check comes first, so a SID that claims more sub-authorities than the value holds is
// refused. Bytes after the SID's own length are dropped.
bool SidFromValue(const std::string& value, Sid* sid) {
    if (!IsValidSid(reinterpret_cast<const BYTE*>(value.data()), value.size())) {
        return false;
    }
    sid->assign(value.begin(), value.begin() + GetLengthSid(reinterpret_cast<const BYTE*>(value.data())));
    return true;
}

// Cuts at the first zero byte, since a value may carry its terminator; without one the whole value
// is the text.
std::string TextFromValue(const std::string& value) {
    const std::size_t end = value.find('\0');
    return end == std::string::npos ? value : value.substr(0, end);
}

// True for SIDs of the form S-1-5-21-... The machine's own accounts have this form too, so callers
// must tell them apart themselves.
bool IsDomainAccountSid(const Sid& sid) {
    return GetSidIdentifierAuthority(sid) == SECURITY_NT_AUTHORITY && GetSidSubAuthorityCount(sid) >= 1 &&
           GetSidSubAuthority(sid, 0) == SECURITY_NT_NON_UNIQUE;
}

// Steps 2 to 4 of the SID-keyed translations: the directory for a domain
// SID, the local account database otherwise, then the map again.
void AddSidToMap(IdentityMap& map, const Sid& sid, const char* which) {
    // Accounts of this machine look like domain accounts but are resolved locally, so they are
    // kept away from the directory search.
    if (IsDomainAccountSid(sid) && !GetAccountDomainSID().Contains(sid)) {
        const std::string text = ConvertSidToStringSidA(sid);
        QVLOG(AfpSecurityACL, Debug, "Going to AD to get %s for SID %s\n", which, text.c_str());
        std::string value;
        WORD type = kIdentityType_Either;
        if (DirectoryServicesSearch(kDSLookup_UUIDBySID, text, &value, &type, 0) == kDS_Success) {
            AFPUUID uuid{};
            if (UUIDFromValue(value, &uuid)) {
                map.AddSID(sid, uuid, type);
                return;
            }
        }
        // Reached when the search fails or its value is not 16 bytes long. Nothing is returned
        // either way: callers learn the outcome by asking the map again.
        map.AddLocalSid(sid);
        return;
    }
    if (std::strcmp(which, "UUID") == 0) {
        QVLOG(AfpSecurityACL, Debug, "Going to add UUID for local SID %s\n", GetSIDDisplayString(sid).c_str());
    } else {
        QVLOG(AfpSecurityACL, Debug, "Going to get ID for local SID %s\n", GetSIDDisplayString(sid).c_str());
    }
    // The anonymous logon has its own way into the map; other SIDs here go through the local
    // account path.
    if (sid == GetAnonymousPSID()) {
        map.AddAnonymousSid(sid);
    } else {
        map.AddLocalSid(sid);
    }
}

}  // namespace

// ---- domains ----

DomainSID::DomainSID(const Sid& domain, DWORD extra) : mSid(AppendSidSubAuthority(domain, extra)) {}

// Compares everything except the last sub-authority, so the filler value stored there does not
// matter. S-1-5-21-1-2-3-0 contains S-1-5-21-1-2-3-1001, but neither S-1-5-21-1-2-4-1001 nor the
// shorter S-1-5-21-1-2-3.
bool DomainSID::Contains(const Sid& sid) const {
    if (mSid.empty() || !IsValidSid(sid) || GetSidIdentifierAuthority(sid) != GetSidIdentifierAuthority(mSid) ||
        GetSidSubAuthorityCount(sid) != GetSidSubAuthorityCount(mSid)) {
        return false;
    }
    const std::size_t count = GetSidSubAuthorityCount(mSid);
    // Written as i + 1 < count because count - 1 would wrap round to a huge number for a SID
    // without sub-authorities.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (GetSidSubAuthority(sid, i) != GetSidSubAuthority(mSid, i)) {
            return false;
        }
    }
    return true;
}

Sid DomainSID::WithRid(DWORD rid) const {
    if (mSid.empty()) {
        return {};
    }
    // The filler is removed before the RID is added, so the RID takes its place instead of
    // following it.
    return AppendSidSubAuthority(GetSidDomainPart(mSid), rid);
}

const DomainSID& GetAccountDomainSID() {
    // Looked up once per process. A failure is kept too: the unset domain then contains no SID and
    // WithRid gives an empty one.
    static const DomainSID sAccountDomain = [] {
        Sid machine;
        if (GetAccountDomainSid(&machine) != ERROR_SUCCESS) {
            return DomainSID();
        }
        return DomainSID(machine, 0xFFFFFFFFu);
    }();
    return sAccountDomain;
}

void SetPrimaryDomain(const Sid& primaryDomainSid, bool isDomainController) {
    std::lock_guard<std::mutex> lock(sDomainsMutex);
    sPrimaryDomain = primaryDomainSid.empty() ? DomainSID() : DomainSID(primaryDomainSid, 0);
    // Without a domain the controller flag is forced off, so the two values cannot contradict each
    // other.
    sIsDomainController = isDomainController && !primaryDomainSid.empty();
}

void ClearPrimaryDomain() { SetPrimaryDomain(Sid(), false); }

bool IsMemberOfDomain() { return PrimaryDomain().IsSet(); }

bool IsDomainController() {
    std::lock_guard<std::mutex> lock(sDomainsMutex);
    return sIsDomainController;
}

// ---- the identity map ----

IdentityMap* GetIdentityMap() {
    // The lock covers reading the pointer, not using the map. The result is null before
    // CreateIdentityMap and after DeleteIdentityMap, and the translations then return false.
    std::lock_guard<std::mutex> lock(sIdentityMapMutex);
    return sIdentityMap;
}

void CreateIdentityMap() {
    std::lock_guard<std::mutex> lock(sIdentityMapMutex);
    // An existing map is emptied in place, so pointers that other threads got from GetIdentityMap
    // stay valid over a refresh.
    if (sIdentityMap) {
        sIdentityMap->Reset();
    } else {
        sIdentityMap = new IdentityMap();
    }
}

void DeleteIdentityMap() {
    IdentityMap* doomed = nullptr;
    {
        std::lock_guard<std::mutex> lock(sIdentityMapMutex);
        doomed = sIdentityMap;
        sIdentityMap = nullptr;
    }
    // Deleted after the lock is released: the destructor looks accounts up, and a call back to
    // GetIdentityMap would block for good on a mutex this thread still held.
    delete doomed;
}

// ---- allocated IDs of large RIDs ----

DWORD GetLargeRidID(const Sid& sid) {
    const std::string text = ConvertSidToStringSidA(sid);
    if (text.empty()) {
        return 0;
    }
    // Held from the lookup to the insertion, so two threads asking for the same new SID cannot be
    // given two IDs.
    std::lock_guard<std::mutex> lock(sLargeRidMutex);
    LoadLargeRidIDs();
    const auto found = sLargeRidByText.find(text);
    if (found != sLargeRidByText.end()) {
        return found->second;
    }
    // The map is ordered by ID, so its last key is the highest in use. Gaps are not refilled: with
    // the first and third IDs taken, the fourth comes next.
    const DWORD id = sLargeRidBySid.empty() ? kLargeRidIDFirst : sLargeRidBySid.rbegin()->first + 1;
    if (id > kLargeRidIDLast) {
        QVLOG(AfpSecurity, Error, "No AFP ID is left for account %s, whose RID is above 0xFFFF\n", text.c_str());
        return 0;
    }
    // Written to the registry before it is remembered or returned, so an ID that was handed out
    // survives a restart. On failure the tables stay unchanged and a later call tries again.
    if (!StoreLargeRidID(text, id)) {
        QVLOG(AfpSecurity, Error, "The AFP ID of account %s (RID above 0xFFFF) could not be stored\n", text.c_str());
        return 0;
    }
    sLargeRidByText[text] = id;
    sLargeRidBySid[id] = sid;
    QVLOG(AfpSecurity, Info, "Account %s has a RID above 0xFFFF: it is given the AFP ID 0x%08X\n", text.c_str(),
          id);
    return id;
}

// Gives an empty SID for an ID that was not allocated.
Sid GetSIDForLargeRidID(DWORD id) {
    std::lock_guard<std::mutex> lock(sLargeRidMutex);
    LoadLargeRidIDs();
    const auto found = sLargeRidBySid.find(id);
    return found == sLargeRidBySid.end() ? Sid() : found->second;
}

void ForgetLoadedLargeRidIDs() {
    std::lock_guard<std::mutex> lock(sLargeRidMutex);
    // With the flag cleared and both tables empty, the next lookup in either direction reads the
    // registry again.
    sLargeRidLoaded = false;
    sLargeRidByText.clear();
    sLargeRidBySid.clear();
}

// ---- fixed rules ----

DWORD GetForeignDomainIDForSID(const Sid& sid) {
    // Two sub-authorities are the least that can be split into a domain and a RID.
    if (GetSidIdentifierAuthority(sid) != SECURITY_NT_AUTHORITY || GetSidSubAuthorityCount(sid) < 2) {
        return 0;
    }
    const Sid domain = GetSidDomainPart(sid);
    const DWORD rid = GetSidLastSubAuthority(sid);
    DWORD base = 0;
    {
        ST_CRITICAL_SECTION(lock, ForeignDomainLock());
        for (const auto& [known, knownBase] : sForeignDomains) {
            if (known == domain) {
                base = knownBase;
                break;
            }
        }
        // Zero can stand for "not found" because real bases start at 0x200000.
        if (base == 0) {
            QVLOG(AfpSecurity, Debug, "\tadding map entry for unknown SID:%s\n", ConvertSidToStringSidA(sid).c_str());
            base = sForeignDomains.empty() ? kForeignDomainFirstBase : sForeignDomains.back().second + kForeignDomainStep;
            // Catches the 32-bit sum wrapping round: 0xFFFF0000 plus one step is 0, which would
            // otherwise be stored as a base.
            if (base < kForeignDomainFirstBase) {
                return 0;
            }
            sForeignDomains.emplace_back(domain, base);
        }
    }
    // Done after the table lock is released, since a large RID takes the allocation mutex and may
    // go to the registry.
    return RangedID(base, rid, sid);
}

Sid GetForeignDomainSIDForID(DWORD id) {
    if (id < kForeignDomainFirstBase) {
        return {};
    }
    // 0x2103E9 splits into base 0x210000, the second domain met, and RID 0x3E9, which is 1001. A
    // base not yet given out in this process yields an empty SID.
    const DWORD base = id & ~kRidMask;
    ST_CRITICAL_SECTION(lock, ForeignDomainLock());
    for (const auto& [domain, knownBase] : sForeignDomains) {
        if (knownBase == base) {
            return AppendSidSubAuthority(domain, id & kRidMask);
        }
    }
    return {};
}

// The mask lets callers pass a whole AFP ID: 0x1003E9 becomes RID 1001.
Sid GetPrimaryDomainRIDSID(DWORD rid) { return PrimaryDomain().WithRid(rid & kRidMask); }

DWORD GetUIDForSID(const Sid& sid) {
    if (GetSupportUUIDsAndACLs()) {
        DWORD id = 0;
        if (GetIDFromSID(sid, &id)) {
            // An unknown ID from the map is not final: it falls through to the fixed rules, just
            // as a failed translation does.
            if (id != kAccountUnknownID) {
                return id;
            }
        } else {
            QVLOG(AfpSecurity, Debug, "Unable to get UID for SID: %s\n", GetSIDDisplayString(sid).c_str());
        }
    }
    if (!IsValidSid(sid)) {
        return kAccountUnknownID;
    }
    const BYTE count = GetSidSubAuthorityCount(sid);
    if (count == 1) {
        const DWORD sub = GetSidSubAuthority(sid, 0);
        if (sub > 0xFF) {
            // Cannot be reversed: it would read back as another SID.
            return kAccountUnknownID;
        }
        // Byte 7 of a SID is the lowest byte of its authority, so authority and sub-authority take
        // one byte each. S-1-5-18 adds 5 * 256 + 18 = 0x512, which GetSIDForAFPID splits back into
        // 5 and 18.
        return kAccountUnknownID + static_cast<DWORD>(sid[7]) * 256 + sub;
    }
    const DWORD rid = GetSidLastSubAuthority(sid);
    if (count == 2 && GetSidSubAuthority(sid, 0) == SECURITY_BUILTIN_DOMAIN_RID &&
        GetSidIdentifierAuthority(sid) == SECURITY_NT_AUTHORITY) {
        // The Administrators group has the short ID 1; other built-in groups use the range, so
        // Users (545, 0x221) becomes 0x20221.
        return rid == DOMAIN_ALIAS_RID_ADMINS ? 1 : RangedID(kBuiltinBase, rid, sid);
    }
    if (GetAccountDomainSID().Contains(sid)) {
        // RID 513 of the machine's own domain becomes 0. This does not reverse: GetSIDForAFPID
        // gives an empty SID for 0.
        return rid == DOMAIN_GROUP_RID_USERS ? 0 : RangedID(kAccountDomainBase, rid, sid);
    }
    const DomainSID primary = PrimaryDomain();
    if (primary.IsSet() && primary.Contains(sid)) {
        return RangedID(kPrimaryDomainBase, rid, sid);
    }
    // Must come last: it accepts nearly any NT SID with two or more sub-authorities and would set
    // aside a new range for domains handled above.
    const DWORD foreign = GetForeignDomainIDForSID(sid);
    return foreign == 0 ? kAccountUnknownID : foreign;
}

Sid GetSIDForAFPID(DWORD id) {
    // With support on, the map and directory decide alone. There is no fall back to the fixed
    // rules in this direction, unlike in GetUIDForSID.
    if (GetSupportUUIDsAndACLs()) {
        Sid sid;
        WORD type = kIdentityType_Either;
        if (!GetSIDFromUID(id, &sid, &type)) {
            QVLOG(AfpSecurity, Debug, "Unable to get SID from ID %08X \n", id);
            return {};
        }
        return sid;
    }
    if (id == 0) {
        return {};
    }
    if (id == 1) {
        return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    }
    const DWORD range = id & ~kRidMask;
    if (range == kAccountUnknownID) {
        return MakeSid((id >> 8) & 0xFF, {id & 0xFF});
    }
    if (range == kBuiltinBase) {
        return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, id & kRidMask});
    }
    if (range == kAccountDomainBase) {
        return GetAccountDomainSID().WithRid(id & kRidMask);
    }
    // An allocated ID holds no RID in its low bits, so it is looked up in the table instead of
    // being split by range.
    if (id >= kLargeRidIDFirst && id <= kLargeRidIDLast) {
        return GetSIDForLargeRidID(id);
    }
    if (range == kPrimaryDomainBase) {
        return IsMemberOfDomain() ? GetPrimaryDomainRIDSID(id) : Sid();
    }
    return GetForeignDomainSIDForID(id);
}

DWORD GetPrimaryGroupIDForToken(const TokenRef& token) {
    Sid sid;
    // A missing token and one without a readable primary group both give the unknown ID.
    if (!token || !GetTokenPrimaryGroupSid(*token, &sid)) {
        return kAccountUnknownID;
    }
    return GetUIDForSID(sid);
}

DWORD GetAnonymousUID() {
    if (!GetSupportUUIDsAndACLs()) {
        // The fixed value is 0x30000 + 7 = 0x30007.
        return kAccountDomainBase + SECURITY_ANONYMOUS_LOGON_RID;
    }
    DWORD id = 0;
    if (GetIDFromSID(GetAnonymousPSID(), &id)) {
        return id;
    }
    // Keeps the answer defined when the map is absent or does not know the anonymous SID.
    return kIdentityMapLocalIDBase + SECURITY_ANONYMOUS_LOGON_RID;
}

bool IsGuestID(DWORD id) {
    if (!GetSupportUUIDsAndACLs()) {
        // Here the guest is the user account with RID 501, giving 0x301F5; with UUID support on,
        // the Guests group's RID is compared instead.
        return id == kAccountDomainBase + DOMAIN_USER_RID_GUEST;
    }
    return id == kIdentityMapLocalIDBase + DOMAIN_GROUP_RID_GUESTS;
}

bool IsAnonymousID(DWORD id) { return id == GetAnonymousUID(); }

// ---- translations through the identity map and the directory ----

bool GetUUIDFromSID(const Sid& sid, AFPUUID* uuid) {
    IdentityMap* map = GetIdentityMap();
    if (map == nullptr || sid.empty()) {
        ASSERT_LOG(!sid.empty());
        return false;
    }
    WORD type = kIdentityType_Either;
    int result = map->GetUUIDForSID(sid, uuid, &type);
    // Every answer but NoEntry is final: Found succeeds, and any other code fails without another
    // search.
    if (result != kIdentityMap_NoEntry) {
        return result == kIdentityMap_Found;
    }
    // The directory is searched by the SID's text, so a domain SID that has none cannot be
    // resolved.
    if (IsDomainAccountSid(sid) && ConvertSidToStringSidA(sid).empty()) {
        QVLOG(AfpSecurityACL, Debug, "GetUUIDFromSID unable to convert SID to string\n");
        return false;
    }
    AddSidToMap(*map, sid, "UUID");
    // Reset because the first query received it by address and may have changed it.
    type = kIdentityType_Either;
    result = map->GetUUIDForSID(sid, uuid, &type);
    return result == kIdentityMap_Found;
}

bool GetIDFromSID(const Sid& sid, DWORD* id) {
    IdentityMap* map = GetIdentityMap();
    if (map == nullptr || sid.empty()) {
        ASSERT_LOG(!sid.empty());
        return false;
    }
    WORD type = kIdentityType_Either;
    int result = map->GetUIDForSID(sid, id, &type);
    // As in GetUUIDFromSID, a second query after AddSidToMap is how a newly added entry reaches
    // the caller.
    if (result != kIdentityMap_NoEntry) {
        return result == kIdentityMap_Found;
    }
    if (IsDomainAccountSid(sid) && ConvertSidToStringSidA(sid).empty()) {
        QVLOG(AfpSecurityACL, Debug, "GetIDFromSID unable to convert SID to string\n");
        return false;
    }
    AddSidToMap(*map, sid, "ID");
    type = kIdentityType_Either;
    result = map->GetUIDForSID(sid, id, &type);
    return result == kIdentityMap_Found;
}

bool GetSIDFromUUID(const AFPUUID& uuid, Sid* sid, WORD* type) {
    IdentityMap* map = GetIdentityMap();
    if (map == nullptr) {
        return false;
    }
    // The type is both input and output, so the kind asked for is saved before the map can
    // overwrite it.
    const WORD wanted = *type;
    const int result = map->GetSIDForUUID(uuid, sid, type);
    if (result != kIdentityMap_NoEntry) {
        return result == kIdentityMap_Found;
    }
    if (!IsUUIDSet(uuid)) {
        QVLOG(AfpSecurityACL, Warn, "GetSIDFromUUID called with invalid UUID %s\n", FormatUUIDString(uuid.data()).c_str());
        return false;
    }
    QVLOG(AfpSecurityACL, Debug, "Going to AD to get SID for UUID %s\n", FormatUUIDString(uuid.data()).c_str());
    std::string value;
    WORD found = kIdentityType_Either;
    if (DirectoryServicesSearch(kDSLookup_SIDByUUID, UUIDKeyOf(uuid), &value, &found, 0) != kDS_Success ||
        !SidFromValue(value, sid)) {
        return false;
    }
    // Stored before the kind is compared, so the search is remembered even when the result is
    // false. The SID and type found are handed back in that case too.
    map->AddUUIDAndSID(uuid, *sid, found);
    *type = found;
    return FoundTypeMatches(found, wanted);
}

bool GetSIDFromUID(DWORD id, Sid* sid, WORD* type) {
    IdentityMap* map = GetIdentityMap();
    if (map == nullptr) {
        return false;
    }
    const WORD wanted = *type;
    const int result = map->GetSIDForUID(id, sid, type);
    if (result != kIdentityMap_NoEntry) {
        return result == kIdentityMap_Found;
    }
    QVLOG(AfpSecurityACL, Debug, "Going to AD to get SID for UID %d\n", static_cast<int>(id));
    std::string value;
    WORD found = kIdentityType_Either;
    DWORD searched = id;
    DWORD code = DirectoryServicesSearch(kDSLookup_SIDByID, Key32(searched), &value, &found, 0);
    if (code != kDS_Success) {
        // Second try with the top bit set: 501 (0x1F5) is searched again as 0x800001F5.
        searched = id | 0x80000000u;
        code = DirectoryServicesSearch(kDSLookup_SIDByID, Key32(searched), &value, &found, 0);
    }
    if (code != kDS_Success || !SidFromValue(value, sid)) {
        return false;
    }
    // Stored under the form of the ID that the directory answered to, which may be the one with
    // the top bit set.
    map->AddUIDAndSID(searched, *sid, found);
    *type = found;
    return FoundTypeMatches(found, wanted);
}

bool GetUUIDFromName(const std::string& name, AFPUUID* uuid, WORD* type) {
    IdentityMap* map = GetIdentityMap();
    if (map == nullptr) {
        return false;
    }
    const WORD wanted = *type;
    const int result = map->GetUUIDForName(name, uuid, type);
    if (result != kIdentityMap_NoEntry) {
        return result == kIdentityMap_Found;
    }
    QVLOG(AfpSecurityACL, Debug, "Going to AD to get UUID for name %s\n", name.c_str());
    std::string value;
    WORD found = kIdentityType_Either;
    // Needs both a successful search and a value of exactly 16 bytes; otherwise nothing is added
    // to the map and type keeps what the map query left in it.
    if (DirectoryServicesSearch(kDSLookup_UUIDByName, name, &value, &found, 0) != kDS_Success ||
        !UUIDFromValue(value, uuid)) {
        return false;
    }
    map->AddNameAndUUID(name, *uuid, found);
    *type = found;
    return FoundTypeMatches(found, wanted);
}

bool GetNameFromUID(DWORD id, std::string* name, WORD* type) {
    IdentityMap* map = GetIdentityMap();
    if (map == nullptr) {
        return false;
    }
    const WORD wanted = *type;
    const int result = map->GetNameForUID(id, name, type);
    if (result != kIdentityMap_NoEntry) {
        return result == kIdentityMap_Found;
    }
    QVLOG(AfpSecurityACL, Debug, "Going to AD to get name for UID %d (0x%08X)\n", static_cast<int>(id), id);
    std::string value;
    WORD found = kIdentityType_Either;
    DWORD code = DirectoryServicesSearch(kDSLookup_NameByID, Key32(id), &value, &found, 0);
    if (code != kDS_Success) {
        // The same second try as in GetSIDFromUID, with the top bit set.
        code = DirectoryServicesSearch(kDSLookup_NameByID, Key32(id | 0x80000000u), &value, &found, 0);
    }
    if (code != kDS_Success) {
        return false;
    }
    *name = TextFromValue(value);
    // Stored under the ID as the caller gave it, whichever form the directory answered to.
    map->AddUIDAndName(id, *name, found);
    *type = found;
    return FoundTypeMatches(found, wanted);
}

bool GetNameFromUUID(const AFPUUID& uuid, std::string* name, WORD* type) {
    IdentityMap* map = GetIdentityMap();
    if (map == nullptr) {
        return false;
    }
    const WORD wanted = *type;
    const int result = map->GetNameForUUID(uuid, name, type);
    if (result != kIdentityMap_NoEntry) {
        return result == kIdentityMap_Found;
    }
    QVLOG(AfpSecurityACL, Debug, "Going to AD to get name for UUID %s\n", FormatUUIDString(uuid.data()).c_str());
    std::string value;
    WORD found = kIdentityType_Either;
    if (DirectoryServicesSearch(kDSLookup_NameByUUID, UUIDKeyOf(uuid), &value, &found, 0) != kDS_Success) {
        return false;
    }
    *name = TextFromValue(value);
    // Stores the text already cut at its terminator, so later answers from the map match this one.
    map->AddUUIDAndName(uuid, *name, found);
    *type = found;
    return FoundTypeMatches(found, wanted);
}

// Works without the identity map: every call goes to the directory, nothing is stored, and the
// kind found is not checked. The account is left untouched on failure.
bool GetSAMAccountFromDisplayName(const std::string& displayName, std::string* account) {
    QVLOG(AfpSecurityACL, Debug, "Going to AD to get SAM Account for display name %s\n", displayName.c_str());
    std::string value;
    WORD found = kIdentityType_Either;
    if (DirectoryServicesSearch(kDSLookup_AccountByDisplayName, displayName, &value, &found, 0) != kDS_Success) {
        return false;
    }
    *account = TextFromValue(value);
    return true;
}
