// The service object's host services, addresses and cluster view: what the
// start-up and the listeners ask of the CindralInfo, the ServiceCluster and
// the ClusterInfo it owns.
#include "Common/CindralInfo.h"
#include "Common/ClusterInfo.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"

namespace {

// Answers questions about the service's addresses, registration and cluster through three objects
// the service owns. CreateCindralInfo has to run before the address and record queries; without it
// they log an assertion and give false, null or zero, or leave the caller's vector alone.
// SetUpCluster needs the ServiceCluster to exist already; it registers registry checkpoints,
// builds the ClusterInfo and feeds the cluster's addresses back into the CindralInfo.
// FreeHostObjects drops all three, after which the queries behave as they did before creation.
constexpr const char* kThreeOhParametersCheckpoint = "SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters";

}  // namespace

ServiceCluster* ServiceQVNService::GetServiceClusterObject() const {
    // CreateCluster is the only maker of this object, and it makes a ServiceCluster.
    return static_cast<ServiceCluster*>(mServiceCluster.get());
}

// mClustered must be settled first, because the constructor takes it. A second call destroys the
// earlier CindralInfo and whatever addresses were set in it.
void ServiceQVNService::CreateCindralInfo() { mCindralInfo = std::make_unique<CindralInfo>(mClustered); }

// Looks the service up by name again on each call. The record belongs to mCindralInfo, so callers
// use the pointer at once and do not keep it; null means no CindralInfo or no record of that name.
const CindralServiceRecord* ServiceQVNService::OwnRecord() const {
    ASSERT_LOG(mCindralInfo != 0);
    if (!mCindralInfo) {
        return nullptr;
    }
    const DWORD index = mCindralInfo->GetServiceIndex(mServiceName);
    return index == CindralInfo::kNoIndex ? nullptr : &mCindralInfo->GetServices()[index];
}

bool ServiceQVNService::HasHostIPv4Addresses() const {
    ASSERT_LOG(mCindralInfo != 0);
    return mCindralInfo && mCindralInfo->HasHostIPv4Addresses();
}

void ServiceQVNService::GetServiceIPAddresses(std::vector<DWORD>* addresses) const {
    ASSERT_LOG(mCindralInfo != 0);
    if (mCindralInfo) {
        mCindralInfo->GetServiceIPAddresses(mServiceName, addresses);
    }
}

void ServiceQVNService::GetServiceIPv6Addresses(std::vector<SocketAddressIPv6>* addresses) const {
    ASSERT_LOG(mCindralInfo != 0);
    if (mCindralInfo) {
        mCindralInfo->GetServiceAddresses(mServiceName, addresses);
    }
}

void ServiceQVNService::GetServiceIPAgnosticAddresses(std::vector<SocketAddressRecord>* addresses,
                                                      bool withLoopback) const {
    ASSERT_LOG(mCindralInfo != 0);
    if (mCindralInfo) {
        mCindralInfo->GetServiceIPAddresses(mServiceName, addresses, withLoopback);
    }
}

void ServiceQVNService::SetServiceIPAgnosticAddresses(const std::vector<SocketAddressRecord>& addresses) {
    ASSERT_LOG(mCindralInfo != 0);
    if (mCindralInfo) {
        mCindralInfo->SetServiceIPAgnosticAddresses(mServiceName, addresses);
    }
}

void ServiceQVNService::GetHostIPAddresses(std::vector<DWORD>* addresses) const {
    ASSERT_LOG(mCindralInfo != 0);
    if (mCindralInfo) {
        *addresses = mCindralInfo->GetHostIPv4Addresses();
    }
}

void ServiceQVNService::SetServiceIPAddressesToHost() {
    ASSERT_LOG(mCindralInfo != 0);
    if (mCindralInfo) {
        mCindralInfo->SetServiceIPAddressesToHost(mServiceName);
    }
}

bool ServiceQVNService::IsProductService() const {
    const CindralServiceRecord* record = OwnRecord();
    return record != nullptr && record->mIsProductService;
}

bool ServiceQVNService::IsCindralService() const {
    const CindralServiceRecord* record = OwnRecord();
    return record != nullptr && record->mIsCindralService;
}

bool ServiceQVNService::IsDefaultCindralService() const {
    const CindralServiceRecord* record = OwnRecord();
    return record != nullptr && record->mIsDefaultCindralService;
}

// Not the opposite of IsDefaultCindralService: a service without a record, or one that is not a
// Cindral service, gets false from both.
bool ServiceQVNService::IsNonDefaultCindralService() const {
    const CindralServiceRecord* record = OwnRecord();
    return record != nullptr && record->mIsCindralService && !record->mIsDefaultCindralService;
}

bool ServiceQVNService::ImagePathFound() const {
    const CindralServiceRecord* record = OwnRecord();
    return record != nullptr && record->mImagePathFound;
}

