// One request of the embedded HTTP server (see CHTTPRequest.h).
#include "Service/discovery/EmbeddedHTTPServer/CHTTPRequest.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/runtime/sockutil.h"

#include <algorithm>
#include <array>

namespace {

// The request headers a request may carry that the server keeps.
constexpr std::array<const char*, 19> kRecognisedHeaders = {
    "Accept",          "Accept-Charset",    "Accept-Encoding",   "Accept-Language", "Authorization",
    "Expect",          "From",              "Host",              "If-Match",        "If-Modified-Since",
    "If-None-Match",   "If-Range",          "If-Unmodified-Since", "Max-Forwards",  "Proxy-Authorization",
    "Range",           "Referer",           "TE",                "User-Agent",
};

// The match is exact and case-sensitive: "Host" is kept, while "host" or "HOST" is dropped during
// parsing, and GetHeader then reports it as absent.
bool IsRecognisedHeader(const std::string& name) {
    return std::find(kRecognisedHeaders.begin(), kRecognisedHeaders.end(), name) != kRecognisedHeaders.end();
}

// Answers 0 to 15, or -1 for a character that is no hex digit; DecodeEscapes puts its own
// substitute in place of the -1 before it shifts and combines the digits.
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

// Decodes `input` into `output` without the length limit; stops at a
// decoded zero byte and says so.
void DecodeEscapes(const std::string& input, std::string* output, bool* sawNul) {
    output->clear();
    *sawNul = false;
    for (std::size_t i = 0; i < input.size(); ++i) {
        // An escape needs two characters after the '%'. With "%41" the size is 3 and i + 2 is 2,
        // so it decodes to 'A'; with "%4" i + 2 equals the size and both characters are copied as
        // they stand.
        if (input[i] != '%' || i + 2 >= input.size()) {
            output->push_back(input[i]);
            continue;
        }
        int high = HexValue(input[i + 1]);
        int low = HexValue(input[i + 2]);
        // The substitutes keep the result defined: "%zz" becomes (3 << 4) | 15 = 0x3F, a '?'.
        // Without them a negative value would be shifted and merged into the byte.
        if (high < 0) {
            ASSERT_LOG(high >= 0);
            high = 3;
        }
        if (low < 0) {
            ASSERT_LOG(low >= 0);
            low = 15;
        }
        const char byte = static_cast<char>((high << 4) | low);
        if (byte == '\0') {
            *sawNul = true;
            return;
        }
        output->push_back(byte);
        // Steps over the two digits; the loop's own increment steps over the '%'. Decoded output
        // is not scanned again, so "%2541" yields the text "%41" and not 'A'.
        i += 2;
    }
}

// Strips spaces only, at both ends; tabs and line ends stay, so ParseHeaders cuts the line at its
// CR before calling this. Text made up of spaces alone becomes empty.
std::string TrimBlanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// Whether one decoded path component may name an item of the document
// root: not empty, not "." or "..", no stream part.
bool IsServableComponent(const WString& component) {
    return !component.empty() && component != u"." && component != u".." &&
           component.find(u':') == WString::npos;
}

}  // namespace

void CHTTPRequest::PercentDecode(std::string& text) {
    // The cut comes before decoding, so the limit counts encoded characters: 255 characters of
    // "%41" escapes give 85 decoded ones. An escape split by the cut stays as literal text.
    if (text.size() > kMaxDecodedInput) {
        text.resize(kMaxDecodedInput);
    }
    std::string decoded;
    bool sawNul = false;
    DecodeEscapes(text, &decoded, &sawNul);
    text = std::move(decoded);
}

void CHTTPRequest::SetLines(std::vector<std::string> lines) {
    mLines = std::move(lines);
    // Headers are parsed lazily, so replacing the lines must also drop what was parsed from the
    // old ones; otherwise GetHeader would go on answering from the previous request.
    mHeaders.clear();
    mHeadersParsed = false;
}

