// 64-bit byte order for AFP's 64-bit fields (fork lengths and offsets, file
// sizes): host order is little-endian, network order big-endian. The two
// functions are inverses and, on a little-endian host, the same exchange.
#pragma once

#include <cstdint>

inline std::uint32_t HostToNetwork32(std::uint32_t value) {
    return ((value & 0x000000FFU) << 24) | ((value & 0x0000FF00U) << 8) | ((value & 0x00FF0000U) >> 8) |
           ((value & 0xFF000000U) >> 24);
}

// The network-order form of the high half goes to the low half of the
// result and that of the low half to the high half.
inline std::uint64_t HostToNetwork64(std::uint64_t value) {
    const std::uint32_t high = static_cast<std::uint32_t>(value >> 32);
    const std::uint32_t low = static_cast<std::uint32_t>(value);
    return (static_cast<std::uint64_t>(HostToNetwork32(low)) << 32) | HostToNetwork32(high);
}

inline std::uint64_t NetworkToHost64(std::uint64_t value) { return HostToNetwork64(value); }
