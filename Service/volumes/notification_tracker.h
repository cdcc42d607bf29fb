// Accounting of copied change buffers (UnprocessedNotificationInfo): a
// process-wide count of the buffers alive, and, when the setting
// ServerTracksAllocatedNotificationBuffers is on, a per-volume set of the
// live ones with the tick they were made at, so that the volume can report
// every buffer still alive when it is destroyed (a leak: the change
// monitor frees each buffer it queued, handled or dropped, before the
// volume goes).
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <mutex>
#include <set>

struct UnprocessedNotificationInfo;

// Buffers alive in the process.
LONG GetAllocatedNotificationBufferCount();

class NotificationTracker {
public:
    NotificationTracker() = default;
    NotificationTracker(const NotificationTracker&) = delete;
    NotificationTracker& operator=(const NotificationTracker&) = delete;

    // Registers a buffer (its creation tick is set here); the buffer
    // removes itself when it is destroyed.
    void Add(UnprocessedNotificationInfo* record);
    void Remove(const UnprocessedNotificationInfo* record);
    std::size_t Size() const;
    // Logs every buffer still registered; the number logged.
    std::size_t ReportLeaks(const WString& volumeName) const;

private:
    mutable std::mutex mLock;
    std::set<const UnprocessedNotificationInfo*> mLive;  // guarded by mLock
};
