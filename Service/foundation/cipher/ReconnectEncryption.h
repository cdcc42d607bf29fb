// The reconnect cipher: CAST-128 in CBC mode with a 16-byte key and one
// fixed initialisation vector, over lengths that are multiples of 8 bytes
// (no padding inside the cipher). Protects reconnect credentials and the
// secrets the service keeps in the registry.
#pragma once

#include <cstddef>
#include <cstdint>

class ReconnectEncryption {
public:
    static constexpr std::size_t kKeyLength = 16;
    static constexpr std::size_t kBlockSize = 8;

    // Source and destination may be the same buffer. A length that is not a
    // multiple of 8 or a key length other than 16 is refused (false, with an
    // assertion line); otherwise true.
    static bool Encrypt(const void* source, void* destination, std::size_t length, const std::uint8_t* key,
                        std::size_t keyLength);
    static bool Decrypt(const void* source, void* destination, std::size_t length, const std::uint8_t* key,
                        std::size_t keyLength);

    // The fixed initialisation vector, built afresh for every call.
    static void BuildInitialisationVector(std::uint8_t iv[kBlockSize]);
};
