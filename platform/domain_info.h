// The machine's place among Windows domains, as the LSA policy and the
// domain controller locator tell it on Windows: the account domain (this
// machine), the primary domain it is joined to (or its workgroup), the
// domains that domain trusts, and where their domain controllers are.
//
// Sources, in order: the settings of the registry store's policy key
// (kDomainPolicyKey, machine-wide, written by the administrator):
//   PrimaryDomain        REG_SZ  the NetBIOS name of the domain or workgroup
//   PrimaryDomainDnsName REG_SZ  its DNS name (domains only)
//   PrimaryDomainSid     REG_SZ  its SID, "S-1-5-21-..." (domains only)
//   TrustedDomains       REG_MULTI_SZ  "NETBIOS;dns.name;S-1-5-21-..." each
//   DomainControllers    REG_MULTI_SZ  "DOMAIN=host[,host...]" each
//   DNSServer            REG_SZ  "address[:port]" asked for SRV records in
//                                place of the system's resolver
// and, when no primary domain is set there, the system's join state as
// winbind reports it (wbinfo); a machine that is neither configured nor
// joined is in the workgroup "WORKGROUP" without a domain SID.
//
// Domain controllers come from DomainControllers, else from DNS SRV records
// (_ldap._tcp.dc._msdcs.<dns name> for a controller, _gc._tcp.<dns name>
// for a global catalogue), NetBIOS names being turned into DNS names
// through the primary and trusted domains.
//
// Errors (Windows codes): NERR_DCNotFound when DNS has no controller for a
// domain, ERROR_NO_SUCH_DOMAIN when there is no domain to ask about,
// ERROR_INVALID_PARAMETER for an empty name, ERROR_NETWORK_UNREACHABLE
// when the DNS server cannot be asked.
#pragma once

#include "platform/sid.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

constexpr const char* kDomainPolicyKey = "SECURITY\\Quorvant\\Policy";
constexpr DWORD NERR_DCNotFound = 2453;

struct DomainInfo {
    WString mName;     // NetBIOS name
    WString mDnsName;  // empty for the account domain and a workgroup
    Sid mSid;          // empty for a workgroup
};

// LsaQueryInformationPolicy: account domain (always answers), primary
// domain (false only when the policy cannot be read).
bool LsaQueryAccountDomain(DomainInfo* info);
bool LsaQueryPrimaryDomain(DomainInfo* info);
// LsaEnumerateTrustedDomains: the configured trusts, in their order.
std::vector<DomainInfo> LsaEnumerateTrustedDomains();

// The DomainControllers setting's hosts for a domain (by either name).
std::vector<std::string> GetConfiguredDomainControllers(const WString& domain);

// NetGetDCName: "\\host" of a domain controller of `domain` (NetBIOS or
// DNS name).
DWORD NetGetDCName(const WString& domain, WString* controller);
// DsGetDcName for the primary domain with a global catalogue: the domain's
// DNS name and "\\host" of the catalogue server.
DWORD DsGetDcNameGlobalCatalog(std::string* domain, std::string* controller);

// SRV targets of a DNS name, lowest priority first, through the configured
// DNS server or the system's resolver. Empty with NERR_DCNotFound when the
// name has none.
DWORD QuerySrvTargets(const std::string& name, std::vector<std::string>* targets);
