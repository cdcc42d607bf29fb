// DHCAST128 with OpenSSL's big numbers (its DH refuses a prime this small)
// and the shared CAST-128-CBC.
#include "Service/security/dhx_login.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/cipher/cast128_cbc.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <new>

// Carries out the server's half of a two-request login. DHXLoginBegin agrees on a key K with the
// client, sends its own public value with a nonce encrypted under K, and leaves K and the nonce in
// the state. The two continuations depend on that state, so they make sense only after a
// successful DHXLoginBegin on it; both go through DecryptAndCheckNonce before any password bytes
// are handed out. Buffers that held the key, the nonce or passwords are wiped with OPENSSL_cleanse
// once they are done with.
const BYTE kDHXPrime[kDHXKeySize] = {0xBA, 0x28, 0x73, 0xDF, 0xB0, 0x60, 0x57, 0xD4,
                                     0x3F, 0x20, 0x24, 0x74, 0x4C, 0xEE, 0xE7, 0x5B};
// CBC needs one cipher block as its starting value, which is 8 bytes for CAST-128. Both
// continuations decrypt with this one, DHXLoginBegin encrypts with the other.
const BYTE kDHXClientToServerIV[8] = {'L', 'W', 'a', 'l', 'l', 'a', 'c', 'e'};
const BYTE kDHXServerToClientIV[8] = {'C', 'J', 'a', 'l', 'b', 'e', 'r', 't'};

