// The print-configuration commands of the HTTP service: the printer list,
// a printer's PPD forks and information, the validation code questions
// and the Direct Print announcements. The HTTP server offers every request
// here first; a command answers on the connection whatever happens and
// reports true, so that the HTTP server sends nothing more.
#include "Service/print/vessik_session.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/print/vessik_queue.h"
#include "Service/runtime/sockutil.h"

#include <cstdlib>
#include <cstring>

namespace {

// The command literals include the leading slash, because they are compared at offset 4 of the
// request line, directly behind "GET ".
constexpr const char* kPrinterList = "/PRINTER_LIST";
constexpr const char* kPrinterConfig = "/PRINTER_CONFIG";
constexpr const char* kPrinterInfo = "/PRINTER_INFO";
constexpr const char* kValidateCode = "/VALIDATE_CODE";
constexpr const char* kValidateConfig = "/VALIDATE_CONFIG";
constexpr const char* kValidateBrowseCodes = "/VALIDATE_BROWSE_CODES";
constexpr const char* kValidateRequired = "/VALIDATE_REQUIRED";
// This literal is a prefix of the next one, so a single prefix test in HandlePrintConfigCommand
// catches both commands. ValidateDirectPrint then tests for the longer one to tell them apart.
constexpr const char* kValidateDP = "/VALIDATE_DP";
constexpr const char* kValidateDPAndLog = "/VALIDATE_DP_AND_LOG";

constexpr const char* kSlash = "/";
// Used as a set of characters, not as a sequence: whichever of the three comes first ends the
// parameter.
constexpr const char* kSlashOrLineEnd = "/\r\n";

// Builds the body first, because the Content-Length header needs its size in bytes. `status` must
// bring its own line end. The other texts go into the page unescaped, so they have to be fixed
// literals, as in the three page methods below. The first failed send ends the reply with false.
bool SendFixedPage(SOCKET s, const char* status, const char* title, const char* heading, const char* text) {
    const std::string body = std::string("<HTML>\r\n<HEAD><TITLE>") + title + "</TITLE></HEAD>\r\n<BODY><H1>" + heading +
                             "</H1>" + text + "</BODY>\r\n</HTML>\r\n";
    if (!send_string(s, status) || !SendServerHeader(s)) {
        return false;
    }
    const std::string head = FormatA("Connection: close\r\nContent-Length: %lu\r\nContent-Type: text/html\r\n\r\n",
                                     static_cast<unsigned long>(body.size()));
    return send_string(s, head.c_str()) && send_data(s, body.data(), static_cast<int>(body.size()));
}

// Sends the body as it stands with status 200. The length counts the UTF-8 bytes of the body, not
// its characters.
bool SendText(SOCKET s, const std::string& body) {
    if (!send_string(s, "HTTP/1.1 200 OK\r\n") || !SendServerHeader(s)) {
        return false;
    }
    const std::string head = FormatA("Connection: close\r\nContent-Type: text/html\r\nContent-Length: %lu\r\n\r\n",
                                     static_cast<unsigned long>(body.size()));
    return send_string(s, head.c_str()) && send_data(s, body.data(), static_cast<int>(body.size()));
}

// `at` must not lie past the end of the line, or compare throws. The callers use 4, which the "GET
// " test in HandlePrintConfigCommand has made valid. A line too short for the literal simply
// compares unequal.
bool HasPrefixAt(const std::string& line, std::size_t at, const char* literal) {
    return line.compare(at, std::strlen(literal), literal) == 0;
}

// The path equals the literal, or the literal and one '/'.
bool IsPathOrPathSlash(const std::string& path, const char* literal) {
    return path == literal || path == std::string(literal) + "/";
}

// The slash-separated parameters after a command's literal: each ends at
// its terminator; once one is missing, it and all later ones are empty.
std::vector<std::string> CutParameters(const std::string& line, std::size_t start,
                                       std::initializer_list<const char*> terminators) {
    std::vector<std::string> values;
    std::size_t at = start;
    // The start can lie past the end: "GET /VALIDATE_CODE" has 18 characters, and the caller
    // passes 19. Without this test find_first_of would still cope, but the intent is that all
    // values then come back empty.
    bool missing = at > line.size();
    for (const char* terminator : terminators) {
        if (missing) {
            values.emplace_back();
            continue;
        }
        // In "GET /VALIDATE_CODE/Q1/2/777/ HTTP/1.1" the start is 19, and the three cuts give
        // "Q1", "2" and "777".
        const std::size_t end = line.find_first_of(terminator, at);
        if (end == std::string::npos) {
            missing = true;
            values.emplace_back();
            // Goes on instead of leaving the loop, so that the result has one entry for each
            // terminator. The callers index it without checking its size.
            continue;
        }
        values.push_back(line.substr(at, end - at));
        // Steps over the terminator. Two slashes in a row therefore give an empty value, after
        // which cutting goes on normally.
        at = end + 1;
    }
    return values;
}

// The value of `key` in a Direct Print request line, up to the next '?'
// or '/'; `present` tells whether the key is there.
std::string RequestValue(const std::string& line, const std::string& key, bool* present) {
    // The key carries its '?' and '=', so "?Code1=" does not match inside "?Code10=". From
    // "?Queue=Lab?Code1=42/" the key "?Queue=" yields "Lab" and "?Code1=" yields "42". The first
    // occurrence counts.
    const std::size_t at = line.find(key);
    *present = at != std::string::npos;
    if (!*present) {
        // An absent key and a key with an empty value both return an empty string; only `present`
        // tells them apart.
        return std::string();
    }
    const std::size_t start = at + key.size();
    const std::size_t end = line.find_first_of("?/", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A queue found by its decoded name, released on every path.
class StNamedQueue {
public:
    // Decodes the name before the lookup and logs a miss, so the commands only have to answer 404.
    // A queue that was found is held by a reference, which the destructor gives back.
    explicit StNamedQueue(std::string name) : mName(std::move(name)) {
        vessik_session::UnescapeName(mName);
        mQueue = vessik_queue::FindQueueByUTF8Name(mName);
        if (mQueue == nullptr) {
            QVLOG(VessikSession, Info, "invalid queue name (%s)\n", mName.c_str());
        }
    }
    ~StNamedQueue() {
        if (mQueue != nullptr) {
            mQueue->Release();
        }
    }
    // A copy would release the same reference a second time.
    StNamedQueue(const StNamedQueue&) = delete;
    StNamedQueue& operator=(const StNamedQueue&) = delete;
    // Null when the queue was not found, so a command must test the object before using the arrow.
    vessik_queue* operator->() const { return mQueue; }
    explicit operator bool() const { return mQueue != nullptr; }
    const std::string& Name() const { return mName; }

private:
    std::string mName;
    vessik_queue* mQueue = nullptr;
};

// Expects queue name, validator number and code, in that order. The answer lies in the status: 404
// for an unknown queue, 200 for an accepted code, 400 for a refused one.
void ValidateCode(SOCKET s, const std::string& line, std::size_t start) {
    QVLOG(VessikSession, Info, "request to validate code\n");
    const std::vector<std::string> p = CutParameters(line, start, {kSlash, kSlash, kSlashOrLineEnd});
    StNamedQueue queue(p[0]);
    if (!queue) {
        vessik_session::Send404Page(s);
        return;
    }
    // Unescaped only after the cut, so that a separator produced by the unescaping cannot split
    // the code.
    std::string code = p[2];
    vessik_session::UnescapeName(code);
    // A missing or non-numeric number becomes 0 here and is left to the queue to judge.
    if (queue->validate_code(std::atol(p[1].c_str()), code)) {
        vessik_session::Send200Page(s);
    } else {
        vessik_session::Send400Page(s);
    }
}

// Builds one line per validator, numbered from 1: number, tab, configuration, CR LF. The whole
// body is collected before anything is sent, so a failure at a later validator can still be
// answered with a clean 404 instead of a reply that breaks off.
void ValidateConfig(SOCKET s, const std::string& line, std::size_t start) {
    QVLOG(VessikSession, Info, "request for client code validation config\n");
    const std::vector<std::string> p = CutParameters(line, start, {kSlashOrLineEnd});
    StNamedQueue queue(p[0]);
    if (!queue) {
        vessik_session::Send404Page(s);
        return;
    }
    WString body;
    const std::size_t count = queue->GetValidatorCount();
    for (std::size_t i = 1; i <= count; ++i) {
        // The number goes in first and the same string is then handed to the queue, so the loop
        // relies on that call adding to the body and not replacing it.
        body += Utf8ToUtf16(FormatA("%ld\t", static_cast<long>(i)));
        if (!queue->get_client_validation_config(static_cast<LONG>(i), &body)) {
            QVLOG(VessikSession, Info, "Failed to generate client validation config (%s, %ld)\n",
                  queue.Name().c_str(), static_cast<long>(i));
            vessik_session::Send404Page(s);
            return;
        }
        body += u"\r\n";
    }
    // A queue without validators gets a 200 with an empty body.
    SendText(s, Utf16ToUtf8(body));
}

void ValidateBrowseCodes(SOCKET s, const std::string& line, std::size_t start) {
    QVLOG(VessikSession, Info, "request browse client code validation config\n");
    const std::vector<std::string> p = CutParameters(line, start, {kSlash, kSlashOrLineEnd});
    StNamedQueue queue(p[0]);
    if (!queue) {
        vessik_session::Send404Page(s);
        return;
    }
    // Tested on the text, because atol would turn a missing number into 0 and hide the malformed
    // request.
    if (p[1].empty()) {
        QVLOG(VessikSession, Info, "-- Improperly formatted Valdiate Browse request (%s)\n", line.c_str());
        vessik_session::Send404Page(s);
        return;
    }
    const LONG number = std::atol(p[1].c_str());
    std::string codes;
    if (!queue->get_validation_browse_codes(number, &codes)) {
        QVLOG(VessikSession, Info, "Failed to generate validation browse codes (%s, %ld)\n", queue.Name().c_str(),
              static_cast<long>(number));
        vessik_session::Send404Page(s);
        return;
    }
    SendText(s, codes);
}

// Has three answers: 404 for an unknown queue, 200 with the kind of queue when codes are required,
// and 400 when none are. The 400 is thus a regular "no" and not only a sign of a bad request.
void ValidateRequired(SOCKET s, const std::string& line, std::size_t start) {
    QVLOG(VessikSession, Info, "request browse client validation required config\n");
    const std::vector<std::string> p = CutParameters(line, start, {kSlash});
    StNamedQueue queue(p[0]);
    if (!queue) {
        vessik_session::Send404Page(s);
    } else if (queue->RequiresCodes()) {
        SendText(s, queue->IsDirectPrint() ? "DIRECT_QUEUE" : "SPOOLED_QUEUE");
    } else {
        vessik_session::Send400Page(s);
    }
}

// Serves both Direct Print commands: it finds the queue, gathers the codes, lets the queue check
// them, answers, and records the job if asked to. The queue reference is held by hand here, so a
// return added after the lookup has to release it first.
void ValidateDirectPrint(SOCKET s, const SOCKADDR_STORAGE& peer, const std::string& requestLine) {
    QVLOG(VessikSession, Debug, "socket: %d\n", static_cast<int>(s));
    QVLOG(VessikSession, Debug, "request to direct print: %s", requestLine.c_str());
    bool present = false;
    std::string name = RequestValue(requestLine, "?Queue=", &present);
    vessik_session::UnescapeName(name);
    QVLOG(VessikSession, Info, "parsed queue name = (%s)\n", name.c_str());
    vessik_queue* queue = vessik_queue::FindQueueByUTF8Name(name);
    if (queue == nullptr) {
        QVLOG(VessikSession, Info, "invalid queue name (%s)\n", name.c_str());
        vessik_session::Send404Page(s);
        return;
    }
    std::vector<std::string> codes;
    // Codes must be numbered without a gap: with only Code1 and Code3 in the request the loop ends
    // at 2, and Code3 is not read. A code that is present but empty is still added, so the
    // positions of the later ones hold.
    for (LONG n = 1; n <= kMaxValidationCodes; ++n) {
        std::string code = RequestValue(requestLine, FormatA("?Code%ld=", static_cast<long>(n)), &present);
        if (!present) {
            break;
        }
        vessik_session::UnescapeName(code);
        QVLOG(VessikSession, Info, "parsed code value = (%s)\n", code.c_str());
        codes.push_back(code);
    }
    const bool andLog = HasPrefixAt(requestLine, 4, kValidateDPAndLog);
    // Also asked when the request carried no codes, so the queue decides whether an empty list
    // will do.
    if (!queue->check_codes(codes)) {
        vessik_session::Send400Page(s);
    } else if (andLog && !queue->IsDirectPrint()) {
        // The announcement records a job printed elsewhere: only a Direct
        // Print queue records jobs without spooling them.
        QVLOG(VessikSession, Info, "queue (%s) is not a Direct Print queue; nothing is recorded\n", name.c_str());
        vessik_session::Send400Page(s);
    } else {
        // The client is answered before the job is recorded, and the result of the send is not
        // looked at, so a lost connection does not suppress the record.
        vessik_session::Send200Page(s);
        if (andLog) {
            std::string line = requestLine;
            // The request line itself becomes the text of the recorded job, so its line end is
            // taken off first.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
            queue->AddJob(std::make_unique<vessik_job>(MakeWideString(line.data(), line.size()), peer));
        }
    }
    queue->Release();
}

}  // namespace

bool vessik_session::Send200Page(SOCKET s) {
    return SendFixedPage(s, "HTTP/1.1 200 OK\r\n", "200 OK", "OK", "This request was accepted by the server.");
}

bool vessik_session::Send400Page(SOCKET s) {
    return SendFixedPage(s, "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request", "Bad Request",
                         "This request is not supported by this server.");
}

bool vessik_session::Send404Page(SOCKET s) {
    return SendFixedPage(s, "HTTP/1.1 404 Resource Not Found\r\n", "404 Resource Not Found", "Resource Not Found",
                         "The requested resource is not available on this server.");
}

// Accepts the name in parentheses with at most one slash behind it: "(Lab)/" gives "Lab", and
// "(Lab (2))" gives "Lab (2)" because only the outer pair is removed. "()" succeeds with an empty
// name. On failure `name` is left as it was.
bool vessik_session::ParseParenthesizedName(const std::string& text, std::string* name) {
    std::string t = text;
    if (!t.empty() && t.back() == '/') {
        t.pop_back();
    }
    // The size test must come first, since front and back may not be called on an empty string.
    if (t.size() < 2 || t.front() != '(' || t.back() != ')') {
        return false;
    }
    *name = t.substr(1, t.size() - 2);
    UnescapeName(*name);
    return true;
}

// False means that nothing has been sent and the HTTP server has to answer. Once a command is
// recognised the result is true, even if the command replied with an error page.
bool vessik_session::HandlePrintConfigCommand(SOCKET s, const SOCKADDR_STORAGE& peer,
                                              const std::vector<std::string>& request) {
    const std::string peerText = SocketAddressLength(peer) != 0 ? SocketAddressToStringA(peer) : "Unknown";
    QVLOG(VessikSession, Debug, "print handle command (0x%08lx) %s\n", static_cast<unsigned long>(s),
          peerText.c_str());
    // Besides choosing the method, this ensures that the line has at least 4 characters, which the
    // substr and prefix tests at offset 4 need.
    if (request.empty() || request[0].compare(0, 4, "GET ") != 0) {
        QVLOG(VessikSession, Debug, "unrecognized command; sending 400\n");
        return false;
    }
    const std::string& line = request[0];
    // The last blank is used so that blanks inside a name stay in the path. In "GET /PRINTER_LIST
    // HTTP/1.1" it is at 17, and the path is the 13 characters from 4. Without a protocol version
    // the last blank is the one at 3, and the rest of the line is the path.
    const std::size_t lastBlank = line.rfind(' ');
    const std::string path = lastBlank > 4 ? line.substr(4, lastBlank - 4) : line.substr(4);
    const auto after = [](const char* literal) { return 4 + std::strlen(literal); };

    if (IsPathOrPathSlash(path, kPrinterList)) {
        QVLOG(VessikSession, Info, "sending printer list\n");
        vessik_queue::SendPrinterListXML(s);
    } else if (HasPrefixAt(line, 4, kPrinterConfig) || HasPrefixAt(line, 4, kPrinterInfo)) {
        const bool config = HasPrefixAt(line, 4, kPrinterConfig);
        QVLOG(VessikSession, Info, config ? "sending printer config\n" : "sending printer info\n");
        std::string name;
        // `after` counts from the start of the line, while the path starts at 4, hence the
        // subtraction: for the configuration command `from` is 15, the length of its literal.
        const std::size_t from = after(config ? kPrinterConfig : kPrinterInfo) - 4;
        if (!ParseParenthesizedName(from <= path.size() ? path.substr(from) : std::string(), &name)) {
            QVLOG(VessikSession, Info, "printer is not on this machine; sending 404\n");
            Send404Page(s);
        } else {
            QVLOG(VessikSession, Info, "sending printer config for '%s'\n", name.c_str());
            if (config) {
                vessik_queue::SendPPDForksByName(s, name);
            } else {
                vessik_queue::SendPrinterInfoByName(s, name);
            }
        }
    } else if (HasPrefixAt(line, 4, kValidateCode)) {
        // The added 1 steps over the slash between command and first parameter; CutParameters
        // copes with a start past the end of the line.
        ValidateCode(s, line, after(kValidateCode) + 1);
    } else if (HasPrefixAt(line, 4, kValidateConfig)) {
        ValidateConfig(s, line, after(kValidateConfig) + 1);
    } else if (HasPrefixAt(line, 4, kValidateBrowseCodes)) {
        ValidateBrowseCodes(s, line, after(kValidateBrowseCodes) + 1);
    } else if (HasPrefixAt(line, 4, kValidateRequired)) {
        ValidateRequired(s, line, after(kValidateRequired) + 1);
    } else if (HasPrefixAt(line, 4, kValidateDP)) {
        // Gets the whole line, because its values are found by key and not by position.
        ValidateDirectPrint(s, peer, line);
    } else {
        QVLOG(VessikSession, Debug, "unrecognized request; sending 404\n");
        return false;
    }
    return true;
}
