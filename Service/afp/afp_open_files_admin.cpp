// The administrator's view of the sessions' open files: the open-file list
// (command 30), closing one fork of one session (31) and every fork of
// every session (32).
//
// Locks: the walks hold the session-list lock for the whole walk and only
// collect or post; nothing is written to the pipe under it.
#include "Service/afp/afp_open_files_admin.h"

#include "Common/StCriticalSection.h"
#include "Common/admin_pipe_values.h"
#include "Service/afp/afp_session.h"
#include "Service/afp/afp_session_internal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The client address travels as the raw block of the socket address.
constexpr std::size_t kAdminAddressBytes = 128;

// The upper half goes first, so 0x0000000100000002 travels as the 32-bit values 1 and 2.
// ReadU64FromHandle depends on that order.
bool WriteU64ToHandle(AdminPipe& pipe, UINT64 value) {
    return WriteBEUInt32ToHandle(pipe, static_cast<DWORD>(value >> 32)) &&
           WriteBEUInt32ToHandle(pipe, static_cast<DWORD>(value));
}

// On failure *value keeps what the caller put there, even if the upper half had already been taken
// from the pipe.
bool ReadU64FromHandle(AdminPipe& pipe, UINT64* value) {
    DWORD high = 0;
    DWORD low = 0;
    if (!ReadBEUInt32FromHandle(pipe, &high) || !ReadBEUInt32FromHandle(pipe, &low)) {
        return false;
    }
    *value = static_cast<UINT64>(high) << 32 | low;
    return true;
}

bool WriteNarrowStringToHandle(AdminPipe& pipe, const std::string& text) {
    // The length prefix has 16 bits, so a longer text is cut to fit: of 70000 bytes, 65535 are
    // announced and sent. Prefix and data must agree, or the reader would take leftover text for
    // the next field.
    const std::size_t length = std::min<std::size_t>(text.size(), 0xFFFF);
    return WriteBEUInt16ToHandle(pipe, static_cast<WORD>(length)) &&
           WriteBytesToHandle(pipe, text.data(), static_cast<DWORD>(length));
}

// One session's block of the open-file list, collected under the lock.
struct OpenFilesBlock {
    WString mUserName;
    BYTE mAddress[kAdminAddressBytes] = {};
    std::string mAddressText;
    UINT64 mStartTime = 0;
    std::vector<OpenForkRecord> mForks;
};

}  // namespace

bool afp_open_files_admin::WriteOpenFilesListToAdmin(AdminPipe& pipe) {
    // The blocks hold copies, so the sessions may change or end while the pipe is written. The
    // list is a snapshot, and a fork in it may be closed by the time it is read.
    std::vector<OpenFilesBlock> blocks;
    {
        SessionList& list = GetSessionList();
        ST_CRITICAL_SECTION(lock, &list.mLock);
        ForEachSession(list, [&blocks](afp_session* session) {
            OpenFilesBlock block;
            // A session without open forks gets no block at all, not an empty one.
            if (session->ListOpenForks(&block.mForks) == 0) {
                return;
            }
            block.mUserName = session->GetLogAndAdminUserName();
            // The smaller size bounds the copy on both sides, and bytes it doesn't reach stay zero
            // from the initializer.
            std::memcpy(block.mAddress, &session->GetClientAddress(),
                        std::min(sizeof block.mAddress, sizeof session->GetClientAddress()));
            block.mAddressText =
                session->GetClientAddressText().empty() ? std::string("<unknown>") : session->GetClientAddressText();
            block.mStartTime = session->Activity().StartTime();
            blocks.push_back(std::move(block));
        });
    }
    for (const OpenFilesBlock& block : blocks) {
        // A 0 announces another session block and 0xFFFFFFFF ends the list; the forks inside a
        // block are framed the same way. One session with two forks is sent as 0, session fields,
        // 0, fork, 0, fork, 0xFFFFFFFF, 0xFFFFFFFF.
        if (!WriteBEUInt32ToHandle(pipe, 0) || !WriteWStringToHandle(pipe, block.mUserName) ||
            !WriteBytesToHandle(pipe, block.mAddress, sizeof block.mAddress) ||
            !WriteNarrowStringToHandle(pipe, block.mAddressText) || !WriteU64ToHandle(pipe, block.mStartTime)) {
            return false;
        }
        for (const OpenForkRecord& fork : block.mForks) {
            if (!WriteBEUInt32ToHandle(pipe, 0) || !WriteBEUInt16ToHandle(pipe, fork.mSlot) ||
                !WriteWStringToHandle(pipe, fork.mPath) || !WriteUInt8ToHandle(pipe, fork.mResourceFork ? 1 : 0) ||
                !WriteBEUInt32ToHandle(pipe, static_cast<DWORD>(fork.mLockCount)) ||
                !WriteBEUInt16ToHandle(pipe, fork.mAccessMode)) {
                return false;
            }
        }
        if (!WriteBEUInt32ToHandle(pipe, 0xFFFFFFFF)) {
            return false;
        }
    }
    // With no blocks collected, this end mark is the whole list.
    return WriteBEUInt32ToHandle(pipe, 0xFFFFFFFF);
}

bool afp_open_files_admin::AdminCloseOpenFile(AdminPipe& pipe) {
    WString userName;
    SOCKADDR_STORAGE address{};
    BYTE block[kAdminAddressBytes] = {};
    UINT64 startTime = 0;
    WString path;
    WORD slot = 0;
    BYTE resourceOnly = 0;
    // The fields are read in the order they were sent, and all of them before the lock is taken,
    // so a slow or broken pipe holds up no session.
    if (!ReadWStringFromHandle(pipe, &userName) || !ReadBytesFromHandle(pipe, block, sizeof block) ||
        !ReadU64FromHandle(pipe, &startTime) || !ReadWStringFromHandle(pipe, &path) ||
        !ReadBEUInt16FromHandle(pipe, &slot) || !ReadUInt8FromHandle(pipe, &resourceOnly)) {
        return false;
    }
    std::memcpy(&address, block, std::min(sizeof address, sizeof block));
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    bool found = false;
    ForEachSession(list, [&](afp_session* session) {
        // All three values must match, since one user may have several sessions from the same
        // address. The callback can't stop the walk, so `found` makes it pass over the remaining
        // sessions once one has matched.
        if (found || session->GetLogAndAdminUserName() != userName || !session->IsSameClientAddress(address) ||
            session->Activity().StartTime() != startTime) {
            return;
        }
        found = true;
        // The close is only posted to the session, so the true returned below doesn't tell that
        // the fork was closed.
        session->post_force_close_file(path, slot, resourceOnly != 0);
    });
    return true;
}

// Nothing is read from the pipe for this command. Each session is posted its own close, whether or
// not it has forks open, and the result doesn't wait for them.
bool afp_open_files_admin::AdminCloseAllOpenFiles(AdminPipe& /*pipe*/) {
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    ForEachSession(list, [](afp_session* session) { session->post_force_close_all_files(); });
    return true;
}
