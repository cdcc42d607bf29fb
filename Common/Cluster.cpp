// Cluster lookups (properties, names, searches for resources and groups)
// and the connection to the cluster.
#include "Common/Cluster.h"

#include "Common/log_entry_points.h"
#include "platform/last_error.h"

#include <algorithm>
#include <cstring>

namespace {

// Resource type names that the searches below compare with the type each resource reports; the
// comparison ignores case.
constexpr const char16_t* kGenericServiceType = u"Generic Service";
constexpr const char16_t* kIPAddressType = u"IP Address";

// The wide text at the start of a control's output.
WString TextOf(const ByteBuffer& buffer, DWORD bytes) {
    if (buffer.GetBuffer() == nullptr) {
        return WString();
    }
    // Takes the smaller of the reported bytes and the buffer's size, so the copy can't run past
    // the buffer, and halves it to UTF-16 units; an odd last byte is dropped. Ten bytes holding
    // "Disk" and its NUL give 5 units.
    const DWORD units = std::min(bytes, buffer.GetSize()) / 2;
    WString text(units, u'\0');
    std::memcpy(text.data(), buffer.GetBuffer(), units * 2);
    // A WString can hold NULs, so without this cut the terminator would count as part of the text
    // and comparisons would fail: the 5 units of "Disk" become 4 here. Text with no NUL is kept
    // whole.
    const std::size_t end = text.find(u'\0');
    if (end != WString::npos) {
        text.resize(end);
    }
    return text;
}

}  // namespace

// Searches a property list the caller has already fetched; `listSize` is the number of bytes the
// fetch reported. A miss is logged as an error, so probing for an optional property leaves a line
// in the log.
bool Cluster_UTIL::GetValueDWORDfromProperty(const ByteBuffer& list, DWORD listSize, const char16_t* name,
                                             DWORD* value) {
    if (DoResUtilFindDwordProperty(list, listSize, name, value, __FILE__, __LINE__)) {
        return true;
    }
    QVLOG(Cluster, Error, "Cluster_UTIL::GetValueDWORDfromProperty() property '%s' does not exist\n",
          Utf16ToUtf8(name).c_str());
    return false;
}

bool Cluster_UTIL::GetValueREG_SZfromProperty(const ByteBuffer& list, DWORD listSize, const char16_t* name,
                                              WString* value) {
    if (DoResUtilFindSzProperty(list, listSize, name, value, __FILE__, __LINE__)) {
        return true;
    }
    QVLOG(Cluster, Error, "Cluster_UTIL::GetValueREG_SZfromProperty() property '%s' does not exist\n",
          Utf16ToUtf8(name).c_str());
    return false;
}

// Shared body of the two readers below: fetches the resource's whole private property list, then
// lets `read` pick one value out of it. `call` is only the reader's name for the log lines. The
// list sits in a borrowed scratch buffer, so `read` must copy what it wants and keep no pointer
// into it.
template <typename Read>
bool Cluster_UTIL::ReadPrivateProperty(HRESOURCE hResource, const char* call, const char16_t* name, Read read) {
    ByteBuffer& list = GetScratchByteBuffer();
    DWORD size = 0;
    if (!DoGetClusterResourceControl(hResource, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, &list, __FILE__,
                                     __LINE__, &size)) {
        QVLOG(Cluster, Error, "Cluster_UTIL::%s() failed to get private propertes for resource (FIX THE CODE)\n", call);
        return false;
    }
    // When a property is missing, the two readers' callbacks have already logged it once; the line
    // here adds which reader was asked.
    if (!read(list, size)) {
        QVLOG(Cluster, Error, "Cluster_UTIL::%s() property '%s' does not exist in resource\n", call,
              Utf16ToUtf8(name).c_str());
        return false;
    }
    return true;
}

bool Cluster_UTIL::GetPrivatePropertyDWORDfromResource(HRESOURCE hResource, const char16_t* name, DWORD* value) {
    return ReadPrivateProperty(hResource, "GetPrivatePropertyDWORDfromResource", name,
                               [&](const ByteBuffer& list, DWORD size) {
                                   return GetValueDWORDfromProperty(list, size, name, value);
                               });
}

bool Cluster_UTIL::GetPrivatePropertyREG_SZfromResource(HRESOURCE hResource, const char16_t* name, WString* value) {
    return ReadPrivateProperty(hResource, "GetPrivatePropertyREG_SZfromResource", name,
                               [&](const ByteBuffer& list, DWORD size) {
                                   return GetValueREG_SZfromProperty(list, size, name, value);
                               });
}

