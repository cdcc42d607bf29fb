// Generates Windows shortcut files with the parts the server reads, for
// tests and the fuzz corpus.
#pragma once

#include "Service/catalog/shell_link.h"

#include <optional>
#include <string>

// Builds a shortcut file in memory from the fields a test sets. Build derives the flags from the
// fields that are filled, then writes the header, the ID list, the link information from LinkInfo
// and the strings in the order the format demands, noting where the last two begin. LinkInfo
// gathers its body first, because the header in front of it needs the offsets and the total size.
struct ShellLinkRecipe {
    bool mUnicodeStrings = true;
    // Joined to the derived flags with "or", so it can add bits, even ones that do not fit the
    // content, but cannot clear any.
    DWORD mExtraFlags = 0;
    // Written as it is, after a 16-bit size. An empty string differs from no value: it still sets
    // the flag and writes a size of 0.
    std::optional<std::string> mIDList;
    // Link information: present when a local base path or a share is set.
    std::string mLocalBasePath;     // narrow form
    bool mUnicodeLinkInfo = true;   // also write the Unicode forms
    std::string mCommonPathSuffix;
    std::string mNetName;
    // Used only together with mNetName; alone it produces no link information.
    std::string mDeviceName;
    std::optional<WString> mName;
    std::optional<WString> mRelativePath;
    std::optional<WString> mWorkingDir;

    struct Built {
        std::string mBytes;
        std::size_t mLinkInfoAt = 0;  // 0 when there is none
        // With no strings set, this is where the terminal block starts.
        std::size_t mStringsAt = 0;
    };

    Built Build() const {
        Built built;
        std::string& out = built.mBytes;
        const bool hasLinkInfo = !mLocalBasePath.empty() || !mNetName.empty();
        DWORD flags = mExtraFlags;
        if (mIDList) flags |= kShellLink_HasLinkTargetIDList;
        if (hasLinkInfo) flags |= kShellLink_HasLinkInfo;
        if (mName) flags |= kShellLink_HasName;
        if (mRelativePath) flags |= kShellLink_HasRelativePath;
        if (mWorkingDir) flags |= kShellLink_HasWorkingDir;
        if (mUnicodeStrings) flags |= kShellLink_IsUnicode;

        // 0x4C is 76, the length of everything up to the ID list: 4 + 16 + 4 + 4 + 24 + 4 + 4 + 4
        // + 12.
        Put32(out, 0x4C);
        out += std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
        Put32(out, flags);
        Put32(out, 0x20);                  // archive
        out += std::string(24, '\0');      // times
        Put32(out, 1234);                  // file size
        Put32(out, 0);                     // icon index
        Put32(out, 1);                     // show normal
        out += std::string(12, '\0');      // hot key and reserved
        if (mIDList) {
            // The size field has 16 bits, so the list must stay within 65535 bytes.
            Put16(out, static_cast<WORD>(mIDList->size()));
            out += *mIDList;
        }
        if (hasLinkInfo) {
            built.mLinkInfoAt = out.size();
            out += LinkInfo();
        }
        built.mStringsAt = out.size();
        // The strings carry no tags; a reader tells them apart by the flags and this fixed order.
        for (const auto* field : {&mName, &mRelativePath, &mWorkingDir}) {
            if (*field) {
                const WString& text = **field;
                if (mUnicodeStrings) {
                    // Counts UTF-16 units, not bytes, and no NUL follows: "ab" becomes 02 00 61 00
                    // 62 00. The narrow form counts bytes.
                    Put16(out, static_cast<WORD>(text.size()));
                    PutWide(out, text, false);
                } else {
                    const std::string narrow = Utf16ToUtf8(text);
                    Put16(out, static_cast<WORD>(narrow.size()));
                    out += narrow;
                }
            }
        }
        Put32(out, 0);  // terminal extra data block
        return built;
    }

    std::string LinkInfo() const {
        // Seven fields take 0x1C bytes; the two Unicode offsets add 8. A reader knows from this
        // size whether they are there.
        const DWORD headerSize = mUnicodeLinkInfo ? 0x24 : 0x1C;
        std::string volumeID;
        // 0x11 is 17: four 32-bit fields and, at 0x10, the NUL of an empty label.
        Put32(volumeID, 0x11);
        Put32(volumeID, 3);  // fixed drive
        Put32(volumeID, 0x12345678);
        Put32(volumeID, 0x10);
        volumeID.push_back('\0');

        std::string network;
        if (!mNetName.empty()) {
            // Five 32-bit fields come before the names, hence 0x14. A share name of 7 characters
            // puts the device name at 20 + 7 + 1 = 28.
            const DWORD netNameOffset = 0x14;
            const DWORD deviceOffset = mDeviceName.empty() ? 0 : static_cast<DWORD>(netNameOffset + mNetName.size() + 1);
            std::string names = mNetName + '\0';
            if (!mDeviceName.empty()) {
                names += mDeviceName + '\0';
            }
            Put32(network, static_cast<DWORD>(0x14 + names.size()));
            Put32(network, mDeviceName.empty() ? 0 : 1);
            Put32(network, netNameOffset);
            Put32(network, deviceOffset);
            Put32(network, 0x00020000);
            network += names;
        }

        DWORD linkInfoFlags = 0;
        std::string body;
        DWORD volumeIDOffset = 0, localOffset = 0, networkOffset = 0, suffixOffset = 0;
        DWORD localOffsetW = 0, suffixOffsetW = 0;
        // Offsets count from the start of the link information, so each is taken just before its
        // part is added. With the Unicode header the volume ID starts at 36 and the local path at
        // 36 + 17 = 53.
        auto here = [&] { return static_cast<DWORD>(headerSize + body.size()); };
        if (!mLocalBasePath.empty()) {
            linkInfoFlags |= kLinkInfo_VolumeIDAndLocalBasePath;
            volumeIDOffset = here();
            body += volumeID;
            localOffset = here();
            body += mLocalBasePath + '\0';
        }
        if (!network.empty()) {
            linkInfoFlags |= kLinkInfo_CommonNetworkRelativeLinkAndPathSuffix;
            networkOffset = here();
            body += network;
        }
        suffixOffset = here();
        // Written even when empty, as a single NUL, so the suffix offset always points at a
        // string.
        body += mCommonPathSuffix + '\0';
        if (mUnicodeLinkInfo) {
            if (!mLocalBasePath.empty()) {
                localOffsetW = here();
                PutWide(body, Utf8ToUtf16(mLocalBasePath), true);
            }
            suffixOffsetW = here();
            PutWide(body, Utf8ToUtf16(mCommonPathSuffix), true);
        }
        std::string info;
        Put32(info, headerSize + static_cast<DWORD>(body.size()));
        Put32(info, headerSize);
        Put32(info, linkInfoFlags);
        Put32(info, volumeIDOffset);
        Put32(info, localOffset);
        Put32(info, networkOffset);
        Put32(info, suffixOffset);
        if (mUnicodeLinkInfo) {
            Put32(info, localOffsetW);
            Put32(info, suffixOffsetW);
        }
        return info + body;
    }

    static void Put16(std::string& out, WORD v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    }
    // Lowest byte first: 0x4C becomes 4C 00 00 00.
    static void Put32(std::string& out, DWORD v) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<char>(v >> shift));
        }
    }
    // Strings in the link information end with a NUL; those after it carry a count instead and
    // pass false.
    static void PutWide(std::string& out, const WString& text, bool terminate) {
        for (char16_t c : text) {
            Put16(out, c);
        }
        if (terminate) {
            Put16(out, 0);
        }
    }
};
