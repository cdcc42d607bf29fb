// The mapping pruning thread (see mapping_pruning.h).
#include "Service/volumes/mapping_pruning.h"

#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Service/catalog/tables/id_index_map.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_list.h"
#include "Service/volumes/volume_online.h"
#include "platform/clock.h"
#include "platform/thread.h"

#include <mutex>
#include <thread>

namespace {

// Runs a background thread that wakes once a minute, compares the stored time of the last prune
// with the configured interval, and prunes the ID maps of the volumes when it is due. A round
// repeats passes over the volume list until none is still initializing, using a mark on each
// volume to avoid pruning it twice. The marks are cleared and the time stored only after a
// complete round. Starting and stopping share one mutex, and the volumes' stop event is what ends
// the loop.
constexpr DWORD kPruneCheckIntervalMs = 60000;
constexpr DWORD kWaitingVolumePauseMs = 1000;
constexpr UINT64 k100nsPerPruningMinute = 600000000ULL;

std::mutex sThreadLock;
std::thread sThread;  // guarded by sThreadLock
std::atomic<DWORD> sCompletedRounds{0};

// Waits `ms` on the one clock; true when the stop event ended the wait.
bool WaitForStop(DWORD ms) {
    Event& stop = GetVolumesStopEvent();
    // A zero wait only polls the event and leaves the clock alone.
    if (ms == 0) {
        return stop.IsSet();
    }
    // The event is looked at again because the wait may end for another reason while a stop has
    // already been requested.
    return Installed<Clock>::Get().WaitFor(stop, ms) == WAIT_OBJECT_0 || stop.IsSet();
}

UINT64 Now() { return Installed<Clock>::Get().SystemTime100ns(); }

// One pass over the list. False when the stop event was set.
bool PrunePass(bool fast, bool* waiting, bool* prunedAny) {
    for (std::size_t index = 0;; ++index) {
        if (GetVolumesStopEvent().IsSet()) {
            return false;
        }
        afp_volume* volume = nullptr;
        // Declared outside the list-lock block so that it outlives it; the map stays locked until
        // this iteration ends.
        std::unique_lock<std::mutex> mapLock;
        {
            ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
            if (index >= GetVolumeSlotCount()) {
                return true;
            }
            // Volume IDs are slot numbers plus one, so slot 0 holds volume 1. An empty slot gives
            // null and is passed over.
            volume = FindVolumeByID(static_cast<USHORT>(index + 1));
            if (volume == nullptr || volume->mPrunedThisRound.load()) {
                continue;
            }
            if (!volume->IsInitFinished()) {
                *waiting = true;
                continue;
            }
            if (!volume->IsOnline()) {
                QVLOG(IdIndexMap, Info, "\t\tvolume '%s' path '%s' is invalid, ignoring for pruning purposes\n",
                      Utf16ToUtf8(volume->GetVolumeName()).c_str(),
                      Utf16ToUtf8(volume->GetConfiguredPath()).c_str());
                continue;
            }
            // The order is list lock first, then map lock. The rewrite itself runs with only the
            // map lock held, leaving the list free meanwhile.
            mapLock = volume->LockIDIndexMapForPruning();
        }
        id_index_map* map = volume->GetIDIndexMap();
        if (map != nullptr && !volume->IsShuttingDown()) {
            QVLOG(IdIndexMap, Info, fast ? "Begin fast prune of volume '%s'...\n" : "Begin pruning of volume '%s'...\n",
                  Utf16ToUtf8(volume->GetVolumeName()).c_str());
            map->prune(fast);
            *prunedAny = true;
        }
        // Set even when there was no map to prune or the volume was shutting down, so later passes
        // of this round skip it.
        volume->mPrunedThisRound.store(true);
    }
}

// Passes until no volume is left waiting. False when stopped.
bool PruneAllVolumes(bool fast) {
    for (;;) {
        bool waiting = false;
        bool prunedAny = false;
        if (!PrunePass(fast, &waiting, &prunedAny)) {
            return false;
        }
        if (!waiting) {
            return true;
        }
        // Pauses only after a pass that pruned nothing. With one volume ready and one
        // initializing, the first pass prunes and the second follows at once; only then does the
        // 1000 ms wait begin.
        if (!prunedAny && WaitForStop(kWaitingVolumePauseMs)) {
            return false;
        }
    }
}

void ClearPrunedMarks() {
    ForEachVolume([](afp_volume& volume) { volume.mPrunedThisRound.store(false); });
}

DWORD RunPruningLoop() {
    ServiceQVNService* service = gServiceQVNService;
    DWORD fastPrune = 0;
    if (service != nullptr) {
        service->GetFastPrune(&fastPrune);
    }
    bool fastPending = fastPrune != 0;
    if (fastPending) {
        QVLOG(IdIndexMap, Warn,
              fastPrune == 1 ? "\nBegin FAST pruning all volumes at startup, this may take awhile... (WILL NOT fast "
                               "prune next startup)\n"
                             : "\nBegin FAST pruning all volumes at startup, this may take awhile... (WILL fast prune "
                               "every startup)\n");
    } else {
        SetCurrentThreadPriority(kThreadPriorityLowest);
    }
    for (;;) {
        // A pending fast prune skips the minute's wait but still honours a stop.
        if (WaitForStop(fastPending ? 0 : kPruneCheckIntervalMs)) {
            QVLOG(IdIndexMap, Info, "Shutting down - stopping pruning thread.\n");
            return 0;
        }
        UINT64 lastPrune = 0;
        // With no stored time the interval starts counting now, so the first regular prune comes a
        // full interval later. A pending fast prune goes ahead regardless.
        if (service == nullptr || !service->GetLastPruneTime(&lastPrune) || lastPrune == 0) {
            lastPrune = Now();
            QVLOG(IdIndexMap, Info, "We've never pruned before - setting current time to registry: %llu\n",
                  static_cast<unsigned long long>(lastPrune));
            if (service != nullptr) {
                service->SetLastPruneTime(lastPrune);
            }
        }
        const UINT64 now = Now();
        // Times are in 100 ns units, 600,000,000 to the minute. An interval of 1440 minutes adds
        // 864,000,000,000, which is why the product is formed in 64 bits.
        const UINT64 due = lastPrune + static_cast<UINT64>(GetPruningInterval()) * k100nsPerPruningMinute;
        if (!fastPending && now <= due) {
            QVLOG(IdIndexMap, Debug, "Not time to prune yet - last pruned at %llu, now %llu, will prune at %llu\n",
                  static_cast<unsigned long long>(lastPrune), static_cast<unsigned long long>(now),
                  static_cast<unsigned long long>(due));
            continue;
        }
        // A stopped round stores no time, so a prune that was due is still due at the next start.
        if (!PruneAllVolumes(fastPending)) {
            QVLOG(IdIndexMap, Info, "Shutting down - stopping pruning thread.\n");
            return 0;
        }
        QVLOG(IdIndexMap, Info, "Pruning complete - setting current time to registry\n");
        if (service != nullptr) {
            // The time is taken after the round, so the interval runs from its end.
            service->SetLastPruneTime(Now());
        }
        {
            ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
            ClearPrunedMarks();
        }
        if (fastPending) {
            // The one-time setting is cleared only after a whole round; a stop halfway leaves it
            // in force for the next start.
            if (fastPrune == 1 && service != nullptr) {
                service->SetFastPrune(0);
            }
            QVLOG(IdIndexMap, Warn, "Finished FAST prune of all volumes at startup\n\n");
            SetCurrentThreadPriority(kThreadPriorityLowest);
            fastPending = false;
        }
        // Counted last, so whoever waits for a round sees all it changed.
        sCompletedRounds.fetch_add(1);
    }
}

}  // namespace

