// SIGUSR1: the operator's request for a dated copy of the debug log.
#include "platform/signals.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<bool> sLogCopyRequested{false};

void OnLogCopySignal(int) { sLogCopyRequested.store(true, std::memory_order_relaxed); }

}  // namespace

void InstallLogCopySignalHandler() {
    struct sigaction action {};
    action.sa_handler = &OnLogCopySignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

bool TakeLogCopyRequest() { return sLogCopyRequested.exchange(false, std::memory_order_relaxed); }

void RequestLogCopy() { sLogCopyRequested.store(true, std::memory_order_relaxed); }
