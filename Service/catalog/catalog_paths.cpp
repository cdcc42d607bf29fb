// Path helpers: folder containment, relative link text, relative paths.
#include "Service/catalog/catalog_paths.h"

// Compares, splits and joins paths as plain text, without asking the file system whether anything
// exists. Every helper finds component borders through the same two separators, and those that
// write a path copy the separator style of one of their inputs.
bool IsPathSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

namespace {

char16_t SeparatorOf(WStringView path) {
    for (char16_t c : path) {
        if (IsPathSeparator(c)) {
            return c;
        }
    }
    // A path without a separator gives no hint of its form, so the backslash is used.
    return u'\\';
}

}  // namespace

bool IsPathWithinFolder(WStringView folder, WStringView path) {
    std::size_t n = folder.size();
    if (n > 0 && IsPathSeparator(folder[n - 1])) {
        --n;
    }
    if (path.size() < n || !EqualsIgnoreCase(path.substr(0, n), folder.substr(0, n))) {
        return false;
    }
    // Folder "C:\Vol" has n = 6: "C:\Vol\a" has a separator at index 6 and is inside, while
    // "C:\Vol2" has '2' there and is not.
    return path.size() == n || IsPathSeparator(path[n]);
}

void BuildRelativePath(WStringView target, WStringView linkPath, WString& out) {
    std::size_t i = 0;
    std::size_t lastSeparator = WStringView::npos;
    while (i < target.size() && i < linkPath.size() && target[i] == linkPath[i]) {
        if (IsPathSeparator(target[i])) {
            lastSeparator = i;
        }
        ++i;
    }
    const char16_t separator = SeparatorOf(linkPath);
    // For target "C:\V\a\b" and link "C:\V\c\l" the common part ends at i = 5. The link's rest
    // "c\l" holds one separator, which gives one "..\" and the result "..\a\b".
    for (std::size_t j = i; j < linkPath.size(); ++j) {
        if (IsPathSeparator(linkPath[j])) {
            out += u"..";
            out += separator;
        }
    }
    // Restarts after the last common separator, since the match may stop inside a name: "C:\V\ab"
    // and "C:\V\ac" share the 'a', yet the text must be "ab".
    out += lastSeparator != WStringView::npos ? target.substr(lastSeparator + 1) : target.substr(i);
}

WString ParentFolderOf(WStringView path) {
    for (std::size_t i = path.size(); i-- > 0;) {
        if (IsPathSeparator(path[i])) {
            return WString(path.substr(0, i));
        }
    }
    return {};
}

bool ResolveRelativePath(WStringView folder, WStringView relative, WString& out) {
    const char16_t separator = SeparatorOf(folder);
    WString result(folder);
    // The length below which ".." may not climb: the first component.
    std::size_t floor = 0;
    // Leading separators are skipped first, so that the floor of "/vol/a" is 4, the end of "vol",
    // and not 0.
    while (floor < result.size() && IsPathSeparator(result[floor])) {
        ++floor;
    }
    while (floor < result.size() && !IsPathSeparator(result[floor])) {
        ++floor;
    }
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = start;
        while (end < relative.size() && !IsPathSeparator(relative[end])) {
            ++end;
        }
        const WStringView component = relative.substr(start, end - start);
        if (component == u"..") {
            const std::size_t cut = result.find_last_of(u"\\/");
            // From "C:\V\a" the floor is 2: two ".." cut the text to "C:\V" and then "C:", and a
            // third fails. `out` is written only at the end, so a failure leaves it unchanged.
            if (cut == WString::npos || result.size() <= floor || cut < floor) {
                return false;
            }
            result.resize(cut);
        } else if (!component.empty() && component != u".") {
            result += separator;
            result += component;
        }
        start = end + 1;
    }
    out = std::move(result);
    return true;
}
