// The host facts: version record and texts, server signature, account
// domain SID.
#include "Service/host/host_os.h"

#include "Common/ServiceQVNService.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/host_facts.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/host/service_entry.h"
#include "platform/last_error.h"
#include "platform/net_interfaces.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Collects facts about the host and keeps them in one shared record: the system version, a 16-byte
// server signature and the account domain SID. The version is queried on first need and published
// through SetHostOSVersion, from where the version checks read it back. The signature stays all
// zeros until InitializeServerSignature has built it, so that call must precede
// GetServerSignature. The SID is looked up on the first request and that answer, even an empty
// one, is kept.
struct HostFacts {
    std::mutex mMutex;
    bool mLoaded = false;
    bool mLogged = false;
    OperatingSystemFacts mFacts;
    DWORD mError = 0;
    HostOSVersion mVersion;
    bool mSignatureBuilt = false;
    BYTE mSignature[16] = {};
    bool mDomainSIDRead = false;
    std::vector<BYTE> mDomainSID;
};

// Allocated once and never deleted, so the record and its mutex remain usable while the process is
// exiting.
HostFacts& Facts() {
    static HostFacts* sFacts = new HostFacts();
    return *sFacts;
}

}  // namespace

// The error is written only on failure, so a caller's initial 0 survives a success.
bool OperatingSystemQuery::Query(OperatingSystemFacts* facts, DWORD* error) {
    if (GetOperatingSystemFacts(facts)) {
        return true;
    }
    *error = GetLastError();
    return false;
}

OperatingSystemQuery& OperatingSystemQuery::Default() {
    static auto* sDefault = new OperatingSystemQuery();  // lives until the process ends
    return *sDefault;
}

// Clears the flags so that the next use asks again. mVersion can keep its old value, because the
// next LoadOSVersion overwrites it before it is read.
void ResetHostFactsForTesting() {
    HostFacts& facts = Facts();
    std::lock_guard<std::mutex> lock(facts.mMutex);
    facts.mLoaded = false;
    facts.mLogged = false;
    facts.mError = 0;
    facts.mFacts = OperatingSystemFacts{};
    facts.mSignatureBuilt = false;
    std::memset(facts.mSignature, 0, sizeof facts.mSignature);
    facts.mDomainSIDRead = false;
    facts.mDomainSID.clear();
    ResetHostOSVersion();
}

// Does two jobs that may fall in different calls: one query, and one log line once the debug log
// is up. A call made before that loads the facts but leaves mLogged false, so a later call writes
// the line. mLoaded is set ahead of the query, so a failed one is not repeated.
void LoadOSVersion() {
    HostFacts& facts = Facts();
    std::unique_lock<std::mutex> lock(facts.mMutex);
    if (!facts.mLoaded) {
        facts.mLoaded = true;
        HostOSVersion version;
        if (Installed<OperatingSystemQuery>::Get().Query(&facts.mFacts, &facts.mError)) {
            // A successful query yields 6.1 whatever the kernel's release, so IsWindows2000OrLater
            // and IsWindows2003OrLater answer true.
            version.mMajor = 6;
            version.mMinor = 1;
            version.mServicePack = 0;
            version.mIsServer = true;
        } else {
            // Major version 0 marks the failed query: the texts below test for it, and the
            // IsWindows checks all answer false.
            version.mMajor = 0;
            version.mMinor = 0;
            version.mServicePack = 0;
        }
        facts.mVersion = version;
        SetHostOSVersion(version);
    }
    if (!facts.mLogged && sbDebugLogInitialized.load()) {
        facts.mLogged = true;
        // Copies are taken so that the lock can be dropped before logging. The mutex is not
        // recursive, and logging code that came back here would deadlock.
        const DWORD error = facts.mError;
        const HostOSVersion version = facts.mVersion;
        const OperatingSystemFacts os = facts.mFacts;
        lock.unlock();
        if (version.mMajor == 0) {
            QVLOG(AfpUtil, Warn, "Couldn't obtain the OS version (%d)\n", static_cast<int>(error));
        } else {
            // The version the server's checks compare is a level of
            // facilities, not the kernel's: say both, so that nobody takes
            // one for the other.
            QVLOG(AfpUtil, Info,
                  "Operating system: %s %s (%s%s%s); the server uses every facility it knows (system level "
                  "%d.%d)\n",
                  os.mSystemName.c_str(), os.mRelease.c_str(), os.mMachine.c_str(),
                  os.mDistribution.empty() ? "" : ", ", os.mDistribution.c_str(), static_cast<int>(version.mMajor),
                  static_cast<int>(version.mMinor));
        }
    }
}

