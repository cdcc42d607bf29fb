// The system's print spooler: a raw document for one of its print queues
// (a destination of the CUPS server that libcups picks: CUPS_SERVER,
// client.conf, else the local one).
//
// The document is sent as a job in the raw format, whose requesting user
// is the given user and whose name is the given title; the spooler then
// prints it. Errors carry the spooler's own status text.
#pragma once

#include "platform/socket.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

// Where the document's bytes come from, chunk by chunk.
class RawDocumentSource {
public:
    virtual ~RawDocumentSource() = default;
    // Fills up to `capacity` bytes; 0 at the end. False on a read error
    // (the source keeps its own message).
    virtual bool Read(char* buffer, DWORD capacity, DWORD* length) = 0;
    // Asked between chunks and every second while the spooler does not
    // take data: false stops the document (the spooler's job is
    // cancelled).
    virtual bool KeepGoing() = 0;
    // The connection the document travels on, INVALID_SOCKET once it is
    // closed: another thread may shut it down to end a transfer that a
    // stalled spooler holds in a send.
    virtual void Connected(SOCKET connection) = 0;
};

enum SpoolerStep {
    eSpoolerStep_OpenPrinter,     // the destination is unknown or unreachable
    eSpoolerStep_CreateJob,       // the spooler refused the job
    eSpoolerStep_StartDocument,   // ... or its document
    eSpoolerStep_ReadSource,      // the source failed
    eSpoolerStep_WriteDocument,   // sending a chunk failed
    eSpoolerStep_FinishDocument,  // the spooler did not accept the whole document
    eSpoolerStep_Stopped,         // KeepGoing answered false
    eSpoolerStep_Done,
};

struct SpoolerOutcome {
    SpoolerStep mStep = eSpoolerStep_OpenPrinter;
    std::string mStatusText;  // the spooler's text for a failed step
    int mJobId = 0;           // the spooler's job, once created
};

// Sends the whole document; mStep is eSpoolerStep_Done only when the
// spooler accepted every byte of it.
SpoolerOutcome PrintRawDocument(const std::string& printer, const std::string& title, const std::string& user,
                                RawDocumentSource& source);

// One print queue the spooler shares with the network: its name, the
// printer it prints to (for CUPS the destination itself) and its remark.
struct SharedPrinter {
    std::string mShareName;
    std::string mPrinterName;
    std::string mRemark;
};

// The spooler's shared print queues (CUPS destinations whose
// printer-is-shared is true; the remark is printer-info), in the
// spooler's order. False with the spooler's text when it cannot be asked.
bool EnumerateSharedPrinters(std::vector<SharedPrinter>* printers, std::string* why);
