// The service's start-up states: what the process entry decides from the
// command line and the host, and where the server body is (running,
// quitting). Every subsystem may ask the service object for the state.
#pragma once

#include "platform/win_types.h"

enum StartupState : DWORD {
    eStartupState_Uninitialized = 0,
    eStartupState_NoRawInterfaces = 1,
    eStartupState_BadParameter = 2,
    eStartupState_NormalInstall = 3,
    eStartupState_NormalInstallFailed = 4,
    eStartupState_NormalRemove = 5,
    eStartupState_NormalRemoveFailed = 6,
    eStartupState_CindralInstall = 7,
    eStartupState_CindralInstallFailed = 8,
    eStartupState_CindralRemove = 9,
    eStartupState_CindralRemoveFailed = 10,
    eStartupState_InvalidIPAddress = 12,
    eStartupState_FailedToFindOrCreateQVNTIDregistryKey = 13,
    eStartupState_ActivePassiveCindralServiceHasAllIPs = 14,
    eStartupState_ClusterServiceBeingStartedThroughServicesControlPanel = 15,
    eStartupState_Continue = 16,
    eStartupState_Running = 17,
    eStartupState_Quitting = 18,
    eStartupState_ShowInstallInfo = 19,
    eStartupState_ShowRemoveInfo = 20,
};

// "StartupState_" and the state's name; Running and Quitting have none:
// for them and unknown values an ERROR line and "".
const char* GetStartupStateString(DWORD state);