// Loads first, then reads the published version rather than the record. A version put in place
// later with SetHostOSVersion is therefore honoured, as no further load overwrites it.
bool IsWindowsNT4SP3OrLater() {
    LoadOSVersion();
    const HostOSVersion v = GetHostOSVersion();
    return v.mMajor == 4 && v.mServicePack > 2;
}

bool IsWindows2000() {
    LoadOSVersion();
    const HostOSVersion v = GetHostOSVersion();
    return v.mMajor == 5 && v.mMinor == 0;
}

bool IsWindows2000OrLater() {
    LoadOSVersion();
    return GetHostOSVersion().mMajor > 4;
}

// 5.1 fails, 5.2 and 6.0 pass.
bool IsWindows2003OrLater() {
    LoadOSVersion();
    const HostOSVersion v = GetHostOSVersion();
    return v.mMajor > 5 || (v.mMajor == 5 && v.mMinor > 1);
}

// 0 when the query succeeded.
DWORD GetOSVersionError() {
    LoadOSVersion();
    HostFacts& facts = Facts();
    std::lock_guard<std::mutex> lock(facts.mMutex);
    return facts.mError;
}

// LoadOSVersion takes the same mutex, so it must run before the lock here. System "Linux", release
// "6.1", no distribution and machine "x86_64" give "OS Version: Linux 6.1 x86_64 64-bit" in a
// 64-bit process; the bit count is the process's pointer size, not the machine's.
std::string GetWindowsVersionString() {
    LoadOSVersion();
    HostFacts& facts = Facts();
    std::lock_guard<std::mutex> lock(facts.mMutex);
    if (facts.mVersion.mMajor == 0) {
        return FormatA("Unknown Windows version (%d)", static_cast<int>(facts.mError));
    }
    const OperatingSystemFacts& os = facts.mFacts;
    std::string text = "OS Version: " + os.mSystemName + " " + os.mRelease;
    if (!os.mDistribution.empty()) {
        text += " (" + os.mDistribution + ")";
    }
    text += " " + os.mMachine + FormatA(" %d-bit", static_cast<int>(sizeof(void*) * 8));
    return text;
}

void LogWindowsVersionString() { QVLOG(AfpUtil, Info, "%s\n", GetWindowsVersionString().c_str()); }

std::string GetServerTypeString() {
    std::string text = GetWindowsVersionString() + " (Quorvant " + GetProgramFileVersion() + ")";
    if (text.size() > 255) {
        // Logged before the cut, so the warning shows the whole text and its real size.
        QVLOG(AfpUtil, Warn, "Server type is more than 255 bytes: '%s' (%d bytes)\n", text.c_str(),
              static_cast<int>(text.size()));
        text.resize(255);
    }
    return text;
}

