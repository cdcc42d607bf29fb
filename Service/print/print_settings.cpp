// The print settings' copies, their getters and setters, and the readers
// and writers of the PrintRefreshable key.
#include "Service/print/print_settings.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/print/print_components.h"
#include "platform/last_error.h"
#include "platform/registry.h"

#include <cstring>
#include <mutex>
#include <vector>

// Holds the print settings in memory as atomics and keeps their stored values in the
// PrintRefreshable registry key. Plain getters load the atomic, and setters write to the registry
// only when the value changes. The path and SLP text settings have no copy here and are read from
// the registry at each call. The SLP and Rendezvous flags go through InheritedFlag, which takes
// over the file server's setting when no value is stored. All writes pass through
// WritePrintSetting, which does nothing without a service object.
PrintSettings gPrintSettings;

namespace {

// Bonjour updates of the print server.
constexpr DWORD kBonjourUpdate_PrintServerOn = 2;
constexpr DWORD kBonjourUpdate_PrintServerOff = 3;

// The capacities count bytes, not characters: 2046 bytes hold 1023 UTF-16 units. A longer value
// fails to read and is not cut short.
constexpr DWORD kTemporaryFilesPathBytes = 2046;
constexpr DWORD kSLPTextBytes = 256;
constexpr DWORD kAccountingLogPathBytes = 1024;

// The open PrintRefreshable key, or null (also without a service object).
HKEY OpenPrintRefreshableKey() {
    return gServiceQVNService == nullptr ? nullptr : GetPrintRefreshableRegistryKey(gServiceQVNService->GetServiceName());
}

// A value's bytes as stored, when present and at most `capacity` bytes.
bool ReadValueBytes(const char* name, DWORD capacity, std::vector<BYTE>* bytes, DWORD* type, bool wide) {
    StRegistryKey key(OpenPrintRefreshableKey());
    if (!key) {
        return false;
    }
    // The buffer starts at full capacity and is cut to the size the query reports, so callers can
    // take bytes->size() as the stored length.
    bytes->assign(capacity, 0);
    DWORD size = capacity;
    const LONG status = wide ? QueryOpenRegistryValueW(key.Get(), Utf8ToUtf16(name).c_str(), bytes->data(), &size, type)
                             : QueryOpenRegistryValue(key.Get(), name, bytes->data(), &size, type);
    if (status != ERROR_SUCCESS) {
        return false;
    }
    bytes->resize(size);
    return true;
}

// Opens or creates the key and runs one write on it, logging a failure.
template <typename Write>
void WritePrintSetting(const char* name, Write write) {
    // Without a service object there is no service name to find the key by, so the write is
    // dropped without a log line; a setter's change then lives in memory alone.
    if (gServiceQVNService == nullptr) {
        return;
    }
    HKEY key = CreatePrintRefreshableRegistryKey(gServiceQVNService->GetServiceName());
    if (key == nullptr) {
        QVLOG(PrintUtil, Error, "failed to set '%s' parameter - no key (%ld)\n", name,
              static_cast<long>(GetLastError()));
        return;
    }
    StRegistryKey owned(key);
    // The callback must return a registry status, as anything but ERROR_SUCCESS is logged as a
    // failure. Callers get no result, so a setter cannot tell that its value was not stored.
    const LONG status = write(key);
    if (status != ERROR_SUCCESS) {
        QVLOG(PrintUtil, Error, "failed to set '%s' parameter (%ld)\n", name, static_cast<long>(status));
    }
}

bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// A wide text value up to its first NUL (or the end of the bytes read).
bool ReadWideText(const char* name, DWORD capacity, WString* text) {
    std::vector<BYTE> bytes;
    DWORD type = 0;
    if (!ReadValueBytes(name, capacity, &bytes, &type, true) || !IsTextType(type)) {
        return false;
    }
    // The division drops an odd last byte. Text without a NUL is taken whole, which matters
    // because SetTemporaryFilesPath stores none. Unlike ReadNarrowText, this accepts an empty
    // value and returns true.
    WString value(bytes.size() / sizeof(char16_t), u'\0');
    std::memcpy(value.data(), bytes.data(), value.size() * sizeof(char16_t));
    const std::size_t nul = value.find(u'\0');
    if (nul != WString::npos) {
        value.resize(nul);
    }
    *text = value;
    return true;
}

// A narrow text value below 256 bytes; false when missing, too long or empty.
bool ReadNarrowText(const char* name, std::string* text) {
    std::vector<BYTE> bytes;
    DWORD type = 0;
    if (!ReadValueBytes(name, kSLPTextBytes, &bytes, &type, false) || !IsTextType(type)) {
        return false;
    }
    std::string value(bytes.begin(), bytes.end());
    const std::size_t nul = value.find('\0');
    if (nul != std::string::npos) {
        value.resize(nul);
    }
    // Empty counts as missing and leaves *text unchanged, which the SLP setters rely on when they
    // compare.
    if (value.empty()) {
        return false;
    }
    *text = value;
    return true;
}

bool ReadDword(const char* name, DWORD* value) {
    StRegistryKey key(OpenPrintRefreshableKey());
    return key && GetOpenRegistryREG_DWORD(key.Get(), name, value);
}

// Whether the value exists; when it does not, the file server's setting
// becomes the value and is written there. Asked once per process.
class InheritedFlag {
public:
    InheritedFlag(const char* name, bool (*fileServerSetting)(), std::atomic<bool>& copy)
        : mName(name), mFileServerSetting(fileServerSetting), mCopy(copy) {}

