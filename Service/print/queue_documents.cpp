// The print queues' documents for the HTTP service (see queue_documents.h).
#include "Service/print/queue_documents.h"

#include "Service/runtime/XMLWriter.h"

namespace {

// Counts bytes of mProduct, since substr cuts a std::string. The parentheses GetBonjourProductText
// adds come on top, so its text can reach 130 bytes.
constexpr std::size_t kBonjourProductLength = 128;

// A PPD's product name as text: each byte one character, as PPD files
// are written in ISO Latin 1.
WString WidenBytes(const std::string& bytes) {
    WString wide;
    wide.reserve(bytes.size());
    for (const char c : bytes) {
        // Going through unsigned char matters: where plain char is signed, the byte 0xE9 would
        // otherwise be sign-extended to 0xFFE9 instead of becoming U+00E9.
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

// Works byte by byte and still leaves UTF-8 sequences whole, because the three bytes it replaces
// never occur inside a multi-byte character. Quotes pass unchanged, so the result suits element
// content, not attribute values. Call it once per text: a second pass would turn the "&" of
// "&amp;" into another "&amp;".
std::string EscapeXML(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped.push_back(c); break;
        }
    }
    return escaped;
}

// For a Direct Print queue the host alone decides; mPublishable and the validation codes are not
// looked at. Any other queue must be publishable, and one with codes also needs clients that
// support print accounting.
bool IsListed(const QueueDocumentFacts& queue, bool pebbletSupportsPrintAccounting) {
    if (queue.mDirectPrint) {
        return !queue.mDirectPrintHost.empty();
    }
    return queue.mPublishable && (pebbletSupportsPrintAccounting || !queue.mHasValidationCodes);
}

std::string PPDLine(const QueueDocumentFacts& queue) {
    const char* tag = queue.mPPDFileExists ? "ppd" : "ppdhint";
    return std::string("<") + tag + ">" + EscapeXML(queue.mProduct) + "</" + tag + ">";
}

std::string ServerPPDOnlyLine(const QueueDocumentFacts& queue) {
    return std::string("<serverppdonly>") + (queue.mServerPPDOnly ? "1" : "0") + "</serverppdonly>";
}

}  // namespace

void SplitDirectPrintHost(const WString& host, WString* name, WString* port) {
    const std::size_t colon = host.rfind(u':');
    if (colon != WString::npos && colon + 1 < host.size()) {
        *name = host.substr(0, colon);
        *port = host.substr(colon + 1);
        return;
    }
    *name = host;
    *port = Utf8ToUtf16(std::to_string(kStandardLPRPort));
}

std::string BuildPrintQueueListXML(const std::vector<QueueDocumentFacts>& queues, WORD lprPort,
                                   bool pebbletSupportsPrintAccounting) {
    XMLWriter writer(u"1.0", u"UTF-8");
    writer.OpenElement(u"queue_list");
    writer.TextElement(u"queueListVersion", u"1.0");
    writer.TextElement(u"minimumClientVersion", u"2.0.0");
    for (const QueueDocumentFacts& queue : queues) {
        // The test comes before the queue element is opened, so a skipped queue leaves no element
        // to close.
        if (!IsListed(queue, pebbletSupportsPrintAccounting)) {
            continue;
        }
        writer.OpenElement(u"queue");
        writer.TextElement(u"name", queue.mName);
        writer.TextElement(u"location", queue.mLocation);
        if (!queue.mDescription.empty()) {
            writer.TextElement(u"description", queue.mDescription);
        }
        writer.TextElement(u"ppd", WidenBytes(queue.mProduct));
        writer.TextElement(u"serverppdonly", queue.mServerPPDOnly ? u"1" : u"0");
        // A Direct Print queue gives clients the destination's own host, queue and port with
        // spooljobs 0. The others give this server's LPR port with spooljobs 1 and no destination.
        if (queue.mDirectPrint) {
            WString host;
            WString port;
            SplitDirectPrintHost(queue.mDirectPrintHost, &host, &port);
            writer.TextElement(u"spooljobs", u"0");
            writer.TextElement(u"destinationIP", host);
            writer.TextElement(u"destinationqueue", queue.mDirectPrintQueue);
            writer.TextElement(u"LPRPort", port);
        } else {
            writer.TextElement(u"spooljobs", u"1");
            writer.TextElement(u"LPRPort", Utf8ToUtf16(std::to_string(lprPort)));
        }
        writer.CloseElement(u"queue");
    }
    writer.CloseElement(u"queue_list");
    std::string document;
    writer.GetUTF8Text(&document);
    return document;
}

// Puts the document together as plain text, without XMLWriter, so each text from a queue has to
// pass through EscapeXML here or in PPDLine. With no matching queue the result is just the opening
// and closing lines. Validation codes play no part in the choice, unlike in
// BuildPrintQueueListXML.
std::string BuildPrinterListXML(const std::vector<QueueDocumentFacts>& queues, WORD lprPort) {
    std::string document = "<xml>\r\n";
    for (const QueueDocumentFacts& queue : queues) {
        if (!queue.mPublishable || queue.mDirectPrint) {
            continue;
        }
        document += "<printer><name>" + EscapeXML(Utf16ToUtf8(queue.mName)) + "</name>" + PPDLine(queue) +
                    ServerPPDOnlyLine(queue);
        if (lprPort != kStandardLPRPort) {
            document += "<port>" + std::to_string(lprPort) + "</port>";
        }
        document += "</printer>\r\n";
    }
    return document + "</xml>\r\n\r\n";
}

// Uses the same two elements as a printer list entry, but with serverppdonly first and each on its
// own line.
std::string BuildPrinterInfo(const QueueDocumentFacts& queue) {
    return ServerPPDOnlyLine(queue) + "\r\n" + PPDLine(queue) + "\r\n";
}

// The header line is inserted as it stands between the status line and "Connection: close", so it
// must bring its own "\r\n" or be empty; otherwise the two headers would run together.
std::string PrinterNotFoundResponse(const std::string& serverHeaderLine) {
    return "HTTP/1.1 404 Resource Not Found\r\n" + serverHeaderLine +
           "Connection: close\r\nContent-Type: text/html\r\n\r\n"
           "<HTML>\r\n<HEAD><TITLE>404 Printer Not Found</TITLE></HEAD>\r\n"
           "<BODY><H1>Printer Not Found</H1>The requested printer is not available on this server.</BODY>\r\n"
           "</HTML>\r\n";
}

// substr takes a count beyond the end, so a short product name is kept whole. An empty product
// whose PPD file exists gives "()", not an empty text.
std::string GetBonjourProductText(const QueueDocumentFacts& queue) {
    return queue.mPPDFileExists ? "(" + queue.mProduct.substr(0, kBonjourProductLength) + ")" : std::string();
}

std::string GetBonjourPrinterTypeText(const QueueDocumentFacts& queue) {
    return queue.mPPDFileExists ? queue.mProduct.substr(0, kBonjourProductLength) : std::string("Quorvant LPR printer");
}

std::string GetBonjourNoteText(const std::string& firstIPv4Address, WORD lprPort, const std::string& queueNameUTF8) {
    return "Quorvant Printer at " + firstIPv4Address + ":" + std::to_string(lprPort) + "/" + queueNameUTF8;
}
