// Small pieces the handlers of the desktop, access-control and
// extended-attribute commands share: the read-only test of a volume and
// the printable form of a client's path for log lines.
#pragma once

#include "Service/volumes/afp_volume.h"
#include "platform/text.h"

#include <string>

// Whether the session may not change the volume: mounted read-only, or
// defined read-only by the administrator.
inline bool IsVolumeReadOnlyForClients(const afp_volume* volume) {
    return volume != nullptr && (volume->IsReadOnly() || (volume->GetProperties() & kVolumeProperty_ReadOnly) != 0);
}

// A client's path with its NUL separators shown as ':'.
inline std::string PrintableAFPPath(const WString& path) {
    WString shown = path;
    for (char16_t& c : shown) {
        if (c == u'\0') {
            c = u':';
        }
    }
    return Utf16ToUtf8(shown);
}
