// The service object: the upper levels of its single-inheritance chain.
//
// One global object of the most derived class (ServiceQVNService, in the
// service) carries the service's identity (service name, event-log source,
// pipe name, server name), its registry key paths and access to every
// setting. The chain, root first:
//
//   QuorvantService                  identity, key paths, host questions
//   InstallerRegistryQVNService      enables the backup/restore privileges
//   ServiceClientQVNService          virtual server name; print-log-format
//                                    and event-log-key getters
//   RefreshRegistryQVNService        declares RefreshRegistry
//   RefreshableQVNService
//   NonRefreshableQVNService         ThreeOhVolumesPersistAtShutdown
//   DebugNonRefreshableQVNService .. DebugOutQVNService   (debug settings)
//   SpotlightRefreshableQVNService, SpotlightNonRefreshableQVNService
//   ServiceQVNService                the service object proper
//
// The administration and installer libraries build the upper part of the
// same chain with classes of their own at the bottom. Each level's
// RefreshRegistry (log, refresh, updateNonRefreshable) reads its key when a
// refresh applies to it and, with log, reports every value; reports are
// written whatever the thresholds, because the log flag asks for them.
#pragma once

#include "Common/cindral_registry_keys.h"
#include "platform/text.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class CindralInfo;
class Cluster;
class ClusterInfo;

// ThreeOhVolumesPersistAtShutdown as last read (1 until then): 0 removes
// this service's entries from the legacy volume list when the process ends.
extern std::atomic<DWORD> gThreeOhVolumesPersistAtShutdown;

class QuorvantService {
public:
    QuorvantService();
    virtual ~QuorvantService();
    QuorvantService(const QuorvantService&) = delete;
    QuorvantService& operator=(const QuorvantService&) = delete;

    // Sets the service name and what derives from it: the key paths, the
    // event-log source ("Quorvant", or "Quorvant (<name>)" in the
    // several-services mode) and the debug log's naming. A name that cannot
    // name a registry key (IsValidServiceName) is refused: false, an ERROR
    // line and a message on standard error, nothing changed.
    virtual bool SetServiceName(const std::string& name, bool cluster);
    virtual void CreateCluster() = 0;

    const std::string& GetServiceName() const { return mServiceName; }
    const WString& GetServiceNameW() const { return mServiceNameW; }
    const std::string& GetEventSourceName() const { return mEventSourceName; }
    const WString& GetPipeName() const { return mPipeName; }
    void CopyServerName(WString* out) const;
    void CopyAnsiServerName(std::string* out) const;
    bool IsClustered() const { return mClustered; }
    DWORD GetProductKind() const { return mProductKind; }

    // The host objects, created during the service's initialisation (null
    // until then): the cluster connection (CreateCluster) and the host's
    // product services and addresses (CreateCindralInfo).
    Cluster* GetServiceCluster() const { return mServiceCluster.get(); }
    CindralInfo* GetCindralInfo() const { return mCindralInfo.get(); }
    // The computer name known to the cluster object (on a cluster node the
    // system may answer the virtual server's); this host's name while no
    // cluster object exists. Empty when it cannot be read.
    WString GetClusterComputerName() const;
    // On a cluster, the network name of the service's virtual server (set
    // up with the cluster view); empty otherwise.
    const WString& GetVirtualServerName() const { return mVirtualServerNameW; }

    // The several-services mode: set by the start-up from the setup key's
    // DWORD "CindralServicesEnabled" (ReadCindralServicesEnabled), which
    // the installer library writes.
    bool IsCindralServicesEnabled() const { return mCindralServicesEnabled; }
    void SetCindralServicesEnabled(bool enabled) { mCindralServicesEnabled = enabled; }
    static bool ReadCindralServicesEnabled();

    // mPipeName = \\<remoteServer or .>\pipe\<service name>.
    void BuildPipeName(const char16_t* remoteServer);

