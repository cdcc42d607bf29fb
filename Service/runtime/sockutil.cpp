// Blocking socket helpers.
#include "Service/runtime/sockutil.h"

#include "Common/event_log.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/runtime/runtime_settings.h"
#include "platform/clock.h"
#include "platform/last_error.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Wraps blocking stream sockets for line and block reads, sends, print-job reception into a file,
// and the opening of listening sockets. ReadLine, the read_data functions and
// ShutdownAndDrainSocket call WaitForData before they receive, which bounds each silence by
// gSocketReadTimeoutMs. The read and send helpers return false on failure and leave closing the
// socket to the caller, though a line reader whose peer breaks a limit also shuts the connection
// down. A listener is opened, bound and then set to listen, and the vector passed to a Listen
// function owns its sockets.
constexpr DWORD kDefaultReceiveChunk = 65536;
constexpr std::size_t kSendStringLogLimit = 1536;

// Reads the thread's last socket error itself, so it must be called right after the failing call,
// before another socket call can replace the code.
void LogSocketFailure(const char* what) {
    QVLOG(SockUtil, Warn, "%s socket call failed, error = %d\n", what, static_cast<int>(WSAGetLastError()));
}

// Sends every byte. Stream sockets ignore kMsgPartial, so the flags change
// nothing here.
bool SendAll(SOCKET s, const void* data, std::size_t length, int /*flags*/, const char* what) {
    // The count is not passed on: after a failure the caller cannot tell how much the peer
    // received, so it cannot resume the message on this connection.
    std::size_t sent = 0;
    if (SendAllSocket(s, data, length, &sent) == SOCKET_ERROR) {
        LogSocketFailure(what);
        return false;
    }
    return true;
}

// A peer over a limit, or silent too long: shut the connection down so the
// caller can only close it.
void Disconnect(SOCKET s) { ShutdownSocket(s, SD_BOTH); }

// A timeout is kept apart from a failure because it has no socket error to log, and because
// ReadLine shuts the connection down for a timeout but not for a failed wait.
enum ReadWait { eReadWait_Ready, eReadWait_TimedOut, eReadWait_Failed };

// The setting is loaded on each call, so a changed timeout applies from the next wait. Ready does
// not promise bytes: the receive that follows may still return 0 for a closed connection.
ReadWait WaitForData(SOCKET s) {
    const int r = WaitSocketReadable(s, gSocketReadTimeoutMs.load());
    if (r == SOCKET_ERROR) {
        return eReadWait_Failed;
    }
    return r == 0 ? eReadWait_TimedOut : eReadWait_Ready;
}

