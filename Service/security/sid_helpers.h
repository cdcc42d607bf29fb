// The SID helpers the security layer shares: the well-known SIDs it keeps,
// SIDs in log lines, account types, lookups by name and the SIDs of tokens.
//
// Every helper answers rather than fails: an account that cannot be looked
// up gives "UNKNOWN (error = n)" in a display string, type 0, or an empty
// SID, and the caller decides.
#pragma once

#include "platform/sid.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <cstdint>
#include <string>

// The shared well-known SIDs (built once; never freed by callers).
const Sid& GetEveryonePSID();
const Sid& GetAnonymousPSID();

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" of a UUID in host
// order: the first field as a little-endian 32-bit number, the next two as
// little-endian 16-bit numbers, then the eight remaining bytes in order.
std::string FormatUUIDString(const std::uint8_t uuid[16]);

// "DOMAIN\name (S-1-5-...)" for log lines; "UNKNOWN (error = %ld)  (S-...)"
// when the lookup fails, "NULL SID" for an empty SID.
std::string GetSIDDisplayString(const Sid& sid);

// 1 user; 2 group, alias or well-known group; 0 otherwise (logged at ACL
// warn) and when the lookup fails.
int GetSIDAccountType(const Sid& sid);

// The SID of an account name; empty when there is none, or when
// `refuseDomain` is set and the name is a domain's. `preferGroup` chooses
// the group where a user and a group share the name.
Sid GetSIDFromAccountNameA(const std::string& name, bool refuseDomain, bool preferGroup = false);
Sid GetSIDFromAccountNameW(const WString& name, bool refuseDomain, bool preferGroup = false);

// The token's user SID; empty when the token has none.
Sid CopyTokenUserSID(const TokenRef& token);

// The domain the account name belongs to.
bool GetUserDomain(const WString& userName, WString* domain);
