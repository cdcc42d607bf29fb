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

char16_t* LowercaseUTF16(char16_t* text, std::size_t length) {
    if (text == nullptr || length == 0) {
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
    // the key it was stored under): equal under every option, without the
    // cost of normalising both.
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
