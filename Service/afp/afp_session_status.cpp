/*
 * Turns a disconnect reason code into fixed English text for the log, by one switch over the
 * DisconnectReason values.
 */
#include "Service/afp/afp_session_status.h"

// The parameter is a plain DWORD, so values outside the enum can arrive: 0 or 15 gives
// "Undefined", never null. The results are string literals, which callers must not free. A new
// reason needs its own case here.
const char* GetDisconnectReasonName(DWORD reason) {
    switch (reason) {
    case eDisconnect_HardAbort: return "Hard abort";
    case eDisconnect_ClientShutdown: return "Client shutdown";
    case eDisconnect_SleepInactivity: return "Sleep inactivity";
    case eDisconnect_TickleTimeout: return "DSITickle timeout";
    case eDisconnect_IdleUserTimeout: return "Idle user timeout";
    case eDisconnect_ServerShutdown: return "Server shutdown";
    case eDisconnect_AdministrativeDisconnect: return "Administrative disconnect";
    case eDisconnect_AdministrativeServerStop: return "Administrative server stop";
    case eDisconnect_DisconnectOldSession: return "Disconnect Old Session";
    case eDisconnect_GetSessionToken: return "Get Session Token";
    case eDisconnect_ReconnectExpiration: return "Reconnect Expiration";
    case eDisconnect_DisconnectionProcessTimeout: return "Disconnection process timeout";
    case eDisconnect_ExceededIOBufferLimit: return "Exceeded I/O Buffer limit";
    case eDisconnect_LoginTimeout: return "No login in time";
    default: return "Undefined";
    }
}
