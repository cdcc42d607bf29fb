// A fresh temporary root and default debug settings for tests of the log
// (whose text LogText() gives).
#pragma once

#include "tests/support/ManualClock.h"
#include "Common/critical_section_monitor.h"
#include "Common/debug_log.h"
#include "Common/debug_log_state.h"
#include "tests/support/LogText.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mRoot = std::make_unique<TempRoot>();
        ResetDebugLogSettingsToDefaults();
        ResetDebugOutLineState();
        SetDebugLogServiceNaming(u"Quorvant", false);
    }

    void TearDown() override {
        CloseLog();
        ThawClock();
        ResetDebugLogSettingsToDefaults();
        mRoot.reset();
    }

    void StartLog() { mLog = std::make_unique<DebugLog>(); }

    // The log closed, and the monitor that reports into it stopped.
    void CloseLog() {
        mLog.reset();
        critical_section_monitor::Instance().StopForTesting();
    }

    std::string LogDir() const { return *mRoot / "var/log/quorvant/"; }

    std::unique_ptr<TempRoot> mRoot;
    std::unique_ptr<DebugLog> mLog;
};
