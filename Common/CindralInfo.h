// The product services on this host and the addresses each one listens on.
//
// Several services of the product may run on one host, each installed
// under its own service name and, on a cluster, in its own cluster group
// with its own addresses. CindralInfo is the service's picture of that: one
// record per product service found in the service database (a service
// whose display name contains "Quorvant" and whose image path runs the
// product executable), the host's own IPv4 and IPv6 addresses, and per
// service the IPv4, IPv6 and family-independent (IP-agnostic) socket
// addresses it listens on: its configured NonRefreshable values
// "IPAddress", "IPv6Address" and "IPAgnosticAddress", else the host's.
//
// Built once on the service's main thread at start-up; the lists change
// only during start-up (validation, the cluster's addresses) and are then
// only read, by several threads, without a lock. Service names are narrow
// and compared without regard to case. Log lines go to category
// CindralServices.
#pragma once

#include "platform/net_interfaces.h"
#include "platform/text.h"

#include <string>
#include <vector>

// The file name of the product executable that a service's image path must
// run (compared without regard to case; ".exe" may follow it).
constexpr const char* kProductExecutableName = "quorvant";

struct CindralServiceRecord {
    DWORD mCurrentState = 0;  // as the service database reported it (1 stopped, 3 stop pending)
    std::string mServiceName;
    std::vector<DWORD> mIPv4Addresses;  // host byte order; 0xFFFFFFFF for an unreadable entry
    std::vector<SocketAddressIPv6> mIPv6Addresses;
    std::vector<SocketAddressRecord> mIPAgnosticAddresses;
    bool mIPv4Configured = false;
    bool mIPv6Configured = false;
    bool mIPAgnosticConfigured = false;
    bool mIsProductService = false;
    bool mIsCindralService = false;
    bool mIsDefaultCindralService = false;
    bool mImagePathFound = false;
    bool mHasServiceNameParameter = false;
    bool mServiceNameParameterMatches = false;
    WString mNodeName;           // the computer name in the display name's square brackets
    WString mVirtualServerName;  // the name in the display name's closing angle brackets
    // The entries of the three address values that are no address: the
    // IPv4 ones in the order of their 0xFFFFFFFF entries, then the others.
    std::vector<std::string> mUnreadableIPv4;
    std::vector<std::string> mUnreadableOther;
};

enum CindralInfoScope {
    eCindralInfoScope_Full,          // services, host addresses, per-service lists, loopback
    eCindralInfoScope_ServicesOnly,  // the services and their states only
};

// The service-database status of the enumeration.
enum CindralServiceManagerStatus : DWORD {
    eServiceManagerStatus_Opened = 0,
    eServiceManagerStatus_Unreachable = 1,
    eServiceManagerStatus_AccessDenied = 2,
    eServiceManagerStatus_Failed = 3,
};

class CindralInfo {
public:
    static constexpr DWORD kNoIndex = 0xFFFFFFFF;

    // Enumerates the product services and, for the full scope, finds the
    // host's addresses (retried up to 40 times, 500 ms apart, while no
    // interface has one; then every list stays empty) and each service's
    // lists. `clustered`: the host is a cluster node (the "IPAddress"
    // values are cleared once after a cluster upgrade). Only the local
    // machine is supported: another `remoteServerName` writes an assertion
    // line and the local one is used.
    explicit CindralInfo(bool clustered, const char* remoteServerName = nullptr,
                         CindralInfoScope scope = eCindralInfoScope_Full);

    // The index of the service's record, or kNoIndex (an ERROR line unless quiet).
    DWORD GetServiceIndex(const std::string& serviceName, bool quiet = false) const;
    // True when a record has the name; `outName` always receives `serviceName`.
    bool HasService(const std::string& serviceName, std::string* outName) const;
    bool IsServiceNamed(const std::string& serviceName) const;
    // The record, or null (quietly).
    const CindralServiceRecord* FindRecord(const std::string& serviceName) const;
    const std::vector<CindralServiceRecord>& GetServices() const { return mServices; }

