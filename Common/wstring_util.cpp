// Text rules shared by the settings and the volumes.
#include "Common/wstring_util.h"

void ReplaceAllInWString(const WString& find, WString* text, const WString& replacement) {
    if (find.empty()) {
        return;
    }
    for (std::size_t at = text->find(find); at != WString::npos; at = text->find(find, at + replacement.size())) {
        text->replace(at, find.size(), replacement);
    }
}

bool IsValidFilenameMaxLength(DWORD length) { return length == 0 || length >= 31; }
