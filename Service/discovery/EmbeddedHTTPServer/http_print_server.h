// What the HTTP server asks of the print server: whether it runs and on
// which LPR port, and the answers the print server writes whole on the
// connection itself: its print-configuration commands, the print queue list
// and a queue's printer description.
//
// The print server's implementation is installed the one way of
// platform/seam.h (StInstalled<HTTPPrintServer>, by the service's wiring and
// by tests). The default stands for the print server of this process while
// it has no queues: its state and LPR port are the print services', no
// print-configuration command is answered, the queue list holds no queue
// and no printer description exists.
#pragma once

#include "platform/seam.h"
#include "platform/socket.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

class HTTPPrintServer {
public:
    virtual ~HTTPPrintServer() = default;
    // What stands for the print server while none is installed.
    static HTTPPrintServer& Default();

    // True while the print services run.
    virtual bool IsPrintServerStarted();
    // The LPR port in use. Default: the IPPrintLPRPort setting.
    virtual WORD GetLPRPort();
    // Answers a print-configuration command on the socket; false (nothing
    // sent) when the request is none of its commands. Default: false.
    virtual bool HandlePrintConfigCommand(SOCKET s, const SOCKADDR_STORAGE& peer,
                                          const std::vector<std::string>& requestLines);
    // Writes the whole "/PrintQueueList.xml" response. Default: the list
    // without queues.
    virtual bool SendPrintQueueListXML(SOCKET s);
    // Writes the whole "/GetPPD" response for the queue of that UTF-8 name:
    // false, with nothing sent, when there is no such queue or its printer
    // description is missing or empty. Default: false.
    virtual bool SendPPDFileByUTF8Name(SOCKET s, const std::string& queueName);
    // Stops and starts the print services when they run (the HTTP port
    // moved). Default: the print sessions' restart.
    virtual void RestartPrintServices();
};

// The response of a queue list document (UTF-8 body): status 200, the
// "Server:" line, "Connection: close", "Content-Type: text/xml" and the
// length, then the document. False when a send failed.
bool SendQueueListResponse(SOCKET s, const std::string& document);
