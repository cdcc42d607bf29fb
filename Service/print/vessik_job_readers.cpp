// The spool-file readers of a print job.
#include "Service/print/vessik_job_readers.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/names/mac_code_pages.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/print/PPD_Parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Finds a job's title, user, page count, page size, validation codes and features by scanning the
// start of its spool data, and more of it where needed, for PostScript comment lines. Most readers
// fill a SpoolWindow through FillHeader, which turns away data that is not PostScript, step
// through it with NextLine and cut out the value with DelimitedValue. ScanPostScriptFeatures
// instead passes larger, overlapping windows to the feature parsers. Each reader starts again at
// offset 0 and shares nothing with the others but the spool, so they can run in any order. The
// control-file functions work on a string in memory.
constexpr std::size_t kNotFound = std::string_view::npos;
// The title search moves its window on when fewer bytes than this remain,
// at most kTitleRefills times.
constexpr std::size_t kRefillThreshold = 512;
constexpr int kTitleRefills = 8;
// The longest title a code-page conversion may give, in UTF-16 units.
constexpr std::size_t kMaxConvertedTitleUnits = 256;
// Each window after the first repeats the last 4096 bytes of the one before and adds up to 61440
// new ones. A keyword or value cut by the end of one window is thus whole in the next, provided it
// fits the overlap.
constexpr DWORD kFeatureWindowSize = 65536;
constexpr DWORD kFeatureWindowOverlap = 4096;

