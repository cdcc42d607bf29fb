// The one response of a connection of the embedded HTTP server: the status
// line and header block, a file of the document root, a generated document,
// an error page or a redirect. Headers go out in a fixed order: status,
// "Server:", "Location:", "Content-Type:", "Content-Disposition:",
// "Content-Length:", "Connection: close". Header values never carry a CR or
// LF (they are dropped), so no value can add a header of its own.
//
// Sends report socket failures through their result and the debug log
// (category HTTPSession); a failed send of a file's body is only logged.
#pragma once

#include "platform/socket.h"
#include "platform/text.h"

#include <memory>
#include <string>

class HTTPDocumentRoot;
class XMLWriter;

class CHTTPResponse {
public:
    // The folder files are read from (none: every file is missing).
    void SetDocumentRoot(std::shared_ptr<const HTTPDocumentRoot> root) { mDocumentRoot = std::move(root); }

    // The code and its text; an unknown code gets an empty text (logged).
    void SetHTTPCode(LONG code);
    // Takes the file when the content-type table knows its extension
    // (setting the type); false (logged, nothing changed) otherwise.
    bool SetFileName(const WString& name);
    // The type of an extension; an unknown one changes nothing (logged).
    void SetContentType(const WString& extension);

    bool StreamHTTPHeader(SOCKET s);
    // Sends mFileName with its header (setting 200 first when asked). False
    // with nothing sent when the file cannot be opened (404) or is empty
    // (503); true once the header went out.
    bool StreamFileContent(SOCKET s, bool setStatus200);
    // SetFileName and StreamFileContent; unless quiet, a failure sends the
    // error page (the error file tried). Answers what StreamFileContent did.
    bool SendFile(SOCKET s, const WString& name, bool quiet);
    // The error response of the current code: the file "<code>.html" when
    // asked for and present, else the built-in page.
    bool SendErrorPage(SOCKET s, bool tryErrorFile);
    bool SendError(SOCKET s, LONG code, bool tryErrorFile);
    // 307 with "Location: http://" + target and no body.
    bool SendRedirect(SOCKET s, const std::string& target);
    // A file as an attachment; false without sending anything when its
    // extension is not served.
    bool SendDispositionFile(SOCKET s, const std::string& name);
    // The writer's text in UTF-8 as the body (a 404 when it is empty).
    bool SendBuffer(SOCKET s, const XMLWriter& writer);

    LONG GetHTTPCode() const { return m_HTTPCode; }
    const std::string& GetHTTPMessage() const { return m_HTTPMsg; }
    const std::string& GetContentType() const { return mContentType; }

private:
    std::string BuildHeader() const;
    bool SendFileBody(SOCKET s, HANDLE file);

    WString mFileName;
    std::string mContentType;
    INT64 mContentLength = 0;
    bool mAttachment = false;
    std::string mLocation;
    LONG m_HTTPCode = 0;
    std::string m_HTTPMsg;
    std::shared_ptr<const HTTPDocumentRoot> mDocumentRoot;
};
