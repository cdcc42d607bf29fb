// The failover cluster as the cluster API shows it: the cluster, its nodes,
// groups and resources, their enumerations, control codes, states and
// private properties, and the resource-utility finders over property lists.
//
// A back end stands behind these calls (platform/cluster_backend.h). The
// product's is "no cluster": OpenCluster fails with
// RPC_S_SERVER_UNAVAILABLE, as it does on a server that is not a cluster
// node, and the computer names are this host's. Tests install a simulated
// cluster described by a file (tests/support/SimulatedCluster.h).
//
// Error contract: the functions that return DWORD give ERROR_SUCCESS or a
// Windows error; ERROR_MORE_DATA means the output buffer was too small and
// the size needed was stored (in characters, without the NUL, for names;
// in bytes for control output). The open functions return null with the
// last-error value set. Handles are closed with their own close call; a
// null or closed handle gives ERROR_INVALID_HANDLE.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

struct HCLUSTER__;
struct HNODE__;
struct HGROUP__;
struct HRESOURCE__;
struct HCLUSENUM__;
struct HGROUPENUM__;
struct HRESENUM__;
using HCLUSTER = HCLUSTER__*;
using HNODE = HNODE__*;
using HGROUP = HGROUP__*;
using HRESOURCE = HRESOURCE__*;
using HCLUSENUM = HCLUSENUM__*;
using HGROUPENUM = HGROUPENUM__*;
using HRESENUM = HRESENUM__*;

// Enumeration types.
constexpr DWORD CLUSTER_ENUM_NODE = 0x1;
constexpr DWORD CLUSTER_ENUM_RESTYPE = 0x2;
constexpr DWORD CLUSTER_ENUM_RESOURCE = 0x4;
constexpr DWORD CLUSTER_ENUM_GROUP = 0x8;
constexpr DWORD CLUSTER_ENUM_ALL = 0x3F;
constexpr DWORD CLUSTER_GROUP_ENUM_CONTAINS = 0x1;
constexpr DWORD CLUSTER_GROUP_ENUM_NODES = 0x2;
constexpr DWORD CLUSTER_GROUP_ENUM_ALL = 0x3;
constexpr DWORD CLUSTER_RESOURCE_ENUM_DEPENDS = 0x1;
constexpr DWORD CLUSTER_RESOURCE_ENUM_PROVIDES = 0x2;
constexpr DWORD CLUSTER_RESOURCE_ENUM_NODES = 0x4;
constexpr DWORD CLUSTER_RESOURCE_ENUM_ALL = 0x7;

// Control codes.
constexpr DWORD CLUSCTL_RESOURCE_GET_CHARACTERISTICS = 0x01000005;
constexpr DWORD CLUSCTL_RESOURCE_GET_NAME = 0x01000029;
constexpr DWORD CLUSCTL_RESOURCE_GET_RESOURCE_TYPE = 0x0100002D;
constexpr DWORD CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES = 0x01000081;
constexpr DWORD CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT = 0x014000A2;
constexpr DWORD CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT = 0x014000A6;
constexpr DWORD CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS = 0x010000A9;
constexpr DWORD CLUSCTL_GROUP_GET_NAME = 0x03000029;
constexpr DWORD CLUSCTL_GROUP_GET_PRIVATE_PROPERTIES = 0x03000081;
constexpr DWORD CLUSCTL_NODE_GET_NAME = 0x04000029;

// Resource states.
constexpr int ClusterResourceStateUnknown = -1;
constexpr int ClusterResourceInherited = 0;
constexpr int ClusterResourceInitializing = 1;
constexpr int ClusterResourceOnline = 2;
constexpr int ClusterResourceOffline = 3;
constexpr int ClusterResourceFailed = 4;
constexpr int ClusterResourcePending = 128;
constexpr int ClusterResourceOnlinePending = 129;
constexpr int ClusterResourceOfflinePending = 130;

// Property-list syntax values (a list is a DWORD count followed, per
// property, by a name entry, a value entry and an end mark; each entry is
// syntax, byte length and data padded to four bytes).
constexpr DWORD CLUSPROP_SYNTAX_ENDMARK = 0;
constexpr DWORD CLUSPROP_SYNTAX_NAME = 0x00040003;
constexpr DWORD CLUSPROP_SYNTAX_LIST_VALUE_SZ = 0x00010003;
constexpr DWORD CLUSPROP_SYNTAX_LIST_VALUE_DWORD = 0x00010002;