// The exception is logged before being rethrown, because one that escapes a std::thread ends the
// process.
DWORD MappingPruningThread() {
    try {
        return RunPruningLoop();
    } catch (...) {
        QVLOG(IdIndexMap, Error, "(VOL%08lX) CAUGHT EXCEPTION in MappingPruningThread\n", 0UL);
        throw;
    }
}

DWORD GetCompletedPruningRounds() { return sCompletedRounds.load(); }

void StartMappingPruningThread() {
    std::lock_guard<std::mutex> lock(sThreadLock);
    // A thread that has returned stays joinable until it is joined, so a restart needs
    // StopMappingPruningThread first.
    if (sThread.joinable()) {
        return;
    }
    // An event left set by an earlier stop would end the new thread at its first check.
    GetVolumesStopEvent().Reset();
    sThread = std::thread([] { MappingPruningThread(); });
}

void StopMappingPruningThread() {
    // The event is set before the waiters are woken, so the woken thread finds it set. The join
    // happens under sThreadLock, which holds back a concurrent start until the old thread is gone.
    // The pruning thread must not call this itself, as it would be joining itself.
    GetVolumesStopEvent().Set();
    Installed<Clock>::Get().WakeWaiters();
    std::lock_guard<std::mutex> lock(sThreadLock);
    if (sThread.joinable()) {
        sThread.join();
    }
}
