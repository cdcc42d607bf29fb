// An SLPv2 user agent for tests, written from RFC 2608 and sharing no code
// with the server: it encodes Service Requests, sends them by unicast or to
// the SLP multicast group 239.255.255.253 from an address of its own, and
// decodes the Service Replies that come back. Raw datagrams (malformed ones)
// go through the same socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace slp {

constexpr std::uint16_t kPort = 427;
inline const std::string kMulticastGroup = "239.255.255.253";

struct ServiceRequest {
    std::uint16_t mXID = 1;
    std::string mLanguage = "en";
    std::string mPreviousResponders;
    std::string mServiceType;
    std::string mScopes = "DEFAULT";
    std::string mPredicate;
    std::string mSPI;
    bool mMulticast = false;  // sets the REQUEST MCAST flag
};

std::vector<std::uint8_t> Encode(const ServiceRequest& request);

struct URLEntry {
    std::uint16_t mLifetime = 0;
    std::string mURL;
    std::uint8_t mAuthBlocks = 0;
};

struct ServiceReply {
    std::uint8_t mVersion = 0;
    std::uint8_t mFunction = 0;
    std::uint32_t mLength = 0;  // as the header states it
    std::uint16_t mFlags = 0;
    std::uint32_t mNextExtension = 0;
    std::uint16_t mXID = 0;
    std::string mLanguage;
    std::uint16_t mError = 0;
    std::vector<URLEntry> mURLs;
    bool Overflow() const { return (mFlags & 0x8000) != 0; }
};

// A reply read strictly: a Service Reply whose stated length is the
// datagram's, with every field inside it and nothing after the last entry.
std::optional<ServiceReply> DecodeServiceReply(const std::vector<std::uint8_t>& datagram);

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A UDP socket bound to `localAddress` (any port), in the calling
    // thread's network namespace; false with `why`.
    bool Open(const std::string& localAddress, std::string* why);

    // Sends a datagram to `address` (the multicast group goes out on the
    // interface of the local address).
    bool Send(const std::vector<std::uint8_t>& datagram, const std::string& address, std::uint16_t port = kPort);
    // The next datagram, or none by the deadline; `from` gets the sender.
    std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds deadline, std::string* from = nullptr);

    // Sends the request and decodes the next datagram that comes back.
    std::optional<ServiceReply> Ask(const ServiceRequest& request, const std::string& address,
                                    std::chrono::milliseconds deadline);

private:
    int mFd = -1;
};

}  // namespace slp