// Reads one line by peeking: `nulIsLine` ends the line at a first NUL byte
// (LPR). The peeked text up to and including a line feed is taken; without
// one, the whole peek is taken and the next peek follows.
bool ReadLine(SOCKET s, std::string& line, const char* name, bool nulIsLine) {
    line.clear();
    // One byte more than is peeked, so that the terminator written at buffer[peeked] still fits
    // when the peek fills the buffer.
    char buffer[kLinePeekSize + 1];
    for (;;) {
        const ReadWait wait = WaitForData(s);
        if (wait == eReadWait_TimedOut) {
            QVLOG(SockUtil, Warn, "%s() no data within %u ms, disconnecting\n", name, gSocketReadTimeoutMs.load());
            Disconnect(s);
            return false;
        }
        // Peeking leaves the bytes in the socket, so whatever follows the line feed stays there
        // for the next reader, such as a request body read by read_data. A failed wait is turned
        // into SOCKET_ERROR to share the error path below.
        int peeked = wait == eReadWait_Failed ? SOCKET_ERROR : RecvSocket(s, buffer, kLinePeekSize, kMsgPeek);
        if (peeked == SOCKET_ERROR) {
            LogSocketFailure(nulIsLine ? "read_lpr_command() recv(1)" : "read_http_line() recv(1)");
            return false;
        }
        // Terminates the text for the log lines that print it with %s; the parsing below goes by
        // the count instead.
        buffer[peeked] = '\0';
        if (nulIsLine) {
            QVLOG(SockUtil, Spew, "read_lpr_command: peek returned num_bytes == %d, buffer = %s\n", peeked, buffer);
        }
        // The peer closed before the line ended. The result is false even when earlier peeks
        // already put text into the line, so an unfinished line does not pass for a whole one.
        if (peeked == 0) {
            if (nulIsLine) {
                QVLOG(SockUtil, Spew, "read_lpr_command: num_bytes == 0\n");
            }
            return false;
        }
        // Tested at the start of every peek, so a NUL that follows an already taken piece ends the
        // line too. It is received to remove it from the socket but not appended, so a lone NUL
        // yields true with an empty line.
        if (nulIsLine && buffer[0] == '\0') {
            QVLOG(SockUtil, Spew, "read_lpr_command: first byte is null\n");
            char nul;
            if (RecvSocket(s, &nul, 1, 0) == SOCKET_ERROR) {
                LogSocketFailure("read_lpr_command() recv(2)");
                return false;
            }
            return true;
        }
        // The line feed belongs to the line: for a peek of "GET / HTTP/1.1\r\nHost" it sits at
        // index 15, so 16 bytes are taken and "Host" is left for the next call.
        const char* feed = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(peeked)));
        const int take = feed != nullptr ? static_cast<int>(feed - buffer) + 1 : peeked;
        // Checked before the append, so the line cannot grow past the limit. The line ending
        // counts: with a limit of 65536 and 65530 bytes held, 6 more pass and 7 are refused.
        if (line.size() + static_cast<std::size_t>(take) > gSocketMaxLineLength.load()) {
            QVLOG(SockUtil, Warn, "%s() line longer than %u bytes, disconnecting\n", name,
                  gSocketMaxLineLength.load());
            Disconnect(s);
            return false;
        }
        line.append(buffer, static_cast<std::size_t>(take));
        if (nulIsLine) {
            if (feed != nullptr) {
                QVLOG(SockUtil, Spew, "read_lpr_command: num_bytes == %d, reading %d bytes\n", peeked, take);
            } else {
                QVLOG(SockUtil, Spew, "read_lpr_command: no linefeed found - num_bytes == %d, buffer = %s\n", peeked,
                      buffer);
            }
        }
        // Removes from the socket exactly the bytes just copied out of the peek; any other count
        // would put the line and the stream out of step. The buffer is overwritten here, which
        // does no harm because the text is already in the line and feed is merely compared with
        // null from now on.
        if (RecvSocket(s, buffer, take, 0) != take) {
            if (nulIsLine) {
                LogSocketFailure(feed != nullptr ? "read_lpr_command() recv(3)" : "read_lpr_command() recv(4)");
            } else {
                LogSocketFailure(feed != nullptr ? "read_http_line() recv(2)" : "read_http_line() recv(3)");
            }
            return false;
        }
        if (feed != nullptr) {
            return true;
        }
    }
}

std::string AddressText(const SOCKADDR_STORAGE& address) { return SocketAddressToStringA(address); }

// Both options are best effort: a refusal is logged and the callers still put the socket to
// listen.
void SetListeningOptions(SOCKET s, const SOCKADDR_STORAGE& address) {
    if (SetSocketExclusiveAddressUse(s, true) != 0) {
        QVLOG(SockUtil, Warn, "Failed to change SO_EXCLUSIVEADDRUSE for socket, error = %d\n",
              static_cast<int>(WSAGetLastError()));
    }
    if (address.ss_family == kAddressFamilyIPv6 && SetSocketIPv6ProtectionLevel(s, GetIPv6Strict()) != 0) {
        QVLOG(SockUtil, Warn, "Failed to change IPV6_PROTECTION_LEVEL to %d for socket, error = %d\n",
              static_cast<int>(GetIPv6Strict()), static_cast<int>(WSAGetLastError()));
    }
}

}  // namespace

// Yields a chunk size from 65536 to 1048576 bytes, which also keeps the later casts to int in
// range. A configured 131072 is used as it is, while 32768, 2097152 or a missing value gives
// 65536.
DWORD GetReceiveToFileMappingSize() {
    DWORD value = 0;
    if (!Installed<RuntimeHooks>::Get().ReadReceiveToFileMappingSize(&value) || value < 65537 || value > 1048576) {
        return kDefaultReceiveChunk;
    }
    return value;
}

