// The request URL "qvnt://host:port/Queue?LPRPort=...&location=..." taken
// apart with libcurl's URL parser, and the percent escapes the builder adds
// and removes.
#pragma once

#include <optional>
#include <string>

struct PrinterURL {
    std::string mHost;               // as in the URL; an IPv6 literal keeps its brackets
    std::optional<long> mPort;       // when the URL names one
    std::string mPath;               // still escaped, with its leading "/"
    std::optional<std::string> mQuery;
};

// Splits `text` (already escaped, see AddPercentEscapes). Answers
// kBuilderContinue, or the exit code: 1 not a URL, 3 no host, 4 a port
// outside 1 to 65535.
int ParsePrinterURL(const std::string& text, PrinterURL* url);

// Escapes what may not stand in a URL (blanks, controls, non-ASCII bytes
// and the characters URLs reserve for nothing); a "%" stays, so that text
// that is already escaped passes unchanged.
std::string AddPercentEscapes(const std::string& text);

// Escapes every byte but the unreserved ones: for one path segment.
std::string EscapeSegment(const std::string& text);

// Decodes %XX escapes; false when the result is not UTF-8.
bool DecodePercentEscapes(const std::string& text, std::string* decoded);
