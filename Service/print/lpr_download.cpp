// The LPR client's exchange.
#include "Service/print/lpr_download.h"

#include "Common/log_entry_points.h"
#include "Service/print/print_settings.h"
#include "Service/print/vessik_output.h"
#include "Service/runtime/sockutil.h"
#include "platform/net_interfaces.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// RFC 1179's longest operands.
constexpr std::size_t kMaxHostLine = 31;
// These limits count UTF-8 bytes, not characters, because CleanLineValue applies them to text
// already converted from UTF-16.
constexpr std::size_t kMaxUserLine = 31;
constexpr std::size_t kMaxJobLine = 99;
constexpr std::size_t kMaxNameLine = 131;
// Keeps a control or data file name to 37 characters: three letters, three digits and at most 31
// of the host name.
constexpr std::size_t kMaxFileHost = 31;
constexpr DWORD kDataPiece = 65536;

// Shared by the transfers of the process and atomic, so that transfers on different threads draw
// different numbers. It is incremented before use: the first job gets 1.
std::atomic<DWORD> sJobNumber{0};

// A line value: without CR, LF and NUL, cut to `most` bytes at a UTF-8
// character boundary.
std::string CleanLineValue(const std::string& text, std::size_t most) {
    std::string clean;
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0') {
            clean.push_back(c);
        }
    }
    // `clean[cut]` is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut
    // would split a character, so it moves back to that character's lead byte. With a limit of 31,
    // 30 ASCII letters and a two-byte character make 32 bytes; byte 31 is a continuation byte, so
    // the cut becomes 30 and the whole character goes.
    if (clean.size() > most) {
        std::size_t cut = most;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        clean.resize(cut);
    }
    return clean;
}

// This host's name as a file-name part: letters, digits, '-' and '.'.
std::string FileHostName(const std::string& host) {
    std::string name;
    for (char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.';
        if (allowed && name.size() < kMaxFileHost) {
            name.push_back(c);
        }
    }
    // A host name without a single allowed character would leave the file names without a host
    // part.
    return name.empty() ? "localhost" : name;
}

std::string ThisHostName() {
    std::string name;
    if (GetHostNameA(&name) != 0 || name.empty()) {
        return "localhost";
    }
    return name;
}

// Shuts the connection down when the transfer makes no progress for the
// print-job time-out; 0 turns it off.
class StallWatchdog {
public:
    // The deadline is set before the thread starts, because Watch reads it at once. With a
    // time-out of 0 no thread exists and the destructor has nothing to join.
    StallWatchdog(SOCKET s, DWORD timeoutMs) : mSocket(s), mTimeout(timeoutMs) {
        if (mTimeout != 0) {
            mDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mTimeout);
            mThread = std::thread([this] { Watch(); });
        }
    }
    // mDone is set under the lock so that the watcher cannot miss it between its test and its
    // wait. The join comes after the lock is released, since the watcher must take the lock again
    // to leave its wait.
    ~StallWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mDone = true;
        }
        mChanged.notify_all();
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    StallWatchdog(const StallWatchdog&) = delete;
    StallWatchdog& operator=(const StallWatchdog&) = delete;

    // Moves the deadline without waking the watcher. The thread wakes at the old deadline, finds
    // that the new one lies ahead and waits again, which keeps this call cheap for each piece
    // sent.
    void Prime() {
        std::lock_guard<std::mutex> lock(mLock);
        mDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mTimeout);
    }
    bool Fired() const { return mFired.load(); }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mLock);
        while (!mDone) {
            // A timed-out wait alone proves nothing, as Prime may have moved the deadline
            // meanwhile; hence the second look at the clock.
            if (mChanged.wait_until(lock, mDeadline) == std::cv_status::timeout && !mDone &&
                std::chrono::steady_clock::now() >= mDeadline) {
                QVLOG(LprDownload, Warn, "the LPR host made no progress within %lu ms; closing the connection\n",
                      static_cast<unsigned long>(mTimeout));
                mFired = true;
                // Shuts down but does not close: a send or receive blocked in the transfer's
                // thread then returns with a failure, while the handle stays valid for its owner
                // to close.
                ShutdownSocket(mSocket, SD_BOTH);
                return;
            }
        }
    }

    SOCKET mSocket;
    DWORD mTimeout;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::chrono::steady_clock::time_point mDeadline;  // guarded by mLock
    bool mDone = false;                               // guarded by mLock
    std::atomic<bool> mFired{false};
    std::thread mThread;
};

