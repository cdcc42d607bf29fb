// Mac name conversions: NTFS-illegal characters, Mac Roman bytes and
// Pascal strings, precomposition of Mac Roman accented characters.
#include "Service/foundation/names/mac_names.h"

#include "Common/debug_out.h"
#include "Service/foundation/names/win_to_mac_map.h"

namespace {

// Moves names between client, disk and Mac Roman forms, with the shared tables from GetWinToMacMap
// behind nearly every conversion. Encoding replaces forbidden characters by private-use ones and
// decoding reverses that, while the Mac Roman functions look up single units or base and mark
// pairs. Those that must not lose characters test Survives first, because the plain lookup gives a
// byte for any unit.
constexpr char16_t kFirstPrivateChar = 0xF001;
constexpr char16_t kLastPrivateTableChar = 0xF027;

bool IsCombiningMark(char16_t c) { return c >= 0x0300 && c <= 0x036F; }

bool IsPrivateTableChar(char16_t c) { return c >= kFirstPrivateChar && c <= kLastPrivateTableChar; }

char16_t ToPrivateTrailingForm(char16_t c) {
    if (c == u'.') {
        return kPrivateTrailingPeriod;
    }
    if (c == u' ') {
        return kPrivateTrailingSpace;
    }
    return c;
}

char16_t FromPrivateTrailingForm(char16_t c) {
    if (c == kPrivateTrailingPeriod) {
        return u'.';
    }
    if (c == kPrivateTrailingSpace) {
        return u' ';
    }
    return c;
}

// Converts to a Mac byte and back. A unit that only got the fallback byte comes back as a
// different character and so fails. The two trailing forms are accepted without consulting the
// tables.
bool Survives(const win_to_mac_map& tables, char16_t c) {
    return c == kPrivateTrailingSpace || c == kPrivateTrailingPeriod ||
           tables.mMacToUnicode[tables.mUnicodeToMac[c]] == c;
}

std::uint8_t LookupPair(const win_to_mac_map& tables, char16_t base, char16_t mark) {
    // The key for 'e' (U+0065) with U+0301 is 0x00650301. The cast comes before the shift because
    // a base of 0x8000 or more would overflow a signed int. Zero means that there is no such pair.
    const auto found = tables.mDecomposed.find((static_cast<std::uint32_t>(base) << 16) | mark);
    return found == tables.mDecomposed.end() ? 0 : found->second;
}

// The characters a disk name holds as themselves that the client's own
// forms never produce there (they stand for the private-use forms): the
// controls, " * < > ? | and, at the end, a space or period.
bool IsDiskLiteralOfClient(char16_t c) {
    // NUL, '/', '\' and ':' are not in the set, so their escapes, such as U+F13A for the colon,
    // are left alone by the unwrapping pass of the encoder.
    return (c >= 0x01 && c < 0x20) || c == u'"' || c == u'*' || c == u'<' || c == u'>' || c == u'?' || c == u'|' ||
           c == u' ' || c == u'.';
}

// The text up to its first NUL.
WStringView UpToNul(WStringView text) {
    const std::size_t nul = text.find(u'\0');
    return nul == WStringView::npos ? text : text.substr(0, nul);
}

}  // namespace

