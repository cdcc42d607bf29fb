// What the catalog reads from the service host: a few settings of the
// service object, the code pages of the host's language settings, and the
// host's Unicode helpers for names (lowercasing and normalisation-aware
// comparison through ICU).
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
    // ServerUsesSTLHashMap: standard-library hash maps instead of the
    // bucket-array ones (default off).
    std::atomic<bool> mServerUsesSTLHashMap{false};
    // SupportInternationalMappings: let the host's Macintosh code page
    // change the Mac-to-Unicode table (default on).
    std::atomic<bool> mSupportInternationalMappings{true};
    // ServerConvertsShorcutsToLinks (the value name is spelled so): present
    // Windows shortcut files as Mac symbolic links (default on).
    std::atomic<bool> mServerConvertsShorcutsToLinks{true};
};

extern CatalogHostSettings gCatalogHostSettings;

bool GetServerUsesSTLHashMap();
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

// Lowercases `length` UTF-16 units in place with ICU's lowercase mapping
// (root locale, so the result does not depend on the process locale) and
// returns `text`. When ICU reports an error, or the lowercase form would
// not have the same length, the error is logged and the text is left as is.
char16_t* LowercaseUTF16(char16_t* text, std::size_t length);

// Compares two NUL-terminated texts with ICU's normalisation-aware
// comparison (canonically equivalent spellings are equal), ignoring case
// unless `caseSensitive`. 0 when equal, otherwise the sign of the order;
// an ICU error compares as unequal (non-zero).
int CompareNormalizedUnicode(const char16_t* a, const char16_t* b, bool caseSensitive);
