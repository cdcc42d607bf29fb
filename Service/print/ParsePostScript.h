// Reading the document structuring comments of spooled PostScript for the
// print accounting log: the application that made the job (from
// %%Creator), the page dimensions ("image size", "WxH" in points) and the
// number of copies.
//
// Each parser looks at one window of spooled bytes with plain,
// case-sensitive substring searches and never reads past the window; the
// data need not be line-aligned. Numbers are decimal integers: a decimal
// point ends a number and the digits after it count as the next one. A run
// of digits that does not fit 32 bits, or a text that does not fit the
// 64-byte image-size buffer, gives no result. Debug lines go to the
// category PrintAccounting.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <string>

// Application codes (from the beginning of the %%Creator value).
constexpr LONG kPSApplication_Other = 1;
constexpr LONG kPSApplication_Acrobat = 2;
constexpr LONG kPSApplication_Excel = 3;
constexpr LONG kPSApplication_FirstClass = 4;
constexpr LONG kPSApplication_Form = 5;
constexpr LONG kPSApplication_Illustrator = 6;
constexpr LONG kPSApplication_InDesign = 7;
constexpr LONG kPSApplication_MicrosoftWord = 8;
constexpr LONG kPSApplication_PhotoShop = 9;
constexpr LONG kPSApplication_PowerPoint = 10;

// Feature parser codes.
constexpr WORD kPSFeature_PageSizeFromName = 1;
constexpr WORD kPSFeature_PageSize = 2;
constexpr WORD kPSFeature_PageSizeCustom = 4;
constexpr WORD kPSFeature_DocumentMedia = 8;
constexpr WORD kPSFeature_BoundingBox = 16;

// The feature order of a job: positions 0 to 9 hold parser codes in
// priority order, ended by 0; positions 10 to 19 hold, for each position,
// the code once that parser has produced a result.
constexpr std::size_t kFeatureOrderPositions = 10;
constexpr std::size_t kFeatureOrderSize = 2 * kFeatureOrderPositions;

// The image-size buffer of a job scan: a result is at most 63 bytes.
constexpr std::size_t kImageSizeBufferSize = 64;

// The application code: 1 unless "%%Creator:" has a value in parentheses
// that begins with one of the known names. True when "%%Creator:" occurs.
bool ParseApplication(LONG* application, const char* data, std::size_t length);

// Clears all 20 values and writes the parser order for the application.
// An unknown code is logged as an assertion and gets the order of the
// page-description applications (16, 8, 4, 2, 1).
void SetFeatureParserOrder(WORD order[kFeatureOrderSize], LONG application);

// Runs the parsers in priority order, skipping from the first position
// that already found a result in an earlier window. `out` is emptied
// first and holds the result of the parser that found one (a name-based
// page size may leave its text without finding). True only when the
// parser of the highest priority found its result in this window.
bool ParseImageSize(WORD order[kFeatureOrderSize], LONG application, std::string* out, std::size_t outSize,
                    const char* data, std::size_t length);

// One parser by its code; an unknown code is logged as an assertion and
// finds nothing.
bool ParseFeature(WORD code, std::string* out, std::size_t outSize, const char* data, std::size_t length);

// The parsers. Each gives an image size "WxH" in `out` when it finds one.
// The page size from its option name ("*PageSize Letter") never finds: it
// leaves the mapped size (or "612x792?" for an unknown name) in `out` and
// answers false, so that a name-based size never ends the search.
bool ParsePageSizeFromName(std::string* out, std::size_t outSize, const char* data, std::size_t length);
bool ParsePageSize(std::string* out, std::size_t outSize, const char* data, std::size_t length);
bool ParsePageSizeCustom(std::string* out, std::size_t outSize, const char* data, std::size_t length);
bool ParseDocumentMedia(std::string* out, std::size_t outSize, const char* data, std::size_t length);
bool ParseBoundingBox(std::string* out, std::size_t outSize, const char* data, std::size_t length);

// The number of copies ("%RBINumCopies:" or "%%BeginNonPPDFeature:
// NumCopies", then the next run of digits) as text.
bool ParseNumCopies(std::string* out, std::size_t outSize, const char* data, std::size_t length);
