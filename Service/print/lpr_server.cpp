// The receiving side of the line printer daemon protocol (RFC 1179) for
// one connection: "receive a printer job" with its control and data files
// spooled into one spool file of the queue, the validation codes checked
// on the first bytes, and the finished job handed to its queue.
//
// Beyond RFC 1179: subcommand 0x10 appends a data file, 0x11 is answered;
// 0xFE asks the client for validation codes and 0xFF rejects a job whose
// codes fail. A data file length of 125899906843000 means "until the
// client closes its sending side".
//
// Every count is decimal digits only; a control file is at most 1 MiB; a
// bad count is logged and ends the exchange. Every wait for the client is
// bounded (ServerPrintJobTimeout for a command line, the socket read
// time-out within a transfer). Nothing of a failed exchange is left
// behind: its spool file is deleted.
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/print/print_components.h"
#include "Service/print/print_settings.h"
#include "Service/print/tempfile.h"
#include "Service/print/vessik_job.h"
#include "Service/print/job_data.h"
#include "Service/print/vessik_job_readers.h"
#include "Service/print/vessik_output.h"
#include "Service/print/vessik_session.h"
#include "Service/runtime/sockutil.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Takes one print job from a connected client and hands it to a queue.
// vessik_session::run_lpr_thread runs an LprExchange: the first line chooses the queue, then the
// subcommand loop collects the control file text in memory and the data in one spool file. Once
// both are there, QueueJob stores the restart record, builds a vessik_job that takes over the
// spool file and adds it to the queue. A step that returns false ends the exchange, and the
// destructor removes a spool file that no job has taken.
constexpr INT64 kLPRUnknownLengthMarker = 125899906843000LL;
constexpr INT64 kMaxControlFileSize = 1024 * 1024;
// How much of the first data file is read before the codes are checked; a shorter file is checked
// as a whole.
constexpr DWORD kCodeWindowSize = 1024;
constexpr DWORD kFinalAckPauseMs = 100;
constexpr int kDrainPiece = 256;

constexpr BYTE kAck = 0x00;
constexpr BYTE kNoSuchQueue = 0x01;
constexpr BYTE kSupplyCodes = 0xFE;
constexpr BYTE kCodesRejected = 0xFF;

// The zero value is not a command line of its own: a sender ends each file with a zero byte, and
// the subcommand loop reads that byte as its next command.
enum LprCommand : BYTE {
    eLprCommand_EndOfJob = 0x00,
    eLprCommand_ReceiveJob = 0x02,          // also: receive control file
    eLprCommand_ReceiveDataFile = 0x03,
    eLprCommand_AppendDataFile = 0x10,
    eLprCommand_Nop = 0x11,
};