// The length of 8 counts the escape byte and the seven characters after it. The hex escape ends at
// the '%', which is not a hex digit.
constexpr std::string_view kPJLPrefix("\x1B%-12345", 8);
constexpr std::string_view kPostScriptAdobe = "%!PS-Adobe-";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view marker) {
    // The first test has to come first: with `at` beyond the end, the unsigned subtraction would
    // wrap to a huge number. It also makes kNotFound a harmless argument.
    if (at > text.size() || text.size() - at < marker.size()) {
        return false;
    }
    for (std::size_t i = 0; i < marker.size(); ++i) {
        if (LowerAscii(text[at + i]) != LowerAscii(marker[i])) {
            return false;
        }
    }
    return true;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view marker) {
    // The sum on the left avoids a subtraction that would wrap when the text is shorter than the
    // marker.
    for (std::size_t at = 0; at + marker.size() <= text.size(); ++at) {
        if (StartsWithIgnoringCase(text, at, marker)) {
            return true;
        }
    }
    return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// A value after its keyword: ':', blanks and tabs skipped; in parentheses
// up to ")\r" or ")\n", otherwise up to the line end. False when the end
// is not in the text.
bool DelimitedValue(std::string_view text, std::size_t at, std::string_view* value) {
    // From "%%Title: (Report)" and a line end, with `at` behind the keyword, this skips ": ",
    // steps over the parenthesis and yields "Report". A closing parenthesis inside the value does
    // not end it unless a line end follows directly.
    while (at < text.size() && (text[at] == ':' || text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    std::size_t end = kNotFound;
    if (at < text.size() && text[at] == '(') {
        ++at;
        // kNotFound is the largest size_t, so the minimum is the nearer of the two ends, or the
        // only one there is, and stays kNotFound when both are missing.
        end = std::min(text.find(")\r", at), text.find(")\n", at));
    } else {
        end = std::min(text.find('\r', at), text.find('\n', at));
    }
    if (end == kNotFound) {
        return false;
    }
    *value = text.substr(at, end - at);
    return true;
}

// The decimal number at `at` (blanks skipped first, as atol does); false
// when there are no digits or it does not fit 32 bits.
bool ReadCount(std::string_view text, std::size_t at, LONG* value) {
    // 64 bits wide, so that the range test after each digit comes before an overflow: the largest
    // intermediate value is 2147483647 * 10 + 9.
    std::int64_t number = 0;
    std::size_t digits = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at, ++digits) {
        number = number * 10 + (text[at] - '0');
        if (number > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
    }
    if (digits == 0) {
        return false;
    }
    *value = static_cast<LONG>(number);
    return true;
}

// May return text.size() when nothing follows; ReadCount then finds no digits and fails.
std::size_t SkipColonBlanksAndTabs(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ':' || text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    return at;
}

// A 4096-byte window on the spool data that can slide forward.
class SpoolWindow {
public:
    // Keeps a reference, so the spool must outlive the window. The buffer holds the mLength file
    // bytes that end just before offset mNext; Fill and Slide both keep that relation.
    explicit SpoolWindow(const SpoolReader& spool) : mSpool(spool) {}

    // Fills the window from `offset`; false when the read failed or gave
    // nothing.
    bool Fill(UINT64 offset) {
        DWORD got = 0;
        if (!mSpool.ReadAt(offset, mBuffer, kSpoolHeaderSize, &got)) {
            // A failed read may have changed the count, so it is reset and the window becomes
            // empty.
            got = 0;
        }
        mLength = got;
        mNext = offset + got;
        return got > 0;
    }

    // Moves the bytes from `*at` on to the front and fills the rest from
    // the file; *at becomes 0. False when nothing more came.
    bool Slide(std::size_t* at) {
        // The limit turns a position beyond the data into an empty remainder. With 4096 bytes held
        // and *at at 3800, 296 bytes move to the front and up to 3800 new ones are read behind
        // them.
        const std::size_t start = std::min(*at, mLength);
        // Source and destination can overlap, which memmove allows and memcpy does not.
        std::memmove(mBuffer, mBuffer + start, mLength - start);
        mLength -= start;
        *at = 0;
        DWORD got = 0;
        // When *at was 0 in a full window there is no room to read into, so the result is false.
        // Callers that loop on Slide stop there instead of spinning on a line longer than the
        // window.
        if (mLength < kSpoolHeaderSize &&
            !mSpool.ReadAt(mNext, mBuffer + mLength, static_cast<DWORD>(kSpoolHeaderSize - mLength), &got)) {
            got = 0;
        }
        mLength += got;
        mNext += got;
        return got > 0;
    }

    // The view points into the buffer, so Fill and Slide make earlier views stale; callers have to
    // fetch the text again afterwards.
    std::string_view Text() const { return std::string_view(mBuffer, mLength); }

private:
    const SpoolReader& mSpool;
    char mBuffer[kSpoolHeaderSize];
    std::size_t mLength = 0;
    UINT64 mNext = 0;
};

bool IsPDF(std::string_view header) { return StartsWithIgnoringCase(header, 0, "%PDF-"); }

// The first 4096 bytes, when they are PostScript (reported with `log`). A
// PDF file is noted as one whose `what` is not read yet.
bool FillHeader(SpoolWindow& window, bool log, const char* what = nullptr) {
    bool pjl = false;
    // On success the window is left holding the start of the file, ready for the caller's scan.
    // After a failed read it is empty, and the PDF test below fails as well.
    if (window.Fill(0) && CheckPostScriptHeader(window.Text(), &pjl, log)) {
        return true;
    }
    if (what != nullptr && IsPDF(window.Text())) {
        QVLOG(VessikJob, Warn, "FIX ME: OBTAIN %s FROM PDF FILE\n", what);
    }
    return false;
}

// The first line of the window that begins with `marker`.
bool FindLine(std::string_view text, std::string_view marker, std::size_t* line) {
    // Only line beginnings are compared, so a marker in the middle of a line is passed over. The
    // search stays within the given text and reads nothing more from the file.
    std::size_t at = 0;
    while (at != kNotFound) {
        if (StartsWithIgnoringCase(text, at, marker)) {
            *line = at;
            return true;
        }
        at = NextLine(text, at);
    }
    return false;
}

// The bytes of a title's escape run converted and appended: through the
// PostScript code page, or as UTF-8 (also from the first time the code
// page fails on).
void AppendEscapedBytes(const std::string& bytes, DWORD codePage, bool* utf8, WString* title) {
    // A run can end without giving a byte, as with "\(", where the caller takes the parenthesis as
    // an ordinary character.
    if (bytes.empty()) {
        return;
    }
    if (!*utf8) {
        WString converted;
        DWORD error = 0;
        if (ConvertMacCodePageToUTF16(codePage, bytes.data(), bytes.size(), kMaxConvertedTitleUnits, &converted,
                                      &error)) {
            QVLOG(VessikJob, Debug, "Converted job name from MacJapanese into UTF-16, result is %d.\n",
                  static_cast<int>(converted.size()));
            *title += converted;
            return;
        }
        QVLOG(VessikJob, Warn, "Failed to convert job name from MacJapanese into UTF-16, error is %d.\n",
              static_cast<int>(error));
        *utf8 = true;
    }
    ConvertUTF8toUTF16(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), *title);
}

// One escape run from the backslash at `*at`: its bytes collected while
// backslashes follow one another; `*at` moves past what the run took.
void TakeEscapeRun(std::string_view value, std::size_t* at, std::string* bytes) {
    // Neighbouring escapes are collected before any conversion because one character may take
    // several bytes: "\343\201\202" gives E3 81 82, which is a single character in UTF-8. On every
    // way out *at has moved forward, so the caller's loop comes to an end.
    while (*at < value.size() && value[*at] == '\\') {
        const std::size_t next = *at + 1;
        if (next >= value.size()) {
            *at = next;
            return;
        }
        const char c = value[next];
        if (IsDigit(c)) {
            const std::size_t remaining = value.size() - next;
            // Only the backslash is dropped here; the caller then takes the digits as ordinary
            // characters, so a title ending in "\12" ends in "12".
            if (remaining < 3) {
                QVLOG(VessikJob, Warn,
                      "We expect three digits following the backslash, but there aren't that many left in the string "
                      "- only %d remaining.\n",
                      static_cast<int>(remaining));
                *at = next;
                return;
            }
            unsigned code = 0;
            for (std::size_t i = 0; i < 3; ++i) {
                const char digit = value[next + i];
                if (!IsDigit(digit)) {
                    QVLOG(VessikJob, Warn,
                          "Processing what we thought was a unicode character, but found a non-numeric byte: %c\n",
                          digit);
                    *at = next + i + 1;
                    return;
                }
                // The three digits are octal: "\110" is 1 * 64 + 1 * 8 + 0 = 72, the letter H.
                code = code * 8 + static_cast<unsigned>(digit - '0');
            }
            bytes->push_back(static_cast<char>(code & 0xFF));
            *at = next + 3;
            continue;
        }
        *at = next;
        // An escaped backslash is consumed here and becomes a byte of the run. For other
        // characters *at stays on the character, which the caller then adds without its backslash.
        if (c == '\\') {
            bytes->push_back('\\');
            *at = next + 1;
        } else if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
            QVLOG(VessikJob, Warn,
                  "Found backslash followed by non-numeric byte '%c' in print job title (legal according to the "
                  "PostScript spec, but we don't handle it), will ignore the backslash\n",
                  c);
        } else if (c != '(' && c != ')') {
            QVLOG(VessikJob, Warn,
                  "Found backslash followed by unexpected non-numeric byte '%c' in print job title, will ignore the "
                  "backslash\n",
                  c);
        }
        return;
    }
}

// The bytes of a title value: ':' becomes '-', other bytes are Mac Roman,
// backslashes start escape runs.
WString ConvertTitleValue(std::string_view value, DWORD codePage, bool utf8) {
    WString title;
    std::size_t at = 0;
    while (at < value.size()) {
        const char c = value[at];
        if (c != '\\') {
            // The byte is converted as unsigned, since a char above 0x7F may be negative.
            title += c == ':' ? u'-' : MacRomanByteToUnicode(static_cast<std::uint8_t>(c));
            ++at;
            continue;
        }
        // Starts empty for each run, while utf8 lasts for the whole title: once the code page has
        // failed, later runs go straight to UTF-8.
        std::string bytes;
        TakeEscapeRun(value, &at, &bytes);
        AppendEscapedBytes(bytes, codePage, &utf8, &title);
    }
    return title;
}

}  // namespace

