// The response of one HTTP connection (see CHTTPResponse.h).
#include "Service/discovery/EmbeddedHTTPServer/CHTTPResponse.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/discovery/EmbeddedHTTPServer/http_document_root.h"
#include "Service/discovery/EmbeddedHTTPServer/http_tables.h"
#include "Service/runtime/XMLWriter.h"
#include "Service/runtime/runtime_settings.h"
#include "Service/runtime/sockutil.h"
#include "platform/nt_file.h"

#include <cinttypes>
#include <vector>

namespace {

// Builds and sends the single answer of a connection. The Send methods set status, name, type and
// length in the members, BuildHeader turns these into the header block, and the body follows from
// a file or from memory. Files go through StreamFileContent, whose false result means nothing has
// been sent yet, so an error page can still go out. The members carry over from one call to the
// next, so each path must set or reset what the header will show before it streams.
constexpr std::size_t kVersionBufferSize = 256;
constexpr DWORD kFileChunk = 65536;

// A header value as it may go out: without CR and LF.
std::string HeaderValue(const std::string& text) {
    // Dropping the two characters joins the pieces: "a\r\nB: c" goes out as "aB: c" within the
    // same header line.
    std::string value;
    value.reserve(text.size());
    for (const char c : text) {
        if (c != '\r' && c != '\n') {
            value.push_back(c);
        }
    }
    return value;
}

// The extension of a file name: the text after its last dot, empty when
// there is none.
WString ExtensionOf(const WString& name) {
    // A name ending in a dot, such as "a.", also yields an empty text, which SetFileName rejects
    // like a name without a dot.
    const std::size_t dot = name.rfind(u'.');
    return dot == WString::npos ? WString() : name.substr(dot + 1);
}

}  // namespace

void CHTTPResponse::SetHTTPCode(LONG code) {
    // The code is stored before the lookup, so an unknown code still goes out in the status line,
    // with an empty text after it.
    m_HTTPCode = code;
    const char* text = GetHTTPStatusText(code);
    if (text == nullptr) {
        m_HTTPMsg.clear();
        QVLOG(HTTPSession, Error, "CHTTPResponse::SendError - Unexpected HTTP response code %d", static_cast<int>(code));
        ASSERT_LOG(text != nullptr);
        return;
    }
    m_HTTPMsg = text;
}

bool CHTTPResponse::SetFileName(const WString& name) {
    const WString extension = ExtensionOf(name);
    std::string type;
    // The type is looked up into a local first, so a rejected name leaves the previous file name
    // and content type untouched.
    if (extension.empty() || !LookupContentType(extension, &type)) {
        QVLOG(HTTPSession, Warn, "CHTTPResponse::SetFileName - Unsupported file extension '%s'",
              Utf16ToUtf8(extension).c_str());
        return false;
    }
    mFileName = name;
    mContentType = type;
    return true;
}

void CHTTPResponse::SetContentType(const WString& extension) {
    std::string type;
    if (!LookupContentType(extension, &type)) {
        QVLOG(HTTPSession, Warn, "CHTTPResponse::SetContentType - Unsupport content type %s",
              Utf16ToUtf8(extension).c_str());
        return;
    }
    mContentType = type;
}

std::string CHTTPResponse::BuildHeader() const {
    char version[kVersionBufferSize];
    Installed<RuntimeHooks>::Get().GetProgramFileVersion(version, sizeof version);
    // Guarantees a terminator even if the hook filled the whole buffer, since the array is used as
    // a C string below.
    version[sizeof version - 1] = '\0';
    std::string header = FormatA("HTTP/1.1 %d %s\r\n", static_cast<int>(m_HTTPCode), m_HTTPMsg.c_str());
    header += "Server: Quorvant/" + HeaderValue(version) + "\r\n";
    if (!mLocation.empty()) {
        header += "Location: http://" + HeaderValue(mLocation) + "\r\n";
    }
    if (!mContentType.empty()) {
        header += "Content-Type: " + HeaderValue(mContentType) + "\r\n";
    }
    if (mAttachment) {
        header += "Content-Disposition: attachment; filename=" + HeaderValue(Utf16ToUtf8(mFileName)) + "\r\n";
    }
    // Written in every response, also as 0 for a redirect, so mContentLength must hold the body's
    // exact size before the header is sent. The cast makes the argument match PRId64.
    header += FormatA("Content-Length: %" PRId64 "\r\n", static_cast<std::int64_t>(mContentLength));
    header += "Connection: close\r\n\r\n";
    return header;
}

