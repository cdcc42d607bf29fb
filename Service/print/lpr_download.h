// The sending side of RFC 1179: one spooled job to a queue of a remote
// line printer daemon ("receive a printer job" with one control file and
// one data file, each acknowledged).
//
// The control file carries this host's name (H), the user (P), the title
// (J and N) and the data file to print (l, then U to unlink it). Control
// and data files are named "cfA"/"dfA", a three-digit job number and this
// host's name, unique per job of the process. Line values lose CR, LF and
// NUL and are cut to RFC 1179's lengths.
//
// A remote daemon that stops reading or answering is dropped once the
// transfer has made no progress for ServerPrintJobTimeout. Log lines go to
// the category LprDownload.
#pragma once

#include "platform/async_file.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <functional>
#include <string>

// The results of a transfer: 0 sent, 1 cancelled, 2 failed, 3 to 5
// refused by the remote daemon.
constexpr LONG kLprResult_Sent = 0;
constexpr LONG kLprResult_Cancelled = 1;
constexpr LONG kLprResult_Failed = 2;

// The longest host text (name or address, with its port).
constexpr std::size_t kMaxLprHostText = 255;

struct LprDownloadRequest {
    WString mHost;   // "name", "name:port", "[address]" or "[address]:port"
    WString mQueue;
    WString mTitle;
    WString mUser;
    // Asked between the steps with the percentage sent; false stops the
    // transfer (result 1).
    std::function<bool(BYTE percent)> mProgress;
    // The connected socket, so that another thread can cancel by closing
    // it (INVALID_SOCKET once the transfer is done); and whether it did.
    std::function<void(SOCKET)> mSetSocket;
    std::function<bool()> mWasCancelled;
};

// Host and port of a host text as the table of forms gives them.
void SplitLprHost(const std::string& text, std::string* host, std::string* port);

// The control file for a job, and the names of both files.
struct LprControlFile {
    std::string mControlName;  // cfA<nnn><host>
    std::string mDataName;     // dfA<nnn><host>
    std::string mText;
};
LprControlFile BuildLprControlFile(const std::string& thisHost, DWORD jobNumber, const std::string& user,
                                   const std::string& title);

// Sends the spool file; the message is set for every result.
LONG LPRDownloadSpoolFile(AsyncFile& spool, const LprDownloadRequest& request, WString* message);

// 1 gives 3, 2 gives 4, 3 gives 5; any other value 2 (logged).
LONG ConvertLPRError(BYTE acknowledgement);
