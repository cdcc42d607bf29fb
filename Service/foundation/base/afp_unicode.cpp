// UTF-8/UTF-16 conversion, normalisation, comparison and case mapping of
// names, and the multi-string and loggable-name helpers.
#include "Service/foundation/base/afp_unicode.h"

#include "Common/debug_log.h"
#include "Common/log_entry_points.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <memory>

// Converters append to the caller's string and stop at the first sequence they refuse, while the
// normalisers and case mappers rewrite a text in place through ICU. The normalisers skip plain
// ASCII, size a buffer by estimate, and run a second pass with the exact length when the estimate
// was too small. The text is assigned only after that, so the warning lines still show the
// original. The helpers at the end widen, narrow, join or spell out names without ICU. No state is
// kept between calls.
static_assert(sizeof(UChar) == sizeof(char16_t), "ICU UChar must be UTF-16");

namespace {

UChar* AsUChar(char16_t* text) { return reinterpret_cast<UChar*>(text); }

// The root locale: case mapping that does not change with the environment.
constexpr const char* kCaseMappingLocale = "";

// Both statuses mean the buffer lacked room for the result plus its NUL. The warning is the
// exact-fit case, where every unit was written but the terminator was not. ICU returns the full
// length in both cases, which is what lets callers size the second buffer.
bool NeedsRetry(UErrorCode status) {
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING;
}

// Bytes appear in memory order with no separator, so on a little-endian machine the single unit
// U+0041 reads 0x410x00.
std::string HexBytes(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::string text;
    text.reserve(size * 5);
    for (std::size_t i = 0; i < size; ++i) {
        text += FormatA("0x%02X", bytes[i]);
    }
    return text;
}

// Elapsed milliseconds on the log's clock.
double NowMs() { return DebugLog::Microseconds() / 1000.0; }

// Plain ASCII text is the same in every normalisation form: most names
// are, and need no pass through the normaliser.
bool IsPlainAscii(const WString& text) {
    for (const char16_t unit : text) {
        if (unit >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ConvertUTF16toUTF8(const char16_t* units, std::size_t count, std::string& out) {
    // Only a growth hint: three-byte characters can exceed it, and the appends then grow the
    // string as usual.
    if (out.capacity() < 2 * count) {
        out.reserve(2 * count);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t c = units[i];
        if (c <= 0x7F) {
            out += static_cast<char>(c);
        } else if (c <= 0x7FF) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == count) {
                QVLOG(AfpUtil, Warn,
                      "Invalid UTF16 - found a character between 0xD800 and 0xDBFF, but it was the last "
                      "character.\n");
                return false;
            }
            // The check above guarantees that this index is inside the input.
            const std::uint32_t d = units[i + 1];
            if (d < 0xDC00 || d > 0xDFFF) {
                QVLOG(AfpUtil, Warn,
                      "Invalid UTF16 - found a character between 0xD800 and 0xDBFF, but the next character was "
                      "not between 0xDC00 and 0xDFFF.\n");
                return false;
            }
            // 0xD7C0 is 0xD800 less 0x40, which folds the 0x10000 offset of surrogate pairs into
            // the shift. For D83D DE00: 0xD83D - 0xD7C0 = 0x7D, shifted to 0x1F400, plus 0x200
            // gives U+1F600, written as F0 9F 98 80.
            const std::uint32_t cp = ((c - 0xD7C0) << 10) + (d & 0x3FF);
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
            // The low half was consumed with its partner, so the loop must not meet it again as a
            // unit of its own.
            ++i;
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

bool ConvertUTF8toUTF16(const std::uint8_t* bytes, std::size_t count, WString& out) {
    if (out.capacity() < count) {
        out.reserve(count);
    }
    std::size_t i = 0;
    // True when `n` continuation bytes follow position i, each with its top bit.
    auto continuations = [&](std::size_t n) {
        // Subtracting from count cannot wrap, because i is below count whenever this runs. It also
        // keeps the loop from reading past the end.
        if (count - i - 1 < n) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if ((bytes[i + k] & 0x80) == 0) {
                return false;
            }
        }
        return true;
    };
    while (i < count) {
        const std::uint32_t a = bytes[i];
        // The lead-byte tests must run from the longest form down: a lead of E2 also satisfies the
        // C0 test, so the reverse order would decode it as a two-byte form.
        if ((a & 0xF0) == 0xF0) {
            if (!continuations(3)) {
                return false;
            }
            const std::uint32_t v = ((a & 0x0F) << 18) | ((bytes[i + 1] & 0x3Fu) << 12) |
                                    ((bytes[i + 2] & 0x3Fu) << 6) | (bytes[i + 3] & 0x3Fu);
            // The inverse of the pair arithmetic in ConvertUTF16toUTF8: 0x1F600 >> 10 is 0x7D,
            // giving D83D, and its low ten bits, 0x200, give DE00.
            out += static_cast<char16_t>((0xD7C0 + (v >> 10)) & 0xFFFF);
            out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
            i += 4;
        } else if ((a & 0xE0) == 0xE0) {
            if (!continuations(2)) {
                return false;
            }
            // The mask drops the marker bits of the lead byte, which the shift moves above bit 15.
            // For E2 82 AC, 0xE2000 | 0x80 | 0x2C is cut to 0x20AC.
            out += static_cast<char16_t>(((a << 12) | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3Fu)) &
                                         0xFFFF);
            i += 3;
        } else if ((a & 0xC0) == 0xC0) {
            if (!continuations(1)) {
                return false;
            }
            out += static_cast<char16_t>(((a & 0x1F) << 6) | (bytes[i + 1] & 0x3Fu));
            i += 2;
        } else if (a < 0x80) {
            out += static_cast<char16_t>(a);
            ++i;
        } else {
            return false;  // a continuation byte where a character should start
        }
    }
    return true;
}

// The result refers to one of the two arguments, so both must outlive it and stay unmodified while
// it is used. For ASCII input scratch keeps its old content.
const WString& PrecomposedForm(const WString& text, WString& scratch) {
    if (IsPlainAscii(text)) {
        return text;
    }
    scratch = text;
    ConvertToPrecomposed(scratch);
    return scratch;
}

void ConvertToPrecomposed(WString& text) {
    if (text.empty() || IsPlainAscii(text)) {
        return;
    }
    const bool timing = IsTimingEnabledFor(eDebugCategory_AfpUtil);
    const double start = timing ? NowMs() : 0.0;
    const std::size_t n = text.size();
    constexpr int32_t kStackUnits = 1024;
    UChar stackBuffer[kStackUnits];
    std::unique_ptr<UChar[]> heapBuffer;
    UChar* buffer = stackBuffer;
    // Room for a fifth more than the input, plus the NUL, since some characters have no
    // single-unit composed form and grow. 853 units need 1 + 1023 = 1024 and still fit the stack
    // buffer; 854 need 1025 and go to the heap.
    int32_t capacity = static_cast<int32_t>(1 + (6 * n) / 5);
    if (capacity <= kStackUnits) {
        capacity = kStackUnits;
    } else {
        heapBuffer = std::make_unique<UChar[]>(static_cast<std::size_t>(capacity));
        buffer = heapBuffer.get();
    }
    UErrorCode status = U_ZERO_ERROR;
    // A shared instance owned by ICU, which must not be closed here.
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    int32_t length = U_SUCCESS(status) ? unorm2_normalize(nfc, AsUChar(text.data()), static_cast<int32_t>(n),
                                                          buffer, capacity, &status)
                                       : 0;
    // The extra unit holds the terminator; without it the second pass would end in the
    // not-terminated warning again. The status must be reset because ICU functions return at once
    // when handed a failure.
    if (NeedsRetry(status)) {
        heapBuffer = std::make_unique<UChar[]>(static_cast<std::size_t>(length) + 1);
        buffer = heapBuffer.get();
        status = U_ZERO_ERROR;
        length = unorm2_normalize(nfc, AsUChar(text.data()), static_cast<int32_t>(n), buffer, length + 1, &status);
    }
    if (status != U_ZERO_ERROR) {
        QVLOG(AfpUtil, Warn, "Error converting string '%s' to precomposed: %s (%d)\n", Utf16ToUtf8(text).c_str(),
              u_errorName(status), static_cast<int>(status));
    }
    // ICU warnings count as success and still deliver text. When the normaliser cannot be
    // obtained, the status is an error and the original text stays.
    if (U_SUCCESS(status) || NeedsRetry(status)) {
        text.assign(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(length));
    }
    if (timing) {
        const double total = NowMs() - start;
        constexpr double kThresholdMs = 1.0;
        if (!IsTimingOnlyOverThreshold() || total > kThresholdMs) {
            LogAfpUtilInfo("\t\t\t\t\t\t\tConvertToPrecomposed(), totalTime = %.3f,  '%s' (threshold = %.3f)\n", total,
                           Utf16ToUtf8(text).c_str(), kThresholdMs);
        }
    }
}

void ConvertToDecomposed(WString& text) {
    if (text.empty() || IsPlainAscii(text)) {
        return;
    }
    const std::size_t n = text.size();
    // Two units per input unit cover a letter with one accent. U+1E69 decomposes into three (s,
    // dot below, dot above), which fill the capacity of 3 exactly and leave no room for the NUL,
    // so the retry runs with 4.
    int32_t capacity = static_cast<int32_t>(2 * n + 1);
    auto buffer = std::make_unique<UChar[]>(static_cast<std::size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    int32_t length = U_SUCCESS(status) ? unorm2_normalize(nfd, AsUChar(text.data()), static_cast<int32_t>(n),
                                                          buffer.get(), capacity, &status)
                                       : 0;
    if (NeedsRetry(status)) {
        capacity = length + 1;
        buffer = std::make_unique<UChar[]>(static_cast<std::size_t>(capacity));
        status = U_ZERO_ERROR;
        length = unorm2_normalize(nfd, AsUChar(text.data()), static_cast<int32_t>(n), buffer.get(), capacity, &status);
    }
    if (status != U_ZERO_ERROR) {
        QVLOG(AfpUtil, Warn, "Error converting string '%s' to decomposed: %s (%d)\n", Utf16ToUtf8(text).c_str(),
              u_errorName(status), static_cast<int>(status));
    }
    if (U_SUCCESS(status) || NeedsRetry(status)) {
        text.assign(reinterpret_cast<const char16_t*>(buffer.get()), static_cast<std::size_t>(length));
    }
}

WString& UppercaseWString(WString& text) {
    if (text.empty()) {
        return text;
    }
    const int32_t length = static_cast<int32_t>(text.size());
    UErrorCode status = U_ZERO_ERROR;
    // Source and destination are the same buffer with no spare unit, so a mapping of equal length
    // ends in the not-terminated warning. Warnings are negative in ICU, which is why the test
    // below asks for a status above zero.
    u_strToUpper(AsUChar(text.data()), length, AsUChar(text.data()), length, kCaseMappingLocale, &status);
    if (status > U_ZERO_ERROR && IsDebugLevelEnabled(eDebugCategory_AfpUtil, eDebugLevel_Warn)) {
        LogAfpUtilWarn("Error converting string '%s' (size %d) to uppercase: %s (%d).  Bytes follow:\n%s\n",
                       Utf16ToUtf8(text).c_str(), length, u_errorName(status), static_cast<int>(status),
                       HexBytes(text.data(), text.size() * 2).c_str());
    }
    return text;
}

WString& LowercaseWString(WString& text) {
    LowercaseUTF16(text.data(), text.size());
    return text;
}

// Lossy above U+00FF: U+0141 becomes 0x41, the letter A.
std::string MakeNarrowString(const char16_t* units, std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<char>(units[i] & 0xFF);
    }
    return out;
}

WString MakeWideString(const char* bytes, std::size_t count) {
    WString out(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) {
        // The step through unsigned char prevents sign extension: byte E9 becomes U+00E9, not
        // U+FFE9.
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
    }
    return out;
}

bool IsMultiString(const WString& text) {
    if (text.find(u'\0') == WString::npos) {
        return false;  // the text ends where its NUL-terminated form ends
    }
    // At least one unit exists here, since a NUL was found. A lone NUL has no unit before it to
    // inspect, so the short case reports the failure directly.
    const char16_t* stringPtr = text.data() + text.size() - 1;
    if (text.size() < 2) {
        AssertLogFailed("( *stringPtr == 0 ) && ( *(stringPtr - 1 ) == 0 )", __FILE__, __LINE__);
    } else {
        ASSERT_LOG(( *stringPtr == 0 ) && ( *(stringPtr - 1 ) == 0 ));
    }
    return true;
}

// For a multi-string the arguments must be different objects, because out is cleared before in is
// read.
void JoinMultiString(const WString& in, WString& out) {
    if (!IsMultiString(in)) {
        out = in;
        return;
    }
    out.clear();
    std::size_t start = 0;
    bool first = true;
    // An empty entry ends the list. With a NUL b c NUL NUL, start goes 0, 2, 5; the unit at 5 is
    // NUL, and the result is "a, bc".
    while (start < in.size() && in[start] != u'\0') {
        std::size_t end = in.find(u'\0', start);
        if (end == WString::npos) {
            // The last entry has no terminator and runs to the end of the text; start then passes
            // the size and the loop stops.
            end = in.size();
        }
        if (!first) {
            out += u", ";
        }
        out.append(in, start, end - start);
        first = false;
        start = end + 1;
    }
}

void MakeLoggableName(const WString& name, WString& out, bool showBlanks) {
    out = name;
    // From the end, so that each insertion leaves the positions still to
    // visit where they were.
    for (std::size_t i = out.size(); i-- > 0;) {
        const char16_t c = out[i];
        if (c == u' ' && showBlanks) {
            out.replace(i, 1, u"<space>");
        } else if (c == 0xF028) {
            // This replacement contains a blank itself, which is not expanded again because the
            // loop only moves to lower positions. Both private-use tests must precede the general
            // one, which would also match them.
            out.replace(i, 1, u"<trailing space>");
        } else if (c == 0xF029) {
            out.replace(i, 1, u"<trailing period>");
        } else if (c >= 0x100) {
            // Works per unit, so U+20AC gives [U+20ac] and a surrogate pair gives two brackets.
            out.replace(i, 1, Utf8ToUtf16(FormatA("[U+%x]", static_cast<unsigned>(c))));
        }
    }
}
