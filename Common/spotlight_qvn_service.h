// The Spotlight levels of the service-object chain and the Spotlight
// settings they read into process-wide variables (key
// Parameters4\Spotlight\Refreshable). The Spotlight server and the volume
// code read the variables without a lock; each holds its default until the
// first read and the last value read afterwards.
#pragma once

#include "Common/CindralDebugOutQVNService.h"

#include <atomic>

extern std::atomic<DWORD> gSpotlightIntegrity;                     // default 0
extern std::atomic<DWORD> gSpotlightSessionIntegrity;              // default 0
extern std::atomic<DWORD> gSpotlightPoolIntegrity;                 // default 0
extern std::atomic<DWORD> gSpotlightEnabled;                       // default 0; non-zero: on
extern std::atomic<DWORD> gNumSpotlightSearchResults;              // default 1000; 0: unlimited; at most 50000
extern std::atomic<DWORD> gSpotlightKeypressDelay;                 // default 150 ms; at most 500
extern std::atomic<DWORD> gSpotlightEnabledAllVolumes;             // default 0; non-zero: on
extern std::atomic<DWORD> gSpotlightUsesWindowsKindClassification; // default 1
extern std::atomic<DWORD> gSpotlightIgnoresUnknownTerms;           // default 1

class SpotlightRefreshableQVNService : public DebugOutQVNService {
public:
    static constexpr DWORD kMaxSpotlightKeypressDelay = 500;
    static constexpr DWORD kMaxNumSpotlightSearchResults = 50000;

    // Reads the nine values (when refresh or updateNonRefreshable is set;
    // a missing one takes its default, which is written back) and, with
    // log, reports each with its explanation.
    void RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) override;

    // Sets the delay and stores it; only ever called with the maximum.
    void SetSpotlightKeypressDelay(DWORD spotlightKeypressDelay);
};

class SpotlightNonRefreshableQVNService : public SpotlightRefreshableQVNService {
public:
    // Only reports the key's path: the service reads none of its values.
    void RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) override;
};
