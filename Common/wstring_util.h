// Small text rules shared by the settings and the volumes: in-place
// replacement in UTF-16 strings and the file name policy's length rule.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

// Replaces every occurrence of `find` in `text` by `replacement`, left to
// right, going on after each inserted replacement. An empty `find` changes
// nothing.
void ReplaceAllInWString(const WString& find, WString* text, const WString& replacement);

// A file name policy's maximum length is 0 (no limit) or at least 31.
bool IsValidFilenameMaxLength(DWORD length);
