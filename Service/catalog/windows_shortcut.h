// WindowsShortcut: whether a file is a Windows shortcut (".lnk") shown to
// Mac clients as a symbolic link, and where it points.
//
// The target is resolved from the shortcut's own data, in this order: its
// relative path taken from the shortcut's folder (the form that survives
// copying a tree to this server), then the absolute local path, then the
// network path. The first that exists is the target; when none does the
// shortcut is shown as a plain file. Nothing is ever searched for and no
// user interface is involved.
#pragma once

#include "Service/catalog/catalog_file_access.h"
#include "Service/catalog/shell_link.h"

#include <vector>

class WindowsShortcut {
public:
    // A shortcut when the setting ServerConvertsShorcutsToLinks is on and
    // the path is longer than four characters and ends in ".lnk" (any case).
    explicit WindowsShortcut(const WString& path, CatalogFileSystem& files = Installed<CatalogFileSystem>::Get());

    bool IsShortcut() const { return mIsShortcut; }
    // The same test without making a shortcut (nothing copied): for every
    // file of a listing.
    static bool IsShortcutPath(const WString& path);

    // Clears `target`; true with the target's path when the shortcut can be
    // read and one of its targets exists. Failures are logged at INFO in
    // the AfpVolume category ("Load failed", "Resolve failed", "GetPath
    // failed") with the Windows error as an HRESULT.
    bool GetTargetPath(WString& target);

private:
    WString mPath;
    CatalogFileSystem& mFiles;
    bool mIsShortcut;
};

// The paths a parsed shortcut names, best first (see above). Candidates
// that cannot be formed (no relative path, ".." above the top) are left out.
std::vector<WString> ShortcutTargetCandidates(const ShellLink& link, const WString& shortcutPath);
