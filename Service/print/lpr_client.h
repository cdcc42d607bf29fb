// The LPR client: sends a spooled job to a queue of a remote LPR server
// for the "Send to LPR Print Queue" output method.
#pragma once

#include "Service/print/vessik_output.h"

// Sends `spool` to `queue` on `host` (a name or address, with an optional
// ":port") under `title` and `user`. The transfer registers its socket
// with `canceller`; a cancel or a false progress answer gives 1 with
// kCancelledByUserMessage. 0 done, 2 to 5 failed with the message set.
LONG LPRDownloadJob(SpoolFile* spool, const WString& host, const WString& queue, const WString& title,
                    const WString& user, OutputProgressCallback callback, void* argument, SocketCanceller& canceller,
                    WString* message);