// Works in two passes: the first substitutes private forms, the second unwraps the client's
// escapes. The buffer may hold several names separated by NULs, and the trailing rule is applied
// to each.
void EncodeNTFSIllegalChars(char16_t* buffer, std::size_t count, DWORD flags) {
    const win_to_mac_map& tables = GetWinToMacMap();
    const bool trailing = (flags & kNTFSChars_TrailingSpaceOrPeriod) != 0;
    const bool colon = (flags & kNTFSChars_Colon) != 0;
    // The colon flag marks attribute names and switches the disk literals off, so the two colon
    // rules below cannot both apply.
    const bool literals = (flags & kNTFSChars_DiskLiterals) != 0 && !colon;
    // Compares with the whole mask, since either bit alone must not keep the asterisk.
    const bool keepAsterisk = (flags & kNTFSChars_AttributeName) == kNTFSChars_AttributeName;
    // A disk character the client names through its escape is already
    // what the disk holds: no rule below applies to it.
    auto toTrailing = [&](std::size_t at) {
        if (!(literals && buffer[at] >= kDiskLiteralBase && buffer[at] <= kDiskLiteralBase + 0xFF &&
              IsDiskLiteralOfClient(static_cast<char16_t>(buffer[at] - kDiskLiteralBase)))) {
            buffer[at] = ToPrivateTrailingForm(buffer[at]);
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t c = buffer[i];
        // Units from 256 up would index past the Mac table. Skipping them also leaves private
        // forms that are already in place unchanged.
        if (c >= 256 || (c == u'*' && keepAsterisk)) {
            continue;
        }
        // The unit is used as a Mac byte only to find the forbidden ASCII characters. For others,
        // such as U+00E9, the mapped value is not private and is discarded, so the unit stays as
        // it was.
        const char16_t mapped = tables.mMacToUnicode[c];
        if (IsPrivateTableChar(mapped)) {
            buffer[i] = mapped;
        } else if (colon && c == u':') {
            buffer[i] = kPrivateAttributeColon;
        } else if (literals && c == u':') {
            buffer[i] = kDiskColon;
        } else if (c == 0 && i > 0 && trailing) {
            // A NUL ends a name, so the unit before it is that name's last character.
            toTrailing(i - 1);
        }
    }
    // Only the very last character: "a. ." keeps its inner period and space.
    if (trailing && count > 0) {
        toTrailing(count - 1);
    }
    // Unwrapping has to wait until the trailing rule is done. A final U+F12E becomes '.' here and
    // stays so; unwrapped earlier, it would have been turned into U+F029.
    if (literals) {
        for (std::size_t i = 0; i < count; ++i) {
            const char16_t c = buffer[i];
            if (c >= kDiskLiteralBase && c <= kDiskLiteralBase + 0xFF &&
                IsDiskLiteralOfClient(static_cast<char16_t>(c - kDiskLiteralBase))) {
                buffer[i] = static_cast<char16_t>(c - kDiskLiteralBase);
            }
        }
    }
}

void EncodeNTFSIllegalCharsInString(WString& text, DWORD flags) { EncodeNTFSIllegalChars(text.data(), text.size(), flags); }

// Each branch tests the unit as it was read, so a '*' just restored from its private form is not
// escaped again. With the client-name flags, a last '.' held on disk goes out as U+F12E, while
// U+F029 goes out as '.'; the encoder turns each back into what the disk held.
void DecodeNTFSIllegalCharsInString(WString& text, DWORD flags) {
    const win_to_mac_map& tables = GetWinToMacMap();
    const bool colon = (flags & kNTFSChars_Colon) != 0;
    const bool literals = (flags & kNTFSChars_DiskLiterals) != 0 && !colon;
    // The last character of each name: its private form is the Mac's space
    // or period; a space or period the disk holds there as itself is
    // carried by its escape.
    auto fromTrailing = [&](char16_t c) {
        if (literals && (c == u' ' || c == u'.')) {
            return static_cast<char16_t>(kDiskLiteralBase + c);
        }
        return FromPrivateTrailingForm(c);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (IsPrivateTableChar(c)) {
            text[i] = static_cast<char16_t>(tables.mUnicodeToMac[c]);
        } else if (colon && c == kPrivateAttributeColon) {
            text[i] = u':';
        } else if (literals && c == kDiskColon) {
            text[i] = u':';
        } else if (literals && c != 0 && c < 0x80 && IsDiskLiteralOfClient(c) && c != u' ' && c != u'.') {
            // A '*' on disk becomes U+F12A. Space and period are left out because they need an
            // escape only at the end of a name, which fromTrailing handles.
            text[i] = static_cast<char16_t>(kDiskLiteralBase + c);
        } else if (c == 0 && i > 0) {
            text[i - 1] = fromTrailing(text[i - 1]);
        }
    }
    if (!text.empty()) {
        text.back() = fromTrailing(text.back());
    }
}

char16_t MacRomanByteToUnicode(std::uint8_t macByte) { return GetWinToMacMap().mMacToUnicode[macByte]; }

char16_t MacRomanCharToUnicode(char macChar) {
    ASSERT_LOG(macChar >= 0);
    // The cast keeps the index within 0 to 255 where char is signed: -114 becomes 142.
    return MacRomanByteToUnicode(static_cast<std::uint8_t>(macChar));
}

std::uint8_t UnicodeToMacRomanByte(char16_t unicodeChar) { return GetWinToMacMap().mUnicodeToMac[unicodeChar]; }

bool SurvivesMacRomanRoundTrip(char16_t unicodeChar) { return Survives(GetWinToMacMap(), unicodeChar); }

// Stops at the first unit that fails, so the result is also that unit's index. Units are tested
// one by one: a base and its mark are not looked up as a pair, as ConvertUnicodeToPString does.
std::size_t CountMacRomanRepresentable(WStringView text) {
    const win_to_mac_map& tables = GetWinToMacMap();
    const WStringView name = UpToNul(text);
    std::size_t count = 0;
    while (count < name.size() && Survives(tables, name[count])) {
        ++count;
    }
    return count;
}

// Empty text, or text that starts with a NUL, counts as representable.
bool IsMacRomanRepresentable(WStringView text) { return CountMacRomanRepresentable(text) == UpToNul(text).size(); }

void ConvertUnicodeToMacRoman(WStringView text, std::string& out) {
    const win_to_mac_map& tables = GetWinToMacMap();
    for (char16_t c : UpToNul(text)) {
        out.push_back(static_cast<char>(tables.mUnicodeToMac[c]));
    }
}

// With *remaining at 10 and units "ab" plus a NUL, two units are appended, 3 is returned and
// *remaining becomes 7. If the count runs out first, no terminator is included.
std::size_t ConvertMacUnicodeName(DWORD* remaining, const char16_t* units, WString& out) {
    const std::size_t available = *remaining;
    std::size_t taken = 0;
    while (taken < available && units[taken] != 0) {
        out.push_back(units[taken]);
        ++taken;
    }
    // `out` may already hold earlier text, so its last unit is changed only when this call
    // appended one.
    if (taken > 0) {
        out.back() = ToPrivateTrailingForm(out.back());
    }
    const std::size_t consumed = taken < available ? taken + 1 : taken;
    *remaining -= static_cast<DWORD>(consumed);
    return consumed;
}

// The length alone bounds the loop; a zero byte does not end the name.
void ConvertMacRomanNameToUnicode(const std::uint8_t* bytes, std::size_t length, WString& out) {
    const win_to_mac_map& tables = GetWinToMacMap();
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(tables.mMacToUnicode[bytes[i]]);
    }
    if (length > 0) {
        out.back() = ToPrivateTrailingForm(out.back());
    }
}

