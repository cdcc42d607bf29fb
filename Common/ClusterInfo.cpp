// The cluster view: the records of the product resources, the active nodes
// and the cluster snapshot in the log.
#include "Common/ClusterInfo.h"

#include "Common/log_entry_points.h"
#include "platform/last_error.h"

#include <algorithm>

namespace {

// Keeps the status records of the cluster's services, works out which other services are active on
// which node, and answers questions about the own service. Records enter through
// AddResourceStatus(), which puts the own one at index 0 and sets mOwnRecordFirst; the other
// methods rely on that pair and treat index 0 as the own record when the flag is set.
// CollectActiveNodes() sees just the records present when it is called, so it has to follow the
// last AddResourceStatus(). LogClusterSnapshot() then prints what both have built.
std::string N(const WString& text) { return Utf16ToUtf8(text); }

std::string StateName(int state) { return N(Cluster_API::GetClusterResourceStateString(state)); }

}  // namespace

// mHasOwnName keeps "no name given" apart from a name that is an empty string, so later code tests
// the flag and not the text. The name is copied; the caller's string need not outlive the
// constructor.
ClusterInfo::ClusterInfo(const WString* ownServiceName) {
    if (ownServiceName != nullptr) {
        mHasOwnName = true;
        mOwnServiceName = *ownServiceName;
    }
}

void ClusterInfo::AddResourceStatus(std::unique_ptr<ClusterResourceStatus> record) {
    if (mHasOwnName && EqualsIgnoreCase(record->mServiceName, mOwnServiceName)) {
        // Inserting at the front moves the unique_ptrs, not the records, so a pointer to a record
        // obtained earlier still points to it, while its index goes up by one.
        mVirtualServers.insert(mVirtualServers.begin(), std::move(record));
        mOwnRecordFirst = true;
    } else {
        mVirtualServers.push_back(std::move(record));
    }
}

// Example: the own service is on node A, S1 is online on B, S2 is online pending on "b" and S3 is
// offline on A. The result is one entry, B with S1 and S2, so the node count is 1, the service
// count is 2 and mOwnNodeAlone stays true, since S3 is not active.
void ClusterInfo::CollectActiveNodes() {
    mActiveNodes.clear();
    std::size_t first = 0;
    WString ownOwnerNode;
    if (mOwnRecordFirst && !mVirtualServers.empty()) {
        ownOwnerNode = mVirtualServers[0]->mOwnerNode;
        // Assumed true until the loop meets another active service on the same node. Without an
        // own record the flag is not touched here and keeps its initial false.
        mOwnNodeAlone = true;
        first = 1;
    }
    for (std::size_t i = first; i < mVirtualServers.size(); ++i) {
        const ClusterResourceStatus& record = *mVirtualServers[i];
        // Online pending counts as active too, so a service that is still starting already takes
        // its place on the node.
        if (record.mServiceResourceState != ClusterResourceOnline &&
            record.mServiceResourceState != ClusterResourceOnlinePending) {
            continue;
        }
        // A linear search that ignores case, so two spellings of one node name end up in one
        // entry. The entry keeps the spelling of the first record that named the node.
        auto entry = std::find_if(mActiveNodes.begin(), mActiveNodes.end(), [&](const ClusterActiveNode& node) {
            return EqualsIgnoreCase(node.mNodeName, record.mOwnerNode);
        });
        if (entry != mActiveNodes.end()) {
            entry->mServiceNames.push_back(record.mServiceName);
            continue;
        }
        mActiveNodes.push_back(ClusterActiveNode{record.mOwnerNode, {record.mServiceName}});
        // Testing this just when a node gets its entry is enough: a further service on that node
        // finds the entry above, and by then the flag has already been cleared.
        if (mOwnRecordFirst && EqualsIgnoreCase(record.mOwnerNode, ownOwnerNode)) {
            mOwnNodeAlone = false;
        }
    }
    // Both counts leave out the own service, and its node is counted only if another active
    // service runs there.
    mActiveNodeCount = static_cast<DWORD>(mActiveNodes.size());
    mActiveServiceCount = 0;
    for (const ClusterActiveNode& node : mActiveNodes) {
        mActiveServiceCount += static_cast<DWORD>(node.mServiceNames.size());
    }
}

