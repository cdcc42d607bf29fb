// CAST-128-CBC through OpenSSL. OpenSSL 3 keeps CAST in its legacy
// provider, which is loaded once, next to the default provider.
#include "Service/afp/cipher/ReconnectEncryption.h"

#include "Common/debug_out.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

namespace {

// Lets unique_ptr release OpenSSL's objects with their own free functions, on every return path.
struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The CAST5-CBC implementation, fetched once; the providers stay loaded
// for the life of the process.
struct Cast5Provider {
    // Members are initialised in the order declared, so both providers are loaded before the fetch
    // below looks for the cipher. The default one is named because loading a provider explicitly
    // stops OpenSSL from loading it by itself.
    OSSL_PROVIDER* mLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* mDefault = OSSL_PROVIDER_load(nullptr, "default");
    std::unique_ptr<EVP_CIPHER, CipherDeleter> mCipher{EVP_CIPHER_fetch(nullptr, "CAST5-CBC", nullptr)};
};

const EVP_CIPHER* Cast5Cbc() {
    // Initialised on first use, and by one thread only if several arrive together. A failed fetch
    // leaves a null cipher that is not tried again, and Run then returns false.
    static const Cast5Provider sProvider;
    return sProvider.mCipher.get();
}

bool Run(bool encrypt, const void* source, void* destination, std::size_t length, const std::uint8_t* key,
         std::size_t keyLength) {
    ASSERT_LOG((length % 8) == 0);
    ASSERT_LOG(keyLength == ReconnectEncryption::kKeyLength);
    // With padding off, the cipher takes whole 8-byte blocks only: 24 bytes pass, 20 are refused.
    if (length % 8 != 0 || keyLength != ReconnectEncryption::kKeyLength) {
        return false;
    }
    // Empty input succeeds without touching the cipher, even if it could not be fetched.
    if (length == 0) {
        return true;
    }
    const EVP_CIPHER* cipher = Cast5Cbc();
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !context) {
        return false;
    }
    std::uint8_t iv[ReconnectEncryption::kBlockSize];
    ReconnectEncryption::BuildInitialisationVector(iv);
    // The order matters: the cipher is set without a key, then the key length, and only then the
    // key, which is read at that length.
    if (EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(keyLength)) != 1 ||
        EVP_CipherInit_ex2(context.get(), nullptr, key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        return false;
    }
    int written = 0;
    if (EVP_CipherUpdate(context.get(), static_cast<unsigned char*>(destination), &written,
                         static_cast<const unsigned char*>(source), static_cast<int>(length)) != 1) {
        return false;
    }
    int finalWritten = 0;
    // Without padding the output is as long as the input, so 24 bytes in must give 24 out; another
    // total counts as failure.
    return EVP_CipherFinal_ex(context.get(), static_cast<unsigned char*>(destination) + written, &finalWritten) == 1 &&
           static_cast<std::size_t>(written + finalWritten) == length;
}

}  // namespace

// Encrypt and Decrypt both start from this vector on each call, so calls don't chain. A different
// vector on one side would garble the first block.
void ReconnectEncryption::BuildInitialisationVector(std::uint8_t iv[kBlockSize]) {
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