// Fills the whole buffer or fails, looping because a stream may deliver 10 bytes as 4 and then 6.
// Bytes taken before a failure are gone from the socket and their number is not returned, so a
// caller cannot retry the read. The file and line arguments name the call site in the log.
bool read_data(SOCKET s, void* buffer, int bufferSize, const char* file, LONG line) {
    QVLOG(SockUtil, Debug, "read_data()entering... (file = '%s',  line = %d)\n", file, line);
    if (bufferSize <= 0) {
        ASSERT_LOG(bufferSize > 0);
        QVLOG(SockUtil, Error, "read_data(), passed in buffer of size 0 (file = '%s',  line = %d)\n", file, line);
        return false;
    }
    char* next = static_cast<char*>(buffer);
    int bytesRead = 0;
    while (bytesRead < bufferSize) {
        // Waiting again for every piece restarts the timeout, so it limits the silence between
        // pieces and not the time for the whole buffer.
        const ReadWait wait = WaitForData(s);
        if (wait == eReadWait_Failed) {
            QVLOG(SockUtil, Warn,
                  "read_data() select() failed waiting for data... (WSA error = %d) (file = '%s',  line = %d)\n",
                  static_cast<int>(WSAGetLastError()), file, line);
            return false;
        }
        if (wait == eReadWait_TimedOut) {
            QVLOG(SockUtil, Error,
                  "read_data() timed out waiting for data: tried to read in %d bytes, but have only read %d bytes "
                  "(file = '%s',  line = %d)\n",
                  bufferSize, bytesRead, file, line);
            return false;
        }
        const int received = RecvSocket(s, next + bytesRead, bufferSize - bytesRead, 0);
        QVLOG(SockUtil, Spew, "read_data() recv returned %d bytes into buffer of size %d bytes ", received,
              bufferSize);
        // The caller asked for a fixed number of bytes, so a close before the buffer is full is a
        // failure here, unlike in read_data_length_unknown.
        if (received == 0) {
            QVLOG(SockUtil, Info,
                  "read_data()  exiting... connection closed unexpectedly.... read %d bytes into buffer of size %d "
                  "(file = '%s',  line = %d)\n",
                  bytesRead, bufferSize, file, line);
            return false;
        }
        if (received == SOCKET_ERROR) {
            QVLOG(SockUtil, Error,
                  "*****  read_data() blocking_recv: SOCKET_ERROR... (error = %u}, bufferSize = %d, (file = '%s',  "
                  "line = %d)\n",
                  WSAGetLastError(), bufferSize, file, line);
            return false;
        }
        // Refused before the count is added, so bytesRead stays within bufferSize and the next
        // pointer and length remain valid.
        if (received > bufferSize - bytesRead) {
            QVLOG(SockUtil, Error,
                  "*****  read_data() blocking_recv: SOCKET RETURNED TOO MUCH DATA... bytes read = %d, bufferSize = "
                  "%d, (file = '%s',  line = %d) (IMPOSSIBLE) *****\n",
                  bytesRead + received, bufferSize, file, line);
            return false;
        }
        bytesRead += received;
    }
    QVLOG(SockUtil, Debug, "read_data() filled buffer of size %d\n", bufferSize);
    QVLOG(SockUtil, Debug, "read_data()exiting... (file = '%s',  line = %d)\n", file, line);
    return true;
}

// Reads until the buffer is full or the peer closes, the close being the regular end of the data.
// With a 65536-byte buffer, 150000 bytes come back as 65536, 65536 and then 18928 with complete
// set. True without complete means there may be more, and a stream ending exactly on a full buffer
// needs one more call, which returns 0 bytes and complete.
bool read_data_length_unknown(SOCKET s, void* buffer, int bufferSize, int* bytesRead, bool* complete,
                              const char* file, LONG line) {
    QVLOG(SockUtil, Debug, "read_data_length_unknown()entering... (file = '%s',  line = %d)\n", file, line);
    *bytesRead = 0;
    *complete = false;
    if (bufferSize <= 0) {
        ASSERT_LOG(bufferSize > 0);
        QVLOG(SockUtil, Error, "read_data_length_unknown(), passed in buffer of size 0 (file = '%s',  line = %d)\n",
              file, line);
        return false;
    }
    char* next = static_cast<char*>(buffer);
    while (*bytesRead < bufferSize) {
        const ReadWait wait = WaitForData(s);
        if (wait == eReadWait_Failed) {
            QVLOG(SockUtil, Warn,
                  "read_data_length_unknown() select() failed waiting for data... (WSA error = %d) (file = '%s',  "
                  "line = %d)\n",
                  static_cast<int>(WSAGetLastError()), file, line);
            return false;
        }
        if (wait == eReadWait_TimedOut) {
            QVLOG(SockUtil, Error,
                  "read_data_length_unknown() timed out waiting for data: tried to read in %d bytes, but have only "
                  "read %d bytes  (file = '%s',  line = %d)\n",
                  bufferSize, *bytesRead, file, line);
            return false;
        }
        const int received = RecvSocket(s, next + *bytesRead, bufferSize - *bytesRead, 0);
        QVLOG(SockUtil, Spew,
              "read_data_length_unknown() recv returned %d bytes into buffer of size %d bytes (file = '%s',  line = "
              "%d)\n",
              received, bufferSize, file, line);
        // The bytes already in the buffer are valid together with complete, so the caller must use
        // bytesRead before it stops.
        if (received == 0) {
            QVLOG(SockUtil, Debug,
                  "read_data_length_unknown() exiting... job complete, read %d bytes into buffer of size %d\n",
                  *bytesRead, bufferSize);
            *complete = true;
            return true;
        }
        if (received == SOCKET_ERROR) {
            LogSocketFailure("read_data_length_unknown() recv()");
            QVLOG(SockUtil, Error,
                  "read_data_length_unknown() blocking_recv: received SOCKET_ERROR... wsa error = %d  (file = '%s',  "
                  "line = %d)\n",
                  static_cast<int>(WSAGetLastError()), file, line);
            return false;
        }
        if (received > bufferSize - *bytesRead) {
            QVLOG(SockUtil, Error,
                  "****  read_data_length_unknown() blocking_recv: SOCKET RETURNED TOO MUCH DATA... bytes read = %d, "
                  "bufferSize = %d, (file = '%s',  line = %d) (IMPOSSIBLE) ****\n",
                  *bytesRead + received, bufferSize, file, line);
            return false;
        }
        *bytesRead += received;
    }
    QVLOG(SockUtil, Debug, "read_data_length_unknown() exiting... filled buffer of size %d\n", bufferSize);
    return true;
}

