// The guest token: obtained once at start-up from the guest logon library
// (libqvntguest.so, loaded by absolute path from the service executable's
// own folder and unloaded right after the call) and kept for guest
// sessions for the whole run. Without it guest access is unavailable, and
// the event log says so.
#pragma once

#include "platform/token.h"

#include <string>

constexpr const char* kGuestLibraryName = "libqvntguest.so";
constexpr unsigned kGuestWorkBufferSize = 16384;

// Loads the library from `folder`, calls CreateGuestToken for the configured
// guest account and fills `token`; false (last error set: the library's
// load or call failure as a Windows error) otherwise.
bool GetGuestTokenFromLibrary(const std::string& folder, TokenRef* token);

// Builds and keeps the guest token from the executable's folder (or
// `folder` when given); on failure writes the event-log error.
void BuildAFPGuestToken(const std::string& folder = std::string());
// The kept token, or null.
TokenRef GetAFPGuestToken();
void ForgetAFPGuestToken();
