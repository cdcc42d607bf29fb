// A session's command recorder: turns the session's DSI requests and
// replies into the compact records of afp_command_record.h and writes them
// through the session's writer on the recorder's output file.
//
// A request of a DSI command (2) or DSIWrite (6) makes a pending record;
// the reply with its request ID completes it, and the record is written
// then, as one record of the writer, preceded by a time-base record for the
// session's first command. Recording starts with a session-start record
// and stops with a session-end record; commands still pending at the stop
// are dropped unwritten. Other DSI commands are not recorded.
//
// Any thread: the command path records requests and replies while the
// session list starts and stops the recorder; the recorder's own lock
// orders them. While stopped, recording costs one atomic read.
#pragma once

#include "Service/afp/recorder/afp_command_record.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/win_types.h"

#include <atomic>

namespace nps {
class AsyncFileWriter;
}

class DSIDumper {
public:
    // Addresses and ports as the socket layer gives them (network byte
    // order); for IPv6 connections the addresses are 0.
    DSIDumper(DWORD sessionID, DWORD peerAddress, WORD peerPort, DWORD localAddress, WORD localPort);
    // Stops the recorder.
    virtual ~DSIDumper();
    DSIDumper(const DSIDumper&) = delete;
    DSIDumper& operator=(const DSIDumper&) = delete;

    // The address (IPv4 only; 0 otherwise) and port of a socket address,
    // in network byte order.
    static void AddressAndPort(const SOCKADDR_STORAGE& address, DWORD* ipv4, WORD* port);

    // Starts recording into `writer` (which the caller keeps owning); false,
    // and nothing taken, when the recorder runs already.
    bool Start(nps::AsyncFileWriter* writer);
    // Records one packet at a time of day: seconds since 1970 and
    // microseconds. `byteCount` gets the data bytes the packet moves for
    // the fork counters (0 for most commands).
    void RecordCommand(const DSIMessage& message, bool isRequest, DWORD seconds, DWORD microseconds,
                       DWORD* byteCount);
    // Drops pending commands, writes the session-end record and lets go of
    // the writer; nothing when not started.
    void Stop();
    bool IsStarted() const { return !mNotStarted.load(std::memory_order_acquire); }

private:
    void WriteSessionStart();
    void WriteSessionEnd();
    void WriteTimeBase(UINT64 startTime);
    void DeletePending();

    DWORD mSessionID;
    WORD mLastRequestID = 0;       // guarded by mLock
    UINT64 mTimeBase = 0;          // guarded by mLock; 0 before the first command
    nps::AsyncFileWriter* mWriter = nullptr;  // guarded by mLock
    CAFPCommand* mPending = nullptr;          // guarded by mLock; newest first
    std::atomic<bool> mNotStarted{true};      // changed under mLock
    DWORD mPeerAddress;
    WORD mPeerPort;
    DWORD mLocalAddress;
    WORD mLocalPort;
    CRITICAL_SECTION mLock;
};
