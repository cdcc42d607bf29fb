/*
 * Keeps a session's status, clocks and last two commands, and ties the status to the server-wide
 * performance counters. SetStatus calls GetStatusCounters before and after storing the new status,
 * so one count moves between two counter pairs. Its lock covers only status changes; commands are
 * noted without it.
 */
#include "Service/afp/afp_session_activity.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/Performance/PerformanceManager.h"

// Holds the ID by reference, so log lines show the owner's current value; that field must outlive
// this object.
afp_session_activity::afp_session_activity(const DWORD& sessionID) : mSessionID(sessionID) {
    InitializeCriticalSectionAndSpinCount(&mStatusUpdateLock, 1000);
}

afp_session_activity::~afp_session_activity() { DeleteCriticalSection(&mStatusUpdateLock); }

void afp_session_activity::Start(UINT64 now) {
    m_session_start_time = now;
    m_session_idle_time = now;
}

void afp_session_activity::NoteCommand(BYTE command, UINT64 now, bool countsAsActivity) {
    if (countsAsActivity) {
        m_session_idle_time = now;
    }
    // Shift first: with 5 as last, noting 7 leaves 5 and 7, whereas the reverse order would leave
    // 7 twice.
    m_previous_afp_command = m_last_afp_command.load();
    m_last_afp_command = command;
}

bool afp_session_activity::GetStatusCounters(DWORD* current, DWORD* maximum) const {
    switch (mStatus.load()) {
    case kSessionStatus_Active:
        *current = ePerfCounter_UsersActive;
        *maximum = ePerfCounter_MaxUsersActive;
        return true;
    case kSessionStatus_Idle:
        *current = ePerfCounter_UsersIdle;
        *maximum = ePerfCounter_MaxUsersIdle;
        return true;
    case kSessionStatus_Sleeping:
        *current = ePerfCounter_UsersSleeping;
        *maximum = ePerfCounter_MaxUsersSleeping;
        return true;
    case kSessionStatus_WaitingForReconnect:
        *current = ePerfCounter_UsersWaitingForReconnect;
        *maximum = ePerfCounter_MaxUsersWaitingForReconnect;
        return true;
    // The outputs stay unset here, so callers may use them only after true.
    default:
        QVLOG(AfpSession, Error, "( 0x%08lx) afp_session::GetStatusCounters - invalid status (%d)",
              static_cast<unsigned long>(mSessionID), static_cast<int>(mStatus.load()));
        return false;
    }
}

void afp_session_activity::SetStatus(DWORD status) {
    ST_CRITICAL_SECTION(lock, &mStatusUpdateLock);
    if (status == mStatus.load()) {
        return;
    }
    DWORD current = 0;
    DWORD maximum = 0;
    // Must precede the store, since the lookup reads mStatus; an invalid old status has no count
    // to remove.
    if (GetStatusCounters(&current, &maximum)) {
        AddToGlobalCounter(current, -1);
        AddToGlobalCounter(maximum, -1);
    }
    mStatus = status;
    if (GetStatusCounters(&current, &maximum)) {
        AddToGlobalCounter(current, 1);
        AddToGlobalCounter(maximum, 1);
    }
}

