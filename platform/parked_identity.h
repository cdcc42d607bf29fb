// Parking a thread's impersonation between the requests it serves.
//
// Each thread remembers the credentials it last gave the kernel
// (platform/token.h) and changes only what differs: a worker serving the
// same user again makes no system call, and setgroups runs only when the
// list of groups differs.
//
// A thread that serves one client's requests after another may park its
// impersonation instead of reverting: it acts as the service from then on
// (GetThreadToken is null) while the kernel still holds the user's file
// credentials, so that the next impersonation of the same user costs
// nothing. Whatever runs next on a parked thread either impersonates (which
// puts right what differs) or settles first: a parked user's credentials
// never serve another identity.
#pragma once

// Ends the impersonation as RevertToSelf does, leaving the kernel's file
// credentials for the next impersonation or SettleImpersonation.
void ParkImpersonation();
// True while the thread's impersonation is parked.
bool IsImpersonationParked();
// Returns a thread that impersonates no one (a parked one, or a new one
// that inherited its creator's credentials) to the service's credentials;
// no system call when it holds them already, and an impersonating thread is
// left as it is. False, with the last error set, when the kernel refused.
bool SettleImpersonation();
