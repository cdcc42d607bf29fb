// Readers of the AFP name fields of client requests.
#include "Service/foundation/services/afp_names.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/afp_unicode.h"

#include <algorithm>
#include <string>

namespace {

// Writes each byte as four characters with no separator, so the bytes 41 C3 become "0x410xC3"; the
// reservation of count * 4 matches that exactly.
std::string DumpBytes(const BYTE* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        text += FormatA("0x%02X", bytes[i]);
    }
    return text;
}

// Runs a reader of the pointer form over the bytes from `cursor` to `end`,
// moving the cursor only when it succeeds.
template <typename Read>
bool WithReader(const BYTE*& cursor, const BYTE* end, Read read) {
    // The read works on a local reader, so a failed read leaves the caller's cursor where it was
    // even if the callback had already advanced the reader.
    bytes::Reader reader = bytes::Reader::Between(cursor, end);
    if (!read(reader)) {
        return false;
    }
    cursor = reader.Cursor();
    return true;
}

}  // namespace

// Parses on a copy of the reader and builds the result in a local string, so on any false return
// both `reader` and `name` are as the caller left them. On success `name` is replaced, not
// extended.
bool GetAFPMacRomanName(bytes::Reader& reader, WString& name, eAFPNameField field) {
    bytes::Reader attempt = reader;
    const BYTE* bytes = nullptr;
    std::size_t length = 0;
    if (!attempt.PascalString(&bytes, &length)) {
        // Only the copy was used for the attempt, so `reader` still stands at the length byte;
        // Has(1) guards the dereference when no bytes are left at all.
        QVLOG(AfpUtil, Warn, "\tGetAFPMacRomanName: name length %u runs past the end of the request (%u bytes left)\n",
              reader.Has(1) ? static_cast<unsigned>(*reader.Cursor()) : 0u, static_cast<unsigned>(reader.Remaining()));
        return false;
    }
    if (field == eAFPNameField_SingleName && std::find(bytes, bytes + length, BYTE{0}) != bytes + length) {
        QVLOG(AfpUtil, Warn, "\tGetAFPMacRomanName: name holds a NUL character (len = %u); refused.\n",
              static_cast<unsigned>(length));
        return false;
    }
    // Each component of a path is converted on its own, so that its own
    // trailing blank or period is the one encoded.
    WString converted;
    // The bound is <= so that an empty name and the empty component after a trailing NUL each get
    // a pass. For the bytes 'a', 0, 'b' (length 3), the first pass takes 'a' and moves start to 2,
    // which adds a separator; the second takes 'b' and moves start to 4, which ends the loop
    // without one.
    for (std::size_t start = 0; start <= length;) {
        const BYTE* stop = std::find(bytes + start, bytes + length, BYTE{0});
        const std::size_t componentLength = static_cast<std::size_t>(stop - (bytes + start));
        WString component;
        ConvertMacRomanNameToUnicode(bytes + start, componentLength, component);
        // The Mac Roman colon converts to U+0000: inside a name it would
        // end the name early or split a path, so it is refused like a NUL.
        if (component.find(u'\0') != WString::npos) {
            QVLOG(AfpUtil, Warn, "\tGetAFPMacRomanName: name holds a NUL character (len = %u); refused.\n",
                  static_cast<unsigned>(length));
            return false;
        }
        converted += component;
        start += componentLength + 1;
        if (start <= length) {
            converted.push_back(u'\0');
        }
    }
    name = std::move(converted);
    reader = attempt;
    return true;
}