// Alternates between filling one buffer from the socket and writing it to the file, until the
// stated length has arrived or, with lengthUnknown, the peer closes. On false the file keeps what
// was written before, and removing it is left to the caller. The buffer and the OVERLAPPED are
// local, so the function must not return while a write is pending; the wait at the top of the loop
// comes before the read that may fail.
bool receive_to_file_length_unknown(SOCKET s, AsyncFile& file, Event* event, UINT64 length64, bool lengthUnknown) {
    // A known length of 0 would make the chunk 0, which read_data refuses, so the call would end
    // in false.
    if (!lengthUnknown) {
        ASSERT_LOG(length64 != 0);
    }
    DWORD chunk = GetReceiveToFileMappingSize();
    // Needed because read_data waits for a full buffer: with 1000 bytes announced, asking for
    // 65536 would wait for bytes that are not coming.
    if (!lengthUnknown && length64 < chunk) {
        chunk = static_cast<DWORD>(length64);
    }
    // Starting from the current size appends to the file, so data already written to it is kept.
    UINT64 offset = 0;
    if (file.GetSize(&offset) != ERROR_SUCCESS) {
        QVLOG(SockUtil, Error, "receive_to_file_length_unknown(), failed to get size of temporary print job file\n");
        return false;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk == 0 ? 1 : chunk]);
    // The allocation returns null instead of throwing, which lets a larger configured chunk be
    // tried again at 64 KB before giving up.
    if (!buffer && chunk > 65536) {
        chunk = 65536;
        buffer.reset(new (std::nothrow) char[chunk]);
    }
    if (!buffer) {
        QVLOG(SockUtil, Error, "receive_to_file_length_unknown(), unable to allocate 64K read buffer for print job file\n");
        return false;
    }
    // With an event, each write is waited for before the buffer is filled
    // again, and the last one before the end of file is set. Only a write
    // that was issued is waited for: the last read may bring nothing.
    bool writePending = false;
    UINT64 remaining = length64;
    bool bCompleted = false;
    OVERLAPPED overlapped;
    // Without an event there is nothing to wait on, so a write must then finish within the call,
    // and ERROR_IO_PENDING is treated as a failure below.
    overlapped.hEvent = event;
    for (;;) {
        if (writePending) {
            event->Wait();
            writePending = false;
        }
        int received = 0;
        bool readOk;
        if (lengthUnknown) {
            readOk = read_data_length_unknown(s, buffer.get(), static_cast<int>(chunk), &received, &bCompleted,
                                              __FILE__, __LINE__);
        } else {
            readOk = read_data(s, buffer.get(), static_cast<int>(chunk), __FILE__, __LINE__);
            if (readOk) {
                // Taken from chunk before the lines below shrink it for the next round; set later,
                // it would give the size of the next piece instead of this one.
                received = static_cast<int>(chunk);
                remaining -= chunk;
                // Cuts the last read to what is left: 150000 bytes with a chunk of 65536 leave
                // 84464, then 18928, and the third read asks for just those 18928.
                if (remaining < chunk) {
                    chunk = static_cast<DWORD>(remaining);
                }
                bCompleted = remaining == 0;
            }
        }
        if (!readOk) {
            QVLOG(SockUtil, Error,
                  "receive_to_file_length_unknown(), error occurred reading from socket, print job will be aborted\n");
            return false;
        }
        // Counted on arrival, before the write, so a chunk whose write then fails is included.
        Installed<RuntimeHooks>::Get().AddBytesPrinted(static_cast<UINT64>(received));
        if (received > 0) {
            const DWORD bytesRead = static_cast<DWORD>(received);
            // The offset is set anew for every write, since an overlapped write goes to the
            // position in its OVERLAPPED and does not follow on from the one before.
            SetOverlappedOffset(&overlapped, offset);
            DWORD actualNumberOfBytesWritten = 0;
            const DWORD error = file.Write(buffer.get(), bytesRead, &overlapped, &actualNumberOfBytesWritten);
            if (error != ERROR_SUCCESS && !(error == ERROR_IO_PENDING && event != nullptr)) {
                QVLOG(SockUtil, Error,
                      "receive_to_file_length_unknown(), unexpected error occurred writing to file, print job will "
                      "be aborted, (error = %d)\n",
                      static_cast<int>(error));
                return false;
            }
            // Set with an event even when Write returned ERROR_SUCCESS, so the event has to be
            // signalled for a write that finished at once as well.
            writePending = event != nullptr;
            offset += bytesRead;
            // Splits the size so the assertion can check that it stays below 4 GB: at an offset of
            // 4294967296 HighPart becomes 1.
            const struct {
                DWORD LowPart;
                DWORD HighPart;
            } fileSize = {static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32)};
            ASSERT_LOG(fileSize.HighPart == 0);
            // The written count is meaningful here just for a write that finished within the call;
            // a pending one has not reported it yet.
            if (error == ERROR_SUCCESS) {
                ASSERT_LOG(bytesRead == actualNumberOfBytesWritten);
            }
        } else if (!bCompleted) {
            ASSERT_LOG(bCompleted == true);
        }
        if (bCompleted) {
            break;
        }
    }
    if (writePending) {
        event->Wait();  // the last write
    }
    // The data is already in the file, so a failure to set its end is logged and the job still
    // counts as received.
    const DWORD error = file.SetSize(offset);
    if (error != ERROR_SUCCESS) {
        QVLOG(SockUtil, Error,
              "receive_to_file_length_unknown(), error occurred setting end of file, print job written "
              "successfully, (error = %d)\n",
              static_cast<int>(error));
    }
    return true;
}