// Null in two cases: there are no records, or there are some but none matched the own name. Each
// logs its own assertion, and callers have to test the result. The pointer belongs to
// mVirtualServers.
const ClusterResourceStatus* ClusterInfo::OwnRecord(const char*) {
    ASSERT_LOG(mVirtualServers.size() > 0);
    if (mVirtualServers.empty()) {
        return nullptr;
    }
    const ClusterResourceStatus* nodeVirtualServerInfo = mOwnRecordFirst ? mVirtualServers[0].get() : nullptr;
    ASSERT_LOG(nodeVirtualServerInfo != 0);
    return nodeVirtualServerInfo;
}

// The flag decides, not the text: mNetworkName is handed out only if the record says a Network
// Name was read. On false the caller's string is unchanged.
bool ClusterInfo::GetNodeVirtualServerName(WString* name) {
    const ClusterResourceStatus* record = OwnRecord("GetNodeVirtualServerName");
    if (record == nullptr || !record->Has(ClusterResourceStatus::eFlag_NetworkNameRead)) {
        return false;
    }
    *name = record->mNetworkName;
    return true;
}

bool ClusterInfo::GetNodeVirtualServerIPAddresses(std::vector<DWORD>* addresses) {
    const ClusterResourceStatus* record = OwnRecord("GetNodeVirtualServerIPAddresses");
    // A group whose addresses were all unusable gives no list: the service
    // then keeps the addresses it found on the host.
    if (record == nullptr || !record->Has(ClusterResourceStatus::eFlag_HasIPAddress) ||
        record->mIPv4Addresses.empty()) {
        return false;
    }
    *addresses = record->mIPv4Addresses;
    return true;
}

// Two checks in order: is the resource owned by this node, and is it in the online pending state.
// The cluster puts a resource into that state while it starts the service, so a service started by
// the cluster finds itself there. Without an own record there is nothing to compare, and the
// answer is false.
bool ClusterInfo::IsClusterServiceBeingStartedThroughServicesControlPanel() {
    if (mVirtualServers.empty() || !mHasOwnName || !mOwnRecordFirst) {
        return false;
    }
    const ClusterResourceStatus& own = *mVirtualServers[0];
    // A NetBIOS computer name has at most 15 characters, so 32 leaves room for it and its
    // terminator. The size is given in characters, not bytes.
    char16_t buffer[32] = {};
    DWORD size = 32;
    WString computerName;
    bool known = true;
    if (!GetComputerNameExW(ComputerNamePhysicalNetBIOS, buffer, &size)) {
        QVLOG(Cluster, Info,
              "ClusterInfo::IsClusterServiceBeingStartedThroughServicesControlPanel()\n\tGetComputerNameExW() "
              "failed... error = %d\n",
              static_cast<LONG>(GetLastError()));
        computerName = u"<unknown>";
        known = false;
    } else {
        computerName = buffer;
    }
    QVLOG(Cluster, Info,
          "ClusterInfo::IsClusterServiceBeingStartedThroughServicesControlPanel()\n\tNode '%s', for service "
          "'%s'\n\tCurrent Cluster Service State = '%s'  owning node is '%s'\n",
          N(computerName).c_str(), N(mOwnServiceName).c_str(), StateName(own.mServiceResourceState).c_str(),
          N(own.mOwnerNode).c_str());
    // If the computer name could not be read, the node check is skipped, because "<unknown>" would
    // differ from every real owner and report a manual start. The state check below still applies.
    if (known && !EqualsIgnoreCase(computerName, own.mOwnerNode)) {
        QVLOG(Cluster, Error,
              "The Quorvant service '%s' is currently not on this node ('%s').\n\tAlways use the Cluster "
              "Administrator to start Cluster-Enabled Quorvant services.\n\t(You should not start a Cluster-Enabled "
              "Quorvant service through the Services Control Panel)\n",
              N(mOwnServiceName).c_str(), N(computerName).c_str());
        return true;
    }
    // Every other state ends here, including fully online: a resource that is already online is
    // not being brought up by the cluster at this moment.
    if (own.mServiceResourceState != ClusterResourceOnlinePending) {
        QVLOG(Cluster, Error,
              "The Quorvant service '%s' is not online.\n\tAlways use the Cluster Administrator to start "
              "Cluster-Enabled Quorvant services.\n\t(You should not start a Cluster-Enabled Quorvant service "
              "through the Services Control Panel)\n",
              N(mOwnServiceName).c_str());
        return true;
    }
    return false;
}

