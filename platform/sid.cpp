// SIDs in their binary and string forms.
#include "platform/sid.h"

#include <charconv>

namespace {

// Builds, checks, takes apart and converts SIDs held as byte vectors: revision, sub-authority
// count, six authority bytes with the highest first, then four bytes per sub-authority with the
// lowest first. The string parser and the list overload both build through the vector form of
// MakeSid, so the layout is written in one place. Functions that compare, extend, shorten or print
// a SID validate it first and answer false or empty for a malformed one; the field readers answer
// 0 when the bytes they need are absent.
constexpr std::size_t kSidHeaderSize = 8;

// Writes the low 48 bits, highest byte first: authority 5 becomes 00 00 00 00 00 05.
void PutAuthority(Sid& sid, std::uint64_t authority) {
    for (int shift = 40; shift >= 0; shift -= 8) {
        sid.push_back(static_cast<BYTE>(authority >> shift));
    }
}

// Lowest byte first, the opposite of the authority: 544 (0x220) becomes 20 02 00 00.
void PutSubAuthority(Sid& sid, DWORD value) {
    for (int shift = 0; shift < 32; shift += 8) {
        sid.push_back(static_cast<BYTE>(value >> shift));
    }
}

// A decimal number of at most `limit`; the whole text must be digits.
bool ParseNumber(std::string_view text, std::uint64_t limit, std::uint64_t* value) {
    // 20 digits are the most a 64-bit number can need; longer text is refused even if it is only
    // padded with zeros.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Comparing the end pointer refuses trailing characters, as in "12a". Signs and leading blanks
    // fail too, since from_chars does not accept them for an unsigned number.
    if (error != std::errc() || end != text.data() + text.size() || parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

bool ParseHexNumber(std::string_view text, std::uint64_t limit, std::uint64_t* value) {
    // 12 hex digits are exactly the 48 bits of an authority. The caller must strip the "0x", which
    // from_chars does not take.
    if (text.empty() || text.size() > 12) {
        return false;
    }
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, 16);
    if (error != std::errc() || end != text.data() + text.size() || parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

Sid MakeSid(std::uint64_t authority, const std::vector<DWORD>& subAuthorities) {
    // Values beyond the maximum are dropped without an error, so a caller that must refuse a
    // longer list checks its length first, as ConvertStringSidToSidA does.
    const std::size_t count =
        subAuthorities.size() < SID_MAX_SUB_AUTHORITIES ? subAuthorities.size() : SID_MAX_SUB_AUTHORITIES;
    Sid sid;
    sid.reserve(kSidHeaderSize + 4 * count);
    sid.push_back(SID_REVISION);
    sid.push_back(static_cast<BYTE>(count));
    PutAuthority(sid, authority);
    for (std::size_t i = 0; i < count; ++i) {
        PutSubAuthority(sid, subAuthorities[i]);
    }
    return sid;
}

Sid MakeSid(std::uint64_t authority, std::initializer_list<DWORD> subAuthorities) {
    return MakeSid(authority, std::vector<DWORD>(subAuthorities));
}

// Accepts a SID at the head of a larger buffer: with a count of 2 it needs 8 + 4 * 2 = 16 bytes,
// and more may follow. The header size is tested before any byte is read.
bool IsValidSid(const BYTE* bytes, std::size_t available) {
    if (bytes == nullptr || available < kSidHeaderSize) {
        return false;
    }
    if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) {
        return false;
    }
    return available >= kSidHeaderSize + 4u * bytes[1];
}

bool IsValidSid(const Sid& sid) {
    // A vector must hold the SID and nothing after it. The first test also guards GetLengthSid,
    // which reads the count byte unchecked.
    return IsValidSid(sid.data(), sid.size()) && sid.size() == GetLengthSid(sid.data());
}

DWORD GetLengthSid(const BYTE* bytes) { return static_cast<DWORD>(kSidHeaderSize + 4u * bytes[1]); }

// Malformed SIDs are equal to nothing, so two empty vectors compare as different.
bool EqualSid(const Sid& a, const Sid& b) { return IsValidSid(a) && IsValidSid(b) && a == b; }

BYTE GetSidSubAuthorityCount(const Sid& sid) { return sid.size() >= kSidHeaderSize ? sid[1] : 0; }

DWORD GetSidSubAuthority(const Sid& sid, std::size_t index) {
    // The count byte may promise more than the vector holds, hence the separate size test. A
    // result of 0 can also be a genuine sub-authority.
    if (index >= GetSidSubAuthorityCount(sid) || sid.size() < kSidHeaderSize + 4 * (index + 1)) {
        return 0;
    }
    const BYTE* p = sid.data() + kSidHeaderSize + 4 * index;
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

std::uint64_t GetSidIdentifierAuthority(const Sid& sid) {
    if (sid.size() < kSidHeaderSize) {
        return 0;
    }
    std::uint64_t authority = 0;
    for (std::size_t i = 2; i < kSidHeaderSize; ++i) {
        authority = authority << 8 | sid[i];
    }
    return authority;
}

DWORD GetSidLastSubAuthority(const Sid& sid) {
    const BYTE count = GetSidSubAuthorityCount(sid);
    return count == 0 ? 0 : GetSidSubAuthority(sid, count - 1u);
}

// The domain is copied, not changed; one that already has the maximum count gives an empty SID.
Sid AppendSidSubAuthority(const Sid& domain, DWORD subAuthority) {
    if (!IsValidSid(domain) || domain[1] >= SID_MAX_SUB_AUTHORITIES) {
        return {};
    }
    Sid sid = domain;
    // The count and the four new bytes must change together, or IsValidSid refuses the result.
    sid[1] = static_cast<BYTE>(sid[1] + 1);
    PutSubAuthority(sid, subAuthority);
    return sid;
}

Sid GetSidDomainPart(const Sid& sid) {
    if (!IsValidSid(sid) || sid[1] == 0) {
        return {};
    }
    // Drops the last sub-authority: S-1-5-32-544 gives S-1-5-32.
    Sid domain(sid.begin(), sid.end() - 4);
    domain[1] = static_cast<BYTE>(domain[1] - 1);
    return domain;
}

std::string ConvertSidToStringSidA(const Sid& sid) {
    if (!IsValidSid(sid)) {
        return {};
    }
    const std::uint64_t authority = GetSidIdentifierAuthority(sid);
    std::string text = "S-" + std::to_string(sid[0]) + "-";
    // Authorities that do not fit 32 bits are printed as 12 hex digits: 2^32 becomes
    // 0x000100000000. Six bytes never need more than 12 digits, so the padding length cannot wrap.
    if (authority >= (std::uint64_t{1} << 32)) {
        char hex[20];
        const auto [end, error] = std::to_chars(hex, hex + sizeof hex, authority, 16);
        (void)error;
        std::string digits(hex, end);
        for (char& c : digits) {
            c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
        }
        text += "0x" + std::string(12 - digits.size(), '0') + digits;
    } else {
        text += std::to_string(authority);
    }
    for (std::size_t i = 0; i < sid[1]; ++i) {
        text += "-" + std::to_string(GetSidSubAuthority(sid, i));
    }
    return text;
}

bool ConvertStringSidToSidA(const std::string& text, Sid* sid) {
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
        return false;
    }
    std::vector<std::string_view> parts;
    std::string_view rest(text.data() + 2, text.size() - 2);
    while (true) {
        const std::size_t dash = rest.find('-');
        // Empty pieces are kept, so a doubled or trailing dash later fails in number parsing
        // instead of being overlooked.
        parts.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dash + 1);
    }
    // Revision and authority are required, sub-authorities are not: "S-1-5" is accepted. Testing
    // for two parts first keeps the subtraction from wrapping.
    if (parts.size() < 2 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) {
        return false;
    }
    std::uint64_t revision = 0;
    if (!ParseNumber(parts[0], 255, &revision) || revision != SID_REVISION) {
        return false;
    }
    std::uint64_t authority = 0;
    const std::string_view authorityText = parts[1];
    const bool hex = authorityText.size() > 2 && authorityText[0] == '0' &&
                     (authorityText[1] == 'x' || authorityText[1] == 'X');
    // Decimal is limited to 32 bits and larger authorities must be in hex, matching what
    // ConvertSidToStringSidA prints. A small hex value is accepted as well: 0x5 means 5.
    if (hex ? !ParseHexNumber(authorityText.substr(2), 0xFFFFFFFFFFFFull, &authority)
            : !ParseNumber(authorityText, 0xFFFFFFFFull, &authority)) {
        return false;
    }
    // Collected before anything is stored, so a bad part leaves the caller's SID as it was.
    std::vector<DWORD> subAuthorities;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        std::uint64_t value = 0;
        if (!ParseNumber(parts[i], 0xFFFFFFFFull, &value)) {
            return false;
        }
        subAuthorities.push_back(static_cast<DWORD>(value));
    }
    *sid = MakeSid(authority, subAuthorities);
    return true;
}
