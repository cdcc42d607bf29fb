// Security identifiers in Windows' binary form: a revision byte (1), a
// sub-authority count (at most 15), a 48-bit identifier authority stored
// big-endian, then the sub-authorities as little-endian 32-bit values.
// A SID is held as its bytes (`Sid`), exactly as it travels in security
// descriptors, tokens and directory attributes, so that comparing and
// hashing work on the bytes.
//
// Errors: the parsers (IsValidSid over outside bytes, ConvertStringSidToSid)
// answer false for anything that is not a well-formed SID; nothing here
// reads past the bytes it is given. The accessors expect a valid SID and
// answer 0 for an index past its count.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Sid = std::vector<BYTE>;

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
// 8 header bytes and 15 sub-authorities.
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

// Identifier authorities.
constexpr std::uint64_t SECURITY_NULL_SID_AUTHORITY = 0;
constexpr std::uint64_t SECURITY_WORLD_SID_AUTHORITY = 1;
constexpr std::uint64_t SECURITY_LOCAL_SID_AUTHORITY = 2;
constexpr std::uint64_t SECURITY_CREATOR_SID_AUTHORITY = 3;
constexpr std::uint64_t SECURITY_NT_AUTHORITY = 5;

// Well-known sub-authorities and RIDs.
constexpr DWORD SECURITY_ANONYMOUS_LOGON_RID = 7;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_NT_NON_UNIQUE = 21;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_USER_RID_ADMIN = 500;
constexpr DWORD DOMAIN_USER_RID_GUEST = 501;
constexpr DWORD DOMAIN_GROUP_RID_ADMINS = 512;
constexpr DWORD DOMAIN_GROUP_RID_USERS = 513;
constexpr DWORD DOMAIN_GROUP_RID_GUESTS = 514;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;

// A SID of `authority` with these sub-authorities (at most 15 are kept).
Sid MakeSid(std::uint64_t authority, std::initializer_list<DWORD> subAuthorities);
Sid MakeSid(std::uint64_t authority, const std::vector<DWORD>& subAuthorities);

// Well-formed: revision 1, count at most 15, and `available` bytes hold it.
bool IsValidSid(const BYTE* bytes, std::size_t available);
bool IsValidSid(const Sid& sid);
// 8 + 4 * count: the bytes of the SID that starts at `bytes` (valid).
DWORD GetLengthSid(const BYTE* bytes);
// Byte equality of two valid SIDs (false when either is invalid).
bool EqualSid(const Sid& a, const Sid& b);

BYTE GetSidSubAuthorityCount(const Sid& sid);
DWORD GetSidSubAuthority(const Sid& sid, std::size_t index);
std::uint64_t GetSidIdentifierAuthority(const Sid& sid);
// The last sub-authority (a domain account's RID); 0 without any.
DWORD GetSidLastSubAuthority(const Sid& sid);
// `domain` with one more sub-authority; an empty SID when it already has 15.
Sid AppendSidSubAuthority(const Sid& domain, DWORD subAuthority);
// The SID without its last sub-authority (its domain); empty without any.
Sid GetSidDomainPart(const Sid& sid);

// "S-1-5-21-..." (an authority of 2^32 or more in hexadecimal, as Windows
// writes it); "" for an invalid SID.
std::string ConvertSidToStringSidA(const Sid& sid);
// Parses the same form; false for anything else (no more than 15
// sub-authorities, each a 32-bit decimal number).
bool ConvertStringSidToSidA(const std::string& text, Sid* sid);
