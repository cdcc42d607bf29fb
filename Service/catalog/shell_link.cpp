// Bounds-checked parsing of Windows shortcut files.
#include "Service/catalog/shell_link.h"

#include "platform/win_errors.h"

#include <cstring>

namespace {

constexpr BYTE kShellLinkClassID[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr DWORD kLinkInfoHeaderSizeWithoutUnicode = 0x1C;
constexpr DWORD kLinkInfoHeaderSizeWithUnicode = 0x24;
constexpr DWORD kNetworkLinkMinimumSize = 0x14;
constexpr DWORD kNetworkLinkUnicodeSize = 0x1C;
constexpr DWORD kNetworkLink_ValidDevice = 0x1;

// A window on the file's bytes; every read is checked against it.
class Span {
public:
    Span(const BYTE* data, std::size_t size) : mData(data), mSize(size) {}

    std::size_t Size() const { return mSize; }
    bool Has(std::size_t offset, std::size_t count) const { return offset <= mSize && count <= mSize - offset; }

    bool U16(std::size_t offset, WORD& value) const {
        if (!Has(offset, 2)) {
            return false;
        }
        value = static_cast<WORD>(mData[offset] | (mData[offset + 1] << 8));
        return true;
    }
    bool U32(std::size_t offset, DWORD& value) const {
        if (!Has(offset, 4)) {
            return false;
        }
        value = static_cast<DWORD>(mData[offset]) | (static_cast<DWORD>(mData[offset + 1]) << 8) |
                (static_cast<DWORD>(mData[offset + 2]) << 16) | (static_cast<DWORD>(mData[offset + 3]) << 24);
        return true;
    }
    Span Sub(std::size_t offset, std::size_t count) const { return Span(mData + offset, count); }
    const BYTE* At(std::size_t offset) const { return mData + offset; }

    // A NUL-terminated narrow string starting at `offset`, ending inside.
    bool NarrowString(std::size_t offset, WString& out) const {
        if (offset >= mSize) {
            return false;
        }
        const void* nul = std::memchr(mData + offset, 0, mSize - offset);
        if (nul == nullptr) {
            return false;
        }
        out = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(mData + offset),
                                           static_cast<const BYTE*>(nul) - (mData + offset)));
        return true;
    }

    // A NUL-terminated UTF-16LE string starting at `offset`, ending inside.
    bool WideString(std::size_t offset, WString& out) const {
        out.clear();
        for (std::size_t at = offset;; at += 2) {
            WORD unit = 0;
            if (!U16(at, unit)) {
                return false;
            }
            if (unit == 0) {
                return true;
            }
            out.push_back(static_cast<char16_t>(unit));
        }
    }

    // `count` characters (UTF-16LE or narrow) at `offset`.
    bool CountedString(std::size_t offset, std::size_t count, bool unicode, WString& out) const {
        const std::size_t bytes = unicode ? count * 2 : count;
        if (!Has(offset, bytes)) {
            return false;
        }
        if (unicode) {
            out.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = static_cast<char16_t>(mData[offset + 2 * i] | (mData[offset + 2 * i + 1] << 8));
            }
        } else {
            out = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(mData + offset), count));
        }
        return true;
    }

private:
    const BYTE* mData;
    std::size_t mSize;
};

DWORD Refuse(const char** problem, const char* what) {
    if (problem != nullptr) {
        *problem = what;
    }
    return ERROR_BAD_FORMAT;
}

// The network share part of the link information.
DWORD ParseNetworkLink(const Span& linkInfo, DWORD offset, ShellLink& link, const char** problem) {
    DWORD size = 0;
    if (!linkInfo.U32(offset, size) || size < kNetworkLinkMinimumSize || !linkInfo.Has(offset, size)) {
        return Refuse(problem, "network link size");
    }
    const Span network = linkInfo.Sub(offset, size);
    DWORD flags = 0;
    DWORD netNameOffset = 0;
    DWORD deviceNameOffset = 0;
    network.U32(4, flags);
    network.U32(8, netNameOffset);
    network.U32(12, deviceNameOffset);
    DWORD netNameOffsetUnicode = 0;
    DWORD deviceNameOffsetUnicode = 0;
    if (netNameOffset > kNetworkLinkMinimumSize) {
        if (size < kNetworkLinkUnicodeSize) {
            return Refuse(problem, "network link Unicode offsets");
        }
        network.U32(20, netNameOffsetUnicode);
        network.U32(24, deviceNameOffsetUnicode);
    }
    if (netNameOffsetUnicode != 0 ? !network.WideString(netNameOffsetUnicode, link.mNetName)
                                  : !network.NarrowString(netNameOffset, link.mNetName)) {
        return Refuse(problem, "network name");
    }
    if ((flags & kNetworkLink_ValidDevice) != 0) {
        if (deviceNameOffsetUnicode != 0 ? !network.WideString(deviceNameOffsetUnicode, link.mDeviceName)
                                         : !network.NarrowString(deviceNameOffset, link.mDeviceName)) {
            return Refuse(problem, "device name");
        }
    }
    return ERROR_SUCCESS;
}

