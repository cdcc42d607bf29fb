// The counter text tables (the Perflib "009" Counter and Help lists, pairs
// of decimal index and text in one multi-string) and the loader that fills
// them from a generated .ini file and its symbol file, as the system's text
// loader does elsewhere.
//
// Loading ("xx <file>.ini"): the driver's texts get the indexes after the
// tables' current end (Perflib "Last Counter" + 2 onwards, "Last Help" + 2
// onwards, each entry at its symbol's offset); the tables' ends and the
// driver's Performance key ("First Counter", "Last Counter", "First Help",
// "Last Help", "PerfIniFile") record them. Unloading ("xx <driver>")
// removes them again and, when they were the last ones added, lowers the
// tables' ends.
//
// Results are Windows errors: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND (no .ini,
// symbol file or registered driver); ERROR_INVALID_DATA (a file that is not
// in the expected form); ERROR_INVALID_PARAMETER (a command line without
// its argument); ERROR_REGISTRY_IO_FAILED (the tables cannot be written).
#pragma once

#include "platform/registry.h"
#include "platform/text.h"

#include <string>
#include <utility>
#include <vector>

// The value of the "009" sub-key that holds names ("Counter") or help
// texts ("Help").
const char* PerflibTextValueName(bool help);

// Appends (index, text) pairs at the end of a Perflib list.
bool AppendPerflibTexts(HKEY perflibKey, bool help, const std::vector<std::pair<DWORD, WString>>& texts);
// Removes the pairs from index `first` through index `last`; false (and
// nothing changed) when either is not in the list.
bool RemovePerflibTexts(HKEY perflibKey, bool help, DWORD first, DWORD last);

// `commandLine` is a program name and the .ini file, which a bare name
// finds in `folder`.
DWORD LoadPerfCounterTextStrings(const std::string& commandLine, const std::string& folder);
// `commandLine` is a program name and the driver name.
DWORD UnloadPerfCounterTextStrings(const std::string& commandLine);
