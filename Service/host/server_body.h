// The server body: the service thread's start-up of every subsystem in its
// fixed order while reporting start pending, the main loop that waits for a
// stop (writing the debug log's periodic time stamp), and the stop of the
// subsystems in their order while reporting stop pending. Also the
// process-wide guards installed at its start and the memory checks.
//
// A start-up step that fails writes its error event, reports the service
// stopped with the Windows error of the failure and returns; what earlier
// steps started is left to the end of the process.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <exception>
#include <string>

// Runs the service on the calling (service) thread; returns once it has
// stopped or could not start. The arguments are not used.
void real_main(DWORD argc, char** argv);

// The exception a hardware fault would be turned into on a thread that
// installed the translator. Faults arrive here as signals, which the
// crash-dump writer handles, so nothing throws it; thread bodies still
// catch it at their outer level.
class OSException : public std::exception {
public:
    explicit OSException(DWORD code) : mCode(code) {}
    DWORD Code() const { return mCode; }
    const char* what() const noexcept override { return "OSException"; }

private:
    DWORD mCode;
};
// Nothing to install on this host (see OSException); kept so that every
// thread body starts the same way.
void InstallSETranslator();

// Logs the memory situation and lets the allocation fail (std::bad_alloc).
void OutOfMemoryHandler();
// The low-fragmentation heap is a Windows heap mode: logs once that there
// is nothing to switch on.
void SetupLowFragmentionHeap();
// The Windows memory tuning check (server vs file-sharing cache settings):
// only for releases up to 5; on this host it logs once that it does not
// apply.
void CheckMemoryTuning();
// "ProductType" of SYSTEM\CurrentControlSet\Control\ProductOptions: 3
// LANMANNT, 1 SERVERNT, 2 WINNT, 0 anything else, 13 without the key.
DWORD GetProductType();
bool IsServerOS();

// An IPv4 address in network byte order as dotted text.
std::string FormatIPv4Address(DWORD networkOrderAddress);
WString FormatIPv4AddressW(DWORD networkOrderAddress);
