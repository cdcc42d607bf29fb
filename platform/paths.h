// Where the server keeps its files. One root prefix, QVNT_ROOT (default "/"),
// holds everything the server owns, so tests and the demo run hermetically
// inside a temporary folder:
//   <root>/var/lib/quorvant/   registry store, event store, machine identity
//   <root>/var/log/quorvant/   debug logs, crash dumps
//   <root>/run/quorvant/       sockets, status files
//   <root>/var/spool/quorvant/ print spool files (unless configured elsewhere)
// Every folder name returned here ends with '/'. The root is read from the
// environment on each call, so a test may change it between cases.
#pragma once

#include <string>

std::string QvntRoot();
std::string QvntStateDir();
std::string QvntLogDir();
std::string QvntRunDir();
std::string QvntSpoolDir();

// Joins a folder and a name with exactly one '/' between them.
std::string JoinPath(const std::string& folder, const std::string& name);

// The full path of the running executable, or "" when it cannot be read.
std::string GetExecutablePath();