// A missing property is unequal to every text, even an empty one, and is logged as an error by the
// lookup.
bool Cluster_UTIL::PropertyEqualsString(const ByteBuffer& list, DWORD listSize, const char16_t* name,
                                        const WString& text) {
    WString value;
    return GetValueREG_SZfromProperty(list, listSize, name, &value) && EqualsIgnoreCase(value, text);
}

// Leaves `name` unchanged when the request fails; the text is copied out of the scratch buffer
// before returning.
bool Cluster_UTIL::GetResourceName(HRESOURCE hResource, WString* name) {
    ByteBuffer& buffer = GetScratchByteBuffer();
    DWORD size = 0;
    if (!DoGetClusterResourceControl(hResource, nullptr, CLUSCTL_RESOURCE_GET_NAME, &buffer, __FILE__, __LINE__,
                                     &size)) {
        return false;
    }
    *name = TextOf(buffer, size);
    return true;
}

bool Cluster_UTIL::GetNodeName(HNODE hNode, WString* name) {
    ByteBuffer& buffer = GetScratchByteBuffer();
    DWORD size = 0;
    if (!DoGetClusterNodeControl(hNode, nullptr, CLUSCTL_NODE_GET_NAME, &buffer, __FILE__, __LINE__, &size)) {
        return false;
    }
    *name = TextOf(buffer, size);
    return true;
}

// Answers the type as text, such as "Generic Service", which is what the searches below compare.
// `type` is unchanged on failure.
bool Cluster_UTIL::GetResourceTypeName(HRESOURCE hResource, WString* type) {
    ByteBuffer& buffer = GetScratchByteBuffer();
    DWORD size = 0;
    if (!DoGetClusterResourceControl(hResource, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, &buffer, __FILE__,
                                     __LINE__, &size)) {
        return false;
    }
    *type = TextOf(buffer, size);
    return true;
}

// Either buffer may be null when the caller doesn't want that name; its count pointer is then null
// too. `*state` is written on failure as well, with ClusterResourceStateUnknown, so callers should
// go by the return value.
bool Cluster_UTIL::DoGetClusterResourceState(HRESOURCE hResource, WideBuffer* nodeBuffer, WideBuffer* groupBuffer,
                                             int* state) {
    DWORD nodeChars = nodeBuffer != nullptr ? nodeBuffer->GetCapacity() : 0;
    DWORD groupChars = groupBuffer != nullptr ? groupBuffer->GetCapacity() : 0;
    *state = GetClusterResourceState(hResource, nodeBuffer != nullptr ? nodeBuffer->GetBuffer() : nullptr,
                                     nodeBuffer != nullptr ? &nodeChars : nullptr,
                                     groupBuffer != nullptr ? groupBuffer->GetBuffer() : nullptr,
                                     groupBuffer != nullptr ? &groupChars : nullptr);
    if (*state == ClusterResourceStateUnknown) {
        QVLOG(Cluster, Error, "Cluster_UTIL::DoGetClusterResourceState() failed unexpectedly, error = %d\n",
              static_cast<LONG>(GetLastError()));
        return false;
    }
    return true;
}

// Walks all resources of the cluster and answers the first one of the generic service type whose
// ServiceName property equals `serviceName`, ignoring case. The handle comes back open and the
// caller must close it; null means no match or no enumeration.
HRESOURCE Cluster_UTIL::FindGenericServiceResource(HCLUSTER hCluster, const WString& serviceName) {
    HCLUSENUM hEnum = DoClusterOpenEnum(hCluster, CLUSTER_ENUM_RESOURCE, __FILE__, __LINE__);
    if (hEnum == nullptr) {
        return nullptr;
    }
    WideBuffer& names = GetScratchWideBuffer();
    HRESOURCE found = nullptr;
    DWORD type = 0;
    for (DWORD index = 0; found == nullptr && ClusterEnumResult(hEnum, index, &type, &names, __FILE__, __LINE__);
         ++index) {
        HRESOURCE hResource = DoOpenClusterResource(hCluster, &names, __FILE__, __LINE__);
        // A resource that can't be opened is passed over and the search goes on.
        if (hResource == nullptr) {
            continue;
        }
        WString resourceType;
        // The type is tested first so that ServiceName is looked up only on generic services; on
        // other types the lookup could log an error for each resource.
        if (GetResourceTypeName(hResource, &resourceType) && EqualsIgnoreCase(resourceType, kGenericServiceType)) {
            ByteBuffer& list = GetScratchByteBuffer();
            DWORD size = 0;
            // `resourceType` holds its own copy of the type, so this request may overwrite the
            // scratch buffer. If it fails, the resource counts as no match.
            if (DoGetClusterResourceControl(hResource, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, &list,
                                            __FILE__, __LINE__, &size) &&
                PropertyEqualsString(list, size, u"ServiceName", serviceName)) {
                found = hResource;
                // Skips the close below, since the handle now belongs to the caller. The loop then
                // ends on its `found` test, and the enumeration is still closed.
                continue;
            }
        }
        DoCloseClusterResource(&hResource, __FILE__, __LINE__);
    }
    DoClusterCloseEnum(&hEnum, __FILE__, __LINE__);
    return found;
}

