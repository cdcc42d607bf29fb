// One request of the embedded HTTP server: the header block read from the
// connection, the request line split into method, path, query and version,
// the requested file relative to the document root, and the recognised
// request headers, parsed on first use.
//
// The server serves GET only; a request that cannot be read or parsed gets
// no response (the session closes the connection). A requested path is
// judged by its components, never by how it is spelt: it is percent-decoded
// once, read as UTF-8 and split at '/' and '\'; a component that is empty
// (other than a trailing one), ".", "..", holds a NUL or a ':' (a stream),
// or a path longer than the decoder takes, is refused before any file is
// touched, and the static-file handler answers it 404.
#pragma once

#include "platform/socket.h"
#include "platform/text.h"

#include <map>
#include <string>
#include <vector>

class CHTTPRequest {
public:
    // The most characters the decoder takes.
    static constexpr std::size_t kMaxDecodedInput = 255;

    // Reads the header block (lines up to and including the empty line).
    // False when a read fails, the peer closes first or a limit of the
    // socket helpers is passed (line length, line count, read time-out).
    bool HaveRequest(SOCKET s);
    // Splits and checks the request line; true when the request may be
    // answered (a refused path is answered 404 by the static files).
    bool ParseRequest();
    // The file name and extension from the path; false for a path without
    // any '/'.
    bool ParseRequestURI();
    // False when the path was refused (see above).
    bool IsInsideDocumentRoot() const { return !mPathRefused; }
    // The value of a recognised header (exact name); false when the
    // request carries none.
    bool GetHeader(const std::string& name, std::string* value);
    bool IsRootRequest() const { return mURI == "/"; }

    // Decodes "%XY" escapes in place, on at most the first 255 characters;
    // an invalid hex digit counts as 3 (first) or F (second) and is logged;
    // a decoded zero byte ends the text; an escape cut off by the end of
    // the text is kept as it is.
    static void PercentDecode(std::string& text);

    // The header block as read (the fuzz target and tests set it).
    const std::vector<std::string>& GetLines() const { return mLines; }
    void SetLines(std::vector<std::string> lines);

    const std::string& GetMethod() const { return mMethod; }
    const std::string& GetURI() const { return mURI; }
    const std::string& GetVersion() const { return mVersion; }
    const std::string& GetQuery() const { return mQuery; }
    const WString& GetFileName() const { return mFileName; }
    const WString& GetExtension() const { return mExtension; }

private:
    void ParseHeaders();

    std::vector<std::string> mLines;
    std::string mMethod;
    std::string mURI;
    std::string mVersion;
    std::string mQuery;
    WString mFileName;  // components joined by '\'
    WString mExtension;
    std::map<std::string, std::string> mHeaders;
    bool mHeadersParsed = false;
    bool mPathRefused = false;
};
