// One connection of the embedded HTTP server (see CHTTPSession.h).
#include "Service/discovery/EmbeddedHTTPServer/CHTTPSession.h"

#include "Common/log_entry_points.h"
#include "Service/discovery/EmbeddedHTTPServer/CEmbeddedHTTPServer.h"
#include "Service/discovery/EmbeddedHTTPServer/CRURIHandler.h"
#include "Service/discovery/EmbeddedHTTPServer/http_discovery_handlers.h"
#include "Service/discovery/EmbeddedHTTPServer/http_print_server.h"
#include "Service/discovery/EmbeddedHTTPServer/http_settings.h"
#include "Service/discovery/EmbeddedHTTPServer/http_tables.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/runtime/runtime_settings.h"

namespace {

// Bytes read per call while draining. With full pieces, 256 reads reach kMaxDrainBytes (256 * 256
// = 65536).
constexpr int kDrainPiece = 256;

}  // namespace

CHTTPSession::CHTTPSession(CEmbeddedHTTPServer& server, SOCKET s, const SOCKADDR_STORAGE& peer)
    : mServer(server), mPeerAddressText(SocketAddressToStringA(peer)), mSocket(s), mPeerAddress(peer) {
    // The address formatter's word for an unreadable address becomes an empty text, so users of
    // the peer text have just one value to test for.
    if (mPeerAddressText == "Unknown") {
        mPeerAddressText.clear();
    }
    // The response takes the root that is current now, so this connection stays with one folder
    // even if the server moves to another one.
    mResponse.SetDocumentRoot(server.GetDocumentRoot());
}

CHTTPSession::~CHTTPSession() {
    // The session leaves the list before its socket is closed. In the other order a stop could
    // still find the session and call Interrupt on a handle that is already closed.
    mServer.UnregisterSession(this);
    CloseSocket(mSocket);
}

// Only shuts down, never closes: the session's thread may be waiting on this socket, and the
// handle stays valid until the destructor runs. The shutdown ends such a wait, and the thread then
// leaves by its usual path.
void CHTTPSession::Interrupt() { ShutdownSocket(mSocket, SD_BOTH); }

// Owns the session from here on, so it must come from new, and whoever started the thread must not
// use the pointer afterwards. The catch keeps an exception from leaving the thread's procedure,
// and the delete is reached either way.
void CHTTPSession::HTTPSessionMain(CHTTPSession* session) {
    try {
        session->Serve();
    } catch (...) {
        // The connection ends here; the server and the process go on.
        QVLOG(HTTPSession, Error, "*** CAUGHT EXCEPTION in HTTPSessionMain\n");
    }
    delete session;
}

// Each step runs only when the one before it succeeded, and the first failure is logged. Every
// outcome then goes through the drain. An exception skips the drain, and the socket is closed by
// the destructor alone.
void CHTTPSession::Serve() {
    if (!mRequest.HaveRequest(mSocket)) {
        QVLOG(HTTPSession, Warn, "CHTTPSession::HTTPSessionMain - Failed to read from socket.\n");
    } else if (!mRequest.ParseRequest()) {
        QVLOG(HTTPSession, Warn, "CHTTPSession::HTTPSessionMain - Failed to parse HTTP Request.\n");
    } else if (!DispatchRequest()) {
        QVLOG(HTTPSession, Debug, "CHTTPSession::HTTPSessionMain - Failed to handle HTTP Request.\n");
    }
    DrainAndClose();
}

// The peer gets the end of the response before the close: sending stops,
// and what it still sends is read and dropped until it closes (at most
// kMaxDrainBytes, each wait bounded by the read time-out).
void CHTTPSession::DrainAndClose() {
    ShutdownSocket(mSocket, SD_SEND);
    char piece[kDrainPiece];
    std::size_t drained = 0;
    // The limit is tested before each read, so the last read may pass it by up to 255 bytes: at
    // 65535 drained, one more full piece gives 65791.
    while (drained < kMaxDrainBytes) {
        if (WaitSocketReadable(mSocket, gSocketReadTimeoutMs.load()) != 1) {
            break;
        }
        const int got = RecvSocket(mSocket, piece, sizeof piece, 0);
        // 0 means the peer has closed its side and a negative value is an error; neither leaves
        // anything to wait for. The socket itself is closed later, by the destructor.
        if (got <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(got);
    }
}

void CHTTPSession::GetDiscoveryOptions(bool* fileOption, bool* printOption) {
    *fileOption = Installed<AFPServerServices>::Get().GetFileServerState(nullptr) == kFileServerState_Running &&
                  GetHTTPFileOptionSetting();
    *printOption = Installed<HTTPPrintServer>::Get().IsPrintServerStarted() && GetHTTPPrintOptionSetting();
}

bool CHTTPSession::DispatchRequest() {
    // Print-configuration commands come first and get the raw request lines. They are therefore
    // answered even when both discovery options are off; false lets the normal routing go on.
    if (Installed<HTTPPrintServer>::Get().HandlePrintConfigCommand(mSocket, mPeerAddress, mRequest.GetLines())) {
        return true;
    }
    bool fileOption = false;
    bool printOption = false;
    // Read anew for each request, so a changed setting or a stopped service counts from the next
    // request on. One active option is enough to open the paths below, static files included.
    GetDiscoveryOptions(&fileOption, &printOption);
    if (!fileOption && !printOption) {
        mResponse.SendError(mSocket, 404, false);
        return false;
    }
    const std::string& path = mRequest.GetURI();
    if (path == kServerListPath) {
        return CServerListHandler(*this).ProcessRURI();
    }
    // With the print option off this path is not refused here; it falls through to the static
    // files like an unknown name.
    if (path == kPrintQueueListPath && printOption) {
        return CPrintQueueListHandler(*this).ProcessRURI();
    }
    if (path == kWidgetDownloadPath) {
        return CWidgetDownloadHandler(*this).ProcessRURI();
    }
    if (path == kMasterServerListPath) {
        return CMasterServerListHandler(*this).ProcessRURI();
    }
    if (path == kGetPPDPath) {
        return CGetPPDHandler(*this).ProcessRURI();
    }
    return CRURIHandler(*this).ProcessRURI();
}
