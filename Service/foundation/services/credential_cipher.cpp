// The four wrappers over the reconnect cipher under the credential key.
#include "Service/foundation/services/credential_cipher.h"

#include "Service/foundation/cipher/ReconnectEncryption.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex sKeyMutex;
CredentialKey sKey = DefaultStaticCredentialKey();  // guarded by sKeyMutex

}  // namespace

const CredentialKey& DefaultStaticCredentialKey() {
    static const CredentialKey sDefault = {'Q', 'v', 'N', 't', '-', 'C', 'r', 'e', 'd', 'K', 'e', 'y', '-', '0', '1', 0};
    return sDefault;
}

// Returns a copy made under the lock, so the cipher runs without holding it and a concurrent
// SetStaticCredentialKey cannot change the key halfway through a buffer.
CredentialKey GetStaticCredentialKey() {
    std::lock_guard<std::mutex> lock(sKeyMutex);
    return sKey;
}

// Affects later calls only. Blocks enciphered under the previous key are not converted and no
// longer decipher to their text once the key differs.
void SetStaticCredentialKey(const CredentialKey& key) {
    std::lock_guard<std::mutex> lock(sKeyMutex);
    sKey = key;
}

void EncryptBufferWithStaticKey(const void* source, void* destination, std::size_t length) {
    if (length != 0) {
        const CredentialKey key = GetStaticCredentialKey();
        ReconnectEncryption::Encrypt(source, destination, length, key.data(), key.size());
    }
}

void DecryptBufferWithStaticKey(const void* source, void* destination, std::size_t length) {
    if (length != 0) {
        const CredentialKey key = GetStaticCredentialKey();
        ReconnectEncryption::Decrypt(source, destination, length, key.data(), key.size());
    }
}

std::size_t EncryptStringWithStaticKey(const std::string& text, std::unique_ptr<std::uint8_t[]>* block) {
    // Releases whatever the caller's pointer held, so an empty text leaves it null rather than
    // pointing at an old block.
    block->reset();
    if (text.empty()) {
        return 0;
    }
    // Rounds up with room for at least one zero byte: 7 characters take 8 bytes, 8 characters take
    // 16.
    const std::size_t size = (text.size() + 8) / 8 * 8;
    // The trailing parentheses zero the array, which supplies both the terminator and the padding
    // after the copy.
    block->reset(new std::uint8_t[size]());
    std::memcpy(block->get(), text.data(), text.size());
    EncryptBufferWithStaticKey(block->get(), block->get(), size);
    return size;
}

void DecryptStringWithStaticKey(std::uint8_t* block, std::string* text, std::size_t blockSize) {
    text->clear();
    if (blockSize == 0) {
        return;
    }
    // Overwrites the caller's block with the plain text, so passing the same block a second time
    // would decipher it twice.
    DecryptBufferWithStaticKey(block, block, blockSize);
    const void* end = std::memchr(block, 0, blockSize);
    // Without a zero byte the whole block is the text. A text that itself contained a zero byte
    // comes back cut at that byte.
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - block) : blockSize;
    text->assign(reinterpret_cast<const char*>(block), length);
}