// Searches two levels: each group of the cluster, then the names of the resources it contains.
// Returns the first group holding `resourceName`, ignoring case, as an open handle the caller must
// close, or null.
HGROUP Cluster_UTIL::FindGroupContainingResource(HCLUSTER hCluster, const WString& resourceName) {
    HCLUSENUM hEnum = DoClusterOpenEnum(hCluster, CLUSTER_ENUM_GROUP, __FILE__, __LINE__);
    if (hEnum == nullptr) {
        return nullptr;
    }
    WideBuffer& names = GetScratchWideBuffer();
    HGROUP found = nullptr;
    DWORD type = 0;
    for (DWORD index = 0; found == nullptr && ClusterEnumResult(hEnum, index, &type, &names, __FILE__, __LINE__);
         ++index) {
        HGROUP hGroup = DoOpenClusterGroup(hCluster, &names, __FILE__, __LINE__);
        if (hGroup == nullptr) {
            continue;
        }
        // A group that fails this request is not searched; it is closed below like any other group
        // without a match.
        if (DoGetClusterGroupControl(hGroup, nullptr, CLUSCTL_GROUP_GET_PRIVATE_PROPERTIES, &GetScratchByteBuffer(),
                                     __FILE__, __LINE__)) {
            HGROUPENUM hGroupEnum = DoClusterGroupOpenEnum(hGroup, CLUSTER_GROUP_ENUM_CONTAINS, __FILE__, __LINE__);
            if (hGroupEnum != nullptr) {
                DWORD resourceType = 0;
                // The inner enumeration reuses `names` and so overwrites the group's name. That
                // does no harm: the group is already open and the outer loop goes on by index.
                for (DWORD resource = 0;
                     ClusterGroupEnumResult(hGroupEnum, resource, &resourceType, &names, __FILE__, __LINE__);
                     ++resource) {
                    if (EqualsIgnoreCase(names.GetBuffer(), resourceName)) {
                        found = hGroup;
                        // Leaves only the inner loop, so the group enumeration is still closed;
                        // the outer loop then stops because `found` is set.
                        break;
                    }
                }
                DoClusterGroupCloseEnum(&hGroupEnum, __FILE__, __LINE__);
            }
        }
        if (found == nullptr) {
            DoCloseClusterGroup(&hGroup, __FILE__, __LINE__);
        }
    }
    DoClusterCloseEnum(&hEnum, __FILE__, __LINE__);
    return found;
}

// The null dependency type switches the dependency test off, so the empty name is never compared.
HRESOURCE Cluster_UTIL::FindResourceTypeInGroup(HCLUSTER hCluster, HGROUP hGroup, const char16_t* type) {
    return FindResourceTypeInGroupByDependency(hCluster, hGroup, type, nullptr, WString());
}

// Answers the first resource in the group of the given type. With a `dependencyType`, the resource
// must also have a dependency of that type named `dependencyName`; both comparisons ignore case.
// The caller closes the returned handle. Null means no match or no enumeration.
HRESOURCE Cluster_UTIL::FindResourceTypeInGroupByDependency(HCLUSTER hCluster, HGROUP hGroup, const char16_t* type,
                                                            const char16_t* dependencyType,
                                                            const WString& dependencyName) {
    HGROUPENUM hEnum = DoClusterGroupOpenEnum(hGroup, CLUSTER_GROUP_ENUM_CONTAINS, __FILE__, __LINE__);
    if (hEnum == nullptr) {
        return nullptr;
    }
    WideBuffer& names = GetScratchWideBuffer();
    HRESOURCE found = nullptr;
    DWORD enumType = 0;
    for (DWORD index = 0;
         found == nullptr && ClusterGroupEnumResult(hEnum, index, &enumType, &names, __FILE__, __LINE__); ++index) {
        HRESOURCE hResource = DoOpenClusterResource(hCluster, &names, __FILE__, __LINE__);
        if (hResource == nullptr) {
            continue;
        }
        WString resourceType;
        if (GetResourceTypeName(hResource, &resourceType) && EqualsIgnoreCase(resourceType, type)) {
            if (dependencyType == nullptr) {
                found = hResource;
                continue;
            }
            HRESOURCE hDependency =
                DoResUtilGetResourceDependencyByName(hCluster, hResource, dependencyType, __FILE__, __LINE__);
            if (hDependency != nullptr) {
                WString name;
                const bool matches = GetResourceName(hDependency, &name) && EqualsIgnoreCase(name, dependencyName);
                // Closed before the result is tested, so the dependency's handle is released on a
                // match and on a mismatch alike; `name` is a copy and doesn't need it.
                DoCloseClusterResource(&hDependency, __FILE__, __LINE__);
                if (matches) {
                    found = hResource;
                    continue;
                }
            }
        }
        // Reached by a wrong type, a missing dependency and a dependency with another name; a
        // match has already left through `continue` with its handle open.
        DoCloseClusterResource(&hResource, __FILE__, __LINE__);
    }
    DoClusterGroupCloseEnum(&hEnum, __FILE__, __LINE__);
    return found;
}

