// Bytes as hexadecimal text, for tests that hand bytes to outside programs
// (openssl's -K and -iv, setfattr's 0x values) or show them in a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Two lower-case digits a byte, nothing between them.
inline std::string Hex(const void* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[at[i] >> 4];
        text += kDigits[at[i] & 15];
    }
    return text;
}
inline std::string Hex(const std::string& bytes) { return Hex(bytes.data(), bytes.size()); }
inline std::string Hex(const std::vector<std::uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }
