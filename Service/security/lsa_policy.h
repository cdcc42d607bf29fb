// The LSA policy helpers: the primary domain's SID, copied once at start-up,
// and the domain names the AFP server status lists (account domain,
// primary domain or workgroup, then each trusted domain).
//
// InitializeLSA runs once on the service thread before AFP security starts;
// the SID copy lives until FreePrimaryDomainSID (only when the service frees
// its memory at shut-down). GetLSADomainNames only reads.
#pragma once

#include "platform/sid.h"

#include <string>
#include <vector>

// False only when the policy cannot be opened (never here: the policy is
// the registry store's and the system's join state).
bool InitializeLSA();
// The primary domain's SID; empty on a workgroup machine or before
// InitializeLSA.
Sid GetPrimaryDomainSID();
void FreePrimaryDomainSID();
// Appends the names as UTF-8.
void GetLSADomainNames(std::vector<std::string>& names);
