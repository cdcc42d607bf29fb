// The back-off of password logins: repeated attempts for one user from one
// client address are spaced out exponentially, and so are attempts from one
// address beyond a generous number whatever names they try. An attempt that
// must wait is held back by its session (a timer, no thread waits), so a
// guesser is slowed without slowing anyone at another address: nobody can
// lock another user out. A success forgets the user's count at that address
// and takes one attempt back from the address's.
//
// One table per file server run: Reset at the server's start.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

namespace loginbackoff {

// Counts a password attempt and answers how long (milliseconds) it must be
// held back before it runs; 0: at once. A held attempt is logged (warn)
// with the session, user and address.
UINT64 Admit(DWORD sessionID, const WString& user, const WString& domain, const std::string& address);
// The attempt logged on.
void Succeeded(const WString& user, const WString& domain, const std::string& address);
// Forgets every count.
void Reset();

}  // namespace loginbackoff
