// Names a client sends for creating, moving, renaming and copying items.
//
// A name is never cut: one over 255 characters (logged here), or whose
// on-disk form does not fit the file system, is refused by the file layer
// when the name is used (ERROR_INVALID_NAME), so two long names never
// reach one item.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

constexpr std::size_t kMaxAFPNameLength = 255;

// Splits an AFP path (components separated by NUL units) at its last
// separator, a trailing one ignored: `parent` gets everything up to and
// including it (empty when there is none), `child` the rest.
void DividePathIntoParentAndChildNames(const WString& path, WString& parent, WString& child);

// A name as the request reader gave it (`count` units, or up to a NUL),
// already in the server's form.
void ConvertMacName(const char16_t* units, DWORD count, WString& out);
