// Mac names and the Mac Roman character set.
//
// Names are kept in UTF-16, on disk and in memory, with the characters that
// NTFS forbids (and that Macs allow) replaced by private-use characters:
// the control characters 1-31 by U+F001-U+F01F, " * / < > ? \ | by
// U+F020-U+F027, a space or period at the end of a name by U+F028/U+F029,
// and a colon inside an extended-attribute name by U+F02B. Every place where
// a name comes from a client or goes to one converts it here: AFP 2 clients
// send Mac Roman bytes, AFP 3 clients UTF-16 (carried as UTF-8).
//
// The tables are process-wide: built once (InitUnicodeMappingTables, also
// done on first use), read-only afterwards, so no call here takes a lock.
// Every Unicode value has a defined Mac Roman byte: one that no Mac byte
// stands for converts to '?' (see kMacRomanFallbackByte); code that needs a
// faithful name tests representability first, as ConvertUnicodeToPString
// does.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// Flags of the encode and decode operations.
// Bit 0: a space or period at the end of the name (U+F028 / U+F029).
constexpr DWORD kNTFSChars_TrailingSpaceOrPeriod = 1;
// Bit 1: a colon (U+F02B), for extended-attribute names. With both bits set
// an asterisk is kept as it is when encoding.
constexpr DWORD kNTFSChars_Colon = 2;
constexpr DWORD kNTFSChars_AttributeName = kNTFSChars_TrailingSpaceOrPeriod | kNTFSChars_Colon;
// Bit 2: the name is a file or folder name travelling between a client and
// the disk, and the two conversions are each other's inverse for every name
// a Linux program can make. Besides the private-use forms above, a
// character that the disk holds as itself where the private-use form would
// stand for the Mac's character (the controls, " * < > ? |, a last space or
// period) reaches the client as U+F100 + that character, and comes back as
// itself; a ':' of the client's name is the disk's ':' (U+F13A here, which
// the file layer stores as ':', never stream syntax), and so is a ':' of the
// disk's name to the client. Every other code point of U+F100-U+F1FF (the
// file layer's escapes of undecodable bytes and '\') passes unchanged.
constexpr DWORD kNTFSChars_DiskLiterals = 4;
constexpr DWORD kNTFSChars_ClientName = kNTFSChars_TrailingSpaceOrPeriod | kNTFSChars_DiskLiterals;

constexpr char16_t kPrivateTrailingSpace = 0xF028;
constexpr char16_t kPrivateTrailingPeriod = 0xF029;
constexpr char16_t kPrivateAttributeColon = 0xF02B;
// A disk byte carried as itself (see kNTFSChars_DiskLiterals); the file
// layer's block of the same meaning.
constexpr char16_t kDiskLiteralBase = 0xF100;
constexpr char16_t kDiskColon = kDiskLiteralBase + u':';

// The Mac Roman byte of a Unicode value that no Mac byte stands for.
constexpr std::uint8_t kMacRomanFallbackByte = '?';

// A Pascal string: a length byte and up to 255 Mac Roman bytes.
using MacRomanPString = std::array<std::uint8_t, 256>;

// Base character in the high 16 bits, combining mark in the low 16 bits,
// to the Mac Roman byte of the precomposed character.
using decomposed_unicode_to_mac_roman = std::map<std::uint32_t, std::uint8_t>;

// Builds the tables from the host's Macintosh code page (see
// win_to_mac_map.h). Only the first call does anything.
void InitUnicodeMappingTables();

// Replaces the NTFS-illegal characters among the first `count` units of
// `buffer` by their private-use forms, in place. Flags: see above. Callers
// use 1 for a client's name before it is used on disk, 3 for an
// extended-attribute name or Spotlight query text.
void EncodeNTFSIllegalChars(char16_t* buffer, std::size_t count, DWORD flags);
void EncodeNTFSIllegalCharsInString(WString& text, DWORD flags);
// The reverse substitution, in place. Callers use 0 for a name read from
// disk before it goes to a client, 2 for an extended-attribute name. The
// private form of a trailing space or period is always turned back.
void DecodeNTFSIllegalCharsInString(WString& text, DWORD flags);

// One character through the Mac-to-Unicode table.
char16_t MacRomanByteToUnicode(std::uint8_t macByte);
// The same for a (signed) char; a character with its top bit set is still
// converted, after the assertion line "macChar >= 0".
char16_t MacRomanCharToUnicode(char macChar);
// The Mac Roman byte of a UTF-16 unit (kMacRomanFallbackByte when none).
std::uint8_t UnicodeToMacRomanByte(char16_t unicodeChar);

// Whether a character survives the conversion to Mac Roman and back (the
// private forms of a trailing space or period always do).
bool SurvivesMacRomanRoundTrip(char16_t unicodeChar);
// The number of leading characters (up to a NUL or the end) that survive.
std::size_t CountMacRomanRepresentable(WStringView text);
// True when every character up to a NUL or the end survives.
bool IsMacRomanRepresentable(WStringView text);

// Appends the Mac Roman byte of every character up to a NUL or the end,
// without any test (unrepresentable characters give kMacRomanFallbackByte).
void ConvertUnicodeToMacRoman(WStringView text, std::string& out);

// A name sent as UTF-16 units: appends the units up to a NUL or
// *remaining units, turning a final space or period into its private form.
// *remaining is reduced by the units taken plus one when a NUL ended the
// name; that number is returned.
std::size_t ConvertMacUnicodeName(DWORD* remaining, const char16_t* units, WString& out);

// A name sent as Mac Roman bytes: appends each byte through the table; a
// final space or period becomes its private form. (The byte ':' becomes
// U+0000, as the table says.)
void ConvertMacRomanNameToUnicode(const std::uint8_t* bytes, std::size_t length, WString& out);

// Converts a name (up to a NUL or the end) to a Pascal string. A base
// character followed by a combining mark that Mac Roman holds precomposed
// becomes that one byte. Returns false, with the length byte counting the
// bytes written so far, at the first character without a Mac Roman form.
// A name longer than 255 bytes is cut to 255: the result is then true,
// *truncated (when given) is set and the assertion line "0" is written.
bool ConvertUnicodeToPString(MacRomanPString& out, WStringView name, bool* truncated = nullptr);

// Replaces every base character + combining mark pair that Mac Roman holds
// precomposed by the precomposed character, in place. The text must not be
// empty (assertion line "!unicodeString.empty()" otherwise; nothing done).
void PrecomposeMacRomanCharacters(WString& unicodeString);

// The Mac Roman byte of a base character + combining mark pair, or 0.
std::uint8_t LookupDecomposedMacRoman(char16_t base, char16_t mark);

// The name's extension (the text from its last period, when that period is
// among the last six characters) when all of it survives the round trip;
// otherwise `extension` is left empty. `extension` is cleared first.
void GetRepresentableExtension(WStringView name, WString& extension);

// A copy of the precomposition map (53 pairs).
void GetDecomposedMacRomanMap(decomposed_unicode_to_mac_roman& out);
