// Property and name lookups over the cluster API wrappers (Cluster_UTIL)
// and the connection to the cluster (Cluster): its handle, its name, the
// computer names and the service's name.
//
// A server counts as having no cluster exactly when opening the cluster
// failed; the handle is opened once, in the constructor, and never again,
// so a server started while the cluster service was down stays without a
// cluster until it restarts. Lookups share the process's scratch buffers
// (Cluster_API.h) and run on one thread at a time.
#pragma once

#include "Common/Cluster_API.h"

#include <string>
#include <vector>

class Cluster_UTIL : public Cluster_API {
public:
    // A property of a list (the first `listSize` bytes of `list`); a
    // missing one gives false after an ERROR line.
    bool GetValueDWORDfromProperty(const ByteBuffer& list, DWORD listSize, const char16_t* name, DWORD* value);
    bool GetValueREG_SZfromProperty(const ByteBuffer& list, DWORD listSize, const char16_t* name, WString* value);
    // A private property of a resource (ERROR lines when the properties
    // cannot be read or the property is missing; the output is then unchanged).
    bool GetPrivatePropertyDWORDfromResource(HRESOURCE hResource, const char16_t* name, DWORD* value);
    bool GetPrivatePropertyREG_SZfromResource(HRESOURCE hResource, const char16_t* name, WString* value);
    // Whether the string property exists and equals `text` (case ignored).
    bool PropertyEqualsString(const ByteBuffer& list, DWORD listSize, const char16_t* name, const WString& text);

    // Names of a resource, a node and the type of a resource; the output is
    // unchanged on failure.
    bool GetResourceName(HRESOURCE hResource, WString* name);
    bool GetNodeName(HNODE hNode, WString* name);
    bool GetResourceTypeName(HRESOURCE hResource, WString* type);

    // The resource's state (false for the unknown state, after an ERROR
    // line) and, when the buffers are given, its owner node and group.
    bool DoGetClusterResourceState(HRESOURCE hResource, WideBuffer* nodeBuffer, WideBuffer* groupBuffer, int* state);

    // Searches; each returns the handle it found open (the caller closes
    // it) or null, and closes everything else it opened.
    // The first "Generic Service" resource whose ServiceName is `serviceName`.
    HRESOURCE FindGenericServiceResource(HCLUSTER hCluster, const WString& serviceName);
    // The first group (whose private properties can be read) holding the
    // resource named `resourceName`.
    HGROUP FindGroupContainingResource(HCLUSTER hCluster, const WString& resourceName);
    // The first resource of `type` in the group.
    HRESOURCE FindResourceTypeInGroup(HCLUSTER hCluster, HGROUP hGroup, const char16_t* type);
    // The same, counting only a resource whose direct dependency of
    // `dependencyType` is named `dependencyName`.
    HRESOURCE FindResourceTypeInGroupByDependency(HCLUSTER hCluster, HGROUP hGroup, const char16_t* type,
                                                  const char16_t* dependencyType, const WString& dependencyName);
    // Appends every "IP Address" resource of the group, open.
    void GetIPAddressResourcesInGroup(HCLUSTER hCluster, HGROUP hGroup, std::vector<HRESOURCE>* resources);

private:
    // Reads the resource's private properties into the scratch buffer, then
    // the property with `read(list, size)`; `call` names the asking call in
    // the ERROR lines.
    template <typename Read>
    bool ReadPrivateProperty(HRESOURCE hResource, const char* call, const char16_t* name, Read read);
};

class Cluster : public Cluster_UTIL {
public:
    // Without a name: the local cluster, after reading the computer names
    // (a WARN line when there is none: the normal case on a server that is
    // no cluster node). With a name: that cluster.
    explicit Cluster(const char16_t* clusterName = nullptr);
    ~Cluster() override;
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool IsClusterActive() const { return mhCluster != nullptr; }
    HCLUSTER GetClusterHandle() const { return mhCluster; }
    const WString& GetClusterName() const { return mClusterName; }
    // The cluster's idea of this server's name, and the physical node name.
    const WString& GetServerName() const { return mServerName; }
    const WString& GetPhysicalNodeName() const { return mPhysicalNodeName; }

    // The service whose resources this object looks after.
    void StoreServiceName(const std::string& serviceName);
    const WString& GetWideServiceName() const { return mWideServiceName; }

protected:
    WideBuffer mWideBuffer{512};
    ByteBuffer mByteBuffer{512};
    HCLUSTER mhCluster = nullptr;
    WString mClusterName;
    WString mServerName;
    WString mPhysicalNodeName;
    WString mWideServiceName;
};
