// FPRead and FPReadExt, and the replies that carry file data.
//
// A read's fields are parsed once, when the connection asks where the
// request runs, into the request record (DSIReadFields); a read that may
// be answered on the session's shard is planned there too, and its
// handler takes the plan as it stands rather than planning again.
//
// The data are read into the buffer the reply goes out from (the
// record's payload for a short reply, an attached I/O buffer for a long
// one), or a long plain read of a data fork is sent straight from the
// file after the reply's header.
#pragma once

#include "Service/foundation/services/afp_result_codes.h"
#include "platform/win_types.h"

#include <vector>

class afp_fork;
class afp_session;
struct DSIReadFields;
struct DSIRequest;
struct fork_read_plan;

class afp_read_replies {
public:
    explicit afp_read_replies(afp_session& session) : mSession(session) {}
    afp_read_replies(const afp_read_replies&) = delete;
    afp_read_replies& operator=(const afp_read_replies&) = delete;

    // The fields of an FPRead (newline mask and character) or FPReadExt;
    // false for a request too short or a count out of range.
    static bool ParseReadRequest(DSIRequest* request, bool extended, DSIReadFields* read);
    // Whether a parsed read can be answered on the session's shard, where
    // nothing may wait for the disk: a plain read of a data fork, long
    // enough to go straight from the file, whose whole range is in memory
    // now. Its plan goes into the record for answer_read. Called under the
    // command lock, which the handler then runs under: the plan holds.
    bool plan_read_on_shard(DSIRequest* request);
    // FPRead or FPReadExt, answered.
    void answer_read(DSIRequest* request, bool extended);

    // Sends `data` as the reply (from an I/O buffer when it does not fit
    // the record).
    bool send_data_reply(DSIRequest* request, const std::vector<BYTE>& data, AFPResult result);

private:
    // Sends the reply of a read whose `length` bytes of data already lie
    // where the reply goes out from.
    bool send_read_reply(DSIRequest* request, DWORD length, AFPResult result);
    bool SendWithHeader(DSIRequest* request, DWORD length, AFPResult result);
    // Sends a planned read straight from the file. False, with nothing
    // sent and the request still the caller's, when the file refuses the
    // range (*refused: the answer, a lock conflict's afpLockErr) or cannot
    // be sent this way (*refused afpNoErr: read it through a buffer).
    bool transmit_fork_reply(DSIRequest* request, afp_fork* fork, const fork_read_plan& plan, AFPResult* refused);
    // A data fork, while the session's packets are not recorded.
    bool may_transmit_fork(afp_fork* fork);
    // Whether the planned bytes are in memory now. A sequential reader's
    // next reads lie just after this one: the check takes in the next MiB
    // of the file too, and the reads inside what it found that follow soon
    // after are not checked again (a page reclaimed meanwhile costs the
    // shard one wait for the disk, nothing else).
    bool PlannedRangeInMemory(afp_fork* fork, const fork_read_plan& plan);

    afp_session& mSession;
    // The range of one fork's file last found in memory, and when.
    HANDLE mResidentFile = nullptr;
    UINT64 mResidentStart = 0;
    UINT64 mResidentEnd = 0;
    UINT64 mResidentCheckedAt = 0;
};
