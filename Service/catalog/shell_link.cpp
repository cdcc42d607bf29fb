// Bounds-checked parsing of Windows shortcut files.
#include "Service/catalog/shell_link.h"

#include "Common/byte_reader.h"
#include "platform/win_errors.h"

#include <cstring>

namespace {

// Parses a shortcut from a byte buffer in file order, carrying one position forward: the fixed
// header, then the ID list, the link information and the strings, each present only if its link
// flag is set. ParseShellLink moves the position past the ID list and strings, while ParseLinkInfo
// moves it past its own block and hands the network part to ParseNetworkLink. Nested parts are
// read through a window cut to their declared size, with offsets counted from that window's start.
// The first part that does not fit ends the parse through Refuse. The two path functions then join
// the parsed pieces.
constexpr BYTE kShellLinkClassID[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// The sizes tell which offsets exist: 0x1C ends right after the suffix offset at 24, while 0x24
// also covers the Unicode offsets at 28 and 32.
constexpr DWORD kLinkInfoHeaderSizeWithoutUnicode = 0x1C;
constexpr DWORD kLinkInfoHeaderSizeWithUnicode = 0x24;
// 0x14 covers the five fixed fields; 0x1C adds the two Unicode offsets at 20 and 24.
constexpr DWORD kNetworkLinkMinimumSize = 0x14;
constexpr DWORD kNetworkLinkUnicodeSize = 0x1C;
constexpr DWORD kNetworkLink_ValidDevice = 0x1;

// Reads at offsets of a window of the file; each is checked by the reader.
bool U16At(const bytes::Reader& window, std::size_t offset, WORD& value) {
    bytes::Reader at = window.From(offset);
    return at.U16LE(&value);
}

bool U32At(const bytes::Reader& window, std::size_t offset, DWORD& value) {
    bytes::Reader at = window.From(offset);
    return at.U32LE(&value);
}

// A NUL-terminated narrow string starting at `offset`, ending inside.
bool NarrowStringAt(const bytes::Reader& window, std::size_t offset, WString& out) {
    bytes::Reader at = window.From(offset);
    std::string_view text;
    if (!at.CString(&text)) {
        return false;
    }
    out = Utf8ToUtf16(text);
    return true;
}

// A NUL-terminated UTF-16LE string starting at `offset`, ending inside.
bool WideStringAt(const bytes::Reader& window, std::size_t offset, WString& out) {
    bytes::Reader at = window.From(offset);
    return at.UTF16LEString(&out);
}

// `count` characters (UTF-16LE or narrow) at `offset`.
bool CountedStringAt(const bytes::Reader& window, std::size_t offset, std::size_t count, bool unicode, WString& out) {
    bytes::Reader at = window.From(offset);
    if (unicode) {
        return at.UTF16LE(count, &out);
    }
    // Here `count` is a number of bytes, so a name with multi-byte UTF-8 characters gives fewer
    // UTF-16 units than `count`.
    const BYTE* text = nullptr;
    if (!at.Bytes(count, &text)) {
        return false;
    }
    out = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(text), count));
    return true;
}

// Keeps only the pointer, so `what` must outlive the call; the callers pass string literals or
// names from the table of literals. Always returns the error, which lets a caller refuse in one
// statement.
DWORD Refuse(const char** problem, const char* what) {
    if (problem != nullptr) {
        *problem = what;
    }
    return ERROR_BAD_FORMAT;
}