namespace {

struct BNDeleter {
    // Zeroes the digits before releasing them, because the private value and the shared key live
    // in these numbers.
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using StBIGNUM = std::unique_ptr<BIGNUM, BNDeleter>;
struct BNContextDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// A number as exactly 16 big-endian bytes, zero bytes first; false when it
// needs more.
bool ToPadded16(const BIGNUM* n, BYTE out[kDHXKeySize]) {
    // The fixed width matters because all 16 bytes become cipher key and MD5 input: the number 5
    // must give fifteen zero bytes and then 05, or the two sides would derive different keys.
    return BN_bn2binpad(n, out, static_cast<int>(kDHXKeySize)) == static_cast<int>(kDHXKeySize);
}

// The decrypted block starts with the server nonce plus one.
bool DecryptAndCheckNonce(const DHXLoginState* state, const BYTE* block, BYTE* plain, std::size_t length) {
    if (state == nullptr || block == nullptr) {
        return false;
    }
    // The length must be a multiple of the 8-byte cipher block; the callers pass 80 and 144.
    if (!Cast128Cbc(false, state->mKey, kDHXKeySize, kDHXClientToServerIV, block, plain, length)) {
        QVLOG(DHXuam, Warn, "\tfailed to decrypt the client's block\n");
        return false;
    }
    StBIGNUM received(BN_bin2bn(plain, static_cast<int>(kDHXNonceSize), nullptr));
    if (!received) {
        QVLOG(DHXuam, Warn, "\tfailed to get bignum from decrypted buffer\n");
        return false;
    }
    StBIGNUM nonce(BN_bin2bn(state->mServerNonce, static_cast<int>(kDHXNonceSize), nullptr));
    if (!nonce) {
        QVLOG(DHXuam, Warn, "\tfailed to get bignum from dhx data\n");
        return false;
    }
    // The addition is done on the whole big-endian number, so carries run through: a nonce ending
    // in 00 FF must come back ending in 01 00.
    if (BN_add_word(nonce.get(), 1) != 1) {
        QVLOG(DHXuam, Warn, "\tfailed to generate new bignum\n");
        return false;
    }
    return BN_cmp(received.get(), nonce.get()) == 0;
}

}  // namespace

DHXLoginState* NewDHXLoginState() { return new (std::nothrow) DHXLoginState(); }

void FreeDHXLoginState(DHXLoginState* state) {
    if (state != nullptr) {
        // A plain memset just before delete could be dropped as a dead store; OPENSSL_cleanse is
        // not.
        OPENSSL_cleanse(state, sizeof(*state));
        delete state;
    }
}

BYTE* DHXLoginBegin(BYTE* reply, const BYTE* replyEnd, const BYTE ma[kDHXKeySize], DHXLoginState* state,
                    BYTE sessionKey[16], AFPResult* result) {
    *result = afpUserNotAuth;
    // The order of the tests matters: replyEnd < reply is ruled out before the cast, since a
    // negative difference would turn into a huge size and pass as enough room.
    if (reply == nullptr || replyEnd < reply || static_cast<std::size_t>(replyEnd - reply) < kDHXBeginReplySize ||
        state == nullptr || ma == nullptr) {
        QVLOG(DHXuam, Warn, "\tno room for the reply\n");
        return reply;
    }
    // A null context is not caught here but together with the private value further down, before
    // its first use.
    std::unique_ptr<BN_CTX, BNContextDeleter> context(BN_CTX_secure_new());
    StBIGNUM clientKey(BN_bin2bn(ma, static_cast<int>(kDHXKeySize), nullptr));
    if (!clientKey) {
        QVLOG(DHXuam, Warn, "\tfailed to generate client key BIGNUM\n");
        return reply;
    }
    StBIGNUM g(BN_new());
    if (!g || BN_set_word(g.get(), kDHXGenerator) != 1) {
        QVLOG(DHXuam, Warn, "\tfailed to generate g BIGNUM\n");
        return reply;
    }
    StBIGNUM p(BN_bin2bn(kDHXPrime, static_cast<int>(sizeof(kDHXPrime)), nullptr));
    if (!p) {
        QVLOG(DHXuam, Warn, "\tfailed to generate p BIGNUM\n");
        return reply;
    }
    // Ma must be a proper element of the group: 0, 1 and p - 1 would give a
    // shared key the client knows without knowing anything, and a value of
    // p or more is no value of the group at all.
    StBIGNUM highest(BN_dup(p.get()));
    // Once reduced by 1, highest is p - 1, and both comparisons exclude their bound. With p = 23
    // the accepted values would be 2 to 21.
    if (!highest || BN_sub_word(highest.get(), 1) != 1 || BN_cmp(clientKey.get(), BN_value_one()) <= 0 ||
        BN_cmp(clientKey.get(), highest.get()) >= 0) {
        QVLOG(DHXuam, Warn, "	the client's public value is out of range\n");
        return reply;
    }
    // The private value: random in [2, p - 2].
    StBIGNUM priv(BN_secure_new());
    StBIGNUM range(BN_dup(p.get()));
    // BN_priv_rand_range draws from 0 up to but not including its range, hence p - 3 and then plus
    // 2. With p = 23 the range is 20, the draw 0 to 19 and the private value 2 to 21.
    if (!context || !priv || !range || BN_sub_word(range.get(), 3) != 1 ||
        BN_priv_rand_range(priv.get(), range.get()) != 1 || BN_add_word(priv.get(), 2) != 1) {
        QVLOG(DHXuam, Warn, "\tfailed to generate DH\n");
        return reply;
    }
    StBIGNUM mb(BN_new());
    if (!mb || BN_mod_exp(mb.get(), g.get(), priv.get(), p.get(), context.get()) != 1) {
        QVLOG(DHXuam, Warn, "\tfailed to generate key\n");
        return reply;
    }
    // Rounds bits up to whole bytes: 121 bits count as 16 bytes, 129 as 17.
    if ((BN_num_bits(mb.get()) + 7) / 8 > static_cast<int>(kDHXKeySize)) {
        QVLOG(DHXuam, Warn, "\tDH generated wrong key size\n");
        return reply;
    }
    StBIGNUM shared(BN_secure_new());
    BYTE k[kDHXKeySize];
    // Raising the client's value to our private one gives the same number the client gets from
    // raising Mb to its own, so K itself is never sent.
    if (!shared || BN_mod_exp(shared.get(), clientKey.get(), priv.get(), p.get(), context.get()) != 1 ||
        !ToPadded16(shared.get(), k)) {
        QVLOG(DHXuam, Warn, "\tfailed to compute the shared key\n");
        return reply;
    }

    BYTE block[32];
    if (RAND_bytes(block, static_cast<int>(kDHXNonceSize)) != 1) {
        QVLOG(DHXuam, Warn, "\tfailed to make the server nonce\n");
        OPENSSL_cleanse(k, sizeof(k));
        return reply;
    }
    // The block is an uninitialised local array, so without this its second half would carry stray
    // stack bytes to the client.
    std::memset(block + kDHXNonceSize, 0, 16);  // the server signature
    BYTE encrypted[32];
    BYTE publicValue[kDHXKeySize];
    if (!ToPadded16(mb.get(), publicValue) || !Cast128Cbc(true, k, kDHXKeySize, kDHXServerToClientIV, block, encrypted, 32)) {
        QVLOG(DHXuam, Warn, "\tfailed to encrypt the nonce\n");
        OPENSSL_cleanse(k, sizeof(k));
        OPENSSL_cleanse(block, sizeof(block));
        return reply;
    }
    // Nothing after this point returns early, so the state, session key and reply are filled
    // together or not at all. The session key has to be derived before k is wiped.
    std::memcpy(state->mServerNonce, block, kDHXNonceSize);
    std::memcpy(state->mKey, k, kDHXKeySize);
    ComputeMD5(sessionKey, k, kDHXKeySize);
    OPENSSL_cleanse(k, sizeof(k));
    OPENSSL_cleanse(block, sizeof(block));

    std::memcpy(reply, publicValue, kDHXKeySize);
    std::memcpy(reply + kDHXKeySize, encrypted, sizeof(encrypted));
    *result = afpAuthContinue;
    return reply + kDHXBeginReplySize;
}

bool DHXLoginCont(const DHXLoginState* state, const BYTE block[kDHXLoginContSize], BYTE password[kDHXPasswordSize]) {
    BYTE plain[kDHXLoginContSize];
    const bool ok = DecryptAndCheckNonce(state, block, plain, sizeof(plain));
    if (ok) {
        // The plaintext is 16 bytes of nonce and then 64 of password; the caller's buffer is left
        // alone when the nonce does not match.
        std::memcpy(password, plain + kDHXNonceSize, kDHXPasswordSize);
    }
    OPENSSL_cleanse(plain, sizeof(plain));
    return ok;
}

bool DHXChangePasswordCont(const DHXLoginState* state, const BYTE block[kDHXChangePasswordContSize],
                           BYTE newPassword[kDHXPasswordSize], BYTE oldPassword[kDHXPasswordSize]) {
    BYTE plain[kDHXChangePasswordContSize];
    const bool ok = DecryptAndCheckNonce(state, block, plain, sizeof(plain));
    if (ok) {
        // The new password comes first, in bytes 16 to 79, and the old one follows in bytes 80 to
        // 143.
        std::memcpy(newPassword, plain + kDHXNonceSize, kDHXPasswordSize);
        std::memcpy(oldPassword, plain + kDHXNonceSize + kDHXPasswordSize, kDHXPasswordSize);
    }
    OPENSSL_cleanse(plain, sizeof(plain));
    return ok;
}

void ComputeMD5(BYTE digest[16], const void* data, std::size_t length) {
    unsigned int size = 16;
    // There is no result to return, so a digest that cannot be made, for instance where MD5 is
    // disabled, comes out as zeros and not as uninitialised bytes.
    if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1) {
        std::memset(digest, 0, 16);
    }
}

void FillRandomBuffer(void* buffer, std::size_t bufLen) {
    ASSERT_LOG(bufLen % 2 == 0);
    // A length of 7 fills 6 bytes; a length of 1 becomes 0 and the generator is not called.
    bufLen -= bufLen % 2;
    if (bufLen != 0 && RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(bufLen)) != 1) {
        // Never hand out stale bytes as random ones.
        QVLOG(DHXuam, Warn, "\tthe random generator failed\n");
        std::memset(buffer, 0, bufLen);
    }
}
