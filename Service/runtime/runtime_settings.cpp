// Defaults of the runtime's settings and hooks.
#include "Service/runtime/runtime_settings.h"

#include "Common/setting_defaults.h"

namespace {

// Defines the process-wide settings with their defaults and the answers RuntimeHooks gives when no
// subsystem has installed its own. Each variable is set from the same constant in two places, at
// its definition and in ResetRuntimeSettingsToDefaults, so a new setting needs both lines. The
// variables are atomics that other threads may read at any time; the reset stores them one by one,
// so a reader running meanwhile can see old and new values mixed.
constexpr DWORD kDefaultServerThreadPoolAdjustmentFrequency = 0;
// Five minutes for one wait; sockutil.cpp starts the count again before the next receive.
constexpr DWORD kDefaultSocketReadTimeoutMs = 300000;
constexpr DWORD kDefaultSocketMaxLineLength = 65536;
constexpr DWORD kDefaultSocketMaxHeaderLines = 256;

}  // namespace

std::atomic<DWORD> gThreadPoolDefaultStackSize{kDefaultThreadPoolDefaultStackSize};
std::atomic<DWORD> gThreadPoolInitialNumberThreads{kDefaultThreadPoolInitialNumberThreads};
std::atomic<DWORD> gThreadPoolMaxNumberThreads{kDefaultThreadPoolMaxNumberThreads};
std::atomic<DWORD> gPrintThreadPoolDefaultStackSize{kDefaultPrintThreadPoolDefaultStackSize};
std::atomic<DWORD> gPrintThreadPoolInitialNumberThreads{kDefaultPrintThreadPoolInitialNumberThreads};
std::atomic<DWORD> gPrintThreadPoolMaxNumberThreads{kDefaultPrintThreadPoolMaxNumberThreads};
std::atomic<DWORD> gServerThreadPoolAdjustmentFrequency{kDefaultServerThreadPoolAdjustmentFrequency};

std::atomic<bool> gIPv6Enabled{kDefaultIPv6Enabled != 0};
std::atomic<DWORD> gIPv6Strict{kDefaultIPv6Strict};

std::atomic<DWORD> gSocketReadTimeoutMs{kDefaultSocketReadTimeoutMs};
std::atomic<DWORD> gSocketMaxLineLength{kDefaultSocketMaxLineLength};
std::atomic<DWORD> gSocketMaxHeaderLines{kDefaultSocketMaxHeaderLines};

void RuntimeHooks::PublishFileThreadPoolStatistics(DWORD, DWORD, DWORD, DWORD) {}
DWORD RuntimeHooks::GetSleepingUsers() { return 0; }
void RuntimeHooks::AddBytesPrinted(UINT64) {}
void RuntimeHooks::ClearAfpSessionForThread(const char*, LONG) {}
void RuntimeHooks::GetProgramFileVersion(char* buffer, std::size_t size) {
    // A size of 0 leaves no room even for the terminator, so nothing is written.
    if (size > 0) {
        buffer[0] = '\0';
    }
}
// Leaves the value untouched; on false GetReceiveToFileMappingSize falls back to 65536.
bool RuntimeHooks::ReadReceiveToFileMappingSize(DWORD*) { return false; }

RuntimeHooks& RuntimeHooks::Default() {
    // Initialised once even when threads race here, and not deleted, so a thread still running at
    // exit keeps a valid object.
    static auto* sDefault = new RuntimeHooks();  // lives until the process ends
    return *sDefault;
}

void ResetRuntimeSettingsToDefaults() {
    gThreadPoolDefaultStackSize = kDefaultThreadPoolDefaultStackSize;
    gThreadPoolInitialNumberThreads = kDefaultThreadPoolInitialNumberThreads;
    gThreadPoolMaxNumberThreads = kDefaultThreadPoolMaxNumberThreads;
    gPrintThreadPoolDefaultStackSize = kDefaultPrintThreadPoolDefaultStackSize;
    gPrintThreadPoolInitialNumberThreads = kDefaultPrintThreadPoolInitialNumberThreads;
    gPrintThreadPoolMaxNumberThreads = kDefaultPrintThreadPoolMaxNumberThreads;
    gServerThreadPoolAdjustmentFrequency = kDefaultServerThreadPoolAdjustmentFrequency;
    gIPv6Enabled = kDefaultIPv6Enabled != 0;
    gIPv6Strict = kDefaultIPv6Strict;
    gSocketReadTimeoutMs = kDefaultSocketReadTimeoutMs;
    gSocketMaxLineLength = kDefaultSocketMaxLineLength;
    gSocketMaxHeaderLines = kDefaultSocketMaxHeaderLines;
}