// The count of a subcommand: decimal digits only, at most `most`. Empty
// for anything else.
std::optional<INT64> ParseCount(const std::string& digits, INT64 most) {
    // The largest INT64 has 19 digits, so longer text is refused before any arithmetic, even if it
    // consists of leading zeros.
    if (digits.empty() || digits.size() > 19) {
        return std::nullopt;
    }
    INT64 value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const INT64 digit = c - '0';
        // Tests before multiplying, so the value can neither pass `most` nor overflow. With a
        // limit of 1048576 and 104857 read so far, the digit 6 passes, as (1048576 - 6) / 10 is
        // 104857; the digit 7 gives 104856 and is refused.
        if (value > (most - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The operand of a subcommand line without its line feed.
std::string Operand(const std::string& line) {
    // Drops the command byte; the line must therefore hold at least one byte. The callers get here
    // after matching that byte.
    std::string text = line.substr(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The state of one connection's job. The session is held by reference and has to outlive the
// exchange.
class LprExchange {
public:
    explicit LprExchange(vessik_session& session) : mSession(session), mSocket(session.GetSocket()) {}
    // The session closes the connection when it ends.
    ~LprExchange() {
        // Still set if the job was never built. QueueJob moves the pointer into the job, after
        // which this does nothing.
        if (mSpoolFile) {
            CloseTempFile(mSpoolFile, true);
        }
    }

    void Run() {
        std::string line;
        if (!ReadCommand(line)) {
            return;
        }
        if (line.empty() || static_cast<BYTE>(line[0]) != eLprCommand_ReceiveJob) {
            QVLOG(VessikSession, Warn, "received bad command (%d)\n", line.empty() ? 0 : static_cast<BYTE>(line[0]));
            return;
        }
        QVLOG(VessikSession, Debug, "receiving LPR job\n");
        if (!OpenQueue(line)) {
            return;
        }
        SubcommandLoop();
    }

private:
    // A command line, waited for at most ServerPrintJobTimeout.
    bool ReadCommand(std::string& line) {
        const DWORD timeout = GetServerPrintJobTimeout();
        // A time-out of 0 skips the wait and goes straight to the read. A wait that fails goes on
        // to the read as well, which then reports the error.
        if (timeout != 0) {
            const int ready = WaitSocketReadable(mSocket, timeout);
            if (ready == 0) {
                QVLOG(VessikSession, Warn, "client %s sent nothing within %lu ms; closing the connection\n",
                      mSession.GetPeerText(), static_cast<unsigned long>(timeout));
                return false;
            }
        }
        if (!read_lpr_command(mSocket, line)) {
            QVLOG(VessikSession, Info, "failed to receive LPR command (%ld)\n", static_cast<long>(WSAGetLastError()));
            return false;
        }
        return true;
    }

    // Looks up the requested queue and answers the client. The UTF-8 name is kept for later
    // lookups, the queue's own name for creating the spool file. A direct print queue gets the
    // same answer as one that does not exist.
    bool OpenQueue(const std::string& line) {
        mQueueName = Operand(line);
        vessik_session::UnescapeName(mQueueName);
        QVLOG(VessikSession, Debug, "queue name is '%s'\n", mQueueName.c_str());
        PrintQueueLookup queue;
        if (!Installed<PrintQueueList>::Get().FindQueueByUTF8Name(mQueueName, &queue)) {
            QVLOG(VessikSession, Warn, "Client requested queue '%s', but it does not exist.\n", mQueueName.c_str());
            send_byte(mSocket, kNoSuchQueue);
            return false;
        }
        if (queue.mDirectPrint) {
            QVLOG(VessikSession, Warn, "Client requested queue '%s', but that is a direct print queue.\n",
                  mQueueName.c_str());
            send_byte(mSocket, kNoSuchQueue);
            return false;
        }
        mQueueFolderName = queue.mName;
        mRequiresCodes = queue.mRequiresCodes;
        // This decides just how the client is answered. mRequiresCodes stays set either way, so
        // ReceiveData checks the codes even if they were not asked for here.
        if (mRequiresCodes && !GetPebbletSupportsPrintAccounting()) {
            QVLOG(VessikSession, Info, "requesting client supply codes on queue '%s'\n", mQueueName.c_str());
            return send_byte(mSocket, kSupplyCodes);
        }
        return send_byte(mSocket, kAck);
    }

    // Reads subcommands until the job is queued or a step fails. The control file and the data
    // files may come in either order when the lengths are known.
    void SubcommandLoop() {
        for (;;) {
            std::string line;
            if (!ReadCommand(line)) {
                // After a data file of unknown length the client's close ends the job.
                if (mLengthUnknown && mDataReceived && mControlFile) {
                    QueueJob();
                }
                return;
            }
            const BYTE command = line.empty() ? BYTE{eLprCommand_EndOfJob} : static_cast<BYTE>(line[0]);
            switch (command) {
            case eLprCommand_ReceiveJob:
                if (!ReceiveControlFile(line)) {
                    return;
                }
                break;
            case eLprCommand_ReceiveDataFile:
            case eLprCommand_AppendDataFile:
                if (!ReceiveDataFile(line, command == eLprCommand_AppendDataFile)) {
                    return;
                }
                break;
            case eLprCommand_Nop:
                if (!send_byte(mSocket, kAck)) {
                    return;
                }
                break;
            case eLprCommand_EndOfJob:
                // With the control file first, the zero byte after it arrives while no data is
                // there and is just logged; the one after the data file then queues the job. With
                // the data first, it is the other way round.
                if (mControlFile && mDataReceived) {
                    QueueJob();
                    return;
                }
                QVLOG(VessikSession, Info, "got extra SUCCESS flag\n");
                break;
            default:
                QVLOG(VessikSession, Warn, "unrecognized LPR command (%d)\n", static_cast<int>(command));
                return;
            }
        }
    }

    // Splits "<cmd><count> <name>" into count text and name; false when
    // there is no blank.
    static bool SplitSubcommand(const std::string& line, std::string* count, std::string* name) {
        const std::string operand = Operand(line);
        // Splits at the first blank, so a file name may contain blanks. "\x02" followed by "120
        // cfA007alpha" gives "120" and "cfA007alpha".
        const std::size_t blank = operand.find(' ');
        if (blank == std::string::npos) {
            return false;
        }
        *count = operand.substr(0, blank);
        *name = operand.substr(blank + 1);
        return true;
    }

    // Acknowledges twice: once to let the client send, once after the text has arrived. A second
    // control file replaces the first.
    bool ReceiveControlFile(const std::string& line) {
        QVLOG(VessikSession, Debug, "receive control file command:\n");
        std::string countText, name;
        if (!SplitSubcommand(line, &countText, &name)) {
            QVLOG(VessikSession, Warn, "bad receivecontrolfile command (no space)\n");
            return false;
        }
        QVLOG(VessikSession, Debug, "control file length (ASCII): %s\n", countText.c_str());
        QVLOG(VessikSession, Debug, "control file name: %s\n", name.c_str());
        // The limit bounds the buffer allocated below and keeps its size within the int that
        // read_data takes.
        const std::optional<INT64> count = ParseCount(countText, kMaxControlFileSize);
        if (!count || *count == 0) {
            QVLOG(VessikSession, Warn, "bad control file length '%s' from %s; closing the connection\n",
                  countText.c_str(), mSession.GetPeerText());
            return false;
        }
        std::string text(static_cast<std::size_t>(*count), '\0');
        if (!send_byte(mSocket, kAck)) {
            return false;
        }
        // Reads exactly the announced bytes. The zero byte that follows the file is left for the
        // subcommand loop.
        if (!read_data(mSocket, text.data(), static_cast<int>(text.size()), __FILE__, __LINE__)) {
            QVLOG(VessikSession, Info, "failed to receive job control file (%ld)\n", static_cast<long>(WSAGetLastError()));
            return false;
        }
        // The control file is text up to its first NUL.
        const std::size_t nul = text.find('\0');
        if (nul != std::string::npos) {
            text.resize(nul);
        }
        mControlFile = std::move(text);
        return send_byte(mSocket, kAck);
    }

    // Receives one data file into the job's spool file. The append form sends no acknowledgement
    // before or after its data, while the standard form sends both unless the length is unknown.
    bool ReceiveDataFile(const std::string& line, bool append) {
        QVLOG(VessikSession, Debug, append ? "append data file command:\n" : "receive data file command:\n");
        std::string countText, name;
        if (!SplitSubcommand(line, &countText, &name)) {
            QVLOG(VessikSession, Warn, append ? "bad appenddatafile command (no space)\n"
                                              : "bad receivedatafile command (no space)\n");
            return false;
        }
        QVLOG(VessikSession, Debug, "data file length (ASCII): %s\n", countText.c_str());
        QVLOG(VessikSession, Debug, "data file name: %s\n", name.c_str());
        const std::optional<INT64> count = ParseCount(countText, std::numeric_limits<INT64>::max());
        if (!count) {
            QVLOG(VessikSession, Warn, "bad data file length '%s' from %s; closing the connection\n",
                  countText.c_str(), mSession.GetPeerText());
            return false;
        }
        // An appended file leaves the flag alone, since it describes how the job's main data file
        // ends.
        if (!append) {
            mLengthUnknown = *count == kLPRUnknownLengthMarker;
        }
        // The first data file gives the job its file name; later ones do not change it.
        if (mDataFileName.empty()) {
            mDataFileName = name;
        }
        // Every data file of the job goes into the job's one spool file.
        if (!mSpoolFile) {
            mSpoolFile = CreateLPRSpoolFile(kFileAccessRead | kFileAccessWrite, &mQueueFolderName);
            if (!mSpoolFile) {
                QVLOG(VessikSession, Warn, "failed to create temp job data file (%ld)\n",
                      static_cast<long>(GetLastError()));
                return false;
            }
        }
        // Sent after the spool file exists, so the client is not told to start before there is a
        // place for its data.
        if (!append && !send_byte(mSocket, kAck)) {
            return false;
        }
        const bool unknown = append ? (*count == kLPRUnknownLengthMarker) : mLengthUnknown;
        if (!ReceiveData(*count, unknown)) {
            return false;
        }
        mDataReceived = true;
        // A client that sends an unknown length marks the end by closing its side. No
        // acknowledgement is sent then, and the loop's next read fails and queues the job.
        if (!append && !mLengthUnknown) {
            return send_byte(mSocket, kAck);
        }
        return true;
    }

    // The data of one data file, appended to the spool file; the codes are
    // checked on the first bytes the first time.
    bool ReceiveData(INT64 count, bool unknown) {
        AsyncFile& file = mSpoolFile->File();
        bool clientClosed = false;
        if (mRequiresCodes && !mCodesChecked) {
            // With a count of 5000 the window is 1024 and 3976 bytes remain for the loop-free copy
            // below; with 300 the window is 300 and nothing remains. For a count of 0 nothing is
            // read and the check runs on what the file holds.
            const DWORD window = unknown ? kCodeWindowSize : static_cast<DWORD>(std::min<INT64>(count, kCodeWindowSize));
            std::vector<char> buffer(window);
            int got = 0;
            bool complete = false;
            bool read = true;
            if (window > 0) {
                read = unknown ? read_data_length_unknown(mSocket, buffer.data(), static_cast<int>(window), &got,
                                                          &complete, __FILE__, __LINE__)
                               : read_data(mSocket, buffer.data(), static_cast<int>(window), __FILE__, __LINE__);
                // read_data reports no length, but success means that the full window was read.
                got = unknown ? got : static_cast<int>(window);
            }
            // The bytes have to be in the spool file before the check, because CodesAccepted reads
            // them from there.
            if (!read || !Append(file, buffer.data(), static_cast<DWORD>(got))) {
                return ReportReceiveFailure(GetLastError());
            }
            // One check covers the whole job: later data files go straight to the spool file.
            mCodesChecked = true;
            if (!CodesAccepted(file)) {
                send_byte(mSocket, kCodesRejected);
                AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                      u"A print job has been rejected because the queue requires codes which were not "
                                      u"present or not valid.");
                return false;
            }
            // The client may close within the window, in which case there is no rest to wait for.
            clientClosed = unknown && complete;
            // An unknown length is not counted down, as its count is a marker and not an amount.
            count -= unknown ? 0 : window;
        }
        if (clientClosed || (!unknown && count == 0)) {
            return true;
        }
        if (!receive_to_file_length_unknown(mSocket, file, nullptr, static_cast<UINT64>(count), unknown)) {
            return ReportReceiveFailure(GetLastError());
        }
        return true;
    }

    // Moves to the end first, so existing data is never overwritten. A short write counts as a
    // failure.
    static bool Append(AsyncFile& file, const char* data, DWORD length) {
        UINT64 size = 0;
        if (file.GetSize(&size) != ERROR_SUCCESS || file.SetFilePointer(size) != ERROR_SUCCESS) {
            return false;
        }
        DWORD written = 0;
        return length == 0 || (file.WriteAtFilePointer(data, length, &written) == ERROR_SUCCESS && written == length);
    }

    // The queue is looked up again because the list can have changed since the client named it.
    bool CodesAccepted(AsyncFile& file) {
        PrintQueueList& queues = Installed<PrintQueueList>::Get();
        PrintQueueLookup queue;
        if (!queues.FindQueueByUTF8Name(mQueueName, &queue)) {
            return true;  // the queue is gone: the job is dropped when it is queued
        }
        return queues.CheckCodesInPostScript(mQueueName, SpoolFileReader(file));
    }

    // Returns false in both cases, so that a caller can report and end the exchange in one
    // statement.
    bool ReportReceiveFailure(DWORD error) {
        if (error == ERROR_DISK_FULL) {
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"A print job has been rejected because the disk which contains the temporary "
                                  u"directory used for spool files is full.");
        } else {
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"A print job has been rejected because an error occurred: %ls.",
                                  OutputErrorText(error).c_str());
        }
        QVLOG(VessikSession, Info, "failed to receive job data file (%ld)\n", static_cast<long>(error));
        return false;
    }

    // Needs a control file and a spool file. Both callers test mControlFile and mDataReceived, and
    // the latter is set after the spool file was created.
    void QueueJob() {
        PrintQueueList& queues = Installed<PrintQueueList>::Get();
        PrintQueueLookup queue;
        std::string ppdPath;
        if (queues.FindQueueByUTF8Name(mQueueName, &queue)) {
            ppdPath = queue.mPPDPath;
        }
        // What the job needs to survive a restart; without it the job
        // still prints in this run.
        JobData data;
        data.mControlFile = *mControlFile;
        data.mDataFileName = mDataFileName;
        data.mClientAddress = mSession.GetPeerAddress();
        data.mPPDPath = ppdPath;
        // Has to come before the job is built, because the job takes the spool file away from this
        // object.
        data.Save(*mSpoolFile);
        std::unique_ptr<vessik_job> job;
        try {
            // If the memory for the job object cannot be had, mSpoolFile has not been moved from
            // yet and the destructor still deletes it.
            job = std::make_unique<vessik_job>(std::move(mSpoolFile), *mControlFile, mDataFileName,
                                               mSession.GetPeerAddress(), ppdPath, false);
        } catch (const std::bad_alloc&) {
            QVLOG(VessikSession, Warn, "failed to allocate job object (%ld)\n", static_cast<long>(GetLastError()));
            return;
        }
        // These texts and the ID are fetched before AddJob, since the job may belong to the queue
        // afterwards and can no longer be relied on here.
        WString title, address, received, user, computer, number;
        job->GetTitle(&title);
        job->GetAddressString(&address);
        job->GetReceivedString(&received);
        job->GetUser(&user);
        job->GetComputerName(&computer);
        job->GetJobNumberString(&number);
        const DWORD id = job->GetJobID();
        if (queues.AddJob(mQueueName, job)) {
            QVLOG(VessikSession, Debug, "queued job ID %ld: '%s' from %s at %s\n", static_cast<long>(id),
                  Utf16ToUtf8(title).c_str(), Utf16ToUtf8(address).c_str(), Utf16ToUtf8(received).c_str());
        } else {
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Job #%ls '%ls', (received from user '%ls', computer '%ls', IP %ls at %ls)was "
                                  u"received for queue '%ls', which does not exist.  The job will be deleted.",
                                  number.c_str(), title.c_str(), user.c_str(), computer.c_str(), address.c_str(),
                                  received.c_str(), Utf8ToUtf16(mQueueName).c_str());
            job.reset();  // deletes its spool file
        }
        // The client is acknowledged even if the queue has gone meanwhile; that case is reported
        // in the event log.
        if (!mLengthUnknown) {
            send_byte(mSocket, kAck);
            Sleep(kFinalAckPauseMs);
        }
        // Ends the sending side first and then reads what the client still sends. Closing a TCP
        // socket with unread data can reset the connection and cost the client the last
        // acknowledgement. The loop stops when the client closes, on an error or after 5 seconds
        // of silence.
        ShutdownSocket(mSocket, SD_SEND);
        char piece[kDrainPiece];
        while (WaitSocketReadable(mSocket, gDrainWaitMs) == 1 && RecvSocket(mSocket, piece, sizeof piece, 0) > 0) {
        }
    }

    static constexpr DWORD gDrainWaitMs = 5000;

    vessik_session& mSession;
    // The session's socket, borrowed for the exchange; it is not closed here.
    SOCKET mSocket;
    std::string mQueueName;
    WString mQueueFolderName;
    bool mRequiresCodes = false;
    // Being set is what counts as received: a control file that starts with a NUL gives an empty
    // text, yet still allows the job to be queued.
    std::optional<std::string> mControlFile;
    // Created by the first data file and shared by later ones, until QueueJob passes it on.
    std::unique_ptr<SpoolFile> mSpoolFile;
    bool mDataReceived = false;
    std::string mDataFileName;
    bool mLengthUnknown = false;
    bool mCodesChecked = false;
};

}  // namespace

void vessik_session::SendAck() { send_byte(mSocket, kAck); }

// The exchange lives on this thread's stack, so its clean-up runs as soon as Run returns,
// whichever step ended it.
void vessik_session::run_lpr_thread() {
    LprExchange exchange(*this);
    exchange.Run();
}
