// The print server's network front end: one vessik_session per LPR or PAP
// connection, the LPR listener thread, the PAP monitors that watch the
// queues' AppleTalk listening sockets, and the start, stop and restart of
// the print services with the status text shown to administrators.
//
// Threads: the listener (accepts LPR connections on IPPrintLPRPort, on the
// service's addresses or the wildcard ones), one thread per session, one
// monitor thread per 64 AppleTalk listening sockets. Start, stop and
// restart take effect within about a second (the listener and the monitors
// poll with 1-second waits). Every thread stops an exception at its
// boundary: logged, the debug log saved, its connection closed; the
// process goes on.
//
// At most MaxLPRSessions LPR connections are served at once; at service
// stop the running sessions are shut down and waited for (bounded) before
// the queues go. Log lines go to the category VessikSession.
#pragma once

#include "Service/print/PPD_Parser.h"
#include "Service/print/print_components.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <cstdarg>
#include <string>
#include <vector>

// Print server states of the status text.
constexpr signed char kPrintStatus_Failed = -1;
constexpr signed char kPrintStatus_NotRunning = 0;
constexpr signed char kPrintStatus_Running = 1;

// The most listening sockets of the listener, and of one PAP monitor.
constexpr std::size_t kMaxLPRListeningSockets = 64;
constexpr std::size_t kPapSocketsPerMonitor = 64;

class vessik_session {
public:
    // Owns the socket, which the destructor closes; `peer` may be null.
    // Joins the session list and counts in the live sessions.
    vessik_session(SOCKET s, const SOCKADDR_STORAGE* peer);
    ~vessik_session();
    vessik_session(const vessik_session&) = delete;
    vessik_session& operator=(const vessik_session&) = delete;

    // ---- the print services ----
    static bool InitializePrintSessions();
    static void ShutdownPrintSessions();
    static void StartPrintServices();
    static void StopPrintServices();
    // Only while running (state 1): stop, then start.
    static void RestartPrintServices();
    static bool IsPrintServerStarted();
    static signed char GetPrintServerStatus(WString* text);
    static void SetPrintServerStatus(signed char state, const char16_t* format, ...);
    static WORD GetLPRPort();
    // The live sessions (LPR and PAP).
    static std::size_t GetSessionCount();

    // ---- PAP monitors ----
    // Hands an AppleTalk listening socket of the queue to a monitor; the
    // result is the monitor's index (the queue's refNum).
    static LONG RegisterPapSocket(SOCKET s, const std::string& queueUTF8Name);
    // Withdraws it; once this returns no monitor selects on it.
    static void UnregisterPapSocket(SOCKET s, LONG refNum);
    // Accepts on a ready listening socket of a monitor.
    static void AcceptConnection(SOCKET listening);

    // ---- sessions ----
    // A session with its own thread; null (the socket closed, logged) when
    // none can be made or the session limit is reached.
    static vessik_session* CreateLPRSession(SOCKET s, const SOCKADDR_STORAGE& peer);
    static vessik_session* CreatePAPSession(SOCKET s, const SOCKADDR_STORAGE& peer, const std::string& queueName,
                                            const std::string& ppdPath, bool requiresCodes);

    // Percent decoding of a queue name cut to 255 bytes: "%XY" becomes the
    // byte 0xXY; an invalid first digit counts as 3, an invalid second as
    // F; a "%" with fewer than two characters after it stays as it is.
    static void UnescapeName(std::string& name);

    // ---- the HTTP print-configuration commands (print_config_commands.cpp) ----
    // Answers the request when it is a GET of one of the commands ("/PRINTER_LIST",
    // "/PRINTER_CONFIG", "/PRINTER_INFO", "/VALIDATE_..."): true whatever
    // reply was sent; false, with nothing sent, for anything else. The
    // connection stays the caller's.
    static bool HandlePrintConfigCommand(SOCKET s, const SOCKADDR_STORAGE& peer, const std::vector<std::string>& request);
    static bool Send200Page(SOCKET s);
    static bool Send400Page(SOCKET s);
    static bool Send404Page(SOCKET s);
    // "(name)" with an optional final '/', the name percent-decoded.
    static bool ParseParenthesizedName(const std::string& text, std::string* name);

    // The receiving side of one LPR job (lpr_server.cpp).
    void run_lpr_thread();
    void SendAck();

    SOCKET GetSocket() const { return mSocket; }
    const SOCKADDR_STORAGE& GetPeerAddress() const { return mPeerAddress; }
    const char* GetPeerText() const { return mPeerText.c_str(); }
    // Shuts the connection down both ways (service stop): the session's
    // next read or write fails and its thread ends.
    void Abort();

private:
    void run_pap_thread();

    std::string mQueueName;
    std::string mPPDPath;
    BYTE mRequiresCodes = 0;
    BYTE mCodesChecked = 0;
    PPD_Parser mPPDParser;
    BYTE mPPDParsed = 0;
    SOCKET mSocket;
    SOCKADDR_STORAGE mPeerAddress{};
    std::string mPeerText;

    friend struct SessionThreads;
};

// The print sessions as print support starts and stops them.
class QVPrintSessions final : public PrintSessions {
public:
    bool InitializePrintSessions() override { return vessik_session::InitializePrintSessions(); }
    void ShutdownPrintSessions() override { vessik_session::ShutdownPrintSessions(); }
    void StartPrintServices() override { vessik_session::StartPrintServices(); }
    void RestartPrintServices() override { vessik_session::RestartPrintServices(); }
    DWORD GetPrintServerStatus(WString* text) override;
};
