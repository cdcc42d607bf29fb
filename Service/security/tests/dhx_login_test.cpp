// DHCAST128 against a client written here from the method's description
// with OpenSSL's big numbers, whose replies are also read back with the
// openssl command's CAST5-CBC, a second implementation of the cipher.
#include "Service/security/dhx_login.h"

#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

std::string Hex(const BYTE* data, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
    }
    return text;
}

// The client side of the exchange.
class DHXClient {
public:
    DHXClient() {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        BN_CTX* context = BN_CTX_new();
        BIGNUM* p = BN_bin2bn(kDHXPrime, 16, nullptr);
        BIGNUM* g = BN_new();
        BN_set_word(g, 7);
        mPrivate = BN_new();
        BN_rand_range(mPrivate, p);
        BIGNUM* ma = BN_new();
        BN_mod_exp(ma, g, mPrivate, p, context);
        BN_bn2binpad(ma, mMa, 16);
        BN_free(ma);
        BN_free(g);
        BN_free(p);
        BN_CTX_free(context);
    }
    ~DHXClient() { BN_clear_free(mPrivate); }

    const BYTE* Ma() const { return mMa; }

    // K from the server's Mb, 16 bytes left-padded.
    void Agree(const BYTE mb[16]) {
        BN_CTX* context = BN_CTX_new();
        BIGNUM* p = BN_bin2bn(kDHXPrime, 16, nullptr);
        BIGNUM* b = BN_bin2bn(mb, 16, nullptr);
        BIGNUM* k = BN_new();
        BN_mod_exp(k, b, mPrivate, p, context);
        BN_bn2binpad(k, mKey, 16);
        BN_free(k);
        BN_free(b);
        BN_free(p);
        BN_CTX_free(context);
    }
    const BYTE* Key() const { return mKey; }

    Bytes Cipher(bool encrypt, const BYTE iv[8], const Bytes& in) const {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "CAST5-CBC", nullptr);
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 8);
        int written = 0;
        int last = 0;
        EVP_CipherInit_ex2(context, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
        EVP_CIPHER_CTX_set_key_length(context, 16);
        EVP_CipherInit_ex2(context, nullptr, mKey, iv, encrypt ? 1 : 0, nullptr);
        EVP_CIPHER_CTX_set_padding(context, 0);
        EVP_CipherUpdate(context, out.data(), &written, in.data(), static_cast<int>(in.size()));
        EVP_CipherFinal_ex(context, out.data() + written, &last);
        out.resize(static_cast<std::size_t>(written + last));
        EVP_CIPHER_CTX_free(context);
        EVP_CIPHER_free(cipher);
        return out;
    }

    // The continuation block: the nonce plus `add`, then the password.
    Bytes LoginBlock(const BYTE nonce[16], unsigned add, const std::string& password) const {
        Bytes plain(nonce, nonce + 16);
        for (int i = 15; i >= 0 && add != 0; --i) {
            const unsigned sum = plain[static_cast<std::size_t>(i)] + add;
            plain[static_cast<std::size_t>(i)] = static_cast<BYTE>(sum);
            add = sum >> 8;
        }
        plain.resize(80, 0);
        std::memcpy(plain.data() + 16, password.data(), password.size());
        return Cipher(true, kDHXClientToServerIV, plain);
    }

private:
    BIGNUM* mPrivate = nullptr;
    BYTE mMa[16] = {};
    BYTE mKey[16] = {};
};

struct Exchange {
    Bytes mReply = Bytes(64, 0xEE);
    BYTE mSessionKey[16] = {};
    DHXLoginState* mState = NewDHXLoginState();
    AFPResult mResult = 0;
    BYTE mNonce[16] = {};
    ~Exchange() { FreeDHXLoginState(mState); }

    bool Begin(DHXClient& client) {
        BYTE* end = DHXLoginBegin(mReply.data(), mReply.data() + mReply.size(), client.Ma(), mState, mSessionKey,
                                  &mResult);
        if (mResult != afpAuthContinue || end != mReply.data() + 48) {
            return false;
        }
        client.Agree(mReply.data());
        const Bytes plain = client.Cipher(false, kDHXServerToClientIV, Bytes(mReply.begin() + 16, mReply.begin() + 48));
        std::memcpy(mNonce, plain.data(), 16);
        return plain.size() == 32 && Bytes(plain.begin() + 16, plain.end()) == Bytes(16, 0);
    }
};

TEST(DHXLogin, AClientThatAddsOneToTheNonceLogsInWithItsPassword) {
    DHXClient client;
    Exchange exchange;
    ASSERT_TRUE(exchange.Begin(client));
    EXPECT_EQ(exchange.mReply[48], 0xEE);  // nothing past the 48 bytes

    // The session key is the MD5 digest of the 16-byte shared key.
    BYTE expected[16];
    ComputeMD5(expected, client.Key(), 16);
    EXPECT_EQ(Bytes(exchange.mSessionKey, exchange.mSessionKey + 16), Bytes(expected, expected + 16));

    BYTE password[kDHXPasswordSize];
    ASSERT_TRUE(DHXLoginCont(exchange.mState, client.LoginBlock(exchange.mNonce, 1, "sesame, open").data(), password));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(password), 12), "sesame, open");
    EXPECT_EQ(Bytes(password + 12, password + 64), Bytes(52, 0));
}

