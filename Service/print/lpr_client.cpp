// The LPR client.
#include "Service/print/lpr_client.h"

LONG LPRDownloadJob(SpoolFile*, const WString&, const WString&, const WString&, const WString&, OutputProgressCallback,
                    void*, SocketCanceller&, WString* message) {
    *message = u"Printing to LPR queues is not available on this server yet.";
    return eOutputResult_Failed;
}
