// UTF-8/UTF-16 conversion (ICU) and the UTF-16 printf.
#include "platform/text.h"

#include <unicode/ustring.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// The conversions and the comparison below hand char16_t buffers to ICU through reinterpret_cast,
// with lengths counted in units, so the two types must have the same size.
static_assert(sizeof(UChar) == sizeof(char16_t), "ICU UChar must be UTF-16");

// Converts into a buffer of the largest possible size and then cuts it to the length ICU reports.
// An unpaired surrogate becomes U+FFFD. A failed conversion returns an empty string, which a
// caller cannot tell from empty input.
std::string Utf16ToUtf8(WStringView text) {
    if (text.empty()) {
        return {};
    }
    // Three bytes per unit is the worst case: a single unit needs at most three, as does U+FFFD,
    // and a surrogate pair needs four for its two units.
    std::string out(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
        return {};
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The reverse of Utf16ToUtf8, with the same handling of failure; malformed bytes become U+FFFD
// instead of failing the call.
WString Utf8ToUtf16(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // One unit per byte is enough: sequences of one to three bytes give one unit, and a four-byte
    // sequence gives two.
    WString out(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                         text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    // ASCII input fills the buffer exactly and leaves no room for a terminator. ICU reports that
    // as a warning, which U_FAILURE does not count.
    if (U_FAILURE(status)) {
        return {};
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Counts UTF-16 units, not characters, so a surrogate pair counts as two. The text must be
// non-null and end in a zero unit.
std::size_t WStrLen(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

namespace {

// One parsed conversion specification of a wide format.
struct Conversion {
    std::string flags;
    // For width and precision, -1 means not given. Zero must stay distinct, since a precision of 0
    // cuts a string to nothing.
    int width = -1;
    int precision = -1;
    std::string length;  // "", "h", "hh", "l", "ll", "z", "j", "t", "L"
    char conversion = 0;
};

// Pads with spaces to the width, counted in UTF-16 units, and never cuts: "abc" at width 5 gains
// two spaces, on the right when the flags hold '-'.
void AppendPadded(WString& out, WStringView piece, const Conversion& conversion) {
    const bool leftAlign = conversion.flags.find('-') != std::string::npos;
    const std::size_t width = conversion.width > 0 ? static_cast<std::size_t>(conversion.width) : 0;
    const std::size_t padding = piece.size() < width ? width - piece.size() : 0;
    if (!leftAlign) {
        out.append(padding, u' ');
    }
    out.append(piece);
    if (leftAlign) {
        out.append(padding, u' ');
    }
}

// Rebuilds the specification for the C library's printf. The caller supplies the length because
// spellings such as "I64" must become "ll" first: flag 0, width 8 and conversion x with "ll" give
// "%08llx". A width or precision given as '*' is already a number here, so the result takes just
// one argument.
std::string NarrowConversion(const Conversion& conversion, const char* length) {
    std::string narrow = "%" + conversion.flags;
    if (conversion.width >= 0) {
        narrow += std::to_string(conversion.width);
    }
    if (conversion.precision >= 0) {
        narrow += "." + std::to_string(conversion.precision);
    }
    narrow += length;
    narrow += conversion.conversion;
    return narrow;
}

// T must be the type that length and the conversion character describe together, because snprintf
// reads the value back by that description.
template <typename T>
void AppendNumber(WString& out, const Conversion& conversion, const char* length, T value) {
    char buffer[512];
    const std::string narrow = NarrowConversion(conversion, length);
    int n = std::snprintf(buffer, sizeof buffer, narrow.c_str(), value);
    if (n < 0) {
        return;
    }
    // snprintf returns the length the full text would have had, so it is capped at what the buffer
    // holds: "%600d" appends the first 511 characters.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<unsigned char>(buffer[i]));
    }
}

// Takes exactly one argument, and its type must match what the caller passed; a wrong type here
// would also put the conversions after it out of step.
void AppendInteger(WString& out, const Conversion& conversion, std::va_list& args) {
    const bool isSigned = conversion.conversion == 'd' || conversion.conversion == 'i';
    const std::string& len = conversion.length;
    if (len == "ll" || len == "I64" || len == "q") {
        isSigned ? AppendNumber(out, conversion, "ll", va_arg(args, long long))
                 : AppendNumber(out, conversion, "ll", va_arg(args, unsigned long long));
    } else if (len == "l") {
        isSigned ? AppendNumber(out, conversion, "l", va_arg(args, long))
                 : AppendNumber(out, conversion, "l", va_arg(args, unsigned long));
    } else if (len == "z") {
        AppendNumber(out, conversion, "z", va_arg(args, std::size_t));
    } else if (len == "j") {
        AppendNumber(out, conversion, "j", va_arg(args, std::intmax_t));
    } else if (len == "t") {
        AppendNumber(out, conversion, "t", va_arg(args, std::ptrdiff_t));
    } else {
        // Types shorter than int arrive promoted to int, so they are read as int and the length
        // passed on makes snprintf narrow them: 300 with "%hhu" prints 44. "I32" leaves the length
        // empty and comes here too.
        const char* narrowLength = len == "h" ? "h" : len == "hh" ? "hh" : "";
        isSigned ? AppendNumber(out, conversion, narrowLength, va_arg(args, int))
                 : AppendNumber(out, conversion, narrowLength, va_arg(args, unsigned int));
    }
}

// Both s and S take a UTF-16 string unless the length is "h", which takes UTF-8. The argument is
// read up to its terminator even when a precision is given, so it must have one.
void AppendString(WString& out, const Conversion& conversion, std::va_list& args) {
    WString piece;
    if (conversion.length == "h") {
        const char* narrow = va_arg(args, const char*);
        piece = Utf8ToUtf16(narrow != nullptr ? narrow : "(null)");
    } else {
        const char16_t* wide = va_arg(args, const char16_t*);
        piece = wide != nullptr ? WString(wide) : WString(u"(null)");
    }
    // The cut comes before the padding and counts UTF-16 units: "%5.3s" with "abcdef" gives two
    // spaces and "abc".
    if (conversion.precision >= 0 && piece.size() > static_cast<std::size_t>(conversion.precision)) {
        piece.resize(static_cast<std::size_t>(conversion.precision));
    }
    AppendPadded(out, piece, conversion);
}

// Parses the specification that starts after a '%'; returns the position of
// its conversion character, or npos when the format ends inside it.
std::size_t ParseConversion(const char16_t* format, std::size_t pos, std::va_list& args, Conversion* conversion) {
    auto at = [&](std::size_t i) { return format[i]; };
    // strchr also finds the terminating zero, so the end of the format is tested first. The test
    // against 128 rejects units whose low byte merely looks like a flag, such as U+0130, which
    // narrows to '0'.
    while (at(pos) != 0 && std::strchr("-+ #0", static_cast<char>(at(pos))) != nullptr && at(pos) < 128) {
        conversion->flags += static_cast<char>(at(pos++));
    }
    if (at(pos) == u'*') {
        conversion->width = va_arg(args, int);
        // As in printf, a negative width argument means left alignment: -8 becomes the flag '-'
        // and width 8.
        if (conversion->width < 0) {
            conversion->flags += '-';
            conversion->width = -conversion->width;
        }
        ++pos;
    } else {
        while (at(pos) >= u'0' && at(pos) <= u'9') {
            // The first digit replaces the -1 that stands for no width: "12" goes from -1 to 1 and
            // then to 12.
            conversion->width = (conversion->width < 0 ? 0 : conversion->width) * 10 + (at(pos++) - u'0');
        }
    }
    if (at(pos) == u'.') {
        ++pos;
        conversion->precision = 0;
        if (at(pos) == u'*') {
            // A negative argument stays negative, which the code that uses the precision treats as
            // not given.
            conversion->precision = va_arg(args, int);
            ++pos;
        } else {
            while (at(pos) >= u'0' && at(pos) <= u'9') {
                conversion->precision = conversion->precision * 10 + (at(pos++) - u'0');
            }
        }
    }
    // Each later unit is looked at only once the one before it matched, so the test cannot run
    // past the end of the format.
    if (at(pos) == u'I' && at(pos + 1) == u'6' && at(pos + 2) == u'4') {
        conversion->length = "I64";
        pos += 3;
    } else if (at(pos) == u'I' && at(pos + 1) == u'3' && at(pos + 2) == u'2') {
        pos += 3;
    } else {
        while (at(pos) != 0 && std::strchr("hlzjtLqw", static_cast<char>(at(pos))) != nullptr && at(pos) < 128) {
            // Storing w as l makes "%ws" the same as "%ls", a wide string.
            conversion->length += at(pos) == u'w' ? 'l' : static_cast<char>(at(pos));
            ++pos;
        }
    }
    if (at(pos) == 0) {
        return WString::npos;
    }
    // Units outside ASCII become '?', which matches no case in FormatWV and so is dropped.
    conversion->conversion = at(pos) < 128 ? static_cast<char>(at(pos)) : '?';
    return pos;
}

}  // namespace

// Copies plain text through and hands each '%' to ParseConversion, then formats by the conversion
// character. A null format gives an empty result, and a maxChars of 0 means no limit.
WString FormatWV(const char16_t* format, std::va_list argsIn, std::size_t maxChars) {
    WString out;
    if (format == nullptr) {
        return out;
    }
    std::va_list args;
    // The helpers take the list by reference and each moves it on, so they share this one copy,
    // which is ended below.
    va_copy(args, argsIn);
    for (std::size_t pos = 0; format[pos] != 0; ++pos) {
        if (format[pos] != u'%') {
            out.push_back(format[pos]);
            continue;
        }
        Conversion conversion;
        const std::size_t end = ParseConversion(format, pos + 1, args, &conversion);
        // A format that ends inside a specification keeps what came before it: "50%" gives "50".
        if (end == WString::npos) {
            break;
        }
        // This is the conversion character itself; the loop's own increment steps past it.
        pos = end;
        switch (conversion.conversion) {
        case '%': out.push_back(u'%'); break;
        case 's': case 'S': AppendString(out, conversion, args); break;
        case 'c': case 'C': {
            const char16_t c = static_cast<char16_t>(va_arg(args, int));
            AppendPadded(out, WStringView(&c, 1), conversion);
            break;
        }
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
            AppendInteger(out, conversion, args);
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            if (conversion.length == "L") {
                AppendNumber(out, conversion, "L", va_arg(args, long double));
            } else {
                // A float arrives promoted to double, so every length except "L" is read as
                // double.
                AppendNumber(out, conversion, "", va_arg(args, double));
            }
            break;
        case 'p': AppendNumber(out, conversion, "", va_arg(args, void*)); break;
        default:
            // Unknown conversions (and %n, which is never honoured) are dropped.
            break;
        }
    }
    va_end(args);
    // The limit applies to the finished text and counts UTF-16 units, so everything is formatted
    // before the cut.
    if (maxChars != 0 && out.size() > maxChars) {
        out.resize(maxChars);
    }
    return out;
}

WString FormatW(const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    WString out = FormatWV(format, args);
    va_end(args);
    return out;
}

// Tries a stack buffer first and allocates a larger one only when the returned length shows that
// the text did not fit. A formatting error gives an empty string.
std::string FormatAV(const char* format, std::va_list argsIn) {
    std::va_list args;
    va_copy(args, argsIn);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        return {};
    }
    // The terminator needs a place too: 511 characters fit, 512 do not.
    if (static_cast<std::size_t>(n) < sizeof small) {
        return std::string(small, static_cast<std::size_t>(n));
    }
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    // The first pass used up its copy of the arguments, so the second needs a fresh one.
    va_copy(args, argsIn);
    std::vsnprintf(out.data(), out.size(), format, args);
    va_end(args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string FormatA(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string out = FormatAV(format, args);
    va_end(args);
    return out;
}

namespace {

bool IsAsciiText(WStringView text) {
    return std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x80; });
}

char16_t AsciiLower(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

}  // namespace

bool EqualsIgnoreCase(WStringView a, WStringView b) {
    // Most texts compared are ASCII, which folds to ASCII one unit for one:
    // compared here without the full case folding's tables. Anything else
    // goes to ICU, since a non-ASCII unit may fold to ASCII (the Kelvin
    // sign to k).
    if (IsAsciiText(a) && IsAsciiText(b)) {
        const auto same = [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); };
        // The sizes must be compared first, because this form of std::equal takes no end for b and
        // would read past a shorter one.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
    }
    UErrorCode status = U_ZERO_ERROR;
    const int32_t result = u_strCaseCompare(reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                                            reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()),
                                            U_FOLD_CASE_DEFAULT, &status);
    // An ICU error counts as not equal.
    return U_SUCCESS(status) && result == 0;
}

// Malformed bytes become U+FFFD before the comparison, so two texts that differ only in which
// invalid byte they hold compare equal.
bool EqualsIgnoreCaseA(std::string_view a, std::string_view b) {
    return EqualsIgnoreCase(Utf8ToUtf16(a), Utf8ToUtf16(b));
}