// One piece of a command line and the step number of its failure.
struct Piece {
    std::string mBytes;
    int mStep;
};

// Runs the protocol steps on a connected socket that it does not own. Each step returns -1 to go
// on or a final kLprResult value, so callers test `result < 0` before the next step. The request,
// the watchdog and the message must outlive the sender.
class LprSender {
public:
    LprSender(SOCKET s, const LprDownloadRequest& request, StallWatchdog& watchdog, WString* message)
        : mSocket(s), mRequest(request), mWatchdog(watchdog), mMessage(message),
          mCombined(GetServerCombinesLPRPackets()) {}

    // Names the queue, then sends the control file and the data file, each step waiting for the
    // daemon's answer. The control file goes first because SendControlFile also creates the data
    // file name that SendDataFile announces.
    LONG Run(AsyncFile& spool) {
        const std::string queue = Utf16ToUtf8(mRequest.mQueue);
        LONG result = SendLine({{"\x02", 1}, {queue, 2}, {"\n", 3}}, 2);
        if (result < 0) {
            result = ReadAck(4);
        }
        if (result < 0) {
            result = SendControlFile();
        }
        if (result < 0) {
            result = SendDataFile(spool);
        }
        if (result >= 0) {
            return result;
        }
        // Reached after the last acknowledgement, while the caller's watchdog is still running. On
        // a failure or a cancel the socket is left as it is for the caller to close.
        ShutdownAndDrainSocket(mSocket);
        QVLOG(LprDownload, Debug, "LPR download: closing socket\n");
        return kLprResult_Sent;
    }

private:
    // -1 goes on; anything else is the result.
    LONG Fail(int step) {
        *mMessage = FormatW(u"An unexpected error occurred communicating with the LPR host (%d: %ld).", step,
                            static_cast<long>(WSAGetLastError()));
        QVLOG(LprDownload, Info, "%s\n", Utf16ToUtf8(*mMessage).c_str());
        return kLprResult_Failed;
    }

    LONG Cancelled() {
        *mMessage = u"The job was cancelled by user intervention.";
        QVLOG(LprDownload, Info, "download was cancelled\n");
        return kLprResult_Cancelled;
    }

    // A request without a progress callback cannot be stopped this way and simply goes on.
    bool GoOn(BYTE percent) { return !mRequest.mProgress || mRequest.mProgress(percent); }

    // The deadline is renewed once per call, so one whole piece has to go out within the time-out.
    // Empty input, such as an empty queue name, counts as sent.
    bool SendBytes(const std::string& bytes) {
        mWatchdog.Prime();
        std::size_t sent = 0;
        return bytes.empty() || SendAllSocket(mSocket, bytes.data(), bytes.size(), &sent) == 0;
    }

    // Sends a command line either as one block or piece by piece, as the server setting says.
    // Piece by piece, a failure reports the number of the piece that failed and progress is asked
    // after each piece; as one block, it reports `combinedStep` and progress is asked once
    // beforehand.
    LONG SendLine(const std::vector<Piece>& pieces, int combinedStep) {
        if (!GoOn(0)) {
            return Cancelled();
        }
        if (mCombined) {
            std::string line;
            for (const Piece& piece : pieces) {
                line += piece.mBytes;
            }
            return SendBytes(line) ? -1 : Fail(combinedStep);
        }
        for (const Piece& piece : pieces) {
            if (!SendBytes(piece.mBytes)) {
                return Fail(piece.mStep);
            }
            if (!GoOn(0)) {
                return Cancelled();
            }
        }
        return -1;
    }

