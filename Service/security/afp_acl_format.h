// The AFP access control entry and list, and the conversions between AFP
// rights, flags and entries and their Windows counterparts; the AFP
// access-rights word and UNIX modes.
//
// Invariants: an AFP_ACE is 24 bytes (UUID, flags, rights); the lists the
// server builds hold host-order entries, the ones exchanged with the AFP
// handlers network-order ones (the *Network helpers convert one entry in
// place). Lists grow as needed: there is no fixed entry limit.
//
// Errors: the entry conversions answer false (and log) when a UUID has no
// SID, a SID no UUID, or the entry is of a kind the other side cannot hold.
#pragma once

#include "Service/security/IdentityMap.h"
#include "platform/security_descriptor.h"

#include <cstdint>
#include <vector>

struct AFP_ACE {
    AFPUUID mUUID{};
    DWORD mFlags = 0;
    DWORD mRights = 0;
};

struct AFP_ACL {
    DWORD mFlags = 0;  // written as 0, never read
    std::vector<AFP_ACE> mEntries;
};

// Entry flags.
constexpr DWORD kAFPAceKindMask = 0x3;
constexpr DWORD kAFPAcePermit = 0x1;
constexpr DWORD kAFPAceDeny = 0x2;
constexpr DWORD kAFPAceUNIXPermission = 0x4;
constexpr DWORD kAFPAceInherited = 0x10;
constexpr DWORD kAFPAceFileInherit = 0x20;
constexpr DWORD kAFPAceDirectoryInherit = 0x40;
constexpr DWORD kAFPAceLimitInherit = 0x80;
constexpr DWORD kAFPAceOnlyInherit = 0x100;

ACCESS_MASK ConvertAFPRightsToWinAccessMask(DWORD afpRights);
DWORD ConvertWinAccessMaskToAFPRights(ACCESS_MASK mask);
BYTE ConvertAFPFlagsToWinAceFlags(DWORD afpFlags);
DWORD ConvertWinAceFlagsToAFPFlags(BYTE aceFlags);

// Host-order AFP entry to a Windows allow or deny ACE, and back.
bool ConvertAFPAceToWinAce(const AFP_ACE& afpAce, Ace* winAce);
bool ConvertWinAceToAFPAce(const Ace& winAce, AFP_ACE* afpAce);

// One entry between network and host order, in place.
void AFPAceNetworkToHost(AFP_ACE* ace);
void AFPAceHostToNetwork(AFP_ACE* ace);

// Wire form of a list: count, flags word, 24-byte entries (big-endian).
std::vector<BYTE> EncodeAFPACL(const AFP_ACL& acl);
// False when the bytes are shorter than the count says.
bool DecodeAFPACL(const BYTE* bytes, std::size_t length, AFP_ACL* acl);

// The AFP access-rights word and UNIX modes.
constexpr DWORD kAFPRightsUsedForWrite = 0x70707;
WORD ConvertAFPAccessRightsToUNIXMode(DWORD rights, bool isDirectory, bool isLink);
DWORD ConvertUNIXModeToAFPAccessRights(DWORD mode);