    // With no name: the stored "ServerNameW", else the default. With a
    // name: takes it (storing it when it changed); an empty one takes the
    // default: the cluster's virtual server name, else the computer name
    // followed by " IP". When a name was passed and the result differs,
    // the AppleTalk name and Bonjour are told.
    void UpdateServerName(const WString* newName);

    // The account the service runs as (its service record's "ObjectName"):
    // empty or exactly "LocalSystem" gives "SYSTEM". False when the record
    // cannot be read or `machine` is not this one.
    bool GetServiceLogonAccount(WString* account, const char* machine = nullptr);
    // Whether the service's own identity may read, write and traverse the
    // folder and change its permissions. False, after a DEBUG line, when
    // the folder cannot be reached for lack of access; false after a WARN
    // line for any other failure (a missing folder among them).
    bool ServiceHasFullControlOnFolder(const WString& path);

    // "User" (or four blanks when the default is in force), " Key: '",
    // the name, "', Value: " and the value (signed) or the text in quotes.
    static void LogConfigurationValue(const char* name, bool userSet, LONG value);
    static void LogConfigurationString(const char* name, bool userSet, const std::string& text);
    // Any other line of a settings report, written as formatted (INFO,
    // category CindralServices, whatever the threshold).
    static void LogConfigurationLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // IPv6 address tests of the host address discovery (16-byte addresses).
    static bool IsIPv6AddressUnspecified(const BYTE* address);
    static bool IsIPv6AddressLoopback(const BYTE* address);
    static bool IsIPv6AddressLinkLocalLoopback(const BYTE* address);

    static const char* GetParametersKeyName() { return "Parameters4"; }

protected:
    std::string mNonRefreshableKeyPath;
    WString mNonRefreshableKeyPathW;
    std::string mRefreshableKeyPath;
    std::string mPrintRefreshableKeyPath;
    std::string mPrintNonRefreshableKeyPath;
    std::string mPrintQueuesKeyPath;
    DWORD mProductKind = 2;
    WString mPipeName;
    std::string mServiceName;
    WString mServiceNameW;
    bool mClustered = false;
    bool mCindralServicesEnabled = false;
    std::string mEventSourceName;
    WString mEventSourceNameW;
    WString mVirtualServerNameW;  // the cluster's first virtual server name
    // Destroyed in reverse order: the host list before the cluster object.
    std::unique_ptr<Cluster> mServiceCluster;
    std::unique_ptr<CindralInfo> mCindralInfo;

private:
    mutable std::mutex mServerNameMutex;  // the administration server may rename
    WString mServerNameW;                 // guarded by mServerNameMutex
    std::string mServerName;              // UTF-8 copy; guarded by mServerNameMutex
};

class InstallerRegistryQVNService : public QuorvantService {
public:
    InstallerRegistryQVNService();
};

class ServiceClientQVNService : public InstallerRegistryQVNService {
public:
    ServiceClientQVNService();
    ~ServiceClientQVNService() override;

    // The cluster as it was at start-up (null on a stand-alone server).
    ClusterInfo* GetClusterInfo() const { return mClusterInfo.get(); }

    // "PrintAccountingLogFormat" / "IPPrintLogFormat" of the PrintRefreshable
    // key (of `root`'s machine when given); true when present.
    virtual bool GetPrintAccountingLogFormat(std::string* format, HKEY root = nullptr);
    virtual bool GetIPPrintLogFormat(std::string* format, HKEY root = nullptr);
    // The open event-log source key of this service, or null.
    virtual HKEY GetServiceEventLogRegistryKey(HKEY root = nullptr);

protected:
    std::unique_ptr<ClusterInfo> mClusterInfo;
};

class RefreshRegistryQVNService : public ServiceClientQVNService {
public:
    virtual void RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) = 0;
};

class RefreshableQVNService : public RefreshRegistryQVNService {};

class NonRefreshableQVNService : public RefreshableQVNService {
public:
    void RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) override;
};