    // Waits for the one-byte answer: 0 goes on, any other value ends the transfer through
    // ConvertLPRError. The deadline is renewed first, so the daemon has the full time-out to
    // answer, however long the sending took.
    LONG ReadAck(int step) {
        mWatchdog.Prime();
        BYTE ack = 0;
        if (!receive_byte(mSocket, &ack)) {
            return Fail(step);
        }
        if (ack != 0) {
            *mMessage = FormatW(u"The LPR server returned an error code (%d).", static_cast<int>(ack));
            QVLOG(LprDownload, Info, "%s\n", Utf16ToUtf8(*mMessage).c_str());
            return ConvertLPRError(ack);
        }
        return -1;
    }

    LONG SendControlFile() {
        mFiles = BuildLprControlFile(ThisHostName(), ++sJobNumber, Utf16ToUtf8(mRequest.mUser),
                                     Utf16ToUtf8(mRequest.mTitle));
        // The announced length leaves out the zero byte that ends the file on the wire.
        const std::string length = std::to_string(mFiles.mText.size());
        LONG result = SendLine({{"\x02", 5}, {length, 6}, {" ", 7}, {mFiles.mControlName, 8}, {"\n", 9}}, 6);
        if (result < 0) {
            result = ReadAck(10);
        }
        if (result < 0) {
            result = mCombined ? SendLine({{mFiles.mText + std::string(1, '\0'), 11}}, 11)
                               : SendLine({{mFiles.mText, 11}, {std::string(1, '\0'), 12}}, 11);
        }
        return result < 0 ? ReadAck(13) : result;
    }

    LONG SendDataFile(AsyncFile& spool) {
        UINT64 size = 0;
        // The spool file must be complete by now: the size taken here is announced to the daemon
        // before the data is read, and reading starts from the beginning wherever the writer left
        // the file pointer.
        const DWORD error = spool.SetFilePointer(0);
        if (error != ERROR_SUCCESS || spool.GetSize(&size) != ERROR_SUCCESS) {
            *mMessage = FormatW(u"An error occurred with the temporary file: %ls", OutputErrorText(error).c_str());
            QVLOG(LprDownload, Warn, "failed to move to beginning of file (%ld)\n", static_cast<long>(error));
            return kLprResult_Failed;
        }
        LONG result = SendLine({{"\x03", 14}, {std::to_string(size), 15}, {" ", 16}, {mFiles.mDataName, 17}, {"\n", 18}}, 15);
        if (result < 0) {
            result = ReadAck(19);
        }
        if (result >= 0) {
            return result;
        }
        std::vector<char> buffer(kDataPiece);
        UINT64 done = 0;
        for (;;) {
            DWORD got = 0;
            const DWORD readError = spool.ReadAtFilePointer(buffer.data(), kDataPiece, &got);
            if (readError != ERROR_SUCCESS) {
                *mMessage = FormatW(u"An error occurred with reading the job data file: %ls",
                                    OutputErrorText(readError).c_str());
                QVLOG(LprDownload, Warn, "failed to read from spool file (%ld)\n", static_cast<long>(readError));
                return kLprResult_Failed;
            }
            if (got == 0) {
                break;
            }
            done += got;
            // Progress is asked before the piece goes out and already includes it. For a file of
            // 200000 bytes the first piece gives 65536 * 100 / 200000 = 32 percent; the last gives
            // 100. The test for 0 keeps the division defined.
            if (!GoOn(static_cast<BYTE>(size == 0 ? 100 : done * 100 / size))) {
                return Cancelled();
            }
            if (!SendBytes(std::string(buffer.data(), got))) {
                *mMessage = FormatW(u"An error occurred sending data to the LPR printer: %ls",
                                    OutputErrorText(WSAGetLastError()).c_str());
                QVLOG(LprDownload, Info, "failed to send data to printer (%ld)\n", static_cast<long>(WSAGetLastError()));
                return kLprResult_Failed;
            }
        }
        // The zero byte that ends the data file; it is not part of the announced size. The daemon
        // acknowledges the file after it.
        if (!SendBytes(std::string(1, '\0'))) {
            return Fail(21);
        }
        return ReadAck(22);
    }

