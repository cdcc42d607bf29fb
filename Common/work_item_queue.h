// The one thing the timing wheel needs of a thread pool: somewhere to queue
// a work item. The thread pool (Service/runtime/ThreadPool.h) is one; tests
// may use their own.
#pragma once

#include "platform/overlapped.h"

class CWorkItemQueue {
public:
    virtual ~CWorkItemQueue() = default;

    // Queues routine(0, 0, context) to run on a worker. False when it could
    // not be queued; the caller then undoes what it counted for the item.
    virtual bool QueueWorkItem(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* context) = 0;
};
