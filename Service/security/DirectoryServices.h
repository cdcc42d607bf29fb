// The directory: accounts and groups looked up in Active Directory over
// LDAP (OpenLDAP's libldap). DirectoryServices resolves the domain and its
// server, builds a pool of connections (DirectoryServicesConnectionPool),
// each connection (DirectoryServicesConnection) binds once and is reused
// for lookups by SID, GUID, account name, AFP ID and display name.
//
// Every operation answers a directory-services result code (kDS_*; the
// text of each is GetDirectoryServicesErrorText). Filter values that come
// from outside (account and display names) are escaped as RFC 4515 says,
// so a name holding "*", "(", ")" or "\" matches only an object of exactly
// that name.
//
// The pool lends each connection to one thread at a time; its lock guards
// its queues and counts and is never held while a connection talks to the
// server. It holds at most GetDirectoryServicesMaxConnections connections
// (lent and idle together): a request beyond that waits up to
// kDirectoryServicesPoolWait for one to come back, then gets none. At most
// 3 idle connections stay open (a return that leaves 4 trims to 2).
//
// The bind password lives only in the settings record and the connections;
// log lines show it as "****".
#pragma once

#include "platform/sync.h"
#include "platform/win_types.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Result codes.
constexpr DWORD kDS_Success = 0;
constexpr DWORD kDS_UnhandledException = 1;
constexpr DWORD kDS_InvalidCredentials = 2;
constexpr DWORD kDS_UnreachableServer = 3;
constexpr DWORD kDS_UnknownDomain = 4;
constexpr DWORD kDS_DomainNotSpecified = 5;
constexpr DWORD kDS_UserNotFound = 6;
constexpr DWORD kDS_InvalidDomain = 7;
constexpr DWORD kDS_AuthenticationFailed = 8;
constexpr DWORD kDS_NoConnection = 9;
constexpr DWORD kDS_OperationFailed = 10;
constexpr DWORD kDS_NoSuchObject = 14;
constexpr DWORD kDS_UnknownLDAPError = 15;
constexpr DWORD kDS_BindDetailsNotSpecified = 16;

// Lookup kinds.
constexpr int kDSLookup_UUIDBySID = 1;
constexpr int kDSLookup_SIDByUUID = 2;
constexpr int kDSLookup_NameByUUID = 3;
constexpr int kDSLookup_UUIDByName = 4;
constexpr int kDSLookup_SIDByID = 5;
constexpr int kDSLookup_NameByID = 7;
constexpr int kDSLookup_AccountByDisplayName = 9;

// Bind methods: a simple bind with the account and password, or (with
// neither) a SASL GSSAPI bind as the service's own Kerberos identity.
constexpr DWORD kDSBind_Simple = 128;
constexpr DWORD kDSBind_Negotiate = 1158;

// How long a request waits for a connection when the pool is full.
constexpr DWORD kDirectoryServicesPoolWait = 30000;

const char* GetDirectoryServicesErrorText(DWORD code);
DWORD MapLDAPResult(int ldapResult);

// RFC 4515 escaping of a filter value: "*", "(", ")", "\" and NUL become
// "\2a", "\28", "\29", "\5c", "\00".
std::string EscapeLDAPFilterValue(const std::string& value);

// The filter of a lookup (without the person/group wrapper) and the
// attribute it returns; false for a kind that is not searched. `key` holds
// a SID string, 16 GUID bytes, a name, or a 32-bit ID (4 bytes, host
// order), by kind.
bool BuildDirectoryLookupFilter(int kind, const std::string& key, std::string* filter, const char** attribute);

struct DirectoryServicesConfig {
    std::string mDomain;
    std::string mServerAddress;
    WORD mPort = 389;
    std::string mBindAccount;
    std::string mPassword;
    std::string mSearchBase;
    DWORD mScope = 2;
    DWORD mBindCheck = 1;
    std::string mSearchOUs;
    DWORD mReserved[4] = {};
};

class DirectoryServicesConnectionPool;

class DirectoryServicesConnection {
public:
    explicit DirectoryServicesConnection(DirectoryServicesConnectionPool* pool);
    virtual ~DirectoryServicesConnection();
    DirectoryServicesConnection(const DirectoryServicesConnection&) = delete;
    DirectoryServicesConnection& operator=(const DirectoryServicesConnection&) = delete;

    virtual DWORD Configure(const std::string& domain, const std::string& server, WORD port,
                            const std::string& bindName, const std::string& password, const std::string& baseDN,
                            const std::string& searchOUs, DWORD scope);
    virtual DWORD Connect();
    virtual DWORD Bind();
    // 0 found (value and type written), kDS_UserNotFound when no search base
    // has exactly one such object, else the error. Text values end with a
    // zero byte added; binary ones are the attribute's bytes.
    virtual DWORD Lookup(int kind, const std::string& key, std::string* value, WORD* type);
    virtual DWORD Reconnect();
    virtual void Disconnect();
    // Returns the connection to its pool.
    void Release();

