// The print server in-process: a fresh root and registry with a service
// object and an open log, every print setting at its default, and the
// print categories logging at DEBUG; plus recording stand-ins for the
// print queues, the print listeners and Bonjour.
#pragma once

#include "platform/win_errors.h"  // before the registry fixture, which uses it

#include "Common/ServiceQVNService.h"
#include "Common/debug_settings.h"
#include "Common/tests/RegistryFixture.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/print/PrintLogFormat.h"
#include "Service/print/print_components.h"
#include "Service/print/print_settings.h"
#include "platform/files.h"
#include "tests/support/EventReads.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Gives each test a print server environment in its own process and records what the code under
// test asks of its collaborators. The recording classes write to one shared CallRecord, so a test
// can check the order of calls across queues, sessions and discovery. SetUp restores settings and
// log formats before it starts the log and creates the service object, and TearDown destroys that
// object before undoing the rest. Tests then examine the recorded calls or the log lines.
inline const std::string kPrintKey = kServiceKey + "\\Parameters4\\PrintRefreshable";
inline const std::string kPrintNonRefreshableKey = kServiceKey + "\\Parameters4\\PrintNonRefreshable";

// Calls in the order they came, from any thread.
class CallRecord {
public:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(call);
    }
    // Returns a copy made under the lock, so the caller can go through it while other threads keep
    // recording.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    // Compares the whole text, arguments included: "BonjourRegister" does not match a recorded
    // "BonjourRegister 1". The locking is left to Calls, as taking the mutex here as well would
    // deadlock.
    int Count(const std::string& call) const {
        int n = 0;
        for (const std::string& c : Calls()) {
            n += c == call ? 1 : 0;
        }
        return n;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
};

// Keeps only a reference to the record, which must therefore outlive it.
class RecordingQueues final : public PrintQueueList {
public:
    explicit RecordingQueues(CallRecord& record) : mRecord(record) {}
    bool LoadQueuesFromRegistry() override {
        mRecord.Record("LoadQueuesFromRegistry");
        return true;
    }
    void StopAllQueues() override { mRecord.Record("StopAllQueues"); }
    void StartOrStopAllPapSockets() override { mRecord.Record("StartOrStopAllPapSockets"); }
    // The argument becomes part of the text, so a call with 2 is recorded as
    // "ResetAutoDeleteTimersOnAllQueues 2".
    void ResetAutoDeleteTimersOnAllQueues(DWORD which) override {
        mRecord.Record("ResetAutoDeleteTimersOnAllQueues " + std::to_string(which));
    }

private:
    CallRecord& mRecord;
};

class RecordingSessions final : public PrintSessions {
public:
    explicit RecordingSessions(CallRecord& record) : mRecord(record) {}
    bool InitializePrintSessions() override {
        mRecord.Record("InitializePrintSessions");
        return true;
    }
    void ShutdownPrintSessions() override { mRecord.Record("ShutdownPrintSessions"); }
    void StartPrintServices() override {
        // Recorded before the throw, so a start that fails still shows up among the calls.
        mRecord.Record("StartPrintServices");
        if (mThrowOnStart) {
            throw std::runtime_error("listener failure");
        }
    }
    void RestartPrintServices() override { mRecord.Record("RestartPrintServices"); }
    // Set by a test to make StartPrintServices throw and so exercise the caller's handling of a
    // listener failure.
    bool mThrowOnStart = false;

private:
    CallRecord& mRecord;
};

class RecordingDiscovery final : public DiscoveryServices {
public:
    explicit RecordingDiscovery(CallRecord& record) : mRecord(record) {}
    void BonjourRegister(DWORD updateState) override { mRecord.Record("BonjourRegister " + std::to_string(updateState)); }

private:
    CallRecord& mRecord;
};

class PrintFixture : public RegistryFixture {
protected:
    // The registry fixture comes first because the rest builds on its fresh root; the service
    // object comes last, when settings, debug levels and log are in place.
    void SetUp() override {
        RegistryFixture::SetUp();
        ResetServerSettingsToDefaults();
        ResetPrintSettingsToDefaults();
        ResetPrintLogFormatsForTesting();
        for (DWORD category : {eDebugCategory_PrintUtil, eDebugCategory_PrintLogFormat, eDebugCategory_VessikJob,
                               eDebugCategory_VessikValidator, eDebugCategory_PrintAccounting,
                               eDebugCategory_PPDParser, eDebugCategory_TempFile}) {
            SetDebugThreshold(category, eDebugLevel_Debug);
        }
        StartLog();
        mService = std::make_unique<ServiceQVNService>();
    }
    void TearDown() override {
        // Destroyed while the settings and the registry environment it was created in still stand.
        mService.reset();
        ResetPrintSettingsToDefaults();
        ResetPrintLogFormatsForTesting();
        ResetServerSettingsToDefaults();
        RegistryFixture::TearDown();
    }

    // The log lines since `offset` that contain `piece`.
    static std::vector<std::string> LinesWith(const std::string& piece, std::size_t offset = 0) {
        // Pass a LogSize taken before an action as the offset to leave out lines written earlier.
        // An empty piece matches every line.
        std::vector<std::string> found;
        for (const std::string& line : LogLines(offset)) {
            if (line.find(piece) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    static std::size_t LogSize() { return ReadFileText(GetDebugLogPath()).size(); }
    static std::vector<std::string> EventTexts() { return ReadEventTexts(); }

    std::unique_ptr<ServiceQVNService> mService;
    // Declaration order matters from here on: the record precedes the recorders that refer to it,
    // and they precede the installs made from them. Destruction runs in reverse, so an install
    // goes before the object it points to.
    CallRecord mCalls;
    RecordingQueues mQueues{mCalls};
    RecordingSessions mSessions{mCalls};
    RecordingDiscovery mDiscovery{mCalls};
    StInstalled<PrintQueueList> mQueuesInstalled{mQueues};
    StInstalled<PrintSessions> mSessionsInstalled{mSessions};
    StInstalled<DiscoveryServices> mDiscoveryInstalled{mDiscovery};
};
