// The service's cluster resources: registry checkpoints, and the status
// record of every product resource with its search for addresses.
#include "Common/ServiceCluster.h"

#include "Common/ClusterInfo.h"
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "platform/net_interfaces.h"

#include <algorithm>
#include <cstring>

namespace {

// Adds or removes registry checkpoints on the service's own cluster resource, and builds a status
// record for each Generic Service resource whose checkpoints name the product's key. The status
// walk goes from the resource enumeration to the checkpoint list, from there to a service name,
// and then to the record builder. The builder fills one record through the Read methods and
// searches in stages until an IP Address resource has been read. The record's flags are the state
// the stages share: they say which stage succeeded and decide whether the later ones run. Handles
// opened here are closed here, and the finished record passes to the ClusterInfo.
constexpr const char16_t* kGenericServiceType = u"Generic Service";
constexpr const char16_t* kNetworkNameType = u"Network Name";
constexpr const char16_t* kIPAddressType = u"IP Address";
constexpr DWORD kInvalidIPv4 = 0xFFFFFFFF;

// The log formats take narrow strings for '%s', so wide names pass through here. The result is a
// temporary that lives until the end of the full logging statement, which is long enough for the
// c_str() taken from it.
std::string N(const WString& text) { return Utf16ToUtf8(text); }

}  // namespace

// Takes the text between the last two backslashes and does not look at what the last component is.
// In "Services\Svc\QVNTID" the backslashes are at 8 and 12, so substr(9, 3) gives "Svc". On false
// the output string is left untouched.
bool ServiceNameFromCheckpointPath(const WString& path, WString* serviceName) {
    const std::size_t last = path.rfind(u'\\');
    // A backslash at position 0 has to be refused here: last - 1 would wrap round to npos, and the
    // second search would find the same backslash again.
    if (last == WString::npos || last == 0) {
        return false;
    }
    const std::size_t previous = path.rfind(u'\\', last - 1);
    if (previous == WString::npos) {
        return false;
    }
    *serviceName = path.substr(previous + 1, last - previous - 1);
    return true;
}

// Finds the resource by service name, sends it the control code with the key path as input, and
// then judges the result by the state asked for rather than by the call's own success.
bool ServiceCluster::UpdateRegistryCheckpoint(const std::string& keyPath, DWORD code) {
    ASSERT_LOG(IsClusterActive());
    ASSERT_LOG(!mWideServiceName.empty());
    // The asserts above only report; this test is what keeps an inactive cluster from being
    // searched.
    if (!IsClusterActive()) {
        return false;
    }
    HRESOURCE hResource = FindGenericServiceResource(mhCluster, mWideServiceName);
    if (hResource == nullptr) {
        // The failure is reported twice, once in the event log for the administrator and once in
        // the service's own log.
        AddMessageToEventLogW(
            EVENTLOG_ERROR_TYPE,
            u"The service '%ls' will not start because the matching resource could not be found in the cluster.  Is "
            u"this service registered with the Cluster?  Are you attempting to start this Service using the Services "
            u"Control Panel?  Add a Generic Service Resource to the cluster for the service. Start the service by "
            u"bringing the resource online using the Cluster Administrator.",
            mWideServiceName.c_str());
        QVLOG(CindralServices, Error,
              "The service '%s' will not start because the matching resource could not be found in the cluster\n\tIs "
              "this service registered with the Cluster?\n\tAre you attempting to start this Service using the "
              "Services Control Panel?\n\tAdd a Generic Service Resource to the cluster for the service\n",
              N(mWideServiceName).c_str());
        QVLOG(CindralServices, Error,
              "\tStart the service by bringing the resource online using the Cluster Administrator\n");
        return false;
    }
    ByteBuffer path(keyPath);
    DWORD result = ERROR_SUCCESS;
    const bool accepted = DoSetClusterResourceControl(hResource, nullptr, code, &path, __FILE__, __LINE__, &result);
    // The handle can go before the outcome is judged, because the error code is already held in a
    // local variable. Both the accepted and the refused control pass through this close.
    DoCloseClusterResource(&hResource, __FILE__, __LINE__);
    // A checkpoint that is already there, or already gone, is what was asked.
    return accepted || (code == CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT && result == ERROR_ALREADY_EXISTS) ||
           (code == CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT && result == ERROR_FILE_NOT_FOUND);
}