// The network share part of the link information.
DWORD ParseNetworkLink(const bytes::Reader& linkInfo, DWORD offset, ShellLink& link, const char** problem) {
    DWORD size = 0;
    if (!U32At(linkInfo, offset, size) || size < kNetworkLinkMinimumSize || !linkInfo.Window(offset, size).Ok()) {
        return Refuse(problem, "network link size");
    }
    // Cutting a window of exactly `size` bytes keeps a name from running on into the link
    // information that follows.
    const bytes::Reader network = linkInfo.Window(offset, size);
    DWORD flags = 0;
    DWORD netNameOffset = 0;
    DWORD deviceNameOffset = 0;
    // The results need no check: these reads end at byte 16 and the size is already known to be at
    // least 0x14 (20).
    U32At(network, 4, flags);
    U32At(network, 8, netNameOffset);
    U32At(network, 12, deviceNameOffset);
    DWORD netNameOffsetUnicode = 0;
    DWORD deviceNameOffsetUnicode = 0;
    // No field tells directly whether the Unicode offsets are there. A name starting beyond byte
    // 20 leaves room for them, so the size must then reach 28; a name at exactly 20 means the
    // narrow form only.
    if (netNameOffset > kNetworkLinkMinimumSize) {
        if (size < kNetworkLinkUnicodeSize) {
            return Refuse(problem, "network link Unicode offsets");
        }
        U32At(network, 20, netNameOffsetUnicode);
        U32At(network, 24, deviceNameOffsetUnicode);
    }
    // An offset of 0 stands for "no Unicode form", both when it was read as 0 and when it was
    // never read.
    if (netNameOffsetUnicode != 0 ? !WideStringAt(network, netNameOffsetUnicode, link.mNetName)
                                  : !NarrowStringAt(network, netNameOffset, link.mNetName)) {
        return Refuse(problem, "network name");
    }
    if ((flags & kNetworkLink_ValidDevice) != 0) {
        if (deviceNameOffsetUnicode != 0 ? !WideStringAt(network, deviceNameOffsetUnicode, link.mDeviceName)
                                         : !NarrowStringAt(network, deviceNameOffset, link.mDeviceName)) {
            return Refuse(problem, "device name");
        }
    }
    return ERROR_SUCCESS;
}