// Nothing to send is a success and does not touch the socket, so it says nothing about whether the
// connection still works.
bool send_data(SOCKET s, const void* data, int length) {
    return length <= 0 || SendAll(s, data, static_cast<std::size_t>(length), 0, "send_data() send()");
}

bool send_partial_data(SOCKET s, const void* data, int length) {
    return length <= 0 ||
           SendAll(s, data, static_cast<std::size_t>(length), kMsgPartial, "send_partial_data() send()");
}

// Measures the text with strlen, so it must not be null and is sent up to its first NUL, without
// the terminator. Text longer than 1536 characters is sent in full but replaced by a note in the
// log.
bool send_string(SOCKET s, const char* text) {
    const std::size_t length = std::strlen(text);
    if (length > kSendStringLogLimit) {
        QVLOG(SockUtil, Debug, "send string: === content too big to log, more than %d characters ===",
              static_cast<int>(kSendStringLogLimit));
    } else {
        QVLOG(SockUtil, Debug, "send string:\t%s", text);
    }
    return SendAll(s, text, length, 0, "send_string() send()");
}

bool send_byte(SOCKET s, BYTE value) { return SendAll(s, &value, 1, 0, "send_byte() send()"); }

// Receives without WaitForData, so gSocketReadTimeoutMs does not limit this call. A closed
// connection gives false without a log line, and the value is then not set.
bool receive_byte(SOCKET s, BYTE* value) {
    const int r = RecvSocket(s, value, 1, 0);
    if (r == SOCKET_ERROR) {
        LogSocketFailure("receive_byte() recv()");
        return false;
    }
    return r == 1;
}

// Ends the sending side first so that the peer sees the end of the data, then discards what still
// comes in until the peer closes too. Closing a TCP socket with unread input can reset the
// connection and lose data the peer has not read yet. True means the peer closed in order; a
// timeout or an error gives false.
bool ShutdownAndDrainSocket(SOCKET s) {
    if (ShutdownSocket(s, SD_SEND) != 0) {
        return false;
    }
    char piece[kDrainPieceSize];
    for (;;) {
        if (WaitForData(s) != eReadWait_Ready) {
            return false;
        }
        const int r = RecvSocket(s, piece, sizeof piece, 0);
        if (r == 0) {
            return true;
        }
        if (r == SOCKET_ERROR) {
            return false;
        }
    }
}

bool QVNTTransmitFile(SOCKET s, AsyncFile& file) {
    UINT64 sent = 0;
    const DWORD error = file.TransmitToSocket(s, &sent);
    // Winsock codes start in the range of WSAEINTR, while lower codes come from the file side;
    // those are not logged as socket failures but still make the result false.
    if (error != ERROR_SUCCESS && error >= WSAEINTR) {
        LogSocketFailure("send()");
    }
    QVLOG(SockUtil, Debug, "QVNTTransmitFile() - Send %u bytes\n", static_cast<DWORD>(sent));
    return error == ERROR_SUCCESS;
}

