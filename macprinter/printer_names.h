// The local printer name for a server queue: ASCII, nothing CUPS refuses
// in a name, and unique among the printers of the local print system.
#pragma once

#include <string>
#include <vector>

inline constexpr std::size_t kMaxPrinterNameBytes = 127;

// The name before it is made unique, from the queue name (UTF-8).
std::string BasePrinterName(const std::string& description);

// Appends "-1", "-2", ... up to "-99" until no name in `existing` equals it
// without regard to case. False when every number is taken.
bool MakeUniquePrinterName(const std::string& base, const std::vector<std::string>& existing, std::string* name);

// The names of the local print system's printers (libcups, which follows
// CUPS_SERVER); false when the print system cannot be asked.
bool ListLocalPrinterNames(std::vector<std::string>* names, std::string* why);
