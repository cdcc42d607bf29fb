// The file user the calling thread last gave the kernel (token.cpp), so
// that code asking which user it acts as needs no system call for it.
#pragma once

#include "platform/win_types.h"

// The thread's file user, when this thread set it and nothing has moved it
// aside since; false otherwise (ask the kernel).
bool KnownFileUid(DWORD* uid);

// Brackets a stretch in which the thread's file identity is switched
// without the token layer (StServiceFileIdentity): the applied one is not
// in force until it ends. Stretches may nest.
void BeginFileIdsAside();
void EndFileIdsAside();
