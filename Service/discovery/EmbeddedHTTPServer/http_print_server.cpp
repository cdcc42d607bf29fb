// The print server as the HTTP server sees it, and the answers of a print
// server without queues or listeners (see http_print_server.h).
#include "Service/discovery/EmbeddedHTTPServer/http_print_server.h"

#include "Service/foundation/services/neighbour_services.h"
#include "Service/print/print_components.h"
#include "Service/print/print_settings.h"
#include "Service/print/queue_documents.h"
#include "Service/runtime/sockutil.h"
#include "platform/text.h"

// Answers the HTTP server's questions about printing without any queues of its own. State and port
// come from the print services and settings, the queue list is a valid document with no queues,
// and commands and printer descriptions are declined with false so that the caller goes on.
// PrintQueuesHTTPServer overrides these last three answers and shares SendQueueListResponse. The
// default object is created on first use and never deleted, so references to it stay valid during
// shutdown.
HTTPPrintServer& HTTPPrintServer::Default() {
    static HTTPPrintServer* sDefault = new HTTPPrintServer();  // lives until the process ends
    return *sDefault;
}

bool HTTPPrintServer::IsPrintServerStarted() {
    return Installed<PrintServices>::Get().GetPrintServerState(nullptr) == kPrintServerState_Running;
}

WORD HTTPPrintServer::GetLPRPort() { return GetIPPrintLPRPort(); }

// False sends the session on to its normal routing.
bool HTTPPrintServer::HandlePrintConfigCommand(SOCKET, const SOCKADDR_STORAGE&, const std::vector<std::string>&) {
    return false;
}

bool HTTPPrintServer::SendPrintQueueListXML(SOCKET s) {
    return SendQueueListResponse(s, BuildPrintQueueListXML({}, GetIPPrintLPRPort(), GetPebbletSupportsPrintAccounting()));
}

// False makes CGetPPDHandler answer 404.
bool HTTPPrintServer::SendPPDFileByUTF8Name(SOCKET, const std::string&) { return false; }

void HTTPPrintServer::RestartPrintServices() { Installed<PrintSessions>::Get().RestartPrintServices(); }

// Sends status line, server header, remaining headers and document in that order, stopping at the
// first failure. False can therefore mean that part of a response is already out, and no second
// response may follow it.
bool SendQueueListResponse(SOCKET s, const std::string& document) {
    if (!send_string(s, "HTTP/1.1 200 OK\r\n") || !SendServerHeader(s)) {
        return false;
    }
    const std::string head = FormatA("Connection: close\r\nContent-Type: text/xml\r\nContent-Length: %lu\r\n\r\n",
                                     static_cast<unsigned long>(document.size()));
    return send_string(s, head.c_str()) && send_data(s, document.data(), static_cast<int>(document.size()));
}
