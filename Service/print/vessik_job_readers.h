// What a print job reads from its spool file and its LPR control file:
// the PostScript header test, title, user, page count, page size,
// validation codes, and the creator, image size and copies of the feature
// scan.
//
// Readers see the spool data through SpoolReader (reads at an offset, so a
// reader never moves the file position another user of the file relies
// on) and fail soft: a failed read or a missing marker gives "not found".
// Header, title, user, code and page-size readers look at the first 4096
// bytes or a sliding 4096-byte window; only the page-count and feature
// scans read the whole file. Every marker is compared without regard to
// letter case at the start of a line, except where a reader says
// otherwise. Log lines go to the category VessikJob.
#pragma once

#include "Service/print/ParsePostScript.h"
#include "platform/async_file.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <string>
#include <string_view>

// Spool data to read.
class SpoolReader {
public:
    virtual ~SpoolReader() = default;
    // Up to `length` bytes at `offset` into `buffer`; *read is 0 at or past
    // the end. False when the read failed.
    virtual bool ReadAt(UINT64 offset, void* buffer, DWORD length, DWORD* read) const = 0;
    // The size in bytes (0 when it cannot be had).
    virtual UINT64 Size() const = 0;
};

// An open spool file.
class SpoolFileReader final : public SpoolReader {
public:
    explicit SpoolFileReader(AsyncFile& file) : mFile(file) {}
    bool ReadAt(UINT64 offset, void* buffer, DWORD length, DWORD* read) const override;
    UINT64 Size() const override;

private:
    AsyncFile& mFile;
};

// Bytes in memory.
class MemorySpoolReader final : public SpoolReader {
public:
    explicit MemorySpoolReader(std::string_view data) : mData(data) {}
    bool ReadAt(UINT64 offset, void* buffer, DWORD length, DWORD* read) const override;
    UINT64 Size() const override { return mData.size(); }

private:
    std::string_view mData;
};

constexpr DWORD kSpoolHeaderSize = 4096;

// Bytes widened one to one into UTF-16 units (as control-file texts and
// codes are taken).
WString WidenBytes(std::string_view bytes);

// Whether the first bytes of a spool file are PostScript: they begin with
// "%!PS-Adobe-" or "%!VPS-", or with the PJL universal exit and hold
// "%!PS-Adobe-" further on (*pjl is then set). With `log`, a job that is
// not PostScript is reported: an HP PCL job (its second line a "@PJL" line
// naming PCL) or any other.
bool CheckPostScriptHeader(std::string_view header, bool* pjl, bool log);

// The position of the line after the one at `at`: past the first CR or LF
// and the run of CR and LF after it; npos when the text has neither.
std::size_t NextLine(std::string_view text, std::size_t at);

// The title from %%Title in the first lines of a PostScript spool file
// (reading on through the file in a sliding window, at most 8 refills):
// UTF-16 written in hexadecimal, or bytes of the PostScript code page
// (or UTF-8 when the job says so) with octal escapes, then ".PS",
// precomposed. False when there is none.
bool PSGetJobNameFromSpool(const SpoolReader& spool, DWORD codePage, WString* title);
// A title value "<FEFF....>" (big-endian) or "<FFFE....>" (little-endian)
// of hexadecimal UTF-16 groups; true when it gave a non-empty title.
bool GetUTF16Title(std::string_view value, WString* title);

// The first line of the control file that begins with `letter` (to the
// next LF or the end); false when there is none.
bool GetControlFileLine(const std::string& controlFile, char letter, std::string* line);
// The control file's "N" line as UTF-8, then ".PS"; false when it is
// missing or empty.
bool GetTitleFromControlFile(const std::string& controlFile, WString* title);

// The %%For value of the first 4096 bytes of a PostScript spool file.
bool PSGetUserFromFile(const SpoolReader& spool, WString* user);
// The page count: %%Pages (with "(atend)" read from the last 4096 bytes),
// else the largest "(%%[Page" printer-status line. False when none.
bool GetPageCountFromFile(const SpoolReader& spool, LONG* count);
// The page-size option name of the first "%%BeginFeature: *PageSize",
// translated through the PPD when it has a translation.
bool GetPageSizeFromFile(const SpoolReader& spool, const std::string& ppdPath, WString* pageSize);
// Validation code n (1 to 5) from a "%TNWValidateCode<n>" line of the
// first 4096 bytes; ':' in the value becomes '-'.
bool GetValidateCodeFromFile(const SpoolReader& spool, int n, WString* code);

// The feature scan's results.
struct PostScriptFeatures {
    LONG mApplication = kPSApplication_Other;
    WORD mFeatureOrder[kFeatureOrderSize] = {};
    WString mImageSize;
    WString mCopies;  // "1" when none was found
};
// Reads the file in 64 KB windows (4 KB of overlap) until the creator,
// the highest-priority image size and the copies are settled or the file
// ends.
void ScanPostScriptFeatures(const SpoolReader& spool, PostScriptFeatures* features);
