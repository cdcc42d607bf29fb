// Counting and tracking copied change buffers, and the volume's buffer size.
#include "Service/volumes/notification_tracker.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_changes.h"
#include "Service/volumes/volume_online.h"
#include "platform/clock.h"

#include <atomic>

namespace {

// Counts change buffers through the constructor and destructor of their record, and keeps those
// handed to a tracker in a locked set until they are destroyed. Add links the record to its
// tracker, and the record's destructor uses that link to take itself out, so whatever remains in
// the set is still alive when leaks are reported. The volume's buffer size is worked out
// separately, from a per-volume setting with a default behind it.
std::atomic<LONG> sAllocatedBuffers{0};

// Kilobytes above this would not fit a 32-bit byte count.
constexpr DWORD kMaxNotificationBufferKB = 0xFFFFFFFFu / 1024;

}  // namespace

LONG GetAllocatedNotificationBufferCount() { return sAllocatedBuffers.load(); }

UnprocessedNotificationInfo::UnprocessedNotificationInfo() { sAllocatedBuffers.fetch_add(1); }

UnprocessedNotificationInfo::~UnprocessedNotificationInfo() {
    // A record without a tracker only lowers the count. A tracker must outlive the records added
    // to it, since it is called through this pointer.
    if (mTracker != nullptr) {
        mTracker->Remove(this);
    }
    sAllocatedBuffers.fetch_sub(1);
}

void NotificationTracker::Add(UnprocessedNotificationInfo* record) {
    // Tick and tracker are set before the record enters the set, so ReportLeaks cannot meet a
    // half-registered one.
    record->mCreationTick = Installed<Clock>::Get().TickCount64();
    record->mTracker = this;
    std::lock_guard<std::mutex> lock(mLock);
    mLive.insert(record);
}

void NotificationTracker::Remove(const UnprocessedNotificationInfo* record) {
    std::lock_guard<std::mutex> lock(mLock);
    mLive.erase(record);
}

std::size_t NotificationTracker::Size() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLive.size();
}

std::size_t NotificationTracker::ReportLeaks(const WString& volumeName) const {
    // The lock is held while logging: a record being destroyed on another thread waits in Remove,
    // so its fields stay readable until the loop ends.
    std::lock_guard<std::mutex> lock(mLock);
    const std::string name = Utf16ToUtf8(volumeName);
    for (const UnprocessedNotificationInfo* record : mLive) {
        QVLOG(DirectoryChanges, Error,
              "Leaked notification 0x%08lX for volume '%s'.  Created at %ld, %ld bytes, %ld notifications.  Path "
              "'%s'\n",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(record)), name.c_str(),
              static_cast<long>(record->mCreationTick), static_cast<long>(record->mNotificationBytes),
              static_cast<long>(record->mNumNotifications), Utf16ToUtf8(record->mRootPathCopy).c_str());
    }
    return mLive.size();
}

DWORD afp_volume::GetNotificationBufferSize() const {
    DWORD kilobytes = 0;
    if (ReadVolumesKeyDWORD(mName + u"_NotificationBuffer", &kilobytes) && kilobytes != 0) {
        // The largest accepted value, 4194303 KB, gives 4294966272 bytes; one more would wrap to 0
        // in 32 bits.
        if (kilobytes <= kMaxNotificationBufferKB) {
            return kilobytes * 1024;
        }
        QVLOG(AfpVolume, Warn, "(VOL%08lX) '%s': %lu KB for the notification buffer is too large; using %lu bytes\n",
              static_cast<unsigned long>(mLogIdentity), Utf16ToUtf8(mName).c_str(), static_cast<unsigned long>(kilobytes),
              static_cast<unsigned long>(GetNotificationBuffer()));
    }
    return GetNotificationBuffer();
}
