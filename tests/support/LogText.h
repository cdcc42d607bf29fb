// The debug log as tests read it: its whole text, and a wait for a piece
// of it that another thread or process is to write.
#pragma once

#include "Common/debug_log.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <string>
#include <string_view>

// `text` without the notes the log adds after an entry whose write was
// slow ("****  expected last log entry write to take < 200ms, took ..."):
// a loaded machine puts them between any two lines of a report.
inline std::string WithoutSlowWriteNotes(std::string text) {
    static constexpr std::string_view kOpening = "\n\t\t****  expected last log entry write to take < ";
    static constexpr std::string_view kClosing = "  ****\n\n";
    std::size_t at = 0;
    while ((at = text.find(kOpening, at)) != std::string::npos) {
        const std::size_t close = text.find(kClosing, at + kOpening.size());
        if (close == std::string::npos) {
            break;  // still being written
        }
        text.erase(at, close + kClosing.size() - at);
    }
    return text;
}

// The open debug log's text (of this process), without slow-write notes.
inline std::string LogText() { return WithoutSlowWriteNotes(ReadFileText(GetDebugLogPath())); }

// Waits until the file at `path` holds `piece`.
inline bool WaitForText(const std::string& path, const std::string& piece,
                        std::chrono::milliseconds deadline = kTestDeadline) {
    return WaitForFile(
        path, [&] { return ReadFileText(path).find(piece) != std::string::npos; }, deadline);
}
