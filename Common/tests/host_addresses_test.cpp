// The host's addresses found inside network namespaces built by the test:
// a host with only its loopback and a point-to-point link (the retry path),
// a veth interface with IPv4 and IPv6 addresses (what is kept and dropped),
// and names resolved with and without the loopback rule.
#include "tests/support/ManualClock.h"
#include "platform/win_errors.h"
#include "Common/CindralInfo.h"
#include "Common/host_address_discovery.h"
#include "RegistryFixture.h"
#include "platform/win_errors.h"
#include "tests/support/NetNamespace.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>

namespace {


// Address discovery runs in network namespaces that each case builds from interface commands, and
// the resulting lists, log lines and counted pauses are checked. Results are collected into locals
// of the test while the namespace exists and are checked after InNamespace returns, once the skip
// macro has ruled out a run that could not take place. The later cases need no namespace: they
// resolve names and literals directly and turn addresses into text. The small helpers build
// expected values and ignore parse failures, so their text must be a valid address.
SocketAddressIPv6 IPv6(const char* text, DWORD scope = 0) {
    SocketAddressIPv6 address;
    inet_pton(AF_INET6, text, address.mAddress);
    address.mScopeId = scope;
    return address;
}

DWORD IPv4(const char* text) { return ParseDottedIPv4(text); }

// Ignores the position in the list and says nothing of further entries, so a case that must rule
// those out checks the size as well.
bool Contains(const std::vector<SocketAddressIPv6>& list, const SocketAddressIPv6& address) {
    return std::any_of(list.begin(), list.end(),
                       [&](const SocketAddressIPv6& a) { return SameSocketAddress(a, address); });
}

class HostAddresses : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        StartLog();
        // The cases look for detailed lines of the discovery, such as the reason an interface was
        // ignored, so its category is logged down to debug level.
        SetDebugThreshold(eDebugCategory_CindralServices, eDebugLevel_Debug);
    }

    // The discovery's pauses between attempts pass at once and are counted.
    ManualClock mClock;
    // Must stay below mClock: members are destroyed in reverse order, so the clock is uninstalled
    // before it goes away.
    StInstalled<Clock> mClockInstalled{mClock};

    // Runs `body` in a fresh namespace set up by `setup`, or skips the test.
    void InNamespace(const std::vector<std::string>& setup, const std::function<void()>& body) {
        // The reason is only stored here, because a skip made inside this helper would return from
        // the helper and let the test run on.
        std::string why;
        if (!RunInFreshNetworkNamespace(setup, body, &why)) {
            mSkipReason = why;
        }
    }

    std::string mSkipReason;
};

// Belongs after InNamespace and before the first check. Being a macro, it expands in the test
// body, where a skip can end the test.
#define SKIP_WHEN_NO_NAMESPACE() QVNT_SKIP_WITHOUT_NAMESPACE(mSkipReason)

TEST_F(HostAddresses, AHostWithoutAnyIPv4EntryHasNoInterfaces) {
    // Starts as true, so the false expected below can only come from the call.
    bool listed = true;
    std::vector<DWORD> addresses;
    InNamespace({}, [&] { listed = GetIPAddressesFromInterfaceList(&addresses); });  // loopback down, no address
    SKIP_WHEN_NO_NAMESPACE();
    EXPECT_FALSE(listed);
    EXPECT_TRUE(addresses.empty());
    EXPECT_TRUE(LogContains("****  GetIPAddressesFromInterfaceList() no interfaces available!!!!  ****"));
}

TEST_F(HostAddresses, LoopbackAndPointToPointOnlyRetryFortyTimesAndGiveEmptyLists) {
    bool listed = false;
    std::vector<DWORD> ipv4;
    std::unique_ptr<CindralInfo> info;
    // Unlike in the case before, both interfaces carry an IPv4 address, so the list is not empty,
    // yet each interface is of a kind that is ignored.
    InNamespace({"link set lo up", "tuntap add dev qvtun0 mode tun", "addr add 10.9.0.1 peer 10.9.0.2 dev qvtun0"},
                [&] {
                    listed = GetIPAddressesFromInterfaceList(&ipv4);
                    info = std::make_unique<CindralInfo>(false);
                });
    SKIP_WHEN_NO_NAMESPACE();
    // The interface list has entries (so: true), none of them usable.
    EXPECT_TRUE(listed);
    EXPECT_TRUE(ipv4.empty());
    EXPECT_TRUE(LogContains("- this is the loopback interface (ignored)"));
    EXPECT_TRUE(LogContains("- this is a point-to-point link (ignored)"));

    // Every failed attempt gives one pause and one log line, hence the same count for both. The
    // count covers both calls made in the namespace, so the direct list call adds no pause of its
    // own.
    EXPECT_EQ(static_cast<int>(mClock.Pauses().size()), 40);
    EXPECT_EQ(mClock.Pauses().back(), 500u);
    EXPECT_EQ(CountLogLines("Cannot detect any IP addresses, will retry later."), 40);
    EXPECT_TRUE(LogContains("****  CindralInfo::CindralInfo(), there are no interfaces up and running  ****"));
    // Giving up still leaves a constructed object, which answers with empty lists.
    EXPECT_FALSE(info->HasHostIPv4Addresses());
    EXPECT_TRUE(info->GetHostIPv6Addresses().empty());
    EXPECT_TRUE(info->GetLoopbackAddresses().empty());  // the constructor ended before them
}