// Walks all resources of the cluster and narrows them in two steps: first by type, then by a
// checkpoint path that contains QVNTID. The object's wide and byte buffers are reused in each
// round, so nothing may keep a pointer into them from one resource to the next.
void ServiceCluster::GetClusterNodeAndVirtualServerStatus(ClusterInfo* info) {
    ASSERT_LOG(mhCluster != 0);
    if (mhCluster == nullptr) {
        return;
    }
    HCLUSENUM hEnum = DoClusterOpenEnum(mhCluster, CLUSTER_ENUM_RESOURCE, __FILE__, __LINE__);
    if (hEnum == nullptr) {
        return;
    }
    DWORD type = 0;
    // The enumeration ends at the first index that gives no result. The index advances in the loop
    // header, so a resource that cannot be opened is passed over without repeating it.
    for (DWORD index = 0; ClusterEnumResult(hEnum, index, &type, &mWideBuffer, __FILE__, __LINE__); ++index) {
        HRESOURCE hResource = DoOpenClusterResource(mhCluster, &mWideBuffer, __FILE__, __LINE__);
        if (hResource == nullptr) {
            continue;
        }
        WString resourceType;
        if (GetResourceTypeName(hResource, &resourceType) && EqualsIgnoreCase(resourceType, kGenericServiceType)) {
            mByteBuffer.Clear();
            DWORD size = 0;
            if (DoGetClusterResourceControl(hResource, nullptr, CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS,
                                            &mByteBuffer, __FILE__, __LINE__, &size)) {
                // NUL-terminated wide key paths, ended by an empty one.
                const BYTE* bytes = mByteBuffer.GetBuffer();
                // Counts 16-bit units, not bytes, and trusts neither the reported size nor the
                // buffer size alone: the smaller one bounds the reads. An odd last byte is
                // dropped, so 7 bytes give 3 units.
                const std::size_t limit = std::min<std::size_t>(size, mByteBuffer.GetSize()) / 2;
                std::size_t at = 0;
                while (true) {
                    // Getting here means the closing empty string was missing. The five units A,
                    // B, 0, C, 0 give the paths "AB" and "C", and then at equals the limit of 5;
                    // with a sixth zero unit the list would have ended quietly with an empty path.
                    if (at >= limit) {
                        QVLOG(Cluster, Error,
                              "****  ServiceCluster::GetClusterNodeAndVirtualServerStatus() registry failover "
                              "strings corrupted, exiting loop...  ****\n");
                        break;
                    }
                    WString path;
                    while (at < limit) {
                        char16_t unit = 0;
                        // The bytes are copied out because a byte buffer promises no alignment for
                        // 16-bit reads.
                        std::memcpy(&unit, bytes + at * 2, 2);
                        ++at;
                        if (unit == 0) {
                            break;
                        }
                        path += unit;
                    }
                    if (path.empty()) {
                        break;
                    }
                    // The first path with this text decides for the resource, and the break below
                    // skips the rest of the list. A resource therefore yields at most one record,
                    // even with several such checkpoints.
                    if (path.find(u"QVNTID") != WString::npos) {
                        WString name;
                        const WString* registryPathServiceName = nullptr;
                        // The pointer stays null when the path has too few components; the record
                        // builder tests for that, logs it and adds no record. It points at a local
                        // string and is good only for the duration of the call.
                        if (ServiceNameFromCheckpointPath(path, &name)) {
                            registryPathServiceName = &name;
                        }
                        ASSERT_LOG(registryPathServiceName != 0);
                        GetClusterStatusForCindralResource(hResource, info, registryPathServiceName);
                        break;
                    }
                }
            }
        }
        DoCloseClusterResource(&hResource, __FILE__, __LINE__);
    }
    DoClusterCloseEnum(&hEnum, __FILE__, __LINE__);
}

