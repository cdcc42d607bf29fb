// The print server as the HTTP server sees it once its queues run: the
// print queue list holds the real queues, and "/GetPPD" sends a queue's
// printer description, and the print-configuration commands are
// answered. The service's wiring installs one for the run.
#pragma once

#include "Service/discovery/EmbeddedHTTPServer/http_print_server.h"

class PrintQueuesHTTPServer final : public HTTPPrintServer {
public:
    bool HandlePrintConfigCommand(SOCKET s, const SOCKADDR_STORAGE& peer,
                                  const std::vector<std::string>& requestLines) override;
    bool SendPrintQueueListXML(SOCKET s) override;
    bool SendPPDFileByUTF8Name(SOCKET s, const std::string& queueName) override;
};
