// The DHCAST128 client of the tests.
#include "tests/support/DHXTestClient.h"

#include "tests/support/DSIClient.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>

namespace {
// CAST5-CBC's provider, loaded once and kept referenced.
struct Providers {
    // OpenSSL 3 keeps CAST5 in the legacy provider. Loading a provider explicitly stops the
    // default one from loading by itself, so both are loaded here.
    OSSL_PROVIDER* mLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* mDefault = OSSL_PROVIDER_load(nullptr, "default");
};
const Providers& LoadProviders() {
    static const Providers sProviders;
    return sProviders;
}
const std::uint8_t kPrime[16] = {0xBA, 0x28, 0x73, 0xDF, 0xB0, 0x60, 0x57, 0xD4,
                                 0x3F, 0x20, 0x24, 0x74, 0x4C, 0xEE, 0xE7, 0x5B};
}

const std::uint8_t DHXTestClient::kClientToServerIV[8] = {'L', 'W', 'a', 'l', 'l', 'a', 'c', 'e'};
const std::uint8_t DHXTestClient::kServerToClientIV[8] = {'C', 'J', 'a', 'l', 'b', 'e', 'r', 't'};

DHXTestClient::DHXTestClient() {
    (void)LoadProviders();
    BN_CTX* context = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(kPrime, 16, nullptr);
    BIGNUM* g = BN_new();
    BN_set_word(g, 7);
    BIGNUM* a = BN_new();
    // The private value lies in 0 to p - 1, and the public one is Ma = 7^a mod p.
    BN_rand_range(a, p);
    BIGNUM* ma = BN_new();
    BN_mod_exp(ma, g, a, p, context);
    // Left padding keeps a value with leading zero bytes at the full 16 bytes that the request
    // carries.
    BN_bn2binpad(ma, mMa, 16);
    // Not freed here: Agree needs it as the exponent, and the destructor releases it.
    mPrivate = a;
    BN_free(ma);
    BN_free(g);
    BN_free(p);
    BN_CTX_free(context);
}

DHXTestClient::~DHXTestClient() { BN_clear_free(static_cast<BIGNUM*>(mPrivate)); }

void DHXTestClient::Agree(const std::uint8_t mb[16]) {
    BN_CTX* context = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(kPrime, 16, nullptr);
    BIGNUM* b = BN_bin2bn(mb, 16, nullptr);
    BIGNUM* k = BN_new();
    // Mb is g^b mod p on the server's side, so Mb^a here equals Ma^b there, and both ends hold the
    // same K.
    BN_mod_exp(k, b, static_cast<BIGNUM*>(mPrivate), p, context);
    BN_bn2binpad(k, mKey, 16);
    BN_free(k);
    BN_free(b);
    BN_free(p);
    BN_CTX_free(context);
}

DHXTestClient::Bytes DHXTestClient::Cipher(bool encrypt, const std::uint8_t iv[8], const Bytes& in) const {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "CAST5-CBC", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // One spare 8-byte block for the cipher calls to write into; the resize below cuts the result
    // to what was written.
    Bytes out(in.size() + 8);
    int written = 0;
    int last = 0;
    // This first call only selects the cipher. CAST5 takes keys of several lengths, so the length
    // is set before the second call hands over key and IV.
    EVP_CipherInit_ex2(context, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_key_length(context, 16);
    EVP_CipherInit_ex2(context, nullptr, mKey, iv, encrypt ? 1 : 0, nullptr);
    // Without padding the input must be a multiple of 8 bytes, and the output is as long as the
    // input: 32 bytes in, 32 out.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_CipherUpdate(context, out.data(), &written, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(context, out.data() + written, &last);
    out.resize(static_cast<std::size_t>(written + last));
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    return out;
}

bool DHXTestClient::ReadNonce(const std::uint8_t encrypted[32], std::uint8_t nonce[16]) const {
    const Bytes plain = Cipher(false, kServerToClientIV, Bytes(encrypted, encrypted + 32));
    if (plain.size() != 32) {
        return false;
    }
    // Copied before the check below, so the caller's nonce is filled in even when the signature
    // half makes the result false.
    std::memcpy(nonce, plain.data(), 16);
    return Bytes(plain.begin() + 16, plain.end()) == Bytes(16, 0);
}

DHXTestClient::Bytes DHXTestClient::LoginBlock(const std::uint8_t nonce[16], unsigned add,
                                               const std::string& password) const {
    // Sized once: growing a 16-byte vector to 80 trips a false array-bounds
    // warning in GCC 12 at -O3.
    Bytes plain(80, 0);
    std::copy(nonce, nonce + 16, plain.begin());
    // Adds to a big-endian number, carrying from the last byte upward. A nonce ending in 01 FF
    // plus 1 sums to 0x100 in the last byte, stores 00, carries 1 and ends in 02 00.
    for (int i = 15; i >= 0 && add != 0; --i) {
        const unsigned sum = plain[static_cast<std::size_t>(i)] + add;
        plain[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum);
        add = sum >> 8;
    }
    // Bytes past the 64th are dropped and a shorter password leaves zeros behind it; 16 + 64 gives
    // 80, ten whole cipher blocks.
    std::memcpy(plain.data() + 16, password.data(), std::min<std::size_t>(password.size(), 64));
    return Cipher(true, kClientToServerIV, plain);
}

std::int32_t LogInWithDHCAST128(dsi::Client& client, DHXTestClient& dhx, const std::string& version,
                                const std::string& user, const std::string& password) {
    constexpr std::int32_t kAuthContinue = -5001;
    constexpr std::int32_t kParmErr = -5019;
    const std::optional<dsi::Packet> step =
        client.Command(dsi::LoginRequest(version, "DHCAST128", user, DHXTestClient::Bytes(dhx.Ma(), dhx.Ma() + 16)));
    if (!step.has_value()) {
        return dsi::kNoReply;
    }
    // The ID, Mb, then the encrypted nonce and its signature.
    if (step->mErrorCode != kAuthContinue || step->mPayload.size() != 50) {
        return step->mErrorCode != kAuthContinue ? step->mErrorCode : kParmErr;
    }
    // Must come before ReadNonce and LoginBlock, which both use the key it sets. The offsets 2 and
    // 18 rest on the 50-byte check: 2 for the ID, 16 for Mb, 32 encrypted.
    dhx.Agree(step->mPayload.data() + 2);
    std::uint8_t nonce[16];
    if (!dhx.ReadNonce(step->mPayload.data() + 18, nonce)) {
        return kParmErr;
    }
    const std::optional<dsi::Packet> done = client.Command(dsi::LoginCont(dhx.LoginBlock(nonce, 1, password)));
    return done.has_value() ? done->mErrorCode : dsi::kNoReply;
}
