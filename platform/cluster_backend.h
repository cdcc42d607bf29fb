// The interface behind the cluster calls of cluster.h. The back end in force
// is Installed<ClusterBackend> (platform/seam.h): by default "no cluster",
// the answer of a server that is not a cluster node; tests install the
// simulated cluster of tests/support.
//
// Each operation has the contract of the call of the same name in
// cluster.h; handles are created and understood by the back end that made
// them.
#pragma once

#include "platform/cluster.h"
#include "platform/seam.h"

#include <memory>
#include <string>

class ClusterBackend {
public:
    virtual ~ClusterBackend() = default;

    virtual HCLUSTER OpenCluster(const char16_t* clusterName) = 0;
    virtual BOOL CloseCluster(HCLUSTER cluster) = 0;
    virtual DWORD GetClusterInformation(HCLUSTER cluster, char16_t* name, DWORD* nameChars,
                                        CLUSTERVERSIONINFO* info) = 0;

    virtual HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) = 0;
    virtual DWORD ClusterEnum(HCLUSENUM enumeration, DWORD index, DWORD* type, char16_t* name, DWORD* nameChars) = 0;
    virtual DWORD ClusterCloseEnum(HCLUSENUM enumeration) = 0;
    virtual HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type) = 0;
    virtual DWORD ClusterResourceEnum(HRESENUM enumeration, DWORD index, DWORD* type, char16_t* name,
                                      DWORD* nameChars) = 0;
    virtual DWORD ClusterResourceCloseEnum(HRESENUM enumeration) = 0;
    virtual HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type) = 0;
    virtual DWORD ClusterGroupEnum(HGROUPENUM enumeration, DWORD index, DWORD* type, char16_t* name,
                                   DWORD* nameChars) = 0;
    virtual DWORD ClusterGroupCloseEnum(HGROUPENUM enumeration) = 0;

    virtual HRESOURCE OpenClusterResource(HCLUSTER cluster, const char16_t* name) = 0;
    virtual BOOL CloseClusterResource(HRESOURCE resource) = 0;
    virtual HGROUP OpenClusterGroup(HCLUSTER cluster, const char16_t* name) = 0;
    virtual BOOL CloseClusterGroup(HGROUP group) = 0;
    virtual HNODE OpenClusterNode(HCLUSTER cluster, const char16_t* name) = 0;
    virtual BOOL CloseClusterNode(HNODE node) = 0;

    virtual DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, const void* in, DWORD inSize,
                                         void* out, DWORD outSize, DWORD* bytesReturned) = 0;
    virtual DWORD ClusterGroupControl(HGROUP group, HNODE node, DWORD code, const void* in, DWORD inSize, void* out,
                                      DWORD outSize, DWORD* bytesReturned) = 0;
    virtual DWORD ClusterNodeControl(HNODE node, HNODE hostNode, DWORD code, const void* in, DWORD inSize,
                                     void* out, DWORD outSize, DWORD* bytesReturned) = 0;

    virtual int GetClusterResourceState(HRESOURCE resource, char16_t* node, DWORD* nodeChars, char16_t* group,
                                        DWORD* groupChars) = 0;
    virtual HRESOURCE ResUtilGetResourceDependencyByName(HCLUSTER cluster, HRESOURCE resource,
                                                         const char16_t* type, BOOL recurse) = 0;

    // The two computer names (GetComputerNameW, GetComputerNameExW with
    // ComputerNamePhysicalNetBIOS): ERROR_SUCCESS or the error to report.
    virtual DWORD GetComputerName(WString* name) = 0;
    virtual DWORD GetPhysicalComputerName(WString* name) = 0;

    // No cluster: OpenCluster fails with RPC_S_SERVER_UNAVAILABLE, every
    // handle is invalid, the computer names are this host's.
    static ClusterBackend& Default();
};