bool SendServerHeader(SOCKET s) {
    char version[256];
    Installed<RuntimeHooks>::Get().GetProgramFileVersion(version, sizeof version);
    // The hook can be replaced, so the terminator is set here as well before the buffer is read as
    // a string. An empty version still gives a complete "Server: " line.
    version[sizeof version - 1] = '\0';
    const std::string header = std::string("Server: ") + version + "\r\n";
    return send_string(s, header.c_str());
}

bool read_http_line(SOCKET s, std::string& line) { return ReadLine(s, line, "read_http_line", false); }

// Appends to the vector without clearing it, and the closing blank line is stored as the last
// element. After a failure the lines read so far remain in it.
bool ReadHTTPHeaderLines(SOCKET s, std::vector<std::string>& lines) {
    DWORD count = 0;
    for (;;) {
        std::string line;
        if (!read_http_line(s, line)) {
            return false;
        }
        // The blank line counts too: a limit of 256 allows 255 header lines and the line that ends
        // them.
        if (++count > gSocketMaxHeaderLines.load()) {
            QVLOG(SockUtil, Warn, "ReadHTTPHeaderLines() more than %u header lines, disconnecting\n",
                  gSocketMaxHeaderLines.load());
            Disconnect(s);
            return false;
        }
        // A bare line feed ends the block too, so that a peer that sends
        // one is not waited for; the caller refuses such a block.
        const bool last = line == "\r\n" || line == "\n";
        // The line is moved from here, which is why the test for the last one is made above and
        // kept in a variable.
        lines.push_back(std::move(line));
        if (last) {
            return true;
        }
    }
}

bool read_lpr_command(SOCKET s, std::string& line) { return ReadLine(s, line, "read_lpr_command", true); }

// Binds to the address with the given port and returns 0 or the socket error. An address in use is
// tried again, since an earlier socket may still be letting go of it; other errors end the
// attempts at once. The socket stays open on failure, and CreateListeningSocket closes it.
DWORD BindServiceSocket(SOCKET s, const SOCKADDR_STORAGE& address, int port) {
    const SOCKADDR_STORAGE* pAddr = &address;
    const int iPort = port;
    ASSERT_LOG(s != (SOCKET)(~0));
    ASSERT_LOG((pAddr->ss_family == 2) || (pAddr->ss_family == 23));
    ASSERT_LOG(iPort > 0);
    SOCKADDR_STORAGE bound = address;
    SetSocketAddressPort(&bound, static_cast<WORD>(port));
    const std::string text = AddressText(bound);
    DWORD pauseMs = 1;
    for (int attempt = 1;; ++attempt) {
        if (BindSocket(s, bound) == 0) {
            return 0;
        }
        const DWORD error = WSAGetLastError();
        if (error != WSAEADDRINUSE) {
            QVLOG(SockUtil, Error, "Unexpected error while tried binding service socket to address %s, error %d\n",
                  text.c_str(), static_cast<int>(error));
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Quorvant has failed to bind service to address %ls - Unexpected error %d",
                                  Utf8ToUtf16(text).c_str(), static_cast<int>(error));
            return error;
        }
        // The linger time is read once, after the first failure, and sets the pause for the
        // remaining attempts; without linger it stays at 1 ms.
        if (attempt == 1) {
            bool on = false;
            WORD seconds = 0;
            if (GetSocketLinger(s, &on, &seconds) != 0) {
                LogSocketFailure("getsockopt() - Linger option");
            } else if (on) {
                // The division is done in whole seconds: a linger of 30 gives pauses of 6000 ms,
                // 12 gives 2000, and anything below 5 gives 0, where Sleep merely yields.
                pauseMs = static_cast<DWORD>(seconds / 5) * 1000;
            }
        }
        // Checked before the pause, so the last failure is reported without another wait. The
        // event log gets one entry for the whole series, not one per attempt.
        if (attempt >= kBindAttempts) {
            QVLOG(SockUtil, Error, "Address %s is currently in use, bind failed.\n", text.c_str());
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Quorvant has failed to bind service to address %ls - Address is currently in use",
                                  Utf8ToUtf16(text).c_str());
            return error;
        }
        Sleep(pauseMs);
    }
}