TEST_F(HostAddresses, AVethKeepsItsGlobalAndLinkLocalAddressesAndDropsTheLoopbackOnes) {
    std::vector<DWORD> ipv4;
    std::vector<SocketAddressIPv6> ipv6;
    bool found6 = false;
    unsigned index = 0;
    // With addrgenmode none the kernel adds no link-local address of its own, which would upset
    // the exact count below. The nodad option skips duplicate address detection, so the IPv6
    // addresses are usable at once. The peer is brought up too, because a veth end has a carrier
    // only while both ends are up.
    InNamespace(
        {"link set lo up", "link add qv0 type veth peer name qv1", "link set dev qv0 addrgenmode none",
         "link set dev qv1 addrgenmode none", "addr add 192.0.2.10/24 dev qv0", "addr add 198.51.100.7/24 dev qv0",
         "-6 addr add 2001:db8::10/64 dev qv0 nodad", "-6 addr add fe80::1/64 dev qv0 nodad",
         "-6 addr add fe80::1234/64 dev qv0 nodad", "link set qv0 up", "link set qv1 up"},
        [&] {
            GetIPAddressesFromInterfaceList(&ipv4);
            found6 = PopulateIP6AddressesForHostName(&ipv6);
            // Read inside the namespace, as the interface and its index exist only there.
            index = if_nametoindex("qv0");
        });
    SKIP_WHEN_NO_NAMESPACE();
    EXPECT_EQ(ipv4, (std::vector<DWORD>{IPv4("192.0.2.10"), IPv4("198.51.100.7")}));
    EXPECT_TRUE(found6);
    EXPECT_TRUE(Contains(ipv6, IPv6("2001:db8::10")));
    EXPECT_TRUE(Contains(ipv6, IPv6("fe80::1234", index)));  // a link-local address keeps its scope
    // fe80::1 is dropped and fe80::1234 kept on the same interface, so the address itself decides,
    // not the interface.
    EXPECT_FALSE(Contains(ipv6, IPv6("fe80::1", index)));
    EXPECT_FALSE(Contains(ipv6, IPv6("::1")));
    EXPECT_EQ(ipv6.size(), 2u);
    EXPECT_TRUE(LogContains("IPv6 Loopback address is filtered."));
    EXPECT_TRUE(LogContains("IPv6 Link local loopback address is filtered."));
    EXPECT_TRUE(LogContains("IPv6 link local address."));
    EXPECT_TRUE(LogContains("    2001:db8::10"));
}

TEST_F(HostAddresses, AServiceWithoutAddressValuesListensOnEveryHostAddress) {
    // These values describe the service but give no address, which makes the address query fall
    // back to those of the host.
    PutDword(kServiceKey, "Type", 0x10);
    PutText(kServiceKey, "ImagePath", REG_SZ, "/usr/sbin/quorvant");
    PutText(kServiceKey, "DisplayName", REG_SZ, "Quorvant File and Print Server for Macintosh [HOST1]");
    std::unique_ptr<CindralInfo> info;
    InNamespace({"link set lo up", "link add qv0 type veth peer name qv1", "link set dev qv0 addrgenmode none",
                 "addr add 192.0.2.10/24 dev qv0", "-6 addr add 2001:db8::10/64 dev qv0 nodad", "link set qv0 up"},
                [&] { info = std::make_unique<CindralInfo>(false); });
    SKIP_WHEN_NO_NAMESPACE();
    // The first attempt found an address, so the constructor never waited.
    EXPECT_EQ(static_cast<int>(mClock.Pauses().size()), 0);
    ASSERT_TRUE(info->IsServiceNamed(kService));
    // The namespace run is over by now, so the addresses returned from here on are those the
    // constructor gathered in it.
    std::vector<DWORD> ipv4;
    info->GetServiceIPAddresses(kService, &ipv4);
    EXPECT_EQ(ipv4, std::vector<DWORD>{IPv4("192.0.2.10")});
    EXPECT_TRUE(
        LogContains("CindralInfo::GetServiceIPAddresses(), for service 'Quorvant', no IP addresses found in "
                    "registry"));

    // Validation turns the lists into the listeners' records: IPv4 first,
    // then IPv6, each once.
    EXPECT_TRUE(info->ValidateServiceAddresses(kService, false, u"HOST1"));
    // Repeated on purpose: a second validation must not append the same records again, and two are
    // still expected below.
    EXPECT_TRUE(info->ValidateServiceAddresses(kService, false, u"HOST1"));
    std::vector<SocketAddressRecord> records;
    info->GetServiceIPAddresses(kService, &records, false);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(MakeAddressStringW(records[0]), u"192.0.2.10");
    EXPECT_EQ(MakeAddressStringW(records[1]), u"2001:db8::10");
    EXPECT_TRUE(LogContains("IP agnostic addresses are..."));

    // The loopback records come only when asked for, IPv4 first.
    std::vector<SocketAddressRecord> withLoopback;
    info->GetServiceIPAddresses(kService, &withLoopback, true);
    ASSERT_GE(withLoopback.size(), 3u);
    EXPECT_EQ(MakeAddressStringW(withLoopback[2]), u"127.0.0.1");
}

