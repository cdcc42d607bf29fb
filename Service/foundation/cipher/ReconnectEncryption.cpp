// The reconnect cipher over the shared CAST-128-CBC, with its fixed
// initialisation vector.
#include "Service/foundation/cipher/ReconnectEncryption.h"

#include "Common/debug_out.h"
#include "Service/foundation/cipher/cast128_cbc.h"

namespace {

// Encrypt and Decrypt both go through Run and differ only in the direction flag it passes on to
// Cast128Cbc. The assertions report a bad length or key size, and the test after them refuses the
// call before the destination is touched. Each accepted call builds its own vector on the stack,
// so no chaining state carries over from one call to the next.
bool Run(bool encrypt, const void* source, void* destination, std::size_t length, const std::uint8_t* key,
         std::size_t keyLength) {
    ASSERT_LOG((length % 8) == 0);
    ASSERT_LOG(keyLength == ReconnectEncryption::kKeyLength);
    if (length % 8 != 0 || keyLength != ReconnectEncryption::kKeyLength) {
        return false;
    }
    std::uint8_t iv[ReconnectEncryption::kBlockSize];
    ReconnectEncryption::BuildInitialisationVector(iv);
    return Cast128Cbc(encrypt, key, keyLength, iv, source, destination, length);
}

}  // namespace

void ReconnectEncryption::BuildInitialisationVector(std::uint8_t iv[kBlockSize]) {
    // In CBC the vector affects only the first block on deciphering: with other bytes here,
    // existing ciphertext would give 8 wrong leading bytes.
    static constexpr std::uint8_t kVector[kBlockSize] = {'Q', 'v', 'R', 'e', 'c', 'o', 'n', '1'};
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        iv[i] = kVector[i];
    }
}

bool ReconnectEncryption::Encrypt(const void* source, void* destination, std::size_t length, const std::uint8_t* key,
                                  std::size_t keyLength) {
    return Run(true, source, destination, length, key, keyLength);
}

bool ReconnectEncryption::Decrypt(const void* source, void* destination, std::size_t length, const std::uint8_t* key,
                                  std::size_t keyLength) {
    return Run(false, source, destination, length, key, keyLength);
}
