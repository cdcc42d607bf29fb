// The descriptor codec: known-answer bytes, descriptors made by an
// independent implementation (Samba's Python bindings, from SDDL) decoded
// and re-encoded byte for byte, and malformed input refused.
#include "platform/security_descriptor.h"
#include "platform/win_errors.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the digits in pairs. The bound is i + 1 < size() so that an empty text gives no bytes and
// an odd last digit is dropped. std::stoi throws when a pair holds no hex number, so a bad digit
// there ends the test as a failure.
std::vector<BYTE> FromHex(const std::string& hex) {
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// O:BA G:SY D:(A;;0x1ff;;;WD)(D;OICI;0x46;;;AN), as Windows lays it out
// apart from the order of the parts (owner, group, SACL, DACL).
const char* const kKnownDescriptor =
    "010004801400000024000000000000003000000001020000000000052000000020020000010100000000000512000000"
    "040030000200000000001400ff0100000101000000000001000000000103140046000000010100000000000507000000";

TEST(SecurityDescriptorCodec, KnownBytesDecodeToTheirPartsAndBack) {
    // The 96 bytes are a 20-byte header, the owner SID at 20 (0x14), the group SID at 36 (0x24)
    // and the DACL at 48 (0x30), whose 8-byte header is followed by two 20-byte ACEs at 56 and 76.
    // The SACL offset is zero, which means no SACL.
    const std::vector<BYTE> bytes = FromHex(kKnownDescriptor);
    SecurityDescriptor sd;
    ASSERT_EQ(DecodeSecurityDescriptor(bytes, &sd), ERROR_SUCCESS);
    EXPECT_EQ(sd.mControl, SE_SELF_RELATIVE | SE_DACL_PRESENT);
    EXPECT_EQ(ConvertSidToStringSidA(*sd.mOwner), "S-1-5-32-544");
    EXPECT_EQ(ConvertSidToStringSidA(*sd.mGroup), "S-1-5-18");
    EXPECT_FALSE(sd.mSacl);
    ASSERT_TRUE(sd.mDacl);
    EXPECT_EQ(sd.mDacl->mRevision, ACL_REVISION_DS);
    // Fatal on a mismatch, because the next checks index both ACEs.
    ASSERT_EQ(sd.mDacl->mAces.size(), 2u);
    EXPECT_EQ(sd.mDacl->mAces[0], MakeAce(ACCESS_ALLOWED_ACE_TYPE, 0, 0x1FF, MakeSid(1, {0})));
    EXPECT_EQ(sd.mDacl->mAces[1], MakeAce(ACCESS_DENIED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 0x46,
                                          MakeSid(5, {7})));
    EXPECT_EQ(EncodeSecurityDescriptor(sd), bytes);
}

// In Windows a null DACL grants everyone full access and an empty one grants nobody any, so a
// codec that merged the two would turn one into its opposite. The third state has no DACL at all.
TEST(SecurityDescriptorCodec, NullEmptyAndAbsentDaclsStayApart) {
    SecurityDescriptor nullDacl;
    nullDacl.mOwner = MakeSid(1, {0});
    nullDacl.SetDacl(std::nullopt);
    SecurityDescriptor emptyDacl = nullDacl;
    emptyDacl.SetDacl(Acl{});
    SecurityDescriptor noDacl;
    noDacl.mOwner = MakeSid(1, {0});
    for (const SecurityDescriptor* sd : {&nullDacl, &emptyDacl, &noDacl}) {
        SecurityDescriptor back;
        // A failed encoding shows up here too: no bytes come back, and decoding zero bytes is an
        // error.
        ASSERT_EQ(DecodeSecurityDescriptor(EncodeSecurityDescriptor(*sd), &back), ERROR_SUCCESS);
        EXPECT_EQ(back, *sd);
    }
    EXPECT_TRUE(nullDacl.HasNullDacl());
    EXPECT_FALSE(emptyDacl.HasNullDacl());
}

TEST(SecurityDescriptorCodec, MalformedBytesAreRefusedWithTheirError) {
    const std::vector<BYTE> good = FromHex(kKnownDescriptor);
    struct Case {
        const char* mWhat;
        std::size_t mAt;
        BYTE mValue;
        DWORD mError;
    };
    // Each case changes one byte of the known descriptor, so the offsets follow its layout: 37 is
    // the group SID's sub-authority count (36 + 1), 50 the low byte of the ACL size, 58 the low
    // byte of the first ACE's size. With 0x0C there, the ACE has 12 bytes, 8 of them header and
    // mask, leaving 4 for a SID that needs 12.
    const Case cases[] = {
        {"revision 2", 0, 2, ERROR_INVALID_SECURITY_DESCR},
        {"not self-relative", 3, 0x00, ERROR_INVALID_SECURITY_DESCR},
        {"owner offset past the end", 4, 0xF0, ERROR_INVALID_SECURITY_DESCR},
        {"owner offset inside the header", 4, 0x04, ERROR_INVALID_SECURITY_DESCR},
        {"owner SID revision", 20, 2, ERROR_INVALID_SID},
        {"group SID with 16 sub-authorities", 37, 16, ERROR_INVALID_SID},
        {"ACL revision 9", 48, 9, ERROR_INVALID_ACL},
        {"ACL size past the end", 50, 0xFF, ERROR_INVALID_ACL},
        {"ACL with more ACEs than it holds", 52, 3, ERROR_INVALID_ACL},
        {"ACE size below its header", 58, 3, ERROR_INVALID_ACL},
        {"ACE size past its ACL", 58, 0x40, ERROR_INVALID_ACL},
        {"ACE SID past its ACE", 58, 0x0C, ERROR_INVALID_ACL},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that no earlier change can cause the error being checked.
        std::vector<BYTE> bytes = good;
        bytes[c.mAt] = c.mValue;
        SecurityDescriptor sd;
        EXPECT_EQ(DecodeSecurityDescriptor(bytes, &sd), c.mError) << c.mWhat;
    }
    // Every truncation is refused, none read past the end (ASan watches).
    for (std::size_t length = 0; length < good.size(); ++length) {
        // The DACL ends on the descriptor's last byte, so losing even one byte cuts into a part
        // that is in use.
        std::vector<BYTE> cut(good.begin(), good.begin() + static_cast<long>(length));
        SecurityDescriptor sd;
        EXPECT_NE(DecodeSecurityDescriptor(cut, &sd), ERROR_SUCCESS) << length;
    }
}

TEST(SecurityDescriptorCodec, OversizedAclsAreNotEncoded) {
    SecurityDescriptor sd;
    Acl acl;
    for (int i = 0; i < 3000; ++i) {
        // Each ACE takes 36 bytes: 8 for header and mask, 28 for a SID with five sub-authorities.
        // 3000 of them make 108000 bytes, while the ACL's 16-bit size field ends at 65535.
        acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, MakeSid(5, {21, 1, 2, 3, 1000})));
    }
    sd.SetDacl(acl);
    // The encoder has no error code to return; an empty result is its refusal.
    EXPECT_TRUE(EncodeSecurityDescriptor(sd).empty());
}