WString WidenBytes(std::string_view bytes) {
    WString wide;
    for (char c : bytes) {
        // The step through unsigned char prevents sign extension: byte 0xE9 becomes U+00E9 and not
        // U+FFE9.
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return wide;
}

bool SpoolFileReader::ReadAt(UINT64 offset, void* buffer, DWORD length, DWORD* read) const {
    return mFile.ReadAtOffset(offset, buffer, length, read) == ERROR_SUCCESS;
}

UINT64 SpoolFileReader::Size() const {
    UINT64 size = 0;
    // A size that cannot be read counts as 0, which GetPageCountFromFile treats as a file that
    // fits one window.
    return mFile.GetSize(&size) == ERROR_SUCCESS ? size : 0;
}

bool MemorySpoolReader::ReadAt(UINT64 offset, void* buffer, DWORD length, DWORD* read) const {
    *read = 0;
    // Reading at or beyond the end succeeds with 0 bytes, so callers can tell the end of the data
    // from a failed read. The test also keeps the subtraction below from wrapping.
    if (offset < mData.size()) {
        *read = static_cast<DWORD>(std::min<UINT64>(length, mData.size() - offset));
        std::memcpy(buffer, mData.data() + offset, *read);
    }
    return true;
}

// Skips the whole run of line-end bytes, so CR, LF and CR LF work alike and empty lines are passed
// over. The result is kNotFound when the line has no end in the text, and text.size() when the
// text stops right after one.
std::size_t NextLine(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && !IsLineEnd(text[end])) {
        ++end;
    }
    if (end >= text.size()) {
        return kNotFound;
    }
    while (end < text.size() && IsLineEnd(text[end])) {
        ++end;
    }
    return end;
}

