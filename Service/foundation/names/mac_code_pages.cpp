// Macintosh code pages through ICU's converters.
#include "Service/foundation/names/mac_code_pages.h"

#include "platform/win_errors.h"

#include <unicode/ucnv.h>

#include <memory>

namespace {

// Turns Macintosh text into UTF-16 by picking an ICU converter name for the code page and
// converting into a temporary string. The caller's string is assigned only after the conversion
// and the size check have both succeeded. Failures go through Fail, which stores the code if the
// caller wants it and supplies the false result.
struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

bool Fail(DWORD code, DWORD* error) {
    if (error != nullptr) {
        *error = code;
    }
    return false;
}

}  // namespace

const char* IcuConverterForMacTextCodePage(DWORD codePage) {
    switch (codePage) {
    case 10000: return "macintosh";              // Roman
    case 10001: return "Shift_JIS";              // Japanese
    case 10002: return "Big5";                   // Traditional Chinese
    case 10003: return "EUC-KR";                 // Korean
    case 10006: return "x-mac-greek";            // Greek
    case 10007: return "x-mac-cyrillic";         // Cyrillic
    case 10008: return "GB2312";                 // Simplified Chinese
    case 10017: return "x-MacUkraine";           // Ukrainian
    case 10029: return "x-mac-centraleurroman";  // Central European
    case 10081: return "x-mac-turkish";          // Turkish
    default: return nullptr;
    }
}

bool ConvertMacCodePageToUTF16(DWORD codePage, const char* bytes, std::size_t length, std::size_t maxUnits,
                               WString* out, DWORD* error) {
    const char* name = IcuConverterForMacTextCodePage(codePage);
    UErrorCode status = U_ZERO_ERROR;
    // ucnv_open takes a null name as a request for the default converter, so an unknown code page
    // must not reach it.
    std::unique_ptr<UConverter, ConverterCloser> converter(name != nullptr ? ucnv_open(name, &status) : nullptr);
    if (!converter || U_FAILURE(status)) {
        return Fail(ERROR_INVALID_PARAMETER, error);
    }
    // No byte of these pages makes more than two units.
    WString text(length * 2 + 2, u'\0');
    // Clears any warning left by opening the converter.
    status = U_ZERO_ERROR;
    // The return value counts units without a terminator. Three input bytes get a buffer of 8
    // units.
    const int32_t units = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(text.data()),
                                        static_cast<int32_t>(text.size()), bytes, static_cast<int32_t>(length),
                                        &status);
    if (U_FAILURE(status) || units < 0) {
        return Fail(ERROR_INVALID_PARAMETER, error);
    }
    // Exactly maxUnits is accepted, since no terminator is counted.
    if (static_cast<std::size_t>(units) > maxUnits) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, error);
    }
    // Drops the unused tail of the oversized buffer.
    text.resize(static_cast<std::size_t>(units));
    *out = text;
    // *error keeps its earlier value on success.
    return true;
}
