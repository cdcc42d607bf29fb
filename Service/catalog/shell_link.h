// The Windows shortcut (".lnk", shell link) format, as far as the server
// reads it: the header, the target ID list (skipped), the link information
// (local base path, network share, common path suffix) and the string data
// (name, relative path, working folder, arguments, icon location). Extra
// data blocks are not read.
//
// Shortcut files come from users: every length, offset and string is
// checked against the bytes at hand, and anything that does not fit makes
// the whole file refused. Pure parsing: no I/O, no logging.
//
// Strings stored in the "system code page" are read as UTF-8, this
// system's narrow code page; the Unicode forms are preferred when present.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>

// LinkFlags.
constexpr DWORD kShellLink_HasLinkTargetIDList = 0x00000001;
constexpr DWORD kShellLink_HasLinkInfo = 0x00000002;
constexpr DWORD kShellLink_HasName = 0x00000004;
constexpr DWORD kShellLink_HasRelativePath = 0x00000008;
constexpr DWORD kShellLink_HasWorkingDir = 0x00000010;
constexpr DWORD kShellLink_HasArguments = 0x00000020;
constexpr DWORD kShellLink_HasIconLocation = 0x00000040;
constexpr DWORD kShellLink_IsUnicode = 0x00000080;
constexpr DWORD kShellLink_ForceNoLinkInfo = 0x00000100;

// LinkInfoFlags.
constexpr DWORD kLinkInfo_VolumeIDAndLocalBasePath = 0x00000001;
constexpr DWORD kLinkInfo_CommonNetworkRelativeLinkAndPathSuffix = 0x00000002;

constexpr std::size_t kShellLinkHeaderSize = 0x4C;
// Shortcuts are small; a larger file is not read as one.
constexpr std::size_t kMaxShellLinkFileSize = 1024 * 1024;

struct ShellLink {
    DWORD mLinkFlags = 0;
    DWORD mFileAttributes = 0;
    DWORD mLinkInfoFlags = 0;  // 0 without link information
    WString mLocalBasePath;     // "C:\Folder"
    WString mCommonPathSuffix;  // appended to the base path or share
    WString mNetName;           // "\\server\share"
    WString mDeviceName;        // "Z:"
    WString mName;
    WString mRelativePath;      // "..\Folder\file.txt", from the shortcut's folder
    WString mWorkingDir;
    WString mArguments;
    WString mIconLocation;
};

// Parses a whole shortcut file. ERROR_SUCCESS, or ERROR_BAD_FORMAT with
// *problem (when given) naming the part that did not fit.
DWORD ParseShellLink(const BYTE* data, std::size_t size, ShellLink& link, const char** problem = nullptr);

// The target's local path (base path + suffix), or empty.
WString ShellLinkLocalPath(const ShellLink& link);
// The target's network path (share + "\" + suffix), or empty.
WString ShellLinkNetworkPath(const ShellLink& link);