    bool Get() {
        // Held across the registry check and the write, so a second caller waits for the settled
        // value. The mutex is not recursive: mFileServerSetting must not call Get on the same
        // flag.
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mChecked) {
            mChecked = true;
            DWORD stored = 0;
            // This tests only whether a value exists. One that is found is not copied into mCopy,
            // so Get then returns what the copy already held.
            if (gServiceQVNService != nullptr && !ReadDword(mName, &stored)) {
                const bool inherited = mFileServerSetting();
                mCopy = inherited;
                // Storing the inherited value ends the inheritance: if the file server has the
                // flag on, 1 is written here, and a check after Reset finds that value even if the
                // file server's flag has changed since.
                WritePrintSettingDWORD(mName, inherited ? 1 : 0);
            }
        }
        return mCopy.load();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mMutex);
        mChecked = false;
    }

private:
    const char* mName;
    bool (*mFileServerSetting)();
    std::atomic<bool>& mCopy;
    std::mutex mMutex;
    bool mChecked = false;  // guarded by mMutex
};

InheritedFlag& SLPFlag() {
    // Built at the first call, which C++ makes thread-safe, and bound by reference to the field in
    // gPrintSettings, so the setter's direct store is what Get returns.
    static InheritedFlag sFlag("PrintServerSupportSLP", [] { return GetSupportSLP(); },
                               gPrintSettings.mPrintServerSupportSLP);
    return sFlag;
}

InheritedFlag& RendezvousFlag() {
    static InheritedFlag sFlag("PrintServerSupportRendezvous", [] { return GetSupportRendezvous(); },
                               gPrintSettings.mPrintServerSupportRendezvous);
    return sFlag;
}

}  // namespace

const char* ConfigurationPrefix(bool fromRegistry) {
    // Both prefixes are 20 characters long, so the log lines that follow them align.
    return fromRegistry ? "User Configuration: " : "     Configuration: ";
}

WORD GetIPPrintLPRPort() { return gPrintSettings.mIPPrintLPRPort.load(); }

bool GetLogPrintJobProcessing() { return gPrintSettings.mLogPrintJobProcessing.load(); }

void SetLogPrintJobProcessing(bool log) {
    // The exchange stores the new value and returns the old one in a single step. If two threads
    // switch the flag the same way at once, only one sees a change and writes.
    if (gPrintSettings.mLogPrintJobProcessing.exchange(log) != log) {
        WritePrintSettingDWORD("LogPrintJobProcessing", log ? 1 : 0);
    }
}

bool GetSupportAppleTalkPrinting() { return gPrintSettings.mSupportAppleTalkPrinting.load(); }

void SetSupportAppleTalkPrinting(BYTE support) {
    // Any nonzero byte means on, so 2 is stored as 1 and does not count as a change from 1.
    const bool on = support != 0;
    if (gPrintSettings.mSupportAppleTalkPrinting.exchange(on) != on) {
        Installed<PrintQueueList>::Get().StartOrStopAllPapSockets();
        WritePrintSettingDWORD("SupportAppleTalkPrinting", on ? 1 : 0);
    }
}

bool GetPrintServerSupportSLP() { return SLPFlag().Get(); }

void SetPrintServerSupportSLP(bool support) {
    // Asking through the getter settles the inheritance first, so the comparison is with the value
    // in force and not with an unsettled default.
    if (GetPrintServerSupportSLP() != support) {
        gPrintSettings.mPrintServerSupportSLP = support;
        WritePrintSettingDWORD("PrintServerSupportSLP", support ? 1 : 0);
    }
}

bool GetPrintServerSupportRendezvous() { return RendezvousFlag().Get(); }

void SetPrintServerSupportRendezvous(bool support) {
    if (GetPrintServerSupportRendezvous() != support) {
        gPrintSettings.mPrintServerSupportRendezvous = support;
        WritePrintSettingDWORD("PrintServerSupportRendezvous", support ? 1 : 0);
        // Announced last, when the copy and the registry write are done, and only on a real
        // change, so setting the same value again causes no new registration.
        Installed<DiscoveryServices>::Get().BonjourRegister(support ? kBonjourUpdate_PrintServerOn
                                                                    : kBonjourUpdate_PrintServerOff);
    }
}

