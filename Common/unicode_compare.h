// The server's Unicode helpers for names: lowercasing and the
// normalisation-aware comparison, both through ICU. The hash-map family
// hashes and compares its text keys with them, and the AFP utilities use
// them for names.
#pragma once

#include <cstddef>

// Lowercases `length` UTF-16 units in place with ICU's lowercase mapping
// (root locale, so the result does not depend on the process locale) and
// returns `text`. When ICU reports an error, or the lowercase form would
// not have the same length, the text is left as is and the failure logged
// (AfpUtil: WARN, a length change only at INFO).
char16_t* LowercaseUTF16(char16_t* text, std::size_t length);

// Compares two NUL-terminated texts with ICU's normalisation-aware
// comparison (canonically equivalent spellings are equal), ignoring case
// unless `caseSensitive`. 0 when equal, otherwise the sign of the order;
// an ICU error compares as unequal (non-zero).
int CompareNormalizedUnicode(const char16_t* a, const char16_t* b, bool caseSensitive);
