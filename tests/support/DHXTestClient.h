// The client side of the DHCAST128 login method, written for tests from the
// method's published description with OpenSSL's big numbers and CAST5-CBC
// (its own copy of the prime, generator and vectors, so that a wrong
// constant on the server's side shows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dsi {
class Client;
}

class DHXTestClient {
public:
    using Bytes = std::vector<std::uint8_t>;
    static const std::uint8_t kClientToServerIV[8];
    static const std::uint8_t kServerToClientIV[8];

    DHXTestClient();  // a fresh private value and Ma
    ~DHXTestClient();
    DHXTestClient(const DHXTestClient&) = delete;
    DHXTestClient& operator=(const DHXTestClient&) = delete;

    const std::uint8_t* Ma() const { return mMa; }
    // K from the server's 16-byte Mb, left-padded to 16 bytes.
    void Agree(const std::uint8_t mb[16]);
    const std::uint8_t* Key() const { return mKey; }
    // CAST-128-CBC under K, whole blocks, no padding.
    Bytes Cipher(bool encrypt, const std::uint8_t iv[8], const Bytes& in) const;
    // The server nonce from the 32 encrypted bytes of the first reply;
    // false when its signature half is not zero.
    bool ReadNonce(const std::uint8_t encrypted[32], std::uint8_t nonce[16]) const;
    // The 80-byte continuation: the nonce plus `add`, then the password.
    Bytes LoginBlock(const std::uint8_t nonce[16], unsigned add, const std::string& password) const;

private:
    void* mPrivate = nullptr;
    std::uint8_t mMa[16] = {};
    std::uint8_t mKey[16] = {};
};

// A Mac's DHCAST128 login on an open session, both steps: FPLogin with Ma,
// then FPLoginCont with the server's nonce plus one and the password. The
// AFP result of the step that ended it (kAuthContinue never: a first step
// that asks for no second is a failure); `dhx` then holds the session key.
std::int32_t LogInWithDHCAST128(dsi::Client& client, DHXTestClient& dhx, const std::string& version,
                                const std::string& user, const std::string& password);