TEST(SecurityDescriptorCodec, SambaDescriptorsRoundTripByteForByte) {
    const std::string python = "/usr/bin/python3";
    std::string probe;
    if (RunProgram({python, "-c", "import samba.dcerpc.security"}, &probe) != 0) {
        GTEST_SKIP() << "python3-samba is not installed";
    }
    // The list covers a SACL, protected and inherited flags, an empty DACL, an owner alone and an
    // object ACE with its GUID. Aliases such as DU are relative to a domain, so the script
    // supplies a fixed one.
    const std::vector<std::string> sddls = {
        "O:BAG:SYD:(A;;FA;;;WD)(D;OICI;0x46;;;AN)",
        "O:BAG:SYD:PAI(D;;0x46;;;WD)(A;OICIIONP;GA;;;CO)(A;ID;0x1200a9;;;S-1-5-21-1-2-3-1001)S:(AU;SA;FA;;;WD)",
        "O:S-1-5-21-1-2-3-2001G:S-1-5-21-1-2-3-2003D:",
        "O:BA",
        "G:DUD:(OA;;CR;ab721a53-1e2f-11d0-9819-00aa0040529b;;WD)(A;;RPWP;;;AU)",
        "D:AI(A;OICI;GRGX;;;BU)(A;CIIO;GW;;;S-1-5-21-1-2-3-1001)(A;;0x1f01ff;;;SY)",
    };
    std::vector<std::string> arguments = {
        python, "-c",
        "import sys\n"
        "from samba.dcerpc import security\n"
        "from samba.ndr import ndr_pack\n"
        "domain = security.dom_sid('S-1-5-21-1-2-3')\n"
        "for sddl in sys.argv[1:]:\n"
        "    print(ndr_pack(security.descriptor.from_sddl(sddl, domain)).hex())\n"};
    // The SDDL texts follow the script as its arguments, and it prints one hex line for each in
    // the same order. That order is what lets index pair a line with its source text below.
    arguments.insert(arguments.end(), sddls.begin(), sddls.end());
    std::string output;
    ASSERT_EQ(RunProgram(arguments, &output), 0) << output;
    std::size_t index = 0;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        // A last line without a newline gives npos; substr has then taken the rest of the output,
        // and start moves to the end to stop the loop.
        start = end == std::string::npos ? output.size() : end + 1;
        ASSERT_LT(index, sddls.size());
        const std::vector<BYTE> bytes = FromHex(line);
        SecurityDescriptor sd;
        ASSERT_EQ(DecodeSecurityDescriptor(bytes, &sd), ERROR_SUCCESS) << sddls[index];
        EXPECT_EQ(EncodeSecurityDescriptor(sd), bytes) << sddls[index];
        ++index;
    }
    // Too few lines would end the loop without any failure, so the count is checked as well.
    EXPECT_EQ(index, sddls.size());
}

}  // namespace
