// What the volume's file operations (create, rename, move, copy,
// exchange) share: the AFP result of a failed Windows call and a path as a
// log line shows it.
#pragma once

#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/services/afp_util.h"
#include "platform/text.h"

#include <string>

namespace volume_ops {

// The AFP result of a failed call: never afpNoErr, afpMiscErr when the
// error maps to nothing more precise.
inline AFPResult MapError(DWORD error) {
    AFPResult result = afpMiscErr;
    MapWin32ErrorToAFPError(error, &result);
    return result == afpNoErr ? afpMiscErr : result;
}

// An AFP path or on-disk name for a log line: characters the file system
// cannot hold shown as the client sent them, NUL separators as ':'.
inline std::string Printable(const WString& name) {
    WString shown = name;
    DecodeNTFSIllegalCharsInString(shown, 0);
    for (char16_t& c : shown) {
        if (c == u'\0') {
            c = u':';
        }
    }
    return Utf16ToUtf8(shown);
}

}  // namespace volume_ops
