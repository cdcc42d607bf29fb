// The desktop's side of "qvnt:" URLs: the handler's desktop file, made
// the default for x-scheme-handler/qvnt with xdg-mime, and the per-user
// lock that lets one request run at a time.
#pragma once

#include <string>

inline constexpr const char* kDesktopFileName = "qvntprinter.desktop";
inline constexpr const char* kSchemeMimeType = "x-scheme-handler/qvnt";

// Writes the desktop file that runs `program` with "--alerts %u" in a
// terminal and makes it the handler; answers the exit code.
int InstallURLHandler(const std::string& program);

// The desktop file's text for `program`.
std::string DesktopFileText(const std::string& program);

// Takes the user's request lock without waiting; false when another
// request holds it (or it cannot be made, with the reason logged). The
// lock lasts as long as the process.
bool TakeRequestLock();
