// A session's per-user performance counters, from the login on
// (afp_session_user_counters.cpp). The socket thread counts bytes in them
// while a login on a worker may publish a new instance, so the current one
// is published atomically and an instance, once published, lives as long
// as the session: one a later login replaces is kept (guarded by the
// session's m_handling_command_lock) until the session's end, when no
// receive or send can reach it any more.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

class PerformanceInstance;

class afp_session_user_counters {
public:
    afp_session_user_counters();
    ~afp_session_user_counters();
    afp_session_user_counters(const afp_session_user_counters&) = delete;
    afp_session_user_counters& operator=(const afp_session_user_counters&) = delete;

    // Publishes the instance a login made (null: nothing); called under
    // the session's m_handling_command_lock.
    void Adopt(std::unique_ptr<PerformanceInstance> instance);
    // The current instance (null before a login).
    PerformanceInstance* Current() const { return mPerformanceInstance.load(std::memory_order_acquire); }
    // The session's end: every instance goes.
    void Release();

private:
    std::atomic<PerformanceInstance*> mPerformanceInstance{nullptr};
    std::vector<std::unique_ptr<PerformanceInstance>> mPerformanceInstances;
};