// Appends to `resources` without clearing it, and leaves it as it was when the enumeration can't
// be opened. The caller must close every handle added.
void Cluster_UTIL::GetIPAddressResourcesInGroup(HCLUSTER hCluster, HGROUP hGroup, std::vector<HRESOURCE>* resources) {
    HGROUPENUM hEnum = DoClusterGroupOpenEnum(hGroup, CLUSTER_GROUP_ENUM_CONTAINS, __FILE__, __LINE__);
    if (hEnum == nullptr) {
        return;
    }
    WideBuffer& names = GetScratchWideBuffer();
    DWORD enumType = 0;
    for (DWORD index = 0; ClusterGroupEnumResult(hEnum, index, &enumType, &names, __FILE__, __LINE__); ++index) {
        HRESOURCE hResource = DoOpenClusterResource(hCluster, &names, __FILE__, __LINE__);
        if (hResource == nullptr) {
            continue;
        }
        WString resourceType;
        // Each opened handle goes one of two ways: into the vector, still open, or closed at once.
        if (GetResourceTypeName(hResource, &resourceType) && EqualsIgnoreCase(resourceType, kIPAddressType)) {
            resources->push_back(hResource);
        } else {
            DoCloseClusterResource(&hResource, __FILE__, __LINE__);
        }
    }
    DoClusterGroupCloseEnum(&hEnum, __FILE__, __LINE__);
}

// A name connects to that cluster and is also kept as the physical node name; null reads this
// host's own names and connects to the cluster it belongs to. A failed connection doesn't fail
// construction: the object then has a null `mhCluster`.
Cluster::Cluster(const char16_t* clusterName) {
    if (clusterName != nullptr) {
        mPhysicalNodeName = clusterName;
        mhCluster = OpenCluster(clusterName);
        if (mhCluster == nullptr) {
            // Saved before logging because both lines below report it, and a call made by the
            // first could change the thread's last error.
            const LONG error = static_cast<LONG>(GetLastError());
            QVLOG(Cluster, Error,
                  "!!!!  Cluster_API::DoOpenClusterByName() OpenCluster() failed... no cluster, error = %d, file = "
                  "'%s', line = %d  !!!!\n",
                  error, __FILE__, static_cast<LONG>(__LINE__));
            QVLOG(Cluster, Info, "Cluster::Cluster()\n\tDoOpenClusterByName( %s ) failed... error = %d\n",
                  Utf16ToUtf8(clusterName).c_str(), error);
        }
    } else {
        // Done before the connection and independent of it, so a host outside a cluster still gets
        // its server and node names.
        if (DoGetComputerNames(&mServerName, &mPhysicalNodeName)) {
            QVLOG(Cluster, Info,
                  "Cluster::Cluster()\n\tClusters concept of the server name = '%s'\n\tActual node server name = "
                  "'%s'\n",
                  Utf16ToUtf8(mServerName).c_str(), Utf16ToUtf8(mPhysicalNodeName).c_str());
        }
        mhCluster = OpenCluster(nullptr);
        if (mhCluster == nullptr) {
            // The usual state: a host in no failover cluster serves alone.
            QVLOG(Cluster, Info,
                  "This host is in no failover cluster (error %d): the service runs as a stand-alone server.\n",
                  static_cast<LONG>(GetLastError()));
        }
    }
    // The cluster's name can be asked for only over an open connection; without one `mClusterName`
    // isn't filled in here.
    if (mhCluster != nullptr) {
        GetClusterInformationResult(mhCluster, &mWideBuffer, &mClusterName);
    }
}

Cluster::~Cluster() {
    if (mhCluster != nullptr) {
        const BOOL bError = CloseCluster(mhCluster);
        ASSERT_LOG(bError == 1);
        mhCluster = nullptr;
    }
}

// Kept as UTF-16, the form in which the cluster calls and the searches above take names.
void Cluster::StoreServiceName(const std::string& serviceName) { mWideServiceName = Utf8ToUtf16(serviceName); }
