// Lowercasing and normalisation-aware comparison of UTF-16 names (ICU).
#include "Common/unicode_compare.h"

#include "Common/log_entry_points.h"
#include "platform/text.h"

#include <unicode/unorm.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <string>
#include <vector>

static_assert(sizeof(UChar) == sizeof(char16_t), "ICU UChar must be UTF-16");

char16_t* LowercaseUTF16(char16_t* text, std::size_t length) {
    if (text == nullptr || length == 0) {
        return text;
    }
    std::vector<UChar> lower(length + 1);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t lowerLength =
        u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), reinterpret_cast<const UChar*>(text),
                     static_cast<int32_t>(length), "", &status);
    if (U_FAILURE(status) || static_cast<std::size_t>(lowerLength) != length) {
        if (IsDebugLevelEnabled(eDebugCategory_AfpUtil, eDebugLevel_Warn)) {
            std::string bytes;
            for (std::size_t i = 0; i < length && i < 64; ++i) {
                bytes += FormatA("%04X ", static_cast<unsigned>(text[i]));
            }
            LogAfpUtilWarn("LowercaseUTF16() ICU error %s (length %u, lowercase length %d), text = %s\n",
                           u_errorName(status), static_cast<unsigned>(length), lowerLength, bytes.c_str());
        }
        return text;
    }
    std::copy(lower.begin(), lower.begin() + lowerLength, text);
    return text;
}

int CompareNormalizedUnicode(const char16_t* a, const char16_t* b, bool caseSensitive) {
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t options = caseSensitive ? 0 : (U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT);
    const int32_t result = unorm_compare(reinterpret_cast<const UChar*>(a), -1, reinterpret_cast<const UChar*>(b),
                                         -1, options, &status);
    if (U_FAILURE(status)) {
        return 1;
    }
    return result;
}