bool ConvertUnicodeToPString(MacRomanPString& out, WStringView name, bool* truncated) {
    const win_to_mac_map& tables = GetWinToMacMap();
    const WStringView text = UpToNul(name);
    if (truncated != nullptr) {
        *truncated = false;
    }
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        std::uint8_t byte = 0;
        std::size_t step = 1;
        // The pair is tried before the single unit, because the mark would otherwise have to
        // survive on its own. If the pair is unknown, the base is converted alone and the mark is
        // handled in the next round.
        if (i + 1 < text.size() && IsCombiningMark(text[i + 1])) {
            byte = LookupPair(tables, c, text[i + 1]);
            step = byte != 0 ? 2 : 1;
        }
        if (step == 1) {
            if (!Survives(tables, c)) {
                out[0] = static_cast<std::uint8_t>(written);
                return false;
            }
            byte = tables.mUnicodeToMac[c];
        }
        // Reached only after the next character has proved convertible, so a 256th character
        // without a Mac form gives false, not a truncated result. 300 letters 'a' give 255 bytes,
        // true and *truncated set.
        if (written == 255) {
            ASSERT_LOG(0);
            out[0] = 255;
            if (truncated != nullptr) {
                *truncated = true;
            }
            return true;
        }
        out[1 + written] = byte;
        ++written;
        i += step;
    }
    out[0] = static_cast<std::uint8_t>(written);
    return true;
}

void PrecomposeMacRomanCharacters(WString& unicodeString) {
    ASSERT_LOG(!unicodeString.empty());
    if (unicodeString.empty()) {
        return;
    }
    const win_to_mac_map& tables = GetWinToMacMap();
    WString result;
    result.reserve(unicodeString.size());
    for (std::size_t i = 0; i < unicodeString.size(); ++i) {
        // Only one mark is joined to a base. For 'e', U+0301, U+0302 the first two units become
        // one character and the second mark is copied as it is.
        if (i + 1 < unicodeString.size() && IsCombiningMark(unicodeString[i + 1])) {
            const std::uint8_t byte = LookupPair(tables, unicodeString[i], unicodeString[i + 1]);
            if (byte != 0) {
                result.push_back(tables.mMacToUnicode[byte]);
                ++i;
                continue;
            }
        }
        result.push_back(unicodeString[i]);
    }
    unicodeString = std::move(result);
}

std::uint8_t LookupDecomposedMacRoman(char16_t base, char16_t mark) { return LookupPair(GetWinToMacMap(), base, mark); }

void GetRepresentableExtension(WStringView name, WString& extension) {
    extension.clear();
    // Limits the search to the last six units. "report.html" has 11, so indexes 10 down to 5 are
    // tried and the period at 6 gives ".html"; in "a.torrent" the period at 1 is out of reach.
    const std::size_t first = name.size() > 6 ? name.size() - 6 : 0;
    for (std::size_t i = name.size(); i-- > first;) {
        if (name[i] == u'.') {
            const WStringView candidate = name.substr(i);
            // The representability test stops at a NUL, so a NUL inside the extension has to be
            // looked for separately.
            if (IsMacRomanRepresentable(candidate) && candidate.find(u'\0') == WStringView::npos) {
                extension.assign(candidate);
            }
            // The last period decides: if its text is rejected, no earlier period is tried.
            return;
        }
    }
}

// The caller gets its own map, so changing it leaves the shared tables as they are.
void GetDecomposedMacRomanMap(decomposed_unicode_to_mac_roman& out) { out = GetWinToMacMap().mDecomposed; }