bool CHTTPResponse::StreamHTTPHeader(SOCKET s) {
    const std::string header = BuildHeader();
    QVLOG(HTTPSession, Debug, "CHTTPResponse::StreamHTTPHeader - Sending:\n[\n%s]", header.c_str());
    return send_string(s, header.c_str());
}

bool CHTTPResponse::SendFileBody(SOCKET s, HANDLE file) {
    std::vector<char> buffer(kFileChunk);
    // Counts down from the length already announced in the header, not from the file's current
    // size, so a file that grew meanwhile does not overrun it. A file of 150000 bytes goes out as
    // 65536, 65536 and 18928.
    INT64 left = mContentLength;
    while (left > 0) {
        const DWORD want = left < static_cast<INT64>(kFileChunk) ? static_cast<DWORD>(left) : kFileChunk;
        DWORD got = 0;
        // A successful read of 0 bytes means the end of the file; without this test the loop would
        // never finish, as left would stop shrinking.
        if (!ReadFile(file, buffer.data(), want, &got) || got == 0) {
            return false;  // the file shrank or failed: the peer misses what was promised
        }
        if (!send_data(s, buffer.data(), static_cast<int>(got))) {
            return false;
        }
        left -= got;
    }
    return true;
}

bool CHTTPResponse::StreamFileContent(SOCKET s, bool setStatus200) {
    const std::string name = Utf16ToUtf8(mFileName);
    HANDLE file = mDocumentRoot != nullptr ? mDocumentRoot->OpenItem(mFileName) : INVALID_HANDLE_VALUE;
    // A folder that happens to carry a served extension is no file.
    if (file != INVALID_HANDLE_VALUE && NTIsDirectory(file, __FILE__, __LINE__)) {
        // Closing through the handle's address lets the test below treat a folder as not found,
        // which relies on the handle being INVALID_HANDLE_VALUE afterwards.
        HTTPDocumentRoot::CloseItem(&file);
    }
    if (file == INVALID_HANDLE_VALUE) {
        QVLOG(HTTPSession, Debug, "CHTTPResponse::StreamFileContent - File not found %s\n", name.c_str());
        SetHTTPCode(404);
        return false;
    }
    LONGLONG size = 0;
    if (!GetFileSizeEx(file, &size) || size <= 0) {
        QVLOG(HTTPSession, Debug, "CHTTPResponse::StreamFileContent - Empty file %s\n", name.c_str());
        SetHTTPCode(503);
        HTTPDocumentRoot::CloseItem(&file);
        return false;
    }
    // SendErrorPage passes false here, so that an error file goes out under the error's own status
    // instead of 200.
    if (setStatus200) {
        SetHTTPCode(200);
    }
    mContentLength = size;
    // A failed header or body send still leads to true below. Part of a response may already be on
    // the wire, and a false would make the callers send an error page after it.
    if (StreamHTTPHeader(s)) {
        QVLOG(HTTPSession, Debug, "CHTTPResponse::StreamFileContent - Sending file %s\n", name.c_str());
        if (!SendFileBody(s, file)) {
            QVLOG(HTTPSession, Error, "QVNTTransmitFile - Failed to send file %s", name.c_str());
        }
    }
    HTTPDocumentRoot::CloseItem(&file);
    return true;
}

