// Names of the start-up states.
#include "Common/startup_state.h"

#include "Common/log_entry_points.h"

// Every result is a string literal, so the caller never frees it and may keep the pointer.
const char* GetStartupStateString(DWORD state) {
    switch (state) {
// Pastes the name into the enumerator and quotes it for the text, so a case and its string cannot
// drift apart: Continue gives eStartupState_Continue and "StartupState_Continue".
#define QVNT_STATE_NAME(name)     \
    case eStartupState_##name: \
        return "StartupState_" #name;
        QVNT_STATE_NAME(Uninitialized)
        QVNT_STATE_NAME(NoRawInterfaces)
        QVNT_STATE_NAME(BadParameter)
        QVNT_STATE_NAME(NormalInstall)
        QVNT_STATE_NAME(NormalInstallFailed)
        QVNT_STATE_NAME(NormalRemove)
        QVNT_STATE_NAME(NormalRemoveFailed)
        QVNT_STATE_NAME(CindralInstall)
        QVNT_STATE_NAME(CindralInstallFailed)
        QVNT_STATE_NAME(CindralRemove)
        QVNT_STATE_NAME(CindralRemoveFailed)
        QVNT_STATE_NAME(InvalidIPAddress)
        QVNT_STATE_NAME(FailedToFindOrCreateQVNTIDregistryKey)
        QVNT_STATE_NAME(ActivePassiveCindralServiceHasAllIPs)
        QVNT_STATE_NAME(ClusterServiceBeingStartedThroughServicesControlPanel)
        QVNT_STATE_NAME(Continue)
        QVNT_STATE_NAME(ShowInstallInfo)
        QVNT_STATE_NAME(ShowRemoveInfo)
#undef QVNT_STATE_NAME
    default:
        // Running (17) and Quitting (18) land here, as does 11, a number the enumeration leaves
        // out.
        QVLOG(CindralServices, Error,
              "!!!!  Cluster_API::GetStartupStateString() startup state 0x%08X not in string representation list, add "
              "me to the code  !!!!\n",
              state);
        // An empty string rather than null, so callers can print the result without a check.
        return "";
    }
}
