// What a session's state and end are called: the status values the
// administrator and the counters see, and the reasons a session ends with
// their names for the log.
#pragma once

#include "platform/win_types.h"

// Session status values.
constexpr DWORD kSessionStatus_Active = 0;
constexpr DWORD kSessionStatus_Idle = 1;
constexpr DWORD kSessionStatus_Sleeping = 2;
constexpr DWORD kSessionStatus_WaitingForReconnect = 3;

// Disconnect reasons.
enum DisconnectReason : DWORD {
    eDisconnect_HardAbort = 1,
    eDisconnect_ClientShutdown = 2,
    eDisconnect_SleepInactivity = 3,
    eDisconnect_TickleTimeout = 4,
    eDisconnect_IdleUserTimeout = 5,
    eDisconnect_ServerShutdown = 6,
    eDisconnect_AdministrativeDisconnect = 7,
    eDisconnect_AdministrativeServerStop = 8,
    eDisconnect_DisconnectOldSession = 9,
    eDisconnect_GetSessionToken = 10,
    eDisconnect_ReconnectExpiration = 11,
    eDisconnect_DisconnectionProcessTimeout = 12,
    eDisconnect_ExceededIOBufferLimit = 13,
    // The connection did not log in within LoginTimeout.
    eDisconnect_LoginTimeout = 14,
};
const char* GetDisconnectReasonName(DWORD reason);
