// How long a session lives: its shutdown state and the counts of the work
// outstanding for it.
//
// Six interlocked reference counts keep a session alive: its
// connection's receive chain and queued commands, and its sends (kept by
// the connection), and here fork I/O, server messages, forced closes and
// shutdown work items. The session is deleted by the thread that finds
// them all at zero after cleanup phase 1 has closed the socket; whoever
// drops a reference does so last and touches the session no more. Work
// that posts new references is refused once the deletion is decided
// (under the life lock), and sends once the socket is closed, so no work
// can reach a deleted session. Once the shutdown is hard (set under the
// same lock) no further shutdown is queued, so the counts can only fall.
#pragma once

#include "platform/win_types.h"

#include <atomic>
#include <functional>
#include <mutex>

// A shutdown request on its way: posted to a worker, then owned by the
// disconnect or phase 2 timer while one waits (afp_session_shutdown.cpp).
struct afp_shutdown_work_item;

enum eSessionRef : int {
    eSessionRef_FileIO,
    eSessionRef_SendMessage,
    eSessionRef_ForceClose,
    eSessionRef_Shutdown,
    eSessionRef_Kinds
};

class afp_session_life {
public:
    // A shutdown has begun; it is hard once the session no longer waits
    // for the client to answer the shutdown attention.
    std::atomic<bool> m_shutting_down{false};
    std::atomic<bool> m_shutting_down_hard{false};
    std::atomic<bool> m_shutting_down_initiated_gracefully{false};
    std::atomic<WORD> m_shutdown_attention_request_id{0};
    UINT64 mWaitingForCopiesAndSearchesAtShutdownTime = 0;
    DWORD mShutdownReason = 0;
    std::atomic<afp_shutdown_work_item*> mDisconnectItem{nullptr};
    afp_shutdown_work_item* mPhase2Item = nullptr;
    // Copies and catalog searches on threads of their own, which cleanup
    // phase 1 waits for before it closes the socket.
    std::atomic<LONG> m_outstanding_copy_files{0};
    std::atomic<DWORD> m_outstanding_cat_searches{0};

    // Takes a reference for work about to be posted: false once the
    // deletion is decided, or when `allow` (asked under the life lock)
    // answers false.
    bool TakeReference(eSessionRef kind, const std::function<bool()>& allow = {});
    // For work of a command, which the session outlives anyway.
    void AddReference(eSessionRef kind) { ++mCounts[kind]; }
    LONG DropReference(eSessionRef kind) { return --mCounts[kind]; }
    LONG Count(eSessionRef kind) const { return mCounts[kind].load(); }
    bool CountsZero() const;

    // Makes the shutdown hard (initiated gracefully when it had begun).
    void GoHard();
    // A session kept for a reconnect may be shut down again later.
    void ClearShutdown();
    // Decides the deletion when `allZero` (asked under the life lock)
    // answers true; false otherwise.
    bool DecideDeletion(const std::function<bool()>& allZero);
    // A session kept for a reconnect takes work again.
    void ReopenForWork();

private:
    std::mutex mLifeLock;
    bool mDeletionDecided = false;  // guarded by mLifeLock
    std::atomic<LONG> mCounts[eSessionRef_Kinds] = {};
};