TEST_F(HostAddresses, OnlyLocalhostKeepsTheIPv6Loopback) {
    // A name other than "localhost" that resolves to ::1 or :: points at a
    // wrong DNS suffix: the address is dropped with a warning.
    struct Case {
        const char* mName;
        const char* mDropLine;
    } cases[] = {{"::1", "IPv6 Loopback address is filtered."}, {"::", "IPv6 Any address is filtered."}};
    // The names are numeric addresses, so the outcome does not depend on a name server. With its
    // one address dropped, each call returns false and leaves the list empty.
    for (const Case& c : cases) {
        std::vector<SocketAddressIPv6> addresses;
        EXPECT_FALSE(PopulateIP6AddressesFromInterfaceList(c.mName, &addresses)) << c.mName;
        EXPECT_TRUE(addresses.empty());
        EXPECT_TRUE(LogContains(c.mDropLine)) << c.mName;
    }
    // Counted over the whole loop: one warning for each of the two names.
    EXPECT_EQ(CountLogLines("*** Detect invalid DNS Suffix set on this host ***"), 2);

    // "localhost" keeps whatever it resolves to, ::1 included.
    std::vector<SocketAddressIPv6> local;
    // A condition rather than an assertion, since a host may have no IPv6 address for "localhost".
    // The IPv4 one is required further down.
    if (PopulateIP6AddressesFromInterfaceList("localhost", &local)) {
        EXPECT_TRUE(Contains(local, IPv6("::1")));
    }
    std::vector<SocketAddressIPv4> local4;
    ASSERT_TRUE(PopulateIP4AddressesFromInterfaceList("localhost", &local4));
    EXPECT_EQ(MakeAddressStringW(MakeSocketAddressRecord(local4[0])), u"127.0.0.1");

    std::vector<SocketAddressIPv4> none;
    // The top-level domain "invalid" is reserved and never resolves, which makes the failure
    // repeatable.
    EXPECT_FALSE(PopulateIP4AddressesFromInterfaceList("no-such-host.invalid", &none));
    EXPECT_TRUE(
        LogContains("PopulateIP4AddressesFromInterfaceList - Couldn't get address(es) for this machine "
                    "(no-such-host.invalid)"));
}

// A port of 0 is left out of the text. With a port, an IPv6 address gets brackets to keep its
// colons apart from the port's, while IPv4 needs none; the scope after "%" is kept.
TEST(AddressText, SocketAddressesReadAsTheSystemWritesThem) {
    struct Case {
        const char* mText;
        WORD mPort;
        const char16_t* mExpected;
    } cases[] = {
        {"192.0.2.1", 0, u"192.0.2.1"}, {"192.0.2.1", 548, u"192.0.2.1:548"}, {"2001:db8::1", 0, u"2001:db8::1"},
        {"fe80::1%1", 0, u"fe80::1%1"}, {"::1", 548, u"[::1]:548"},
    };
    for (const Case& c : cases) {
        std::vector<SocketAddressRecord> results;
        ASSERT_EQ(ResolveHostAddresses(c.mText, 0, true, &results, nullptr), 0) << c.mText;
        SocketAddressRecord record = results[0];
        const WORD port = htons(c.mPort);
        // In both the IPv4 and the IPv6 socket address the port follows the family as two bytes in
        // network order, so one copy to the start of mData serves both. Port 548 is 0x0224 and is
        // stored as 02 24.
        std::memcpy(record.mData, &port, 2);
        EXPECT_EQ(MakeAddressStringW(record), c.mExpected) << c.mText;
    }
    SocketAddressRecord other;
    // A family that is neither IPv4 nor IPv6 gives a fixed word instead of an address.
    other.mFamily = 16;
    EXPECT_EQ(MakeAddressStringW(other), u"Unknown");

    // Dotted IPv4 as inet_addr reads it; what is no address reads as 255.255.255.255.
    EXPECT_EQ(ParseDottedIPv4("10.1"), 0x0A000001u);
    // 300 does not fit in an octet, so the whole text is refused rather than cut down to 8 bits.
    EXPECT_EQ(ParseDottedIPv4("10.0.0.300"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseDottedIPv4("fe80::1"), 0xFFFFFFFFu);
    // Takes numbers with the first octet highest and puts a single space between addresses, none
    // at the end.
    EXPECT_EQ(FormatIPv4AddressList({0x0A000005, 0x0A000006}), "10.0.0.5 10.0.0.6");
}

}  // namespace