// The two flags choose between a block of values and a single "not found" line, so address and
// network name fields are printed only when the record marks them as filled.
void ClusterInfo::LogRecord(const ClusterResourceStatus& record) {
    LogClusterInfo("\tCommon Service Name = '%s'\n", N(record.mServiceResourceName).c_str());
    LogClusterInfo("\t\tPossible owning nodes...\n");
    for (const WString& node : record.mPossibleOwnerNodes) {
        LogClusterInfo("\t\t\t'%s'\n", N(node).c_str());
    }
    LogClusterInfo("\t\tCurrent owning node = '%s'\n", N(record.mOwnerNode).c_str());
    LogClusterInfo("\t\t'%s' is a member of group '%s'\n", N(record.mServiceResourceName).c_str(),
                   N(record.mGroup).c_str());
    LogClusterInfo("\t\tPrivate Service Name = '%s' (name of service in registry)\n", N(record.mServiceName).c_str());
    LogClusterInfo("\t\tCurrent Service State = '%s'\n", StateName(record.mServiceResourceState).c_str());
    LogClusterInfo("\t\t\tUse Network Name = %d\n", record.mUseNetworkName);
    LogClusterInfo("\t\t\tStartup Parameters = '%s' (should always be empty)\n", N(record.mStartupParameters).c_str());
    LogClusterInfo("\n");
    if (record.Has(ClusterResourceStatus::eFlag_HasIPAddress)) {
        LogClusterInfo("\t\tCommon IP Address Name = '%s'\n", N(record.mIPAddressResourceName).c_str());
        LogClusterInfo("\t\tIP Address = '%s'\n", N(record.mAddress).c_str());
        LogClusterInfo("\t\tCurrent IP Address State = '%s'\n", StateName(record.mIPAddressResourceState).c_str());
        LogClusterInfo("\t\t\tSubnet Mask = '%s'\n", N(record.mSubnetMask).c_str());
        LogClusterInfo("\t\t\tNetwork Name = '%s'\n", N(record.mNetwork).c_str());
        LogClusterInfo("\t\t\tEnable NetBIOS for this address = %d\n", record.mEnableNetBIOS);
    } else {
        LogClusterInfo(
            "\t\tNo IP Address resource found for this Service (service may not start or be running)\n");
    }
    LogClusterInfo("\n");
    if (record.Has(ClusterResourceStatus::eFlag_NetworkNameRead)) {
        LogClusterInfo("\t\tCommon Network Name = '%s'\n", N(record.mNetworkNameResourceName).c_str());
        LogClusterInfo("\t\tPrivate Network Name = '%s' (broadcast if Use Network Name is 1)\n",
                       N(record.mNetworkName).c_str());
        LogClusterInfo("\t\tCurrent Network Name State = '%s'\n", StateName(record.mNetworkNameResourceState).c_str());
        LogClusterInfo("\t\t\tRemap Pipe Names = %d\n", record.mRemapPipeNames);
        LogClusterInfo("\t\t\tRequire DNS = %d\n", record.mRequireDNS);
        LogClusterInfo("\t\t\tRequire Kerberos = %d\n", record.mRequireKerberos);
    } else {
        LogClusterInfo("\t\tNo Network Name resource found for this Service\n");
    }
    LogClusterInfo("\n");
    // Each entry is used as a format string and must hold exactly one %d. The order follows the
    // flag numbers, so a flag inserted in the middle needs its line at the same place.
    static const char* const kFlagLines[] = {
        "\t\tFound Network Name In Service Resource = %d\n",
        "\t\tFound IPAddress From Network Name In Service Resource = %d\n",
        "\t\tFound IP Address In Service Resource = %d\n",
        "\t\tFound Network Name In Group From IP Addresss In Service Resource = %d\n",
        "\t\tNo Network Name Or IP Address In Service = %d\n",
        "\t\tFound Network Name In Group = %d\n",
        "\t\tFound IP Address From Network Name In Group = %d\n",
        "\t\tFound IP Address In Group = %d\n",
        "\t\tNo Network Name Or IP Address Found = %d\n",
    };
    // Line i shows flag i + 2: the first line prints mFlags[2] and the ninth mFlags[10]. The bound
    // 9 has to change together with the table.
    for (std::size_t i = 0; i < 9; ++i) {
        LogClusterInfo(kFlagLines[i], record.mFlags[i + 2] ? 1 : 0);
    }
    LogClusterInfo("\n");
}

