// The output method family, its registry, Direct Print, the AppleTalk and
// LPR methods' set-up, and the canceller of network transfers.
#include "Service/print/vessik_output.h"

#include "Common/log_entry_points.h"
#include "Service/print/lpr_client.h"
#include "Service/runtime/xml_parse.h"
#include "platform/win_errors.h"

namespace {

// Turns an output name into a configured method object and holds the simpler methods themselves.
// RegisterOutputMethods fills a process-wide list with one helper per method; CreateOutputMethod
// finds the helper by name, has it make a new object and passes that the configuration text. Until
// registration, and again after DestroyOutputMethods, each name gives null. For LPR jobs, Process
// hands the job a SocketCanceller, through which another thread can interrupt the running
// transfer.
template <typename Method>
class Helper final : public output_method_helper {
public:
    Helper(const char16_t* name, LONG type) : output_method_helper(name, type) {}
    std::shared_ptr<vessik_output> CreateOutput() const override { return std::make_shared<Method>(); }
};

struct HelperRegistry {
    std::mutex mMutex;
    std::vector<std::unique_ptr<output_method_helper>> mHelpers;
    bool mRegistered = false;
};

HelperRegistry& Registry() {
    // Built on first use, which C++ makes thread-safe, so it does not depend on the initialization
    // order of other statics.
    static HelperRegistry sRegistry;
    return sRegistry;
}

// Reads <tag>value</tag> into `value`; false when the tag is missing.
bool ReadTag(const WString& configuration, const char16_t* tag, WString* value) {
    return XML_GetStringValueW(configuration, WString(tag), *value);
}

}  // namespace

// The default for methods that need no settings, such as Direct Print.
bool vessik_output::Configure(const WString&) { return true; }

bool RegisterOutputMethods() {
    HelperRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mMutex);
    if (registry.mRegistered) {
        return true;
    }
    registry.mHelpers.push_back(std::make_unique<Helper<download_via_PAP>>(kOutputName_AppleTalk, 1));
    registry.mHelpers.push_back(std::make_unique<Helper<send_to_win_printer>>(kOutputName_WindowsPrinter, 2));
    registry.mHelpers.push_back(std::make_unique<Helper<copy_to_hotfolder>>(kOutputName_Folder, 3));
    registry.mHelpers.push_back(std::make_unique<Helper<download_via_LPR>>(kOutputName_LPR, 4));
    registry.mHelpers.push_back(std::make_unique<Helper<log_DP>>(kOutputName_DirectPrint, 6));
    registry.mRegistered = true;
    return true;
}

// Helpers go in reverse order of registration. Methods already created are unaffected, as their
// holders share ownership of them, and clearing mRegistered lets a later RegisterOutputMethods
// fill the list again.
void DestroyOutputMethods() {
    HelperRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mMutex);
    while (!registry.mHelpers.empty()) {
        registry.mHelpers.pop_back();
    }
    registry.mRegistered = false;
}

std::shared_ptr<vessik_output> CreateOutputMethod(const WString& name, const WString& configuration) {
    std::shared_ptr<vessik_output> method;
    {
        HelperRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mMutex);
        for (const auto& helper : registry.mHelpers) {
            if (helper->GetName() == name) {
                method = helper->CreateOutput();
                break;
            }
        }
    }
    // Configured after the registry lock is released, so parsing one queue's settings does not
    // hold up other lookups.
    if (method) {
        method->Configure(configuration);
    }
    return method;
}

// ---- Direct Print ----

LONG log_DP::Process(vessik_job&, OutputProgressCallback callback, void* argument, WString* message) {
    // The callback's answer is not used: nothing is transferred, so there is nothing left to stop.
    if (callback != nullptr) {
        callback(argument, 100);
    }
    *message = u"Validated print job.";
    return eOutputResult_Done;
}

// ---- AppleTalk printers ----

bool download_via_PAP::Configure(const WString& configuration) {
    // Evaluation stops at the first missing tag: without <zone>, <printer> is not read either.
    return ReadTag(configuration, u"zone", &mZone) && ReadTag(configuration, u"printer", &mPrinter);
}

LONG download_via_PAP::Process(vessik_job&, OutputProgressCallback, void*, WString* message) {
    *message = u"AppleTalk printing is not available on this server.";
    return eOutputResult_Failed;
}

// ---- LPR queues ----

bool download_via_LPR::Configure(const WString& configuration) {
    return ReadTag(configuration, u"host", &mHost) && ReadTag(configuration, u"queue", &mQueue);
}

LONG download_via_LPR::Process(vessik_job& job, OutputProgressCallback callback, void* argument, WString* message) {
    WString title;
    WString user;
    job.GetTitle(&title);
    job.GetUser(&user);
    auto canceller = std::make_unique<SocketCanceller>();
    // Taken before the move, since the job owns the canceller afterwards. The reference is good
    // only until the job's canceller is replaced or destroyed, so nothing may call SetCanceller
    // during the transfer. Handing it over first lets a cancellation that arrives before the
    // connection exists be recorded.
    SocketCanceller& cancel = *canceller;
    job.SetCanceller(std::move(canceller));
    return LPRDownloadJob(job.GetSpoolFile(), mHost, mQueue, title, user, callback, argument, cancel, message);
}

// ---- SocketCanceller ----

void SocketCanceller::Cancel() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSocket != INVALID_SOCKET) {
        // Shut down rather than closed: the transfer owns the descriptor and
        // closes it, so no other connection can receive its number meanwhile.
        ShutdownSocket(mSocket, SD_BOTH);
        mSocket = INVALID_SOCKET;
    }
    // Set even when no socket is known, and not reset by this class, so a canceller serves a
    // single transfer.
    mCancelled = true;
}

// Storing a socket does not repeat an earlier Cancel on it; a transfer cancelled before this call
// learns of it only through IsCancelled.
void SocketCanceller::SetSocket(SOCKET s) {
    std::lock_guard<std::mutex> lock(mLock);
    mSocket = s;
}

// Must come before the transfer closes its descriptor; otherwise a late Cancel could shut down an
// unrelated connection that was given the same number.
void SocketCanceller::ClearSocket() { SetSocket(INVALID_SOCKET); }

bool SocketCanceller::IsCancelled() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCancelled;
}

// ---- messages ----

WString OutputErrorText(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND: return u"The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return u"The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return u"Access is denied.";
    case ERROR_DISK_FULL: return u"There is not enough space on the disk.";
    case ERROR_DIRECTORY: return u"The directory name is invalid.";
    case ERROR_BAD_NETPATH: return u"The network path was not found.";
    case ERROR_FILE_EXISTS: return u"The file exists.";
    case ERROR_INVALID_NAME: return u"The filename, directory name, or volume label syntax is incorrect.";
    // Other codes appear as their number: 1234 gives "Error 1234." The cast makes the argument
    // match %lu whatever type DWORD is.
    default: return FormatW(u"Error %lu.", static_cast<unsigned long>(error));
    }
}
