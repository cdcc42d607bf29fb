// Small server-wide AFP helpers: Windows errors to AFP result codes, the
// byte order of AFP UUIDs, a byte hash and a zero-wait signalled test.
#pragma once

#include "Service/foundation/services/afp_result_codes.h"
#include "platform/sync.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

// Converts a Windows error; anything without its own AFP code becomes
// afpMiscErr (logged, except for ERROR_NOT_ENOUGH_MEMORY).
void MapWin32ErrorToAFPError(DWORD win32Error, AFPResult* afpError);
AFPResult Win32ErrorToAFPError(DWORD win32Error);

// Swaps the leading 32-bit and two 16-bit fields of a 16-byte UUID between
// network and host order; source and destination may be the same buffer.
// Returns 16.
std::size_t UUIDNetworkToHost(std::uint8_t* destination, const std::uint8_t* source);
std::size_t UUIDHostToNetwork(std::uint8_t* destination, const std::uint8_t* source);

// h = h * 131 + byte (as a signed 8-bit value), 32-bit wrap-around.
std::uint32_t HashBytes(const void* bytes, std::size_t length);

// True when the event is set; never waits and never resets it.
bool IsSignalled(const Event& event);
