// Codes, entry numbers and the values of the type/creator map's keys.
#include "Service/catalog/type_creator_format.h"

#include <array>
#include <cstdint>

namespace {

// The characters of the bytes 0x80 to 0x9F in Windows-1252; 0 where the
// page leaves the byte undefined (the byte then stands for itself).
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// For example, 0x80 gives U+20AC from the table, 0x81 has a 0 there and gives U+0081, and 0xE9
// lies outside the range and gives U+00E9.
char16_t ByteToCharacter(BYTE byte) {
    if (byte >= 0x80 && byte <= 0x9F && kWindows1252High[byte - 0x80] != 0) {
        return kWindows1252High[byte - 0x80];
    }
    return byte;
}

bool CharacterToByte(char16_t character, BYTE* byte) {
    // This also takes U+0080 to U+009F as the bytes of the same value, which brings back the bytes
    // the page leaves undefined.
    if (character <= 0xFF) {
        *byte = static_cast<BYTE>(character);
        return true;
    }
    // Only characters above 0xFF get here, so the zeros in the table cannot match. U+20AC is found
    // at index 0 and gives 0x80.
    for (std::size_t i = 0; i < kWindows1252High.size(); ++i) {
        if (kWindows1252High[i] == character) {
            *byte = static_cast<BYTE>(0x80 + i);
            return true;
        }
    }
    return false;
}

// Works without the locale; bytes outside A to Z, such as those of UTF-8 sequences, pass
// unchanged.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The prefixes are ASCII, so an ASCII comparison ignores their case fully.
bool HasPrefix(std::string_view entry, std::string_view prefix) {
    if (entry.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (AsciiLower(entry[i]) != AsciiLower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Without a NUL, find gives npos and the whole text is returned. The view shares the caller's
// bytes.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

// Goes from the lowest byte up: 0x54584554 gives 0x54, 0x45, 0x58, 0x54, which is "TEXT".
std::string TypeCreatorCodeToRegistryText(DWORD code) {
    WString text;
    for (int i = 0; i < 4; ++i) {
        const BYTE byte = static_cast<BYTE>(code >> (8 * i));
        // A NUL would end the stored string, so the text stops here. A code of 0 gives an empty
        // text, which reads back as 0.
        if (byte == 0) {
            break;
        }
        text.push_back(ByteToCharacter(byte));
    }
    return Utf16ToUtf8(text);
}

bool TypeCreatorCodeFromRegistryText(std::string_view text, DWORD* code) {
    const WString wide = Utf8ToUtf16(text);
    // Counted in UTF-16 units, not UTF-8 bytes, since each unit stands for one byte of the code:
    // four accented letters are eight bytes of text but still fit.
    if (wide.size() > 4) {
        return false;
    }
    DWORD result = 0;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        BYTE byte = 0;
        if (!CharacterToByte(wide[i], &byte)) {
            return false;
        }
        // "AB" gives 0x41 | 0x42 << 8 = 0x4241, the upper bytes staying 0. The cast comes before
        // the shift so that a high byte moved by 24 does not overflow an int.
        result |= static_cast<DWORD>(byte) << (8 * i);
    }
    *code = result;
    return true;
}

bool ParseTypeCreatorEntryNumber(std::string_view text, LONG* number) {
    // 2147483647 has ten digits, and any ten digits fit in the 64-bit sum, so the range can be
    // tested after the loop. Leading zeros are accepted: "007" gives 7.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value == 0 || value > 0x7FFFFFFF) {
        return false;
    }
    *number = static_cast<LONG>(value);
    return true;
}

std::string FormatTypeCreatorEntryNumber(LONG number) { return std::to_string(number); }

bool ParseTypeCreatorValue(const std::vector<std::string>& entries, TypeCreatorEntry* entry,
                           std::string* problem) {
    const std::string* typeText = nullptr;
    const std::string* creatorText = nullptr;
    const std::string* commentText = nullptr;
    constexpr std::string_view kType = "TYPE=";
    constexpr std::string_view kCreator = "CREATOR=";
    constexpr std::string_view kComment = "Comment=";
    // The pointers refer into `entries`. The null tests make the first match count; a second TYPE=
    // line matches neither of the other prefixes and is passed over.
    for (const std::string& line : entries) {
        if (typeText == nullptr && HasPrefix(line, kType)) {
            typeText = &line;
        } else if (creatorText == nullptr && HasPrefix(line, kCreator)) {
            creatorText = &line;
        } else if (commentText == nullptr && HasPrefix(line, kComment)) {
            commentText = &line;
        }
    }
    if (typeText == nullptr || creatorText == nullptr) {
        *problem = typeText == nullptr ? "no TYPE entry" : "no CREATOR entry";
        return false;
    }
    DWORD type = 0;
    DWORD creator = 0;
    if (!TypeCreatorCodeFromRegistryText(std::string_view(*typeText).substr(kType.size()), &type)) {
        *problem = "TYPE is not a four-character code";
        return false;
    }
    if (!TypeCreatorCodeFromRegistryText(std::string_view(*creatorText).substr(kCreator.size()), &creator)) {
        *problem = "CREATOR is not a four-character code";
        return false;
    }
    // Nothing is stored until both codes have been read, so a refused value leaves `entry` as it
    // was.
    entry->mType = type;
    entry->mCreator = creator;
    // An empty "Comment=" still counts as a comment; EnumTypeCreators lists such an entry but not
    // one without the line.
    entry->mHasComment = commentText != nullptr;
    entry->mComment = commentText != nullptr ? commentText->substr(kComment.size()) : std::string();
    return true;
}

// The Comment entry is written even when the comment is empty, because EnumTypeCreators leaves out
// values without one. Each NUL is appended on its own, as one inside a literal would end the text
// being added.
std::string BuildTypeCreatorValue(DWORD type, DWORD creator, std::string_view comment) {
    std::string value = "CREATOR=" + TypeCreatorCodeToRegistryText(creator);
    value.push_back('\0');
    value += "TYPE=" + TypeCreatorCodeToRegistryText(type);
    value.push_back('\0');
    value += "Comment=";
    // A NUL within the comment would split it into further entries of the multi-string.
    value += UpToNul(comment);
    value.push_back('\0');
    return value;
}

bool ParseExtensionValue(const std::vector<std::string>& entries, LONG* number, std::string* problem) {
    constexpr std::string_view kID = "ID=";
    // The first ID entry decides: when its number is bad the value is refused, even if a good ID
    // entry follows.
    for (const std::string& line : entries) {
        if (HasPrefix(line, kID)) {
            if (!ParseTypeCreatorEntryNumber(std::string_view(line).substr(kID.size()), number)) {
                *problem = "'" + line + "' does not name an entry";
                return false;
            }
            return true;
        }
    }
    *problem = "no ID entry";
    return false;
}

std::string BuildExtensionValue(LONG number) {
    std::string value = "ID=" + FormatTypeCreatorEntryNumber(number);
    value.push_back('\0');
    return value;
}

WString GetFileNameExtension(WStringView fileName) {
    const std::size_t separator = fileName.find_last_of(u"\\/");
    const WStringView component = separator == WStringView::npos ? fileName : fileName.substr(separator + 1);
    // Only the last component is searched, so a period in a folder name does not count:
    // "dir.d\readme" has no extension, "a.tar.gz" gives "gz" and ".profile" gives "profile".
    const std::size_t period = component.rfind(u'.');
    if (period == WStringView::npos) {
        return WString();
    }
    return WString(component.substr(period + 1));
}
