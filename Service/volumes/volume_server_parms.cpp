// The FPGetSrvrParms volume list and the look-ups of the volume list.
#include "Service/volumes/volume_server_parms.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_list.h"

#include <vector>

namespace {

constexpr BYTE kServerParmsHasPassword = 0x80;

// Paths reach the look-ups with or without the "\\?\" prefix, so both sides pass through here
// before they are compared.
WString WithoutLongPathPrefix(WStringView path) {
    constexpr WStringView kPrefix = u"\\\\?\\";
    if (path.substr(0, kPrefix.size()) == kPrefix) {
        path.remove_prefix(kPrefix.size());
    }
    return WString(path);
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// `root` is `path` or a folder above it (a whole component, not a name
// that merely begins the same way).
bool RootHoldsPath(WStringView root, WStringView path) {
    // Trailing separators are dropped, but one character always stays, so a root of "/" does not
    // become empty.
    while (root.size() > 1 && IsSeparator(root.back())) {
        root.remove_suffix(1);
    }
    if (root.empty() || path.size() < root.size() || !EqualsIgnoreCase(path.substr(0, root.size()), root)) {
        return false;
    }
    // The match must end at a component boundary: root "D:\Data" holds "D:\Data\x" but not
    // "D:\Data2", where the next unit is "2". The last test serves a root that is a single
    // separator, the only kind that still ends in one here.
    return path.size() == root.size() || IsSeparator(path[root.size()]) || IsSeparator(root.back());
}

}  // namespace

// Writes a count byte followed by one entry per volume the client may see: a flag byte, then the
// name. The entries are gathered in a buffer of their own because the count comes first and is
// known only after the walk.
std::size_t WriteVolumeListForServerParms(bytes::Writer& out, const catalog_session* session, bool guestUser) {
    const bool homeFolders = GetUseProfileHomeDirectory() || GetUseUserNameAsHomeDirectory();
    const bool hideInaccessible = GetHideInaccessibleVolumes();
    const bool utf8Names = session != nullptr && session->IsAFP3();
    // ForEachVolume enters the same lock again, which a critical section allows the thread that
    // owns it.
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    std::vector<BYTE> entries;
    bytes::Writer entryWriter(&entries);
    std::size_t written = 0;
    std::size_t candidates = 0;
    ForEachVolume([&](afp_volume& volume) {
        if (!volume.IsOnline()) {
            return;
        }
        if (guestUser && !volume.IsGuestAccessAllowed()) {
            return;
        }
        if (homeFolders && volume.IsHomeDirVolume()) {
            WString home;
            // A home-directory volume is listed only for a session whose user has a home folder in
            // it.
            if (session == nullptr || !session->GetUserHomeDirectoryInVolume(&volume, &home)) {
                return;
            }
        }
        if (hideInaccessible && !volume.UserCanAccessRoot(session)) {
            return;
        }
        // Counted before the limit is tested, so that the warning below can tell a full list from
        // one that was cut.
        ++candidates;
        if (written >= kMaxServerParmsVolumes) {
            return;
        }
        entryWriter.U8(volume.HasPassword() ? kServerParmsHasPassword : 0);
        volume.GetName(utf8Names ? 3 : 2, entryWriter);
        ++written;
    });
    if (candidates > kMaxServerParmsVolumes) {
        QVLOG(AfpVolume, Warn, "\tvolume count exceeds 255 - we will only return the first 255 available volumes\n");
    }
    out.U8(static_cast<BYTE>(written));
    out.Bytes(entries.data(), entries.size());
    return written;
}

afp_volume* GetVolumeByIndex(WORD index) {
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    // The index counts slots from 0, so index 0 is ID 1. Index 65535 wraps to ID 0, which finds
    // nothing.
    return FindVolumeByID(static_cast<USHORT>(index + 1U));
}

std::size_t CountVolumes() {
    std::size_t count = 0;
    // Only occupied slots are visited, so this can be less than GetVolumeSlotCount; off-line
    // volumes count too.
    ForEachVolume([&](afp_volume&) { ++count; });
    return count;
}

afp_volume* GetVolumeContainingPath(WStringView path) {
    const WString target = WithoutLongPathPrefix(path);
    afp_volume* best = nullptr;
    std::size_t bestLength = 0;
    ForEachVolume([&](afp_volume& volume) {
        const WString root = WithoutLongPathPrefix(volume.GetConfiguredPath());
        // Of nested volumes the outermost wins, having the shortest root: with "D:\" and "D:\Data"
        // both holding "D:\Data\x", the first is chosen. Between roots of equal length the lower
        // slot stays.
        if (RootHoldsPath(root, target) && (best == nullptr || root.size() < bestLength)) {
            best = &volume;
            bestLength = root.size();
        }
    });
    return best;
}

afp_volume* GetVolumeMatchingPath(WStringView path) {
    const WString target = WithoutLongPathPrefix(path);
    afp_volume* match = nullptr;
    ForEachVolume([&](afp_volume& volume) {
        // The whole path must match apart from case and prefix; a folder below the root does not
        // count. The first match in slot order is kept.
        if (match == nullptr && EqualsIgnoreCase(WithoutLongPathPrefix(volume.GetConfiguredPath()), target)) {
            match = &volume;
        }
    });
    return match;
}
