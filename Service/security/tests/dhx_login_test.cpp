// DHCAST128 against the tests' own client (its own constants, OpenSSL's big
// numbers), whose replies are also read back with the
// openssl command's CAST5-CBC, a second implementation of the cipher.
#include "Service/security/dhx_login.h"

#include "tests/support/DHXTestClient.h"
#include "tests/support/RunProgram.h"
#include "tests/support/hex_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

using DHXClient = DHXTestClient;

// Holds the server's side of one login and owns its state, which the destructor frees. Don't copy
// an Exchange: both copies would free the same pointer. The reply starts out as 0xEE so that bytes
// the server did not write can be told apart.
struct Exchange {
    Bytes mReply = Bytes(64, 0xEE);
    BYTE mSessionKey[16] = {};
    DHXLoginState* mState = NewDHXLoginState();
    AFPResult mResult = 0;
    BYTE mNonce[16] = {};
    ~Exchange() { FreeDHXLoginState(mState); }

    // Runs the first server step, then plays the client on the reply: 16 bytes of public value,
    // then 32 encrypted bytes holding the nonce and 16 zeros. The later steps need the nonce this
    // leaves in mNonce, so tests call it first and assert on it.
    bool Begin(DHXClient& client) {
        BYTE* end = DHXLoginBegin(mReply.data(), mReply.data() + mReply.size(), client.Ma(), mState, mSessionKey,
                                  &mResult);
        if (mResult != afpAuthContinue || end != mReply.data() + 48) {
            return false;
        }
        // Has to come before Cipher, which works with the key agreed here.
        client.Agree(mReply.data());
        const Bytes plain =
            client.Cipher(false, DHXTestClient::kServerToClientIV, Bytes(mReply.begin() + 16, mReply.begin() + 48));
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
    // The password field is 64 bytes, so 12 characters leave 52 zeros.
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
    // CAST5 lives in OpenSSL's legacy provider, and naming one provider stops the default from
    // loading by itself, so both are named. The 32 bytes are four whole 8-byte blocks without
    // padding; without -nopad the command would take the closing zeros for bad padding and fail.
    ASSERT_EQ(RunProgram({"openssl", "enc", "-d", "-cast5-cbc", "-provider", "legacy", "-provider", "default",
                          "-nopad", "-K", Hex(client.Key(), 16), "-iv", Hex(DHXTestClient::kServerToClientIV, 8)},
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
    // 0 sends the nonce back unchanged and 2 overshoots. In a big-endian number, adding 256 leaves
    // the last byte as it was.
    for (unsigned add : {0u, 2u, 256u}) {
        EXPECT_FALSE(DHXLoginCont(exchange.mState, client.LoginBlock(exchange.mNonce, add, "pw").data(), password))
            << "nonce + " << add;
    }
    EXPECT_EQ(Bytes(password, password + 64), Bytes(64, 0));  // nothing handed out
    // Another key (another client's exchange) fails the same way.
    DHXClient other;
    // The same server value combined with this client's own secret gives a different shared key,
    // so the server decrypts the block to something other than the nonce plus one.
    other.Agree(exchange.mReply.data());
    EXPECT_FALSE(DHXLoginCont(exchange.mState, other.LoginBlock(exchange.mNonce, 1, "pw").data(), password));
    // The state is unchanged by the failures: the right block still passes.
    EXPECT_TRUE(DHXLoginCont(exchange.mState, client.LoginBlock(exchange.mNonce, 1, "pw").data(), password));
}

TEST(DHXLogin, ShortSharedKeysAndPublicValuesArePaddedOnBothSides) {
    // About one exchange in 256 gives each; run until both were seen.
    bool sawShortKey = false;
    bool sawShortPublic = false;
    // A number whose top byte is zero fits in 15 bytes and must be padded in front to 16, or every
    // later byte shifts and the two sides disagree. At one chance in 256, missing either case
    // through 20000 attempts is practically impossible; the limit only keeps a broken generator
    // from looping forever.
    for (int attempt = 0; attempt < 20000 && !(sawShortKey && sawShortPublic); ++attempt) {
        DHXClient client;
        Exchange exchange;
        ASSERT_TRUE(exchange.Begin(client)) << "attempt " << attempt;
        const bool shortKey = client.Key()[0] == 0;
        const bool shortPublic = exchange.mReply[0] == 0;
        // Ordinary exchanges stop after the first step; only the rare ones go on to the password.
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
    // Adds one to the nonce as a big-endian number: a byte that wraps to 0 carries into the one
    // before it, so an ending of 01 FF becomes 02 00. A nonce of all FF wraps to all zeros.
    for (int i = 15; i >= 0; --i) {
        if (++plain[static_cast<std::size_t>(i)] != 0) {
            break;
        }
    }
    // 16 bytes of nonce plus one, 64 of new password from offset 16 and 64 of old password from
    // offset 80. The zero fill also ends both strings, which the comparisons below read up to the
    // first zero.
    plain.resize(144, 0);
    std::memcpy(plain.data() + 16, "new one", 7);
    std::memcpy(plain.data() + 80, "old one", 7);
    const Bytes block = client.Cipher(true, DHXTestClient::kClientToServerIV, plain);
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
    // Getting the start pointer back means that no reply bytes were produced. 47 is one byte short
    // of the smallest room that works.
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
    // Random bytes could match the fill by chance, but only once in 2^128 runs.
    EXPECT_NE(Bytes(buffer, buffer + 16), Bytes(16, 0xA5));
    // RFC 1321's "abc".
    BYTE digest[16];
    ComputeMD5(digest, "abc", 3);
    EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
