// The file server's side of a volume's shut-down (afp_volume_sessions.h).
//
// Sessions are found on the session list, under its lock, by their own
// open-volume lists (the session-list lock comes before a session's locks,
// and holding it keeps every listed session alive while it is asked to
// end). A session closes its volumes as it is deleted, so the volume's own
// count of open sessions says when all have gone.
#include "Service/afp/afp_volume_sessions.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_session.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/volumes/afp_volume.h"
#include "platform/clock.h"

namespace {

// As long as a shut-down waits for the sessions to leave; sessions still
// there after it do not hold the shut-down up.
constexpr UINT64 kSessionsLeaveWaitMs = 120000;
constexpr DWORD kSessionsLeavePollMs = 50;

}  // namespace

void AFPVolumeSessions::DisconnectAllSessions(afp_volume& volume) {
    const auto volumeLog = static_cast<unsigned long>(volume.GetLogIdentity());
    DWORD asked = 0;
    {
        SessionList& list = GetSessionList();
        ST_CRITICAL_SECTION(lock, &list.mLock);
        ForEachSession(list, [&](afp_session* session) {
            if (session->HasVolumeOpen(&volume)) {
                session->post_shutdown_session(eDisconnect_AdministrativeDisconnect, false);
                ++asked;
            }
        });
    }
    QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::DisconnectAllSessions() asked %lu session(s) to end\n", volumeLog,
          static_cast<unsigned long>(asked));
    Clock& clock = Installed<Clock>::Get();
    const UINT64 deadline = clock.TickCount64() + kSessionsLeaveWaitMs;
    while (!volume.IsStopping() && volume.GetOpenSessionCount() != 0) {
        if (clock.TickCount64() >= deadline) {
            QVLOG(AfpVolume, Warn,
                  "(VOL%08lX) afp_volume::DisconnectAllSessions() %lu session(s) still have the volume open; going "
                  "on without them\n",
                  volumeLog, static_cast<unsigned long>(volume.GetOpenSessionCount()));
            return;
        }
        clock.Pause(kSessionsLeavePollMs);
    }
}