    DWORD GetBindMethod() const { return mBindMethod; }
    const std::vector<std::string>& GetSearchBases() const { return mSearchBases; }
    bool IsConnected() const { return mLdap != nullptr; }

private:
    DWORD SearchOneBase(const std::string& base, const std::string& filter, const char* attribute, bool text,
                        std::string* value, WORD* type, bool* found);

    void* mLdap = nullptr;  // the LDAP session (LDAP*)
    DWORD mBindMethod = kDSBind_Simple;
    DirectoryServicesConnectionPool* mPool;
    bool mBindAttempted = false;
    DWORD mBindResult = kDS_Success;  // of the last bind
    std::string mDomain;
    std::string mServerAddress;
    WORD mPort = 389;
    std::string mBindName;
    std::string mPassword;
    DWORD mScope = 2;
    std::string mConfiguredBindName;
    std::string mConfiguredPassword;
    std::vector<std::string> mSearchBases;
};

// Returns a lent connection to its pool when it goes out of scope.
class StDSConnection {
public:
    explicit StDSConnection(DirectoryServicesConnection* connection) : mConnection(connection) {}
    ~StDSConnection() {
        if (mConnection != nullptr) {
            mConnection->Release();
        }
    }
    StDSConnection(const StDSConnection&) = delete;
    StDSConnection& operator=(const StDSConnection&) = delete;
    DirectoryServicesConnection* operator->() const { return mConnection; }
    DirectoryServicesConnection* Get() const { return mConnection; }

private:
    DirectoryServicesConnection* mConnection;
};

class DirectoryServicesConnectionPool {
public:
    DirectoryServicesConnectionPool();
    virtual ~DirectoryServicesConnectionPool();
    DirectoryServicesConnectionPool(const DirectoryServicesConnectionPool&) = delete;
    DirectoryServicesConnectionPool& operator=(const DirectoryServicesConnectionPool&) = delete;

    virtual void Configure(const std::string& domain, const std::string& server, WORD port,
                           const std::string& bindName, const std::string& password, const std::string& baseDN,
                           const std::string& searchOUs, DWORD scope);
    // Deletes the idle connections; lent ones are deleted as they return.
    virtual void Quiesce();
    // An idle connection, a new one (when `create` and the pool is below its
    // bound), or none.
    virtual DirectoryServicesConnection* GetConnection(bool create);
    // 0, or kDS_OperationFailed for a connection that is already idle.
    DWORD ReturnConnection(DirectoryServicesConnection* connection);

    // Counts for tests and the log: idle, lent, total made and alive.
    std::size_t GetAvailableCount();
    std::size_t GetInUseCount();
    DWORD GetTotalCount();

protected:
    // Makes one configured connection (0 and the connection, or the error).
    virtual DWORD MakeConnection(std::unique_ptr<DirectoryServicesConnection>* connection);

private:
    DWORD ReturnConnectionLocked(DirectoryServicesConnection* connection,
                                 std::vector<DirectoryServicesConnection*>* doomed);

    // Wakes the waiters for a connection (they look again under the lock).
    void SignalReturned();

    std::mutex mLock;
    Event mReturned{eEventReset_Manual};  // set when a connection comes back or a slot frees
    std::deque<DirectoryServicesConnection*> mAvailable;  // guarded by mLock
    std::deque<DirectoryServicesConnection*> mInUse;      // guarded by mLock
    DWORD mTotal = 0;                                     // guarded by mLock
    bool mQuiesced = false;                               // guarded by mLock
    std::string mDomain;
    std::string mServerAddress;
    WORD mPort = 389;
    std::string mBindName;
    std::string mPassword;
    std::string mSearchBase;
    std::string mSearchOUs;
    DWORD mScope = 2;
};

class DirectoryServices {
public:
    DirectoryServices() = default;
    virtual ~DirectoryServices();
    DirectoryServices(const DirectoryServices&) = delete;
    DirectoryServices& operator=(const DirectoryServices&) = delete;

    virtual DirectoryServicesConnection* GetConnection();
    virtual DirectoryServicesConnection* GetConnectionForDomain(const std::string& domain);
    // `config` is updated in place with the domain and server found.
    virtual DWORD Initialize(DirectoryServicesConfig& config);
    virtual DWORD Shutdown();
    virtual DWORD TestBind();

    bool IsInitialized() const { return mInitialized; }
    DirectoryServicesConnectionPool* GetPool() const { return mPool.get(); }
    const DirectoryServicesConfig& GetConfig() const { return mConfig; }

    // A NetBIOS domain name to its DNS name through the domain trusts.
    static DWORD ConvertDomainName(const std::string& in, std::string* out);

protected:
    virtual std::unique_ptr<DirectoryServicesConnectionPool> MakePool();

private:
    bool mInitialized = false;
    std::unique_ptr<DirectoryServicesConnectionPool> mPool;
    DirectoryServicesConfig mConfig;
};

// The computer's domain and a global catalogue server of it.
DWORD GetDefaultDomainAndLDAPServerAddress(std::string* domain, std::string* server);
