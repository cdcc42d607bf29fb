// Blocking socket helpers shared by the line-oriented servers (HTTP, LPR)
// and the listeners of the AFP, print and HTTP servers: reads that fill a
// buffer or read until the peer stops, each wait bounded; receiving a print
// job into a file; sends that send every byte; readers of one HTTP line, of
// all header lines and of one LPR command line, bounded in length, count
// and time; listening sockets bound with retries; waiting for a connection
// on several listeners; a MAC address as text; AppleTalk NBP names.
//
// No function throws; each reports through its result and the debug log
// (category SockUtil). A peer that exceeds a line reader's limit or lets a
// read time out is disconnected (the socket is shut down both ways) with a
// WARN line; the caller then closes the socket.
#pragma once

#include "platform/async_file.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/win_types.h"

#include <cstddef>
#include <string>
#include <vector>

// The chunk peeked by the line readers, the piece read by
// ShutdownAndDrainSocket, the bind attempts and the listen backlogs.
constexpr int kLinePeekSize = 1023;
constexpr int kDrainPieceSize = 16;
constexpr int kBindAttempts = 5;
constexpr int kListenBacklog = 128;
constexpr int kListenAllBacklog = 5;

// ReceiveToFileMappingSize from the print settings: 65536 when missing or
// outside 65537..1048576.
DWORD GetReceiveToFileMappingSize();

// Fills the buffer completely. False on a time-out, the peer closing early,
// a socket error, or a size of 0 (each logged with the caller's file and
// line).
bool read_data(SOCKET s, void* buffer, int bufferSize, const char* file, LONG line);

// Reads until the buffer is full (complete = false) or the peer closes
// (complete = true); *bytesRead is what was read. False on a time-out, a
// socket error or a size of 0.
bool read_data_length_unknown(SOCKET s, void* buffer, int bufferSize, int* bytesRead, bool* complete,
                              const char* file, LONG line);

// Receives a print job into `file` from its current end: exactly `length64`
// bytes, or until the peer closes when `lengthUnknown`. With `event`, the
// writes are overlapped on it (the file must not be bound to a completion
// queue). The file ends exactly after the job. False (logged) when the job
// must be aborted; what was written stays in the file.
bool receive_to_file_length_unknown(SOCKET s, AsyncFile& file, Event* event, UINT64 length64, bool lengthUnknown);

// Sends every byte (length 0 is true). False (logged) on a socket error.
bool send_data(SOCKET s, const void* data, int length);
bool send_partial_data(SOCKET s, const void* data, int length);
// Sends the text without its NUL; true only when every byte was sent.
bool send_string(SOCKET s, const char* text);
bool send_byte(SOCKET s, BYTE value);
// False when the peer has closed (not logged) or on an error.
bool receive_byte(SOCKET s, BYTE* value);
// Shuts down sending, then reads until the peer closes (true). False on a
// socket error or when the peer does not close within the read time-out.
bool ShutdownAndDrainSocket(SOCKET s);
// Sends the file from its file pointer to its end. True only when the end
// was reached without an error.
bool QVNTTransmitFile(SOCKET s, AsyncFile& file);
// Sends "Server: " + the program's file version + "\r\n".
bool SendServerHeader(SOCKET s);

// One line up to and including its line feed. False when the peer closed
// or failed, the line passed the maximum length, or no data came within
// the read time-out.
bool read_http_line(SOCKET s, std::string& line);
// Header lines up to and including the one that is exactly "\r\n" (or a
// bare "\n", which the caller may refuse), every line appended to `lines`. False as soon as a line cannot be read, or when
// there are more lines than the maximum header count.
bool ReadHTTPHeaderLines(SOCKET s, std::vector<std::string>& lines);
// One LPR command line: an empty line for a lone NUL byte, else the text up
// to and including its line feed. Fails as read_http_line does.
bool read_lpr_command(SOCKET s, std::string& line);

// Binds `s` to `address` at `port`, retrying while the address is in use
// (pausing a fifth of the socket's linger time, or 1 ms). 0, or the
// WinSock error (also written to the event log).
DWORD BindServiceSocket(SOCKET s, const SOCKADDR_STORAGE& address, int port);
// One listening socket on one address; INVALID_SOCKET on failure (logged).
SOCKET CreateListeningSocket(int port, const SOCKADDR_STORAGE& address);
// Closes and empties `sockets`, then listens on each address in order,
// appending each socket made (and its address to `boundAddresses` when
// given). Returns the number of sockets.
std::size_t ListenOnAddresses(int port, const std::vector<SOCKADDR_STORAGE>& addresses,
                              std::vector<SOCKET>& sockets, std::vector<SOCKADDR_STORAGE>* boundAddresses);
// Closes and empties `sockets`, then listens on the wildcard addresses.
std::size_t ListenOnAllAddresses(int port, std::vector<SOCKET>& sockets);
// A listening socket with a connection waiting, from the set left by the
// previous call or from a new wait of at most `timeoutMs`; INVALID_SOCKET
// when none is ready or the wait failed.
SOCKET WaitForConnection(const std::vector<SOCKET>& sockets, SocketSet& set, DWORD timeoutMs);

// The hardware address behind an address, "xx:xx:xx:xx:xx:xx": from the
// interface identifier of an IPv6 address, from the neighbour table for
// IPv4. False (logged) when it cannot be had.
bool GetMACAddr(const SOCKADDR_STORAGE& address, std::string& text);

// An NBP name as the AppleTalk socket options take it: each name at most 31
// characters.
#pragma pack(push, 1)
struct NBPNameRecord {
    BYTE mObjectNameLength;
    char mObjectName[32];
    BYTE mTypeNameLength;
    char mTypeName[32];
    BYTE mZoneNameLength;
    char mZoneName[32];
};
#pragma pack(pop)
static_assert(sizeof(NBPNameRecord) == 99);

// Fills the record and registers (deregisters) the name on an AppleTalk
// socket. The AppleTalk layer is not part of this build yet: both report
// failure with WSAEAFNOSUPPORT.
bool RegisterNBPName(SOCKET s, const char* object, const char* type, const char* zone, NBPNameRecord* record);
bool DeregisterNBPName(SOCKET s, const NBPNameRecord* record);
