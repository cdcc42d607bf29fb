// Large DSIWrites taken from the socket by their command.
//
// A receive into the session's buffer and a write from it copy the data
// twice and hold a quantum of memory a request; with a large quantum the
// copies are most of a bulk write's cost. So a logged-in session's DSIWrite
// with much data still to come is handed on as soon as its command part is
// here, and its command takes the data from the socket into the file in
// one step (the platform's ReceiveIntoFile). The receive chain waits,
// holding its read reference, until the command worker is done with the
// data (finish_direct_write), because the next bytes of the stream are
// the next request's only after it.
//
// The command worker waits on the client meanwhile, so such writes are few
// at a time in the whole server (the rest take the buffered path), and
// one whose client falls silent for long ends its session.
#include "Service/afp/dsi_connection.h"

#include "Common/log_entry_points.h"
#include "Service/afp/afp_session.h"
#include "platform/completion_queue.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// Data below this goes through the session's buffer: at a quantum of
// 64 KiB the two copies cost less than the pipe's steps.
constexpr DWORD kDirectWriteLeast = 128 * 1024;
// How long the client may send nothing in the middle of a write's data.
constexpr DWORD kDirectWriteIdleMs = 30 * 1000;

std::atomic<int> sDirectWrites{0};

int MostDirectWrites() {
    static const int most = static_cast<int>(std::max(4u, 2 * std::thread::hardware_concurrency()));
    return most;
}

}  // namespace

bool dsi_connection::take_write_directly(DWORD inSocket) {
    if (inSocket < kDirectWriteLeast || !mSession.Writes().may_take_writes_from_socket()) {
        return false;
    }
    if (sDirectWrites.fetch_add(1) >= MostDirectWrites()) {
        sDirectWrites.fetch_sub(1);
        return false;
    }
    mDirectWriteLeft = inSocket;
    return true;
}

DWORD dsi_connection::receive_direct_write(HANDLE file, UINT64 offset, const BYTE* head, DWORD headLength,
                                           DWORD* written) {
    const DWORD count = mDirectWriteLeft;
    mDirectWriteLeft = 0;
    bool broken = false;
    const DWORD error = ReceiveIntoFile(current_socket(), file, offset, head, headLength, count, kDirectWriteIdleMs,
                                        written, &broken);
    if (broken) {
        direct_write_broke(error);
    }
    return error;
}

bool dsi_connection::receive_direct_write_into(BYTE* buffer) {
    const DWORD count = mDirectWriteLeft;
    mDirectWriteLeft = 0;
    const DWORD error = ReceiveSocketData(current_socket(), buffer, count, kDirectWriteIdleMs);
    if (error != ERROR_SUCCESS) {
        direct_write_broke(error);
        return false;
    }
    return true;
}

void dsi_connection::direct_write_broke(DWORD error) {
    QVLOG(AfpSession, Warn, "(0x%08lx) the data of a DSIWrite did not come whole (%lu): ending the session\n",
          static_cast<unsigned long>(mSession.GetSessionID()), static_cast<unsigned long>(error));
    mSession.post_shutdown_session(eDisconnect_ClientShutdown, false);
}

void dsi_connection::release_direct_write() {
    mDirectWriteLeft = 0;
    sDirectWrites.fetch_sub(1);
}

void dsi_connection::finish_direct_write() {
    if (mDirectWriteLeft > 0) {
        // Answered without its data (refused, or not a write at all).
        const DWORD count = mDirectWriteLeft;
        mDirectWriteLeft = 0;
        if (const DWORD error = DiscardSocketData(current_socket(), count, kDirectWriteIdleMs); error != ERROR_SUCCESS) {
            direct_write_broke(error);
        }
    }
    release_direct_write();
    // The chain's read reference keeps the session until it has gone on
    // (or ended, when the session is going).
    ResumeReadOnShard();
}
