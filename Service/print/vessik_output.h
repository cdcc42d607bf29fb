// Output methods: what a print queue does with each of its jobs, chosen
// by the queue's Output name and set up from its Config text of tagged
// values (<printer>, <path>, <host>, <queue>, <zone>).
//
// Process answers 0 when the job is done (printed, copied or recorded), 1
// when it was cancelled, 2 to 5 when it failed, and fills the message the
// queue logs and records. The progress callback is asked whether to go on
// (false: stop, result 1).
//
// Queues hold their method by shared pointer: a method replaced by a
// settings change while a job runs through it lives until that job's step
// ends. Log lines go to the category VessikOutput.
#pragma once

#include "Service/print/vessik_job.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <memory>
#include <mutex>
#include <vector>

using OutputProgressCallback = bool (*)(void* argument, BYTE percent);

enum OutputResult : LONG {
    eOutputResult_Done = 0,
    eOutputResult_Cancelled = 1,
    eOutputResult_Failed = 2,
    eOutputResult_LastFailure = 5,
};

// The methods' display names (the queues' Output values).
inline constexpr const char16_t* kOutputName_AppleTalk = u"Send to AppleTalk Printer";
inline constexpr const char16_t* kOutputName_WindowsPrinter = u"Send to Windows Print Queue";
inline constexpr const char16_t* kOutputName_Folder = u"Send to Specified Directory";
inline constexpr const char16_t* kOutputName_LPR = u"Send to LPR Print Queue";
inline constexpr const char16_t* kOutputName_DirectPrint = u"Direct Print";

inline constexpr const char16_t* kCancelledByUserMessage = u"The job was cancelled by user intervention.";

class vessik_output {
public:
    virtual ~vessik_output() = default;
    virtual LONG Process(vessik_job& job, OutputProgressCallback callback, void* argument, WString* message) = 0;
    // True when the text held what the method needs; a method is used
    // whatever it answers (missing values make its jobs fail).
    virtual bool Configure(const WString& configuration);
};

// Direct Print: the job only needs recording.
class log_DP final : public vessik_output {
public:
    LONG Process(vessik_job& job, OutputProgressCallback callback, void* argument, WString* message) override;
};

// An AppleTalk printer (this server has no AppleTalk transport yet).
class download_via_PAP final : public vessik_output {
public:
    LONG Process(vessik_job& job, OutputProgressCallback callback, void* argument, WString* message) override;
    bool Configure(const WString& configuration) override;
    WString mZone;
    WString mPrinter;
};

// A print queue of the system's spooler (a CUPS destination).
class send_to_win_printer final : public vessik_output {
public:
    LONG Process(vessik_job& job, OutputProgressCallback callback, void* argument, WString* message) override;
    bool Configure(const WString& configuration) override;
    WString mPrinter;
};

// A local folder: each job becomes a file named after its title.
class copy_to_hotfolder final : public vessik_output {
public:
    LONG Process(vessik_job& job, OutputProgressCallback callback, void* argument, WString* message) override;
    bool Configure(const WString& configuration) override;
    WString mPath;
};

// A remote LPR queue (the LPR client, lpr_client.h).
class download_via_LPR final : public vessik_output {
public:
    LONG Process(vessik_job& job, OutputProgressCallback callback, void* argument, WString* message) override;
    bool Configure(const WString& configuration) override;
    WString mHost;
    WString mQueue;
};

// Makes one kind of method.
class output_method_helper {
public:
    output_method_helper(const char16_t* name, LONG type) : mName(name), mType(type) {}
    virtual ~output_method_helper() = default;
    virtual std::shared_ptr<vessik_output> CreateOutput() const = 0;
    const WString& GetName() const { return mName; }
    LONG GetType() const { return mType; }

private:
    WString mName;
    LONG mType;
};

// The helpers, registered once at the start of print support (later calls
// do nothing) and destroyed at its end.
bool RegisterOutputMethods();
void DestroyOutputMethods();
// The method whose display name is `name` exactly (case-sensitive), set up
// from `configuration`; null for an unknown name.
std::shared_ptr<vessik_output> CreateOutputMethod(const WString& name, const WString& configuration);

// Closes the socket of a running network transfer from another thread.
class SocketCanceller final : public JobCanceller {
public:
    void Cancel() override;
    void SetSocket(SOCKET s);
    void ClearSocket();
    bool IsCancelled() const;

private:
    mutable std::mutex mLock;
    bool mCancelled = false;
    SOCKET mSocket = INVALID_SOCKET;
};

// Sends the spool file to the spooler's print queue `printer` as a raw
// document named `title` of user `user`: 0, 1 (stopped through the
// callback or `canceller`) or 2 with the spooler's status text in the
// message. The canceller, when given, learns the spooler connection.
LONG DownloadFileToWindowsSpooler(SpoolFile* spool, const WString& printer, const WString& title, const WString& user,
                                  OutputProgressCallback callback, void* argument, WString* message,
                                  SocketCanceller* canceller = nullptr);

// The text of a Windows error for the methods' messages.
WString OutputErrorText(DWORD error);