// Searches in this order: all IP Addresses of the group, the Network Name dependency, the IP
// Address dependency, a Network Name in the group, and last an IP Address in the group. The
// Network Name dependency is looked up even when an address is already known, since the record
// also wants the name; the later stages run only without an address. The caller keeps ownership of
// hResource.
void ServiceCluster::GetClusterStatusForCindralResource(HRESOURCE hResource, ClusterInfo* info,
                                                        const WString* registryPathServiceName) {
    auto record = std::make_unique<ClusterResourceStatus>();
    // Has to come first: the name check below compares the ServiceName read here, and the group
    // searches use the resource name. An early return simply discards the record.
    ReadServiceResource(hResource, record.get());
    const std::string resourceName = N(record->mServiceResourceName);
    if (registryPathServiceName == nullptr) {
        QVLOG(Cluster, Warn,
              "ServiceCluster::GetClusterStatusForCindralResource() registryPathServiceName is unexpectedly NULL\n");
        return;
    }
    // The whole name must match: a service named Svc2b is not Svc2.
    if (!EqualsIgnoreCase(record->mServiceName, *registryPathServiceName)) {
        QVLOG(Cluster, Warn,
              "ServiceCluster::GetClusterStatusForCindralResource() bizarre... generic service '%s' had Quorvant "
              "service '%s' registry failover information (dependency propagation of failover info?)\n",
              N(record->mServiceName).c_str(), N(*registryPathServiceName).c_str());
        return;
    }

    // Failure to list the nodes is not fatal: the record goes on with an empty list of possible
    // owners.
    HRESENUM hNodes = DoClusterResourceOpenEnum(hResource, CLUSTER_RESOURCE_ENUM_NODES, __FILE__, __LINE__);
    if (hNodes == nullptr) {
        QVLOG(Cluster, Error,
              "****  ServiceCluster::GetClusterStatusForCindralResource() unable to get node information for Cindral "
              "resource '%s'  ****\n",
              resourceName.c_str());
    } else {
        WideBuffer& names = GetScratchWideBuffer();
        DWORD type = 0;
        for (DWORD index = 0; ClusterResourceEnumResult(hNodes, index, &type, &names, __FILE__, __LINE__); ++index) {
            HNODE hNode = DoOpenClusterNode(mhCluster, &names, __FILE__, __LINE__);
            // A node that cannot be opened is left out of the list, and the walk goes on with the
            // next index.
            if (hNode == nullptr) {
                continue;
            }
            WString nodeName;
            if (GetNodeName(hNode, &nodeName)) {
                record->mPossibleOwnerNodes.push_back(nodeName);
            }
            DoCloseClusterNode(&hNode, __FILE__, __LINE__);
        }
        DoClusterResourceCloseEnum(&hNodes, __FILE__, __LINE__);
    }

    // The IP Address resources of the service's group.
    HGROUP hGroup = FindGroupContainingResource(mhCluster, record->mServiceResourceName);
    ASSERT_LOG(hGroup != 0);
    if (hGroup != nullptr) {
        std::vector<HRESOURCE> addresses;
        GetIPAddressResourcesInGroup(mhCluster, hGroup, &addresses);
        if (!addresses.empty()) {
            record->Set(ClusterResourceStatus::eFlag_IPAddressFound);
            for (HRESOURCE hAddress : addresses) {
                ReadIPAddressResource(hAddress, record.get());
                DoCloseClusterResource(&hAddress, __FILE__, __LINE__);
            }
        } else {
            QVLOG(Cluster, Error,
                  "ServiceCluster::GetClusterStatusForCindralResource() did not find any IP Address by enumerating "
                  "cluster group containing Cindral Service Cluster resource '%s'\n",
                  resourceName.c_str());
        }
        DoCloseClusterGroup(&hGroup, __FILE__, __LINE__);
    }

    // The Network Name the service depends on, and its IP Address.
    HRESOURCE hNetworkName =
        DoResUtilGetResourceDependencyByName(mhCluster, hResource, kNetworkNameType, __FILE__, __LINE__);
    if (hNetworkName != nullptr) {
        record->Set(ClusterResourceStatus::eFlag_NetworkNameIsDependency);
        ReadNetworkNameResource(hNetworkName, record.get());
        // Skipped when the group has already supplied an address. ReadIPAddressResource appends
        // without looking for duplicates, so reading the same resource again would list its
        // address twice.
        if (!record->Has(ClusterResourceStatus::eFlag_HasIPAddress)) {
            HRESOURCE hAddress =
                DoResUtilGetResourceDependencyByName(mhCluster, hNetworkName, kIPAddressType, __FILE__, __LINE__);
            if (hAddress != nullptr) {
                record->Set(ClusterResourceStatus::eFlag_IPAddressFound);
                ReadIPAddressResource(hAddress, record.get());
                DoCloseClusterResource(&hAddress, __FILE__, __LINE__);
            } else {
                QVLOG(Cluster, Error,
                      "ServiceCluster::GetClusterStatusForCindralResource() did not IP Address properties from "
                      "Network Name resource in Cindral Service Cluster resource '%s'\n",
                      resourceName.c_str());
            }
        }
        DoCloseClusterResource(&hNetworkName, __FILE__, __LINE__);
    }

    // The IP Address the service depends on, and the Network Name over it.
    if (!record->Has(ClusterResourceStatus::eFlag_HasIPAddress)) {
        QVLOG(Cluster, Warn,
              "ServiceCluster::GetClusterStatusForCindralResource() did not find Network Name resource as a dependent "
              "resource for Cindral resource '%s'\n",
              resourceName.c_str());
        HRESOURCE hAddress =
            DoResUtilGetResourceDependencyByName(mhCluster, hResource, kIPAddressType, __FILE__, __LINE__);
        if (hAddress != nullptr) {
            record->Set(ClusterResourceStatus::eFlag_IPAddressIsDependency);
            ReadIPAddressResource(hAddress, record.get());
            HGROUP hGroup1 = FindGroupContainingResource(mhCluster, record->mServiceResourceName);
            if (hGroup1 != nullptr) {
                // Works backwards from the address: it wants the group's Network Name that depends
                // on this very IP Address resource. The search key is mIPAddressResourceName, so
                // the address must have been read before this call.
                HRESOURCE hName = FindResourceTypeInGroupByDependency(mhCluster, hGroup1, kNetworkNameType,
                                                                      kIPAddressType, record->mIPAddressResourceName);
                if (hName != nullptr) {
                    record->Set(ClusterResourceStatus::eFlag_NetworkNameFoundByIPAddress);
                    ReadNetworkNameResource(hName, record.get());
                    DoCloseClusterResource(&hName, __FILE__, __LINE__);
                } else {
                    QVLOG(Cluster, Warn,
                          "ServiceCluster::GetClusterStatusForCindralResource() found IP Address resource as a "
                          "dependency in the Cindral Service Cluster resource, but did not find Network Name resource "
                          "in the group containing Cindral resource '%s'\n",
                          resourceName.c_str());
                }
                DoCloseClusterGroup(&hGroup1, __FILE__, __LINE__);
            }
            DoCloseClusterResource(&hAddress, __FILE__, __LINE__);
        }
    }

    // A Network Name anywhere in the group, and its IP Address.
    if (!record->Has(ClusterResourceStatus::eFlag_HasIPAddress)) {
        // Set before the search, so it tells that this stage was reached, not that it found
        // something.
        record->Set(ClusterResourceStatus::eFlag_GroupSearched);
        HGROUP hGroup2 = FindGroupContainingResource(mhCluster, record->mServiceResourceName);
        ASSERT_LOG(hGroup2 != 0);
        if (hGroup2 != nullptr) {
            HRESOURCE hName = FindResourceTypeInGroup(mhCluster, hGroup2, kNetworkNameType);
            if (hName != nullptr) {
                record->Set(ClusterResourceStatus::eFlag_NetworkNameFoundInGroup);
                // May replace the fields of a Network Name read by an earlier stage, as there is
                // room for one only. The record then describes the name found last.
                ReadNetworkNameResource(hName, record.get());
                HRESOURCE hAddress =
                    DoResUtilGetResourceDependencyByName(mhCluster, hName, kIPAddressType, __FILE__, __LINE__);
                if (hAddress != nullptr) {
                    ReadIPAddressResource(hAddress, record.get());
                    DoCloseClusterResource(&hAddress, __FILE__, __LINE__);
                } else {
                    QVLOG(Cluster, Error,
                          "ServiceCluster::GetClusterStatusForCindralResource() did not get IP Address properties "
                          "from Network Name resource found in Group for Cindral Service Cluster resource '%s' "
                          "(impossible...)\n",
                          resourceName.c_str());
                }
                DoCloseClusterResource(&hName, __FILE__, __LINE__);
            }
            DoCloseClusterGroup(&hGroup2, __FILE__, __LINE__);
        }
    }

    // Any IP Address in the group.
    if (!record->Has(ClusterResourceStatus::eFlag_HasIPAddress)) {
        HGROUP hGroup3 = FindGroupContainingResource(mhCluster, record->mServiceResourceName);
        ASSERT_LOG(hGroup3 != 0);
        if (hGroup3 != nullptr) {
            // The last resort ignores dependencies and takes an IP Address resource just because
            // it shares the group with the service.
            HRESOURCE hAddress = FindResourceTypeInGroup(mhCluster, hGroup3, kIPAddressType);
            if (hAddress != nullptr) {
                record->Set(ClusterResourceStatus::eFlag_IPAddressFoundInGroup);
                ReadIPAddressResource(hAddress, record.get());
                DoCloseClusterResource(&hAddress, __FILE__, __LINE__);
            }
            DoCloseClusterGroup(&hGroup3, __FILE__, __LINE__);
        }
    }

    // Tells that no stage read an IP Address resource. A resource whose address text was invalid
    // does not count as this case, because it has already set eFlag_HasIPAddress.
    if (!record->Has(ClusterResourceStatus::eFlag_HasIPAddress)) {
        record->Set(ClusterResourceStatus::eFlag_NoAddressFound);
    }
    // A record without an address is still delivered, with its flags to explain why. Ownership
    // moves to info, so record must not be used after this line.
    info->AddResourceStatus(std::move(record));
}

