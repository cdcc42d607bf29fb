// Names a client sends for creating, moving, renaming and copying items.
//
// A name keeps at most 255 characters (the rest is cut, with a warning);
// whether its on-disk form fits the file system is the file layer's to
// decide when the name is used: a name it cannot store is refused there
// (ERROR_INVALID_NAME), never cut to some other name.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

constexpr std::size_t kMaxAFPNameLength = 255;

// Splits an AFP path (components separated by NUL units) at its last
// separator, a trailing one ignored: `parent` gets everything up to and
// including it (empty when there is none), `child` the rest.
void DividePathIntoParentAndChildNames(const WString& path, WString& parent, WString& child);

// A name as the request reader gave it (`count` units, or up to a NUL),
// already in the server's form, cut to 255 characters.
void ConvertMacName(const char16_t* units, DWORD count, WString& out);
