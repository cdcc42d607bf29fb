// The debug log as tests read it: its whole text, and a wait for a piece
// of it that another thread or process is to write.
#pragma once

#include "Common/debug_log.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <string>

// The open debug log's text (of this process).
inline std::string LogText() { return ReadFileText(GetDebugLogPath()); }

// Waits until the file at `path` holds `piece`.
inline bool WaitForText(const std::string& path, const std::string& piece,
                        std::chrono::milliseconds deadline = kTestDeadline) {
    return WaitForFile(
        path, [&] { return ReadFileText(path).find(piece) != std::string::npos; }, deadline);
}