bool CheckPostScriptHeader(std::string_view header, bool* pjl, bool log) {
    *pjl = false;
    if (StartsWithIgnoringCase(header, 0, kPJLPrefix)) {
        // Behind the PJL prefix come printer commands before the PostScript starts, so its marker
        // is searched for anywhere in the header and not just at the front.
        if (ContainsIgnoringCase(header, kPostScriptAdobe)) {
            *pjl = true;
            return true;
        }
    } else if (StartsWithIgnoringCase(header, 0, kPostScriptAdobe) || StartsWithIgnoringCase(header, 0, "%!VPS-")) {
        return true;
    }
    // Among the readers only the title reader asks for this message, so the others do not repeat
    // it for the same job.
    if (log) {
        bool pcl = false;
        if (*pjl || StartsWithIgnoringCase(header, 0, kPJLPrefix)) {
            // The language is looked for in the second line only: it must start with "@PJL" and
            // contain "PCL" in capitals.
            const std::size_t second = NextLine(header, 0);
            if (second != kNotFound && StartsWithIgnoringCase(header, second, "@PJL")) {
                std::size_t end = second;
                while (end < header.size() && !IsLineEnd(header[end])) {
                    ++end;
                }
                pcl = header.substr(second, end - second).find("PCL") != kNotFound;
            }
        }
        if (pcl) {
            QVLOG(VessikJob, Warn,
                  "Receiving an HP PCL print job (non-postscript), detailed information in Print Log on this job will "
                  "not be available\n");
        } else {
            QVLOG(VessikJob, Warn,
                  "Receiving non-postscript print job, detailed information in Print Log on this job will not be "
                  "available\n");
        }
    }
    return false;
}

bool GetUTF16Title(std::string_view value, WString* title) {
    title->clear();
    const bool bigEndian = StartsWithIgnoringCase(value, 0, "<FEFF");
    if (bigEndian || StartsWithIgnoringCase(value, 0, "<FFFE")) {
        // Starts behind the five characters of "<FEFF" and takes four hex digits per unit:
        // "<FEFF00480069>" gives 0048 and 0069, "Hi". The closing '>' is too short for a group and
        // ends the loop.
        for (std::size_t at = 5; at + 4 <= value.size(); at += 4) {
            std::string group(value.substr(at, 4));
            if (!bigEndian) {
                // After "<FFFE" the low byte comes first, so "4800" is turned into "0048" before
                // it is read.
                group = group.substr(2, 2) + group.substr(0, 2);
            }
            unsigned unit = 0;
            bool hex = true;
            for (char c : group) {
                const char l = LowerAscii(c);
                const int digit = IsDigit(l) ? l - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
                hex = hex && digit >= 0;
                unit = unit * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
            }
            // A zero unit or a character that is not a hex digit ends the title but keeps the
            // units before it. Surrogate pairs need no special care, as each half is copied as its
            // own unit.
            if (!hex || unit == 0) {
                break;
            }
            *title += static_cast<char16_t>(unit);
        }
        if (title->empty()) {
            QVLOG(VessikJob, Warn,
                  "vessik_job::GetUTF16Title - job title began with a BOM but couldn't be converted.  Job title is "
                  "'%s'\n",
                  std::string(value).c_str());
        }
    } else if (StartsWithIgnoringCase(value, 0, "<~")) {
        QVLOG(VessikJob, Warn,
              "vessik_job::GetUTF16Title - job title appears to be base-85 encoded - we don't know how to decode "
              "this.  Job title is '%s'\n",
              std::string(value).c_str());
    }
    // False tells the title reader to convert the value byte by byte instead.
    return !title->empty();
}

