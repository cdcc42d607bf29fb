// The "Send to Windows Print Queue" method: the spool file as a raw
// document to a print queue of the system's spooler.
#include "Service/print/vessik_output.h"

#include "Common/log_entry_points.h"
#include "Service/runtime/xml_parse.h"
#include "platform/print_spooler.h"

namespace {

// The spool file from its start, asking the queue between chunks; a
// cancel of the job shuts the spooler connection down (a stalled spooler
// can hold the transfer in a send that no progress report interrupts).
class SpoolFileSource final : public RawDocumentSource {
public:
    // Keeps references and raw pointers only, so the spool file, callback argument and canceller
    // must outlive this object. mSize stays 0 if the size cannot be read, which KeepGoing reports
    // as 100 percent.
    SpoolFileSource(SpoolFile& spool, OutputProgressCallback callback, void* argument, SocketCanceller* canceller)
        : mSpool(spool), mCallback(callback), mArgument(argument), mCanceller(canceller) {
        (void)mSpool.File().GetSize(&mSize);
    }
    // False means a failed read; true with a length of 0 means the end of the file. The
    // end-of-file error is therefore turned into a successful empty read.
    bool Read(char* buffer, DWORD capacity, DWORD* length) override {
        const DWORD error = mSpool.File().ReadAtOffset(mOffset, buffer, capacity, length);
        if (error == ERROR_HANDLE_EOF) {
            *length = 0;
            return true;
        }
        if (error != ERROR_SUCCESS) {
            // Kept here because the return value says only that reading failed;
            // DownloadFileToWindowsSpooler picks the code up afterwards for its message.
            mReadError = error;
            return false;
        }
        // One offset serves as both read position and progress, so the percentage counts bytes
        // read from the spool file, not bytes the queue has taken.
        mOffset += *length;
        return true;
    }
    // The canceller is asked first, so a cancelled job stops without another progress report.
    // Without a callback the transfer simply continues.
    bool KeepGoing() override {
        if (mCanceller != nullptr && mCanceller->IsCancelled()) {
            return false;
        }
        if (mCallback == nullptr) {
            return true;
        }
        // Whole percent, rounded down: 333333 of 1000000 bytes gives 33. The zero test avoids a
        // division by zero for an empty file or an unknown size.
        const UINT64 percent = mSize == 0 ? 100 : mOffset * 100 / mSize;
        return mCallback(mArgument, static_cast<BYTE>(percent));
    }
    // Until this call the canceller has no socket to shut down, and a cancel is noticed only
    // through IsCancelled.
    void Connected(SOCKET connection) override {
        if (mCanceller != nullptr) {
            mCanceller->SetSocket(connection);
        }
    }
    // Lets the caller tell a connection broken by a cancel from a genuine spooler error after the
    // transfer has ended.
    bool Cancelled() const { return mCanceller != nullptr && mCanceller->IsCancelled(); }
    DWORD mReadError = ERROR_SUCCESS;

private:
    SpoolFile& mSpool;
    OutputProgressCallback mCallback;
    void* mArgument;
    // Not owned; in send_to_win_printer::Process the job holds it. It may be null, so each use
    // checks first.
    SocketCanceller* mCanceller;
    UINT64 mSize = 0;
    UINT64 mOffset = 0;
};

WString WithStatus(const char16_t* what, const std::string& status) { return what + Utf8ToUtf16(status); }

}  // namespace

bool send_to_win_printer::Configure(const WString& configuration) {
    return XML_GetStringValueW(configuration, WString(u"printer"), mPrinter);
}

LONG send_to_win_printer::Process(vessik_job& job, OutputProgressCallback callback, void* argument,
                                  WString* message) {
    WString title;
    WString user;
    job.GetTitle(&title);
    job.GetUser(&user);
    auto canceller = std::make_unique<SocketCanceller>();
    // The raw pointer must be taken before the move below, which leaves the unique_ptr empty. It
    // stays usable only while the job keeps the canceller.
    SocketCanceller* cancel = canceller.get();
    // Handed over before the transfer starts, so that a cancel arriving at any point during it has
    // something to act on.
    job.SetCanceller(std::move(canceller));
    const LONG result = DownloadFileToWindowsSpooler(job.GetSpoolFile(), mPrinter, title, user, callback, argument,
                                                     message, cancel);
    if (result == eOutputResult_Done || result == eOutputResult_Cancelled) {
        return result;
    }
    // Callers see only Done, Cancelled or Failed: an unexpected value is logged and then reported
    // as a failure.
    if (result != eOutputResult_Failed) {
        QVLOG(VessikOutput, Warn, "\tinvalid result from windows printer spooling process (%d)\n",
              static_cast<int>(result));
    }
    return eOutputResult_Failed;
}

