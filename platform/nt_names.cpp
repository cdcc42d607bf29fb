// Name rules of the NT file layer (see nt_names.h). Pure functions; ICU
// supplies normalisation and case folding.
#include "platform/nt_names.h"

#include <openssl/sha.h>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <cstdint>

namespace ntnames {

namespace {

// U+F100 + b stands for the disk byte b itself, for the bytes a name of this
// layer cannot hold as a character: ':' and '\\' (path and stream syntax)
// and the bytes of what is not UTF-8. Any character of the block that a
// disk name holds as UTF-8 is carried byte by byte the same way (the Mac
// names give the block's other code points a meaning of their own), so
// that every disk name has exactly one form here and back.
constexpr char16_t kByteEscapeBase = kDiskByteEscapeBase;

// ASCII other than ':' and '\\' does not count, since such a byte already has a plain character
// form. With the base U+F100, U+F13A escapes ':' but U+F141 (over 'A') is no escape and goes to
// disk as its own UTF-8.
bool IsLayerEscapedByte(char32_t b) { return b == u':' || b == u'\\' || (b >= 0x80 && b <= 0xFF); }

// The range is tested before the subtraction, which would wrap for a smaller `c`.
bool IsLayerEscape(char32_t c) { return c >= kByteEscapeBase && c <= kByteEscapeBase + 0xFF && IsLayerEscapedByte(c - kByteEscapeBase); }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Takes a code point, not a UTF-16 unit, and does not refuse surrogates: ToDiskName joins pairs
// and rejects lone halves before it calls this. U+20AC gives E2 82 AC.
void AppendUtf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Above U+FFFF the value less 0x10000 is split into two halves of ten bits: U+1F600 leaves 0xF600,
// which gives D83D DE00.
void AppendUtf16(std::u16string* out, char32_t c) {
    if (c < 0x10000) {
        out->push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Decodes one well-formed UTF-8 sequence at `i`; 0 when the bytes there do
// not start one.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* c) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The bounds test comes first, so a sequence cut off by the end of the name fails here and
    // nothing past it is read.
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) {
        *c = b0;
        return 1;
    }
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        *c = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        const char32_t v = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
        // Refuses overlong forms (E0 80 80) and encoded surrogates (ED A0 80 would give U+D800).
        // FromDiskName then escapes those bytes one at a time, so the name still converts back to
        // the same bytes.
        if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) {
            return 0;
        }
        *c = v;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        const char32_t v =
            (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
        // F0 can still begin an overlong form and F4 can pass the last code point: F4 90 80 80
        // would give 0x110000.
        if (v < 0x10000 || v > 0x10FFFF) {
            return 0;
        }
        *c = v;
        return 4;
    }
    return 0;
}

bool IsAscii(std::string_view s) {
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            return false;
        }
    }
    return true;
}

// True when a surrogate stands without its partner; a proper pair is stepped over as one
// character. Units of the byte escape block do not count here: they are private-use characters,
// which normalisation and case folding leave as they are.
bool HasEscapes(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// NFC, unless the text carries escaped bytes (which are not characters).
std::u16string ToNfc(std::u16string_view text) {
    if (text.empty() || HasEscapes(text)) {
        return std::u16string(text);
    }
    // Normalisation is best effort: when ICU reports a failure, here or below, the text goes back
    // unchanged, and the caller gets no sign of it.
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) {
        return std::u16string(text);
    }
    const auto* src = reinterpret_cast<const UChar*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    // Text already in NFC is returned without the larger buffer below. An answer of "maybe" goes
    // on to the full normalisation.
    if (unorm2_quickCheck(nfc, src, length, &status) == UNORM_YES && U_SUCCESS(status)) {
        return std::u16string(text);
    }
    // Cleared because ICU calls do nothing when handed a status that already holds a failure.
    status = U_ZERO_ERROR;
    // NFC can lengthen text, up to three times in UTF-16 units. A buffer too small would count as
    // a failure below and give the text back unnormalised.
    std::u16string out(text.size() * 3 + 8, u'\0');
    const int32_t written =
        unorm2_normalize(nfc, src, length, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    if (U_FAILURE(status)) {
        return std::u16string(text);
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Folds one code point to one code point, so a sharp s stays itself and does not become "ss". A
// lone surrogate is copied unchanged, which keeps two names that differ in one distinct.
std::u16string SimpleFold(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out.push_back(static_cast<char16_t>(c));
            continue;
        }
        AppendUtf16(&out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)));
    }
    return out;
}

