// The volume's modification-date and root-permission timers, and the two
// afp_volume steps they run.
#include "Service/volumes/volume_timers.h"

#include "Common/TimingWheel.h"
#include "Service/catalog/tables/node_table.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/CatNodeEntry.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "platform/clock.h"

namespace {

UINT64 NowMs() { return Installed<Clock>::Get().TickCount64(); }

}  // namespace

VolumeTimerSource& VolumeTimerSource::Default() {
    // Never deleted, so no destructor runs at process exit while a timer might still use the
    // source.
    static auto* sDefault = new VolumeTimerSource();  // lives until the process ends
    return *sDefault;
}

std::unique_ptr<VolumeTimer> VolumeTimerSource::MakeTimer(VolumeTimerCallback callback, void* data) {
    return MakeWheelTimer<VolumeTimer>(callback, data);
}

// Both timers get this object's address as callback data, so it must stay where it is while they
// live; copying is deleted for both forms. Either pointer may be null when there is no timing
// wheel. Nothing fires until Start primes the timers.
VolumeTimers::VolumeTimers(afp_volume& volume) : mVolume(volume) {
    VolumeTimerSource& source = Installed<VolumeTimerSource>::Get();
    mModTimeTimer = source.MakeTimer(&VolumeTimers::ModTimeTimerFired, this);
    mPermissionMonitorTimer = source.MakeTimer(&VolumeTimers::PermissionTimerFired, this);
}

// The release calls only drop pointers to timers already deleted; without them the unique_ptr
// members would delete both a second time.
VolumeTimers::~VolumeTimers() {
    // Deleting a timer waits for a firing in progress, and a firing reads
    // these members: delete the timers first, clear the members after.
    delete mModTimeTimer.get();
    delete mPermissionMonitorTimer.get();
    (void)mModTimeTimer.release();
    (void)mPermissionMonitorTimer.release();
}

void VolumeTimers::Start() {
    if (mModTimeTimer != nullptr) {
        mModTimeTimer->PrimeFromNow(kModTimeFlushIntervalMs);
    }
    QVLOG(AfpVolume, Debug, "\t(VOL%08lX) afp_volume:: Activating Volume Permission Monitor Timer, time interval: %ld mSec.\n",
          static_cast<unsigned long>(mVolume.GetLogIdentity()),
          static_cast<long>(GetVolumePermissionMonitorTimeInterval()));
    // Must come before the first check: it sets the last check one interval back, so that the
    // check finds the interval over and marks the root at once.
    mVolume.StartPermissionMonitor();
    // Called directly, on the caller's thread, so the first check happens even without a timer.
    PermissionTimerFired(this);
}

void VolumeTimers::ModTimeTimerFired(void* data) {
    auto* timers = static_cast<VolumeTimers*>(data);
    timers->mVolume.FlushVolumeModTime();
    if (timers->mModTimeTimer != nullptr) {
        // Primed again after the flush, so the next 5000 ms count from its end.
        timers->mModTimeTimer->PrimeFromNow(kModTimeFlushIntervalMs);
    }
}

void VolumeTimers::PermissionTimerFired(void* data) {
    auto* timers = static_cast<VolumeTimers*>(data);
    const DWORD nextMs = timers->mVolume.CheckRootPermissions();
    // A wait of 0 means the monitor is over: the timer is not primed again.
    if (nextMs != 0 && timers->mPermissionMonitorTimer != nullptr) {
        timers->mPermissionMonitorTimer->PrimeFromNow(nextMs);
    }
}

// ---- the steps on afp_volume ----

bool afp_volume::GetRootEntry(CatNodeEntryRef& holder) {
    GetCatNodeEntry(kAFPID_Root, WString(), holder);
    if (holder.Get() == nullptr) {
        QVLOG(AfpVolume, Error,
              "(VOL%08lX) Failed to get an entry for the root of the volume - this may indicate that the SYSTEM user "
              "does not have correct permissions.\n",
              static_cast<unsigned long>(mLogIdentity));
        return false;
    }
    return true;
}

void afp_volume::FlushVolumeModTime() {
    const UINT64 now = NowMs();
    // With a last flush at 10000, a call at 14999 returns here and one at 15000 goes on. The
    // pending date is kept for a later call.
    if (now - mLastModTimeFlushMs.load() < kModTimeFlushIntervalMs) {
        return;
    }
    // Works on a copy, and 0 means nothing is pending. If 500 is written and a touch sets 520
    // meanwhile, the exchange at the end fails and 520 stays.
    DWORD pending = mPendingModTime.load();
    if (pending == 0) {
        return;
    }
    CatNodeEntryRef root;
    // Returning before the flush time is stored keeps the date pending and lets the next firing
    // try again.
    if (!GetRootEntry(root)) {
        return;
    }
    root->SetModificationDate(pending);
    mLastModTimeFlushMs.store(now);
    // A touch that came meanwhile stays pending for the next flush.
    mPendingModTime.compare_exchange_strong(pending, 0);
}

void afp_volume::StartPermissionMonitor() {
    // Soon after a system start this may wrap below zero. At tick 2000 with an interval of 60000,
    // the unsigned subtraction in CheckRootPermissions still gives an elapsed time of 60000.
    mLastPermissionCheckMs.store(NowMs() - GetVolumePermissionMonitorTimeInterval());
}

DWORD afp_volume::CheckRootPermissions() {
    // No node table or a stopping volume ends the monitor, since the timer callback does not prime
    // again on 0.
    if (mNodeTable == nullptr || mStopping.load()) {
        return 0;
    }
    const UINT64 interval = GetVolumePermissionMonitorTimeInterval();
    const UINT64 now = NowMs();
    const UINT64 last = mLastPermissionCheckMs.load();
    if (now < last) {
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::CheckRootPermissions() the tick count went back (%llu < %llu)\n",
              static_cast<unsigned long>(mLogIdentity), static_cast<unsigned long long>(now),
              static_cast<unsigned long long>(last));
    }
    const UINT64 elapsed = now - last;  // a wrap is used as it is
    UINT64 next = interval;
    if (elapsed >= interval) {
        mNodeTable->setEntryDirtyByID(kAFPID_Root, kEntryNeedsFullRefresh, __FILE__, __LINE__);
        mLastPermissionCheckMs.store(now);
    } else {
        // Only the rest of the interval is waited: with an interval of 50000 and 20000 elapsed,
        // 30000 remain.
        next = interval - elapsed;
    }
    // A long interval is waited out in steps: 150000 ms takes waits of 60000, 60000 and 30000, and
    // the root is marked only after the last. The lower bound of 1 keeps an interval of 0 from
    // being read as the stop value.
    return static_cast<DWORD>(std::max<UINT64>(1, std::min<UINT64>(next, kMaxPermissionMonitorWaitMs)));
}
