// Account identity mapping: any one of an account's names (SID, AFP ID,
// UUID, account name) turned into another.
//
// With UUID and ACL support on (GetSupportUUIDsAndACLs) every translation
// goes through the identity map and, on a miss, a directory search whose
// answer is stored in the map. With it off, IDs follow fixed rules from the
// SID's structure:
//   none / unmappable                 0x10000 ("<Account Unknown>")
//   one sub-authority (Everyone ...)  0x10000 + last authority byte * 256 + sub-authority
//   BUILTIN S-1-5-32-RID              0x20000 + RID (Administrators: 1)
//   account domain RID                0x30000 + RID (RID 513: 0)
//   primary domain RID                0x100000 + RID
//   another NT domain RID             its range (0x200000, then + 0x10000 each) + RID
// A RID above 0xFFFF does not fit those 16-bit fields: such an account gets
// an ID allocated from 0x40000-0xFFFFF, kept in the registry store (so Mac
// clients see the same ID after a restart) and logged when made.
//
// Translations answer false (or 0x10000, or an empty SID) rather than fail
// a caller's command. The foreign domain table and the allocations are
// guarded by their own locks, never held while another lock is taken.
#pragma once

#include "Service/security/IdentityMap.h"
#include "platform/sid.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <memory>
#include <string>

constexpr DWORD kAccountUnknownID = 0x10000;
constexpr const char* kAccountUnknownName = "<Account Unknown>";
constexpr DWORD kLargeRidIDFirst = 0x40000;
constexpr DWORD kLargeRidIDLast = 0xFFFFF;
constexpr const char* kIdentityAllocationsKey = "SECURITY\\Quorvant\\IdentityAllocations";

// A domain by its SID: Contains(sid) when the SID has the same authority,
// the same sub-authority count and all but its last sub-authority equal.
class DomainSID {
public:
    DomainSID() = default;
    // The domain's SID with one more sub-authority (the RID's place).
    DomainSID(const Sid& domain, DWORD extra);
    bool IsSet() const { return !mSid.empty(); }
    bool Contains(const Sid& sid) const;
    // The domain's SID with `rid` in the last place.
    Sid WithRid(DWORD rid) const;
    const Sid& Get() const { return mSid; }

private:
    Sid mSid;
};

// The machine's account domain (built on first use) and the primary domain
// (set by the security start-up; unset on a workgroup machine).
const DomainSID& GetAccountDomainSID();
void SetPrimaryDomain(const Sid& primaryDomainSid, bool isDomainController);
void ClearPrimaryDomain();
bool IsMemberOfDomain();
bool IsDomainController();

// The process's identity map (null before the security start-up).
IdentityMap* GetIdentityMap();
void CreateIdentityMap();
void DeleteIdentityMap();

// ---- translation (type masks: 1 user, 2 group, 3 either) ----
bool GetUUIDFromSID(const Sid& sid, AFPUUID* uuid);
bool GetIDFromSID(const Sid& sid, DWORD* id);
bool GetSIDFromUUID(const AFPUUID& uuid, Sid* sid, WORD* type);
bool GetSIDFromUID(DWORD id, Sid* sid, WORD* type);
bool GetUUIDFromName(const std::string& name, AFPUUID* uuid, WORD* type);
bool GetNameFromUID(DWORD id, std::string* name, WORD* type);
bool GetNameFromUUID(const AFPUUID& uuid, std::string* name, WORD* type);
bool GetSAMAccountFromDisplayName(const std::string& displayName, std::string* account);

DWORD GetUIDForSID(const Sid& sid);
// Empty when the ID stands for no SID.
Sid GetSIDForAFPID(DWORD id);
DWORD GetPrimaryGroupIDForToken(const TokenRef& token);
DWORD GetAnonymousUID();
bool IsGuestID(DWORD id);
bool IsAnonymousID(DWORD id);

DWORD GetForeignDomainIDForSID(const Sid& sid);
Sid GetForeignDomainSIDForID(DWORD id);
Sid GetPrimaryDomainRIDSID(DWORD rid);

// The allocated ID of a SID whose RID does not fit its range (allocated and
// stored on first use; 0 when the range is used up or the store cannot be
// written), and the SID of an allocated ID (empty when none).
DWORD GetLargeRidID(const Sid& sid);
Sid GetSIDForLargeRidID(DWORD id);
// Forgets what was read from the store: the next use reads it again (after
// the store was changed or restored from outside).
void ForgetLoadedLargeRidIDs();
