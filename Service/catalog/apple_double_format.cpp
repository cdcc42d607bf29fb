// Parsing of the AppleDouble header and entry descriptors.
#include "Service/catalog/apple_double_format.h"

// Decodes the fixed header and the descriptor table behind it, field by field in disk order. The
// entry parser reads at the cursor, so the header has to be consumed from the reader first. Both
// parsers return false when the reader holds too few bytes.
bool ParseAppleDoubleHeader(bytes::Reader& reader, AppleDoubleHeader* header) {
    AppleDoubleHeader parsed;
    if (!reader.U32BE(&parsed.mMagic) || !reader.U32BE(&parsed.mVersion) ||
        !reader.Copy(parsed.mFiller, sizeof(parsed.mFiller)) || !reader.U16BE(&parsed.mNumEntries)) {
        return false;
    }
    *header = parsed;
    return true;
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

bool ParseAppleDoubleEntries(bytes::Reader& reader, std::size_t count, std::vector<AppleDoubleEntry>* entries) {
    if (!reader.Has(count * kAppleDoubleEntryDescriptorSize)) {
        return false;  // checked first: `count` comes from the file
    }
    // An entry count from the 16-bit header field needs at most 65535 * 12 = 786420 bytes.
    entries->resize(count);
    for (AppleDoubleEntry& entry : *entries) {
        reader.U32BE(&entry.mEntryID);
        reader.U32BE(&entry.mOffset);
        reader.U32BE(&entry.mLength);
    }
    return reader.Ok();
}

bool AppleDoubleEntryFits(const AppleDoubleEntry& entry, UINT64 fileSize) {
    // Widened before adding: in 32 bits, 0xFFFFFFF0 plus 0x20 would wrap to 0x10 and seem to fit.
    return static_cast<UINT64>(entry.mOffset) + entry.mLength <= fileSize;
}
