#include "macprinter/ppd_check.h"

#include <strings.h>

#include <array>

namespace {

// Keywords that name something CUPS runs or loads. CUPS finds keywords
// without regard to case, so they are compared so here too.
constexpr std::array<const char*, 4> kRunKeywords = {"cupsFilter", "cupsFilter2", "cupsPreFilter", "cupsPortMonitor"};
constexpr const char* kFoomaticPrefix = "Foomatic";

// The main keyword of a line that starts with "*": up to the first blank,
// ":" or end of line. Comments ("*%") have none.
std::string MainKeyword(const std::string& ppd, std::size_t start, std::size_t end) {
    std::size_t i = start + 1;
    if (i < end && ppd[i] == '%') {
        return {};
    }
    std::size_t stop = i;
    while (stop < end && ppd[stop] != ':' && ppd[stop] != ' ' && ppd[stop] != '\t') {
        ++stop;
    }
    return ppd.substr(i, stop - i);
}

bool RunsSomething(const std::string& keyword) {
    for (const char* k : kRunKeywords) {
        if (strcasecmp(keyword.c_str(), k) == 0) {
            return true;
        }
    }
    return keyword.size() >= 8 && strncasecmp(keyword.c_str(), kFoomaticPrefix, 8) == 0;
}

}  // namespace

bool CheckDownloadedPPD(const std::string& ppd, std::string* why) {
    if (ppd.size() > kMaxPPDBytes) {
        *why = "the printer description is larger than 4 MiB";
        return false;
    }
    if (ppd.compare(0, 10, "*PPD-Adobe") != 0) {
        *why = "the file is no printer description (it does not begin with *PPD-Adobe)";
        return false;
    }
    // Lines end with CR, LF or both; every one that starts with "*" is read.
    std::size_t start = 0;
    while (start < ppd.size()) {
        std::size_t end = ppd.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = ppd.size();
        }
        if (ppd[start] == '*') {
            const std::string keyword = MainKeyword(ppd, start, end);
            if (RunsSomething(keyword)) {
                *why = "the printer description names a program for the print system (*" + keyword + ")";
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}