bool CHTTPRequest::HaveRequest(SOCKET s) {
    std::vector<std::string> lines;
    if (!ReadHTTPHeaderLines(s, lines)) {
        return false;
    }
    SetLines(std::move(lines));
    if (IsDebugLevelEnabled(eDebugCategory_HTTPSession, eDebugLevel_Debug)) {
        QVLOG(HTTPSession, Debug, "CHTTPRequest::HaveRequest - Received:");
        for (const std::string& line : mLines) {
            // Decoding works in place and may shorten the text, so it runs on a copy. mLines must
            // stay as received, because ParseRequest and ParseHeaders work on the raw lines.
            std::string decoded = line;
            PercentDecode(decoded);
            QVLOG(HTTPSession, Debug, "%s", decoded.c_str());
        }
    }
    return true;
}

bool CHTTPRequest::ParseRequest() {
    if (mLines.empty()) {
        QVLOG(HTTPSession, Debug, "CHTTPRequest::ParseRequest - Invalid HTTP Request, empty\n");
        return false;
    }
    // Lines keep their terminators here, so a block properly ended by CR LF has "\r\n" as its last
    // line and passes this test.
    if (mLines.back() == "\n") {
        QVLOG(HTTPSession, Warn, "CHTTPRequest::ParseRequest - Invalid HTTP Request, header ended by a bare line feed\n");
        return false;
    }
    const std::string& line = mLines.front();
    // For "GET /a?x=1 HTTP/1.1\r\n" methodEnd is 3 and targetEnd is 10, so the target is the 6
    // characters "/a?x=1". It splits into path "/a" and query "x=1", and the version is the 8
    // characters from index 11 up to the CR.
    const std::size_t methodEnd = line.find(' ');
    if (methodEnd == std::string::npos) {
        QVLOG(HTTPSession, Debug, "CHTTPRequest::ParseRequest - Invalid HTTP Request, missing method\n");
        return false;
    }
    mMethod = line.substr(0, methodEnd);
    const std::size_t targetEnd = line.find(' ', methodEnd + 1);
    if (targetEnd == std::string::npos) {
        QVLOG(HTTPSession, Debug, "CHTTPRequest::ParseRequest - Invalid HTTP Request, missing URI\n");
        return false;
    }
    const std::string target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    // The split is made on the undecoded target, so an escaped "%3F" stays part of the path. mURI
    // is kept undecoded as well; only the query is decoded here.
    const std::size_t question = target.find('?');
    mQuery.clear();
    if (question != std::string::npos) {
        mURI = target.substr(0, question);
        if (question + 1 < target.size()) {
            mQuery = target.substr(question + 1);
            PercentDecode(mQuery);
        }
    } else {
        mURI = target;
    }
    // Must run before the IsInsideDocumentRoot test below, because it sets the mPathRefused flag
    // that test reads.
    ParseRequestURI();
    const std::size_t versionEnd = line.find('\r', targetEnd + 1);
    if (versionEnd == std::string::npos) {
        QVLOG(HTTPSession, Debug, "CHTTPRequest::ParseRequest - Invalid HTTP Request, missing version\n");
        return false;
    }
    mVersion = line.substr(targetEnd + 1, versionEnd - targetEnd - 1);
    if (mMethod != "GET") {
        QVLOG(HTTPSession, Warn, "CHTTPRequest::ParseRequest - Unsupport method %s\n", mMethod.c_str());
        return false;
    }
    // A refused path is only logged and the request still counts as valid, so the client gets a
    // response rather than a bare close. Code that opens files has to ask IsInsideDocumentRoot
    // itself.
    if (!IsInsideDocumentRoot()) {
        QVLOG(HTTPSession, Warn, "CHTTPRequest::ParseRequest - Requesting file is outside of document root. '%s'\n",
              mURI.c_str());
    }
    return true;
}

