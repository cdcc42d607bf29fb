// One connection of the embedded HTTP server, served on a thread of its
// own: one request read, parsed and dispatched to the print server's
// print-configuration commands, the discovery handlers or the static files,
// then the connection closed. A request that cannot be read or parsed gets
// no response. The session is in its server's list from construction to
// destruction, so that a stop can interrupt it.
#pragma once

#include "Service/discovery/EmbeddedHTTPServer/CHTTPRequest.h"
#include "Service/discovery/EmbeddedHTTPServer/CHTTPResponse.h"
#include "platform/socket.h"

#include <string>

class CEmbeddedHTTPServer;

class CHTTPSession {
public:
    // The most bytes read and dropped after the response, waiting for the
    // peer to close.
    static constexpr std::size_t kMaxDrainBytes = 65536;

    CHTTPSession(CEmbeddedHTTPServer& server, SOCKET s, const SOCKADDR_STORAGE& peer);
    // Leaves the server's list, then closes the socket.
    ~CHTTPSession();
    CHTTPSession(const CHTTPSession&) = delete;
    CHTTPSession& operator=(const CHTTPSession&) = delete;

    // The thread's procedure; deletes the session.
    static void HTTPSessionMain(CHTTPSession* session);
    // Answers the parsed request; false when it was not answered as asked.
    bool DispatchRequest();
    // Whether the file server and the print server are discovered (each
    // started and its discovery option on).
    static void GetDiscoveryOptions(bool* fileOption, bool* printOption);
    // Shuts the connection down both ways (a stop; the server's list lock
    // is held).
    void Interrupt();

    CEmbeddedHTTPServer& GetServer() { return mServer; }
    SOCKET GetSocket() const { return mSocket; }
    const SOCKADDR_STORAGE& GetPeerAddress() const { return mPeerAddress; }
    const std::string& GetPeerAddressText() const { return mPeerAddressText; }
    CHTTPRequest& GetRequest() { return mRequest; }
    CHTTPResponse& GetResponse() { return mResponse; }

private:
    void Serve();
    void DrainAndClose();

    CEmbeddedHTTPServer& mServer;
    std::string mPeerAddressText;
    SOCKET mSocket;
    SOCKADDR_STORAGE mPeerAddress;
    CHTTPRequest mRequest;
    CHTTPResponse mResponse;
};