bool PSGetJobNameFromSpool(const SpoolReader& spool, DWORD codePage, WString* title) {
    SpoolWindow window(spool);
    if (!FillHeader(window, true, "TITLE")) {
        return false;
    }
    bool utf8 = false;
    int refills = 0;
    std::size_t at = 0;
    while (true) {
        std::string_view text = window.Text();
        // Has an effect only on a line before the title, because the scan returns as soon as it
        // reaches "%%Title".
        if (StartsWithIgnoringCase(text, at, "%APL_DSC_Encoding: UTF8")) {
            utf8 = true;
            QVLOG(VessikJob, Debug, "Job is UTF-8 encoded.\n");
        }
        if (StartsWithIgnoringCase(text, at, "%%Title")) {
            std::string_view value;
            if (!DelimitedValue(text, at + 7, &value)) {
                return false;
            }
            WString converted;
            if (!GetUTF16Title(value, &converted)) {
                converted = ConvertTitleValue(value, codePage, utf8);
            }
            // Tested before ".PS" is added, so that an empty title fails, and the caller can try
            // its next source, instead of becoming a bare ".PS".
            if (converted.empty()) {
                return false;
            }
            converted += u".PS";
            ConvertToPrecomposed(converted);
            *title = converted;
            return true;
        }
        // Each refill reads at most 4096 bytes, so no more than 4096 + 8 * 4096 = 36864 bytes are
        // looked at for a title. After the last refill the scan runs on to the end of the window.
        if (text.size() - at < kRefillThreshold && refills < kTitleRefills) {
            window.Slide(&at);
            ++refills;
            text = window.Text();
        }
        at = NextLine(text, at);
        if (at == kNotFound) {
            return false;
        }
    }
}

bool GetControlFileLine(const std::string& controlFile, char letter, std::string* line) {
    std::size_t at = 0;
    while (at < controlFile.size()) {
        std::size_t end = controlFile.find('\n', at);
        // The last line may lack its newline; it then reaches to the end of the file.
        if (end == std::string::npos) {
            end = controlFile.size();
        }
        // The letter's case matters. With "Hmac1" and "Pbob" on two lines, 'P' gives "bob". A
        // match means the line holds at least its letter, so the length below cannot go under 0.
        if (controlFile[at] == letter) {
            *line = controlFile.substr(at + 1, end - at - 1);
            return true;
        }
        at = end + 1;
    }
    return false;
}

bool GetTitleFromControlFile(const std::string& controlFile, WString* title) {
    std::string line;
    // An empty N line counts as missing, which lets the job fall back to its default title.
    if (!GetControlFileLine(controlFile, 'N', &line) || line.empty()) {
        return false;
    }
    WString converted;
    ConvertUTF8toUTF16(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), converted);
    *title = converted + u".PS";
    return true;
}

bool PSGetUserFromFile(const SpoolReader& spool, WString* user) {
    SpoolWindow window(spool);
    if (!FillHeader(window, false, "USER")) {
        return false;
    }
    const std::string_view text = window.Text();
    std::size_t line = 0;
    std::string_view value;
    // Only the first window is searched. The 5 is the length of "%%For".
    if (!FindLine(text, "%%For", &line) || !DelimitedValue(text, line + 5, &value)) {
        return false;
    }
    WString converted;
    for (char c : value) {
        // Dropping the backslashes undoes escaped parentheses: "A\(B\)" becomes "A(B)".
        if (c == '\\') {
            continue;
        }
        converted += c == ':' ? u'-' : MacRomanByteToUnicode(static_cast<std::uint8_t>(c));
    }
    if (converted.empty()) {
        return false;
    }
    *user = converted;
    return true;
}