// Each property is read on its own, so one failed read does not stop the others. A failed
// UseNetworkName read leaves its field at -1, which keeps "not read" distinct from a stored 0.
void ServiceCluster::ReadServiceResource(HRESOURCE hCindralServiceResource, ClusterResourceStatus* record) {
    ASSERT_LOG(hCindralServiceResource != 0);
    if (hCindralServiceResource == nullptr) {
        return;
    }
    GetResourceName(hCindralServiceResource, &record->mServiceResourceName);
    GetPrivatePropertyREG_SZfromResource(hCindralServiceResource, u"ServiceName", &record->mServiceName);
    GetPrivatePropertyREG_SZfromResource(hCindralServiceResource, u"StartupParameters", &record->mStartupParameters);
    DWORD value = 0;
    if (GetPrivatePropertyDWORDfromResource(hCindralServiceResource, u"UseNetworkName", &value)) {
        record->mUseNetworkName = static_cast<LONG>(value);
    }
    WideBuffer nodeBuffer(512);
    WideBuffer groupBuffer(512);
    int state = ClusterResourceStateUnknown;
    // The owner node and group come from the same call as the state, and they are copied only on
    // success; otherwise both stay as they were.
    if (DoGetClusterResourceState(hCindralServiceResource, &nodeBuffer, &groupBuffer, &state)) {
        record->mOwnerNode = nodeBuffer.GetBuffer();
        record->mGroup = groupBuffer.GetBuffer();
    }
    record->mServiceResourceState = state;
}

