// The two periodic timers of an on-line volume, on the server's timing
// wheel:
//   - the modification-date timer (every 5000 ms): writes the volume's
//     pending modification date (TouchVolumeModTime) to the root folder,
//     at most once per 5 s;
//   - the root permission monitor (every VolumePermissionMonitorTimeInterval
//     ms, re-armed at most 60000 ms ahead): marks the root's entry for a
//     full refresh so that permissions changed on disk are read again.
// Both are made when the volume comes on line and deleted when it goes off
// line; deleting one waits for a callback that is running.
//
// Timers come from VolumeTimerSource (Installed<>): by default the
// server's timing wheel (none while the process has no wheel); tests
// install their own and fire the callbacks themselves.
#pragma once

#include "platform/seam.h"
#include "platform/win_types.h"

#include <memory>

class afp_volume;

constexpr DWORD kModTimeFlushIntervalMs = 5000;
constexpr DWORD kMaxPermissionMonitorWaitMs = 60000;

class VolumeTimer {
public:
    virtual ~VolumeTimer() = default;
    virtual void PrimeFromNow(UINT64 ms) = 0;
};

using VolumeTimerCallback = void (*)(void* data);

class VolumeTimerSource {
public:
    virtual ~VolumeTimerSource() = default;
    static VolumeTimerSource& Default();
    // A new, unprimed timer; null when there is no timing wheel.
    virtual std::unique_ptr<VolumeTimer> MakeTimer(VolumeTimerCallback callback, void* data);
};

// The timers of one volume.
class VolumeTimers {
public:
    explicit VolumeTimers(afp_volume& volume);
    // Deletes both timers (waiting for a running callback).
    ~VolumeTimers();
    VolumeTimers(const VolumeTimers&) = delete;
    VolumeTimers& operator=(const VolumeTimers&) = delete;

    // Primes the modification-date timer and runs the permission check
    // once, which primes its timer.
    void Start();

private:
    static void ModTimeTimerFired(void* data);
    static void PermissionTimerFired(void* data);

    afp_volume& mVolume;
    std::unique_ptr<VolumeTimer> mModTimeTimer;
    std::unique_ptr<VolumeTimer> mPermissionMonitorTimer;
};
