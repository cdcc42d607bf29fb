/*
 * Derives a local CUPS printer name from the server's queue name and finds a variant that is still
 * free. BasePrinterName reduces the text to ASCII that lpadmin accepts, using escapes when nothing
 * else is left. MakeUniquePrinterName then compares the result with the names collected by
 * ListLocalPrinterNames and adds a number if needed.
 */
#include "macprinter/printer_names.h"

#include <cups/cups.h>
#include <strings.h>

#include <cstdio>

namespace {

// Decodes one UTF-8 character at `i` (a bad byte counts as one character
// U+FFFD) and moves past it.
char32_t NextCharacter(const std::string& s, std::size_t* i) {
    const unsigned char c = static_cast<unsigned char>(s[*i]);
    // The top bits of the first byte tell how many bytes follow: 0xc3 >> 5 is 6, so one; 0xe2 >> 4
    // is 0xe, so two.
    std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 0;
    char32_t value = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
    if (c >= 0x80 && extra == 0) {
        ++*i;
        return 0xfffd;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        // Only the first byte of a broken sequence is passed over; those after it are decoded
        // afresh.
        if (*i + k >= s.size() || (static_cast<unsigned char>(s[*i + k]) & 0xc0) != 0x80) {
            ++*i;
            return 0xfffd;
        }
        // Each following byte adds six bits: 0xc3 0xa9 starts with 3 and gives 3 << 6 | 0x29,
        // which is 0xe9.
        value = (value << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3f);
    }
    *i += extra + 1;
    return value;
}

// Unicode escapes of the text: ASCII stays (a backslash doubled), every
// other UTF-16 unit becomes "\uXXXX".
std::string NonLossyASCII(const std::string& description) {
    std::string out;
    char escape[16];
    for (std::size_t i = 0; i < description.size();) {
        const char32_t c = NextCharacter(description, &i);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x10000) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            const char32_t v = c - 0x10000;
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(0xd800 + (v >> 10)));
            out += escape;
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(0xdc00 + (v & 0x3ff)));
            out += escape;
        }
    }
    return out;
}

// What lpadmin refuses in a printer name: blanks and controls, DEL, "/",
// "\", "#", "?" and both quotes.
bool RefusedInName(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7f || c == '/' || c == '\\' || c == '#' || c == '?' || c == '\'' || c == '"';
}

// Case is ignored because CUPS treats "Lab" and "lab" as the same printer.
bool Taken(const std::string& name, const std::vector<std::string>& existing) {
    for (const std::string& e : existing) {
        if (strcasecmp(e.c_str(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string BasePrinterName(const std::string& description) {
    // ASCII with "?" for what it cannot hold, at most 32 bytes, then
    // without any "?".
    std::string ascii;
    // Characters that become "?" count toward the 32 although they are dropped later, so the name
    // can end up shorter.
    for (std::size_t i = 0; i < description.size() && ascii.size() < 32;) {
        const char32_t c = NextCharacter(description, &i);
        ascii += c < 0x80 ? static_cast<char>(c) : '?';
    }
    std::string name;
    for (const char c : ascii) {
        if (c != '?') {
            name += c;
        }
    }
    if (name.empty()) {
        name = description.empty() ? "Quorvant_Printer" : NonLossyASCII(description);
    }
    // Room is left for "-99" within what CUPS takes.
    if (name.size() > 124) {
        name.resize(124);
    }
    for (char& c : name) {
        if (RefusedInName(c)) {
            c = '_';
        }
    }
    return name;
}

bool MakeUniquePrinterName(const std::string& base, const std::vector<std::string>& existing, std::string* name) {
    if (!Taken(base, existing)) {
        *name = base;
        return true;
    }
    // With "Lab" taken, "Lab-1" to "Lab-99" are tried in turn.
    for (int number = 1; number <= 99; ++number) {
        const std::string candidate = base + "-" + std::to_string(number);
        if (!Taken(candidate, existing)) {
            *name = candidate;
            return true;
        }
    }
    return false;
}

bool ListLocalPrinterNames(std::vector<std::string>* names, std::string* why) {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    const ipp_status_t status = cupsLastError();
    // A count of 0 can mean no printers or a failed request, so the status decides; "not found"
    // counts as an empty list.
    if (count == 0 && status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
        *why = cupsLastErrorString();
        cupsFreeDests(count, dests);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        // Stored as a std::string, so the name outlives cupsFreeDests.
        names->push_back(dests[i].name);
    }
    cupsFreeDests(count, dests);
    return true;
}
