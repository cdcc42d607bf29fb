// The static files of the document root through the running server, as
// curl and a raw client see them: the index page with its headers in
// order, folders, unlisted types, missing and empty files with and without
// the error file, requests that get no response, and paths that try to
// leave the root however they are spelt.
#include "HTTPServerFixture.h"

#include <sys/stat.h>

namespace {

// Fixture for tests that fetch files with curl. Each test puts its files and settings in place
// before it calls StartServer, which SetUp leaves to the test.
class StaticFilesTest : public HTTPServerFixture {
protected:
    void SetUp() override {
        HTTPServerFixture::SetUp();
        if (!HaveCurl()) {
            GTEST_SKIP() << "curl is needed (scripts/setup installs it)";
        }
    }
};

TEST_F(StaticFilesTest, CurlSeesTheFilesOfTheRoot) {
    WriteFile(mDocumentRoot + "/docs/index.html", "<p>docs</p>");
    WriteFile(mDocumentRoot + "/tool.exe", "MZ");
    WriteFile(mDocumentRoot + "/empty.html", "");
    WriteFile(mDocumentRoot + "/style.css", "body {}");
    StartServer();

    const HTTPReply root = Curl("/");
    EXPECT_EQ(root.mStatusLine, "HTTP/1.1 200 OK");
    // The whole list is compared, so an added, missing or reordered header fails here even when
    // the values are right.
    EXPECT_EQ(HeaderNames(root), (std::vector<std::string>{"Server", "Content-Type", "Content-Length", "Connection"}));
    EXPECT_EQ(HeaderValue(root, "Server").rfind("Quorvant/", 0), 0u);
    EXPECT_EQ(HeaderValue(root, "Content-Type"), "text/html");
    EXPECT_EQ(HeaderValue(root, "Connection"), "close");
    const std::string index = ReadWholeFile(mDocumentRoot + "/index.html");
    EXPECT_EQ(HeaderValue(root, "Content-Length"), std::to_string(index.size()));
    EXPECT_EQ(root.mBody, index);

    // One request with its expected status line and exact body. The expected Content-Length is
    // worked out from the body and needs no field.
    struct Case {
        const char* path;
        const char* status;
        std::string body;
    };
    const std::string notFound = ReadWholeFile(mDocumentRoot + "/404.html");
    // "/tool.exe" exists on disk but has an unlisted type, and it must look just like a missing
    // file: same status, same error page. An empty file has its own status and a generated body.
    const Case cases[] = {
        {"/docs", "HTTP/1.1 200 OK", "<p>docs</p>"},    // a folder without its slash
        {"/docs/", "HTTP/1.1 200 OK", "<p>docs</p>"},
        {"/DOCS/", "HTTP/1.1 200 OK", "<p>docs</p>"},  // names compare without regard to case
        {"/style.css", "HTTP/1.1 200 OK", "body {}"},   // a type the settings add
        {"/tool.exe", "HTTP/1.1 404 Resource Not Found", notFound},
        {"/missing.html", "HTTP/1.1 404 Resource Not Found", notFound},
        {"/empty.html", "HTTP/1.1 503 Empty",
         "<HTML><HEAD><TITLE>Error: Empty</TITLE></HEAD><BODY><H1>Error: Empty</H1></BODY></HTML>"},
    };
    for (const Case& c : cases) {
        const HTTPReply reply = Curl(c.path);
        EXPECT_EQ(reply.mStatusLine, c.status) << c.path;
        EXPECT_EQ(reply.mBody, c.body) << c.path;
        // The length must be that of the body really sent, error pages included: "<p>docs</p>"
        // needs 11 and "body {}" needs 7.
        EXPECT_EQ(HeaderValue(reply, "Content-Length"), std::to_string(c.body.size())) << c.path;
    }
    EXPECT_EQ(HeaderValue(Curl("/missing.html"), "Content-Type"), "text/html");

    // Without the error file (and with an empty one) the built-in page.
    const std::string builtIn = "<HTML><HEAD><TITLE>Error: Resource Not Found</TITLE></HEAD><BODY><H1>Error: "
                                "Resource Not Found</H1></BODY></HTML>";
    // The error file is changed while the server runs, so these checks also need the server to
    // notice the change at the next request. An emptied file must count the same as a removed one.
    WriteFile(mDocumentRoot + "/404.html", "");
    EXPECT_EQ(Curl("/missing.html").mBody, builtIn);
    std::filesystem::remove(mDocumentRoot + "/404.html");
    const HTTPReply missing = Curl("/missing.html");
    EXPECT_EQ(missing.mStatusLine, "HTTP/1.1 404 Resource Not Found");
    EXPECT_EQ(missing.mBody, builtIn);
    // With the index page gone the root folder must answer 404, not a listing of its files.
    std::filesystem::remove(mDocumentRoot + "/index.html");
    EXPECT_EQ(Curl("/").mStatusLine, "HTTP/1.1 404 Resource Not Found");
}

TEST_F(StaticFilesTest, RequestsThatCannotBeServedAreClosedWithoutAResponse) {
    StartServer();
    // In order: a method other than GET, a request line without a version, a lower-case method,
    // bare line feeds, a header block ended by a lone line feed, a blank line only, and nothing at
    // all.
    const std::string requests[] = {
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
        "GET /\r\n\r\n",
        "get / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\nHost: a\n\n",
        "GET / HTTP/1.1\r\nHost: a\r\n\n",
        "\r\n",
        "",
    };
    for (const std::string& request : requests) {
        const RawReply reply = RawExchange("127.0.0.1", mPort, request);
        // An empty reply alone would also come from a port where nobody listens, so the connection
        // itself is checked first.
        EXPECT_TRUE(reply.mConnected);
        EXPECT_EQ(reply.mBytes, "") << request;
    }
    // And the server still answers.
    EXPECT_EQ(Get("/").mStatusLine, "HTTP/1.1 200 OK");
}

TEST_F(StaticFilesTest, NoPathLeadsOutOfTheRoot) {
    // A sibling folder whose name starts with the root's, and links from
    // inside the root to it.
    const std::string sibling = mDocumentRoot + "-private";
    WriteFile(sibling + "/secret.html", "SECRET");
    WriteFile(sibling + "/secret.xml", "SECRET");
    // Three kinds of link are tried: to a single file, to a folder beside the root, and to a
    // system folder.
    ASSERT_EQ(symlink((sibling + "/secret.html").c_str(), (mDocumentRoot + "/out.html").c_str()), 0);
    ASSERT_EQ(symlink(sibling.c_str(), (mDocumentRoot + "/private").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (mDocumentRoot + "/etc").c_str()), 0);
    WriteFile(mDocumentRoot + "/Caf\xc3\xa9.html", "accents");
    WriteFile(mDocumentRoot + "/a b.html", "blank");
    StartServer();

    // The spellings cover plain and percent-encoded dots, slashes and backslashes, a zero byte
    // that would end a C string early, the links made above, absolute paths, doubled slashes and a
    // colon suffix after a real file's name.
    const std::string escapes[] = {
        "/../../etc/passwd",
        "/../www-private/secret.html",
        "/%2e%2e%2fwww-private%2fsecret.html",
        "/%2E%2E/www-private/secret.html",
        "/..%5cwww-private%5csecret.html",
        "/..%2F..%2F..%2F..%2F..%2F..%2Fetc%2Fhosts",
        "/secret.html%00.html",
        "/%00",
        "/out.html",
        "/private/secret.html",
        "/private/secret.xml",
        "/etc/hosts",
        "/" + mDocumentRoot + "-private/secret.html",
        "//etc/passwd",
        "/index.html:AFP_Resource",
    };
    for (const std::string& path : escapes) {
        const HTTPReply reply = Curl(path);
        // Two outcomes are accepted, a 404 or a connection closed without a reply, because the
        // spellings may be turned down at different stages.
        EXPECT_TRUE(reply.mStatusLine.empty() || reply.mStatusLine == "HTTP/1.1 404 Resource Not Found")
            << path << ": " << reply.mStatusLine;
        // The status is not enough, so the body is searched too: "SECRET" marks the sibling's
        // files, "root:" is typical of /etc/passwd and "localhost" of /etc/hosts.
        EXPECT_EQ(reply.mBody.find("SECRET"), std::string::npos) << path;
        EXPECT_EQ(reply.mBody.find("root:"), std::string::npos) << path;
        EXPECT_EQ(reply.mBody.find("localhost"), std::string::npos) << path;
    }
    // The counterpart to the refusals: ordinary percent-encoding must still work. %C3%A9 decodes
    // to the two UTF-8 bytes in the file's name, %20 to the blank and %61 to a plain "a".
    const HTTPReply cafe = Curl("/Caf%C3%A9.html");
    EXPECT_EQ(cafe.mStatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(cafe.mBody, "accents");
    EXPECT_EQ(Curl("/a%20b.html").mBody, "blank");
    EXPECT_EQ(Curl("/%61%20b.html").mBody, "blank");
}

TEST_F(StaticFilesTest, NothingIsServedWhileNeitherServerIsDiscovered) {
    // The flag is set before the start, so the server never sees a running file server in this
    // test.
    mFileServer.mRunning = false;
    StartServer();
    const HTTPReply reply = Curl("/");
    EXPECT_EQ(reply.mStatusLine, "HTTP/1.1 404 Resource Not Found");
    // The body is the built-in page and not the root's own 404.html, so not even the error file is
    // read from the document root in this state.
    EXPECT_EQ(reply.mBody, "<HTML><HEAD><TITLE>Error: Resource Not Found</TITLE></HEAD><BODY><H1>Error: "
                           "Resource Not Found</H1></BODY></HTML>");
    EXPECT_EQ(Curl("/ServerList.xml").mStatusLine, "HTTP/1.1 404 Resource Not Found");
    // The print server's own commands come first all the same.
    EXPECT_EQ(Curl("/PRINTER_LIST").mBody, "<xml/>");
}

TEST_F(StaticFilesTest, HeaderValuesFromTheSettingsCarryNoLineBreak) {
    // The entry is an extension, a comma and a content type. The type carries a CR LF which, if
    // copied into the reply unchanged, would start a header line of its own.
    PutText(kHTTPKey, "HTTPDiscoveryExtraContentTypes", REG_MULTI_SZ, "css,text/css\r\nX-Injected: yes|");
    WriteFile(mDocumentRoot + "/style.css", "body {}");
    StartServer();
    const HTTPReply reply = Curl("/style.css");
    EXPECT_EQ(reply.mStatusLine, "HTTP/1.1 200 OK");
    // The two line-break characters are dropped and the remaining text is joined, so it all stays
    // inside the one Content-Type value.
    EXPECT_EQ(HeaderValue(reply, "Content-Type"), "text/cssX-Injected: yes");
    EXPECT_EQ(HeaderValue(reply, "X-Injected"), "");
}

}  // namespace
