// The AFP file server as a whole, apart from any one session: its start-up
// and the accept thread, the start and stop an administrator asks for, the
// state the administrator sees, the listening ports and the service stop
// that ends every session (afp_file_server.cpp).
#pragma once

#include "platform/socket.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <vector>

// The file server's state codes as the administrator sees them.
constexpr signed char kFileServer_Error = -1;
constexpr signed char kFileServer_NotRunning = 0;
constexpr signed char kFileServer_Running = 1;

class afp_file_server {
public:
    // Start-up of the AFP server: thread slot, timers, the accept thread.
    static bool InitializeAFPServer();
    static void StartFileServer(bool refresh);
    static void StopFileServer(bool force);
    static bool IsFileServerStarted();
    static void SetFileServerState(signed char code, const char16_t* text);
    static signed char GetFileServerState(WString* text);
    static DWORD GetListeningPort();
    // The service stop of the AFP server.
    static void shutdown();
    // The ports the accept thread listens on now (tests, the demo).
    static std::vector<SOCKADDR_STORAGE> GetListeningAddresses();
    // Moves the configured AFP port on when another program has it.
    static void ProbeForFreeAFPPort();
    // The server icon and its mask (128 bytes each).
    static const BYTE* GetServerIcon();
};
