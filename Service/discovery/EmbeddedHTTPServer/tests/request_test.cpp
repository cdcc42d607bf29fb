// Requests as the parser sees them: the request line split into method,
// path, query and version; the file name and extension; the paths it
// refuses whatever their spelling; the recognised headers; the decoder.
#include "Service/discovery/EmbeddedHTTPServer/CHTTPRequest.h"
#include "Service/discovery/EmbeddedHTTPServer/http_discovery_handlers.h"
#include "Service/discovery/EmbeddedHTTPServer/http_server_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The request line is passed on as given, so a test can vary its line ending, while every header
// gets its CR LF here. The request comes back even when ParseRequest refuses it; a caller that
// cares about the verdict passes ok.
CHTTPRequest Parsed(const std::string& requestLine, std::vector<std::string> headers = {}, bool* ok = nullptr) {
    CHTTPRequest request;
    std::vector<std::string> lines = {requestLine};
    for (std::string& header : headers) {
        lines.push_back(header + "\r\n");
    }
    // The block has to end with an empty CR LF line. Without it a refusal could come from the
    // missing end and not from the line under test.
    lines.push_back("\r\n");
    request.SetLines(lines);
    const bool parsed = request.ParseRequest();
    if (ok != nullptr) {
        *ok = parsed;
    }
    return request;
}

TEST(HTTPRequestTest, RequestLinesSplitIntoTheirParts) {
    struct Case {
        const char* line;
        bool parses;
        // The path as sent, escapes included. Only the query and the file name are decoded:
        // "/a%2Fb%2fc.png" keeps its spelling here but gives the file name a\b\c.png.
        const char* uri;
        const char* query;
        // Relative to the document root: the leading slash goes and the others become backslashes,
        // including those that appear only after decoding.
        const char16_t* fileName;
        const char16_t* extension;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", true, "/", "", u"", u""},
        {"GET /a/b.html?x=%41 HTTP/1.1\r\n", true, "/a/b.html", "x=A", u"a\\b.html", u"html"},
        {"GET /docs HTTP/1.0\r\n", true, "/docs", "", u"docs", u""},
        {"GET /docs/ HTTP/1.0\r\n", true, "/docs/", "", u"docs\\", u""},
        {"GET /file. HTTP/1.1\r\n", true, "/file.", "", u"file.", u""},
        {"GET /GetPPD?Office%20Laser HTTP/1.1\r\n", true, "/GetPPD", "Office Laser", u"GetPPD", u""},
        {"GET /Caf%C3%A9.html HTTP/1.1\r\n", true, "/Caf%C3%A9.html", "", u"Caf\u00e9.html", u"html"},
        {"GET /a%2Fb%2fc.png HTTP/1.1\r\n", true, "/a%2Fb%2fc.png", "", u"a\\b\\c.png", u"png"},
        {"GET index.html HTTP/1.1\r\n", true, "index.html", "", u"", u""},  // no slash: ill-formed, still answered
        {"POST / HTTP/1.1\r\n", false, "/", "", u"", u""},
        {"get / HTTP/1.1\r\n", false, "/", "", u"", u""},
        {"GET / HTTP/1.1\n", false, "/", "", u"", u""},  // bare line feed: no version
        {"GET /\r\n", false, "", "", u"", u""},           // no version at all
        {"GET\r\n", false, "", "", u"", u""},
    };
    for (const Case& c : cases) {
        bool ok = false;
        CHTTPRequest request = Parsed(c.line, {}, &ok);
        EXPECT_EQ(ok, c.parses) << c.line;
        // For a refused line only the verdict counts. The remaining columns of those rows are not
        // compared.
        if (!c.parses) {
            continue;
        }
        EXPECT_EQ(request.GetMethod(), "GET") << c.line;
        EXPECT_EQ(request.GetURI(), c.uri) << c.line;
        EXPECT_EQ(request.GetQuery(), c.query) << c.line;
        EXPECT_EQ(request.GetFileName(), c.fileName) << c.line;
        EXPECT_EQ(request.GetExtension(), c.extension) << c.line;
        // This holds for "/" and "index.html" too, whose file names are empty. An empty file name
        // alone therefore does not mean that the path was refused.
        EXPECT_TRUE(request.IsInsideDocumentRoot()) << c.line;
    }
}

// Refusal of a path is separate from failure to parse. ParseRequest still returns true so that the
// client gets an answer, and the refusal shows as IsInsideDocumentRoot being false together with
// an empty file name.
TEST(HTTPRequestTest, PathsThatNameNoItemOfTheRootAreRefusedHoweverSpelt) {
    const std::string longPath = "/" + std::string(300, 'a') + ".html";
    // Covers parent, current and empty segments, plain or escaped, with either kind of slash, then
    // NUL, a colon, and %C3%28, which is not valid UTF-8. The last one has 305 characters after
    // its slash.
    const std::string refused[] = {
        "/../../etc/passwd", "/%2e%2e%2fetc%2fpasswd", "/%2E%2E/x.html", "/..%5cetc%5cpasswd", "/a/%2e/b.html",
        "/a//b.html",        "/x%00.html",             "/%00",           "/a\\..\\b.html",     "/x:AFP_Resource.html",
        "/%C3%28.html",      longPath,
    };
    for (const std::string& path : refused) {
        bool ok = false;
        CHTTPRequest request = Parsed("GET " + path + " HTTP/1.1\r\n", {}, &ok);
        EXPECT_TRUE(ok) << path << ": answered (404), not dropped";
        EXPECT_FALSE(request.IsInsideDocumentRoot()) << path;
        EXPECT_TRUE(request.GetFileName().empty()) << path;
    }
    // The longest path the decoder takes is still served.
    const std::string longest = "/" + std::string(250, 'b') + ".html";
    // 250 letters and ".html" make 255 characters after the slash, exactly the limit the decoder
    // test shows.
    EXPECT_TRUE(Parsed("GET " + longest + " HTTP/1.1\r\n").IsInsideDocumentRoot());
}

