// The reconnect credential's reader on any clear record: the input, padded
// to whole cipher blocks, is encrypted under a fixed key and read back as a
// received credential. Nothing may be read outside the record, and every
// field read must lie within it.
#include "Service/foundation/cipher/ReconnectEncryption.h"
#include "Service/afp/login/ReconnectCredential.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const BYTE kKey[16] = {0x51, 0x56, 0x4E, 0x54, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    if (size > ReconnectCredential::sMaximumCredentialSize) {
        return 0;
    }
    std::vector<BYTE> record(data, data + size);
    record.resize(RoundUpToMultipleOf8(record.size()), 0);
    std::vector<BYTE> cipher(record.size());
    ReconnectEncryption::Encrypt(record.data(), cipher.data(), record.size(), kKey, sizeof(kKey));
    const ReconnectCredential credential(cipher.data(), cipher.size(), kKey);
    const std::size_t names = (credential.GetUserName().size() + credential.GetDomainName().size()) * 2;
    if (names > record.size() || credential.GetAuthData().size() > record.size() ||
        (credential.GetType() != ReconnectCredential::kNoEmbeddedData && credential.GetAuthData().empty())) {
        std::abort();
    }
    BYTE key[16];
    credential.ComputeSessionKey(key);
    return 0;
}
