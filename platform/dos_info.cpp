// Byte format of the DOS information record (see dos_info.h).
#include "platform/dos_info.h"

#include <cstring>

namespace dosinfo {

namespace {

// Turns a DosInfo into its 32-byte record and back, working only on bytes in memory. Encode starts
// from a zeroed buffer and stores a value only when its presence flag is set; Decode reads the
// same offsets back, so the two must change together. Both mask the attributes with
// kStoredAttributes, and the shifts in the helpers give the same layout on any host byte order.
constexpr char kMagic[3] = {'Q', 'D', 'I'};
constexpr BYTE kVersion = 1;
constexpr ULONG kFlagAttributes = 0x1;
constexpr ULONG kFlagCreationTime = 0x2;
constexpr ULONG kFlagParentHint = 0x4;

void Put32(std::string* out, std::size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) {
        (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

void Put64(std::string* out, std::size_t at, UINT64 v) {
    for (int i = 0; i < 8; ++i) {
        (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

ULONG Get32(std::string_view in, std::size_t at) {
    ULONG v = 0;
    for (int i = 0; i < 4; ++i) {
        // The step through unsigned char keeps a byte such as 0x80 from being sign-extended over
        // the higher bits.
        v |= static_cast<ULONG>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    }
    return v;
}

UINT64 Get64(std::string_view in, std::size_t at) {
    UINT64 v = 0;
    for (int i = 0; i < 8; ++i) {
        v |= static_cast<UINT64>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    }
    return v;
}

}  // namespace

std::string Encode(const DosInfo& info) {
    // Bytes 12 to 15 are not written below, so they stay zero.
    std::string out(kRecordSize, '\0');
    std::memcpy(out.data(), kMagic, 3);
    out[3] = static_cast<char>(kVersion);
    ULONG flags = 0;
    if (info.mHasAttributes) flags |= kFlagAttributes;
    if (info.mHasCreationTime) flags |= kFlagCreationTime;
    if (info.mHasParentHint) flags |= kFlagParentHint;
    Put32(&out, 4, flags);
    Put32(&out, 8, info.mHasAttributes ? (info.mAttributes & kStoredAttributes) : 0);
    Put64(&out, 16, info.mHasCreationTime ? info.mCreationTime : 0);
    Put64(&out, 24, info.mHasParentHint ? info.mParentIndex : 0);
    return out;
}

bool Decode(std::string_view bytes, DosInfo* info) {
    *info = DosInfo{};
    // The size is compared first, which keeps memcmp and bytes[3] inside the buffer.
    if (bytes.size() != kRecordSize || std::memcmp(bytes.data(), kMagic, 3) != 0 ||
        static_cast<BYTE>(bytes[3]) != kVersion) {
        return false;
    }
    const ULONG flags = Get32(bytes, 4);
    info->mHasAttributes = (flags & kFlagAttributes) != 0;
    // A value without its flag reads as 0 whatever its bytes hold: flags of 0x5 yield attributes
    // and parent hint, but no creation time.
    info->mAttributes = info->mHasAttributes ? (Get32(bytes, 8) & kStoredAttributes) : 0;
    info->mHasCreationTime = (flags & kFlagCreationTime) != 0;
    info->mCreationTime = info->mHasCreationTime ? Get64(bytes, 16) : 0;
    info->mHasParentHint = (flags & kFlagParentHint) != 0;
    info->mParentIndex = info->mHasParentHint ? Get64(bytes, 24) : 0;
    return true;
}

}  // namespace dosinfo
