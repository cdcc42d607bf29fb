// The documents the print queues write for the HTTP service, apart from
// any socket or lock: the print queue list ("/PrintQueueList.xml"), the
// printer list and a printer's information (print-configuration
// commands), the printer-not-found page, and the texts of a queue's
// Bonjour printer service. The queue list gathers each queue's facts under
// its lock and hands them here; the senders put the result on the
// connection.
//
// Texts a queue's definition gives (names, locations, product names) are
// escaped wherever they land in XML: '&', '<' and '>' never change a
// document's structure. Nothing here fails or logs.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

// What the documents say of one queue.
struct QueueDocumentFacts {
    WString mName;
    WString mLocation;
    WString mDescription;
    std::string mProduct;  // the PPD's product name, its bytes as read
    bool mPPDFileExists = false;
    bool mServerPPDOnly = false;
    bool mPublishable = false;
    bool mHasValidationCodes = false;
    // Direct Print: the output configuration's host (with an optional
    // ":port") and queue.
    bool mDirectPrint = false;
    WString mDirectPrintHost;
    WString mDirectPrintQueue;
};

// The standard LPR port: a Direct Print host without a port, and the
// port the printer list leaves unsaid.
constexpr WORD kStandardLPRPort = 515;

// The queue list document in UTF-8: every Direct Print queue with a host,
// and every other queue that is publishable and either has no validation
// codes or the clients support print accounting; in the given order.
std::string BuildPrintQueueListXML(const std::vector<QueueDocumentFacts>& queues, WORD lprPort,
                                   bool pebbletSupportsPrintAccounting);
// The printer list: the publishable queues that are not Direct Print,
// each with its PPD (or a hint when the file is missing) and, when the
// LPR port is not 515, the port.
std::string BuildPrinterListXML(const std::vector<QueueDocumentFacts>& queues, WORD lprPort);
// One printer's information.
std::string BuildPrinterInfo(const QueueDocumentFacts& queue);
// The whole response for a printer that is not there (no length line).
std::string PrinterNotFoundResponse(const std::string& serverHeaderLine);

// A Direct Print host split into the host and the port (515 when the
// text names none).
void SplitDirectPrintHost(const WString& host, WString* name, WString* port);

// The Bonjour printer texts: "(" + product + ")" (the first 128
// characters) when the PPD file exists, else empty; the product, or
// "Quorvant LPR printer"; and "Quorvant Printer at ADDRESS:PORT/NAME".
std::string GetBonjourProductText(const QueueDocumentFacts& queue);
std::string GetBonjourPrinterTypeText(const QueueDocumentFacts& queue);
std::string GetBonjourNoteText(const std::string& firstIPv4Address, WORD lprPort, const std::string& queueNameUTF8);
