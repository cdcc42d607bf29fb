// SLPv2 Service Requests and Service Replies (RFC 2608, sections 8.1 and
// 8.2; the header of section 8; URL entries of section 4.3).
#include "tests/support/SLPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace slp {

namespace {

// High byte first, as the network order asks: 0x2000 becomes 0x20, 0x00.
void Put16(std::vector<std::uint8_t>* out, std::uint16_t value) {
    out->push_back(static_cast<std::uint8_t>(value >> 8));
    out->push_back(static_cast<std::uint8_t>(value));
}

// The length prefix has 16 bits, so the text must not be longer than 65535 bytes.
void PutString(std::vector<std::uint8_t>* out, const std::string& text) {
    Put16(out, static_cast<std::uint16_t>(text.size()));
    out->insert(out->end(), text.begin(), text.end());
}

// Reads fields in order from a datagram; any read past its end fails the
// whole decoding.
class Fields {
public:
    // Only a reference is kept, so the datagram must outlive this object.
    explicit Fields(const std::vector<std::uint8_t>& data) : mData(data) {}
    bool U8(std::uint8_t* v) {
        if (!Has(1)) {
            return false;
        }
        *v = mData[mAt++];
        return true;
    }
    bool U16(std::uint16_t* v) {
        if (!Has(2)) {
            return false;
        }
        *v = static_cast<std::uint16_t>((mData[mAt] << 8) | mData[mAt + 1]);
        mAt += 2;
        return true;
    }
    // Three bytes, high one first: 0x00, 0x01, 0x02 gives 258.
    bool U24(std::uint32_t* v) {
        if (!Has(3)) {
            return false;
        }
        *v = (static_cast<std::uint32_t>(mData[mAt]) << 16) | (mData[mAt + 1] << 8) | mData[mAt + 2];
        mAt += 3;
        return true;
    }
    bool Text(std::string* v) {
        std::uint16_t length = 0;
        // When the text is cut short, the length has already been passed but `v` is unchanged; the
        // decoder gives up at the first false, so the position no longer matters.
        if (!U16(&length) || !Has(length)) {
            return false;
        }
        v->assign(reinterpret_cast<const char*>(mData.data() + mAt), length);
        mAt += length;
        return true;
    }
    bool Skip(std::size_t count) {
        if (!Has(count)) {
            return false;
        }
        mAt += count;
        return true;
    }
    bool AtEnd() const { return mAt == mData.size(); }

private:
    // Every read checks here before moving on, so mAt never exceeds the size and the subtraction
    // cannot wrap. Adding `count` to mAt instead could overflow.
    bool Has(std::size_t count) const { return count <= mData.size() - mAt; }
    const std::vector<std::uint8_t>& mData;
    std::size_t mAt = 0;
};

// Takes dotted IPv4 addresses only; a host name gives false, as nothing is looked up.
bool ToAddress(const std::string& text, std::uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

}  // namespace

std::vector<std::uint8_t> Encode(const ServiceRequest& request) {
    std::vector<std::uint8_t> out = {2, 1, 0, 0, 0};  // version, Service Request, length (below)
    Put16(&out, request.mMulticast ? 0x2000 : 0);
    out.insert(out.end(), {0, 0, 0});  // next extension offset
    Put16(&out, request.mXID);
    PutString(&out, request.mLanguage);
    PutString(&out, request.mPreviousResponders);
    PutString(&out, request.mServiceType);
    PutString(&out, request.mScopes);
    PutString(&out, request.mPredicate);
    PutString(&out, request.mSPI);
    // The length counts the whole message, header included, so it is filled in last. With language
    // "en" and the other five strings empty, it is 12 + 4 + 5 * 2 = 26, stored as 0, 0, 26.
    out[2] = static_cast<std::uint8_t>(out.size() >> 16);
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    out[4] = static_cast<std::uint8_t>(out.size());
    return out;
}

// Gives a reply only when the entire datagram decodes; any malformed part gives nullopt, never a
// partly filled reply. The error code is not judged here but handed on in mError.
std::optional<ServiceReply> DecodeServiceReply(const std::vector<std::uint8_t>& datagram) {
    ServiceReply reply;
    Fields in(datagram);
    std::uint16_t count = 0;
    if (!in.U8(&reply.mVersion) || !in.U8(&reply.mFunction) || !in.U24(&reply.mLength) || !in.U16(&reply.mFlags) ||
        !in.U24(&reply.mNextExtension) || !in.U16(&reply.mXID) || !in.Text(&reply.mLanguage) ||
        !in.U16(&reply.mError) || !in.U16(&count)) {
        return std::nullopt;
    }
    // The stated length must equal what arrived, so a shortened or padded datagram is refused.
    if (reply.mVersion != 2 || reply.mFunction != 2 || reply.mLength != datagram.size()) {
        return std::nullopt;
    }
    // The count comes from the sender and nothing is reserved for it; one that is too high ends at
    // the first entry that cannot be read.
    for (std::uint16_t i = 0; i < count; ++i) {
        URLEntry entry;
        std::uint8_t reserved = 0;
        if (!in.U8(&reserved) || !in.U16(&entry.mLifetime) || !in.Text(&entry.mURL) || !in.U8(&entry.mAuthBlocks)) {
            return std::nullopt;
        }
        // Each authentication block states its own length (section 9.2).
        for (std::uint8_t block = 0; block < entry.mAuthBlocks; ++block) {
            std::uint16_t descriptor = 0;
            std::uint16_t length = 0;
            // The block's length includes the 4 bytes just read for descriptor and length, so 20
            // leaves 16 to skip. Lengths under 4 are refused first, as the unsigned subtraction
            // would wrap.
            if (!in.U16(&descriptor) || !in.U16(&length) || length < 4 || !in.Skip(length - 4u)) {
                return std::nullopt;
            }
        }
        reply.mURLs.push_back(entry);
    }
    // Bytes left after the last counted entry mean the count and the content disagree.
    if (!in.AtEnd()) {
        return std::nullopt;
    }
    return reply;
}

Client::~Client() {
    if (mFd >= 0) {
        close(mFd);
    }
}

bool Client::Open(const std::string& localAddress, std::string* why) {
    sockaddr_in local;
    // Port 0 lets the system pick a free port.
    if (!ToAddress(localAddress, 0, &local)) {
        *why = "not an IPv4 address: " + localAddress;
        return false;
    }
    mFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // If bind fails, the socket stays in mFd and the destructor closes it.
    if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        *why = "cannot bind a UDP socket to " + localAddress + ": " + std::strerror(errno);
        return false;
    }
    // Multicast leaves through the interface of the local address.
    if (setsockopt(mFd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) != 0) {
        *why = std::string("IP_MULTICAST_IF: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Client::Send(const std::vector<std::uint8_t>& datagram, const std::string& address, std::uint16_t port) {
    sockaddr_in to;
    // An address that does not parse gives false before anything is sent.
    return ToAddress(address, port, &to) &&
           sendto(mFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram.size());
}

std::optional<std::vector<std::uint8_t>> Client::Receive(std::chrono::milliseconds deadline, std::string* from) {
    pollfd entry{mFd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as nullopt. The deadline is in
    // milliseconds, and a negative one would wait without limit.
    if (poll(&entry, 1, static_cast<int>(deadline.count())) != 1) {
        return std::nullopt;
    }
    // Larger than any UDP datagram over IPv4, so recvfrom cannot cut one short; the vector is then
    // shrunk to what arrived. An empty datagram gives an empty vector, not nullopt.
    std::vector<std::uint8_t> datagram(65536);
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t got = recvfrom(mFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                                 &length);
    if (got < 0) {
        return std::nullopt;
    }
    datagram.resize(static_cast<std::size_t>(got));
    if (from != nullptr) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
        *from = text;
    }
    return datagram;
}

// Sends once, without repeats, and waits for a single datagram. A failed send, a timeout and an
// answer that does not decode all look the same to the caller: nullopt.
std::optional<ServiceReply> Client::Ask(const ServiceRequest& request, const std::string& address,
                                        std::chrono::milliseconds deadline) {
    if (!Send(Encode(request), address)) {
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> datagram = Receive(deadline);
    if (!datagram) {
        return std::nullopt;
    }
    return DecodeServiceReply(*datagram);
}

}  // namespace slp
