// Waiting in tests for what another thread or process brings about. The
// condition is checked at the start and again whenever something it
// depends on changes (a file made, written, renamed or removed in a
// watched folder; a watched process ending), until it holds or a deadline
// passes. A wait given nothing to watch (the condition is about a peer's
// state, asked over the network) looks again after a short back-off. The deadline is generous: CI may be a
// loaded machine with two processors, and a test that waits for a
// condition loses nothing by a long deadline when the condition comes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// How long a test waits for something it caused before it fails.
constexpr std::chrono::milliseconds kTestDeadline = std::chrono::minutes(2);

struct WaitSources {
    // Folders whose entries' changes wake the wait. One that does not
    // exist yet is watched from its nearest existing parent, and itself
    // once it is made.
    std::vector<std::string> mFolders;
    // Processes (children of the test or not) whose end wakes the wait.
    std::vector<int> mProcesses;
};

// True once `condition` holds; false when the deadline passed first.
bool WaitUntil(const std::function<bool()>& condition, const WaitSources& sources,
               std::chrono::milliseconds deadline = kTestDeadline);

// Waits until the folder that holds `path` wakes a wait: the condition
// is about that file.
bool WaitForFile(const std::string& path, const std::function<bool()>& condition,
                 std::chrono::milliseconds deadline = kTestDeadline);

// True once process `pid` has ended (a child stays unreaped).
bool WaitForProcessEnd(int pid, std::chrono::milliseconds deadline = kTestDeadline);

// For a condition of the test's own process (a counter, a list of
// sessions) that no file or process change announces: checked every few
// milliseconds until it holds or the deadline passes.
bool WaitForMemoryState(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kTestDeadline);

// True once the change time of `path` lies more than `margin` behind the
// clock, as that of a file nobody touched lately does: stores that keep
// what they read by change time trust only such files. False when the
// file cannot be looked at or the deadline passed first.
bool WaitUntilChangeTimeIsBehind(const std::string& path, std::chrono::milliseconds margin,
                                 std::chrono::milliseconds deadline = kTestDeadline);

// The folder part of a path ("/a/b/c" -> "/a/b").
std::string FolderOf(const std::string& path);
