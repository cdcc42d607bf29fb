// Parsing of the AppleDouble header and entry descriptors.
#include "Service/catalog/apple_double_format.h"

#include <cstring>

namespace {
DWORD BigEndian32(const BYTE* p) {
    return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) | (static_cast<DWORD>(p[2]) << 8) | p[3];
}
}  // namespace

AppleDoubleHeader ParseAppleDoubleHeader(const BYTE* bytes) {
    AppleDoubleHeader header;
    header.mMagic = BigEndian32(bytes);
    header.mVersion = BigEndian32(bytes + 4);
    std::memcpy(header.mFiller, bytes + 8, sizeof(header.mFiller));
    header.mNumEntries = static_cast<WORD>((bytes[24] << 8) | bytes[25]);
    return header;
}

AppleDoubleStatus CheckAppleDoubleHeader(const AppleDoubleHeader& header) {
    if (header.mMagic != kAppleDoubleMagic) {
        return eAppleDoubleStatus_WrongMagic;
    }
    if (header.mVersion != kAppleDoubleVersion) {
        return eAppleDoubleStatus_WrongVersion;
    }
    return eAppleDoubleStatus_OK;
}

std::vector<AppleDoubleEntry> ParseAppleDoubleEntries(const BYTE* bytes, std::size_t count) {
    std::vector<AppleDoubleEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        const BYTE* descriptor = bytes + i * kAppleDoubleEntryDescriptorSize;
        entries[i].mEntryID = BigEndian32(descriptor);
        entries[i].mOffset = BigEndian32(descriptor + 4);
        entries[i].mLength = BigEndian32(descriptor + 8);
    }
    return entries;
}

bool AppleDoubleEntryFits(const AppleDoubleEntry& entry, UINT64 fileSize) {
    return static_cast<UINT64>(entry.mOffset) + entry.mLength <= fileSize;
}
