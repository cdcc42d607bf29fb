// Stored-credential cipher: the secrets the service keeps in the registry
// (the directory-services account, the reconnect server keys) and the copies
// it hands to the administration program are enciphered with the reconnect
// cipher under the service's credential key.
//
// The key is a setting of the service's security key; until the settings
// are read, and when none is set, the installation default applies.
// Enciphered strings are the narrow text, a zero byte and zero padding to a
// multiple of 8 bytes: (length + 8) / 8 * 8 bytes. The caller keeps the
// block size with the block; no header or check value is added.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using CredentialKey = std::array<std::uint8_t, 16>;

// The installation default: 15 printable characters and a NUL.
const CredentialKey& DefaultStaticCredentialKey();
// The key in force, and its replacement when the security key names one.
CredentialKey GetStaticCredentialKey();
void SetStaticCredentialKey(const CredentialKey& key);

// Length 0 does nothing; other lengths must be multiples of 8.
void EncryptBufferWithStaticKey(const void* source, void* destination, std::size_t length);
void DecryptBufferWithStaticKey(const void* source, void* destination, std::size_t length);

// An empty string gives 0 and a null block; otherwise the block and its size.
std::size_t EncryptStringWithStaticKey(const std::string& text, std::unique_ptr<std::uint8_t[]>* block);
// Size 0 gives an empty string without touching the block; otherwise the
// block is deciphered in place and the text up to its first zero byte (never
// past the block) is returned.
void DecryptStringWithStaticKey(std::uint8_t* block, std::string* text, std::size_t blockSize);
