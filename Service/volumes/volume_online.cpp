// afp_volume: the on-line switch and the node-table budget it shares with
// the other volumes.
//
// MaxNodeTableSize is divided among the on-line volumes that have no size
// of their own ("<name>_NodeTableSize" in the Volumes key, in megabytes).
// Every change of that count re-sizes the node table of every on-line
// volume, under the list lock (which also guards each volume's table
// pointer against GoOffline), unless the volumes are stopping.
#include "Service/volumes/volume_online.h"

#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Service/catalog/tables/node_table.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_list.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

namespace {

// Never destroyed: volume threads may still look at it at process exit.
Event& StopEvent() {
    static auto* event = new Event(eEventReset_Manual, false);
    return *event;
}

}  // namespace

Event& GetVolumesStopEvent() { return StopEvent(); }

bool ReadVolumesKeyDWORD(const WString& valueName, DWORD* value) {
    if (gServiceQVNService == nullptr) {
        return false;
    }
    HKEY key = gServiceQVNService->GetVolumesRegistryKey();
    if (key == nullptr) {
        return false;
    }
    DWORD type = 0;
    DWORD size = sizeof(DWORD);
    DWORD read = 0;
    const LONG status = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(DWORD)) {
        return false;
    }
    *value = read;
    return true;
}

void ResizeAllNodeTables() {
    if (GetVolumesStopEvent().IsSet()) {
        return;
    }
    ForEachVolume([](afp_volume& volume) {
        if (volume.IsOnline() && volume.GetNodeTable() != nullptr) {
            volume.GetNodeTable()->resizeNodeTable();
        }
    });
}

void afp_volume::SetOnline(bool online) {
    if (mOnline.load() == online) {
        return;
    }
    if (online) {
        mSharesBudget = mCustomNodeTableSize.load() == 0;
        if (mSharesBudget) {
            AddToVolumesSharingNodeTableBudget(1);
        }
        IncrementGlobalPerformanceCounter32(ePerfCounter_VolumesOnline);
        DecrementGlobalPerformanceCounter32(ePerfCounter_VolumesOffline);
    } else {
        if (mSharesBudget) {
            AddToVolumesSharingNodeTableBudget(-1);
        }
        mSharesBudget = false;
        IncrementGlobalPerformanceCounter32(ePerfCounter_VolumesOffline);
        DecrementGlobalPerformanceCounter32(ePerfCounter_VolumesOnline);
    }
    mOnline.exchange(online);
    ResizeAllNodeTables();
}

void afp_volume::LoadCustomNodeTableSize() {
    DWORD megabytes = 0;
    if (!ReadVolumesKeyDWORD(mName + u"_NodeTableSize", &megabytes)) {
        return;
    }
    const std::string name = Utf16ToUtf8(mName);
    if (megabytes > kMaxCustomNodeTableSizeMB) {
        QVLOG(AfpVolume, Warn,
              "User Configuration: Illegal custom node table size provided for volume %s: %lu MB.  Will revert to "
              "default.\n",
              name.c_str(), static_cast<unsigned long>(megabytes));
        return;
    }
    if (megabytes == 0) {
        // 0 bytes would leave the volume without a cache: the shared budget.
        return;
    }
    QVLOG(AfpVolume, Info, "User Configuration: Volume %s will have custom node table size of %lu MB.\n", name.c_str(),
          static_cast<unsigned long>(megabytes));
    SetCustomNodeTableSize(megabytes << 20);
}
