// The DSC readers of the job scan: every search stays inside the window it
// is given, and numbers are read with their size checked.
#include "Service/print/ParsePostScript.h"

#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Service/print/PrintLogFormat.h"

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

// Searches a window of PostScript job text for the comments that tell the creating application,
// the page size and the number of copies, and hands sizes back as "WxH" text. The application code
// from ParseApplication lets SetFeatureParserOrder rank the size readers in an array.
// ParseImageSize then tries them in that order through ParseFeature, and notes in the second half
// of the same array which reader succeeded. That array is the only state carried from one window
// to the next, so it must be filled before the first call and kept between calls.
constexpr std::string_view kBeginPageSizeFeature = "%%BeginFeature: *PageSize ";
constexpr std::size_t kNotFound = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlankTabOrLineFeed(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The result can be text.size(), so it has to be checked before it is used as an index.
std::size_t SkipBlanksTabsAndLineFeeds(std::string_view text, std::size_t at) {
    while (at < text.size() && IsBlankTabOrLineFeed(text[at])) {
        ++at;
    }
    return at;
}

std::size_t SkipToDigit(std::string_view text, std::size_t at) {
    while (at < text.size() && !IsDigit(text[at])) {
        ++at;
    }
    return at;
}

// The run of digits at `*at` (moving past it), when there is one and its
// value fits 32 bits.
bool TakeDigits(std::string_view text, std::size_t* at, std::string_view* digits) {
    const std::size_t start = *at;
    std::uint64_t value = 0;
    while (*at < text.size() && IsDigit(text[*at])) {
        value = value * 10 + static_cast<unsigned>(text[*at] - '0');
        // Checking after each digit keeps the 64-bit value from wrapping, however long the run is.
        // 4294967295 passes and 4294967296 fails, with *at left on the digit that went too far.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        ++*at;
    }
    *digits = text.substr(start, *at - start);
    // An empty run is a failure, so callers need no separate test for a missing number. The digits
    // are handed on as text, which keeps leading zeros.
    return !digits->empty();
}

// `text` as the result, when it fits the caller's buffer with its NUL.
bool Deliver(const std::string& text, std::string* out, std::size_t outSize) {
    // "612x792" has 7 characters and so needs an outSize of at least 8. On failure *out keeps what
    // it held.
    if (text.size() + 1 > outSize) {
        return false;
    }
    *out = text;
    return true;
}

// "WxH" read from `at` on: skip to a digit, the width, skip to a digit,
// the height.
bool ReadWidthByHeight(std::string_view text, std::size_t at, std::string* out, std::size_t outSize) {
    std::string_view width;
    std::string_view height;
    // Whatever stands before and between the numbers is passed over: ".612x792pts" and " 612 792
    // 0" both give "612x792".
    at = SkipToDigit(text, at);
    if (!TakeDigits(text, &at, &width)) {
        return false;
    }
    at = SkipToDigit(text, at);
    if (!TakeDigits(text, &at, &height)) {
        return false;
    }
    return Deliver(std::string(width) + "x" + std::string(height), out, outSize);
}

// One number of a bounding box: from the next digit or sign, the run of
// digits and signs read as a decimal integer (an optional sign, then
// digits). False when none is left or it does not fit 32 bits.
bool TakeBoundingBoxNumber(std::string_view text, std::size_t* at, std::int64_t* value) {
    while (*at < text.size() && !IsDigit(text[*at]) && text[*at] != '-' && text[*at] != '+') {
        ++*at;
    }
    // Without this test run could be empty and run[0] below would be out of range.
    if (*at >= text.size()) {
        return false;
    }
    const std::size_t start = *at;
    while (*at < text.size() && (IsDigit(text[*at]) || text[*at] == '-' || text[*at] == '+')) {
        ++*at;
    }
    // The whole run of digits and signs is consumed, even if the number ends earlier: "5-3" reads
    // as 5, and the next call starts after the 3.
    const std::string_view run = text.substr(start, *at - start);
    std::size_t i = 0;
    bool negative = false;
    if (run[0] == '-' || run[0] == '+') {
        negative = run[0] == '-';
        i = 1;
    }
    std::int64_t magnitude = 0;
    for (; i < run.size() && IsDigit(run[i]); ++i) {
        magnitude = magnitude * 10 + (run[i] - '0');
        // The limit applies before the sign, so values go from -2147483647 to 2147483647. Held in
        // 64 bits, the difference of two of them cannot overflow in ParseBoundingBox.
        if (magnitude > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
    }
    *value = negative ? -magnitude : magnitude;
    return true;
}

// The option name after "%%BeginFeature: *PageSize " and its blanks, up to
// the next blank, tab or line feed.
bool PageSizeOptionName(std::string_view text, std::string_view* name) {
    const std::size_t feature = text.find(kBeginPageSizeFeature);
    if (feature == kNotFound) {
        return false;
    }
    // The name can be empty when nothing follows the blanks, and the result is still true; false
    // means only that the feature comment is not in the text.
    const std::size_t start = SkipBlanksTabsAndLineFeeds(text, feature + kBeginPageSizeFeature.size());
    std::size_t end = start;
    while (end < text.size() && !IsBlankTabOrLineFeed(text[end])) {
        ++end;
    }
    *name = text.substr(start, end - start);
    return true;
}

// mImageSize is ready-made "WxH" text in PostScript points, 72 to the inch: 612x792 is 8.5 by 11
// inches.
struct PageSizeName {
    const char* mName;
    const char* mImageSize;
};

// Searched in this order; a row matches when the option name begins with
// its name.
constexpr PageSizeName kPageSizeNames[] = {
    {"Tabloid", "792x1224"}, {"Letter.Transverse", "612x792"}, {"Legal", "612x1008"},
    {"A4.Transverse", "595x842"}, {"12x18", "864x1296"}, {"Letter", "612x792"},
    {"US Letter", "612x792"}, {"A4", "595x842"}, {"AnsiA", "612x792"},
    {"Env10", "297x684"}, {"B5", "516x729"}, {"AnsiB", "792x1224"},
};

// substr cuts the length to what is there, so a text shorter than the prefix simply compares
// unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// False means only that the window has no "%%Creator:". A creator that is not recognised gives
// true with kPSApplication_Other.
bool ParseApplication(LONG* application, const char* data, std::size_t length) {
    *application = kPSApplication_Other;
    const std::string_view text(data, length);
    const std::size_t creator = text.find("%%Creator:");
    if (creator == kNotFound) {
        return false;
    }
    // 10 is the length of "%%Creator:". Only a value in parentheses is looked up; one written
    // without them stays kPSApplication_Other.
    const std::size_t value = SkipBlanksTabsAndLineFeeds(text, creator + 10);
    if (value < text.size() && text[value] == '(') {
        const std::size_t end = text.find(')', value + 1);
        if (end == kNotFound) {
            // The closing parenthesis may lie outside the window. This is logged, the code stays
            // kPSApplication_Other and the result is still true.
            AssertLogFailed("bFoundAppEnd", __FILE__, __LINE__);
        } else {
            const std::string_view name = text.substr(value + 1, end - value - 1);
            static constexpr struct {
                const char* mName;
                LONG mCode;
            } kApplications[] = {
                {"Acrobat", kPSApplication_Acrobat},         {"Excel", kPSApplication_Excel},
                {"FirstClass", kPSApplication_FirstClass},   {"form", kPSApplication_Form},
                {"Illustrator", kPSApplication_Illustrator}, {"InDesign", kPSApplication_InDesign},
                {"Microsoft Word", kPSApplication_MicrosoftWord}, {"PhotoShop", kPSApplication_PhotoShop},
                {"PowerPoint", kPSApplication_PowerPoint},
            };
            for (const auto& known : kApplications) {
                // Comparing only the start lets a document name or version follow: "Microsoft Word
                // - Report" matches "Microsoft Word". Letter case counts.
                if (StartsWith(name, known.mName)) {
                    *application = known.mCode;
                    break;
                }
            }
        }
    }
    QVLOG(PrintAccounting, Debug, "ParseApplication() found application = %ld\n", static_cast<long>(*application));
    return true;
}

// The array parameter is really a pointer, so the caller must supply kFeatureOrderSize elements.
void SetFeatureParserOrder(WORD order[kFeatureOrderSize], LONG application) {
    // Clearing the whole array also wipes the success marks in its second half, so calling this
    // again restarts the search. The zeros left after the codes end the list for ParseImageSize.
    for (std::size_t i = 0; i < kFeatureOrderSize; ++i) {
        order[i] = 0;
    }
    switch (application) {
    case kPSApplication_Excel:
    case kPSApplication_FirstClass:
    case kPSApplication_Form:
    case kPSApplication_MicrosoftWord:
    case kPSApplication_PowerPoint:
        // For these applications the bounding box and the document media are not consulted at all.
        order[0] = kPSFeature_PageSizeCustom;
        order[1] = kPSFeature_PageSize;
        order[2] = kPSFeature_PageSizeFromName;
        return;
    default:
        // An unknown code is logged but still gets the general order below.
        if (application < kPSApplication_Other || application > kPSApplication_PowerPoint) {
            AssertLogFailed("0", __FILE__, __LINE__);
        }
        // kPSFeature_PageSizeFromName comes last in both orders: it fills the output but reports
        // false, and a reader placed after it could overwrite its text.
        order[0] = kPSFeature_BoundingBox;
        order[1] = kPSFeature_DocumentMedia;
        order[2] = kPSFeature_PageSizeCustom;
        order[3] = kPSFeature_PageSize;
        order[4] = kPSFeature_PageSizeFromName;
        return;
    }
}

// True means the most preferred reader succeeded, so no later window can do better. False with
// text in *out is a lesser result. Each call clears *out first, so a caller that wants to keep
// such a result must save it before the next call.
bool ParseImageSize(WORD order[kFeatureOrderSize], LONG /*application*/, std::string* out, std::size_t outSize,
                    const char* data, std::size_t length) {
    out->clear();
    for (std::size_t position = 0; position < kFeatureOrderPositions; ++position) {
        const WORD code = order[position];
        // Zero ends the list. A mark in the second half means this reader succeeded in an earlier
        // window, so only more preferred readers are worth trying. If position 3 succeeded before,
        // the next call tries 0, 1 and 2 and stops here.
        if (code == 0 || order[kFeatureOrderPositions + position] != 0) {
            return false;
        }
        if (ParseFeature(code, out, outSize, data, length)) {
            // The mark stays in the caller's array and limits the following calls.
            order[kFeatureOrderPositions + position] = code;
            return position == 0;
        }
    }
    return false;
}

bool ParseFeature(WORD code, std::string* out, std::size_t outSize, const char* data, std::size_t length) {
    switch (code) {
    case kPSFeature_PageSizeFromName: return ParsePageSizeFromName(out, outSize, data, length);
    case kPSFeature_PageSize: return ParsePageSize(out, outSize, data, length);
    case kPSFeature_PageSizeCustom: return ParsePageSizeCustom(out, outSize, data, length);
    case kPSFeature_DocumentMedia: return ParseDocumentMedia(out, outSize, data, length);
    case kPSFeature_BoundingBox: return ParseBoundingBox(out, outSize, data, length);
    default: AssertLogFailed("0", __FILE__, __LINE__); return false;
    }
}

bool ParsePageSize(std::string* out, std::size_t outSize, const char* data, std::size_t length) {
    const std::string_view text(data, length);
    const std::size_t feature = text.find(kBeginPageSizeFeature);
    if (feature == kNotFound) {
        return false;
    }
    // The feature comment itself contains "*PageSize" with a star, so the slash makes this find
    // the dictionary key.
    const std::size_t pageSize = text.find("/PageSize", feature);
    if (pageSize == kNotFound) {
        return false;
    }
    // The first "<<" after the comment has to come before the key, so that the key stands inside a
    // dictionary.
    const std::size_t dictionary = text.find("<<", feature);
    if (dictionary == kNotFound || dictionary > pageSize) {
        return false;
    }
    // The end of the feature must be in the window and after the key. An earlier end means the key
    // belongs to something later, and a feature cut off by the window gives no result.
    const std::size_t end = text.find("%%EndFeature", dictionary);
    if (end == kNotFound || end < pageSize) {
        return false;
    }
    const std::size_t bracket = text.find('[', pageSize);
    if (bracket == kNotFound) {
        return false;
    }
    // Only blanks may precede the width, while the height is looked for at the next digit.
    // "<</PageSize [612 792]>>" gives "612x792".
    std::size_t at = SkipBlanksTabsAndLineFeeds(text, bracket + 1);
    std::string_view width;
    std::string_view height;
    if (!TakeDigits(text, &at, &width)) {
        return false;
    }
    at = SkipToDigit(text, at);
    if (!TakeDigits(text, &at, &height) ||
        !Deliver(std::string(width) + "x" + std::string(height), out, outSize)) {
        return false;
    }
    // The size is already delivered; the option name is looked up just for the log line and does
    // not affect the result.
    if (IsDebugLevelEnabled(eDebugCategory_PrintAccounting, eDebugLevel_Debug) && IsPrintAccountingSupported()) {
        std::string_view name;
        if (PageSizeOptionName(text, &name) && name.size() < kImageSizeBufferSize) {
            LogPrintAccountingDebug("ParsePageSize() for Page Size '%s', set image size '%s'\n",
                                    std::string(name).c_str(), out->c_str());
        }
    }
    return true;
}

bool ParsePageSizeCustom(std::string* out, std::size_t outSize, const char* data, std::size_t length) {
    const std::string_view text(data, length);
    const std::size_t feature = text.find(kBeginPageSizeFeature);
    // Adding the length to kNotFound would wrap round to a small, valid-looking index, so the
    // missing case is kept apart.
    const std::size_t option = feature == kNotFound ? kNotFound : feature + kBeginPageSizeFeature.size();
    if (option == kNotFound || option >= text.size() || text[option] == ' ') {
        return false;
    }
    const std::size_t custom = text.find("Custom");
    // 6 is the length of "Custom". For "Custom.612x792" the reading starts at the point and gives
    // "612x792".
    if (custom == kNotFound || !ReadWidthByHeight(text, custom + 6, out, outSize)) {
        return false;
    }
    QVLOG(PrintAccounting, Debug, "ParsePageSizeCustom() mapped PageSize 'Custom' to image size '%s'\n",
          out->c_str());
    return true;
}

bool ParseDocumentMedia(std::string* out, std::size_t outSize, const char* data, std::size_t length) {
    constexpr std::string_view kDocumentMedia = "%%DocumentMedia: (Default)";
    const std::string_view text(data, length);
    const std::size_t media = text.find(kDocumentMedia);
    // Only the medium named "(Default)" counts: "%%DocumentMedia: (Default) 612 792 0" gives
    // "612x792", and the numbers after the height are not read.
    if (media == kNotFound || !ReadWidthByHeight(text, media + kDocumentMedia.size(), out, outSize)) {
        return false;
    }
    QVLOG(PrintAccounting, Debug, "ParseDocumentMedia() found '%s' feature with image size '%s'\n",
          "%%DocumentMedia", out->c_str());
    return true;
}

// A box whose value is "(atend)" is given again later (in the trailer):
// the search goes on from there. Any other value is read as the box.
bool ParseBoundingBox(std::string* out, std::size_t outSize, const char* data, std::size_t length) {
    constexpr std::string_view kBoundingBox = "%%BoundingBox: ";
    constexpr std::string_view kAtEnd = "(atend)";
    const std::string_view text(data, length);
    std::size_t from = 0;
    while (true) {
        const std::size_t box = text.find(kBoundingBox, from);
        if (box == kNotFound) {
            return false;
        }
        std::size_t at = SkipBlanksTabsAndLineFeeds(text, box + kBoundingBox.size());
        if (at >= text.size()) {
            return false;
        }
        if (StartsWith(text.substr(at), kAtEnd)) {
            // Starting after the comment just read makes each round move forward, so the loop ends
            // at a box with numbers or at the end of the window.
            from = at;
            continue;
        }
        std::int64_t llx = 0;
        std::int64_t lly = 0;
        std::int64_t urx = 0;
        std::int64_t ury = 0;
        // The order is left, bottom, right, top, and each call moves at on to the next number, so
        // the calls cannot be rearranged. A box with fewer than four numbers left in the window
        // fails.
        if (!TakeBoundingBoxNumber(text, &at, &llx) || !TakeBoundingBoxNumber(text, &at, &lly) ||
            !TakeBoundingBoxNumber(text, &at, &urx) || !TakeBoundingBoxNumber(text, &at, &ury)) {
            return false;
        }
        // The size is the distance between the corners: "18 36 594 756" gives "576x720", and "-10
        // -10 602 782" gives "612x792".
        if (!Deliver(std::to_string(urx - llx) + "x" + std::to_string(ury - lly), out, outSize)) {
            return false;
        }
        QVLOG(PrintAccounting, Debug, "ParseBoundingBox() found '%s' feature with image size '%s'\n",
              "%%BoundingBox", out->c_str());
        return true;
    }
}

bool ParsePageSizeFromName(std::string* out, std::size_t outSize, const char* data, std::size_t length) {
    std::string_view name;
    // Without the feature comment, or with a name that does not fit outSize, *out is left alone.
    if (!PageSizeOptionName(std::string_view(data, length), &name) || name.size() >= outSize) {
        return false;
    }
    const std::string optionName(name);
    for (const PageSizeName& row : kPageSizeNames) {
        // The first row that matches wins, so "LetterSmall" gets the size of "Letter". A longer
        // name has to stand before its own beginning, as "A4.Transverse" does before "A4", to be
        // reached at all.
        if (StartsWith(name, row.mName)) {
            *out = row.mImageSize;
            QVLOG(PrintAccounting, Debug, "ParsePageSizeFromName() mapped PageSize '%s' to image size '%s'\n",
                  optionName.c_str(), out->c_str());
            // The result is false although *out is set. ParseImageSize therefore makes no mark for
            // this reader and tries it again in the next window.
            return false;
        }
    }
    *out = "612x792?";
    // A name without a row, an empty one included, gets the Letter size with a question mark,
    // which tells it apart from a size found in the table.
    return false;
}

bool ParseNumCopies(std::string* out, std::size_t outSize, const char* data, std::size_t length) {
    const std::string_view text(data, length);
    std::size_t marker = text.find("%RBINumCopies:");
    if (marker == kNotFound) {
        // The second marker is tried only when the first is nowhere in the window, even if the
        // second stands earlier in the text.
        marker = text.find("%%BeginNonPPDFeature: NumCopies");
    }
    if (marker == kNotFound) {
        return false;
    }
    // The search can start at the marker itself because neither marker contains a digit:
    // "%RBINumCopies: 3" gives "3". No digits, a number above 32 bits or a buffer that is too
    // small gives false.
    std::size_t at = SkipToDigit(text, marker);
    std::string_view digits;
    return TakeDigits(text, &at, &digits) && Deliver(std::string(digits), out, outSize);
}
