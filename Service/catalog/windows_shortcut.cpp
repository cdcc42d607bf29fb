// Windows shortcuts as Mac symbolic links: detection and target resolution.
#include "Service/catalog/windows_shortcut.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/catalog/catalog_paths.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace {

// The HRESULT that carries a Windows error, printed as the signed value.
int HResultFromWin32(DWORD error) {
    // Sets the failure bit and the Win32 facility (7) above the low 16 bits of the error.
    // ERROR_FILE_NOT_FOUND (2) becomes 0x80070002, which %d prints as -2147024894.
    return error == ERROR_SUCCESS ? 0 : static_cast<int>(0x80070000u | (error & 0xFFFFu));
}

bool EndsWithLnk(const WString& path) {
    // Also keeps size() - 4 below from wrapping round. The length is that of the whole path, so a
    // bare ".lnk" fails while a file named ".lnk" inside a folder passes.
    if (path.size() <= 4) {
        return false;
    }
    return EqualsIgnoreCase(WStringView(path).substr(path.size() - 4), u".lnk");
}

// Reads the whole shortcut file; false with the Windows error.
bool LoadShortcutFile(CatalogFileSystem& files, const WString& path, std::vector<BYTE>& bytes, DWORD* error) {
    std::unique_ptr<CatalogFile> file = files.OpenFile(path, kFileAccess_GenericRead, kFileShare_Read);
    UINT64 size = 0;
    // Either failure leaves its reason in the thread's last error, which is copied out before the
    // file object is destroyed and could change it.
    if (!file || !file->GetSize(&size)) {
        *error = GetLastError();
        return false;
    }
    // Checked before the buffer is sized, so a huge file that merely ends in ".lnk" never costs
    // that much memory.
    if (size > kMaxShellLinkFileSize) {
        *error = ERROR_FILE_TOO_LARGE;
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    DWORD bytesRead = 0;
    if (!file->ReadAt(0, bytes.data(), static_cast<DWORD>(bytes.size()), &bytesRead)) {
        *error = GetLastError();
        return false;
    }
    // The file may have shrunk since GetSize, so the parser is given only the bytes that were
    // read.
    bytes.resize(bytesRead);
    return true;
}

}  // namespace

// The setting is consulted once, here; a later change does not affect an existing object.
WindowsShortcut::WindowsShortcut(const WString& path, CatalogFileSystem& files)
    : mPath(path), mFiles(files), mIsShortcut(IsShortcutPath(path)) {}

bool WindowsShortcut::IsShortcutPath(const WString& path) {
    return EndsWithLnk(path) && GetServerConvertsShorcutsToLinks();
}

std::vector<WString> ShortcutTargetCandidates(const ShellLink& link, const WString& shortcutPath) {
    std::vector<WString> candidates;
    if (!link.mRelativePath.empty()) {
        const WString folder = ParentFolderOf(shortcutPath);
        WString resolved;
        if (!folder.empty() && ResolveRelativePath(folder, link.mRelativePath, resolved)) {
            candidates.push_back(std::move(resolved));
        }
    }
    // With this flag set the link's own location data is ignored, and only the relative path can
    // yield a candidate.
    if ((link.mLinkFlags & kShellLink_ForceNoLinkInfo) == 0) {
        // The elements of a braced list are const, so the loop takes each by value and the move
        // below empties that copy.
        for (WString path : {ShellLinkLocalPath(link), ShellLinkNetworkPath(link)}) {
            if (!path.empty()) {
                candidates.push_back(std::move(path));
            }
        }
    }
    return candidates;
}

bool WindowsShortcut::GetTargetPath(WString& target) {
    target.clear();
    if (!mIsShortcut) {
        return false;
    }
    QVLOG(AfpVolume, Debug, "WindowsShortcut::GetTargetPath - target is a shortcut\n");

    std::vector<BYTE> bytes;
    DWORD error = ERROR_SUCCESS;
    ShellLink link;
    const char* problem = "";
    // Parsing runs only after a successful load, and error holds the code of whichever step
    // failed. problem gets its text from the parser, so it is logged only for ERROR_BAD_FORMAT.
    if (!LoadShortcutFile(mFiles, mPath, bytes, &error) ||
        (error = ParseShellLink(bytes.data(), bytes.size(), link, &problem)) != ERROR_SUCCESS) {
        QVLOG(AfpVolume, Info, "WindowsShortcut::GetTargetPath - Load failed: %d\n", HResultFromWin32(error));
        if (error == ERROR_BAD_FORMAT) {
            QVLOG(AfpVolume, Debug, "WindowsShortcut::GetTargetPath - '%s' is not a valid shortcut (%s)\n",
                  Utf16ToUtf8(mPath).c_str(), problem);
        }
        return false;
    }

    const std::vector<WString> candidates = ShortcutTargetCandidates(link, mPath);
    // Nothing to try is logged apart from candidates that were tried and do not exist, which ends
    // in "Resolve failed" below.
    if (candidates.empty()) {
        QVLOG(AfpVolume, Info, "WindowsShortcut::GetTargetPath - GetPath failed: %d\n",
              HResultFromWin32(ERROR_PATH_NOT_FOUND));
        return false;
    }
    for (const WString& candidate : candidates) {
        if (mFiles.Exists(candidate)) {
            target = candidate;
            QVLOG(AfpVolume, Debug, "WindowsShortcut::GetTargetPath - GetPath succeeded.  Shortcut path is '%s'\n",
                  Utf16ToUtf8(target).c_str());
            return true;
        }
    }
    QVLOG(AfpVolume, Info, "WindowsShortcut::GetTargetPath - Resolve failed: %d\n",
          HResultFromWin32(ERROR_FILE_NOT_FOUND));
    return false;
}
