// The identity map: the one in-memory cache that ties together the four
// names an account or group has towards Mac clients: its SID, its 32-bit
// AFP user or group ID, its 16-byte UUID (AFP 3 access control lists) and
// its display name.
//
// Local accounts, the anonymous logon and Everyone get IDs and UUIDs of the
// map's own (local IDs are 0x40000000 + RID, their UUIDs the local template
// with the ID in the last four bytes; Everyone is group 12); directory
// accounts get the ID of their GUID (GetIDFromUUID). Entries only
// accumulate until a reset; an entry whose account could not be looked up
// stays, marked invalid, so that the failure is not repeated.
//
// Results of lookups and adds: 1 found (or added), 2 no entry (or none that
// qualifies), 3 an entry marked invalid. A type mask (1 user, 2 group, 3
// either) goes in and out of each lookup: a lookup succeeds only when the
// mask and the entry's type share a bit, and then answers the entry's type.
//
// Concurrency: every public operation holds the map's critical section for
// its whole run; GetIDFromUUID, IsGuestsGroupID and IsAnonymousID read only
// constants. No other lock is taken while it is held.
#pragma once

#include "platform/sid.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using AFPUUID = std::array<std::uint8_t, 16>;

constexpr int kIdentityMap_Found = 1;
constexpr int kIdentityMap_NoEntry = 2;
constexpr int kIdentityMap_Invalid = 3;

constexpr WORD kIdentityType_Unknown = 0;
constexpr WORD kIdentityType_User = 1;
constexpr WORD kIdentityType_Group = 2;
constexpr WORD kIdentityType_Either = 3;

constexpr DWORD kIdentityMapLocalIDBase = 0x40000000;
constexpr DWORD kIdentityMapEveryoneID = 12;

// AB EF CD AB EF CD CD AB EF AB CD EF 00 00 00 0C.
const AFPUUID& GetEveryoneUUID();
// EF FE EF FE EF FE EF FE FE EF FE EF and `id` big-endian.
AFPUUID MakeLocalUUID(DWORD id);

// The AFP ID a UUID stands for: for the everyone UUID and local UUIDs the
// last four bytes big-endian, for any other UUID the first four bytes
// little-endian with bit 31 cleared.
DWORD GetIDFromUUID(const AFPUUID& uuid);

// A UUID whose first four bytes are zero is "not set" everywhere.
bool IsUUIDSet(const AFPUUID& uuid);

constexpr WORD kIdentityEntryState_Valid = 1;
constexpr WORD kIdentityEntryState_Invalid = 2;

struct IdentityMapEntry {
    WORD mState = kIdentityEntryState_Valid;
    WORD mType = kIdentityType_Unknown;
    DWORD mID = 0;  // 0 = not set
    AFPUUID mUUID{};
    Sid mSid;       // empty = not set
    WString mName;  // empty = not set
};

class IdentityMap {
public:
    IdentityMap();
    ~IdentityMap();
    IdentityMap(const IdentityMap&) = delete;
    IdentityMap& operator=(const IdentityMap&) = delete;

    // Clears the map and adds Everyone again.
    void Reset();

    static bool IsGuestsGroupID(DWORD id);
    static bool IsAnonymousID(DWORD id);

    // ---- lookups: kIdentityMap_Found / NoEntry / Invalid ----
    int GetUUIDForSID(const Sid& sid, AFPUUID* uuid, WORD* type);
    int GetUIDForSID(const Sid& sid, DWORD* id, WORD* type);
    int GetSIDForUUID(const AFPUUID& uuid, Sid* sid, WORD* type);
    int GetSIDForUID(DWORD id, Sid* sid, WORD* type);
    int GetNameForUUID(const AFPUUID& uuid, std::string* name, WORD* type);
    int GetNameForUID(DWORD id, std::string* name, WORD* type);
    int GetUUIDForName(const std::string& name, AFPUUID* uuid, WORD* type);
    int IsSIDFound(const Sid& sid);

    // ---- adds ----
    int AddSID(const Sid& sid, const AFPUUID& uuid, WORD type);
    int AddUUIDAndSID(const AFPUUID& uuid, const Sid& sid, WORD type);
    int AddUIDAndSID(DWORD id, const Sid& sid, WORD type);
    int AddNameAndUUID(const std::string& name, const AFPUUID& uuid, WORD type);
    int AddUUIDAndName(const AFPUUID& uuid, const std::string& name, WORD type);
    int AddUIDAndName(DWORD id, const std::string& name, WORD type);
    int AddLocalSid(const Sid& sid);
    int AddAnonymousSid(const Sid& sid);

    // Writes the whole map to the log at debug level.
    void Dump();

    // The number of entries (tests and the node-count message).
    std::size_t GetEntryCount();

private:
    IdentityMapEntry* FindBySID(const Sid& sid);
    IdentityMapEntry* FindByUUID(const AFPUUID& uuid);
    IdentityMapEntry* FindByUID(DWORD id);
    IdentityMapEntry* FindByName(const std::string& name);
    IdentityMapEntry* NewEntry(WORD type);
    IdentityMapEntry* FoundOrNew(IdentityMapEntry* byFirstKey, IdentityMapEntry* bySecondKey, WORD type);
    void SetEntrySID(IdentityMapEntry* entry, const Sid& sid);
    void SetEntryUUID(IdentityMapEntry* entry, const AFPUUID& uuid);
    void SetEntryID(IdentityMapEntry* entry, DWORD id);
    void SetEntryName(IdentityMapEntry* entry, const std::string& name);
    void SetEntryWideName(IdentityMapEntry* entry, const WString& name);
    void SetEntryLocalID(IdentityMapEntry* entry, const Sid& sid, bool debug);
    void AddEveryone();
    void Clear();
    void DumpLocked();

    CRITICAL_SECTION mLock;
    // Newest last; the list owns the entries.
    std::vector<std::unique_ptr<IdentityMapEntry>> mEntries;  // guarded by mLock
    std::unordered_multimap<DWORD, IdentityMapEntry*> mBySID;   // guarded by mLock
    std::unordered_multimap<DWORD, IdentityMapEntry*> mByName;  // guarded by mLock
    std::unordered_multimap<DWORD, IdentityMapEntry*> mByUUID;  // guarded by mLock
    std::unordered_multimap<DWORD, IdentityMapEntry*> mByID;    // guarded by mLock
};
