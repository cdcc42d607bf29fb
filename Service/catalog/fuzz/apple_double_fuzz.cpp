// Fuzz target: a "._" companion file of arbitrary bytes through the whole
// AppleDouble reader (header, descriptors, entries, copy, delete).
#include "Service/catalog/apple_double.h"
#include "Service/catalog/tests/memory_catalog_files.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Files the input in memory as the companion of "file", then opens the reader by the data file's
// path; input the reader rejects ends the run at once, still with 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryCatalogFileSystem files;
    files.Add(u"/vol/folder/._file", std::string(reinterpret_cast<const char*>(data), size));
    AppleDouble reader(files);
    if (reader.InitializeFromDataFile(u"/vol/folder/file", true) != eAppleDoubleStatus_OK) {
        return 0;
    }
    BYTE finderInfo[32];
    reader.GetEntry(kAppleDoubleEntry_FinderInfo, finderInfo, sizeof(finderInfo));
    MemoryCatalogSink resourceFork;
    reader.CopyEntryToStream(kAppleDoubleEntry_ResourceFork, resourceFork);
    std::size_t tried = 0;
    for (const AppleDoubleEntry& entry : reader.GetEntries()) {
        // The input decides how many entries there are, so the work is capped: entries 1 to 32 are
        // read, the 33rd ends the loop.
        if (++tried > 32) {
            break;
        }
        // Half the Finder info buffer above, so an entry longer than 16 bytes meets a buffer too
        // short for it.
        BYTE small[16];
        reader.GetEntry(entry.mEntryID, small, sizeof(small));
        MemoryCatalogSink sink;
        reader.CopyEntryToStream(entry.mEntryID, sink);
    }
    reader.DeleteFile();
    return 0;
}
