// The cluster as it was when the service started: the status record of
// every product resource (this service's first when it was found), the
// other product services that are online or coming online grouped by the
// node that owns them, and the snapshot of all that in the log.
//
// Built once during start-up (only on a cluster) and read-only afterwards.
#pragma once

#include "Common/ServiceCluster.h"

#include <memory>
#include <string>
#include <vector>

struct ClusterActiveNode {
    WString mNodeName;
    std::vector<WString> mServiceNames;
};

class ClusterInfo {
public:
    // `ownServiceName` null: no own name (every record is appended).
    explicit ClusterInfo(const WString* ownServiceName);

    // Takes the record: this service's (by name, case ignored) goes first,
    // the others are appended.
    void AddResourceStatus(std::unique_ptr<ClusterResourceStatus> record);
    // Groups the other online (or online pending) product services by their
    // owner node.
    void CollectActiveNodes();
    // The CURRENT CLUSTER SNAPSHOT block (INFO, category CindralServices).
    void LogClusterSnapshot();

    // The own record's virtual server name (when a Network Name was read)
    // and IPv4 addresses (when an IP Address was read). False otherwise,
    // after an assertion line when there are no records or no own record.
    bool GetNodeVirtualServerName(WString* name);
    bool GetNodeVirtualServerIPAddresses(std::vector<DWORD>* addresses);

    // True (after an ERROR line) when the own service is being started by
    // hand: its resource is owned by another node, or is not coming online.
    bool IsClusterServiceBeingStartedThroughServicesControlPanel();

    const std::vector<std::unique_ptr<ClusterResourceStatus>>& GetVirtualServers() const { return mVirtualServers; }
    const std::vector<ClusterActiveNode>& GetActiveNodes() const { return mActiveNodes; }
    DWORD GetActiveNodeCount() const { return mActiveNodeCount; }
    DWORD GetActiveServiceCount() const { return mActiveServiceCount; }
    bool IsOwnRecordFirst() const { return mOwnRecordFirst; }
    bool IsOwnNodeAlone() const { return mOwnNodeAlone; }

private:
    const ClusterResourceStatus* OwnRecord(const char* caller);
    void LogRecord(const ClusterResourceStatus& record);

    bool mValid = true;
    bool mOwnRecordFirst = false;
    bool mHasOwnName = false;
    WString mOwnServiceName;
    std::vector<std::unique_ptr<ClusterResourceStatus>> mVirtualServers;
    std::vector<ClusterActiveNode> mActiveNodes;
    DWORD mActiveNodeCount = 0;
    DWORD mActiveServiceCount = 0;
    bool mOwnNodeAlone = false;
};