struct CLUSTERVERSIONINFO {
    DWORD dwVersionInfoSize = 268;
    WORD MajorVersion = 0;
    WORD MinorVersion = 0;
    WORD BuildNumber = 0;
    char16_t szVendorId[64] = {};
    char16_t szCSDVersion[64] = {};
};

HCLUSTER OpenCluster(const char16_t* clusterName);
BOOL CloseCluster(HCLUSTER cluster);
DWORD GetClusterInformation(HCLUSTER cluster, char16_t* name, DWORD* nameChars, CLUSTERVERSIONINFO* info);

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type);
DWORD ClusterEnum(HCLUSENUM enumeration, DWORD index, DWORD* type, char16_t* name, DWORD* nameChars);
DWORD ClusterCloseEnum(HCLUSENUM enumeration);

HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type);
DWORD ClusterResourceEnum(HRESENUM enumeration, DWORD index, DWORD* type, char16_t* name, DWORD* nameChars);
DWORD ClusterResourceCloseEnum(HRESENUM enumeration);

HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type);
DWORD ClusterGroupEnum(HGROUPENUM enumeration, DWORD index, DWORD* type, char16_t* name, DWORD* nameChars);
DWORD ClusterGroupCloseEnum(HGROUPENUM enumeration);

HRESOURCE OpenClusterResource(HCLUSTER cluster, const char16_t* name);
BOOL CloseClusterResource(HRESOURCE resource);
HGROUP OpenClusterGroup(HCLUSTER cluster, const char16_t* name);
BOOL CloseClusterGroup(HGROUP group);
HNODE OpenClusterNode(HCLUSTER cluster, const char16_t* name);
BOOL CloseClusterNode(HNODE node);

DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, const void* in, DWORD inSize, void* out,
                             DWORD outSize, DWORD* bytesReturned);
DWORD ClusterGroupControl(HGROUP group, HNODE node, DWORD code, const void* in, DWORD inSize, void* out,
                          DWORD outSize, DWORD* bytesReturned);
DWORD ClusterNodeControl(HNODE node, HNODE hostNode, DWORD code, const void* in, DWORD inSize, void* out,
                         DWORD outSize, DWORD* bytesReturned);

// The state (ClusterResourceStateUnknown on failure, with the last error
// set), and the owner node's and group's names when buffers are given.
int GetClusterResourceState(HRESOURCE resource, char16_t* node, DWORD* nodeChars, char16_t* group,
                            DWORD* groupChars);

// The resource of type `type` that `resource` depends on directly (or, with
// `recurse`, through other dependencies); null with the last error
// ERROR_RESOURCE_NOT_FOUND-like code when there is none.
HRESOURCE ResUtilGetResourceDependencyByName(HCLUSTER cluster, HRESOURCE resource, const char16_t* type,
                                             BOOL recurse);

// The finders over a property list: ERROR_SUCCESS with the value;
// ERROR_FILE_NOT_FOUND when the list has no such property (or it has
// another type); ERROR_INVALID_DATA when the list is malformed.
DWORD ResUtilFindDwordProperty(const void* list, DWORD listSize, const char16_t* name, DWORD* value);
DWORD ResUtilFindSzProperty(const void* list, DWORD listSize, const char16_t* name, WString* value);

// Builds a property list (for back ends and tests).
class ClusterPropertyListBuilder {
public:
    void AddDword(const WString& name, DWORD value);
    void AddSz(const WString& name, const WString& value);
    // The finished list.
    std::string Bytes() const;

private:
    void AddEntry(DWORD syntax, const void* data, DWORD size);
    DWORD mCount = 0;
    std::string mEntries;
};

// The computer names: the name the system answers (on a cluster node this
// can be the virtual server's) and the physical NetBIOS name of the node.
// `size` is the buffer's capacity in characters; on success it becomes the
// length. ERROR_BUFFER_OVERFLOW (size set to the need) when too small.
constexpr int ComputerNamePhysicalNetBIOS = 4;
BOOL GetComputerNameW(char16_t* buffer, DWORD* size);
BOOL GetComputerNameExW(int nameType, char16_t* buffer, DWORD* size);