LONG DownloadFileToWindowsSpooler(SpoolFile* spool, const WString& printer, const WString& title, const WString& user,
                                  OutputProgressCallback callback, void* argument, WString* message,
                                  SocketCanceller* canceller) {
    if (spool == nullptr) {
        *message = u"An error occurred reading the spool file: " + OutputErrorText(ERROR_FILE_NOT_FOUND);
        return eOutputResult_Failed;
    }
    // Lives on this stack frame and is still needed after the transfer, when its cancel state and
    // read error explain the outcome.
    SpoolFileSource source(*spool, callback, argument, canceller);
    const SpoolerOutcome outcome =
        PrintRawDocument(Utf16ToUtf8(printer), Utf16ToUtf8(title), Utf16ToUtf8(user), source);
    // A cancel shuts the connection down, so it can surface as a failure of whichever step was
    // running. Checking it before the switch keeps that from being reported as a spooler error. A
    // document that reached Done stays Done even if the cancel came late.
    if (source.Cancelled() && outcome.mStep != eSpoolerStep_Done) {
        *message = kCancelledByUserMessage;
        return eOutputResult_Cancelled;
    }
    switch (outcome.mStep) {
    case eSpoolerStep_Done:
        QVLOG(WinSpool, Debug, "spooled job %d to printer '%s'\n", outcome.mJobId, Utf16ToUtf8(printer).c_str());
        *message = u"Processed by Windows printer '" + printer + u"'.";
        return eOutputResult_Done;
    // The canceller was not set when checked above, so this stop is one that did not come through
    // it, such as the progress callback returning false.
    case eSpoolerStep_Stopped:
        *message = kCancelledByUserMessage;
        return eOutputResult_Cancelled;
    case eSpoolerStep_OpenPrinter:
        QVLOG(WinSpool, Error, "failed to open printer '%s': %s\n", Utf16ToUtf8(printer).c_str(),
              outcome.mStatusText.c_str());
        *message = WithStatus(u"An error occurred opening the Windows print queue: ", outcome.mStatusText);
        return eOutputResult_Failed;
    // Both steps belong to starting the document and share one log line and message; the status
    // text carries the difference.
    case eSpoolerStep_CreateJob:
    case eSpoolerStep_StartDocument:
        QVLOG(WinSpool, Error, "StartDocPrinter failed: %s\n", outcome.mStatusText.c_str());
        *message = WithStatus(u"An error occurred creating the spool document: ", outcome.mStatusText);
        return eOutputResult_Failed;
    // The failure is on the local side, so the text comes from the error the source saved, not
    // from the spooler's status.
    case eSpoolerStep_ReadSource:
        QVLOG(WinSpool, Error, "ReadFile failed (%ld)\n", static_cast<long>(source.mReadError));
        *message = u"An error occurred reading the spool file: " + OutputErrorText(source.mReadError);
        return eOutputResult_Failed;
    case eSpoolerStep_WriteDocument:
        QVLOG(WinSpool, Debug, "WritePrinter failed: %s\n", outcome.mStatusText.c_str());
        *message = WithStatus(u"An error occurred writing the spool file: ", outcome.mStatusText);
        return eOutputResult_Failed;
    case eSpoolerStep_FinishDocument:
        QVLOG(WinSpool, Error, "EndDocPrinter failed: %s\n", outcome.mStatusText.c_str());
        *message = WithStatus(u"An error occurred closing the spool document: ", outcome.mStatusText);
        return eOutputResult_Failed;
    }
    // Catches a step value that matches none of the cases; it counts as a failure.
    return eOutputResult_Failed;
}
