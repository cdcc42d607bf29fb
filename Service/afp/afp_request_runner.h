// How a session's complete requests run: where each runs (on the shard
// that received it, or on a blocking worker), the answers given on the
// shard, and the running of a request on a worker as the session's user.
// The connection asks where_request_runs once per request; commands of
// one session run one after another, under its command lock.
#pragma once

#include "Service/afp/dsi_connection.h"

class afp_session;
struct DSIRequest;

class afp_request_runner {
public:
    explicit afp_request_runner(afp_session& session) : mSession(session) {}
    afp_request_runner(const afp_request_runner&) = delete;
    afp_request_runner& operator=(const afp_request_runner&) = delete;

    // Where a complete request runs; a read's fields are parsed here, once.
    dsi_request_place where_request_runs(DSIRequest* request);
    // Answers a request on the connection's shard when the command lock is
    // free and, for a read, the range is in memory; false, nothing done,
    // otherwise.
    bool answer_on_shard(DSIRequest* request);
    // Runs a request on the calling worker, acting as the session's user.
    void process_command(DSIRequest* request);

private:
    // Before DSIOpenSession only DSIGetStatus, DSIOpenSession and
    // DSICloseSession are taken: true (the request freed, the connection
    // closing) for anything else.
    bool refused_before_open_session(DSIRequest* request);

    afp_session& mSession;
};