void ServiceCluster::ReadNetworkNameResource(HRESOURCE hResource, ClusterResourceStatus* record) {
    record->Set(ClusterResourceStatus::eFlag_NetworkNameRead);
    GetResourceName(hResource, &record->mNetworkNameResourceName);
    GetPrivatePropertyREG_SZfromResource(hResource, u"Name", &record->mNetworkName);
    DWORD value = 0;
    // The three reads share one variable, so each field is assigned only after its own read
    // succeeded. Without the tests a failed RequireDNS read could store the number of
    // RemapPipeNames.
    if (GetPrivatePropertyDWORDfromResource(hResource, u"RemapPipeNames", &value)) {
        record->mRemapPipeNames = static_cast<LONG>(value);
    }
    if (GetPrivatePropertyDWORDfromResource(hResource, u"RequireDNS", &value)) {
        record->mRequireDNS = static_cast<LONG>(value);
    }
    if (GetPrivatePropertyDWORDfromResource(hResource, u"RequireKerberos", &value)) {
        record->mRequireKerberos = static_cast<LONG>(value);
    }
    int state = ClusterResourceStateUnknown;
    // Only the state is wanted here; the owner node and group in the record are those of the
    // service resource.
    DoGetClusterResourceState(hResource, nullptr, nullptr, &state);
    record->mNetworkNameResourceState = state;
}

