// One LDAP connection of the directory pool: configure, connect, bind,
// look up, reconnect.
#include "Service/security/DirectoryServices.h"

#include "Common/log_entry_points.h"

#include <ldap.h>
#include <sasl/sasl.h>

#include <cstring>

namespace {

// Protocol codes the lookup tells apart (the library's own server-down and
// connect-error codes are negative).
constexpr int kLDAPReferral = 10;
// Answered when the search base itself does not exist. SearchOneBase counts that as nothing found,
// so one missing OU does not end a lookup.
constexpr int kLDAPNoSuchObject = 32;

// Bounds the wait for the network connection to open; the operation timeout below bounds the wait
// for the answer to a synchronous bind or search.
constexpr long kNetworkTimeoutSeconds = 10;
constexpr long kOperationTimeoutSeconds = 60;

// Requested with every search beside the wanted attribute, so one round trip gives both the value
// and the object's type.
constexpr const char* kAccountTypeAttribute = "sAMAccountType";

// The header keeps the session as void*, which spares its users from including ldap.h.
LDAP* Session(void* handle) { return static_cast<LDAP*>(handle); }

// A true result makes SearchOneBase reconnect and search once more. The values 81 and 91 count as
// well as the library's own negative constants.
bool IsServerDownOrConnectError(int rc) {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == 81 || rc == 91;
}

// GSSAPI asks nothing of the caller: every interaction gets its default.
int SaslInteract(LDAP*, unsigned, void*, void* interactions) {
    // The array has no count; the entry with SASL_CB_LIST_END closes it. An entry without a
    // default gets a null result of length 0.
    for (auto* interaction = static_cast<sasl_interact_t*>(interactions); interaction->id != SASL_CB_LIST_END;
         ++interaction) {
        interaction->result = interaction->defresult;
        interaction->len = interaction->defresult != nullptr ? static_cast<unsigned>(std::strlen(interaction->defresult)) : 0;
    }
    return LDAP_SUCCESS;
}

// Turns the attribute's decimal text into the type Lookup reports: 2 for a group, 1 for a user, 0
// for anything else. "805306368" gives 1; text that is not a number parses as 0 and so gives 0
// too.
WORD AccountTypeOf(const std::string& text) {
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value == 268435456ul || value == 536870912ul) {
        QVLOG(DirectoryServices, Debug, "LDAP: object is found type: GROUP\n");
        return 2;
    }
    if (value == 805306368ul) {
        QVLOG(DirectoryServices, Debug, "LDAP: object is found type: USER\n");
        return 1;
    }
    QVLOG(DirectoryServices, Debug, "LDAP: object found is type set to unknown but search returned: %d\n",
          static_cast<int>(value));
    return 0;
}

}  // namespace

DirectoryServicesConnection::DirectoryServicesConnection(DirectoryServicesConnectionPool* pool) : mPool(pool) {}

// A virtual call in a destructor runs this class's Disconnect, even when a derived class overrides
// it.
DirectoryServicesConnection::~DirectoryServicesConnection() { Disconnect(); }

// The caller must not touch the connection afterwards: the pool may lend it to another thread or
// delete it.
void DirectoryServicesConnection::Release() {
    if (mPool != nullptr) {
        mPool->ReturnConnection(this);
    }
}

