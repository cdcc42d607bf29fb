// The process's descriptor limit as the server's admission of connections
// sees it.
#pragma once

#include "platform/socket.h"
#include "platform/win_types.h"

// How many descriptors the process may still open above this socket's: a
// new descriptor takes the lowest free number, so few left above a socket
// just accepted means the process is close to its limit. kNoDescriptorLimit
// when there is no limit (or it cannot be read).
constexpr DWORD kNoDescriptorLimit = 0xFFFFFFFF;
DWORD DescriptorsLeftAbove(SOCKET s);
// How many descriptors the process may still open: its limit less those
// open now (counted by the kernel; a listing of them on kernels before
// 6.2). kNoDescriptorLimit as above.
DWORD DescriptorsLeft();
