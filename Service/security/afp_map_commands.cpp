// FPMapID and FPMapName.
#include "Service/security/afp_map_commands.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/security/account_mapping.h"
#include "Service/security/sid_helpers.h"
#include "platform/accounts.h"
#include "platform/win_errors.h"

#include <cstring>

namespace {

// Answers the two AFP name-mapping queries, from an ID or UUID to a name and back. Each request is
// checked for its subfunction and argument, then the zero and unknown accounts are answered
// without a lookup. Otherwise the ID direction tries the identity map, then the lookup by UUID or
// UID, and finally a SID whose account name is looked up; without UUID support it goes straight to
// the SID. The reply is written only once the answer is known, so a failed request leaves it as it
// was.
constexpr std::size_t kMaxMapName = 255;

// Subfunctions come in pairs, the odd one for users and the even one for groups. Callers check the
// range 1 to 6 first.
bool IsUserSubfunction(int subfunction) { return subfunction % 2 == 1; }

// Reads four big-endian bytes, which the caller must have checked are there, and clears the top
// bit: 80 00 01 F5 becomes 0x1F5, or 501.
DWORD ReadID(const BYTE* bytes) {
    return (static_cast<DWORD>(bytes[0]) << 24 | static_cast<DWORD>(bytes[1]) << 16 |
            static_cast<DWORD>(bytes[2]) << 8 | static_cast<DWORD>(bytes[3])) &
           0x7FFFFFFFu;
}

// The account lookup of a SID, shaped for the subfunction; false when the
// SID names no account.
bool NameOfSid(int subfunction, DWORD id, const Sid& sid, std::string* name, WORD* type) {
    WString account;
    WString domain;
    SID_NAME_USE use = SidTypeUnknown;
    const DWORD error = LookupAccountSidW(sid, &account, &domain, &use);
    if (error != ERROR_SUCCESS) {
        if (subfunction >= 3) {
            QVLOG(AfpSecurity, Warn, "LookupAccountSidW failed (%ld)\n", static_cast<long>(error));
        } else {
            QVLOG(AfpSecurity, Warn, "LookupAccountSidA failed (%ld)\n", static_cast<long>(error));
        }
        return false;
    }
    // Any other kind of account, not just a plain user, is reported as a user.
    const bool isGroup = use == SidTypeGroup || use == SidTypeAlias || use == SidTypeWellKnownGroup;
    *type = isGroup ? kIdentityType_Group : kIdentityType_User;
    bool qualify = false;
    // Decides whether the domain is put before the name. IDs below 0x100000 get it only when
    // account and domain have the same name. Above that, the UTF-8 forms qualify domain groups
    // only, while forms 1 and 2 qualify unless this is a domain controller and bit 0x100000 is
    // set. Group STAFF of OFFICE with ID 0x100200 becomes OFFICE\staff in form 4, since only the
    // account part is lowercased.
    if (subfunction >= 3) {
        LowercaseWString(account);
        qualify = id < 0x100000 ? EqualsIgnoreCase(account, domain) : !domain.empty() && use == SidTypeGroup;
    } else {
        qualify = id > 0xFFFFF ? !(IsDomainController() && (id & 0x100000) != 0) : EqualsIgnoreCase(account, domain);
    }
    const WString full = qualify ? domain + u"\\" + account : account;
    name->clear();
    ConvertUTF16toUTF8(full.data(), full.size(), *name);
    return true;
}

void WriteMapReply(int subfunction, DWORD id, WORD type, std::string name, std::vector<BYTE>* reply) {
    bytes::Writer writer(reply);
    // The type is widened to four bytes here. For subfunction 5 and the name "anna" the reply is 4
    // + 4 + 2 + 4 = 14 bytes.
    if (subfunction >= 5) {
        writer.U32BE(type);
        writer.U32BE(id);
    }
    // The length byte of a Pascal string cannot express more than 255, and the same limit is
    // applied to the longer forms.
    if (name.size() >= 256) {
        ASSERT_LOG(name.size() < 256);
        name.resize(255);
    }
    if (subfunction >= 3) {
        writer.U16BE(static_cast<WORD>(name.size()));
        writer.Bytes(name.data(), name.size());
        QVLOG(AfpSecurity, Debug, "\tmaps to '%s' (UTF-8) with map subfunction %d\n", name.c_str(), subfunction);
    } else {
        writer.PascalString(name.data(), name.size());
        QVLOG(AfpSecurity, Debug, "\tmaps to '%s'\n", name.c_str());
    }
}

}  // namespace