bool GetPersistentMappedNetworkFolderPrintQueues() { return gPrintSettings.mPersistentMappedNetworkFolderPrintQueues.load(); }

bool GetServerCombinesLPRPackets() { return gPrintSettings.mServerCombinesLPRPackets.load(); }

DWORD GetServerPrintJobTimeout() { return gPrintSettings.mServerPrintJobTimeout.load(); }

bool GetPebbletSupportsPrintAccounting() { return gPrintSettings.mPebbletSupportsPrintAccounting.load(); }

DWORD GetMaxLPRSessions() {
    const DWORD most = gPrintSettings.mMaxLPRSessions.load();
    // Zero stands for the default limit, not for no sessions.
    return most == 0 ? kDefaultMaxLPRSessions : most;
}

DWORD GetPrintPostscriptCodePage() { return gPrintSettings.mPostscriptCodePage.load(); }

bool GetTemporaryFilesPath(WString* path) { return ReadWideText("TemporaryFilesPath", kTemporaryFilesPathBytes, path); }

void SetTemporaryFilesPath(const WString& path) {
    if (path.empty()) {
        WritePrintSettingString("TemporaryFilesPath", "");
        return;
    }
    WritePrintSetting("TemporaryFilesPath", [&](HKEY key) {
        // The size is in bytes and leaves out the terminating NUL: a path of 10 characters is
        // stored as 20 bytes.
        return SetOpenRegistryValueW(key, u"TemporaryFilesPath", REG_SZ, reinterpret_cast<const BYTE*>(path.data()),
                                     static_cast<DWORD>(path.size() * sizeof(char16_t)));
    });
}

bool GetSLPScope_Print(std::string* scope) { return ReadNarrowText("SLPScope_Print", scope); }

void SetSLPScope_Print(const std::string& scope) {
    // Stays empty when nothing is stored, so setting an empty scope then writes nothing.
    std::string stored;
    GetSLPScope_Print(&stored);
    if (stored != scope) {
        WritePrintSettingString("SLPScope_Print", scope);
    }
}

bool GetSLPHost_Print(std::string* host) { return ReadNarrowText("SLPHost_Print", host); }

void SetSLPHost_Print(const std::string& host) {
    std::string stored;
    GetSLPHost_Print(&stored);
    if (stored != host) {
        WritePrintSettingString("SLPHost_Print", host);
    }
}

bool GetPrintAccountingLogFilePath(WString* path) {
    return ReadWideText("PrintAccountingLogFilePath", kAccountingLogPathBytes, path);
}

void WritePrintSettingDWORD(const char* name, DWORD value) {
    WritePrintSetting(name, [&](HKEY key) {
        // Taking the parameter's address is sound because WritePrintSetting runs the callback
        // before it returns.
        return SetOpenRegistryValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    });
}

void WritePrintSettingString(const char* name, const std::string& text) {
    WritePrintSetting(name, [&](HKEY key) {
        // Empty text removes the value. One that is already absent counts as success, so clearing
        // twice logs no error.
        if (text.empty()) {
            const LONG status = DeleteOpenRegistryValue(key, name);
            return status == ERROR_FILE_NOT_FOUND ? static_cast<LONG>(ERROR_SUCCESS) : status;
        }
        return SetOpenRegistryValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                    static_cast<DWORD>(text.size()));
    });
}

void ResetPrintSettingsToDefaults() {
    // A fresh object supplies the initial values. Atomics cannot be assigned from each other,
    // hence the load for each field. A field added to PrintSettings needs a line here, or it keeps
    // its old value through a reset.
    const PrintSettings defaults;
    PrintSettings& s = gPrintSettings;
    s.mIPPrintLPRPort = defaults.mIPPrintLPRPort.load();
    s.mLogPrintJobProcessing = defaults.mLogPrintJobProcessing.load();
    s.mMaxLPRSessions = defaults.mMaxLPRSessions.load();
    s.mSupportAppleTalkPrinting = defaults.mSupportAppleTalkPrinting.load();
    s.mPrintServerSupportSLP = defaults.mPrintServerSupportSLP.load();
    s.mPrintServerSupportRendezvous = defaults.mPrintServerSupportRendezvous.load();
    s.mPersistentMappedNetworkFolderPrintQueues = defaults.mPersistentMappedNetworkFolderPrintQueues.load();
    s.mServerCombinesLPRPackets = defaults.mServerCombinesLPRPackets.load();
    s.mServerPrintJobTimeout = defaults.mServerPrintJobTimeout.load();
    s.mPebbletSupportsPrintAccounting = defaults.mPebbletSupportsPrintAccounting.load();
    s.mPostscriptCodePage = defaults.mPostscriptCodePage.load();
    // Comes after the copies are restored. Reset earlier, a Get on another thread could settle an
    // inherited value that the default would then overwrite, with the check already marked as
    // done.
    SLPFlag().Reset();
    RendezvousFlag().Reset();
}