// `at` is the start of the block on entry and moves only on success, by the declared size, so
// bytes in the block that nothing here reads are skipped too.
DWORD ParseLinkInfo(const bytes::Reader& file, std::size_t& at, ShellLink& link, const char** problem) {
    DWORD size = 0;
    DWORD headerSize = 0;
    if (!U32At(file, at, size) || !file.Window(at, size).Ok() || !U32At(file, at + 4, headerSize)) {
        return Refuse(problem, "link information size");
    }
    // Accepts 0x1C or anything from 0x24 up; 0x20, for instance, would hold only one of the two
    // Unicode offsets and is refused. Requiring the header to fit in `size` is what lets the field
    // reads below go unchecked: 24 + 4 = 28 = 0x1C, and 32 + 4 = 36 = 0x24.
    if ((headerSize != kLinkInfoHeaderSizeWithoutUnicode && headerSize < kLinkInfoHeaderSizeWithUnicode) ||
        headerSize > size) {
        return Refuse(problem, "link information header size");
    }
    const bytes::Reader info = file.Window(at, size);
    DWORD localBasePathOffset = 0;
    DWORD networkLinkOffset = 0;
    DWORD suffixOffset = 0;
    U32At(info, 8, link.mLinkInfoFlags);
    U32At(info, 16, localBasePathOffset);
    U32At(info, 20, networkLinkOffset);
    U32At(info, 24, suffixOffset);
    DWORD localBasePathOffsetUnicode = 0;
    DWORD suffixOffsetUnicode = 0;
    if (headerSize >= kLinkInfoHeaderSizeWithUnicode) {
        U32At(info, 28, localBasePathOffsetUnicode);
        U32At(info, 32, suffixOffsetUnicode);
    }
    if ((link.mLinkInfoFlags & kLinkInfo_VolumeIDAndLocalBasePath) != 0) {
        if (localBasePathOffsetUnicode != 0 ? !WideStringAt(info, localBasePathOffsetUnicode, link.mLocalBasePath)
                                            : !NarrowStringAt(info, localBasePathOffset, link.mLocalBasePath)) {
            return Refuse(problem, "local base path");
        }
    }
    // The network part's offset counts from the start of the link information, hence `info` and
    // not `file`.
    if ((link.mLinkInfoFlags & kLinkInfo_CommonNetworkRelativeLinkAndPathSuffix) != 0) {
        const DWORD status = ParseNetworkLink(info, networkLinkOffset, link, problem);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    // The suffix is read whatever the two flags say, and one with no terminator inside the block
    // refuses the file.
    if (suffixOffsetUnicode != 0 ? !WideStringAt(info, suffixOffsetUnicode, link.mCommonPathSuffix)
                                 : !NarrowStringAt(info, suffixOffset, link.mCommonPathSuffix)) {
        return Refuse(problem, "common path suffix");
    }
    at += size;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ParseShellLink(const BYTE* data, std::size_t size, ShellLink& link, const char** problem) {
    // Clears what an earlier parse left. After a refusal the fields read so far stay filled, so
    // `link` is meaningful only with ERROR_SUCCESS.
    link = ShellLink{};
    const bytes::Reader file(data, size);
    DWORD headerSize = 0;
    // The Has check must come before the memcmp and the flag reads below, which touch the header
    // without checks of their own.
    if (!U32At(file, 0, headerSize) || headerSize != kShellLinkHeaderSize || !file.Has(kShellLinkHeaderSize)) {
        return Refuse(problem, "header size");
    }
    if (std::memcmp(file.Cursor() + 4, kShellLinkClassID, sizeof(kShellLinkClassID)) != 0) {
        return Refuse(problem, "class ID");
    }
    U32At(file, 20, link.mLinkFlags);
    U32At(file, 24, link.mFileAttributes);
    std::size_t at = kShellLinkHeaderSize;

    if ((link.mLinkFlags & kShellLink_HasLinkTargetIDList) != 0) {
        WORD idListSize = 0;
        if (!U16At(file, at, idListSize) || !file.Window(at + 2, idListSize).Ok()) {
            return Refuse(problem, "target ID list size");
        }
        // The stored size leaves out its own two bytes: a list of 20 bytes moves the position by
        // 22.
        at += 2 + idListSize;
    }
    if ((link.mLinkFlags & kShellLink_HasLinkInfo) != 0) {
        const DWORD status = ParseLinkInfo(file, at, link, problem);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    const bool unicode = (link.mLinkFlags & kShellLink_IsUnicode) != 0;
    // The order of the rows is the order in the file. The strings carry no offsets, so each is
    // found only by stepping over the ones before it, and reordering rows would put texts into the
    // wrong fields.
    const struct {
        DWORD mFlag;
        WString* mField;
        const char* mName;
    } strings[] = {
        {kShellLink_HasName, &link.mName, "name"},
        {kShellLink_HasRelativePath, &link.mRelativePath, "relative path"},
        {kShellLink_HasWorkingDir, &link.mWorkingDir, "working folder"},
        {kShellLink_HasArguments, &link.mArguments, "arguments"},
        {kShellLink_HasIconLocation, &link.mIconLocation, "icon location"},
    };
    for (const auto& string : strings) {
        if ((link.mLinkFlags & string.mFlag) == 0) {
            continue;
        }
        WORD count = 0;
        if (!U16At(file, at, count) || !CountedStringAt(file, at + 2, count, unicode, *string.mField)) {
            return Refuse(problem, string.mName);
        }
        // The count is in characters: 5 characters take 2 + 10 = 12 bytes as Unicode and 2 + 5 = 7
        // as narrow text.
        at += 2 + (unicode ? 2 * static_cast<std::size_t>(count) : count);
    }
    return ERROR_SUCCESS;
}

// The flag test also covers a shortcut without link information, whose flags stay 0. No separator
// is added: "C:\" and "a.txt" give "C:\a.txt", so the base path must bring its own.
WString ShellLinkLocalPath(const ShellLink& link) {
    if ((link.mLinkInfoFlags & kLinkInfo_VolumeIDAndLocalBasePath) == 0 || link.mLocalBasePath.empty()) {
        return {};
    }
    return link.mLocalBasePath + link.mCommonPathSuffix;
}

WString ShellLinkNetworkPath(const ShellLink& link) {
    if ((link.mLinkInfoFlags & kLinkInfo_CommonNetworkRelativeLinkAndPathSuffix) == 0 || link.mNetName.empty()) {
        return {};
    }
    if (link.mCommonPathSuffix.empty()) {
        return link.mNetName;
    }
    // Unlike the local path, a separator is put in when the share lacks one: "\\server\share" and
    // "a.txt" give "\\server\share\a.txt". back() relies on the empty name having been turned away
    // above.
    const bool hasSeparator = link.mNetName.back() == u'\\';
    return link.mNetName + (hasSeparator ? u"" : u"\\") + link.mCommonPathSuffix;
}
