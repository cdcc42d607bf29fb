// Host facts: the version record and texts read from the host (and from
// a failed query), and the server signature's three parts.
#include "ServiceObjectFixture.h"

#include "Service/foundation/base/host_facts.h"
#include "Service/host/host_os.h"
#include "platform/net_interfaces.h"

#include <cstring>

namespace {

// The host facts outlive a single test, so they are reset on both sides: before, so that a test
// loads its own, and after, so that faked ones do not reach the next test.
class HostFactsTest : public ServiceObjectFixture {
protected:
    void SetUp() override {
        ServiceObjectFixture::SetUp();
        ResetHostFactsForTesting();
    }
    void TearDown() override {
        // The reset comes before the base class tears down, the reverse of the order in SetUp().
        ResetHostFactsForTesting();
        ServiceObjectFixture::TearDown();
    }
};

class FailingQuery final : public OperatingSystemQuery {
public:
    // The facts are left untouched and only the error is set; the test looks for the same 38 in
    // the error and in the version text.
    bool Query(OperatingSystemFacts*, DWORD* error) override {
        *error = 38;
        return false;
    }
};

TEST_F(HostFactsTest, TheTextsNameTheHostsSystemAndDistribution) {
    // The file must exist before LoadOSVersion(). PRETTY_NAME is taken over NAME, and its escaped
    // quotes come back as plain ones.
    WriteFileText(mRoot->Path() + "/etc/os-release", "NAME=\"Test OS\"\nPRETTY_NAME=\"Test OS 1 (\\\"q\\\")\"\n");
    LoadOSVersion();
    const HostOSVersion version = GetHostOSVersion();
    // The version is given in Windows numbering whatever the host runs: 6.1 lies above 5.2, so the
    // 2003 check holds, and the check for exactly 2000 does not.
    EXPECT_EQ(version.mMajor, 6u);
    EXPECT_EQ(version.mMinor, 1u);
    EXPECT_TRUE(IsWindows2003OrLater());
    EXPECT_FALSE(IsWindows2000());
    OperatingSystemFacts facts;
    ASSERT_TRUE(GetOperatingSystemFacts(&facts));
    EXPECT_EQ(facts.mDistribution, "Test OS 1 (\"q\")");
    EXPECT_EQ(GetWindowsVersionString(), "OS Version: " + facts.mSystemName + " " + facts.mRelease +
                                             " (Test OS 1 (\"q\")) " + facts.mMachine + " 64-bit");
    EXPECT_EQ(GetServerTypeString(), GetWindowsVersionString() + " (Quorvant " + GetProgramFileVersion() + ")");
}

TEST_F(HostFactsTest, AFailedQueryAnswersFalseEverywhereAndStopsTheVersionGate) {
    FailingQuery failing;
    // Declared after `failing`, so it is destroyed first and the query outlives its installation.
    StInstalled<OperatingSystemQuery> installed(failing);
    LoadOSVersion();
    EXPECT_FALSE(IsWindows2000OrLater());
    EXPECT_FALSE(IsWindowsNT4());
    EXPECT_FALSE(IsWindowsVistaOrLater());
    EXPECT_EQ(GetOSVersionError(), 38u);
    EXPECT_EQ(GetWindowsVersionString(), "Unknown Windows version (38)");
}

TEST_F(HostFactsTest, TheSignatureHoldsTheAdapterTheAddressAndTheNameHash) {
    EXPECT_EQ(HashServiceName("A"), 65u);
    // 391 is 65 * 5 + 66, which fits a hash that multiplies by five before it adds the next byte.
    // The byte 0xE9 below is 233 - 256 = -23.
    EXPECT_EQ(HashServiceName("AB"), 391u);
    EXPECT_EQ(HashServiceName("\xE9"), static_cast<DWORD>(-23));  // bytes count as signed

    // Without any address: 01 01 01 01 and a warning.
    BYTE signature[16];
    InitializeServerSignature();
    GetServerSignature(signature);
    EXPECT_EQ(std::memcmp(signature + 8, "\x01\x01\x01\x01", 4), 0);

    // Without this reset the signature built above, with no service address, could still be in
    // place.
    ResetHostFactsForTesting();
    ServiceQVNService& service = NewServiceWithHost();
    ASSERT_TRUE(service.SetServiceName("AB", false));
    InstallRecord("AB", "\"/opt/quorvant/quorvant\" -ServiceName=\"AB\"");
    service.CreateCindralInfo();
    std::vector<DWORD> addresses;
    service.GetServiceIPAddresses(&addresses);
    InitializeServerSignature();
    GetServerSignature(signature);
    BYTE hardware[8];
    DWORD length = 0;
    GetFirstAdapterHardwareAddress(hardware, &length);
    EXPECT_EQ(std::memcmp(signature, hardware, 8), 0);
    // A host without a usable address skips this check; the hash after it is compared in either
    // case.
    if (!addresses.empty()) {
        const DWORD first = addresses.front();
        const BYTE expected[4] = {static_cast<BYTE>(first >> 24), static_cast<BYTE>(first >> 16),
                                  static_cast<BYTE>(first >> 8), static_cast<BYTE>(first)};
        EXPECT_EQ(std::memcmp(signature + 8, expected, 4), 0);
    }
    EXPECT_EQ(std::memcmp(signature + 12, "\x87\x01\x00\x00", 4), 0);  // 391, little-endian
}

}  // namespace
