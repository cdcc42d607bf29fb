// Where the registry store stands, for readers that keep what they read.
#pragma once

#include "platform/win_types.h"

// Two equal stamps mean that no write to the store committed between
// them, in this process or another. Reading one makes no system call, so a
// value read from the store may be kept and used again for as long as the
// stamp taken before reading it is still the stamp. False (keep nothing)
// when the store cannot be opened or cannot tell.
struct RegistryChangeStamp {
    UINT64 mStore = 0;  // which store: each store opened gets a serial
    UINT64 mCount = 0;  // writes committed to it
    bool operator==(const RegistryChangeStamp&) const = default;
};
bool GetRegistryChangeStamp(RegistryChangeStamp* stamp);