    SOCKET mSocket;
    const LprDownloadRequest& mRequest;
    StallWatchdog& mWatchdog;
    WString* mMessage;
    bool mCombined;
    LprControlFile mFiles;
};

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller then owns and must close. On failure it returns INVALID_SOCKET with the message set.
SOCKET Connect(const std::string& host, const std::string& port, const LprDownloadRequest& request, WString* message) {
    std::vector<SocketAddressRecord> records;
    std::string errorText;
    // Checking for digits and at most five of them first means std::stoul can neither throw nor
    // overflow; 65536 to 99999 then fail the range test.
    const bool numericPort = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                             std::stoul(port) <= 65535;
    // A bad port skips name resolution altogether, and the error text is supplied below.
    if (!numericPort || ResolveHostAddresses(host, 0, false, &records, &errorText) != 0 || records.empty()) {
        if (!numericPort) {
            errorText = "invalid port '" + port + "'";
        }
        *message = request.mQueue.empty()
                       ? FormatW(u"An error occurred resolving LPR host '%ls': %ls", request.mHost.c_str(),
                                 Utf8ToUtf16(errorText).c_str())
                       : FormatW(u"An error occurred resolving LPR host '%ls' for queue '%ls': %ls",
                                 request.mHost.c_str(), request.mQueue.c_str(), Utf8ToUtf16(errorText).c_str());
        QVLOG(LprDownload, Info, "printer address resolving failed (%s)\n", errorText.c_str());
        return INVALID_SOCKET;
    }
    DWORD lastError = 0;
    for (const SocketAddressRecord& record : records) {
        SOCKADDR_STORAGE address{};
        std::memcpy(static_cast<void*>(&address), &record, sizeof address);
        // Names are resolved with port 0, so each address gets its real port here.
        SetSocketAddressPort(&address, static_cast<WORD>(std::stoul(port)));
        const SOCKET s = OpenSocket(address.ss_family, kSocketTypeStream, kIpProtocolTcp);
        if (s == INVALID_SOCKET) {
            lastError = WSAGetLastError();
            *message = FormatW(u"An error occurred opening an LPR socket: %ls", OutputErrorText(lastError).c_str());
            continue;
        }
        if (ConnectSocket(s, address) == 0) {
            SOCKADDR_STORAGE local{};
            GetSocketName(s, &local);
            QVLOG(LprDownload, Info, "Connected to %s, protocol TCP, protocol family %s\n",
                  SocketAddressToStringA(address).c_str(), address.ss_family == kAddressFamilyIPv6 ? "PF_INET6" : "PF_INET");
            QVLOG(LprDownload, Info, "Using local address %s\n", SocketAddressToStringA(local).c_str());
            return s;
        }
        // Kept before logging and closing the socket, either of which could replace the thread's
        // last error.
        lastError = WSAGetLastError();
        QVLOG(LprDownload, Info, "connect() to %s failed with error %ld\n", SocketAddressToStringA(address).c_str(),
              static_cast<long>(lastError));
        CloseSocket(s);
    }
    *message = request.mQueue.empty()
                   ? FormatW(u"An error occurred connecting to the LPR printer on host '%ls': %ls",
                             request.mHost.c_str(), OutputErrorText(lastError).c_str())
                   : FormatW(u"An error occurred connecting to the LPR printer on host '%ls' for queue '%ls': %ls",
                             request.mHost.c_str(), request.mQueue.c_str(), OutputErrorText(lastError).c_str());
    QVLOG(LprDownload, Info, "connect failed (%ld)\n", static_cast<long>(lastError));
    return INVALID_SOCKET;
}

}  // namespace

// "printer:9100" gives "printer" and "9100"; "[::1]:9100" gives "::1" and "9100"; without a port
// it stays "515". An IPv6 address needs its brackets, because otherwise the text is split at its
// first colon. The port is not checked here; Connect does that.
void SplitLprHost(const std::string& text, std::string* host, std::string* port) {
    *port = "515";
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close != std::string::npos) {
            *host = text.substr(1, close - 1);
            if (text.compare(close, 2, "]:") == 0) {
                *port = text.substr(close + 2);
            }
            return;
        }
    }
    const std::size_t colon = text.find(':');
    *host = text.substr(0, colon);
    if (colon != std::string::npos) {
        *port = text.substr(colon + 1);
    }
}

