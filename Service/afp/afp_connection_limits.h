// Admission of a new AFP connection, before a session is made for it: at
// most MaxConnectionsPerAddress open connections from one client address,
// and a reserve of descriptors kept for the listener, logging and the
// server's own files. A refused connection is closed at once; the refusals
// are logged at most once a minute, so that a flood does not flood the log.
#pragma once

#include "platform/descriptor_limit.h"
#include "platform/socket.h"
#include "platform/win_types.h"

#include <cstddef>

// Descriptors the server keeps free for itself, whatever its clients do.
constexpr DWORD kDescriptorReserve = 128;
// Forks are refused (afpTooManyFilesOpen) this close to the limit, so that
// however many forks the sessions hold, a new connection still finds its
// reserve above them and its login the descriptors it needs.
constexpr DWORD kForkDescriptorReserve = 2 * kDescriptorReserve;

enum ConnectionAdmission {
    eAdmission_Admitted,
    eAdmission_AddressFull,
    eAdmission_NoDescriptors,
};

// Counts an admitted connection against its address.
ConnectionAdmission AdmitConnection(SOCKET s, const SOCKADDR_STORAGE& peer);
// An admitted connection from `peer` has closed (an address never counted
// is ignored).
void ConnectionClosed(const SOCKADDR_STORAGE& peer);
// Open admitted connections from `peer`'s address.
std::size_t CountConnectionsFrom(const SOCKADDR_STORAGE& peer);
