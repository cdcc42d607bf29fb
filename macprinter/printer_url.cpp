/*
 * Takes a printer request URL apart with libcurl's URL parser and adds or removes percent escapes.
 * ParsePrinterURL expects text that has been through AddPercentEscapes, and the path and query it
 * gives back are still escaped. DecodePercentEscapes turns such a piece into plain text, while
 * EscapeSegment prepares plain text for use as one segment. The functions share no state and
 * report failure through their return values.
 */
#include "macprinter/printer_url.h"

#include "macprinter/pebblet_exit.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// No decoding flag is passed, so escapes stay as they are in the URL. A missing port or query is
// an error code to libcurl and becomes nullopt here.
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    // The text is libcurl's allocation; the owner frees it even if making the string throws.
    CurlText owned(value);
    return std::string(value);
}

// The lead byte's top bits give the number of continuation bytes that must follow: C3 A9 passes
// with extra = 1, while C3 at the end of the text or a lone A9 fails.
bool IsValidUTF8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        if (c >= 0x80) {
            if ((c >> 5) == 0x6) {
                extra = 1;
            } else if ((c >> 4) == 0xe) {
                extra = 2;
            } else if ((c >> 3) == 0x1e) {
                extra = 3;
            } else {
                return false;
            }
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Fills `url` as it goes, so after an error code it may be partly written. mPort is left alone
// when the URL names no port.
int ParsePrinterURL(const std::string& text, PrinterURL* url) {
    // "scheme:///path" has an empty host, which the parser would take the
    // path's first segment for.
    const std::size_t authority = text.find("://");
    if (authority != std::string::npos &&
        (authority + 3 == text.size() || std::string("/?#").find(text[authority + 3]) != std::string::npos)) {
        return ePebbletExit_NoHost;
    }
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) {
        return ePebbletExit_Internal;
    }
    // libcurl does not know the qvnt scheme and would refuse it without this flag.
    const CURLUcode set = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (set == CURLUE_BAD_PORT_NUMBER) {
        return ePebbletExit_BadPort;
    }
    if (set == CURLUE_NO_HOST) {
        return ePebbletExit_NoHost;
    }
    if (set != CURLUE_OK) {
        return ePebbletExit_BadURL;
    }
    const std::optional<std::string> host = UrlPart(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) {
        return ePebbletExit_NoHost;
    }
    url->mHost = *host;
    if (const std::optional<std::string> port = UrlPart(u.get(), CURLUPART_PORT)) {
        char* end = nullptr;
        const long number = std::strtol(port->c_str(), &end, 10);
        // The whole text must be a number, and port 0 is refused even if the parser lets it
        // through.
        if (port->empty() || *end != '\0' || number <= 0 || number > 65535) {
            return ePebbletExit_BadPort;
        }
        url->mPort = number;
    }
    url->mPath = UrlPart(u.get(), CURLUPART_PATH).value_or("");
    url->mQuery = UrlPart(u.get(), CURLUPART_QUERY);
    return kBuilderContinue;
}

std::string AddPercentEscapes(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // "/", "?" and "%" count as plain, so a whole URL keeps its structure: "Office Laser"
        // becomes "Office%20Laser", and a second pass changes nothing.
        const bool plain = c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                           c != '`' && c != '{' && c != '|' && c != '}';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// Here "/" and "%" are data and become "%2F" and "%25", so escaping a text twice changes it.
std::string EscapeSegment(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

bool DecodePercentEscapes(const std::string& text, std::string* decoded) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, which is "/".
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else if (text[i] == '%') {
            return false;  // a "%" that starts no escape: the text is no escaped UTF-8
        } else {
            out += text[i];
        }
    }
    // Checked after decoding, because one character can span several escapes, as in "%C3%A9". A
    // NUL from "%00" is valid UTF-8 but would end the text early as a C string.
    if (!IsValidUTF8(out) || out.find('\0') != std::string::npos) {
        return false;
    }
    *decoded = std::move(out);
    return true;
}
