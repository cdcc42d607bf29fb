// The service's own view of the cluster: its Generic Service resource, the
// registry checkpoints that carry its keys from node to node, and one status
// record per product resource of the cluster (ClusterResourceStatus).
//
// On a failover cluster each product service runs as a Generic Service
// resource whose private property ServiceName names the service; the
// resource carries a registry checkpoint for the service's QVNTID key,
// which is how the records are told apart from other applications'
// Generic Service resources. A record's search for its IP addresses and
// Network Name follows the resource's dependencies first, then its group.
//
// Everything here runs on the thread that starts or refreshes the service.
#pragma once

#include "Common/Cluster.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

class ClusterInfo;

// The status of one product service's cluster resource. A -1 in a 32-bit
// field means the property was not read.
struct ClusterResourceStatus {
    enum Flag {
        eFlag_HasIPAddress = 0,
        eFlag_NetworkNameRead,
        eFlag_NetworkNameIsDependency,
        eFlag_IPAddressFound,
        eFlag_IPAddressIsDependency,
        eFlag_NetworkNameFoundByIPAddress,
        eFlag_GroupSearched,
        eFlag_NetworkNameFoundInGroup,
        eFlag_Unused,
        eFlag_IPAddressFoundInGroup,
        eFlag_NoAddressFound,
        eFlag_Count
    };

    std::vector<WString> mPossibleOwnerNodes;
    WString mOwnerNode;
    WString mGroup;
    WString mServiceResourceName;
    WString mServiceName;
    LONG mUseNetworkName = -1;
    WString mStartupParameters;
    WString mNetworkNameResourceName;
    WString mNetworkName;
    LONG mRemapPipeNames = -1;
    LONG mRequireDNS = -1;
    LONG mRequireKerberos = -1;
    WString mIPAddressResourceName;
    WString mAddress;
    WString mSubnetMask;
    WString mNetwork;
    LONG mEnableNetBIOS = -1;
    int mServiceResourceState = -1;
    int mIPAddressResourceState = -1;
    int mNetworkNameResourceState = -1;
    std::vector<DWORD> mIPv4Addresses;  // host byte order
    std::array<bool, eFlag_Count> mFlags = {};

    bool Has(Flag flag) const { return mFlags[flag]; }
    void Set(Flag flag) { mFlags[flag] = true; }
};

class ServiceClientCluster : public Cluster {
public:
    // The named cluster, or the local one without a name.
    explicit ServiceClientCluster(const char16_t* clusterName = nullptr) : Cluster(clusterName) {}
};

class ServiceCluster : public ServiceClientCluster {
public:
    ServiceCluster() : ServiceClientCluster(nullptr) {}

    // Adds (CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT) or deletes
    // (CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT) the checkpoint of the
    // key at `keyPath` (relative to HKEY_LOCAL_MACHINE) on the service's
    // own Generic Service resource. True when the resource was found and
    // the checkpoint is as asked (an existing checkpoint added again, or a
    // missing one deleted, counts as done). A missing resource writes an
    // event-log error saying the service cannot start that way; a refused
    // control is logged. False for either.
    bool UpdateRegistryCheckpoint(const std::string& keyPath, DWORD code);

    // Fills `info` with one record per product resource of the cluster
    // (a Generic Service resource with a QVNTID checkpoint).
    void GetClusterNodeAndVirtualServerStatus(ClusterInfo* info);
    // Builds the record of one resource and hands it to `info`, unless the
    // checkpoint gave no name or the resource's ServiceName is another
    // service's.
    void GetClusterStatusForCindralResource(HRESOURCE hResource, ClusterInfo* info,
                                            const WString* registryPathServiceName);

    void ReadServiceResource(HRESOURCE hResource, ClusterResourceStatus* record);
    void ReadNetworkNameResource(HRESOURCE hResource, ClusterResourceStatus* record);
    // Reads one IP Address resource into the single-valued fields and
    // appends its address to the record's list; an address that does not
    // parse is left out after an ERROR line and an event-log error.
    void ReadIPAddressResource(HRESOURCE hResource, ClusterResourceStatus* record);
};

// The service named by a checkpoint key path: the component before the
// last one ("...\Services\Svc\QVNTID" gives Svc); false for a path with
// fewer than two backslashes.
bool ServiceNameFromCheckpointPath(const WString& path, WString* serviceName);
