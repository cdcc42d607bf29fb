// The platform version record and the host's code pages.
#include "Service/foundation/base/host_facts.h"

#include "Common/CindralRegistryUtility.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace {
// Holds one process-wide version record behind a mutex and reads code pages from the registry on
// each call. Readers get a copy made under the lock, so they never see a half-written record, and
// the version tests work on such a copy.
std::mutex sVersionMutex;
HostOSVersion sVersion;  // guarded by sVersionMutex

// A decimal code page number; 0 when the text is not one.
DWORD ParseCodePage(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // The whole text must be consumed: "1252" gives 1252, "1252x" gives 0.
    return end != nullptr && *end == '\0' && value <= 0xFFFFFFFFul ? static_cast<DWORD>(value) : 0;
}

bool ReadCodePageValue(const char* name, std::string* text) {
    HKEY key = GetNLSCodePageKey();
    return key != nullptr && GetRegistryREG_SZ(key, name, text);
}
}  // namespace

HostOSVersion GetHostOSVersion() {
    std::lock_guard<std::mutex> lock(sVersionMutex);
    return sVersion;
}

void SetHostOSVersion(const HostOSVersion& version) {
    std::lock_guard<std::mutex> lock(sVersionMutex);
    sVersion = version;
}

void ResetHostOSVersion() { SetHostOSVersion(HostOSVersion{}); }

bool IsWindowsNT4() { return GetHostOSVersion().mMajor == 4; }

bool IsWindowsVistaOrLater() { return GetHostOSVersion().mMajor > 5; }

// Both outputs are cleared first, so the early return leaves zeros.
bool ReadNlsCodePages(DWORD* oemCodePage, DWORD* macCodePage) {
    *oemCodePage = 0;
    *macCodePage = 0;
    std::string oem;
    if (!ReadCodePageValue("OEMCP", &oem)) {
        return false;
    }
    *oemCodePage = ParseCodePage(oem);
    std::string mac;
    // A missing value here does not fail the call.
    if (ReadCodePageValue("MACCP", &mac)) {
        *macCodePage = ParseCodePage(mac);
    }
    return true;
}
