// The stack size and creation flags that every thread of the server is
// started with. The settings reader sets them from ThreadStackSize; until
// then threads get the system default.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x10000;

std::size_t GetThreadStackSize();
DWORD GetThreadCreationFlags();
void SetThreadStartParameters(std::size_t stackSize, DWORD creationFlags);
