// CAST-128-CBC over OpenSSL's legacy provider (see cast128_cbc.h).
#include "Service/foundation/cipher/cast128_cbc.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

namespace {

// Runs whole blocks through OpenSSL's CAST5-CBC, using one cipher object shared by the process and
// a fresh context for each call. The first call with data loads the providers and fetches the
// cipher; later calls reuse that result, even if it was null. The deleters release the context on
// every return path.
struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The CAST5-CBC implementation, fetched once; the providers stay loaded
// (and referenced) for the life of the process.
struct Cast5Provider {
    // Members initialise in declaration order, so both providers are loaded before the fetch below
    // looks for the cipher. The default provider is named because loading another one explicitly
    // stops OpenSSL from loading it by itself.
    OSSL_PROVIDER* mLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* mDefault = OSSL_PROVIDER_load(nullptr, "default");
    std::unique_ptr<EVP_CIPHER, CipherDeleter> mCipher{EVP_CIPHER_fetch(nullptr, "CAST5-CBC", nullptr)};
};

const EVP_CIPHER* Cast5Cbc() {
    static const Cast5Provider sProvider;
    return sProvider.mCipher.get();
}

}  // namespace

bool Cast128Cbc(bool encrypt, const std::uint8_t* key, std::size_t keyLength,
                const std::uint8_t iv[kCast128BlockSize], const void* in, void* out, std::size_t length) {
    if (length % kCast128BlockSize != 0) {
        return false;
    }
    // Empty input succeeds before the cipher or the key length is looked at.
    if (length == 0) {
        return true;
    }
    const EVP_CIPHER* cipher = Cast5Cbc();
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !context) {
        return false;
    }
    auto* destination = static_cast<unsigned char*>(out);
    int written = 0;
    int last = 0;
    // The first init selects the cipher without a key, so that the key length can be set before
    // the second init reads the key. Padding must be off: otherwise enciphering 16 bytes would
    // write 24. With it off, 16 bytes give written = 16 and last = 0.
    return EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(keyLength)) == 1 &&
           EVP_CipherInit_ex2(context.get(), nullptr, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
           EVP_CipherUpdate(context.get(), destination, &written, static_cast<const unsigned char*>(in),
                            static_cast<int>(length)) == 1 &&
           EVP_CipherFinal_ex(context.get(), destination + written, &last) == 1 &&
           static_cast<std::size_t>(written + last) == length;
}
