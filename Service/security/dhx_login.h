// The DHCAST128 login method's cryptography: a Diffie-Hellman agreement on
// a 128-bit key over the method's fixed prime, then CAST-128 in CBC mode
// under that key for the server's nonce and the client's password. The AFP
// login handlers parse the requests and build the replies around these
// steps and keep a session's DHXLoginState between its two requests.
//
// Keys and public values are always 16 bytes, left-padded with zero bytes
// when the number is shorter, on both sides of the exchange (a shared key
// with a leading zero byte works like any other). Nonces and private values
// come from OpenSSL's cryptographic generator. A state's key and nonce are
// wiped when it is freed; passwords handed out are the caller's to wipe.
//
// Also here: ComputeMD5 and FillRandomBuffer, used across the server.
#pragma once

#include "Service/foundation/services/afp_util.h"
#include "platform/win_types.h"

#include <cstddef>

constexpr std::size_t kDHXKeySize = 16;
constexpr std::size_t kDHXNonceSize = 16;
constexpr std::size_t kDHXPasswordSize = 64;
// What DHXLoginBegin writes: Mb and the encrypted nonce and signature.
constexpr std::size_t kDHXBeginReplySize = kDHXKeySize + 32;
// The encrypted blocks of the continuations.
constexpr std::size_t kDHXLoginContSize = kDHXNonceSize + kDHXPasswordSize;
constexpr std::size_t kDHXChangePasswordContSize = kDHXNonceSize + 2 * kDHXPasswordSize;

// The method's fixed values: the prime p (big-endian), the generator g, and
// the initialisation vectors of the two directions.
extern const BYTE kDHXPrime[kDHXKeySize];
constexpr BYTE kDHXGenerator = 7;
extern const BYTE kDHXClientToServerIV[8];
extern const BYTE kDHXServerToClientIV[8];

struct DHXLoginState {
    BYTE mServerNonce[kDHXNonceSize] = {};
    BYTE mKey[kDHXKeySize] = {};  // the CAST-128 key: K, left-padded
};

// A new state, or null when memory is short. Free with FreeDHXLoginState
// (null is allowed); the key and nonce are wiped first.
DHXLoginState* NewDHXLoginState();
void FreeDHXLoginState(DHXLoginState* state);

// First step. `reply` must have room for kDHXBeginReplySize bytes before
// `replyEnd`. Sets *result to afpUserNotAuth first; on success writes Mb and
// the encrypted nonce block, fills the state, writes the session key (MD5
// of the 16-byte K), sets afpAuthContinue and returns reply + 48. On any
// failure writes nothing (a WARN line in the DHXuam category) and returns
// `reply`.
BYTE* DHXLoginBegin(BYTE* reply, const BYTE* replyEnd, const BYTE ma[kDHXKeySize], DHXLoginState* state,
                    BYTE sessionKey[16], AFPResult* result);

// Continuations: decrypt the block with the state's key (the state is not
// changed) and check that it starts with the server nonce plus one; true
// then, with the password bytes written (64 each, not terminated).
bool DHXLoginCont(const DHXLoginState* state, const BYTE block[kDHXLoginContSize], BYTE password[kDHXPasswordSize]);
bool DHXChangePasswordCont(const DHXLoginState* state, const BYTE block[kDHXChangePasswordContSize],
                           BYTE newPassword[kDHXPasswordSize], BYTE oldPassword[kDHXPasswordSize]);

// The MD5 digest (RFC 1321) of the data.
void ComputeMD5(BYTE digest[16], const void* data, std::size_t length);

// Fills the buffer from the cryptographic generator. The length must be
// even: an odd length logs the assertion "bufLen % 2 == 0" and the last byte
// is left as it was.
void FillRandomBuffer(void* buffer, std::size_t length);