void ServiceCluster::ReadIPAddressResource(HRESOURCE hResource, ClusterResourceStatus* record) {
    // Marks that an IP Address resource was read, whatever its address turns out to be. This flag
    // is what stops the search stages in GetClusterStatusForCindralResource.
    record->Set(ClusterResourceStatus::eFlag_HasIPAddress);
    GetResourceName(hResource, &record->mIPAddressResourceName);
    GetPrivatePropertyREG_SZfromResource(hResource, u"Address", &record->mAddress);
    GetPrivatePropertyREG_SZfromResource(hResource, u"SubnetMask", &record->mSubnetMask);
    GetPrivatePropertyREG_SZfromResource(hResource, u"Network", &record->mNetwork);
    DWORD value = 0;
    if (GetPrivatePropertyDWORDfromResource(hResource, u"EnableNetBIOS", &value)) {
        record->mEnableNetBIOS = static_cast<LONG>(value);
    }
    int state = ClusterResourceStateUnknown;
    DoGetClusterResourceState(hResource, nullptr, nullptr, &state);
    record->mIPAddressResourceState = state;

    const DWORD address = ParseDottedIPv4(N(record->mAddress));
    if (address == kInvalidIPv4) {
        // Listening on it would fail (or take the broadcast address): refuse it.
        QVLOG(Cluster, Error,
              "ServiceCluster::ReadIPAddressResource() the IP Address resource '%s' has no valid address ('%s'), it "
              "is left out\n",
              N(record->mIPAddressResourceName).c_str(), N(record->mAddress).c_str());
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                              u"The IP Address '%ls' of the cluster resource '%ls' is invalid, it is left out.",
                              record->mAddress.c_str(), record->mIPAddressResourceName.c_str());
        // Only the numeric list goes without the address. The text fields, the state and the flag
        // set above stay in the record, so the faulty setting can still be seen there.
        return;
    }
    record->mIPv4Addresses.push_back(address);
}
