// Fuzz target: a PPD file of arbitrary bytes through the scanner, then
// the first line of the input's tail as a PostScript query.
#include "Service/print/PPD_Parser.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    PPD_Parser ppd;
    ppd.parse_text(text, kPPDParse_Keywords | kPPDParse_Fonts | kPPDParse_PageSizes);
    std::string translation;
    ppd.GetPageSizeTranslation("Letter", &translation);
    // The query: the text from its last "%%?" or '*' on.
    std::size_t start = text.rfind("%%?");
    if (start == std::string::npos) {
        start = text.rfind('*');
    }
    if (start != std::string::npos) {
        for (bool lineFeed : {false, true}) {
            std::string reply;
            ppd.AnswerQuery(text, start, text.size() - start, lineFeed, &reply);
            ppd.AnswerQuery(text, start, 17, lineFeed, &reply);
        }
    }
    return 0;
}
