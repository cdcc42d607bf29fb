/*
 * Pairs an atomic pointer for readers with a vector that owns each adopted instance until Release.
 */
#include "Service/afp/afp_session_user_counters.h"

#include "Service/foundation/Performance/PerformanceManager.h"

afp_session_user_counters::afp_session_user_counters() = default;

// Defined here because unique_ptr's deletion needs PerformanceInstance complete; the header only
// forward-declares it.
afp_session_user_counters::~afp_session_user_counters() = default;

void afp_session_user_counters::Adopt(std::unique_ptr<PerformanceInstance> instance) {
    if (!instance) {
        return;
    }
    mPerformanceInstance.store(instance.get(), std::memory_order_release);
    mPerformanceInstances.push_back(std::move(instance));
}

void afp_session_user_counters::Release() {
    // Cleared first, so Current() gives null before the instances are destroyed.
    mPerformanceInstance.store(nullptr);
    mPerformanceInstances.clear();
}
