/*
 * Settles the race between posting work for a session and deleting it. TakeReference and
 * DecideDeletion share one lock, so a reference is either counted before the zero check or refused
 * after it; ReopenForWork lifts the refusal.
 */
#include "Service/afp/afp_session_life.h"

bool afp_session_life::TakeReference(eSessionRef kind, const std::function<bool()>& allow) {
    std::lock_guard<std::mutex> lock(mLifeLock);
    // `allow` runs with mLifeLock held, so it must not call a method that takes that lock.
    if (mDeletionDecided || (allow && !allow())) {
        return false;
    }
    ++mCounts[kind];
    return true;
}

bool afp_session_life::CountsZero() const {
    for (const std::atomic<LONG>& count : mCounts) {
        if (count.load() > 0) {
            return false;
        }
    }
    return true;
}

void afp_session_life::GoHard() {
    std::lock_guard<std::mutex> lock(mLifeLock);
    // Read before the next line sets the flag, or every hard shutdown would look gracefully begun.
    m_shutting_down_initiated_gracefully = m_shutting_down.load();
    m_shutting_down = true;
    m_shutting_down_hard = true;
}

void afp_session_life::ClearShutdown() {
    std::lock_guard<std::mutex> lock(mLifeLock);
    m_shutting_down = false;
    m_shutting_down_hard = false;
    m_shutting_down_initiated_gracefully = false;
}

bool afp_session_life::DecideDeletion(const std::function<bool()>& allZero) {
    std::lock_guard<std::mutex> lock(mLifeLock);
    if (!allZero()) {
        return false;
    }
    mDeletionDecided = true;
    return true;
}

void afp_session_life::ReopenForWork() {
    std::lock_guard<std::mutex> lock(mLifeLock);
    mDeletionDecided = false;
}
