// The directory object: domain and server resolution, the pool's set-up,
// the test bind.
#include "Service/security/DirectoryServices.h"

#include "Common/log_entry_points.h"
#include "platform/domain_info.h"
#include "platform/text.h"
#include "platform/win_errors.h"

namespace {

// These errors choose only the log level in GetDefaultDomainAndLDAPServerAddress, Info instead of
// Error; the result is kDS_DomainNotSpecified either way.
constexpr DWORD kNoDomainControllerErrors[] = {8, 1004, 1212, ERROR_NO_SUCH_DOMAIN};

// "DC=" and each dot-separated label, joined by ",".
std::string DomainDN(const std::string& domain) {
    // "corp.example.com" becomes "DC=corp,DC=example,DC=com". Empty labels are skipped, so a
    // trailing dot changes nothing, and an empty domain gives an empty string.
    std::string dn;
    std::size_t start = 0;
    while (start <= domain.size()) {
        const std::size_t dot = domain.find('.', start);
        const std::string label = domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!label.empty()) {
            if (!dn.empty()) {
                dn += ",";
            }
            dn += "DC=" + label;
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return dn;
}

}  // namespace

// After a failed Initialize the pool can exist while mInitialized is still false; it is then
// destroyed without Quiesce.
DirectoryServices::~DirectoryServices() {
    if (mInitialized && mPool) {
        mPool->Quiesce();
    }
    mPool.reset();
}

// Initialize gets its pool through this virtual method, so a derived class can supply another kind
// of pool.
std::unique_ptr<DirectoryServicesConnectionPool> DirectoryServices::MakePool() {
    return std::make_unique<DirectoryServicesConnectionPool>();
}

// Null before Initialize has succeeded, after Shutdown, or when the pool has none to lend. The
// caller owes a Release for a connection it gets, which StDSConnection does at scope end.
DirectoryServicesConnection* DirectoryServices::GetConnection() {
    return mPool && mInitialized ? mPool->GetConnection(true) : nullptr;
}

// There is a single pool, bound to the domain Initialize settled on, so the domain asked for makes
// no difference.
DirectoryServicesConnection* DirectoryServices::GetConnectionForDomain(const std::string&) { return GetConnection(); }

// Compares the name, ignoring case, with the primary domain first and then with the trusted ones.
// A name that matches none leaves `out` untouched and still gives ERROR_SUCCESS, so the caller
// must preset `out`, as Initialize does with the name itself.
DWORD DirectoryServices::ConvertDomainName(const std::string& in, std::string* out) {
    std::vector<DomainInfo> trusts = LsaEnumerateTrustedDomains();
    DomainInfo primary;
    if (LsaQueryPrimaryDomain(&primary) && !primary.mDnsName.empty()) {
        trusts.insert(trusts.begin(), primary);
    }
    for (const DomainInfo& trust : trusts) {
        const std::string netbios = Utf16ToUtf8(trust.mName);
        const std::string dns = Utf16ToUtf8(trust.mDnsName);
        // Both names must be present: a trust without a DNS name has nothing to convert to.
        if (!netbios.empty() && !dns.empty() && EqualsIgnoreCaseA(netbios, in)) {
            *out = dns;
            QVLOG(DirectoryServices, Debug, "ConvertDomainName() success. [in] %s == [out] %s\n", in.c_str(),
                  out->c_str());
            return ERROR_SUCCESS;
        }
        if (!dns.empty() && EqualsIgnoreCaseA(dns, in)) {
            if (*out != in) {
                *out = in;
                QVLOG(DirectoryServices, Debug, "ConvertDomainName() assigning out to in name. [in] %s == [out] %s\n",
                      in.c_str(), out->c_str());
            } else {
                QVLOG(DirectoryServices, Debug,
                      "ConvertDomainName() skipping conversion because in and out names are the same. [in] %s == "
                      "[out] %s\n",
                      in.c_str(), out->c_str());
            }
            return ERROR_SUCCESS;
        }
    }
    QVLOG(DirectoryServices, Warn, "ConvertDomainName() failed. Unable to convert %s\n", in.c_str());
    return ERROR_SUCCESS;
}

DWORD GetDefaultDomainAndLDAPServerAddress(std::string* domain, std::string* server) {
    std::string foundDomain;
    std::string controller;
    const DWORD error = DsGetDcNameGlobalCatalog(&foundDomain, &controller);
    if (error == ERROR_SUCCESS) {
        *domain = foundDomain;
        if (controller.size() >= 2 && controller[0] == '\\' && controller[1] == '\\') {
            *server = controller.substr(2);
        } else {
            // The condition repeats the test that just failed, so it is false here; the name is
            // then used as it came.
            ASSERT_LOG(controller.size() >= 2 && controller[0] == '\\' && controller[1] == '\\');
            *server = controller;
        }
        QVLOG(DirectoryServices, Debug,
              "DS: GetDefaultDomainAndLDAPServerAddress found domain: %s  ldapServerAddress %s\n", domain->c_str(),
              server->c_str());
        return kDS_Success;
    }
    for (const DWORD noDomain : kNoDomainControllerErrors) {
        if (error == noDomain) {
            // A host in no domain (most Linux hosts) has no directory to
            // search: that is a state, not a fault.
            QVLOG(DirectoryServices, Info,
                  "DS: this host belongs to no domain (no domain controller was found, error %d): the directory "
                  "is not searched; local accounts log in as usual.\n",
                  static_cast<int>(error));
            return kDS_DomainNotSpecified;
        }
    }
    // Any other failure to find a controller (DNS unreachable): the caller
    // must not go on with an empty server.
    QVLOG(DirectoryServices, Error,
          "DS: GetDefaultDomainAndLDAPServerAddress unable to determine default domain. Win Error: %d\n",
          static_cast<int>(error));
    return kDS_DomainNotSpecified;
}

// Settles domain and server, builds the DNs, then configures a pool and proves it with a bind. The
// settings are copied to locals first, because `config` is changed along the way.
DWORD DirectoryServices::Initialize(DirectoryServicesConfig& config) {
    mConfig = config;
    std::string domain = config.mDomain;
    std::string server = config.mServerAddress;
    const WORD port = config.mPort;
    std::string bindAccount = config.mBindAccount;
    const std::string password = config.mPassword;
    std::string searchBase = config.mSearchBase;
    const std::string searchOUs = config.mSearchOUs;
    const DWORD scope = config.mScope;

    if (!domain.empty() && server.empty()) {
        // The domain's name reaches its controllers through DNS; a
        // controller configured for it is asked instead.
        const std::vector<std::string> configured = GetConfiguredDomainControllers(Utf8ToUtf16(domain));
        server = configured.empty() ? domain : configured.front();
        config.mServerAddress = server;
    }
    if (!domain.empty()) {
        std::string converted = domain;
        const DWORD error = ConvertDomainName(domain, &converted);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        domain = converted;
        config.mDomain = domain;
    }
    // Discovery replaces both values, so a server configured without a domain is not kept.
    if (domain.empty() || server.empty()) {
        const DWORD result = GetDefaultDomainAndLDAPServerAddress(&domain, &server);
        if (result != kDS_Success) {
            return result;
        }
        config.mDomain = domain;
        config.mServerAddress = server;
    }
    // mConfig was copied before the domain and server were resolved, so these two fields are
    // brought up to date here.
    mConfig.mDomain = config.mDomain;
    mConfig.mServerAddress = config.mServerAddress;

    const std::string dn = DomainDN(domain);
    if (!bindAccount.empty() && bindAccount[0] == '\\') {
        bindAccount += dn;
    }
    // The configured base is a prefix that brings its own comma: "OU=Staff," gives
    // "OU=Staff,DC=example,DC=com", and an empty one gives the domain's DN alone. Only the local
    // copy grows, so calling Initialize again with the same config does not append the DN twice.
    searchBase += dn;

    mPool = MakePool();
    QVLOG(DirectoryServices, Debug,
          "DS Initialize connection pool: \n\tdomain: %s   \n\tserverAddress: %s   \n\tbind account: %s   "
          "\n\tsearchBase: %s   \n\tsearchOUs: %s\n",
          domain.c_str(), server.c_str(), bindAccount.c_str(), searchBase.c_str(), searchOUs.c_str());
    mPool->Configure(domain, server, port, bindAccount, password, searchBase, searchOUs, scope);
    // TestBind takes its connection straight from mPool, since GetConnection answers null until
    // mInitialized is set below.
    const DWORD result = TestBind();
    if (result != kDS_Success) {
        QVLOG(DirectoryServices, Error, "DS Initialize: initialization error result=%ld.", static_cast<long>(result));
        return result;
    }
    if (bindAccount.empty() && password.empty()) {
        QVLOG(DirectoryServices, Warn, "DirectoryServices bind information missing. Binding as default user\n");
    }
    mInitialized = true;
    return kDS_Success;
}

DWORD DirectoryServices::Shutdown() {
    if (!mInitialized) {
        return kDS_Success;
    }
    if (mPool) {
        // Lent connections must be back before the pool goes: Release calls through the
        // connection's plain pointer to it.
        mPool->Quiesce();
        mPool.reset();
    }
    return kDS_Success;
}

// Borrows one connection and binds it, which is what shows whether the server answers and accepts
// the account; connecting alone does not.
DWORD DirectoryServices::TestBind() {
    if (!mPool) {
        return kDS_NoConnection;
    }
    DirectoryServicesConnection* connection = mPool->GetConnection(true);
    // No connection at all is a failure of the test, not a success.
    DWORD result = kDS_UnreachableServer;
    if (connection != nullptr) {
        result = connection->Bind();
        // Release comes after the result is taken, since the pool may delete a returned
        // connection.
        connection->Release();
    }
    if (result != kDS_Success) {
        // Only the object's own copy of the settings records the failure, not the caller's config.
        mConfig.mBindCheck = 0;
    }
    return result;
}