DWORD ParseLinkInfo(const Span& file, std::size_t& at, ShellLink& link, const char** problem) {
    DWORD size = 0;
    DWORD headerSize = 0;
    if (!file.U32(at, size) || !file.Has(at, size) || !file.U32(at + 4, headerSize)) {
        return Refuse(problem, "link information size");
    }
    if ((headerSize != kLinkInfoHeaderSizeWithoutUnicode && headerSize < kLinkInfoHeaderSizeWithUnicode) ||
        headerSize > size) {
        return Refuse(problem, "link information header size");
    }
    const Span info = file.Sub(at, size);
    DWORD localBasePathOffset = 0;
    DWORD networkLinkOffset = 0;
    DWORD suffixOffset = 0;
    info.U32(8, link.mLinkInfoFlags);
    info.U32(16, localBasePathOffset);
    info.U32(20, networkLinkOffset);
    info.U32(24, suffixOffset);
    DWORD localBasePathOffsetUnicode = 0;
    DWORD suffixOffsetUnicode = 0;
    if (headerSize >= kLinkInfoHeaderSizeWithUnicode) {
        info.U32(28, localBasePathOffsetUnicode);
        info.U32(32, suffixOffsetUnicode);
    }
    if ((link.mLinkInfoFlags & kLinkInfo_VolumeIDAndLocalBasePath) != 0) {
        if (localBasePathOffsetUnicode != 0 ? !info.WideString(localBasePathOffsetUnicode, link.mLocalBasePath)
                                            : !info.NarrowString(localBasePathOffset, link.mLocalBasePath)) {
            return Refuse(problem, "local base path");
        }
    }
    if ((link.mLinkInfoFlags & kLinkInfo_CommonNetworkRelativeLinkAndPathSuffix) != 0) {
        const DWORD status = ParseNetworkLink(info, networkLinkOffset, link, problem);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    if (suffixOffsetUnicode != 0 ? !info.WideString(suffixOffsetUnicode, link.mCommonPathSuffix)
                                 : !info.NarrowString(suffixOffset, link.mCommonPathSuffix)) {
        return Refuse(problem, "common path suffix");
    }
    at += size;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ParseShellLink(const BYTE* data, std::size_t size, ShellLink& link, const char** problem) {
    link = ShellLink{};
    const Span file(data, size);
    DWORD headerSize = 0;
    if (!file.U32(0, headerSize) || headerSize != kShellLinkHeaderSize || !file.Has(0, kShellLinkHeaderSize)) {
        return Refuse(problem, "header size");
    }
    if (std::memcmp(file.At(4), kShellLinkClassID, sizeof(kShellLinkClassID)) != 0) {
        return Refuse(problem, "class ID");
    }
    file.U32(20, link.mLinkFlags);
    file.U32(24, link.mFileAttributes);
    std::size_t at = kShellLinkHeaderSize;

    if ((link.mLinkFlags & kShellLink_HasLinkTargetIDList) != 0) {
        WORD idListSize = 0;
        if (!file.U16(at, idListSize) || !file.Has(at + 2, idListSize)) {
            return Refuse(problem, "target ID list size");
        }
        at += 2 + idListSize;
    }
    if ((link.mLinkFlags & kShellLink_HasLinkInfo) != 0) {
        const DWORD status = ParseLinkInfo(file, at, link, problem);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    const bool unicode = (link.mLinkFlags & kShellLink_IsUnicode) != 0;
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
        if (!file.U16(at, count) || !file.CountedString(at + 2, count, unicode, *string.mField)) {
            return Refuse(problem, string.mName);
        }
        at += 2 + (unicode ? 2 * static_cast<std::size_t>(count) : count);
    }
    return ERROR_SUCCESS;
}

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
    const bool hasSeparator = link.mNetName.back() == u'\\';
    return link.mNetName + (hasSeparator ? u"" : u"\\") + link.mCommonPathSuffix;
}
