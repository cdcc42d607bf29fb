// The print queue commands of the administration pipe.
#include "Service/print/queue_admin_commands.h"

#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/print/vessik_queue.h"

namespace {

// Reads the arguments of each print queue command from the administration pipe, lets vessik_queue
// do the work and writes the answer back. DoPrintQueueCommand picks the handler by number. A
// handler returns false when a read or write fails or a name is too long; a command that merely
// did not succeed is answered and returns true. Arguments have no separators or names, so each
// handler must read exactly its own fields, in order, before it acts.
constexpr std::size_t kMaxQueueNameUnits = 255;
constexpr DWORD kFailed = 0xFFFFFFFF;
constexpr DWORD kJobListEnd = 0x0FFFFFFF;

// Shared by all commands that take a queue name. 255 units pass and 256 are refused; the length is
// tested after the whole text has been read.
bool ReadQueueName(AdminPipe& pipe, DWORD command, WString* name) {
    if (!ReadWStringFromHandle(pipe, name)) {
        return false;
    }
    if (name->size() > kMaxQueueNameUnits) {
        QVLOG(VessikQueue, Warn, "print queue command %lu: a queue name of %zu units is refused; closing\n",
              static_cast<unsigned long>(command), name->size());
        return false;
    }
    return true;
}

// Any non-zero byte is true. When the read fails the flag keeps its old value.
bool ReadFlag(AdminPipe& pipe, bool* flag) {
    BYTE b = 0;
    if (!ReadUInt8FromHandle(pipe, &b)) {
        return false;
    }
    *flag = b != 0;
    return true;
}

// A null failure means success and sends a single 32-bit 0. Otherwise 0xFFFFFFFF goes out,
// followed by the text, which is skipped if the number could not be written.
bool WriteResult(AdminPipe& pipe, const char16_t* failure) {
    if (failure == nullptr) {
        return WriteBEUInt32ToHandle(pipe, 0);
    }
    return WriteBEUInt32ToHandle(pipe, kFailed) && WriteWStringToHandle(pipe, WString(failure));
}

// A queue found by name for one command.
class StQueue {
public:
    // A name without a queue leaves the pointer null, so test the object before using the arrow
    // operator, which does not check.
    explicit StQueue(const WString& name) : mQueue(vessik_queue::FindQueueByName(name)) {}
    ~StQueue() {
        if (mQueue != nullptr) {
            mQueue->Release();
        }
    }
    // A copy would call Release a second time for the one queue found.
    StQueue(const StQueue&) = delete;
    StQueue& operator=(const StQueue&) = delete;
    vessik_queue* operator->() const { return mQueue; }
    explicit operator bool() const { return mQueue != nullptr; }

private:
    vessik_queue* mQueue;
};

bool AddQueueCommand(AdminPipe& pipe) {
    QueueDefinition d;
    bool persistent = false;
    // The order of these reads is the order on the pipe, and the chain stops at the first that
    // fails. The persistent flag sits between configuration and validator and is not part of the
    // definition.
    if (!ReadQueueName(pipe, 71, &d.mName) || !ReadFlag(pipe, &d.mServerPPDOnly) || !ReadFlag(pipe, &d.mPublishable) ||
        !ReadWStringFromHandle(pipe, &d.mPPDPath) || !ReadWStringFromHandle(pipe, &d.mOutput) ||
        !ReadWStringFromHandle(pipe, &d.mConfig) || !ReadFlag(pipe, &persistent) ||
        !ReadWStringFromHandle(pipe, &d.mValidator) || !ReadWStringFromHandle(pipe, &d.mDescription) ||
        !ReadWStringFromHandle(pipe, &d.mLocation)) {
        return false;
    }
    // Tests the name as AddQueue's naming rule leaves it, not the raw text, and only after all
    // fields are read. The client gets the same text as for a name in use.
    if (QueueNameForAdd(d.mName).empty()) {
        QVLOG(VessikQueue, Warn, "print queue command 71: an empty queue name is refused\n");
        return WriteResult(pipe, kQueueNameInUseText);
    }
    switch (vessik_queue::AddQueue(d, persistent, false)) {
    case eAddQueue_Added: return WriteResult(pipe, nullptr);
    case eAddQueue_NameInUse:
        QVLOG(VessikQueue, Info, "print queue command 71: the name '%s' is in use\n", Utf16ToUtf8(d.mName).c_str());
        return WriteResult(pipe, kQueueNameInUseText);
    default: return WriteResult(pipe, kQueueNotStoredText);
    }
}

bool ModifyQueueCommand(AdminPipe& pipe) {
    QueueDefinition d;
    // The same fields as command 71 but without the persistent flag, so the two chains cannot be
    // shared as they stand.
    if (!ReadQueueName(pipe, 72, &d.mName) || !ReadFlag(pipe, &d.mServerPPDOnly) || !ReadFlag(pipe, &d.mPublishable) ||
        !ReadWStringFromHandle(pipe, &d.mPPDPath) || !ReadWStringFromHandle(pipe, &d.mOutput) ||
        !ReadWStringFromHandle(pipe, &d.mConfig) || !ReadWStringFromHandle(pipe, &d.mValidator) ||
        !ReadWStringFromHandle(pipe, &d.mDescription) || !ReadWStringFromHandle(pipe, &d.mLocation)) {
        return false;
    }
    StQueue queue(d.mName);
    if (!queue) {
        QVLOG(VessikQueue, Info, "print queue command 72: no queue '%s'\n", Utf16ToUtf8(d.mName).c_str());
        return WriteResult(pipe, kQueueDoesNotExistText);
    }
    queue->modify_settings(d);
    return WriteResult(pipe, nullptr);
}

bool RenameQueueCommand(AdminPipe& pipe) {
    WString oldName;
    WString newName;
    if (!ReadQueueName(pipe, 78, &oldName) || !ReadQueueName(pipe, 78, &newName)) {
        return false;
    }
    // Null means renamed. Any other result is the text for the client and goes to WriteResult
    // unchanged.
    const char16_t* failure = vessik_queue::RenameQueueByName(oldName, newName);
    if (failure != nullptr) {
        QVLOG(VessikQueue, Info, "print queue command 78: '%s' not renamed to '%s'\n", Utf16ToUtf8(oldName).c_str(),
              Utf16ToUtf8(newName).c_str());
    }
    return WriteResult(pipe, failure);
}

// 74, 75, 76, 77 and 80: a name, then the queue's own answer.
bool QueueByNameCommand(AdminPipe& pipe, DWORD command) {
    WString name;
    if (!ReadQueueName(pipe, command, &name)) {
        return false;
    }
    StQueue queue(name);
    if (!queue) {
        QVLOG(VessikQueue, Info, "print queue command %lu: no queue '%s'\n", static_cast<unsigned long>(command),
              Utf16ToUtf8(name).c_str());
    }
    // Commands 74 and 75 send no reply, whether or not the queue exists. The other three must
    // always answer, so a missing queue gets an empty reply in the shape of that command.
    switch (command) {
    case 74:
        if (queue) {
            queue->SuspendQueue();
        }
        return true;
    case 75:
        if (queue) {
            queue->ResumeQueue();
        }
        return true;
    case 76: return queue ? queue->WriteSettings(pipe) : WriteBEUInt16ToHandle(pipe, 0);
    // The && binds tighter than the conditional, so both writes belong to the missing-queue
    // branch: one zero byte, then a 16-bit 0, three bytes in all.
    case 77: return queue ? queue->WriteQueueStatus(pipe) : WriteUInt8ToHandle(pipe, 0) && WriteBEUInt16ToHandle(pipe, 0);
    // Command 80. Without a queue the end mark alone stands for an empty job list.
    default: return queue ? queue->WriteJobList(pipe) : WriteBEUInt32ToHandle(pipe, kJobListEnd);
    }
}

// 81 to 85: a name and a job identifier (85 also the two move flags).
bool JobCommand(AdminPipe& pipe, DWORD command) {
    WString name;
    DWORD id = 0;
    bool up = false;
    bool toEnd = false;
    if (!ReadQueueName(pipe, command, &name) || !ReadBEUInt32FromHandle(pipe, &id)) {
        return false;
    }
    // Read before the queue is looked up, so the two bytes are off the pipe even when no such
    // queue exists.
    if (command == 85 && (!ReadFlag(pipe, &up) || !ReadFlag(pipe, &toEnd))) {
        return false;
    }
    StQueue queue(name);
    if (!queue) {
        QVLOG(VessikQueue, Info, "print queue command %lu: no queue '%s'\n", static_cast<unsigned long>(command),
              Utf16ToUtf8(name).c_str());
        return command == 85 ? WriteBEUInt16ToHandle(pipe, 0) : true;
    }
    switch (command) {
    case 81: queue->CancelActiveJob(id); break;
    case 82: queue->DeleteJob(id); break;
    case 83: queue->SuspendJob(id); break;
    case 84: queue->ResumeJob(id); break;
    default: queue->MoveJob(id, up, toEnd); break;
    }
    return true;
}

bool ExportCommand(AdminPipe& pipe, const TokenRef& administrator) {
    WString path;
    bool clear = false;
    if (!ReadWStringFromHandle(pipe, &path) || !ReadFlag(pipe, &clear)) {
        return false;
    }
    // The only command that passes the administrator's token on; the export returns null or the
    // failure text.
    return WriteResult(pipe, vessik_queue::ExportPrintLog(path, clear, administrator));
}

bool ReplicateCommand(AdminPipe& pipe) {
    BYTE flags = 0;
    if (!ReadUInt8FromHandle(pipe, &flags)) {
        return false;
    }
    // Recorded whatever the flags say, so a client that declines is not asked again by
    // GetPrintQueueQuestions.
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->SetAskedAboutReplicatingWindowsPrintQueues();
    }
    // Only the lowest bit counts: 1 and 3 replicate, 0 and 2 do not. The reply is 1 in every case.
    if ((flags & 1) != 0) {
        vessik_queue::ReplicateWindowsPrintQueues();
    }
    return WriteUInt8ToHandle(pipe, 1);
}

}  // namespace

