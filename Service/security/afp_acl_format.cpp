// AFP entries and rights against Windows ACEs and masks.
#include "Service/security/afp_acl_format.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/security/account_mapping.h"
#include "Service/security/sid_helpers.h"

namespace {

// Translates access entries between their AFP and Windows forms, reads and writes the wire form of
// a list, and maps the AFP access-rights word to UNIX modes. Two tables drive the rights and flag
// conversions in both directions, so one new pair serves both, and a bit without a pair is
// dropped. The entry converters put these together with the UUID and SID lookups and expect
// host-order entries; the in-place swaps have to come first for an entry that arrived in network
// order.
struct RightPair {
    DWORD mAFP;
    ACCESS_MASK mWindows;
};

// Every Windows constant here is a single bit, so the "&" tests in both directions are exact. AFP
// 0x6 becomes FILE_READ_DATA | FILE_WRITE_DATA, which is 0x3. Generic rights pass through as
// generic bits and are not expanded into specific ones.
constexpr RightPair kRights[] = {
    {0x2, FILE_READ_DATA},         {0x4, FILE_WRITE_DATA},         {0x8, FILE_EXECUTE},
    {0x10, DELETE},                {0x20, FILE_APPEND_DATA},       {0x40, FILE_DELETE_CHILD},
    {0x80, FILE_READ_ATTRIBUTES},  {0x100, FILE_WRITE_ATTRIBUTES}, {0x200, FILE_READ_EA},
    {0x400, FILE_WRITE_EA},        {0x800, READ_CONTROL},          {0x1000, WRITE_DAC},
    {0x2000, WRITE_OWNER},         {0x100000, SYNCHRONIZE},        {0x200000, GENERIC_ALL},
    {0x400000, GENERIC_EXECUTE},   {0x800000, GENERIC_WRITE},      {0x1000000, GENERIC_READ},
};

struct FlagPair {
    DWORD mAFP;
    BYTE mWindows;
};

constexpr FlagPair kFlags[] = {
    {kAFPAceInherited, INHERITED_ACE},
    {kAFPAceFileInherit, OBJECT_INHERIT_ACE},
    {kAFPAceDirectoryInherit, CONTAINER_INHERIT_ACE},
    {kAFPAceLimitInherit, NO_PROPAGATE_INHERIT_ACE},
    {kAFPAceOnlyInherit, INHERIT_ONLY_ACE},
};

}  // namespace

ACCESS_MASK ConvertAFPRightsToWinAccessMask(DWORD afpRights) {
    ACCESS_MASK mask = 0;
    for (const RightPair& pair : kRights) {
        if (afpRights & pair.mAFP) mask |= pair.mWindows;
    }
    return mask;
}

DWORD ConvertWinAccessMaskToAFPRights(ACCESS_MASK mask) {
    DWORD rights = 0;
    for (const RightPair& pair : kRights) {
        if (mask & pair.mWindows) rights |= pair.mAFP;
    }
    return rights;
}

BYTE ConvertAFPFlagsToWinAceFlags(DWORD afpFlags) {
    BYTE flags = 0;
    for (const FlagPair& pair : kFlags) {
        // The kind bits and kAFPAceUNIXPermission have no pair and vanish here: 0x61 (permit, file
        // and directory inherit) gives 0x03. The reverse yields only 0x60, so
        // ConvertWinAceToAFPAce has to add the kind itself.
        if (afpFlags & pair.mAFP) flags = static_cast<BYTE>(flags | pair.mWindows);
    }
    return flags;
}

DWORD ConvertWinAceFlagsToAFPFlags(BYTE aceFlags) {
    DWORD flags = 0;
    for (const FlagPair& pair : kFlags) {
        if (aceFlags & pair.mWindows) flags |= pair.mAFP;
    }
    return flags;
}

bool ConvertAFPAceToWinAce(const AFP_ACE& afpAce, Ace* winAce) {
    Sid sid;
    WORD type = 3;
    if (!GetSIDFromUUID(afpAce.mUUID, &sid, &type)) {
        const AFPUUID& u = afpAce.mUUID;
        QVLOG(AfpSecurity, Error,
              "Unable to convert UUID to SID, UUID: %08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X\n",
              static_cast<unsigned>(u[0] | u[1] << 8 | u[2] << 16 | static_cast<unsigned>(u[3]) << 24),
              static_cast<unsigned>(u[4] | u[5] << 8), static_cast<unsigned>(u[6] | u[7] << 8), u[8], u[9], u[10],
              u[11], u[12], u[13], u[14], u[15]);
        return false;
    }
    const DWORD kind = afpAce.mFlags & kAFPAceKindMask;
    // Zero is the only kind refused. Past this point exactly kAFPAcePermit makes an allow entry
    // and any other value a deny entry.
    if (kind == 0) {
        QVLOG(AfpSecurity, Error, "ConvertAFPAceToWinAce invalid ACE type. Flags : %d\n",
              static_cast<int>(afpAce.mFlags));
        return false;
    }
    *winAce = MakeAce(kind == kAFPAcePermit ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE,
                      ConvertAFPFlagsToWinAceFlags(afpAce.mFlags), ConvertAFPRightsToWinAccessMask(afpAce.mRights),
                      sid);
    return true;
}