bool CHTTPRequest::ParseRequestURI() {
    mFileName.clear();
    mExtension.clear();
    mPathRefused = false;
    const std::size_t slash = mURI.find('/');
    if (slash == std::string::npos) {
        QVLOG(HTTPSession, Debug, "CHTTPRequest::ParseRequestURI - Illformed URI %s\n", mURI.c_str());
        return false;
    }
    if (slash + 1 == mURI.size()) {
        QVLOG(HTTPSession, Debug,
              "CHTTPRequest::ParseRequestURI - Requesting URI is terminated with a slash, no file name.\n");
        return true;
    }
    const std::string raw = mURI.substr(slash + 1);
    std::string decoded;
    bool sawNul = false;
    // Decoding comes before the split into components, so "%2e%2e%2f" is judged exactly like
    // "../". The uncut decoder is used, and the length of raw is tested separately, so that an
    // overlong path is refused rather than shortened into another name.
    DecodeEscapes(raw, &decoded, &sawNul);
    QVLOG(HTTPSession, Debug, "CHTTPRequest::ParseRequestURI - File Name: %s\n", decoded.c_str());
    const WString wide = Utf8ToUtf16(decoded);
    // Refused: a path the decoder would have cut, a NUL, text that is not
    // UTF-8, and components that name no item of the root.
    mPathRefused = raw.size() > kMaxDecodedInput || sawNul || Utf16ToUtf8(wide) != decoded;
    std::size_t start = 0;
    // The bound is inclusive so that the empty component after a final separator is visited too.
    // For "docs/a.html" the components are "docs" and "a.html", giving "docs\a.html"; for "docs/"
    // the second one starts at 5, the size, and is accepted as trailing.
    while (!mPathRefused && start <= wide.size()) {
        const std::size_t end = std::min(wide.find_first_of(u"/\\", start), wide.size());
        const WString component = wide.substr(start, end - start);
        // Only an empty component at the very end, after at least one separator, is tolerated.
        // "a//b" is refused at its middle component, and a URI of "//" at its first.
        const bool trailing = end == wide.size() && component.empty() && start > 0;
        if (!trailing && !IsServableComponent(component)) {
            mPathRefused = true;
            break;
        }
        if (!component.empty()) {
            if (!mFileName.empty()) {
                mFileName += u'\\';
            }
            mFileName += component;
        }
        if (end == wide.size()) {
            break;
        }
        start = end + 1;
    }
    if (mPathRefused) {
        // Components accepted before the bad one were already appended, so the name is emptied; a
        // refused path must not leave a usable partial name behind. The true result means only
        // that the URI had a '/'.
        mFileName.clear();
        return true;
    }
    if (!wide.empty() && (wide.back() == u'/' || wide.back() == u'\\')) {
        mFileName += u'\\';  // a folder named with its trailing separator
    }
    const std::size_t dot = mFileName.rfind(u'.');
    if (dot == WString::npos) {
        QVLOG(HTTPSession, Debug, "CHTTPRequest::ParseRequestURI - Requesting file does not have an extesion.\n");
    } else if (dot + 1 == mFileName.size()) {
        QVLOG(HTTPSession, Debug,
              "CHTTPRequest::ParseRequestURI - Requesting file is terminated with a dot, no extension.\n");
    } else {
        mExtension = mFileName.substr(dot + 1);
        QVLOG(HTTPSession, Debug, "CHTTPRequest::ParseRequestURI - File Extension: %s\n",
              Utf16ToUtf8(mExtension).c_str());
    }
    return true;
}

void CHTTPRequest::ParseHeaders() {
    mHeadersParsed = true;
    for (std::size_t i = 1; i < mLines.size(); ++i) {
        std::string line = mLines[i];
        const std::size_t cr = line.find('\r');
        if (cr != std::string::npos) {
            line.resize(cr);
        }
        line = TrimBlanks(line);
        // The first colon separates name and value, so "Host: srv:8081" gives "srv:8081". The line
        // was trimmed beforehand, so a header whose value is only spaces ends at its colon and
        // counts as absent.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon + 1 == line.size()) {
            continue;
        }
        const std::string name = line.substr(0, colon);
        if (IsRecognisedHeader(name)) {
            // When a header is repeated, the last one with a value wins.
            mHeaders[name] = TrimBlanks(line.substr(colon + 1));
        }
    }
}

// Not const, because the first call parses the headers and later calls reuse the map. The output
// is emptied even when the result is false, so it does not keep a caller's default.
bool CHTTPRequest::GetHeader(const std::string& name, std::string* value) {
    if (!mHeadersParsed) {
        ParseHeaders();
    }
    value->clear();
    const auto found = mHeaders.find(name);
    if (found == mHeaders.end()) {
        return false;
    }
    *value = found->second;
    return true;
}
