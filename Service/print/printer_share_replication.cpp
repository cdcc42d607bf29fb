// Replication of the system's shared printers as print queues: one queue
// sending to the printer for every share that no queue serves yet.
#include "Service/print/vessik_queue.h"

#include "Common/log_entry_points.h"
#include "Service/print/vessik_queue_list.h"
#include "Service/runtime/xml_parse.h"
#include "platform/print_spooler.h"

namespace {

// Finds shared printers that no queue prints to yet and either reports that there is one or makes
// a queue for each. Both public entry points list the shares first and then run the same scan,
// with create choosing between asking and adding. The scan holds the queue list's lock throughout,
// so the list cannot change under it.
constexpr std::size_t kMaxReplicatedNameChars = 31;

}  // namespace

// The list is emptied first, so a failure leaves it empty. The callers below rely on that and
// ignore the result.
bool vessik_queue::EnumerateWindowsPrinters(std::vector<WindowsPrinterShare>* shares) {
    shares->clear();
    std::vector<SharedPrinter> printers;
    std::string why;
    if (!EnumerateSharedPrinters(&printers, &why)) {
        QVLOG(VessikQueue, Warn, "could not list the shared printers (%s)\n", why.c_str());
        return false;
    }
    for (const SharedPrinter& p : printers) {
        shares->push_back({Utf8ToUtf16(p.mShareName), Utf8ToUtf16(p.mPrinterName), Utf8ToUtf16(p.mRemark)});
    }
    return true;
}

// True only when create is false and an unserved share was found, at which point the scan stops.
// With create set it goes through all shares and returns false.
bool vessik_queue::ProcessWindowsPrintQueuesThatDoNotConflict(const std::vector<WindowsPrinterShare>& shares,
                                                               bool create) {
    if (shares.empty()) {
        return false;
    }
    QueueListState& state = GetQueueListState();
    std::lock_guard<std::recursive_mutex> lock(state.mLock);
    for (const WindowsPrinterShare& share : shares) {
        bool conflicts = false;
        // Walks the current list again for each share, so a queue just added to it counts when a
        // second share names the same printer.
        for (vessik_queue* queue : state.mQueues) {
            WString printer;
            // The printer name decides, not the share or queue name. The output is compared first,
            // so only Windows printer queues have their configuration parsed.
            if (queue->mOutput == kOutputName_WindowsPrinter &&
                XML_GetStringValueW(queue->mOutputConfig, WString(u"printer"), printer) &&
                printer == share.mPrinterName) {
                conflicts = true;
                break;
            }
        }
        if (conflicts) {
            continue;
        }
        if (!create) {
            return true;
        }
        QueueDefinition d;
        // Longer share names are cut: one of 40 units keeps its first 31.
        d.mName = share.mShareName.substr(0, kMaxReplicatedNameChars);
        d.mPublishable = true;
        d.mOutput = kOutputName_WindowsPrinter;
        XML_SetStringValueW(WString(u"printer"), share.mPrinterName, d.mConfig);
        d.mDescription = share.mRemark;
        WString made;
        // The result is only logged, so one failed share does not keep the rest from being tried.
        const LONG result = AddQueue(d, true, true, &made);
        QVLOG(VessikQueue, Info, "replicated shared printer '%s' as queue '%s' (%ld)\n",
              Utf16ToUtf8(share.mShareName).c_str(), Utf16ToUtf8(made).c_str(), static_cast<long>(result));
    }
    return false;
}

bool vessik_queue::CanReplicateWindowsPrintQueues() {
    std::vector<WindowsPrinterShare> shares;
    // If the listing fails, the scan gets an empty list and the answer is false.
    EnumerateWindowsPrinters(&shares);
    return ProcessWindowsPrintQueuesThatDoNotConflict(shares, false);
}

void vessik_queue::ReplicateWindowsPrintQueues() {
    std::vector<WindowsPrinterShare> shares;
    EnumerateWindowsPrinters(&shares);
    ProcessWindowsPrintQueuesThatDoNotConflict(shares, true);
}