TEST(HTTPRequestTest, RecognisedHeadersAreKeptWithoutTheirBlanks) {
    // Names match by exact case, so "host: other" does not replace the Host value. Of two
    // User-Agent lines the later wins, a value ends at a stray CR, and Range without a value
    // counts as absent.
    CHTTPRequest request = Parsed("GET / HTTP/1.1\r\n", {"Host:   server.example.com:8081  ", "host: other",
                                                         "X-Custom: 1", "User-Agent: a", "User-Agent: b", "Range:",
                                                         "Accept: text/html\rjunk"});
    std::string value;
    EXPECT_TRUE(request.GetHeader("Host", &value));
    EXPECT_EQ(value, "server.example.com:8081");
    EXPECT_TRUE(request.GetHeader("User-Agent", &value));
    EXPECT_EQ(value, "b");
    EXPECT_TRUE(request.GetHeader("Accept", &value));
    EXPECT_EQ(value, "text/html");
    EXPECT_FALSE(request.GetHeader("X-Custom", &value));
    EXPECT_FALSE(request.GetHeader("Range", &value));
    // The string still held "text/html" from the Accept lookup, so a failed lookup must have
    // cleared it.
    EXPECT_TRUE(value.empty());
    EXPECT_FALSE(request.GetHeader("host", &value));
}

TEST(HTTPRequestTest, AHeaderBlockEndedByABareLineFeedIsRefused) {
    CHTTPRequest request;
    request.SetLines({"GET / HTTP/1.1\r\n", "Host: a\r\n", "\n"});
    EXPECT_FALSE(request.ParseRequest());
    // The same object is used again with no lines at all, which must give false just as a bad
    // block does.
    request.SetLines({});
    EXPECT_FALSE(request.ParseRequest());
}

TEST(HTTPRequestTest, TheDecoderTakesEscapesInEitherCaseAndStopsAtTheLimitOrANul) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The limit of 255 applies to the text before decoding. In the last row 254 letters and "%41"
    // make 257 characters; the first 255 end in a lone "%", which stays as it does in "end%".
    const Case cases[] = {
        {"a%2Fb%2fc", "a/b/c"},
        {"x%41+y", "xA+y"},
        {"cut%00here", "cut"},
        {"bad%zz", "bad?"},  // invalid digits count as 3 and F
        {"end%4", "end%4"},  // an escape cut off by the end stays as it is
        {"end%", "end%"},
        {std::string(300, 'q'), std::string(255, 'q')},
        {std::string(254, 'q') + "%41", std::string(254, 'q') + "%"},
    };
    for (const Case& c : cases) {
        // PercentDecode changes its argument in place, so it gets a copy.
        std::string text = c.in;
        CHTTPRequest::PercentDecode(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(HTTPRequestTest, QueryParametersHostsAndAddressLiterals) {
    struct Case {
        const char* query;
        const char* key;
        const char16_t* value;
    };
    // The key is passed with its "=", and a value runs up to the next ":". A missing key and an
    // empty value both give an empty string, so the value alone cannot tell them apart.
    const Case cases[] = {
        {"vol=Home:format=text", "vol=", u"Home"}, {"vol=Home:format=text", "format=", u"text"},
        {"vol=Caf\xc3\xa9", "vol=", u"Caf\u00e9"}, {"path=a/b", "vol=", u""},
        {"root=:path=x", "root=", u""},
    };
    for (const Case& c : cases) {
        WString value;
        GetQueryParameter(c.query, c.key, &value);
        EXPECT_EQ(value, c.value) << c.query << " " << c.key;
    }
    // The cut is at the last colon, unless that colon lies inside the brackets of an IPv6 address.
    const std::pair<const char*, const char*> hosts[] = {
        {"server:8081", "server"}, {"[::1]:8081", "[::1]"}, {"[fe80::1]", "[fe80::1]"},
        {"::1", ":"},  // an IPv6 address without brackets loses its last group, as any host its port
        {"server", "server"},
    };
    for (const auto& [host, without] : hosts) {
        EXPECT_EQ(WithoutPort(host), without) << host;
    }
    EXPECT_TRUE(IsIPAddressLiteral(std::string("192.0.2.1")));
    EXPECT_TRUE(IsIPAddressLiteral(std::string("[fe80::1]")));
    // An empty host counts as an address, so true does not promise that there is one to use.
    EXPECT_TRUE(IsIPAddressLiteral(std::string("")));
    EXPECT_FALSE(IsIPAddressLiteral(std::string("fe80::1")));  // letters without brackets
    EXPECT_FALSE(IsIPAddressLiteral(std::string("server.example.com")));
    EXPECT_TRUE(IsIPAddressLiteral(WString(u"10.0.0.1")));
    std::string resolved;
    EXPECT_TRUE(ResolveServerName("LocalHost", &resolved));
    // The resolved name comes back in capitals whatever the spelling asked for, so comparisons
    // with it must allow for that.
    EXPECT_EQ(resolved, "LOCALHOST");
}

}  // namespace
