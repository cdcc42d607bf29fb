// The service host's settings and code-page reader as the catalog sees them.
#include "Service/catalog/catalog_host_services.h"

// Keeps the host's settings and the installed code-page reader in process-wide atomics, so one
// thread may store them while others read.
CatalogHostSettings gCatalogHostSettings;

bool GetSupportInternationalMappings() { return gCatalogHostSettings.mSupportInternationalMappings.load(); }
bool GetServerConvertsShorcutsToLinks() { return gCatalogHostSettings.mServerConvertsShorcutsToLinks.load(); }

void ResetCatalogHostSettingsToDefaults() {
    // These values repeat the member initialisers of CatalogHostSettings; change both together.
    gCatalogHostSettings.mSupportInternationalMappings = true;
    gCatalogHostSettings.mServerConvertsShorcutsToLinks = true;
}

namespace {
std::atomic<NlsCodePageReader> sNlsCodePageReader{nullptr};
}

void SetNlsCodePageReader(NlsCodePageReader reader) { sNlsCodePageReader = reader; }

bool ReadNlsCodePages(DWORD* oemCodePage, DWORD* macCodePage) {
    *oemCodePage = 0;
    *macCodePage = 0;
    // Loaded once, so the null test and the call use the same pointer even if another reader is
    // installed in between.
    const NlsCodePageReader reader = sNlsCodePageReader.load();
    return reader != nullptr && reader(oemCodePage, macCodePage);
}
