// The file user the calling thread last gave the kernel (token.cpp), so
// that code asking which user it acts as needs no system call for it.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <vector>

// The thread's file user, when this thread set it and nothing has moved it
// aside since; false otherwise (ask the kernel).
bool KnownFileUid(DWORD* uid);

// The thread's whole file identity as the kernel checks it (user, group,
// supplementary groups), on the same terms as KnownFileUid. `groups` stays
// valid until the thread's identity next changes.
bool KnownFileIdentity(DWORD* uid, DWORD* gid, const std::vector<DWORD>** groups);

// A number that changes whenever the thread's identity may have (the token
// it impersonates, or what it gave the kernel), so that what was worked out
// for one identity is never handed to another.
std::uint64_t ThreadIdentityEpoch();

// Brackets a stretch in which the thread's file identity is switched
// without the token layer (StServiceFileIdentity): the applied one is not
// in force until it ends. Stretches may nest.
void BeginFileIdsAside();
void EndFileIdsAside();