WString GetProgramFileVersionW() {
    std::string version = GetProgramFileVersion();
    if (version.size() > 255) {
        version.resize(255);
    }
    WString wide;
    for (const char c : version) {
        // Widened through unsigned char: byte 0xE9 becomes 0x00E9, where a signed char would give
        // 0xFFE9.
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

bool IsWow64() { return false; }

WORD GetWindowsBitness() { return IsWow64() ? 64 : static_cast<WORD>(sizeof(void*) * 8); }

// Multiplies by 5 and adds each byte, wrapping at 32 bits: "AB" gives 65 * 5 + 66 = 391, an empty
// name 0. Bytes from 0x80 up count as negative (0xE9 adds -23) on every platform, whatever the
// sign of plain char. The result is part of the server signature, so another formula would change
// the signature.
DWORD HashServiceName(const std::string& name) {
    DWORD h = 0;
    for (const char c : name) {
        h = h * 5 + static_cast<DWORD>(static_cast<LONG>(static_cast<signed char>(c)));
    }
    return h;
}

// Fills the signature from three sources: the adapter's hardware address from byte 0, an IP
// address in bytes 8 to 11, the service name's hash in bytes 12 to 15. The mutex is not held while
// the adapter and the service are asked; the finished array is copied in under it, so readers see
// either zeros or a complete signature. Once built, later calls change nothing.
void InitializeServerSignature() {
    HostFacts& facts = Facts();
    {
        std::lock_guard<std::mutex> lock(facts.mMutex);
        if (facts.mSignatureBuilt) {
            return;
        }
    }
    BYTE signature[16] = {};
    DWORD length = 0;
    GetFirstAdapterHardwareAddress(signature, &length);  // zeros when there is none

    bool haveAddress = false;
    if (gServiceQVNService != nullptr && gServiceQVNService->GetCindralInfo() != nullptr) {
        std::vector<DWORD> ipv4;
        gServiceQVNService->GetServiceIPAddresses(&ipv4);
        if (!ipv4.empty()) {
            const DWORD address = ipv4.front();  // host order: bytes in network order
            // Highest byte first: 0x0A0B0C0D is stored as 0A 0B 0C 0D.
            signature[8] = static_cast<BYTE>(address >> 24);
            signature[9] = static_cast<BYTE>(address >> 16);
            signature[10] = static_cast<BYTE>(address >> 8);
            signature[11] = static_cast<BYTE>(address);
            haveAddress = true;
        } else {
            std::vector<SocketAddressIPv6> ipv6;
            gServiceQVNService->GetServiceIPv6Addresses(&ipv6);
            if (!ipv6.empty()) {
                // Used only when there is no IPv4 address; just the first 4 of the 16 bytes fit.
                std::memcpy(signature + 8, ipv6.front().mAddress, 4);
                haveAddress = true;
            }
        }
    }
    if (!haveAddress) {
        QVLOG(AfpUtil, Warn, "Can not get any valid local address to initialize server signature.\n");
        // Without an address the slot gets a fixed filler, so the hardware address and the name
        // hash alone tell such servers apart.
        std::memset(signature + 8, 0x01, 4);
    }
    const DWORD hash = HashServiceName(gServiceQVNService != nullptr ? gServiceQVNService->GetServiceName() : "");
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, unlike the address: hash 391 (0x187) is stored as 87 01 00 00.
        signature[12 + i] = static_cast<BYTE>(hash >> (8 * i));
    }
    std::lock_guard<std::mutex> lock(facts.mMutex);
    std::memcpy(facts.mSignature, signature, sizeof signature);
    facts.mSignatureBuilt = true;
}

// The caller's buffer must hold 16 bytes; the array parameter is only a pointer and checks
// nothing.
void GetServerSignature(BYTE signature[16]) {
    HostFacts& facts = Facts();
    std::lock_guard<std::mutex> lock(facts.mMutex);
    std::memcpy(signature, facts.mSignature, 16);
}

const std::vector<BYTE>& GetServerDomainSID() {
    HostFacts& facts = Facts();
    if (facts.mDomainSIDRead) {
        return facts.mDomainSID;
    }
    // Set before the lookup, so a failure is remembered too and later calls return the empty
    // vector without asking again.
    facts.mDomainSIDRead = true;
    std::vector<BYTE> sid;
    WString name;
    if (!Installed<SecurityServices>::Get().GetAccountDomain(&sid, &name)) {
        return facts.mDomainSID;
    }
    QVLOG(AfpUtil, Debug, "Domain Information:\n");
    QVLOG(AfpUtil, Debug, "\tname: '%s'\n", Utf16ToUtf8(name).c_str());
    QVLOG(AfpUtil, Debug, "\tSID: %s\n", Installed<SecurityServices>::Get().GetSIDDisplayString(sid).c_str());
    QVLOG(AfpUtil, Debug, "\tgetting server name from domain: ");
    QVLOG(AfpUtil, Debug, "length = %d\n", static_cast<int>(name.size()));
    QVLOG(AfpUtil, Debug, "\tgetting domain SID\n");
    if (!sid.empty()) {
        facts.mDomainSID = sid;
        QVLOG(AfpUtil, Debug, "\tcopying domain SID\n");
    }
    QVLOG(AfpUtil, Debug, "\tfreeing WNet buffer\n");
    return facts.mDomainSID;
}

// Also true before the stop event exists; the flag is tested first so that the event is not
// consulted until it has been created.
bool IsServiceStopping() {
    return !gServiceStopEventCreated.load() || gServiceStopEvent.IsSet();
}

// However often and from however many threads it is called, the line is logged once per process.
void UnloadFromMemory() {
    static std::once_flag sOnce;
    std::call_once(sOnce, []() {
        QVLOG(AfpVolume, Info,
              "UnloadFromMemory(): the working set is the kernel's to manage on this host; nothing is trimmed.\n");
    });
}
