// Fuzz target: a header block as the line reader hands it over (lines up
// to and including their line feed), parsed as a request, its headers and
// its path and query decoded.
#include "Service/discovery/EmbeddedHTTPServer/CHTTPRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    CHTTPRequest request;
    request.SetLines(std::move(lines));
    if (request.ParseRequest()) {
        std::string value;
        request.GetHeader("Host", &value);
        request.GetHeader("User-Agent", &value);
        (void)request.IsInsideDocumentRoot();
        (void)request.GetFileName();
    }
    std::string copy = text;
    CHTTPRequest::PercentDecode(copy);
    return 0;
}
