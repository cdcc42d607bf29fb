// Settings of the NT native layer read at each use (see NTNativeSettings.h).
#include "Service/catalog/NTNativeSettings.h"

#include <atomic>

namespace {
std::atomic<bool> sRetryOpeningReparsePoints{true};
std::atomic<bool> sSetEOFOnResize{false};
}  // namespace

bool GetRetryOpeningReparsePoints() { return sRetryOpeningReparsePoints.load(std::memory_order_relaxed); }
void SetRetryOpeningReparsePoints(bool on) { sRetryOpeningReparsePoints.store(on, std::memory_order_relaxed); }
bool GetSetEOFOnResize() { return sSetEOFOnResize.load(std::memory_order_relaxed); }
void SetSetEOFOnResize(bool on) { sSetEOFOnResize.store(on, std::memory_order_relaxed); }
