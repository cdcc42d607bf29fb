// Unicode helpers for names: the server keeps every name in UTF-16; AFP 3
// clients send UTF-8 in decomposed form, NTFS-style storage keeps the
// precomposed form. Conversions between UTF-8 and UTF-16, normalisation,
// normalisation-aware comparison and case mapping (through ICU), and a few
// helpers for multi-strings and for names in log lines.
//
// The UTF-8/UTF-16 converters are deliberately lenient in the ways AFP
// clients and stored names have always relied on (see each declaration);
// code that must refuse a malformed name checks their result and the
// converted text. Nothing here throws for bad input.
//
// Log lines go to category AfpUtil.
#pragma once

#include "Common/unicode_compare.h"
#include "platform/text.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Appends the UTF-8 form of `count` UTF-16 units to `out` (reserving 2 x
// count bytes first). A NUL unit becomes a 0x00 byte; a lone low surrogate
// is encoded as a three-byte sequence like any other unit. False, after a
// WARN line, when a high surrogate is the last unit or is not followed by a
// low surrogate; the bytes appended before it stay in `out`.
bool ConvertUTF16toUTF8(const char16_t* units, std::size_t count, std::string& out);

// Appends the UTF-16 form of `count` UTF-8 bytes to `out` (reserving
// `count` units first). Only the top bit of continuation bytes is checked:
// over-long forms (C0 80 gives U+0000) and encoded surrogates are accepted
// as they come, four-byte forms become a surrogate pair. False for a stray
// continuation byte, a continuation byte without its top bit or a sequence
// cut short by the end; what was appended before stays. Logs nothing.
bool ConvertUTF8toUTF16(const std::uint8_t* bytes, std::size_t count, WString& out);

// Replace `text` by its precomposed (NFC) / decomposed (NFD) form. An empty
// text is left alone. An ICU failure is logged at WARN and the text is
// replaced by what ICU produced. Names up to 853 units are precomposed
// without a heap allocation.
void ConvertToPrecomposed(WString& text);
// The precomposed form of `text` without a copy where it needs none: `text`
// itself when it is plain ASCII (the same in every form), else the form
// made in `scratch`.
const WString& PrecomposedForm(const WString& text, WString& scratch);
void ConvertToDecomposed(WString& text);

// CompareNormalizedUnicode and LowercaseUTF16 are in Common/unicode_compare.h
// (the hash maps of Common use them too).

// In-place case mapping with the root locale's rules (so that the result,
// and every hash built on it, does not depend on the process's locale). A
// mapping that would change the length (the sharp s upper-cases to "SS")
// cannot be done in place: the text is then left as it was and the failure
// logged (the lowercase one only at INFO for a length change).
// Each returns its argument.
WString& UppercaseWString(WString& text);
WString& LowercaseWString(WString& text);

// One byte per unit (its low 8 bits) / one unit per byte (zero-extended).
std::string MakeNarrowString(const char16_t* units, std::size_t count);
WString MakeWideString(const char* bytes, std::size_t count);

// A multi-string holds NUL-terminated entries followed by one more NUL, its
// length counting both final NULs. True when the text up to its first NUL
// is shorter than the whole; a multi-string that does not end in two NULs
// is still one (after the assertion line).
bool IsMultiString(const WString& text);
// The entries of a multi-string joined by ", "; any other text is copied.
void JoinMultiString(const WString& in, WString& out);

// A printable copy of a name for log lines: U+F028 / U+F029 (a trailing
// blank or period in private-use form) as "<trailing space>" / "<trailing
// period>", every unit from U+0100 up as "[U+<hex>]", and with
// `showBlanks` every blank as "<space>".
void MakeLoggableName(const WString& name, WString& out, bool showBlanks);
