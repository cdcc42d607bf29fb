// Names a client sends for creating, moving, renaming and copying items.
#include "Service/volumes/volume_names.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/names/mac_names.h"

void DividePathIntoParentAndChildNames(const WString& path, WString& parent, WString& child) {
    parent.clear();
    child.clear();
    std::size_t separator = WString::npos;
    if (path.size() >= 2) {
        separator = path.rfind(u'\0', path.size() - 2);
    }
    if (separator == WString::npos) {
        child = path;
    } else {
        parent = path.substr(0, separator + 1);
        child = path.substr(separator + 1);
    }
    if (!child.empty() && child.back() == u'\0') {
        child.pop_back();
    }
    // A name over the limit is kept whole so that the file layer refuses
    // it: cut, two long names would reach one item.
    if (child.size() > kMaxAFPNameLength) {
        QVLOG(CatNodeEntry, Info,
              "DividePathIntoParentAndChildNames() name '%s' is over 255 characters and is refused\n",
              Utf16ToUtf8(child).c_str());
    }
}

void ConvertMacName(const char16_t* units, DWORD count, WString& out) {
    // The request reader has already put the name in the server's form (a
    // last space or period the client typed is in its private form; one
    // the client names as the disk's own stays itself).
    out.clear();
    for (DWORD i = 0; i < count && units[i] != 0; ++i) {
        out.push_back(units[i]);
    }
    if (out.size() > kMaxAFPNameLength) {
        QVLOG(CatNodeEntry, Info, "ConvertMacName() name '%s' is over 255 characters and is refused\n",
              Utf16ToUtf8(out).c_str());
    }
}
