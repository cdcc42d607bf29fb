// The LPR client of the "Send to LPR Print Queue" output method: the
// RFC 1179 exchange of lpr_download.h, cancelled through the job's
// canceller and asking the queue's progress callback.
#include "Service/print/lpr_client.h"

#include "Service/print/lpr_download.h"
#include "Service/print/tempfile.h"

LONG LPRDownloadJob(SpoolFile* spool, const WString& host, const WString& queue, const WString& title,
                    const WString& user, OutputProgressCallback callback, void* argument, SocketCanceller& canceller,
                    WString* message) {
    if (spool == nullptr) {
        *message = u"An error occurred with the temporary file: the job has no spool file.";
        return eOutputResult_Failed;
    }
    LprDownloadRequest request;
    request.mHost = host;
    request.mQueue = queue;
    request.mTitle = title;
    request.mUser = user;
    request.mProgress = [&](BYTE percent) { return callback == nullptr || callback(argument, percent); };
    request.mSetSocket = [&](SOCKET s) {
        if (s == INVALID_SOCKET) {
            canceller.ClearSocket();
        } else {
            canceller.SetSocket(s);
        }
    };
    request.mWasCancelled = [&] { return canceller.IsCancelled(); };
    return LPRDownloadSpoolFile(spool->File(), request, message);
}
