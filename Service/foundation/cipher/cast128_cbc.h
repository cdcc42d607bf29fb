// CAST-128 (CAST5) in CBC mode through OpenSSL, over whole 8-byte blocks
// with no padding: the block cipher of the reconnect credentials and of
// the DHCAST128 login. OpenSSL 3 keeps CAST5 in its legacy provider, which
// is loaded once, beside the default one, for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t kCast128BlockSize = 8;

// Enciphers (or deciphers) `length` bytes from `in` to `out` (which may be
// the same buffer) with a key of `keyLength` bytes and the given
// initialisation vector. False on any failure, and for a length that is
// not a whole number of blocks.
bool Cast128Cbc(bool encrypt, const std::uint8_t* key, std::size_t keyLength,
                const std::uint8_t iv[kCast128BlockSize], const void* in, void* out, std::size_t length);
