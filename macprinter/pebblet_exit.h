// The printer builder's exit codes and the line each one logs. One process
// handles one request and says what happened through its exit code.
#pragma once

enum PebbletExit : int {
    ePebbletExit_Usage = 0,
    ePebbletExit_BadURL = 1,
    ePebbletExit_EmptyPath = 2,
    ePebbletExit_NoHost = 3,
    ePebbletExit_BadPort = 4,
    ePebbletExit_BadLPRPort = 5,
    ePebbletExit_ManyVersions = 6,
    ePebbletExit_NoVersion = 7,
    ePebbletExit_NewerVersion = 8,
    ePebbletExit_NoQueue = 9,
    ePebbletExit_Cancelled = 10,
    ePebbletExit_BadDeviceURI = 12,
    ePebbletExit_NoGenericPPD = 13,
    ePebbletExit_Internal = 14,
};

// What a step answers when the request goes on.
inline constexpr int kBuilderContinue = -1;

// Logs the text of `code` and answers the code, for the caller to end with.
int TNWPebbletExitOnError(int code);

// The builder's log: standard error and the system log.
void BuilderLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