void ClusterInfo::LogClusterSnapshot() {
    // Leaves before any text is converted when the level is off, which also suppresses the ERROR
    // line about a missing own service below.
    if (!mValid || !IsDebugLevelEnabled(eDebugCategory_Cluster, eDebugLevel_Info)) {
        return;
    }
    LogClusterInfo("\n");
    LogClusterInfo("CURRENT CLUSTER SNAPSHOT\n");
    for (std::size_t i = 0; i < mVirtualServers.size(); ++i) {
        // Picks the heading for each record. With the own record found and three records in all,
        // the first gets "being brought online", the second "other", and the third an empty line.
        // With an own name that matched nothing, record 0 gets the ERROR line and the general
        // heading, and the rest get empty lines.
        if (mHasOwnName && i == 0) {
            if (mOwnRecordFirst) {
                LogClusterInfo("\tState of Cindral Service being brought online\n");
            } else {
                QVLOG(Cluster, Error, "\t****  Cindral Service '%s' not found in cluster\n",
                      N(mOwnServiceName).c_str());
                LogClusterInfo("\n");
                LogClusterInfo("\tState of Cindral Services in Cluster\n");
            }
        } else if (mHasOwnName && i == 1 && mOwnRecordFirst) {
            LogClusterInfo("\tState of other Cindral Service in Cluster\n");
        } else if (!mHasOwnName && i == 0) {
            LogClusterInfo("\tState of Cindral Services in Cluster\n");
        } else {
            LogClusterInfo("\n");
        }
        const ClusterResourceStatus* nodeVirtualServerInfo = mVirtualServers[i].get();
        ASSERT_LOG(nodeVirtualServerInfo != 0);
        if (nodeVirtualServerInfo == nullptr) {
            LogClusterInfo("\t\tNo Cindral Service found... (impossible...)\n");
            continue;
        }
        LogRecord(*nodeVirtualServerInfo);
    }
    LogClusterInfo("\tState of Active Nodes and Active Services\n");
    for (const ClusterActiveNode& node : mActiveNodes) {
        LogClusterInfo("\t\tActive Node: '%s'\n", N(node.mNodeName).c_str());
        std::string services;
        for (const WString& name : node.mServiceNames) {
            // The separator carries the inner quotes and the format below supplies the outer ones:
            // names A and B are joined as A', 'B and printed as 'A', 'B'.
            services += (services.empty() ? "" : "', '") + N(name);
        }
        LogClusterInfo("\t\t\tActive Services: '%s'\n", services.c_str());
        LogClusterInfo("\n");
    }
    LogClusterInfo("\n");
}