TEST(DHXLogin, TheServersReplyDecryptsWithTheOpensslCommand) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    DHXClient client;
    Exchange exchange;
    ASSERT_TRUE(exchange.Begin(client));
    std::string plain;
    const std::string encrypted(exchange.mReply.begin() + 16, exchange.mReply.begin() + 48);
    ASSERT_EQ(RunProgram({"openssl", "enc", "-d", "-cast5-cbc", "-provider", "legacy", "-provider", "default",
                          "-nopad", "-K", Hex(client.Key(), 16), "-iv", Hex(kDHXServerToClientIV, 8)},
                         &plain, ProgramOptions().Input(encrypted)),
              0);
    ASSERT_EQ(plain.size(), 32u);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), Bytes(exchange.mNonce, exchange.mNonce + 16));
    EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), Bytes(16, 0));
}

TEST(DHXLogin, ContinuationsWithoutTheNoncePlusOneAreRefused) {
    DHXClient client;
    Exchange exchange;
    ASSERT_TRUE(exchange.Begin(client));
    BYTE password[kDHXPasswordSize] = {};
    for (unsigned add : {0u, 2u, 256u}) {
        EXPECT_FALSE(DHXLoginCont(exchange.mState, client.LoginBlock(exchange.mNonce, add, "pw").data(), password))
            << "nonce + " << add;
    }
    EXPECT_EQ(Bytes(password, password + 64), Bytes(64, 0));  // nothing handed out
    // Another key (another client's exchange) fails the same way.
    DHXClient other;
    other.Agree(exchange.mReply.data());
    EXPECT_FALSE(DHXLoginCont(exchange.mState, other.LoginBlock(exchange.mNonce, 1, "pw").data(), password));
    // The state is unchanged by the failures: the right block still passes.
    EXPECT_TRUE(DHXLoginCont(exchange.mState, client.LoginBlock(exchange.mNonce, 1, "pw").data(), password));
}

TEST(DHXLogin, ShortSharedKeysAndPublicValuesArePaddedOnBothSides) {
    // About one exchange in 256 gives each; run until both were seen.
    bool sawShortKey = false;
    bool sawShortPublic = false;
    for (int attempt = 0; attempt < 20000 && !(sawShortKey && sawShortPublic); ++attempt) {
        DHXClient client;
        Exchange exchange;
        ASSERT_TRUE(exchange.Begin(client)) << "attempt " << attempt;
        const bool shortKey = client.Key()[0] == 0;
        const bool shortPublic = exchange.mReply[0] == 0;
        if (!shortKey && !shortPublic) {
            continue;
        }
        sawShortKey |= shortKey;
        sawShortPublic |= shortPublic;
        BYTE password[kDHXPasswordSize];
        ASSERT_TRUE(DHXLoginCont(exchange.mState, client.LoginBlock(exchange.mNonce, 1, "lead zero").data(), password))
            << "short key " << shortKey << ", short public value " << shortPublic;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(password), 9), "lead zero");
    }
    EXPECT_TRUE(sawShortKey);
    EXPECT_TRUE(sawShortPublic);
}

TEST(DHXLogin, ChangePasswordGivesTheNewAndTheOldPassword) {
    DHXClient client;
    Exchange exchange;
    ASSERT_TRUE(exchange.Begin(client));
    Bytes plain(exchange.mNonce, exchange.mNonce + 16);
    for (int i = 15; i >= 0; --i) {
        if (++plain[static_cast<std::size_t>(i)] != 0) {
            break;
        }
    }
    plain.resize(144, 0);
    std::memcpy(plain.data() + 16, "new one", 7);
    std::memcpy(plain.data() + 80, "old one", 7);
    const Bytes block = client.Cipher(true, kDHXClientToServerIV, plain);
    BYTE newPassword[kDHXPasswordSize];
    BYTE oldPassword[kDHXPasswordSize];
    ASSERT_TRUE(DHXChangePasswordCont(exchange.mState, block.data(), newPassword, oldPassword));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(newPassword)), "new one");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(oldPassword)), "old one");
}

TEST(DHXLogin, AFailedFirstStepWritesNothing) {
    DHXClient client;
    Exchange exchange;
    // Too little room for the 48 bytes.
    BYTE* end = DHXLoginBegin(exchange.mReply.data(), exchange.mReply.data() + 47, client.Ma(), exchange.mState,
                              exchange.mSessionKey, &exchange.mResult);
    EXPECT_EQ(end, exchange.mReply.data());
    EXPECT_EQ(exchange.mResult, afpUserNotAuth);
    EXPECT_EQ(exchange.mReply, Bytes(64, 0xEE));
    // No state.
    end = DHXLoginBegin(exchange.mReply.data(), exchange.mReply.data() + 64, client.Ma(), nullptr,
                        exchange.mSessionKey, &exchange.mResult);
    EXPECT_EQ(end, exchange.mReply.data());
    EXPECT_EQ(exchange.mResult, afpUserNotAuth);
}

TEST(DHXLogin, RandomBuffersAndDigests) {
    // An odd length leaves the last byte alone.
    BYTE buffer[17];
    std::memset(buffer, 0xA5, sizeof(buffer));
    FillRandomBuffer(buffer, 17);
    EXPECT_EQ(buffer[16], 0xA5);
    EXPECT_NE(Bytes(buffer, buffer + 16), Bytes(16, 0xA5));
    // RFC 1321's "abc".
    BYTE digest[16];
    ComputeMD5(digest, "abc", 3);
    EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