bool ConvertWinAceToAFPAce(const Ace& winAce, AFP_ACE* afpAce) {
    // Both failure returns come before the first write to afpAce, so the caller's entry is
    // unchanged on false.
    if (!winAce.IsAllow() && !winAce.IsDeny()) {
        QVLOG(AfpSecurity, Warn, "ConvertWinAceToAFPAce: Other ACE type encountered in ACL. Type: %d\n",
              static_cast<int>(winAce.mType));
        return false;
    }
    AFPUUID uuid{};
    if (!GetUUIDFromSID(winAce.mSid, &uuid)) {
        QVLOG(AfpSecurity, Info, "Unable to convert SID to UUID. SID: %s\n", GetSIDDisplayString(winAce.mSid).c_str());
        return false;
    }
    afpAce->mUUID = uuid;
    afpAce->mRights = ConvertWinAccessMaskToAFPRights(winAce.mMask);
    afpAce->mFlags = (winAce.IsAllow() ? kAFPAcePermit : kAFPAceDeny) | ConvertWinAceFlagsToAFPFlags(winAce.mFlags);
    return true;
}

// Storing in one byte order and loading in the other reverses the four bytes on any machine:
// 0x01000000 becomes 0x00000001. An entry does not record which order it is in, so a second call
// would undo the first.
void AFPAceNetworkToHost(AFP_ACE* ace) {
    UUIDNetworkToHost(ace->mUUID.data(), ace->mUUID.data());
    BYTE raw[4];
    bytes::StoreU32LE(raw, ace->mFlags);
    ace->mFlags = bytes::LoadU32BE(raw);
    bytes::StoreU32LE(raw, ace->mRights);
    ace->mRights = bytes::LoadU32BE(raw);
}

void AFPAceHostToNetwork(AFP_ACE* ace) {
    UUIDHostToNetwork(ace->mUUID.data(), ace->mUUID.data());
    BYTE raw[4];
    bytes::StoreU32BE(raw, ace->mFlags);
    ace->mFlags = bytes::LoadU32LE(raw);
    bytes::StoreU32BE(raw, ace->mRights);
    ace->mRights = bytes::LoadU32LE(raw);
}

std::vector<BYTE> EncodeAFPACL(const AFP_ACL& acl) {
    std::vector<BYTE> out;
    bytes::Writer writer(&out);
    writer.U32BE(static_cast<DWORD>(acl.mEntries.size()));
    writer.U32BE(0);
    for (const AFP_ACE& ace : acl.mEntries) {
        writer.Bytes(ace.mUUID.data(), ace.mUUID.size());
        writer.U32BE(ace.mFlags);
        writer.U32BE(ace.mRights);
    }
    return out;
}

bool DecodeAFPACL(const BYTE* data, std::size_t length, AFP_ACL* acl) {
    bytes::Reader reader(data, length);
    DWORD count = 0;
    DWORD flags = 0;
    // Dividing the remaining bytes avoids the overflow that count * 24 could cause in 32 bits.
    // With 50 bytes after the two header words, 50 / 24 is 2, so a count of 3 is refused; surplus
    // bytes are ignored.
    if (!reader.U32BE(&count) || !reader.U32BE(&flags) || count > reader.Remaining() / 24) {
        return false;
    }
    // Entries collect in a local list, so the caller's list is replaced only after every read has
    // succeeded.
    AFP_ACL decoded;
    for (DWORD i = 0; i < count; ++i) {
        AFP_ACE ace;
        reader.Copy(ace.mUUID.data(), ace.mUUID.size());
        reader.U32BE(&ace.mFlags);
        reader.U32BE(&ace.mRights);
        decoded.mEntries.push_back(ace);
    }
    if (!reader.Ok()) {
        return false;
    }
    *acl = std::move(decoded);
    return true;
}

WORD ConvertAFPAccessRightsToUNIXMode(DWORD rights, bool isDirectory, bool isLink) {
    DWORD mode = 0;
    // Each AFP byte holds one class: the lowest is the owner, then group, then others. 0x030307
    // gives 7, 5 and 5, which is mode 0755, because AFP numbers search, read and write as 1, 2 and
    // 4 while UNIX uses 1, 4 and 2.
    const DWORD classes[3][2] = {{0, 6}, {8, 3}, {16, 0}};  // AFP shift, mode shift
    for (const auto& c : classes) {
        const DWORD bits = rights >> c[0];
        if (bits & 0x1) mode |= 1u << c[1];  // search -> x
        if (bits & 0x2) mode |= 4u << c[1];  // read -> r
        if (bits & 0x4) mode |= 2u << c[1];  // write -> w
    }
    // The file type goes into the top four bits, and a directory wins over a link. A directory
    // with 0755 comes out as 0x41ED.
    mode |= isDirectory ? 0x4000 : isLink ? 0xA000 : 0x8000;
    return static_cast<WORD>(mode);
}

DWORD ConvertUNIXModeToAFPAccessRights(DWORD mode) {
    DWORD rights = 0;
    const DWORD classes[3][2] = {{0, 6}, {8, 3}, {16, 0}};
    for (const auto& c : classes) {
        // Only the nine permission bits are looked at, so type bits are dropped: 0x41ED gives
        // 0x030307 again.
        const DWORD bits = mode >> c[1];
        if (bits & 1) rights |= 0x1u << c[0];
        if (bits & 4) rights |= 0x2u << c[0];
        if (bits & 2) rights |= 0x4u << c[0];
    }
    return rights;
}