bool CHTTPResponse::SendFile(SOCKET s, const WString& name, bool quiet) {
    SetFileName(name);
    const bool sent = StreamFileContent(s, true);
    // In quiet mode a false result leaves the connection unused and the 404 or 503 in m_HTTPCode,
    // so the caller can still choose another answer.
    if (!sent && !quiet) {
        SendErrorPage(s, true);
    }
    return sent;
}

bool CHTTPResponse::SendErrorPage(SOCKET s, bool tryErrorFile) {
    // The code must be set beforehand, by SetHTTPCode or by a failed StreamFileContent, because
    // the page is built from it.
    ASSERT_LOG(m_HTTPCode != 200 && m_HTTPCode != 0);
    if (tryErrorFile) {
        // Saved because a failed StreamFileContent overwrites both members. If the code is 503 and
        // "503.html" is missing, the attempt sets 404, and the restore below brings 503 back for
        // the built-in page.
        const LONG code = m_HTTPCode;
        const std::string message = m_HTTPMsg;
        SetFileName(Utf8ToUtf16(std::to_string(code) + ".html"));
        // SendDispositionFile may have set this; an error page must not be offered as a download.
        mAttachment = false;
        if (StreamFileContent(s, false)) {
            return true;
        }
        m_HTTPCode = code;
        m_HTTPMsg = message;
    }
    const std::string body = "<HTML><HEAD><TITLE>Error: " + m_HTTPMsg + "</TITLE></HEAD><BODY><H1>Error: " +
                             m_HTTPMsg + "</H1></BODY></HTML>";
    mContentType = "text/html";
    mContentLength = static_cast<INT64>(body.size());
    if (!StreamHTTPHeader(s)) {
        return false;
    }
    return send_string(s, body.c_str());
}

bool CHTTPResponse::SendError(SOCKET s, LONG code, bool tryErrorFile) {
    SetHTTPCode(code);
    return SendErrorPage(s, tryErrorFile);
}

bool CHTTPResponse::SendRedirect(SOCKET s, const std::string& target) {
    mFileName.clear();
    mLocation.clear();
    m_HTTPMsg.clear();
    mAttachment = false;
    mContentLength = 0;
    SetHTTPCode(307);
    mLocation = target;
    return StreamHTTPHeader(s);
}

bool CHTTPResponse::SendDispositionFile(SOCKET s, const std::string& name) {
    WString wide;
    for (const char c : name) {
        // Each byte becomes one character of the same value, so 0xE9 turns into U+00E9; the name
        // is not read as UTF-8. The step through unsigned char prevents sign extension, which
        // would give 0xFFE9 where char is signed.
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    if (!SetFileName(wide)) {
        QVLOG(HTTPSession, Warn, "CHTTPResponse::SendDispositionFile - Sending illegal disposition file '%s'",
              name.c_str());
        return false;
    }
    // Set only once the extension is accepted, and before streaming, because BuildHeader reads it
    // to add the Content-Disposition line.
    mAttachment = true;
    const bool sent = StreamFileContent(s, true);
    if (!sent) {
        SendErrorPage(s, true);
    }
    return sent;
}

// Leaves the content type alone, so the caller sets it beforehand with SetContentType; with none
// set, the header has no Content-Type line.
bool CHTTPResponse::SendBuffer(SOCKET s, const XMLWriter& writer) {
    if (writer.GetText().empty()) {
        QVLOG(HTTPSession, Debug, "CHTTPResponse::SendBuffer - Empty buffer.\n");
        SetHTTPCode(404);
        return SendErrorPage(s, true);
    }
    std::string text;
    writer.GetUTF8Text(&text);
    SetHTTPCode(200);
    // The length is taken from the converted text, because a character outside ASCII takes more
    // than one byte in UTF-8 and the header must count bytes.
    mContentLength = static_cast<INT64>(text.size());
    if (!StreamHTTPHeader(s)) {
        return false;
    }
    send_data(s, text.data(), static_cast<int>(text.size()));
    return true;
}