// Folds A to Z alone, which is enough for the fixed stream type "$DATA" it is used on; names go
// through SimpleFold.
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Splits a path that has no leading separator, taking '\\' and '/' alike. An empty path succeeds
// with no components. "dir\a.txt:s:$DATA" gives the components "dir" and "a.txt" and the stream
// "s". After a failure `out` may be partly filled, so callers must look at the status first.
NTSTATUS ParseComponents(std::u16string_view path, ParsedPath* out) {
    *out = ParsedPath{};
    if (path.empty()) {
        return STATUS_SUCCESS;
    }
    if (IsSeparator(path.front())) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // One trailing separator is remembered and dropped; a second one makes the path invalid.
    if (IsSeparator(path.back())) {
        out->mTrailingSeparator = true;
        path.remove_suffix(1);
        if (path.empty() || IsSeparator(path.back())) {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !IsSeparator(path[end])) {
            ++end;
        }
        // A doubled separator inside the path yields an empty component here, which CheckComponent
        // refuses at the end.
        out->mComponents.emplace_back(path.substr(start, end - start));
        if (end == path.size()) {
            break;
        }
        start = end + 1;
    }

    // A stream part on the last component.
    std::u16string& last = out->mComponents.back();
    // Looks at the last component alone. A colon in an earlier one stays there and is refused by
    // CheckComponent below.
    const std::size_t colon = last.find(u':');
    if (colon != std::u16string::npos) {
        if (out->mTrailingSeparator) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        std::u16string_view rest = std::u16string_view(last).substr(colon + 1);
        std::u16string_view stream = rest;
        const std::size_t typeColon = rest.find(u':');
        // With a type given, the stream name may be empty: "f::$DATA" sets mHasStream and leaves
        // mStream empty. "f:" has neither name nor type and is refused, as is a type other than
        // $DATA.
        if (typeColon != std::u16string_view::npos) {
            stream = rest.substr(0, typeColon);
            if (!EqualsIgnoreAsciiCase(rest.substr(typeColon + 1), u"$DATA")) {
                return STATUS_OBJECT_NAME_INVALID;
            }
        } else if (stream.empty()) {
            return STATUS_OBJECT_NAME_INVALID;  // "file:"
        }
        if (!stream.empty() && CheckStreamName(stream) != STATUS_SUCCESS) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        out->mHasStream = true;
        // Copied before the component is cut, because `stream` is a view into `last`.
        out->mStream.assign(stream);
        last.resize(colon);
        // ":s" alone names a stream with no file name, leaving the component list empty. "dir\:s"
        // is refused. `last` refers into the vector, so it must not be used after the clear.
        if (last.empty()) {
            if (out->mComponents.size() != 1) {
                return STATUS_OBJECT_NAME_INVALID;
            }
            out->mComponents.clear();
        }
    }
    // Runs after the stream part is cut off, since CheckComponent refuses any colon.
    for (const auto& component : out->mComponents) {
        const NTSTATUS status = CheckComponent(component, false);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Turns a layer name into disk bytes, undoing FromDiskName: U+F13A becomes the single byte ':'.
// Returns false at a surrogate without its partner, with `out` holding what was converted so far.
// It does not judge separators or a plain ':', which CheckComponent and CheckStreamName refuse.
bool ToDiskName(std::u16string_view name, std::string* out) {
    out->clear();
    out->reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) {
                return false;
            }
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (name[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        } else if (IsLayerEscape(c)) {
            out->push_back(static_cast<char>(c - kByteEscapeBase));
        } else {
            AppendUtf8(out, c);
        }
    }
    return true;
}

// Cannot fail: bytes that are not UTF-8 are escaped, FF becoming U+F1FF. The result holds no lone
// surrogate, because DecodeUtf8 refuses encoded ones, so ToDiskName can always turn it back.
void FromDiskName(std::string_view bytes, std::u16string* out) {
    out->clear();
    out->reserve(bytes.size());
    auto escape = [&](std::size_t at) {
        out->push_back(static_cast<char16_t>(kByteEscapeBase + static_cast<unsigned char>(bytes[at])));
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c = 0;
        const std::size_t n = DecodeUtf8(bytes, i, &c);
        // A valid character of the escape block is escaped too, or it would read back as the byte
        // it stands for. EF 84 BA (U+F13A) becomes U+F1EF U+F184 U+F1BA, while a disk ':' becomes
        // U+F13A itself.
        if (n == 0 || c == u':' || c == u'\\' || (c >= kByteEscapeBase && c <= kByteEscapeBase + 0xFF)) {
            // When nothing decoded, `n` is 0 and one byte is escaped, so the loop moves on and
            // tries again at the next byte.
            for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k) {
                escape(i + k);
            }
            i += std::max<std::size_t>(n, 1);
        } else {
            AppendUtf16(out, c);
            i += n;
        }
    }
}

