// The documents the print queues send for the print-configuration
// commands: the printer list, a printer's information and its PPD forks.
#include "Service/print/vessik_queue.h"

#include "Common/log_entry_points.h"
#include "Service/print/print_settings.h"
#include "Service/print/vessik_queue_list.h"
#include "Service/runtime/sockutil.h"
#include "platform/async_file.h"

namespace {

// The named stream of the PPD file from which SendPPDForks reads the resource fork.
constexpr const char* kResourceForkStream = "AFP_Resource";

// Sends the status line, the server header and then the remaining headers with the blank line that
// ends them. The caller must follow with exactly `length` bytes.
bool SendHead(SOCKET s, const char* contentType, std::size_t length) {
    if (!send_string(s, "HTTP/1.1 200 OK\r\n") || !SendServerHeader(s)) {
        return false;
    }
    const std::string head = FormatA("Connection: close\r\nContent-Type: %s\r\nContent-Length: %lu\r\n\r\n",
                                     contentType, static_cast<unsigned long>(length));
    return send_string(s, head.c_str());
}

// The body goes out by its size and not as a C string, because PPD forks can contain null bytes.
bool SendDocument(SOCKET s, const char* contentType, const std::string& body) {
    return SendHead(s, contentType, body.size()) && send_data(s, body.data(), static_cast<int>(body.size()));
}

// Puts the server header into a ready-made response, right after its status line. The 2 keeps the
// line break with the first part: a break found at offset 22 splits the page at 24.
bool SendPrinterNotFound(SOCKET s) {
    const std::string page = PrinterNotFoundResponse(std::string());
    const std::size_t afterStatus = page.find("\r\n") + 2;
    return send_string(s, page.substr(0, afterStatus).c_str()) && SendServerHeader(s) &&
           send_data(s, page.data() + afterStatus, static_cast<int>(page.size() - afterStatus));
}

}  // namespace

bool vessik_queue::SendPrinterListXML(SOCKET s) {
    return SendDocument(s, "text/xml", BuildPrinterListXML(GetAllQueueDocumentFacts(), GetIPPrintLPRPort()));
}

bool vessik_queue::SendPrinterInfo(SOCKET s) { return SendDocument(s, "text/xml", BuildPrinterInfo(GetDocumentFacts())); }

bool vessik_queue::SendPPDForks(SOCKET s) {
    // Under the PPD lock: a settings change cannot swap the PPD between
    // the lengths and the bytes.
    std::lock_guard<std::mutex> lock(mPPDLock);
    std::string data;
    std::string resource;
    DWORD error = 0;
    // An empty path or a failed open is not an error for the client: both forks are then sent with
    // a length of 0.
    std::unique_ptr<AsyncFile> file =
        mPPDPath.empty() ? nullptr
                         : AsyncFile::Open(Utf16ToUtf8(mPPDPath), kFileAccessRead, eFileDisposition_OpenExisting, &error);
    if (file) {
        char buffer[8192];
        for (;;) {
            DWORD got = 0;
            if (file->ReadAtFilePointer(buffer, sizeof buffer, &got) != ERROR_SUCCESS) {
                QVLOG(VessikQueue, Warn, "could not read the PPD file of queue '%s'\n", Utf16ToUtf8(mName).c_str());
                // Drops what was read so far, so that a partial PPD is not sent as a whole one.
                data.clear();
                break;
            }
            if (got == 0) {
                break;
            }
            data.append(buffer, got);
        }
        if (file->ReadStream(kResourceForkStream, &resource) != ERROR_SUCCESS) {
            resource.clear();
        }
    }
    // The lengths count raw bytes, so a reader can step over fork contents that happen to look
    // like a tag. Five bytes give "<PPDDataFork Length=5>".
    const std::string dataHead = FormatA("<PPDDataFork Length=%ld>", static_cast<long>(data.size()));
    const std::string resourceHead = FormatA("<PPDRsrcFork Length=%ld>", static_cast<long>(resource.size()));
    const std::string body =
        dataHead + data + "</PPDDataFork>" + resourceHead + resource + "</PPDRsrcFork>";
    return SendDocument(s, "application/octet-stream", body);
}

bool vessik_queue::SendPPDForksByName(SOCKET s, const std::string& name) {
    vessik_queue* queue = FindQueueByUTF8Name(name);
    if (queue == nullptr) {
        return SendPrinterNotFound(s);
    }
    // The reference from the search is held until sending ends, and is given back whether or not
    // it succeeded.
    const bool sent = queue->SendPPDForks(s);
    queue->Release();
    return sent;
}

bool vessik_queue::SendPrinterInfoByName(SOCKET s, const std::string& name) {
    vessik_queue* queue = FindQueueByUTF8Name(name);
    if (queue == nullptr) {
        return SendPrinterNotFound(s);
    }
    const bool sent = queue->SendPrinterInfo(s);
    queue->Release();
    return sent;
}