// Returns a socket that listens and belongs to the caller, or INVALID_SOCKET; a socket opened on
// the way to a failure is closed here, because the caller gets no handle to close.
SOCKET CreateListeningSocket(int port, const SOCKADDR_STORAGE& address) {
    if (address.ss_family == kAddressFamilyIPv6 && !GetIPv6Enabled()) {
        SOCKADDR_STORAGE withPort = address;
        SetSocketAddressPort(&withPort, static_cast<WORD>(port));
        const std::string text = AddressText(withPort);
        QVLOG(SockUtil, Info, "IPv6 is disabled, skip listening on this address %s\n", text.c_str());
        SOCKADDR_STORAGE withoutPort = address;
        SetSocketAddressPort(&withoutPort, 0);
        // The port is set to 0 so that the text can equal the plain loopback address, for which
        // the skip is noted but no warning is given.
        if (AddressText(withoutPort) != "::1") {
            QVLOG(SockUtil, Warn, "IPv6 is disabled on a serviceable IPv6 address (%s), a delay may occur.\n",
                  text.c_str());
        }
        return INVALID_SOCKET;
    }
    const SOCKET s = OpenSocket(address.ss_family, kSocketTypeStream, kIpProtocolTcp);
    if (s == INVALID_SOCKET) {
        QVLOG(SockUtil, Warn, "Failed to create socket, error %d\n", static_cast<int>(WSAGetLastError()));
        return INVALID_SOCKET;
    }
    if (BindServiceSocket(s, address, port) != 0) {
        CloseSocket(s);
        return INVALID_SOCKET;
    }
    SetListeningOptions(s, address);
    if (ListenOnSocket(s, kListenBacklog) != 0) {
        QVLOG(SockUtil, Warn, "Failed to listen on socket (%d)\n", static_cast<int>(WSAGetLastError()));
        CloseSocket(s);
        return INVALID_SOCKET;
    }
    SOCKADDR_STORAGE bound = address;
    SetSocketAddressPort(&bound, static_cast<WORD>(port));
    QVLOG(SockUtil, Info, "Listen on %s", AddressText(bound).c_str());
    return s;
}

namespace {

// Emptying the vector after closing keeps a second call from closing the same handles, whose
// numbers the system may have given to new sockets.
void CloseAll(std::vector<SOCKET>& sockets) {
    for (SOCKET s : sockets) {
        if (s != INVALID_SOCKET) {
            CloseSocket(s);
        }
    }
    sockets.clear();
}

}  // namespace

// The sockets held so far are closed before the new ones are bound, otherwise they could still
// occupy the same port. An address that fails is skipped, so the result may be smaller than the
// number of addresses, and 0 means that nothing listens.
std::size_t ListenOnAddresses(int port, const std::vector<SOCKADDR_STORAGE>& addresses,
                              std::vector<SOCKET>& sockets, std::vector<SOCKADDR_STORAGE>* boundAddresses) {
    CloseAll(sockets);
    for (const SOCKADDR_STORAGE& address : addresses) {
        const SOCKET s = CreateListeningSocket(port, address);
        if (s != INVALID_SOCKET) {
            sockets.push_back(s);
            if (boundAddresses != nullptr) {
                // Appended in step with the sockets, so an index means the same entry in both
                // vectors provided that this one is passed in empty.
                boundAddresses->push_back(address);
            }
        }
    }
    return sockets.size();
}

// The old sockets are closed even when the port turns out to be illegal, so a result of 0 comes
// with an empty vector.
std::size_t ListenOnAllAddresses(int port, std::vector<SOCKET>& sockets) {
    CloseAll(sockets);
    if (port <= 0 || port > 65535) {
        QVLOG(SockUtil, Warn, "Illegal service port %d\n", port);
        return 0;
    }
    std::vector<SOCKADDR_STORAGE> addresses;
    std::string errorText;
    if (ResolvePassiveAddresses(std::to_string(port), &addresses, &errorText) != 0) {
        QVLOG(SockUtil, Warn, "Couldn't get address(es) for this machine (%s)\n", errorText.c_str());
        return 0;
    }
    for (const SOCKADDR_STORAGE& address : addresses) {
        if (address.ss_family != kAddressFamilyIPv4 && address.ss_family != kAddressFamilyIPv6) {
            continue;
        }
        if (address.ss_family == kAddressFamilyIPv6 && !GetIPv6Enabled()) {
            continue;
        }
        const SOCKET s = OpenSocket(address.ss_family, kSocketTypeStream, kIpProtocolTcp);
        if (s == INVALID_SOCKET) {
            QVLOG(SockUtil, Warn, "Failed to create socket (%d)\n", static_cast<int>(WSAGetLastError()));
            continue;
        }
        // The port went into the resolver call, so the address is bound as it came. There is one
        // try and no pause as in BindServiceSocket, and a failure costs this address alone.
        if (BindSocket(s, address) != 0) {
            QVLOG(SockUtil, Warn, "Failed to bind socket to address (%d)\n", static_cast<int>(WSAGetLastError()));
            CloseSocket(s);
            continue;
        }
        SetListeningOptions(s, address);
        if (ListenOnSocket(s, kListenAllBacklog) != 0) {
            QVLOG(SockUtil, Warn, "Failed to listen on socket (%d)\n", static_cast<int>(WSAGetLastError()));
            CloseSocket(s);
            continue;
        }
        sockets.push_back(s);
        QVLOG(SockUtil, Info, "Listen on %s", AddressText(address).c_str());
    }
    return sockets.size();
}

