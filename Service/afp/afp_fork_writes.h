// FPWrite and FPWriteExt from the DSIWrite path, and the data of a
// DSIWrite that the connection left in the socket.
//
// A large write's data may stay in the socket until its command runs: a
// data fork then takes them straight from the socket into the file; a
// command that needs them in memory (a resource fork, FPAddIcon) brings
// them into an I/O buffer first. The 32-bit form answers with a signed
// 32-bit end, so a write that would pass it is refused before the file
// changes, never wrapped round.
#pragma once

#include "platform/win_types.h"

class afp_fork;
class afp_session;
struct DSIRequest;

class afp_fork_writes {
public:
    explicit afp_fork_writes(afp_session& session) : mSession(session) {}
    afp_fork_writes(const afp_fork_writes&) = delete;
    afp_fork_writes& operator=(const afp_fork_writes&) = delete;

    // FPWrite or FPWriteExt: the AFP command is the request's payload, the
    // data its I/O buffer or still the socket's.
    void answer_write(DSIRequest* request, bool extended);
    // Brings a DSIWrite's data still in the socket into an I/O buffer;
    // false (the request freed, the session ending) when they did not come.
    bool take_write_data_into_buffer(DSIRequest* request);
    // Whether a large DSIWrite's data may stay in the socket for its
    // command to take: not while the session's packets are recorded (the
    // recorder wants the bytes).
    bool may_take_writes_from_socket();

private:
    // True when the data went into the fork (the reply sent either way).
    bool write_fork_from_socket(DSIRequest* request, afp_fork* fork, INT64 offset, UINT64 count, bool fromEnd,
                                bool extended);
    void send_write_reply(DSIRequest* request, UINT64 end, bool extended);

    afp_session& mSession;
};
