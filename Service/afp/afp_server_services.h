// The AFP file server as the service host starts, stops and controls it:
// the implementation of AFPServerServices that the service's wiring
// installs; and the calling thread's current session, which the wiring
// installs for the impersonation scopes and clears after each work item of
// the pool (a session pointer must never outlive the work that set it).
#pragma once

#include "Common/StImpersonator.h"
#include "Service/foundation/services/neighbour_services.h"

class AFPServer : public AFPServerServices {
public:
    bool InitializeAFPServer() override;
    void ShutdownAFPServer() override;
    void InitializeNPS(const std::string& path) override;
    void ShutdownNPS() override;
    // Running 1, not running 0, an error (the file server could not
    // listen, or the firewall blocks it) 0xFFFFFFFF.
    DWORD GetFileServerState(WString* text) override;
    void SetFileServerState(DWORD state, const WString& text) override;
    void StartFileServer(bool refresh) override;
    void StopFileServer(bool forcedDisconnect) override;
    void StartAppleTalkResponder() override;
    void ShutdownAppleTalkResponder() override;
    void UpdateAppleTalkServerName() override;
    void RefreshNPSAsync() override;
};

class AFPCurrentSession final : public CurrentSessionLookup {
public:
    ImpersonationSession* Lookup(Logger& logger, const char* file, LONG line) override;
};

// Forgets the calling thread's current session (the runtime's hook after a
// work item).
void ClearAFPSessionForThread(const char* file, LONG line);
