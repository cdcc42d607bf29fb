// What the catalog reads from the service host: a few settings of the
// service object and the code pages of the host's language settings. (The
// Unicode helpers for names are in Common/unicode_compare.h.)
//
// The service object owns these settings. Until it reads them they hold
// their documented defaults; it stores what it reads with the setters. The
// settings are read at start-up, before the catalog is used, so a change at
// run time reaches only code that reads them again.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <atomic>
#include <cstddef>

struct CatalogHostSettings {
    // SupportInternationalMappings: let the host's Macintosh code page
    // change the Mac-to-Unicode table (default on).
    std::atomic<bool> mSupportInternationalMappings{true};
    // ServerConvertsShorcutsToLinks (the value name is spelled so): present
    // Windows shortcut files as Mac symbolic links (default on).
    std::atomic<bool> mServerConvertsShorcutsToLinks{true};
};

extern CatalogHostSettings gCatalogHostSettings;

bool GetSupportInternationalMappings();
bool GetServerConvertsShorcutsToLinks();

// Restores every value above to its default (tests).
void ResetCatalogHostSettingsToDefaults();

// The host's code pages, as the values "OEMCP" and "MACCP" of the key
// SYSTEM\CurrentControlSet\Control\Nls\CodePage hold them. The registry
// code installs the reader; the reader returns false when the key or
// "OEMCP" cannot be read, and leaves *macCodePage 0 when "MACCP" is missing.
using NlsCodePageReader = bool (*)(DWORD* oemCodePage, DWORD* macCodePage);
void SetNlsCodePageReader(NlsCodePageReader reader);
// False (nothing read) while no reader is installed.
bool ReadNlsCodePages(DWORD* oemCodePage, DWORD* macCodePage);
