// Fuzz target: a window of spooled bytes through every DSC reader, as the
// job's feature scan runs them (the image-size order of each application,
// then every parser on its own).
#include "Service/print/ParsePostScript.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    LONG application = 0;
    ParseApplication(&application, text, size);
    WORD order[kFeatureOrderSize];
    for (LONG app : {application, kPSApplication_Excel, kPSApplication_Other}) {
        SetFeatureParserOrder(order, app);
        std::string out;
        ParseImageSize(order, app, &out, kImageSizeBufferSize, text, size);
        ParseImageSize(order, app, &out, kImageSizeBufferSize, text, size);  // with the found marks set
    }
    for (WORD code : {1, 2, 4, 8, 16}) {
        std::string out;
        ParseFeature(code, &out, kImageSizeBufferSize, text, size);
    }
    std::string copies;
    ParseNumCopies(&copies, kImageSizeBufferSize, text, size);
    return 0;
}
