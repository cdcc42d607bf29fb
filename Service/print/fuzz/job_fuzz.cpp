// Fuzz target: a spool file of arbitrary bytes through every reader a
// print job runs at construction, and the input as an LPR control file.
#include "Service/print/vessik_job_readers.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MemorySpoolReader spool(text);
    WString out;
    for (DWORD codePage : {10000u, 10001u}) {
        PSGetJobNameFromSpool(spool, codePage, &out);
    }
    PSGetUserFromFile(spool, &out);
    LONG pages = 0;
    GetPageCountFromFile(spool, &pages);
    GetPageSizeFromFile(spool, "", &out);
    for (int n = 1; n <= 5; ++n) {
        GetValidateCodeFromFile(spool, n, &out);
    }
    PostScriptFeatures features;
    ScanPostScriptFeatures(spool, &features);
    GetUTF16Title(text, &out);
    GetTitleFromControlFile(text, &out);
    std::string line;
    GetControlFileLine(text, 'P', &line);
    return 0;
}
