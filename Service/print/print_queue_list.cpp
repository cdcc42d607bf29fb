// The print queues behind print support.
#include "Service/print/print_queue_list.h"

#include "Common/log_entry_points.h"
#include "Service/print/vessik_queue.h"

// Connects print support to the queues kept by vessik_queue. Calls for the whole set of queues are
// passed straight on, while calls for one queue look it up by name through StQueue, which holds it
// for the length of the call. An unknown name gives false.
bool QVPrintQueueList::LoadQueuesFromRegistry() { return vessik_queue::LoadQueuesFromRegistry(); }

void QVPrintQueueList::StopAllQueues() { vessik_queue::StopAllQueues(); }

void QVPrintQueueList::StartOrStopAllPapSockets() {
    QVLOG(VessikQueue, Debug, "StartOrStopAllPapSockets: this server has no AppleTalk transport\n");
}

void QVPrintQueueList::ResetAutoDeleteTimersOnAllQueues(DWORD which) {
    vessik_queue::ResetAutoDeleteTimersOnAllQueues(which);
}

namespace {

// A queue found by name, released at the end of the scope.
class StQueue {
public:
    explicit StQueue(const std::string& name) : mQueue(vessik_queue::FindQueueByUTF8Name(name)) {}
    ~StQueue() {
        if (mQueue != nullptr) {
            mQueue->Release();
        }
    }
    // A copy would release the same queue a second time.
    StQueue(const StQueue&) = delete;
    StQueue& operator=(const StQueue&) = delete;
    vessik_queue* operator->() const { return mQueue; }
    explicit operator bool() const { return mQueue != nullptr; }

private:
    vessik_queue* mQueue;
};

}  // namespace

bool QVPrintQueueList::FindQueueByUTF8Name(const std::string& name, PrintQueueLookup* found) {
    StQueue queue(name);
    if (!queue) {
        return false;
    }
    // The answers are copied out because the queue is released on return; an unknown name leaves
    // found unchanged.
    found->mName = queue->GetName();
    found->mDirectPrint = queue->IsDirectPrint();
    found->mRequiresCodes = queue->RequiresCodes();
    found->mPPDPath = queue->GetPPDPathUTF8();
    return true;
}

bool QVPrintQueueList::CheckCodesInPostScript(const std::string& name, const SpoolReader& data) {
    StQueue queue(name);
    return queue && queue->check_codes_in_postscript(data);
}

bool QVPrintQueueList::AddJob(const std::string& name, std::unique_ptr<vessik_job>& job) {
    StQueue queue(name);
    if (!queue) {
        return false;
    }
    // The job is moved only once the queue is found, so after false the caller still owns it.
    queue->AddJob(std::move(job));
    return true;
}
