// What a printer description from the network must be before the local
// print system is given it: a PPD, of bounded size, that makes the print
// system run or load nothing. Filters and port monitors named by a PPD are
// programs CUPS starts for every job; from a server they are a way to run
// commands on the client, and they would make the client send filtered
// printer data where the server's queue reads PostScript.
#pragma once

#include <cstddef>
#include <string>

inline constexpr std::size_t kMaxPPDBytes = 4 * 1024 * 1024;

// True when `ppd` may be installed; otherwise false with the reason.
bool CheckDownloadedPPD(const std::string& ppd, std::string* why);