// A "%%Pages: (atend)" is given again in the trailer: the last 4096 bytes
// are read for it, once. A file that fits one window already holds its
// trailer, so the scan goes on in it.
bool GetPageCountFromFile(const SpoolReader& spool, LONG* count) {
    SpoolWindow window(spool);
    if (!FillHeader(window, false, "PAGE COUNT")) {
        return false;
    }
    *count = 0;
    bool found = false;
    bool inTrailer = false;
    std::size_t at = 0;
    while (true) {
        const std::string_view text = window.Text();
        LONG number = 0;
        if (StartsWithIgnoringCase(text, at, "(%%[Page")) {
            if (ReadCount(text, SkipColonBlanksAndTabs(text, at + 8), &number)) {
                found = true;
                *count = std::max(*count, number);
            }
        } else if (StartsWithIgnoringCase(text, at, "%%Pages")) {
            const std::size_t valueAt = SkipColonBlanksAndTabs(text, at + 7);
            if (text.substr(valueAt, 7) == "(atend)") {
                // A second "(atend)" ends the search; without this test the same trailer would be
                // read again and again.
                if (inTrailer) {
                    break;
                }
                inTrailer = true;
                const UINT64 size = spool.Size();
                if (size > kSpoolHeaderSize) {
                    // For a file of 10000 bytes the window is filled from offset 5904.
                    if (!window.Fill(size - kSpoolHeaderSize)) {
                        break;
                    }
                    // The window now starts at an arbitrary byte, probably inside a line, so the
                    // scan begins at the next line.
                    at = NextLine(window.Text(), 0);
                    if (at == kNotFound) {
                        break;
                    }
                    continue;
                }
            } else {
                if (ReadCount(text, valueAt, &number)) {
                    *count = number;
                    found = true;
                }
                // A "%%Pages" line settles the search even when its number cannot be read; a count
                // from earlier page markers then stands.
                break;
            }
        }
        std::size_t next = NextLine(text, at);
        if (next == kNotFound) {
            // The current line has no end in the window, so it is moved to the front and more is
            // read behind it. There is no limit on these moves, so a file without "%%Pages" may be
            // read through to its end.
            if (!window.Slide(&at)) {
                break;
            }
            next = NextLine(window.Text(), at);
            if (next == kNotFound) {
                break;
            }
        }
        at = next;
    }
    return found;
}

bool GetPageSizeFromFile(const SpoolReader& spool, const std::string& ppdPath, WString* pageSize) {
    constexpr std::string_view kPageSizeFeature = "%%BeginFeature: *PageSize";
    SpoolWindow window(spool);
    if (!FillHeader(window, false)) {
        return false;
    }
    std::size_t at = 0;
    // Points into the window's buffer, so the window must not move between the end of this loop
    // and the conversion below.
    std::string_view value;
    while (true) {
        std::string_view text = window.Text();
        if (StartsWithIgnoringCase(text, at, kPageSizeFeature)) {
            if (!DelimitedValue(text, at + kPageSizeFeature.size(), &value)) {
                return false;
            }
            break;
        }
        // Unlike the title search this has no limit on refills. At the end of the file Slide adds
        // nothing, and NextLine ends the loop once no further line end is left.
        if (text.size() - at < kRefillThreshold) {
            window.Slide(&at);
            text = window.Text();
        }
        at = NextLine(text, at);
        if (at == kNotFound) {
            return false;
        }
    }
    std::string name;
    for (char c : value) {
        if (c == ':') {
            name += '-';
            continue;
        }
        const char16_t unicode = MacRomanByteToUnicode(static_cast<std::uint8_t>(c));
        if (unicode > 0xFF) {
            AssertLogFailed("(pageChar <= 0xFF)", __FILE__, __LINE__);
        }
        // The name is kept as one byte per character for the PPD lookup, and WidenBytes restores
        // the same code points later: Mac Roman 0x8E becomes U+00E9, then byte 0xE9, then U+00E9
        // again.
        name += static_cast<char>(unicode & 0xFF);
    }
    if (!ppdPath.empty()) {
        PPD_Parser ppd;
        std::string translation;
        // The lookup is optional: when the PPD cannot be parsed or has no entry for the name, the
        // name from the PostScript stays.
        if (ppd.parse_ppd(ppdPath, kPPDParse_PageSizes) && ppd.GetPageSizeTranslation(name, &translation)) {
            name = translation;
        }
    }
    *pageSize = WidenBytes(name);
    return true;
}