    DWORD CountCindralServices() const;
    // Whether a record other than `serviceName`'s (null: any record) is a
    // Cindral service that is neither stopped nor stopping.
    bool IsOtherCindralServiceActive(const std::string* serviceName) const;

    bool IsHostIPv4Address(DWORD hostOrderAddress) const;
    bool IsHostIPv6Address(const SocketAddressIPv6& address) const;  // all 28 bytes
    bool HasHostIPv4Addresses() const { return !mHostIPv4Addresses.empty(); }
    const std::vector<DWORD>& GetHostIPv4Addresses() const { return mHostIPv4Addresses; }
    const std::vector<SocketAddressIPv6>& GetHostIPv6Addresses() const { return mHostIPv6Addresses; }
    const std::vector<SocketAddressRecord>& GetLoopbackAddresses() const { return mLoopbackAddresses; }
    DWORD GetServiceManagerStatus() const { return mServiceManagerStatus; }
    const std::string& GetInstallFolder() const { return mInstallFolder; }

    // Copies of a service's lists (with INFO on, each is logged); an
    // unknown name leaves the output unchanged. The record form appends
    // the loopback addresses when asked.
    void GetServiceIPAddresses(const std::string& serviceName, std::vector<DWORD>* addresses) const;
    void GetServiceAddresses(const std::string& serviceName, std::vector<SocketAddressIPv6>* addresses) const;
    void GetServiceIPAddresses(const std::string& serviceName, std::vector<SocketAddressRecord>* addresses,
                               bool withLoopback) const;

    // The service's IPv4 list becomes the host's.
    void SetServiceIPAddressesToHost(const std::string& serviceName);
    void SetServiceIPAgnosticAddresses(const std::string& serviceName, const std::vector<SocketAddressRecord>& list);

    bool ServiceListensOnIPv4(const std::string& serviceName, DWORD hostOrderAddress) const;
    bool ServiceListensOnIPv6(const std::string& serviceName, const SocketAddressIPv6& address) const;

    // The service's IPv4 list becomes its cluster group's, restricted to its
    // "IPAddress" value when that names some of them.
    void UpdateIPAddressFromCluster(const std::string& serviceName, const std::vector<DWORD>* clusterIPAddresses);

    // Checks the service's addresses against the host (every address passes
    // on a cluster, except one that is no address) and appends the accepted
    // ones to its IP-agnostic list. Each refused address writes an ERROR line
    // and an event-log error naming `serverName`. True when at least one
    // IPv4 or IPv6 address was accepted.
    bool ValidateServiceAddresses(const std::string& serviceName, bool clustered, const WString& serverName);

private:
    void EnumerateProductServices(const char* machine);
    bool DiscoverHostAddresses();
    void ReadServiceAddressLists(CindralServiceRecord* record, bool clustered);
    void BuildLoopbackAddresses();
    CindralServiceRecord* MutableRecord(const std::string& serviceName);

    std::vector<CindralServiceRecord> mServices;
    std::vector<DWORD> mHostIPv4Addresses;
    std::vector<SocketAddressIPv6> mHostIPv6Addresses;
    DWORD mServiceManagerStatus = eServiceManagerStatus_Opened;
    std::string mInstallFolder;
    std::vector<SocketAddressRecord> mLoopbackAddresses;
};


// Reading a service's image path and display name (exposed for tests).
struct ImagePathFacts {
    bool mNamesProduct = false;   // runs the product executable
    std::string mInstallFolder;   // the path up to the separator before the executable
    bool mHasServiceNameParameter = false;
    std::string mServiceNameParameter;
};
ImagePathFacts ReadImagePath(const std::string& imagePath);
// False when the display name lacks the square-bracketed computer name.
bool ParseServiceDisplayName(const WString& displayName, WString* nodeName, WString* virtualServerName);