// Like the Mac Roman reader, it changes `reader` and `name` only on success, but it appends to
// `name`, so text already there stays in front.
bool GetAFPUTF8Name(bytes::Reader& reader, WString& name, eAFPNameField field) {
    bytes::Reader attempt = reader;
    const BYTE* bytes = nullptr;
    std::size_t length = 0;
    if (!attempt.U16BEString(&bytes, &length)) {
        // Tells a missing two-byte length field from a length that is too large. The other branch
        // can therefore load the length and subtract 2 from Remaining() without reading past the
        // end or wrapping around.
        if (!reader.Has(2)) {
            QVLOG(AfpUtil, Warn,
                  "\tGetAFPUTF8Name: the name's length runs past the end of the request (%u bytes left)\n",
                  static_cast<unsigned>(reader.Remaining()));
        } else {
            QVLOG(AfpUtil, Warn, "\tGetAFPUTF8Name: name length %u runs past the end of the request (%u bytes left)\n",
                  static_cast<unsigned>(bytes::LoadU16BE(reader.Cursor())), static_cast<unsigned>(reader.Remaining() - 2));
        }
        return false;
    }
    WString converted;
    for (std::size_t start = 0; start < length;) {
        // In a path a 0x00 byte separates components; in a single name it
        // is refused with the rest of the NULs below.
        const BYTE* stop = field == eAFPNameField_Path ? std::find(bytes + start, bytes + length, BYTE{0})
                                                       : bytes + length;
        const std::size_t componentLength = static_cast<std::size_t>(stop - (bytes + start));
        WString component;
        // An empty component, as from a leading or doubled separator, skips the converter and
        // stays an empty string.
        if (componentLength > 0 && !ConvertUTF8toUTF16(bytes + start, componentLength, component)) {
            QVLOG(AfpUtil, Warn, "\tGetAFPUTF8Name: ConvertUTF8toUTF16 failed (len = %u).  Bytes follow.\n%s\n",
                  static_cast<unsigned>(length), DumpBytes(bytes, length).c_str());
            return false;
        }
        // In a single name this catches an embedded 0x00 byte, since the whole field was converted
        // as one component; in a path those bytes were already split off as separators.
        if (component.find(u'\0') != WString::npos) {
            QVLOG(AfpUtil, Warn, "\tGetAFPUTF8Name: name holds a NUL character (len = %u); refused.  Bytes follow.\n%s\n",
                  static_cast<unsigned>(length), DumpBytes(bytes, length).c_str());
            return false;
        }
        // Both steps run per component, before joining, so the encoding of a trailing space or
        // period applies to the end of each path component and not just to the end of the path.
        ConvertToPrecomposed(component);
        EncodeNTFSIllegalCharsInString(component, kNTFSChars_ClientName);
        converted += component;
        start += componentLength;
        // Stepping over the separator is what moves the loop on when a component is empty. A
        // trailing 0x00 still adds its separator: 'a', 0 gives 'a' followed by U+0000, as in the
        // Mac Roman reader.
        if (start < length) {
            converted.push_back(u'\0');  // the separator
            ++start;
        }
    }
    name += converted;
    reader = attempt;
    return true;
}

// Short and long names share one wire form, a Pascal string; a UTF-8 name has a four-byte hint
// before its two-byte length, so a two-byte name takes eight bytes in all.
bool GetAFPName(BYTE nameType, bytes::Reader& reader, WString& name, eAFPNameField field) {
    switch (nameType) {
    case kAFPNameType_ShortName:
    case kAFPNameType_LongName:
        return GetAFPMacRomanName(reader, name, field);
    case kAFPNameType_UTF8Name: {
        // The hint is read through a copy, so `reader` passes the hint and the name together or
        // does not move.
        bytes::Reader afterHint = reader;
        DWORD hint = 0;
        if (!afterHint.U32BE(&hint)) {
            QVLOG(AfpUtil, Warn, "\tGetAFPName: the UTF-8 name's hint runs past the end of the request\n");
            return false;
        }
        // A different hint value fails the read without a log line, unlike the other failures
        // here.
        if (hint != kAFPUTF8NameHint) {
            return false;
        }
        if (!GetAFPUTF8Name(afterHint, name, field)) {
            return false;
        }
        reader = afterHint;
        return true;
    }
    default:
        QVLOG(AfpUtil, Error, "****  GetAFPName() unknown name_type = %d  ****\n", static_cast<int>(nameType));
        return false;
    }
}

// The lambda's argument is a bytes::Reader, which selects the reader overload, so the pointer form
// shares all its checks and its handling of `name`.
bool GetAFPMacRomanName(const BYTE*& cursor, const BYTE* end, WString& name, eAFPNameField field) {
    return WithReader(cursor, end, [&](bytes::Reader& reader) { return GetAFPMacRomanName(reader, name, field); });
}

bool GetAFPUTF8Name(const BYTE*& cursor, const BYTE* end, WString& name, eAFPNameField field) {
    return WithReader(cursor, end, [&](bytes::Reader& reader) { return GetAFPUTF8Name(reader, name, field); });
}

bool GetAFPName(BYTE nameType, const BYTE*& cursor, const BYTE* end, WString& name, eAFPNameField field) {
    return WithReader(cursor, end,
                      [&](bytes::Reader& reader) { return GetAFPName(nameType, reader, name, field); });
}
