// What the session's source files share and no one else needs: the
// process-wide session list, the clock, the address text, the walk over
// the session map.
//
// The session list is an intrusive list of every live session, guarded by
// its critical section; a walk holds the lock for the whole walk and only
// posts work to the sessions it visits, so none of them can be deleted
// during the walk.
#pragma once

#include "Common/byte_reader.h"
#include "Service/afp/afp_session.h"
#include "platform/sync.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

struct SessionList {
    SessionList() { InitializeCriticalSectionAndSpinCount(&mLock, 1000); }
    CRITICAL_SECTION mLock;
    afp_session* mHead = nullptr;  // guarded by mLock
    afp_session* mTail = nullptr;  // guarded by mLock
    std::size_t mLength = 0;       // guarded by mLock
};
SessionList& GetSessionList();

// Walks every session on the list under its lock.
struct AFPSessionInternals {
    static afp_session* Next(afp_session* session) { return session->mListNext; }
};
template <typename Visit>
void ForEachSession(SessionList& list, Visit visit) {
    for (afp_session* session = list.mHead; session != nullptr;) {
        afp_session* next = AFPSessionInternals::Next(session);
        visit(session);
        session = next;
    }
}

// Runs `work` on the session map (token ID to session) under its lock.
void WithSessionMapLocked(const std::function<void(std::multimap<std::string, afp_session*>&)>& work);

// Walks the session map under its lock.
void ForEachSessionInMap(const std::function<void(afp_session*)>& visit);

// The current system time as a FILETIME (100 ns since 1601), on the
// installed clock that the timing wheel follows too.
UINT64 NowFileTime();

// The numeric host text of an address ("192.0.2.1", "::1"); "Unknown" for
// a family other than IPv4 and IPv6.
std::string MakeAddressStringA(const SOCKADDR_STORAGE& address);

// The process-wide access-rights interval number.
void SetCurrentAccessRightsExpirationInterval(DWORD value);
DWORD AdvanceAccessRightsExpirationInterval();

// The change count of an open volume (`lastReported` while the volume
// cannot tell).
DWORD GetVolumeChangeCount(afp_volume* volume, DWORD lastReported);

// The server's global performance counters as the session code counts
// them: looked up once, then counted without the manager's lock (commands
// count on every request).
void AddToGlobalCounter(DWORD type, LONG amount);

// The request's bytes from the command byte on, bounded by its length:
// a handler reads its fields through this and never past the request.
bytes::Reader RequestReader(DSIRequest* request);

// Answers `request` with `reply` as its data (afp_read_replies::send_data_reply:
// a reply larger than the request record goes out from an I/O buffer).
void SendReply(afp_session* session, DSIRequest* request, const std::vector<BYTE>& reply, AFPResult result);