// The two replication commands have numbers of their own, tested beside the range. A command added
// to the switch below must be covered here as well.
bool IsPrintQueueCommand(DWORD command) {
    return (command >= kPrintQueueCommand_First && command <= kPrintQueueCommand_Last) ||
           command == kPrintQueueCommand_CanReplicate || command == kPrintQueueCommand_Replicate;
}

bool DoPrintQueueCommand(AdminPipe& pipe, DWORD command, const TokenRef& administrator) {
    switch (command) {
    case 70: return vessik_queue::WriteQueueList(pipe);
    case 71: return AddQueueCommand(pipe);
    case 72: return ModifyQueueCommand(pipe);
    case 73: {
        WString name;
        BYTE ignored = 0;
        // The second byte has no use but must be taken off the pipe, or it would be read as the
        // start of what follows.
        if (!ReadQueueName(pipe, command, &name) || !ReadUInt8FromHandle(pipe, &ignored)) {
            return false;
        }
        // No result is looked at, so the client is told of success even when the name matches no
        // queue.
        vessik_queue::DeleteQueueByName(name);
        return WriteResult(pipe, nullptr);
    }
    case 74:
    case 75:
    case 76:
    case 77:
    case 80: return QueueByNameCommand(pipe, command);
    case 78: return RenameQueueCommand(pipe);
    case 79:
        vessik_queue::RebuildValidatorsOnAllQueues();
        return WriteResult(pipe, nullptr);
    case 81:
    case 82:
    case 83:
    case 84:
    case 85: return JobCommand(pipe, command);
    case 86: return ExportCommand(pipe, administrator);
    case kPrintQueueCommand_CanReplicate:
        return WriteUInt8ToHandle(pipe, vessik_queue::CanReplicateWindowsPrintQueues() ? 1 : 0);
    case kPrintQueueCommand_Replicate: return ReplicateCommand(pipe);
    default:
        QVLOG(VessikQueue, Warn, "no print queue command %lu\n", static_cast<unsigned long>(command));
        return false;
    }
}

// Returns the question to put to the administrator, or 0 for none. Without a service object the
// answer cannot be remembered, so nothing is asked.
DWORD GetPrintQueueQuestions() {
    if (gServiceQVNService == nullptr) {
        return 0;
    }
    // A missing value reads as 0: not asked yet.
    DWORD asked = 0;
    (void)gServiceQVNService->GetAskedAboutReplicatingWindowsPrintQueues(&asked);
    if (asked != 0) {
        return 0;
    }
    // Returned without marking it as asked, so the question comes up on every call until
    // ReplicateCommand records an answer.
    if (vessik_queue::CanReplicateWindowsPrintQueues()) {
        return kQuestion_ReplicateSharedPrinters;
    }
    // Nothing to replicate also settles the matter: later calls return at the test above without
    // listing the printers, even if one is shared afterwards.
    gServiceQVNService->SetAskedAboutReplicatingWindowsPrintQueues();
    return 0;
}