bool ServiceQVNService::HasServiceNameParameter() const {
    const CindralServiceRecord* record = OwnRecord();
    return record != nullptr && record->mHasServiceNameParameter;
}

bool ServiceQVNService::ServiceNameParameterMatches() const {
    const CindralServiceRecord* record = OwnRecord();
    return record != nullptr && record->mServiceNameParameterMatches;
}

DWORD ServiceQVNService::CountCindralServices() const {
    ASSERT_LOG(mCindralInfo != 0);
    return mCindralInfo ? mCindralInfo->CountCindralServices() : 0;
}

bool ServiceQVNService::ValidateServiceAddresses() {
    ASSERT_LOG(mCindralInfo != 0);
    if (!mCindralInfo) {
        return false;
    }
    // Validation runs before the server name is set; the messages then
    // name the computer rather than nothing.
    WString serverName;
    CopyServerName(&serverName);
    if (serverName.empty()) {
        serverName = GetClusterComputerName();
    }
    return mCindralInfo->ValidateServiceAddresses(mServiceName, mClustered, serverName);
}

// A service that is not clustered has nothing to set up and succeeds. Otherwise true needs three
// checkpoints to be added: parameters, QVNTID and security.
bool ServiceQVNService::SetUpCluster() {
    if (!mClustered) {
        return true;
    }
    ServiceCluster* serviceClientCluster = GetServiceClusterObject();
    ASSERT_LOG(serviceClientCluster != 0);
    if (serviceClientCluster == nullptr) {
        return false;
    }
    // The old fixed parameters path is dropped before the path for this service is added. The
    // result is ignored, so a failed removal does not fail the set-up.
    serviceClientCluster->UpdateRegistryCheckpoint(kThreeOhParametersCheckpoint,
                                                   CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT);
    std::string path;
    GetParametersRegistryKeyPath(&path);
    // A checkpoint the cluster refused means the settings would not follow
    // the service to another node: that is a failed set-up.
    const bool parametersCheckpoint =
        serviceClientCluster->UpdateRegistryCheckpoint(path, CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT);

    bool result = false;
    HKEY hKey = ::GetQVNTIDRegistryKey(mServiceName);
    ASSERT_LOG(hKey != 0);
    if (hKey != nullptr) {
        // The handle served to show that the key can be had; the checkpoint call takes the path
        // instead.
        RegCloseKey(hKey);
        GetQVNTIDRegistryKeyPath(mServiceName, &path);
        if (serviceClientCluster->UpdateRegistryCheckpoint(path, CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT)) {
            mClusterInfo = std::make_unique<ClusterInfo>(&mServiceNameW);
            ASSERT_LOG(mClusterInfo != 0);
            // The status call fills the ClusterInfo, so it comes before the active nodes are
            // collected, the snapshot is logged and the virtual server's name and addresses are
            // asked for.
            serviceClientCluster->GetClusterNodeAndVirtualServerStatus(mClusterInfo.get());
            mClusterInfo->CollectActiveNodes();
            mClusterInfo->LogClusterSnapshot();
            WString virtualServer;
            if (mClusterInfo->GetNodeVirtualServerName(&virtualServer)) {
                mVirtualServerNameW = virtualServer;
            }
            UpdateIPAddressesFromCluster();
            result = parametersCheckpoint;
        }
    }

    // This step runs even when the QVNTID step failed, so the security key still gets its
    // checkpoint. From here on the result can drop to false but not rise to true.
    hKey = ::CreateQVNSecurityRegistryKey(mServiceName);
    if (hKey == nullptr) {
        ASSERT_LOG(hKey != 0);
        return false;
    }
    RegCloseKey(hKey);
    GetQVNSecurityRegistryKeyPath(mServiceName, &path);
    if (!serviceClientCluster->UpdateRegistryCheckpoint(path, CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT)) {
        result = false;
    }
    return result;
}

// Returns quietly without a ClusterInfo or when the cluster gives no addresses, so the addresses
// already in the CindralInfo stay in force.
void ServiceQVNService::UpdateIPAddressesFromCluster() {
    if (!mClusterInfo) {
        return;
    }
    std::vector<DWORD> clusterAddresses;
    if (!mClusterInfo->GetNodeVirtualServerIPAddresses(&clusterAddresses)) {
        return;
    }
    ASSERT_LOG(mCindralInfo != 0);
    if (mCindralInfo) {
        mCindralInfo->UpdateIPAddressFromCluster(mServiceName, &clusterAddresses);
    }
}

bool ServiceQVNService::IsClusterServiceBeingStartedThroughServicesControlPanel() {
    return mClusterInfo && mClusterInfo->IsClusterServiceBeingStartedThroughServicesControlPanel();
}

// The ClusterInfo goes first, ahead of the ServiceCluster whose status call filled it. Calling
// this twice is harmless, since resetting an empty pointer does nothing.
void ServiceQVNService::FreeHostObjects() {
    mClusterInfo.reset();
    mCindralInfo.reset();
    mServiceCluster.reset();
}
