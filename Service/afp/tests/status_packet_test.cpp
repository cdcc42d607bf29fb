// The server status packet as a client reads it over DSIGetStatus and
// FPGetSrvrInfo: every field, the flags as the settings make them, the
// version and login-method lists, the pad after the server name, the
// directory names of the host's security authority, and the size guard.
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/security_services.h"
#include "platform/domain_info.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

namespace {

using dsi::Packet;
using dsi::ServerStatus;

class StatusPacketTest : public AFPServerFixture {
protected:
    ServerStatus ReadStatus() {
        std::unique_ptr<dsi::Client> client = Connect();
        std::optional<Packet> reply = client->GetStatus();
        EXPECT_TRUE(reply.has_value());
        ServerStatus status;
        if (!reply) {
            return status;
        }
        EXPECT_EQ(reply->mErrorCode, 0);
        std::string why;
        EXPECT_TRUE(dsi::ParseServerStatus(reply->mPayload, &status, &why)) << why;
        mLastBlock = reply->mPayload;
        // DSIGetStatus ends the connection after its reply.
        EXPECT_TRUE(client->WaitForClose(kTestDeadline));
        return status;
    }
    std::vector<std::uint8_t> mLastBlock;
};

TEST_F(StatusPacketTest, DSIGetStatusCarriesEveryField) {
    mFacts.mServerName = u"Caf\u00e9 Server";  // é: one byte in Mac Roman, two in UTF-8
    StartServer();
    const ServerStatus status = ReadStatus();

    // Flags: copy file, password change, no saving of passwords, server
    // messages, signature, TCP/IP, notifications, reconnect, directory
    // services (Kerberos allowed), UTF-8 name; no UUIDs without UNIX
    // permissions.
    EXPECT_EQ(status.mFlags, 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0040 | 0x0080 | 0x0100 | 0x0200);
    EXPECT_EQ(status.mServerName, std::string("Caf\x8E Server"));  // Mac Roman é
    EXPECT_EQ(status.mUTF8Name, std::string("Caf\xC3\xA9 Server"));
    EXPECT_EQ(status.mMachineType, "Test Machine (Quorvant 6.0)");
    EXPECT_EQ(status.mVersions, (std::vector<std::string>{"AFP3.2", "AFP3.1", "AFP2.2"}));
    EXPECT_EQ(status.mUAMs, (std::vector<std::string>{"Cleartxt Passwrd", "No User Authent", "DHCAST128",
                                                      "Client Krb v2", "Recon1"}));
    EXPECT_EQ(status.mSignature, std::vector<std::uint8_t>(mFacts.mSignature, mFacts.mSignature + 16));
    ASSERT_EQ(status.mAddresses.size(), 2u);
    EXPECT_EQ(status.mAddresses[0].mTag, 2);
    EXPECT_EQ(status.mAddresses[0].mData,
              (std::vector<std::uint8_t>{127, 0, 0, 1, static_cast<std::uint8_t>(mPort >> 8),
                                         static_cast<std::uint8_t>(mPort)}));
    EXPECT_EQ(status.mAddresses[1].mTag, 7);
    std::vector<std::uint8_t> v6(16, 0);
    v6[15] = 1;
    v6.push_back(static_cast<std::uint8_t>(mPort >> 8));
    v6.push_back(static_cast<std::uint8_t>(mPort));
    EXPECT_EQ(status.mAddresses[1].mData, v6);
    // No principal and no account domain in this process: an empty list.
    EXPECT_TRUE(status.mDirectoryNames.empty());
    const BYTE* icon = afp_file_server::GetServerIcon();
    EXPECT_EQ(status.mIcon, std::vector<std::uint8_t>(icon, icon + 256));
    // The icon is last and the packet ends with it.
    EXPECT_EQ(status.mIconOffset + 256u, mLastBlock.size());
}

TEST_F(StatusPacketTest, SettingsDecideFlagsVersionsAndLoginMethods) {
    gServerSettings.mSupportAFP32 = false;
    gServerSettings.mSupportAFP3 = false;
    gServerSettings.mSupportCopyFile = false;
    gServerSettings.mServerNotificationTime = 0;
    gServerSettings.mServerSupportsAFP3Reconnect = false;
    gIPv6Enabled = false;
    StartServer();
    const ServerStatus status = ReadStatus();
    EXPECT_EQ(status.mVersions, (std::vector<std::string>{"AFP2.2"}));
    EXPECT_EQ(status.mFlags & (0x0001 | 0x0040 | 0x0080), 0);
    // Without AFP 3 no Kerberos method, without reconnects no Recon1.
    EXPECT_EQ(status.mUAMs, (std::vector<std::string>{"Cleartxt Passwrd", "No User Authent", "DHCAST128"}));
    ASSERT_EQ(status.mAddresses.size(), 1u);
    EXPECT_EQ(status.mAddresses[0].mTag, 2);
}

TEST_F(StatusPacketTest, AServerNameOfEvenLengthIsFollowedByOnePadByte) {
    struct Case {
        const char16_t* mName;
        std::size_t mOffsetsAt;  // where the second set of offsets starts
    };
    const Case cases[] = {
        {u"Odd", 14},   // 10 + 1 + 3 = 14, even: no pad
        {u"Even", 16},  // 10 + 1 + 4 = 15: one zero byte
        {u"", 12},      // 10 + 1 = 11: one zero byte
    };
    StartServer();
    for (const Case& c : cases) {
        mFacts.mServerName = c.mName;
        const ServerStatus status = ReadStatus();
        ASSERT_GE(mLastBlock.size(), c.mOffsetsAt + 8);
        EXPECT_EQ(status.mServerName, Utf16ToUtf8(c.mName));
        if (c.mOffsetsAt == 11 + std::char_traits<char16_t>::length(c.mName) + 1) {
            EXPECT_EQ(mLastBlock[c.mOffsetsAt - 1], 0) << "pad";
        }
        const std::uint16_t signatureOffset =
            static_cast<std::uint16_t>((mLastBlock[c.mOffsetsAt] << 8) | mLastBlock[c.mOffsetsAt + 1]);
        EXPECT_EQ(signatureOffset, status.mSignatureOffset);
        // The machine type follows the fixed part directly.
        EXPECT_EQ(status.mMachineTypeOffset, c.mOffsetsAt + 8);
    }
}

TEST_F(StatusPacketTest, GetSrvrInfoAnswersTheSamePacketAndKeepsTheSession) {
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    std::optional<Packet> reply = client->Command(dsi::AFPCommand(15, {0}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, 0);
    ServerStatus status;
    std::string why;
    ASSERT_TRUE(dsi::ParseServerStatus(reply->mPayload, &status, &why)) << why;
    EXPECT_EQ(status.mUTF8Name, "Test Server");
    // Still open: a second request is answered.
    EXPECT_TRUE(client->Command(dsi::AFPCommand(15, {0})).has_value());
}

TEST_F(StatusPacketTest, APacketThatDoesNotFitItsBufferIsRefusedWhole) {
    StartServer();
    std::vector<BYTE> buffer(4096, 0xEE);
    const std::size_t length = afp_session::fill_in_status_packet(buffer.data(), buffer.size(), INVALID_SOCKET, nullptr);
    ASSERT_GT(length, 300u);
    // Without a socket no IPv6 addresses are listed.
    ServerStatus status;
    std::string why;
    ASSERT_TRUE(dsi::ParseServerStatus(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length), &status,
                                       &why))
        << why;
    EXPECT_EQ(status.mAddresses.size(), 1u);
    std::vector<BYTE> small(length - 1, 0xEE);
    EXPECT_EQ(afp_session::fill_in_status_packet(small.data(), small.size(), INVALID_SOCKET, nullptr), 0u);
    EXPECT_EQ(small, std::vector<BYTE>(length - 1, 0xEE));  // nothing written
}

// With the security layer installed, the names Kerberos clients may use
// are those of the host's security authority: its account domain, its
// primary domain and every domain it trusts.
TEST_F(StatusPacketTest, TheDirectoryNamesAreTheAuthoritysDomains) {
    QVSecurityServices security;
    StInstalled<SecurityServices> installed(security);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDomainPolicyKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              0);
    std::u16string trusts = u"PARTNER;partner.example;S-1-5-21-1-2-3";
    trusts.append(2, u'\0');  // the entry's end and the list's
    ASSERT_EQ(RegSetValueExW(key, u"TrustedDomains", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(trusts.data()),
                             static_cast<DWORD>(trusts.size() * 2)),
              0);
    StartServer();
    const ServerStatus status = ReadStatus();
    RegDeleteValueA(key, "TrustedDomains");
    RegCloseKey(key);
    std::vector<std::string> expected;
    DomainInfo account;
    ASSERT_TRUE(LsaQueryAccountDomain(&account));
    expected.push_back(Utf16ToUtf8(account.mName));
    DomainInfo primary;
    if (LsaQueryPrimaryDomain(&primary) && !primary.mName.empty()) {
        expected.push_back(Utf16ToUtf8(primary.mName));
    }
    expected.push_back("PARTNER");
    EXPECT_EQ(status.mDirectoryNames, expected);
}

}  // namespace
