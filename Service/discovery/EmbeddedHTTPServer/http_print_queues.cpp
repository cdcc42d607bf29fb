// The queue list and printer descriptions of the running print queues.
#include "Service/discovery/EmbeddedHTTPServer/http_print_queues.h"

#include "Service/print/print_settings.h"
#include "Service/print/queue_documents.h"
#include "Service/print/vessik_queue.h"
#include "Service/print/vessik_session.h"
#include "Service/runtime/sockutil.h"
#include "platform/text.h"

namespace {

// The attachment's file name: the PPD's base name without its extension,
// with nothing that could end the header line or the quoted name.
std::string AttachmentName(const std::string& path) {
    // Both separators are accepted. The folder part goes first, so that a dot in a folder's name
    // is not taken for the extension.
    const std::size_t slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    // Only the last extension goes: "C:\ppd\Laser.4.ppd" gives "Laser.4". A base name of ".ppd"
    // gives an empty text.
    if (dot != std::string::npos) {
        base.resize(dot);
    }
    for (char& c : base) {
        // The cast matters where char is signed: without it the bytes of non-ASCII UTF-8
        // characters would be negative, count as below 0x20 and turn into '_'.
        if (c == '\r' || c == '\n' || c == '"' || static_cast<unsigned char>(c) < 0x20) {
            c = '_';
        }
    }
    return base;
}

}  // namespace

bool PrintQueuesHTTPServer::HandlePrintConfigCommand(SOCKET s, const SOCKADDR_STORAGE& peer,
                                                     const std::vector<std::string>& requestLines) {
    return vessik_session::HandlePrintConfigCommand(s, peer, requestLines);
}

// Same document builder and sender as the base class, but filled with the facts of the real queues
// in place of an empty list.
bool PrintQueuesHTTPServer::SendPrintQueueListXML(SOCKET s) {
    return SendQueueListResponse(s, BuildPrintQueueListXML(vessik_queue::GetAllQueueDocumentFacts(), GetIPPrintLPRPort(),
                                                           GetPebbletSupportsPrintAccounting()));
}

// Returns false only while nothing has been sent, which leaves the caller free to send its 404.
// Once the status line has been tried the result is true, even if sending then fails.
bool PrintQueuesHTTPServer::SendPPDFileByUTF8Name(SOCKET s, const std::string& queueName) {
    vessik_queue* queue = vessik_queue::FindQueueByUTF8Name(queueName);
    if (queue == nullptr) {
        return false;
    }
    std::string ppd;
    const bool read = queue->ReadPPDFile(&ppd);
    const std::string name = AttachmentName(queue->GetPPDPathUTF8());
    // The queue found above is held by a reference that must be given back exactly once. The
    // file's content and the name are copied before this, so the early return below needs no
    // release and the sending does not hold the queue.
    queue->Release();
    if (!read || ppd.empty()) {
        return false;
    }
    if (!send_string(s, "HTTP/1.1 200 OK\r\n") || !SendServerHeader(s)) {
        return true;  // the response has begun: the caller sends nothing more
    }
    // The length is that of the text already in memory, so it matches the body even if the file on
    // disk changes during sending.
    const std::string head = FormatA(
        "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=%s\r\n"
        "Content-Length: %lu\r\nConnection: close\r\n\r\n",
        name.c_str(), static_cast<unsigned long>(ppd.size()));
    // The body follows only a head that went out; after a failure the connection is of no more
    // use.
    if (send_string(s, head.c_str())) {
        send_data(s, ppd.data(), static_cast<int>(ppd.size()));
    }
    return true;
}
