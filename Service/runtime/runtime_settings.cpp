// Defaults of the runtime's settings and hooks.
#include "Service/runtime/runtime_settings.h"

std::atomic<DWORD> gThreadPoolDefaultStackSize{0};
std::atomic<DWORD> gThreadPoolInitialNumberThreads{50};
std::atomic<DWORD> gThreadPoolMaxNumberThreads{500};
std::atomic<DWORD> gPrintThreadPoolDefaultStackSize{0};
std::atomic<DWORD> gPrintThreadPoolInitialNumberThreads{4};
std::atomic<DWORD> gPrintThreadPoolMaxNumberThreads{16};
std::atomic<DWORD> gServerThreadPoolAdjustmentFrequency{0};

std::atomic<bool> gIPv6Enabled{false};
std::atomic<DWORD> gIPv6Strict{20};

std::atomic<DWORD> gSocketReadTimeoutMs{300000};
std::atomic<DWORD> gSocketMaxLineLength{65536};
std::atomic<DWORD> gSocketMaxHeaderLines{256};

void RuntimeHooks::PublishFileThreadPoolStatistics(DWORD, DWORD, DWORD, DWORD) {}
DWORD RuntimeHooks::GetSleepingUsers() { return 0; }
void RuntimeHooks::AddBytesPrinted(UINT64) {}
void RuntimeHooks::ClearAfpSessionForThread(const char*, LONG) {}
void RuntimeHooks::GetProgramFileVersion(char* buffer, std::size_t size) {
    if (size > 0) {
        buffer[0] = '\0';
    }
}
bool RuntimeHooks::ReadReceiveToFileMappingSize(DWORD*) { return false; }

RuntimeHooks& RuntimeHooks::Default() {
    static auto* sDefault = new RuntimeHooks();  // lives until the process ends
    return *sDefault;
}

void ResetRuntimeSettingsToDefaults() {
    gThreadPoolDefaultStackSize = 0;
    gThreadPoolInitialNumberThreads = 50;
    gThreadPoolMaxNumberThreads = 500;
    gPrintThreadPoolDefaultStackSize = 0;
    gPrintThreadPoolInitialNumberThreads = 4;
    gPrintThreadPoolMaxNumberThreads = 16;
    gServerThreadPoolAdjustmentFrequency = 0;
    gIPv6Enabled = false;
    gIPv6Strict = 20;
    gSocketReadTimeoutMs = 300000;
    gSocketMaxLineLength = 65536;
    gSocketMaxHeaderLines = 256;
}
