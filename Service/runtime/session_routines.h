// Routines of the thread pool that run clients' requests as their users.
//
// Such a routine puts the thread's identity right itself (it impersonates
// the client's user, or settles the thread, before it touches a file): on a
// thread that parked the last client's impersonation (platform/
// parked_identity.h) it runs as it is, so that the next request of the same
// user switches nothing. Every other task of the pool runs after the thread
// is back to the service's credentials.
#pragma once

#include "platform/overlapped.h"

#include <cstddef>

namespace session_routines {

constexpr std::size_t kMaxRoutines = 4;

// Registers `routine` (at most kMaxRoutines, before it is queued or bound).
void Register(LPOVERLAPPED_COMPLETION_ROUTINE routine);

// True when `routine` was registered.
bool IsRegistered(LPOVERLAPPED_COMPLETION_ROUTINE routine);

}  // namespace session_routines
