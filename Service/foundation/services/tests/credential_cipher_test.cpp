// The stored-credential cipher, checked against OpenSSL's own command line.
#include "Service/foundation/cipher/ReconnectEncryption.h"
#include "Service/foundation/services/credential_cipher.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"
#include "tests/support/hex_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Enciphers `plain` with the openssl command (CAST5-CBC, no padding).
std::string OpensslCast5(const TempRoot& root, const std::string& plain, const CredentialKey& key) {
    // CAST5 works on 8-byte blocks, so the vector has 8 bytes. It comes from ReconnectEncryption
    // so that openssl starts its chain from the same value.
    std::uint8_t iv[8];
    ReconnectEncryption::BuildInitialisationVector(iv);
    WriteFileText(root / "plain.bin", plain);
    std::string output;
    // CAST5 belongs to OpenSSL's legacy provider. Once a provider is named, the default one is no
    // longer loaded by itself, so both are listed. With -nopad the input must already be a whole
    // number of blocks.
    const int status = RunProgram(
        {"openssl", "enc", "-cast5-cbc", "-nopad", "-provider", "legacy", "-provider", "default", "-K",
         Hex(key.data(), key.size()), "-iv", Hex(iv, 8), "-in", root / "plain.bin", "-out", root / "cipher.bin"},
        &output, ProgramOptions().Errors(eErrorOutput_IntoOutput));
    // The error text is returned in place of the ciphertext, so the caller's comparison fails and
    // prints the reason.
    if (status != 0) {
        return "openssl failed: " + output;
    }
    return ReadFileText(root / "cipher.bin");
}

TEST(CredentialCipher, MatchesOpensslForSevenAndEightCharacters) {
    TempRoot root;
    for (const std::string text : {"secret7", "secret08"}) {
        std::unique_ptr<std::uint8_t[]> block;
        const std::size_t size = EncryptStringWithStaticKey(text, &block);
        // Room for a terminating zero is included before rounding up to whole blocks: 7 + 1 fills
        // 8 bytes, while 8 + 1 = 9 needs 16.
        ASSERT_EQ(size, text.size() == 7 ? 8u : 16u);
        std::string padded = text;
        // Zeros fill the rest of the last block, giving openssl the same input as the code under
        // test.
        padded.resize(size, '\0');
        const std::string expected = OpensslCast5(root, padded, DefaultStaticCredentialKey());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block.get()), size), expected) << text;

        std::string back;
        DecryptStringWithStaticKey(block.get(), &back, size);
        EXPECT_EQ(back, text);
    }
}

TEST(CredentialCipher, EmptyStringsAndZeroSizes) {
    // The pointer starts out non-null, so the check below proves that an empty text resets it.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[1]{42});
    EXPECT_EQ(EncryptStringWithStaticKey("", &block), 0u);
    EXPECT_EQ(block.get(), nullptr);
    std::uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string text = "old";
    // Size 0 still clears the output text, but no byte of the block may change.
    DecryptStringWithStaticKey(untouched, &text, 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(untouched[0], 1);
    EncryptBufferWithStaticKey(untouched, untouched, 0);
    EXPECT_EQ(untouched[7], 8);
}

// Equal input under one key gives equal output because the chain always starts from the same
// vector. The 15 characters and their NUL fill exactly two blocks.
TEST(CredentialCipher, FixedVectorGivesTheSameBytesAndAReplacedKeyDiffers) {
    std::uint8_t a[16] = "same plaintext!";
    std::uint8_t b[16] = "same plaintext!";
    EncryptBufferWithStaticKey(a, a, 16);
    EncryptBufferWithStaticKey(b, b, 16);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);

    CredentialKey other = DefaultStaticCredentialKey();
    other[0] ^= 0x55;
    // The key is shared state that later calls use. It is put back before the comparison, so that
    // other tests in the same process find the default again.
    SetStaticCredentialKey(other);
    std::uint8_t c[16] = "same plaintext!";
    EncryptBufferWithStaticKey(c, c, 16);
    SetStaticCredentialKey(DefaultStaticCredentialKey());
    EXPECT_NE(std::memcmp(a, c, 16), 0);
}

// All eight bytes are text, so the end can only come from the size passed in; a search for a zero
// byte would read beyond the array.
TEST(CredentialCipher, DecipheredTextNeverRunsPastTheBlock) {
    std::uint8_t block[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // no zero byte
    EncryptBufferWithStaticKey(block, block, 8);
    std::string text;
    DecryptStringWithStaticKey(block, &text, 8);
    EXPECT_EQ(text, "abcdefgh");
}

// Each refusal breaks one rule: 7 is not a multiple of the 8-byte block, and a 15-byte key is too
// short. Encrypting a buffer onto itself is allowed, as the accepted call shows.
TEST(ReconnectCipher, RefusesLengthsThatAreNotWholeBlocks) {
    std::uint8_t buffer[16] = {};
    const CredentialKey& key = DefaultStaticCredentialKey();
    EXPECT_FALSE(ReconnectEncryption::Encrypt(buffer, buffer, 7, key.data(), 16));
    EXPECT_FALSE(ReconnectEncryption::Encrypt(buffer, buffer, 8, key.data(), 15));
    EXPECT_TRUE(ReconnectEncryption::Encrypt(buffer, buffer, 16, key.data(), 16));
}

}  // namespace
