// What a session has been doing: its status (active, idle, sleeping,
// waiting for reconnect), each counted in the server's performance
// counters, when it started, when it last did a command that counts as
// activity, and its last two commands.
#pragma once

#include "Service/afp/afp_session_status.h"
#include "platform/sync.h"
#include "platform/win_types.h"

#include <atomic>

class afp_session_activity {
public:
    explicit afp_session_activity(const DWORD& sessionID);
    ~afp_session_activity();
    afp_session_activity(const afp_session_activity&) = delete;
    afp_session_activity& operator=(const afp_session_activity&) = delete;

    void Start(UINT64 now);
    // An AFP command: the last two commands, and the idle clock restarted
    // when it counts as activity.
    void NoteCommand(BYTE command, UINT64 now, bool countsAsActivity);

    // Moves the session's count from the old status's counters to the new.
    void SetStatus(DWORD status);
    DWORD GetStatus() const { return mStatus.load(); }
    // The counters of the current status (false for an invalid status).
    bool GetStatusCounters(DWORD* current, DWORD* maximum) const;

    UINT64 StartTime() const { return m_session_start_time; }
    UINT64 IdleTime() const { return m_session_idle_time.load(); }
    BYTE LastCommand() const { return m_last_afp_command.load(); }
    BYTE PreviousCommand() const { return m_previous_afp_command.load(); }
    CRITICAL_SECTION* StatusLock() { return &mStatusUpdateLock; }

private:
    const DWORD& mSessionID;  // for log lines
    std::atomic<DWORD> mStatus{kSessionStatus_Active};
    CRITICAL_SECTION mStatusUpdateLock;  // guards changes of mStatus
    UINT64 m_session_start_time = 0;
    std::atomic<UINT64> m_session_idle_time{0};
    std::atomic<BYTE> m_last_afp_command{0};
    std::atomic<BYTE> m_previous_afp_command{0};
};