// Stores the settings, lays out the search bases in the order Lookup tries them, picks the bind
// method and prepares the session. It does not bind; that waits for Bind or the first Lookup.
DWORD DirectoryServicesConnection::Configure(const std::string& domain, const std::string& server, WORD port,
                                             const std::string& bindName, const std::string& password,
                                             const std::string& baseDN, const std::string& searchOUs, DWORD scope) {
    mDomain = domain;
    mServerAddress = server;
    mPort = port;
    mBindName = bindName;
    mPassword = password;
    mConfiguredBindName = bindName;
    mConfiguredPassword = password;
    mScope = scope;
    mSearchBases.clear();
    if (!searchOUs.empty()) {
        std::size_t start = 0;
        // With the base "DC=example,DC=com", "OU=A;OU=B" gives "OU=A,DC=example,DC=com" and then
        // "OU=B,DC=example,DC=com". Empty parts, as in "OU=A;;OU=B" or after a last semicolon, are
        // skipped.
        while (start <= searchOUs.size()) {
            const std::size_t end = searchOUs.find(';', start);
            const std::string ou = searchOUs.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!ou.empty()) {
                mSearchBases.push_back(ou + "," + baseDN);
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    // These bases follow the configured OUs, so an object found in an OU is answered from there.
    // Port 3268 searches from the base itself, other ports only from the two containers below it.
    if (port == 3268) {
        mSearchBases.push_back(baseDN);
    } else {
        mSearchBases.push_back("CN=Users," + baseDN);
        mSearchBases.push_back("OU=Groups," + baseDN);
    }
    mBindMethod = bindName.empty() && password.empty() ? kDSBind_Negotiate : kDSBind_Simple;
    return Connect();
}

// ldap_initialize only prepares a session and contacts nobody, so success here does not mean that
// the server is reachable. That shows at the first bind or search.
DWORD DirectoryServicesConnection::Connect() {
    const std::string uri = "ldap://" + mServerAddress + ":" + std::to_string(mPort);
    LDAP* session = nullptr;
    int rc = ldap_initialize(&session, uri.c_str());
    if (rc != LDAP_SUCCESS || session == nullptr) {
        QVLOG(DirectoryServices, Error, "LDAP: ldap_init failed, rc = %ld", static_cast<long>(rc));
        // A missing session with a success code is turned into a parameter error, so it is not
        // reported as LDAP_SUCCESS.
        const DWORD mapped = MapLDAPResult(rc == LDAP_SUCCESS ? LDAP_PARAM_ERROR : rc);
        return mapped;
    }
    // Stored before the options are set, so that Disconnect frees the session even when setting
    // the version fails below.
    mLdap = session;
    // SASL binds exist only in version 3 of the protocol.
    const int version = LDAP_VERSION3;
    rc = ldap_set_option(session, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc != LDAP_OPT_SUCCESS) {
        QVLOG(DirectoryServices, Error, "LDAP: ldap_set_option( LDAP_OPT_PROTOCOL_VERSION ) failed, rc = %ld",
              static_cast<long>(rc));
        return MapLDAPResult(rc);
    }
    // Referrals are answered, not followed: following one would send the
    // bind to whatever server the referral names.
    ldap_set_option(session, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // A GSSAPI bind names the server as configured: its principal is not
    // taken from a reverse look-up of its address, which a forged DNS
    // answer could choose.
    ldap_set_option(session, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    // A server that stops answering must not hold a session thread for
    // ever.
    timeval network{kNetworkTimeoutSeconds, 0};
    ldap_set_option(session, LDAP_OPT_NETWORK_TIMEOUT, &network);
    timeval operation{kOperationTimeoutSeconds, 0};
    ldap_set_option(session, LDAP_OPT_TIMEOUT, &operation);
    return kDS_Success;
}

// Keeps its result in mBindResult, which Lookup checks before it searches. The attempt is recorded
// even without a session, so Lookup does not bind again on its own.
DWORD DirectoryServicesConnection::Bind() {
    mBindAttempted = true;
    if (mLdap == nullptr) {
        mBindResult = kDS_NoConnection;
        return mBindResult;
    }
    int rc = LDAP_SUCCESS;
    if (mBindMethod == kDSBind_Negotiate) {
        // No DN is passed, because the identity comes from the Kerberos credentials. The quiet
        // flag suppresses prompts, which a service could not answer.
        rc = ldap_sasl_interactive_bind_s(Session(mLdap), nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                          &SaslInteract, nullptr);
    } else {
        berval credentials{};
        // The berval only borrows mPassword's buffer, which stays valid through this synchronous
        // call; the cast is needed because the field is not const.
        credentials.bv_val = const_cast<char*>(mPassword.c_str());
        credentials.bv_len = mPassword.size();
        rc = ldap_sasl_bind_s(Session(mLdap), mBindName.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                              nullptr);
    }
    if (rc != LDAP_SUCCESS) {
        QVLOG(DirectoryServices, Error, "LDAP: ldap_bind_s( %s, ****, %ld ) failed, rc = %ld", mBindName.c_str(),
              static_cast<long>(mBindMethod), static_cast<long>(rc));
        mBindName = mConfiguredBindName;
        mPassword = mConfiguredPassword;
        mBindResult = MapLDAPResult(rc);
        return mBindResult;
    }
    mBindResult = kDS_Success;
    QVLOG(DirectoryServices, Info, "LDAP: bind succeeded [domain: %s, ip: %s,%lu; bn: %s", mDomain.c_str(),
          mServerAddress.c_str(), static_cast<unsigned long>(mPort), mBindName.c_str());
    return kDS_Success;
}

// The old session has to go first, because Connect overwrites mLdap. The new one starts
// unauthenticated, hence the bind at the end.
DWORD DirectoryServicesConnection::Reconnect() {
    QVLOG(DirectoryServices, Info, "LDAP: reconnecting to LDAP server %s, %lu; bn: %s", mServerAddress.c_str(),
          static_cast<unsigned long>(mPort), mBindName.c_str());
    Disconnect();
    const DWORD result = Connect();
    if (result != kDS_Success) {
        return result;
    }
    return Bind();
}

void DirectoryServicesConnection::Disconnect() {
    if (mLdap == nullptr) {
        return;
    }
    QVLOG(DirectoryServices, Info, "LDAP: disconnecting from LDAP server %s, %lu; bn: %s", mServerAddress.c_str(),
          static_cast<unsigned long>(mPort), mBindName.c_str());
    // This call also frees the session, so the pointer is cleared at once; a second Disconnect,
    // such as the destructor's, then does nothing.
    ldap_unbind_ext_s(Session(mLdap), nullptr, nullptr);
    mLdap = nullptr;
}

// One search in one base: found (value and type written), not found here,
// or an error that ends the lookup.
DWORD DirectoryServicesConnection::SearchOneBase(const std::string& base, const std::string& filter,
                                                 const char* attribute, bool text, std::string* value, WORD* type,
                                                 bool* found) {
    *found = false;
    // The library expects a null-terminated list of non-const strings.
    char* attributes[] = {const_cast<char*>(attribute), const_cast<char*>(kAccountTypeAttribute), nullptr};
    // At most two passes: a lost server on the first one leads to a reconnect and a repeat of the
    // same search, and on the second one ends the lookup.
    for (int attempt = 0;; ++attempt) {
        LDAPMessage* result = nullptr;
        // A missing session, as a failed Reconnect can leave, is treated like a lost server, so
        // the next lookup tries to connect again.
        int rc = mLdap == nullptr ? LDAP_SERVER_DOWN
                                  : ldap_search_ext_s(Session(mLdap), base.c_str(), static_cast<int>(mScope),
                                                      filter.c_str(), attributes, 0, nullptr, nullptr, nullptr, 0,
                                                      &result);
        // A referral that came with a result is read like a normal answer: entries in it count,
        // and without any the object is simply not found here.
        if (rc == kLDAPReferral && result != nullptr) {
            QVLOG(DirectoryServices, Debug, "referred\n");
            rc = LDAP_SUCCESS;
        }
        if (rc == LDAP_SUCCESS) {
            // Only exactly one entry is an answer. None or several return kDS_Success with `found`
            // false, and Lookup goes on to the next base; an ambiguous name is therefore never
            // settled by picking an entry.
            const int count = ldap_count_entries(Session(mLdap), result);
            if (count >= 2) {
                QVLOG(DirectoryServices, Debug, "LDAP: multiple entries found for filter %s in search base %s\n",
                      filter.c_str(), base.c_str());
            }
            if (count == 1) {
                LDAPMessage* entry = ldap_first_entry(Session(mLdap), result);
                berval** values = ldap_get_values_len(Session(mLdap), entry, attribute);
                if (values == nullptr || values[0] == nullptr) {
                    QVLOG(DirectoryServices, Info,
                          "LDAP: ldap_get_values_len( %s ) returned NULL - OBJECT NOT FOUND %s\n", attribute,
                          filter.c_str());
                } else {
                    // Copied by length, not as a C string, because binary values such as SIDs and
                    // GUIDs may contain zero bytes.
                    value->assign(values[0]->bv_val, values[0]->bv_len);
                    if (text) {
                        // The added zero byte counts in the size: "bob" is returned as 4 bytes.
                        value->push_back('\0');
                    }
                    QVLOG(DirectoryServices, Debug, "LDAP: found %s for request: %s \n", attribute, filter.c_str());
                    berval** types = ldap_get_values_len(Session(mLdap), entry, kAccountTypeAttribute);
                    if (types == nullptr || types[0] == nullptr) {
                        QVLOG(DirectoryServices, Debug, "LDAP: type not returned...assuming user\n");
                        *type = 1;
                    } else {
                        *type = AccountTypeOf(std::string(types[0]->bv_val, types[0]->bv_len));
                    }
                    if (types != nullptr) {
                        ldap_value_free_len(types);
                    }
                    *found = true;
                }
                // Value lists are allocated apart from the search result, so each needs its own
                // release. The entry belongs to the result, which is freed last.
                if (values != nullptr) {
                    ldap_value_free_len(values);
                }
            }
            ldap_msgfree(result);
            return kDS_Success;
        }
        // The library can hand back a result along with an error. It is freed here, before the
        // branches that return or search again.
        if (result != nullptr) {
            ldap_msgfree(result);
        }
        if (rc == kLDAPNoSuchObject) {
            QVLOG(DirectoryServices, Info,
                  "LDAP: search failed with LDAP_NO_SUCH_OBJECT searching in %s. The OU probably does not exist.\n",
                  base.c_str());
            return kDS_Success;
        }
        if (IsServerDownOrConnectError(rc)) {
            if (attempt > 0) {
                // Reconnected, and the server still does not answer.
                return MapLDAPResult(rc);
            }
            const DWORD reconnected = Reconnect();
            if (reconnected != kDS_Success) {
                return reconnected;
            }
            // The next pass reads mLdap again and so uses the session Reconnect made.
            continue;
        }
        QVLOG(DirectoryServices, Info, "LDAP: ldap_search_ext_s( %s ) failed searching in %s, rc = %ld\n",
              filter.c_str(), base.c_str(), static_cast<long>(rc));
        return MapLDAPResult(rc);
    }
}

// Builds the filter, makes sure the connection is bound and tries the search bases in order. The
// first base with exactly one match answers; an error in any base ends the lookup, so later bases
// are not tried.
DWORD DirectoryServicesConnection::Lookup(int kind, const std::string& key, std::string* value, WORD* type) {
    std::string inner;
    const char* attribute = nullptr;
    if (!BuildDirectoryLookupFilter(kind, key, &inner, &attribute)) {
        return kDS_Success;
    }
    // The wrapper limits matches to persons and groups, so another kind of object with the same
    // value does not spoil the single match.
    const std::string filter = "(&(|(objectCategory=person)(objectCategory=group))" + inner + ")";
    // The wrapper takes 51 bytes, which leaves 460 for the inner filter. Escaping counts towards
    // that, since a "*" in a name takes three bytes as "\2a". A longer filter is answered as not
    // found without asking the server.
    if (filter.size() > 511) {
        return kDS_UserNotFound;
    }
    // These kinds return names, which get the closing zero byte; the others return the attribute's
    // bytes unchanged.
    const bool text = kind == kDSLookup_NameByUUID || kind == kDSLookup_NameByID ||
                      kind == kDSLookup_AccountByDisplayName;
    QVLOG(DirectoryServices, Debug, "Directory services doing lookup of %s using filter %s\n", attribute,
          filter.c_str());
    // A connection bound earlier, for instance by DirectoryServices::TestBind, keeps its bind and
    // skips this.
    if (!mBindAttempted) {
        Bind();
    }
    // A failed bind ends the lookup: searching anonymously would answer
    // "not found" for accounts that exist. The connection binds again only
    // when it reconnects.
    if (mBindResult != kDS_Success) {
        return mBindResult;
    }
    for (const std::string& base : mSearchBases) {
        QVLOG(DirectoryServices, Debug, "ldap search executing using search base %s\n", base.c_str());
        bool found = false;
        const DWORD result = SearchOneBase(base, filter, attribute, text, value, type, &found);
        if (result != kDS_Success) {
            return result;
        }
        if (found) {
            return kDS_Success;
        }
    }
    return kDS_UserNotFound;
}
