// Lowercasing and normalisation-aware comparison of UTF-16 names (ICU).
#include "Common/unicode_compare.h"

#include "Common/log_entry_points.h"
#include "platform/text.h"

#include <unicode/unorm.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

static_assert(sizeof(UChar) == sizeof(char16_t), "ICU UChar must be UTF-16");

namespace {

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

// Plain ASCII text is in every normal form already, and default case
// folding maps only A-Z within it: two such names compare as their folded
// code units do. The first pair of ASCII units that differ once folded
// settles the order whatever follows: an ASCII unit is a starter that no
// normal form changes, and what follows it cannot join what came before
// (keys of one hash in a catalog map mostly differ early, in a number).
// False when the text up to the answer holds anything else.
bool CompareAscii(const char16_t* a, const char16_t* b, bool caseSensitive, int* result) {
    std::size_t i = 0;
    for (; a[i] != 0 && b[i] != 0; ++i) {
        if (a[i] >= 0x80 || b[i] >= 0x80) {
            return false;
        }
        const char16_t x = caseSensitive ? a[i] : FoldAscii(a[i]);
        const char16_t y = caseSensitive ? b[i] : FoldAscii(b[i]);
        if (x != y) {
            *result = x < y ? -1 : 1;
            return true;
        }
    }
    for (const char16_t* rest = a[i] != 0 ? a + i : b + i; *rest != 0; ++rest) {
        if (*rest >= 0x80) {
            return false;
        }
    }
    *result = a[i] != 0 ? 1 : b[i] != 0 ? -1 : 0;
    return true;
}

}  // namespace

char16_t* LowercaseUTF16(char16_t* text, std::size_t length) {
    if (text == nullptr || length == 0) {
        return text;
    }
    // Plain ASCII (most names) lowercases as A-Z alone, in place.
    if (std::all_of(text, text + length, [](char16_t c) { return c < 0x80; })) {
        std::transform(text, text + length, text, FoldAscii);
        return text;
    }
    // The mapping goes to a buffer of the same length, so that a mapping
    // that would change the length leaves the text as it was.
    std::vector<UChar> lower(length);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t size = static_cast<int32_t>(length);
    const int32_t needed =
        u_strToLower(lower.data(), size, reinterpret_cast<const UChar*>(text), size, "", &status);
    if (U_FAILURE(status) || needed != size) {
        if (status == U_ZERO_ERROR || status == U_STRING_NOT_TERMINATED_WARNING) {
            status = U_BUFFER_OVERFLOW_ERROR;  // a shorter result: the length changed all the same
        }
        // A length change is a property of some names; other failures are
        // worth a warning.
        const LONG level = status == U_BUFFER_OVERFLOW_ERROR ? eDebugLevel_Info : eDebugLevel_Warn;
        if (IsDebugLevelEnabled(eDebugCategory_AfpUtil, level)) {
            std::string bytes;
            const auto* raw = reinterpret_cast<const unsigned char*>(text);
            for (std::size_t i = 0; i < length * 2; ++i) {
                bytes += FormatA("0x%02X", raw[i]);
            }
            const char* format =
                "Error converting string to lowercase.  Size provided = %d, size needed = %d, error = %s (%d), "
                "string after lowercasing = '%s'.  Bytes follow:\n%s\n";
            const std::string after = Utf16ToUtf8(WStringView(text, length));
            if (level == eDebugLevel_Info) {
                LogAfpUtilInfo(format, size, needed, u_errorName(status), static_cast<int>(status), after.c_str(),
                               bytes.c_str());
            } else {
                LogAfpUtilWarn(format, size, needed, u_errorName(status), static_cast<int>(status), after.c_str(),
                               bytes.c_str());
            }
        }
        return text;
    }
    std::copy(lower.begin(), lower.end(), text);
    return text;
}


int CompareNormalizedUnicode(const char16_t* a, const char16_t* b, bool caseSensitive) {
    // Most names compared are the very same text (a catalog key against
    // the key it was stored under), or plain ASCII (keys of one hash in a
    // catalog map): neither needs the cost of normalising both.
    int ascii = 0;
    if (a != nullptr && b != nullptr && CompareAscii(a, b, caseSensitive, &ascii)) {
        return ascii;
    }
    if (a != nullptr && b != nullptr && std::u16string_view(a) == std::u16string_view(b)) {
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t options = caseSensitive ? 0 : (U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT);
    const int32_t result = unorm_compare(reinterpret_cast<const UChar*>(a), -1, reinterpret_cast<const UChar*>(b),
                                         -1, options, &status);
    if (U_FAILURE(status)) {
        return 1;
    }
    return result;
}
