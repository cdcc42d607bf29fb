// The process-wide state behind the print queues: the queue list with its
// lock, the print pools and the shutting-down flag, and the pool work
// items of a queue. Private to the queue's own files.
#pragma once

#include "Service/print/vessik_queue.h"
#include "Service/runtime/ThreadPool.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

// Location, then name, both case-insensitively.
struct QueueOrder {
    bool operator()(const vessik_queue* a, const vessik_queue* b) const;
};

struct QueueListState {
    std::recursive_mutex mLock;  // the queue-list lock (re-entrant: an add holds it while the queue it makes joins the list)
    std::set<vessik_queue*, QueueOrder> mQueues;
    std::unique_ptr<PrintThreadPool> mPool;
    std::unique_ptr<AppletalkRegistrationThreadPool> mAppleTalkPool;
    std::atomic<bool> mShuttingDown{false};
};

QueueListState& GetQueueListState();

// Pool callbacks with the queue as context.
void ProcessQueueWorkItem(DWORD, DWORD, OVERLAPPED* context);
void ReloadPersistedJobsWorkItem(DWORD, DWORD, OVERLAPPED* context);
