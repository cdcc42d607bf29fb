// The print server's settings, kept in the service's PrintRefreshable key.
//
// Flags, the LPR port and the print-job time-out are process-wide copies:
// each starts with its default, the settings load (print_util.h) sets it
// from the registry at start-up and on every registry refresh, the setters
// of the administration commands change single ones. Readers on any thread
// take them without a lock. The texts (spool folder, SLP scope and host,
// accounting log path) are read from the registry on every call.
//
// Setters write the registry value (0 or 1 for flags) only when the value
// changes; a write failure is logged ("failed to set '%s' parameter ...")
// and the copy keeps the new value all the same. Nothing here reads or
// writes anything without a service object.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <atomic>
#include <string>

constexpr WORD kDefaultIPPrintLPRPort = 515;
constexpr DWORD kDefaultServerPrintJobTimeout = 300000;  // ms
constexpr DWORD kDefaultMaxLPRSessions = 256;
// Mac Roman, until the settings load copies the service's setting.
constexpr DWORD kDefaultPrintPostscriptCodePage = 10000;

// The configuration-line prefix: "User Configuration: " for a value found
// in the registry, "     Configuration: " for a default.
const char* ConfigurationPrefix(bool fromRegistry);

// ---- copies ----
// The LPR listener's port (IPPrintLPRPort, 1 to 65535, default 515).
WORD GetIPPrintLPRPort();
// Accounting records of printed jobs (LogPrintJobProcessing, default on).
bool GetLogPrintJobProcessing();
void SetLogPrintJobProcessing(bool log);
// The queues' AppleTalk listeners (SupportAppleTalkPrinting, default on).
// A change starts or stops every queue's listener.
bool GetSupportAppleTalkPrinting();
void SetSupportAppleTalkPrinting(BYTE support);
// SLP and Bonjour registration of the print server. While the registry has
// no value, the first call takes the file server's SupportSLP /
// SupportRendezvous and writes it there (checked once per process, also
// when the key cannot be opened). A change of the Bonjour setting is posted
// to Bonjour (update 2 on, 3 off).
bool GetPrintServerSupportSLP();
void SetPrintServerSupportSLP(bool support);
bool GetPrintServerSupportRendezvous();
void SetPrintServerSupportRendezvous(bool support);
// Network-folder outputs keep their mapped drive (default on).
bool GetPersistentMappedNetworkFolderPrintQueues();
// The LPR client combines its packets (default on).
bool GetServerCombinesLPRPackets();
// Milliseconds after which a stalled transfer of an output ends; 0 turns
// the timer off. Not range-checked.
DWORD GetServerPrintJobTimeout();
// The most LPR connections served at once (MaxLPRSessions, default 256;
// 0 reads as the default); further connections are closed.
DWORD GetMaxLPRSessions();
// The LPR server's print-accounting reply and the queue list (default on).
bool GetPebbletSupportsPrintAccounting();
// The Macintosh code page spooled PostScript titles are read in (the
// service's PostscriptCodePage, copied at every load; 10000 before).
DWORD GetPrintPostscriptCodePage();

// ---- texts read on every call ----
// The spool root (REG_SZ, at most 2046 bytes with its NUL). False when the
// key or value is missing or does not fit.
bool GetTemporaryFilesPath(WString* path);
// A non-empty text is stored; an empty one deletes the value.
void SetTemporaryFilesPath(const WString& path);
// Narrow, below 256 bytes. False when missing, too long or empty. The
// setters write only a text that differs from the stored one (an
// unreadable value counts as empty).
bool GetSLPScope_Print(std::string* scope);
void SetSLPScope_Print(const std::string& scope);
bool GetSLPHost_Print(std::string* host);
void SetSLPHost_Print(const std::string& host);
// The accounting log file (at most 1024 bytes). False when missing.
bool GetPrintAccountingLogFilePath(WString* path);

// ---- writers of the PrintRefreshable key (created when missing) ----
void WritePrintSettingDWORD(const char* name, DWORD value);
// REG_SZ of the text; an empty text deletes the value.
void WritePrintSettingString(const char* name, const std::string& text);

// ---- the copies themselves ----
// Written by the settings load and the setters above; everyone else reads
// them through the getters.
struct PrintSettings {
    std::atomic<WORD> mIPPrintLPRPort{kDefaultIPPrintLPRPort};
    std::atomic<bool> mLogPrintJobProcessing{true};
    std::atomic<bool> mSupportAppleTalkPrinting{true};
    std::atomic<bool> mPrintServerSupportSLP{true};
    std::atomic<bool> mPrintServerSupportRendezvous{true};
    std::atomic<bool> mPersistentMappedNetworkFolderPrintQueues{true};
    std::atomic<bool> mServerCombinesLPRPackets{true};
    std::atomic<DWORD> mServerPrintJobTimeout{kDefaultServerPrintJobTimeout};
    std::atomic<bool> mPebbletSupportsPrintAccounting{true};
    std::atomic<DWORD> mMaxLPRSessions{kDefaultMaxLPRSessions};
    std::atomic<DWORD> mPostscriptCodePage{kDefaultPrintPostscriptCodePage};
};
extern PrintSettings gPrintSettings;

// Every copy back to its default, and the SLP and Bonjour values checked
// again on their next call (tests).
void ResetPrintSettingsToDefaults();