// The set carries sockets found ready from one call to the next, so the caller must keep passing
// the same one, empty at first. If A and B become ready together, the first call returns A, the
// second returns B without waiting, and the third selects again.
SOCKET WaitForConnection(const std::vector<SOCKET>& sockets, SocketSet& set, DWORD timeoutMs) {
    for (SOCKET s : sockets) {
        if (set.Contains(s)) {
            set.Remove(s);
            return s;
        }
    }
    for (SOCKET s : sockets) {
        // Once the set is full, the sockets further back in the vector are left out of this wait.
        if (set.Count() >= SocketSet::kCapacity) {
            break;
        }
        set.Add(s);
    }
    if (SelectReadable(&set, timeoutMs) == SOCKET_ERROR) {
        QVLOG(SockUtil, Warn, "Wait for connection failed (%u)\n", WSAGetLastError());
        // After a failed select the set still holds every socket added above, and the next call
        // would take them all for ready.
        set.Clear();
        return INVALID_SOCKET;
    }
    // The select leaves the readable sockets in the set. After a timeout none is found, so
    // INVALID_SOCKET stands for a timeout as well as for a failure.
    for (SOCKET s : sockets) {
        if (set.Contains(s)) {
            set.Remove(s);
            return s;
        }
    }
    return INVALID_SOCKET;
}

bool GetMACAddr(const SOCKADDR_STORAGE& address, std::string& text) {
    text.clear();
    BYTE mac[6];
    if (address.ss_family == kAddressFamilyIPv6) {
        const BYTE* a = AsIPv6(&address)->sin6_addr;
        // Undoes the way an interface identifier is built from a MAC address: bytes 11 and 12 are
        // the inserted filler and are skipped, and the universal/local bit is cleared in the first
        // byte, so 0x02 becomes 0x00. The result means something just for addresses built that
        // way.
        const BYTE bytes[6] = {static_cast<BYTE>(a[8] & ~0x02), a[9], a[10], a[13], a[14], a[15]};
        std::memcpy(mac, bytes, sizeof mac);
    } else if (address.ss_family == kAddressFamilyIPv4) {
        const DWORD result = LookupIPv4NeighbourMac(AsIPv4(&address)->sin_addr, mac);
        if (result != ERROR_SUCCESS) {
            QVLOG(SockUtil, Warn, "GetMACAddr call failed, error = %d\n", static_cast<int>(result));
            return false;
        }
    } else {
        QVLOG(SockUtil, Warn, "GetMACAddr invalid socket address family %d\n", static_cast<int>(address.ss_family));
        return false;
    }
    // Six pairs of digits, five colons and the terminator make 18.
    char formatted[18];
    std::snprintf(formatted, sizeof formatted, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    text = formatted;
    return true;
}

namespace {

// Keeps at most 31 characters, so the zeroed field stays NUL-terminated; a name of 40 characters
// is cut to 31 and its length is given as 31.
void FillName(const char* name, BYTE* length, char (&field)[32]) {
    std::memset(field, 0, sizeof field);
    const std::size_t n = name != nullptr ? std::strlen(name) : 0;
    const std::size_t kept = n > 31 ? 31 : n;
    std::memcpy(field, name, kept);
    *length = static_cast<BYTE>(kept);
}

}  // namespace

// Fills the record even though the registration then fails, so a caller finds the shortened names
// there along with false and WSAEAFNOSUPPORT.
bool RegisterNBPName(SOCKET /*s*/, const char* object, const char* type, const char* zone, NBPNameRecord* record) {
    FillName(object, &record->mObjectNameLength, record->mObjectName);
    FillName(type, &record->mTypeNameLength, record->mTypeName);
    FillName(zone, &record->mZoneNameLength, record->mZoneName);
    QVLOG(SockUtil, Debug, "RegisterNBPName() AppleTalk is not available\n");
    SetLastError(WSAEAFNOSUPPORT);
    return false;
}

// Nothing was registered, so the record is not looked at and the same error is set.
bool DeregisterNBPName(SOCKET /*s*/, const NBPNameRecord* /*record*/) {
    SetLastError(WSAEAFNOSUPPORT);
    return false;
}