LprControlFile BuildLprControlFile(const std::string& thisHost, DWORD jobNumber, const std::string& user,
                                   const std::string& title) {
    LprControlFile files;
    // Three digits and the terminating NUL. The remainder keeps the number within that: job 7
    // gives "007", job 1000 gives "000".
    char number[4];
    std::snprintf(number, sizeof number, "%03lu", static_cast<unsigned long>(jobNumber % 1000));
    const std::string fileHost = FileHostName(thisHost);
    files.mControlName = std::string("cfA") + number + fileHost;
    files.mDataName = std::string("dfA") + number + fileHost;
    // For host "alpha", job 7, user "mia" and title "Report" the lines are Halpha, Pmia, JReport,
    // ldfA007alpha, UdfA007alpha and NReport. Values are cleaned because a line feed inside a
    // title would start a new control line.
    files.mText = "H" + CleanLineValue(thisHost, kMaxHostLine) + "\n" + "P" + CleanLineValue(user, kMaxUserLine) +
                  "\n" + "J" + CleanLineValue(title, kMaxJobLine) + "\n" + "l" + files.mDataName + "\n" + "U" +
                  files.mDataName + "\n" + "N" + CleanLineValue(title, kMaxNameLine) + "\n";
    return files;
}

// The offset of 2 keeps the daemon's refusals apart from the results for sent, cancelled and
// failed.
LONG ConvertLPRError(BYTE acknowledgement) {
    if (acknowledgement >= 1 && acknowledgement <= 3) {
        return acknowledgement + 2;
    }
    QVLOG(LprDownload, Warn, "ConvertLPRError - unknown error %ld\n", static_cast<long>(acknowledgement));
    return kLprResult_Failed;
}

// Connects, runs an LprSender under a watchdog and closes the socket on each path that opened one.
// The message is filled by whichever step ended the transfer, or at the end on success.
LONG LPRDownloadSpoolFile(AsyncFile& spool, const LprDownloadRequest& request, WString* message) {
    const std::string hostText = Utf16ToUtf8(request.mHost);
    if (hostText.size() > kMaxLprHostText) {
        *message = FormatW(u"The LPR host text is longer than %lu bytes.", static_cast<unsigned long>(kMaxLprHostText));
        QVLOG(LprDownload, Warn, "%s\n", Utf16ToUtf8(*message).c_str());
        return kLprResult_Failed;
    }
    std::string host, port;
    SplitLprHost(hostText, &host, &port);
    const SOCKET s = Connect(host, port, request, message);
    if (s == INVALID_SOCKET) {
        return kLprResult_Failed;
    }
    // Connecting can take a while, so the user is asked once more before anything is sent.
    if (request.mProgress && !request.mProgress(0)) {
        *message = u"The job was cancelled by user intervention.";
        QVLOG(LprDownload, Info, "download was cancelled\n");
        CloseSocket(s);
        return kLprResult_Cancelled;
    }
    LONG result = kLprResult_Failed;
    {
        // The inner block ends the watchdog before the socket is closed. Otherwise its thread
        // could shut down a handle that is already closed or in use for another connection.
        StallWatchdog watchdog(s, GetServerPrintJobTimeout());
        if (request.mSetSocket) {
            request.mSetSocket(s);
        }
        LprSender sender(s, request, watchdog, message);
        result = sender.Run(spool);
        // The socket is withdrawn before it is closed below, so that a late cancel does not act on
        // a stale handle.
        if (request.mSetSocket) {
            request.mSetSocket(INVALID_SOCKET);
        }
    }
    // A cancel from another thread breaks the connection, which the sender can only see as a
    // failed send or receive. This replaces that result and its message, whatever the sender
    // returned.
    if (request.mWasCancelled && request.mWasCancelled()) {
        *message = u"The job was cancelled by user intervention.";
        QVLOG(LprDownload, Info, "Print job '%s' was forcibly cancelled by user intervention.\n",
              Utf16ToUtf8(request.mTitle).c_str());
        result = kLprResult_Cancelled;
    }
    CloseSocket(s);
    if (result == kLprResult_Sent) {
        *message = request.mQueue.empty()
                       ? FormatW(u"Downloaded to host '%ls'.", request.mHost.c_str())
                       : FormatW(u"Downloaded to queue '%ls' on host '%ls'.", request.mQueue.c_str(), request.mHost.c_str());
    }
    return result;
}
