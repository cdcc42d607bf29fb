// Flat XML element helpers: settings and descriptions that travel as text
// (administration pipe settings, print queue output settings, DFS server
// lists) are written as runs of elements, <tag>value</tag>, in a UTF-16
// string, and read back by tag name.
//
// Not an XML parser: no attributes, declarations or nesting rules; a tag is
// found by plain, case-sensitive text search (an opening tag that carries
// attributes is not found). Values are escaped when written ('&', '<' and
// '>' become "&amp;", "&lt;", "&gt;") and unescaped when read, so a value
// never closes or opens an element. Nested structures are written with
// XML_SetElementW, which stores already-built elements as they are, and
// read by searching inside the content XML_FindElementW returns.
//
// Getters return true when the element was found; what each does with its
// output when it is missing is stated with it.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <string>
#include <vector>

// Appends <tag>escaped value</tag>. Always true.
bool XML_SetStringValueW(const WString& tag, const WString& value, WString& document);
// Appends <tag>content</tag> with the content as it stands: for content
// made of elements. Always true.
bool XML_SetElementW(const WString& tag, const WString& content, WString& document);

// The raw content of the first element `tag` whose opening tag is at or
// after `start` (in characters), and the index just past its closing tag.
// Missing: `content` and `end` untouched.
bool XML_FindElementW(WStringView document, const WString& tag, WString& content, std::size_t start = 0,
                      std::size_t* end = nullptr);

// The unescaped value. Missing: untouched.
bool XML_GetStringValueW(WStringView document, const WString& tag, WString& value);
// The unescaped value as UTF-8. Missing: untouched.
bool XML_GetStringValueA(WStringView document, const WString& tag, std::string& value);
// 1 when the content is non-empty and does not begin with '0', else 0.
// Missing: 0.
bool XML_GetBoolValueW(WStringView document, const WString& tag, BOOL& flag);
// Decimal (wcstoul's rules); a result above 0xFFFF is reported through
// ASSERT_LOG and its low 16 bits are stored. Missing: 0.
bool XML_GetWordValueW(WStringView document, const WString& tag, WORD& value);
// Decimal (wcstoul's rules). Missing: 0.
bool XML_GetDWordValueW(WStringView document, const WString& tag, DWORD& value);
// The content split at every ',' (pieces not trimmed, each unescaped),
// appended to `list`. Missing: list untouched.
bool XML_GetStringListValueW(WStringView document, const WString& tag, std::vector<WString>& list);

// wcstoul(text, nullptr, 10) with a 32-bit unsigned long: leading white
// space and one sign skipped, no digits reads 0, '-' negates in unsigned
// arithmetic, overflow reads 0xFFFFFFFF.
DWORD ParseUnsignedDecimal(WStringView text);

WString XML_EscapeValueW(WStringView value);
WString XML_UnescapeValueW(WStringView value);