std::u16string FromDiskName(std::string_view bytes) {
    std::u16string out;
    FromDiskName(bytes, &out);
    return out;
}

// Gives names that differ in case or in composition the same key: C3 89 and 45 CC 81, two
// spellings of an accented E, both give C3 A9. The key is for comparing, as the spelling on disk
// is lost in it.
std::string FoldKey(std::string_view diskName) {
    // This shortcut must agree with the full path below, because a name outside ASCII can fold
    // into it: the Kelvin sign normalises to "K" and gets the key "k".
    if (IsAscii(diskName)) {
        std::string key(diskName);
        for (char& ch : key) {
            if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch + 32);
            }
        }
        return key;
    }
    std::string key;
    ToDiskName(SimpleFold(ToNfc(FromDiskName(diskName))), &key);
    return key;
}

// The same normalising and folding as FoldKey, but left in UTF-16, the form MatchFoldedPattern
// compares.
std::u16string FoldUtf16(std::u16string_view text) { return SimpleFold(ToNfc(text)); }

// The length is counted in UTF-16 units, not disk bytes. An escape such as U+F13A passes although
// it stands for ':', so that a disk name holding that byte can be opened. A lone surrogate also
// passes here and is refused by ToDiskName.
NTSTATUS CheckComponent(std::u16string_view name, [[maybe_unused]] bool forCreate) {
    if (name.empty() || name.size() > kMaxComponentUnits || name == u"." || name == u"..") {
        return STATUS_OBJECT_NAME_INVALID;
    }
    for (const char16_t c : name) {
        if (c == 0 || c == u'\\' || c == u'/' || c == u':') {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckStreamName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxComponentUnits) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    for (const char16_t c : name) {
        if (c == 0 || c == u'\\' || c == u'/' || c == u':') {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    // The stream name is also measured as stored, since one UTF-16 unit can take three bytes on
    // disk. The conversion refuses lone surrogates as well.
    std::string disk;
    if (!ToDiskName(name, &disk) || disk.size() > kMaxStreamNameBytes) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseRelativePath(std::u16string_view path, ParsedPath* out) { return ParseComponents(path, out); }

NTSTATUS ParseFullPath(std::u16string_view path, ParsedPath* out) {
    if (path.size() >= 4 && path[0] == u'\\' && (path[1] == u'\\' || path[1] == u'?') && path[2] == u'?' &&
        path[3] == u'\\') {
        path.remove_prefix(4);
    }
    if (path.empty() || !IsSeparator(path.front())) {
        *out = ParsedPath{};
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    path.remove_prefix(1);
    return ParseComponents(path, out);
}

// Compares unit by unit and folds nothing, so both arguments must already be folded, as by
// FoldUtf16. A '?' takes one UTF-16 unit; a character beyond U+FFFF needs two of them.
bool MatchFoldedPattern(std::u16string_view pattern, std::u16string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::u16string_view::npos) {
            // On a mismatch the latest star takes one more unit and matching resumes behind it.
            // For "*ab" against "aab", the star first takes nothing, fails at the second 'a', then
            // takes one unit and the rest fits.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "a*" accepts "a".
    while (p < pattern.size() && pattern[p] == u'*') {
        ++p;
    }
    return p == pattern.size();
}

namespace {
// Part of the format on disk: StreamAttributeName writes both ends and StreamNameFromAttribute
// requires them, so changing either hides streams already stored. Linux keeps attributes of
// ordinary programs under "user.".
constexpr std::string_view kStreamPrefix = "user.DosStream.";
constexpr std::string_view kStreamSuffix = ":$DATA";
}  // namespace

std::string StreamAttributeName(std::string_view streamDiskName) {
    std::string name;
    name.reserve(kStreamPrefix.size() + streamDiskName.size() + kStreamSuffix.size());
    name.append(kStreamPrefix).append(streamDiskName).append(kStreamSuffix);
    return name;
}

bool StreamNameFromAttribute(std::string_view attributeName, std::string_view* streamDiskName) {
    // "Less than or equal" refuses an attribute with an empty stream name and keeps the
    // subtractions below from wrapping.
    if (attributeName.size() <= kStreamPrefix.size() + kStreamSuffix.size() ||
        attributeName.substr(0, kStreamPrefix.size()) != kStreamPrefix ||
        attributeName.substr(attributeName.size() - kStreamSuffix.size()) != kStreamSuffix) {
        return false;
    }
    *streamDiskName = attributeName.substr(kStreamPrefix.size(),
                                           attributeName.size() - kStreamPrefix.size() - kStreamSuffix.size());
    return true;
}

// Makes a file name from a stream's disk name: ".a%b" becomes "%2Ea%25b". Escaping a leading dot
// keeps "." and ".." from arising, and StreamNameFromDepotFile refuses names that begin with one.
// The stream name must hold no '/', which CheckStreamName ensures.
std::string DepotFileName(std::string_view streamDiskName) {
    if (streamDiskName.empty()) {
        return {};
    }
    std::string out;
    for (std::size_t i = 0; i < streamDiskName.size(); ++i) {
        const char ch = streamDiskName[i];
        if (ch == '%') {
            out += "%25";
        } else if (ch == '.' && i == 0) {
            out += "%2E";
        } else {
            out.push_back(ch);
        }
    }
    if (out.size() <= kMaxComponentBytes) {
        return out;
    }
    // Too long once escaped: a name of fixed length made from the stream's
    // name (which is then kept beside the file, see kDepotStreamNameAttribute).
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest is taken over the name's exact bytes, unfolded, so spellings that differ in case
    // give different files.
    SHA256(reinterpret_cast<const unsigned char*>(streamDiskName.data()), streamDiskName.size(), digest);
    static const char* const kDigits = "0123456789abcdef";
    std::string hashed(kHashedDepotPrefix);
    for (const unsigned char byte : digest) {
        hashed.push_back(kDigits[byte >> 4]);
        hashed.push_back(kDigits[byte & 15]);
    }
    return hashed;
}

// Tests the length and the prefix alone; the digits are not looked at.
bool IsHashedDepotFileName(std::string_view fileName) {
    return fileName.size() == std::char_traits<char>::length(kHashedDepotPrefix) + 2 * SHA256_DIGEST_LENGTH &&
           fileName.substr(0, std::char_traits<char>::length(kHashedDepotPrefix)) == kHashedDepotPrefix;
}

// Undoes DepotFileName and refuses names it would not make, such as "%41" or a "%2E" past the
// start. A hashed name is refused because the stream's name cannot be had from a digest. After a
// failure `streamDiskName` may hold a part of the name.
bool StreamNameFromDepotFile(std::string_view fileName, std::string* streamDiskName) {
    streamDiskName->clear();
    if (fileName.empty() || fileName.front() == '.' || IsHashedDepotFileName(fileName)) {
        return false;
    }
    for (std::size_t i = 0; i < fileName.size(); ++i) {
        if (fileName[i] != '%') {
            streamDiskName->push_back(fileName[i]);
            continue;
        }
        // Near the end substr gives fewer than three characters, so a cut-off escape matches
        // neither form and is refused.
        const std::string_view escape = fileName.substr(i, 3);
        if (escape == "%25") {
            streamDiskName->push_back('%');
        } else if (escape == "%2E" && i == 0) {
            streamDiskName->push_back('.');
        } else {
            return false;
        }
        i += 2;
    }
    return true;
}

}  // namespace ntnames
