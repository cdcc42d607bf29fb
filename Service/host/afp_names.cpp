// Readers of the AFP name fields of client requests.
#include "Service/host/afp_names.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/mac_names.h"
#include "Service/host/base/afp_unicode.h"

#include <algorithm>
#include <string>

namespace {

// Turns the name fields of a client request into UTF-16, from Mac Roman or UTF-8 as the name type
// says. Each reader gets a cursor and the end of the request, checks a length against the bytes
// left before it trusts it, and moves the cursor and writes the name only once the whole field has
// converted. The count of bytes left is 0 for a null pointer or a cursor at or past the end, so
// the readers' unsigned subtractions, made after a minimum check, can't wrap.
std::size_t Remaining(const BYTE* cursor, const BYTE* end) {
    return cursor != nullptr && end != nullptr && end > cursor ? static_cast<std::size_t>(end - cursor) : 0;
}

// Four characters a byte with nothing between them, hence the reserve: the bytes 43 61 give
// "0x430x61".
std::string DumpBytes(const BYTE* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        text += FormatA("0x%02X", bytes[i]);
    }
    return text;
}

}  // namespace

bool GetAFPMacRomanName(const BYTE*& cursor, const BYTE* end, WString& name, eAFPNameField field) {
    const std::size_t available = Remaining(cursor, end);
    // The length byte counts itself out: with 5 bytes left the name may have at most 4. The
    // emptiness test has to stand first, or cursor[0] would be read past the end.
    if (available < 1 || available - 1 < cursor[0]) {
        QVLOG(AfpUtil, Warn, "\tGetAFPMacRomanName: name length %u runs past the end of the request (%u bytes left)\n",
              available < 1 ? 0u : static_cast<unsigned>(cursor[0]), static_cast<unsigned>(available));
        return false;
    }
    const std::size_t length = cursor[0];
    const BYTE* bytes = cursor + 1;
    if (field == eAFPNameField_SingleName && std::find(bytes, bytes + length, BYTE{0}) != bytes + length) {
        QVLOG(AfpUtil, Warn, "\tGetAFPMacRomanName: name holds a NUL character (len = %u); refused.\n",
              static_cast<unsigned>(length));
        return false;
    }
    // Each component of a path is converted on its own, so that its own
    // trailing blank or period is the one encoded.
    WString converted;
    // The bound is inclusive so that an empty name, or an empty component after a closing NUL,
    // still gets its pass. For 'A', NUL, 'B' (length 3) start goes 0, 2, 4: a separator follows
    // the first component because 2 <= 3, and none follows the second.
    for (std::size_t start = 0; start <= length;) {
        const BYTE* stop = std::find(bytes + start, bytes + length, BYTE{0});
        const std::size_t componentLength = static_cast<std::size_t>(stop - (bytes + start));
        WString component;
        ConvertMacRomanNameToUnicode(bytes + start, componentLength, component);
        converted += component;
        start += componentLength + 1;
        if (start <= length) {
            converted.push_back(u'\0');
        }
    }
    name = std::move(converted);
    cursor += length + 1;
    return true;
}

bool GetAFPUTF8Name(const BYTE*& cursor, const BYTE* end, WString& name, eAFPNameField field) {
    const std::size_t available = Remaining(cursor, end);
    if (available < 2) {
        QVLOG(AfpUtil, Warn, "\tGetAFPUTF8Name: the name's length runs past the end of the request (%u bytes left)\n",
              static_cast<unsigned>(available));
        return false;
    }
    // High byte first: 01 02 means 258 bytes.
    const std::size_t length = (static_cast<std::size_t>(cursor[0]) << 8) | cursor[1];
    if (available - 2 < length) {
        QVLOG(AfpUtil, Warn, "\tGetAFPUTF8Name: name length %u runs past the end of the request (%u bytes left)\n",
              static_cast<unsigned>(length), static_cast<unsigned>(available - 2));
        return false;
    }
    const BYTE* bytes = cursor + 2;
    WString converted;
    for (std::size_t start = 0; start < length;) {
        // In a path a 0x00 byte separates components; in a single name it
        // is refused with the rest of the NULs below.
        const BYTE* stop = field == eAFPNameField_Path ? std::find(bytes + start, bytes + length, BYTE{0})
                                                       : bytes + length;
        const std::size_t componentLength = static_cast<std::size_t>(stop - (bytes + start));
        WString component;
        // Two separators in a row give an empty component, which skips the converter and stays
        // empty.
        if (componentLength > 0 && !ConvertUTF8toUTF16(bytes + start, componentLength, component)) {
            QVLOG(AfpUtil, Warn, "\tGetAFPUTF8Name: ConvertUTF8toUTF16 failed (len = %u).  Bytes follow.\n%s\n",
                  static_cast<unsigned>(length), DumpBytes(bytes, length).c_str());
            return false;
        }
        // Tests the converted text, not the bytes, so a NUL is caught however it came out of the
        // conversion.
        if (component.find(u'\0') != WString::npos) {
            QVLOG(AfpUtil, Warn, "\tGetAFPUTF8Name: name holds a NUL character (len = %u); refused.  Bytes follow.\n%s\n",
                  static_cast<unsigned>(length), DumpBytes(bytes, length).c_str());
            return false;
        }
        // Composition comes first, so that the NTFS encoding works on the final characters.
        ConvertToPrecomposed(component);
        EncodeNTFSIllegalCharsInString(component, kNTFSChars_TrailingSpaceOrPeriod);
        converted += component;
        start += componentLength;
        if (start < length) {
            converted.push_back(u'\0');  // the separator
            ++start;
        }
    }
    // Adds to what name already holds, whereas the Mac Roman reader replaces it; pass an empty
    // string to get this name alone.
    name += converted;
    cursor += 2 + length;
    return true;
}

bool GetAFPName(BYTE nameType, const BYTE*& cursor, const BYTE* end, WString& name, eAFPNameField field) {
    switch (nameType) {
    case kAFPNameType_ShortName:
    case kAFPNameType_LongName:
        return GetAFPMacRomanName(cursor, end, name, field);
    case kAFPNameType_UTF8Name: {
        if (Remaining(cursor, end) < 4) {
            QVLOG(AfpUtil, Warn, "\tGetAFPName: the UTF-8 name's hint runs past the end of the request\n");
            return false;
        }
        const DWORD hint = (static_cast<DWORD>(cursor[0]) << 24) | (static_cast<DWORD>(cursor[1]) << 16) |
                           (static_cast<DWORD>(cursor[2]) << 8) | cursor[3];
        if (hint != kAFPUTF8NameHint) {
            return false;
        }
        // Reads on through a copy, so that a refused name leaves the caller's cursor in front of
        // the hint.
        const BYTE* afterHint = cursor + 4;
        if (!GetAFPUTF8Name(afterHint, end, name, field)) {
            return false;
        }
        cursor = afterHint;
        return true;
    }
    default:
        QVLOG(AfpUtil, Error, "****  GetAFPName() unknown name_type = %d  ****\n", static_cast<int>(nameType));
        return false;
    }
}