bool GetValidateCodeFromFile(const SpoolReader& spool, int n, WString* code) {
    SpoolWindow window(spool);
    // The limit of 9 keeps the number in the marker to a single digit. Like the user, a code is
    // looked for in the first window only.
    if (n < 1 || n > 9 || !FillHeader(window, false)) {
        return false;
    }
    const std::string marker = "%TNWValidateCode" + std::to_string(n);
    const std::string_view text = window.Text();
    std::size_t line = 0;
    std::string_view value;
    if (!FindLine(text, marker, &line) || !DelimitedValue(text, line + marker.size(), &value)) {
        return false;
    }
    std::string bytes(value);
    std::replace(bytes.begin(), bytes.end(), ':', '-');
    *code = WidenBytes(bytes);
    return true;
}

void ScanPostScriptFeatures(const SpoolReader& spool, PostScriptFeatures* features) {
    std::vector<char> window(kFeatureWindowSize);
    // Each of the three values is settled on its own; once it is, later windows are no longer
    // searched for it.
    bool applicationFound = false;
    bool imageSizeSettled = false;
    bool copiesFound = false;
    UINT64 offset = 0;
    std::size_t length = 0;
    for (bool first = true;; first = false) {
        DWORD got = 0;
        bool read = false;
        if (first) {
            read = spool.ReadAt(0, window.data(), kFeatureWindowSize, &got);
            length = got;
        } else {
            if (length < kFeatureWindowSize) {
                break;  // the previous read reached the end
            }
            // In a file of 150000 bytes the first window ends at 65536 and the second at 126976.
            // The third adds the last 23024 bytes to the overlap, 27120 in all, and being short it
            // is the last.
            std::memmove(window.data(), window.data() + kFeatureWindowSize - kFeatureWindowOverlap,
                         kFeatureWindowOverlap);
            read = spool.ReadAt(offset, window.data() + kFeatureWindowOverlap,
                                kFeatureWindowSize - kFeatureWindowOverlap, &got);
            length = kFeatureWindowOverlap + got;
        }
        if (!read) {
            AssertLogFailed("0", __FILE__, __LINE__);
            break;
        }
        // Only the overlap would be left, and that was already searched as part of the previous
        // window.
        if (got == 0) {
            break;
        }
        offset += got;
        const char* data = window.data();
        bool pjl = false;
        // Only the first window starts with the file's header, so later ones are not checked. Data
        // that is not PostScript leaves the loop here and still gets the default number of copies.
        if (first && !CheckPostScriptHeader(std::string_view(data, std::min<std::size_t>(length, kSpoolHeaderSize)),
                                            &pjl, false)) {
            break;
        }
        if (!applicationFound) {
            applicationFound = ParseApplication(&features->mApplication, data, length);
            if (!applicationFound) {
                AssertLogFailed("bFoundCreator", __FILE__, __LINE__);
            }
            // Has to follow ParseApplication and come before ParseImageSize, which receives both
            // the application and the order derived from it.
            SetFeatureParserOrder(features->mFeatureOrder, features->mApplication);
        }
        if (!imageSizeSettled) {
            std::string imageSize;
            imageSizeSettled = ParseImageSize(features->mFeatureOrder, features->mApplication, &imageSize,
                                              kImageSizeBufferSize, data, length);
            // A size found before the search is settled is kept as well, and a later window can
            // replace it.
            if (!imageSize.empty()) {
                features->mImageSize = WidenBytes(imageSize);
            }
        }
        if (!copiesFound) {
            std::string copies;
            copiesFound = ParseNumCopies(&copies, kImageSizeBufferSize, data, length);
            if (copiesFound) {
                features->mCopies = WidenBytes(copies);
            }
        }
        if (applicationFound && imageSizeSettled && copiesFound) {
            break;
        }
    }
    if (features->mCopies.empty()) {
        features->mCopies = u"1";
    }
}