bool AFP_MapIDToName(int subfunction, const BYTE* received, std::size_t receivedLength, std::vector<BYTE>* reply,
                     AFPResult* result) {
    if (subfunction < 1 || subfunction > 6) {
        QVLOG(AfpSecurity, Warn, "\t*** AFP_MapIDToName: Unsupported mapping function %d\n", subfunction);
        *result = afpParmErr;
        return true;
    }
    const std::size_t needed = subfunction >= 5 ? 16 : 4;
    if (received == nullptr || receivedLength < needed) {
        *result = afpParmErr;
        return true;
    }
    // A user query asks for users only, but a group query accepts either kind. The value is also
    // the type reported when no lookup takes place.
    const WORD mask = IsUserSubfunction(subfunction) ? kIdentityType_User : kIdentityType_Either;
    DWORD id = ReadID(received);
    if (subfunction >= 5) {
        // The ID the UUID stands for (as parameters report it), also for the
        // map's own UUIDs, whose first field is no ID.
        AFPUUID uuid{};
        UUIDNetworkToHost(uuid.data(), received);
        id = GetIDFromUUID(uuid);
    }
    WORD type = mask;
    // Both cases succeed without any lookup, also for a UUID whose derived ID is one of these two
    // values.
    if (id == kAccountUnknownID || id == 0) {
        WriteMapReply(subfunction, id, type, id == 0 ? std::string() : kAccountUnknownName, reply);
        *result = afpNoErr;
        return true;
    }
    std::string name;
    Sid sid;
    if (!GetSupportUUIDsAndACLs()) {
        sid = GetSIDForAFPID(id);
    } else {
        IdentityMap* map = GetIdentityMap();
        bool found = false;
        if (subfunction >= 5) {
            AFPUUID uuid{};
            UUIDNetworkToHost(uuid.data(), received);
            // The second lookup runs only when the map is absent or has no match. The type is
            // reset to the mask before it, because the first lookup was given its address and may
            // have changed it.
            found = (map != nullptr && map->GetNameForUUID(uuid, &name, &type) == kIdentityMap_Found) ||
                    (type = mask, GetNameFromUUID(uuid, &name, &type));
            if (!found) {
                type = mask;
                GetSIDFromUUID(uuid, &sid, &type);
            }
        } else {
            found = (map != nullptr && map->GetNameForUID(id, &name, &type) == kIdentityMap_Found) ||
                    (type = mask, GetNameFromUID(id, &name, &type));
            if (!found) {
                type = mask;
                GetSIDFromUID(id, &sid, &type);
            }
        }
        if (found) {
            WriteMapReply(subfunction, id, type, name, reply);
            *result = afpNoErr;
            return true;
        }
        // The results of the SID lookups above are not checked; an empty SID is what counts as no
        // account.
        if (sid.empty()) {
            *result = afpObjectNotFound;
            return true;
        }
    }
    // A name found through the SID also replaces the type with the account's actual kind.
    if (sid.empty() || !NameOfSid(subfunction, id, sid, &name, &type)) {
        *result = afpObjectNotFound;
        return true;
    }
    WriteMapReply(subfunction, id, type, name, reply);
    *result = afpNoErr;
    return true;
}

bool AFPMapNameToID(int subfunction, const BYTE* nameBytes, std::size_t nameLength, std::vector<BYTE>* reply,
                    AFPResult* result) {
    if (subfunction < 1 || subfunction > 6) {
        QVLOG(AfpSecurity, Warn, "\t*** AFPMapNameToID: Unsupported mapping function %d\n", subfunction);
        *result = afpParmErr;
        return true;
    }
    // A null pointer is treated as an empty name whatever length came with it, so the string below
    // never reads through it.
    if (nameBytes == nullptr) {
        nameLength = 0;
    }
    const std::string name(reinterpret_cast<const char*>(nameBytes), nameLength > kMaxMapName ? kMaxMapName : nameLength);
    bytes::Writer writer(reply);
    const bool wantsUUID = subfunction >= 5;
    // Mirrors the early answers of AFP_MapIDToName: an empty name gives 0 and the unknown name
    // gives kAccountUnknownID. As a UUID both are sixteen zero bytes.
    if (name.empty() || name == kAccountUnknownName) {
        if (wantsUUID) {
            writer.Zeros(16);
        } else {
            writer.U32BE(name.empty() ? 0 : kAccountUnknownID);
        }
        *result = afpNoErr;
        return true;
    }
    const bool user = IsUserSubfunction(subfunction);
    // Only the ID forms can skip UUIDs; subfunctions 5 and 6 continue below even when UUID support
    // is off.
    if (!wantsUUID && !GetSupportUUIDsAndACLs()) {
        WString wide;
        ConvertUTF8toUTF16(reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), wide);
        const Sid sid = GetSIDFromAccountNameW(wide, true, !user);
        if (sid.empty()) {
            *result = afpObjectNotFound;
            return true;
        }
        writer.U32BE(GetUIDForSID(sid));
        *result = afpNoErr;
        return true;
    }
    AFPUUID uuid{};
    WORD type = user ? kIdentityType_User : kIdentityType_Group;
    bool found = GetUUIDFromName(name, &uuid, &type);
    if (!found) {
        // Accounts of this machine are not in the directory: their UUIDs
        // are the identity map's own.
        const Sid sid = GetSIDFromAccountNameA(name, true, !user);
        if (!sid.empty() && GetUUIDFromSID(sid, &uuid)) {
            WORD foundType = kIdentityType_Either;
            Sid back;
            // The UUID made from the SID counts only if the identity map knows it and its type
            // includes the requested kind, so a group's name does not answer a user query.
            found = GetIdentityMap() != nullptr &&
                    GetIdentityMap()->GetSIDForUUID(uuid, &back, &foundType) == kIdentityMap_Found &&
                    (foundType & (user ? kIdentityType_User : kIdentityType_Group)) != 0;
        }
    }
    if (!found) {
        *result = afpObjectNotFound;
        return true;
    }
    if (wantsUUID) {
        BYTE network[16];
        UUIDHostToNetwork(network, uuid.data());
        writer.Bytes(network, 16);
    } else {
        writer.U32BE(GetIDFromUUID(uuid));
    }
    *result = afpNoErr;
    return true;
}
