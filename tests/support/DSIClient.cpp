// The test DSI/AFP client.
#include "tests/support/DSIClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace dsi {

namespace {

// Speaks DSI and AFP to a server from the test's side, over one TCP socket. The request builders
// return plain byte blocks; Client::Command and Client::Write put a 16-byte DSI header with a
// request ID before them, and ReadReply waits for the answer with that ID, keeping other packets
// it meets in mServerRequests. Connect has to succeed before packets can be exchanged, since the
// sending and reading methods share its descriptor, mFd. Apart from the socket, ParseServerStatus
// decodes a status block by following the offsets at its front.
void PutU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    PutU16(out, v >> 16);
    PutU16(out, v & 0xFFFF);
}

std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t GetU32(const std::uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // a signed int.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// A cursor over the status block; every read is checked.
struct Cursor {
    const std::vector<std::uint8_t>& mBlock;
    std::size_t mAt;
    std::string* mWhy;
    // Returns false so that a read can report and fail in one statement. The position is where the
    // failed read would have started.
    bool Fail(const std::string& what) {
        *mWhy = what + " at " + std::to_string(mAt) + " of " + std::to_string(mBlock.size());
        return false;
    }
    bool U8(std::uint8_t* v, const char* what) {
        if (mAt + 1 > mBlock.size()) {
            return Fail(what);
        }
        *v = mBlock[mAt++];
        return true;
    }
    bool U16(std::uint16_t* v, const char* what) {
        if (mAt + 2 > mBlock.size()) {
            return Fail(what);
        }
        *v = GetU16(&mBlock[mAt]);
        mAt += 2;
        return true;
    }
    bool Bytes(std::size_t n, std::string* out, const char* what) {
        if (mAt + n > mBlock.size()) {
            return Fail(what);
        }
        out->assign(reinterpret_cast<const char*>(&mBlock[mAt]), n);
        mAt += n;
        return true;
    }
    bool Pascal(std::string* out, const char* what) {
        std::uint8_t length = 0;
        // The length byte is consumed first, so when the text runs past the block the reported
        // position is the one after that byte.
        return U8(&length, what) && Bytes(length, out, what);
    }
    bool Seek(std::uint16_t offset, const char* what) {
        // An offset equal to the block's size passes, and the next read of a byte then fails. A
        // larger one is stored in mAt first, so that the message shows the offset that was out of
        // range.
        if (offset > mBlock.size()) {
            mAt = offset;
            return Fail(what);
        }
        mAt = offset;
        return true;
    }
};

}  // namespace

// The header is 16 bytes, big-endian: flags, command, request ID, error code or data offset,
// payload length and a zero word. Passing totalLength announces a length other than the payload's
// own.
std::vector<std::uint8_t> EncodePacket(std::uint8_t flags, std::uint8_t command, std::uint16_t requestID,
                                       std::uint32_t errorOrOffset, const std::vector<std::uint8_t>& payload,
                                       std::optional<std::uint32_t> totalLength) {
    std::vector<std::uint8_t> out;
    out.push_back(flags);
    out.push_back(command);
    PutU16(out, requestID);
    PutU32(out, errorOrOffset);
    PutU32(out, totalLength.value_or(static_cast<std::uint32_t>(payload.size())));
    PutU32(out, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Parses into a local copy and assigns it at the end, so on failure the caller's status is
// untouched and only the reason is written.
bool ParseServerStatus(const std::vector<std::uint8_t>& block, ServerStatus* status, std::string* why) {
    Cursor c{block, 0, why};
    ServerStatus s;
    if (!c.U16(&s.mMachineTypeOffset, "machine type offset") || !c.U16(&s.mVersionsOffset, "versions offset") ||
        !c.U16(&s.mUAMsOffset, "UAMs offset") || !c.U16(&s.mIconOffset, "icon offset") ||
        !c.U16(&s.mFlags, "flags") || !c.Pascal(&s.mServerName, "server name")) {
        return false;
    }
    // The remaining offsets start at an even position. The name's length byte is at 10, so a name
    // of 4 characters ends at 15 and one pad byte follows, while one of 5 ends at 16 with none.
    if (c.mAt % 2 != 0) {
        std::uint8_t pad = 0;
        if (!c.U8(&pad, "pad")) {
            return false;
        }
    }
    if (!c.U16(&s.mSignatureOffset, "signature offset") || !c.U16(&s.mAddressesOffset, "addresses offset") ||
        !c.U16(&s.mDirectoryNamesOffset, "directory names offset") ||
        !c.U16(&s.mUTF8NameOffset, "UTF-8 name offset")) {
        return false;
    }
    // Each section is found through its own offset, so the sections may lie in the block in
    // another order than they are read here.
    if (!c.Seek(s.mMachineTypeOffset, "machine type") || !c.Pascal(&s.mMachineType, "machine type")) {
        return false;
    }
    std::uint8_t count = 0;
    if (!c.Seek(s.mVersionsOffset, "versions") || !c.U8(&count, "version count")) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        std::string version;
        if (!c.Pascal(&version, "version")) {
            return false;
        }
        s.mVersions.push_back(version);
    }
    if (!c.Seek(s.mUAMsOffset, "UAMs") || !c.U8(&count, "UAM count")) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        std::string uam;
        if (!c.Pascal(&uam, "UAM")) {
            return false;
        }
        s.mUAMs.push_back(uam);
    }
    std::string bytes;
    if (!c.Seek(s.mSignatureOffset, "signature") || !c.Bytes(16, &bytes, "signature")) {
        return false;
    }
    s.mSignature.assign(bytes.begin(), bytes.end());
    if (!c.Seek(s.mAddressesOffset, "addresses") || !c.U8(&count, "address count")) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        std::uint8_t length = 0;
        NetworkAddress address;
        // An entry's length counts its own byte and the tag, so 8 means 6 bytes of address.
        // Anything below 2 is refused before length - 2u could wrap round to a huge count.
        if (!c.U8(&length, "address length") || length < 2 || !c.U8(&address.mTag, "address tag") ||
            !c.Bytes(length - 2u, &bytes, "address")) {
            return c.Fail("address entry");
        }
        address.mData.assign(bytes.begin(), bytes.end());
        s.mAddresses.push_back(address);
    }
    // The directory names offset is followed only when this flag bit is set; without it the list
    // stays empty, whatever the offset holds.
    if (s.mFlags & 0x0100) {
        if (!c.Seek(s.mDirectoryNamesOffset, "directory names") || !c.U8(&count, "directory name count")) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            std::string name;
            if (!c.Pascal(&name, "directory name")) {
                return false;
            }
            s.mDirectoryNames.push_back(name);
        }
    }
    std::uint16_t utf8Length = 0;
    if (!c.Seek(s.mUTF8NameOffset, "UTF-8 name") || !c.U16(&utf8Length, "UTF-8 name length") ||
        !c.Bytes(utf8Length, &s.mUTF8Name, "UTF-8 name")) {
        return false;
    }
    if (!c.Seek(s.mIconOffset, "icon") || !c.Bytes(256, &bytes, "icon and mask")) {
        return false;
    }
    s.mIcon.assign(bytes.begin(), bytes.end());
    *status = s;
    return true;
}

namespace {

// A head of a few bytes followed by a block, sized once: growing a vector of
// a few bytes by an insert trips false bounds warnings in GCC 12 at -O3.
std::vector<std::uint8_t> Joined(std::initializer_list<std::uint8_t> head,
                                 const std::vector<std::uint8_t>& tail) {
    std::vector<std::uint8_t> out(head.size() + tail.size());
    // The inner copy returns the position just after the head, which is where the tail goes.
    std::copy(tail.begin(), tail.end(), std::copy(head.begin(), head.end(), out.begin()));
    return out;
}

} // namespace

std::vector<std::uint8_t> AFPCommand(std::uint8_t code, std::vector<std::uint8_t> parameters) {
    return Joined({code}, parameters);
}

namespace {

// The length takes one byte, so the text may have at most 255.
void Pascal(std::vector<std::uint8_t>& out, const std::string& text) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}
// Evenness is counted from the start of the buffer, so the command byte at the front of a request
// counts too.
void PadEven(std::vector<std::uint8_t>& out) {
    if (out.size() % 2 != 0) {
        out.push_back(0);
    }
}
void U16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
// A leading 3, a big-endian 16-bit byte count, then the text without a terminator. The count is of
// bytes, not characters.
void UTF8Name(std::vector<std::uint8_t>& out, const std::string& text) {
    out.push_back(3);
    U16(out, static_cast<unsigned>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::vector<std::uint8_t> LoginRequest(const std::string& version, const std::string& uam, const std::string& user,
                                       const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> request{18};
    Pascal(request, version);
    Pascal(request, uam);
    // An empty user leaves out the name and its pad byte altogether, not just the text, so the
    // data follows the UAM directly.
    if (!user.empty()) {
        Pascal(request, user);
        PadEven(request);
    }
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

// Both names are padded separately, so the user name and the data each begin at an even offset.
std::vector<std::uint8_t> ChangePasswordRequest(const std::string& uam, const std::string& user,
                                                const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> request{36, 0};
    Pascal(request, uam);
    PadEven(request);
    Pascal(request, user);
    PadEven(request);
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

std::vector<std::uint8_t> LoginExtRequest(const std::string& version, const std::string& uam, const std::string& user,
                                          const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> request{63, 0, 0, 0};
    Pascal(request, version);
    Pascal(request, uam);
    UTF8Name(request, user);
    request.insert(request.end(), {3, 0, 0});  // path type and an empty path
    // The version, UAM and user name vary in length, so the position after the path may be odd;
    // the data has to begin at an even one.
    PadEven(request);
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

std::vector<std::uint8_t> KerberosLoginRequest(const std::string& version, const std::string& user,
                                               const std::string& realm) {
    std::vector<std::uint8_t> request{63, 0, 0, 0};
    Pascal(request, version);
    Pascal(request, "Client Krb v2");
    UTF8Name(request, user);
    UTF8Name(request, realm);
    return request;
}

std::vector<std::uint8_t> KerberosLoginCont(std::uint16_t sessionID, const std::string& principal,
                                            const std::vector<std::uint8_t>& ticket) {
    std::vector<std::uint8_t> head(principal.begin(), principal.end());
    head.push_back(0);
    // The 3 + 2 stands for the bytes that Joined puts in front below, three fixed ones and the
    // session ID. A principal of "ab" with its terminator makes 5 + 3 = 8 and needs no pad; "abc"
    // makes 9 and gets one, so the ticket length lands on an even offset.
    if ((3 + 2 + head.size()) % 2 != 0) {
        head.push_back(0);
    }
    head.push_back(static_cast<std::uint8_t>(ticket.size() >> 8));
    head.push_back(static_cast<std::uint8_t>(ticket.size()));
    head.insert(head.end(), ticket.begin(), ticket.end());
    return Joined({19, 0, 0, static_cast<std::uint8_t>(sessionID >> 8), static_cast<std::uint8_t>(sessionID)},
                  head);
}

std::vector<std::uint8_t> LoginCont(const std::vector<std::uint8_t>& block) {
    return Joined({19, 0, 0, 1}, block);
}

// The field is exactly 8 bytes: a shorter password is filled with zeros and a longer one is cut.
std::vector<std::uint8_t> CleartextPassword(const std::string& password) {
    std::vector<std::uint8_t> data(8, 0);
    std::memcpy(data.data(), password.data(), password.size() < 8 ? password.size() : 8);
    return data;
}

// A missing reply becomes kNoReply; otherwise the server's own result code is passed on, whether
// it accepts or refuses.
std::int32_t LogInWithPassword(Client& client, const std::string& version, const std::string& user,
                               const std::string& password) {
    const std::optional<Packet> reply =
        client.Command(LoginRequest(version, "Cleartxt Passwrd", user, CleartextPassword(password)));
    return reply.has_value() ? reply->mErrorCode : kNoReply;
}

Client::Client(std::chrono::milliseconds deadline) : mDeadline(deadline) {}

Client::~Client() { Close(); }

bool Client::Connect(const std::string& address, std::uint16_t port) {
    // Drops an earlier connection, so that connecting again does not leak its descriptor.
    Close();
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return false;
    }
    mFd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
        return false;
    }
    if (connect(mFd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        Close();
        return false;
    }
    const int one = 1;
    // Sends small requests at once instead of letting the kernel hold them back to merge with
    // later data.
    setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void Client::Close() {
    if (mFd >= 0) {
        close(mFd);
        // Marks the client as closed: a second Close, such as the destructor's, does nothing, and
        // ReadPacket returns at once.
        mFd = -1;
    }
}

// Acts on the current socket, so it belongs after Connect. Zero or a negative size leaves the
// system's default.
void Client::SetReceiveBuffer(int bytes) {
    if (bytes > 0) {
        setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

bool Client::SendBytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE
        // would end the test program. One call may take only part of the bytes, hence the loop.
        const ssize_t n = send(mFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool Client::SendPacket(std::uint8_t flags, std::uint8_t command, std::uint16_t requestID,
                        std::uint32_t errorOrOffset, const std::vector<std::uint8_t>& payload) {
    return SendBytes(EncodePacket(flags, command, requestID, errorOrOffset, payload));
}

// The limit is a point in time, not a span per call, so a peer that sends one byte at a time
// cannot stretch the wait.
bool Client::ReadExactly(std::uint8_t* into, std::size_t length, std::chrono::steady_clock::time_point until) {
    std::size_t have = 0;
    while (have < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Less than a whole millisecond rounds down to 0 and counts as expired. This also keeps a
        // negative timeout, which means waiting for ever, away from poll.
        if (left.count() <= 0) {
            return false;
        }
        pollfd fd{mFd, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = recv(mFd, into + have, length - have, 0);
        // Zero means that the peer closed its side; the bytes read up to then are not handed on as
        // a shorter result.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        have += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Packet> Client::ReadPacket() { return ReadPacket(mDeadline); }

std::optional<Packet> Client::ReadPacket(std::chrono::milliseconds deadline) {
    if (mFd < 0) {
        return std::nullopt;
    }
    // Header and payload share this one limit, so a slow header leaves less time for the payload.
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::uint8_t header[16];
    if (!ReadExactly(header, sizeof header, until)) {
        return std::nullopt;
    }
    Packet p;
    p.mFlags = header[0];
    p.mCommand = header[1];
    p.mRequestID = GetU16(header + 2);
    // The same field holds an unsigned offset in requests and a signed result in replies:
    // 0xFFFFEC77 reads as -5001.
    p.mErrorCode = static_cast<std::int32_t>(GetU32(header + 4));
    p.mTotalLength = GetU32(header + 8);
    p.mReserved = GetU32(header + 12);
    // Checked before the resize, so a garbled length does not lead to a huge allocation. The
    // payload is left unread, so the next read would not start at a header.
    if (p.mTotalLength > (64u << 20)) {
        return std::nullopt;  // no reply of this server is that long
    }
    p.mPayload.resize(p.mTotalLength);
    if (p.mTotalLength > 0 && !ReadExactly(p.mPayload.data(), p.mPayload.size(), until)) {
        return std::nullopt;
    }
    return p;
}

std::optional<Packet> Client::ReadReply(std::uint16_t requestID) {
    const auto until = std::chrono::steady_clock::now() + mDeadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // Passes on only the time still left, so a run of other packets does not prolong the wait
        // for the reply.
        std::optional<Packet> p = ReadPacket(left);
        if (!p) {
            return std::nullopt;
        }
        // Both tests are needed, because a request from the server may carry the same ID as one of
        // ours; the flag value 1 marks a reply.
        if (p->mFlags == 1 && p->mRequestID == requestID) {
            return p;
        }
        // Packets that do not match are kept in order of arrival, so a test can still look at them
        // afterwards.
        mServerRequests.push_back(*p);
    }
}

bool Client::WaitForClose(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || mFd < 0) {
            // A client that is already closed counts as success at once; with a descriptor still
            // open, getting here means that time ran out.
            return mFd < 0;
        }
        pollfd fd{mFd, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready <= 0) {
            continue;
        }
        std::uint8_t peek = 0;
        // Peeking leaves the byte in the socket, so ReadPacket below still finds a complete
        // header.
        const ssize_t n = recv(mFd, &peek, 1, MSG_PEEK);
        if (n <= 0) {
            return true;  // closed or reset
        }
        std::optional<Packet> p = ReadPacket(left);
        if (!p) {
            return true;  // the connection ended inside a packet
        }
        mServerRequests.push_back(*p);
    }
}

std::optional<Packet> Client::GetStatus() {
    const std::uint16_t id = NextRequestID();
    if (!SendPacket(0, kGetStatus, id, 0, {})) {
        return std::nullopt;
    }
    return ReadReply(id);
}

std::optional<Packet> Client::OpenSession(std::optional<std::uint32_t> attentionQuantum) {
    std::vector<std::uint8_t> options;
    // The option is a type byte, a length byte and the value: a quantum of 1024 is sent as 01 04
    // 00 00 04 00. Without one the session is opened with an empty payload.
    if (attentionQuantum) {
        options.push_back(1);
        options.push_back(4);
        PutU32(options, *attentionQuantum);
    }
    return OpenSessionWithOptions(options);
}

std::optional<Packet> Client::OpenSessionWithOptions(const std::vector<std::uint8_t>& options) {
    const std::uint16_t id = NextRequestID();
    if (!SendPacket(0, kOpenSession, id, 0, options)) {
        return std::nullopt;
    }
    return ReadReply(id);
}

std::optional<Packet> Client::Command(const std::vector<std::uint8_t>& afp) {
    const std::uint16_t id = NextRequestID();
    if (!SendPacket(0, kCommand, id, 0, afp)) {
        return std::nullopt;
    }
    return ReadReply(id);
}

std::optional<Packet> Client::Write(const std::vector<std::uint8_t>& afp, const std::vector<std::uint8_t>& data) {
    const std::uint16_t id = NextRequestID();
    std::vector<std::uint8_t> payload = afp;
    payload.insert(payload.end(), data.begin(), data.end());
    // The offset field tells where the data begins behind the command: 12 bytes of command and 100
    // of data give offset 12 and a total length of 112.
    if (!SendPacket(0, kWrite, id, static_cast<std::uint32_t>(afp.size()), payload)) {
        return std::nullopt;
    }
    return ReadReply(id);
}

std::optional<Packet> Client::CloseSession() {
    const std::uint16_t id = NextRequestID();
    if (!SendPacket(0, kCloseSession, id, 0, {})) {
        return std::nullopt;
    }
    return ReadReply(id);
}

// Does not wait for an answer; true means only that the bytes were handed to the socket.
bool Client::SendTickle() { return SendPacket(0, kTickle, NextRequestID(), 0, {}); }

// Carries the ID of the server's request, not one from NextRequestID, because that is how the
// server matches the reply.
bool Client::ReplyToAttention(std::uint16_t requestID) { return SendPacket(1, kAttention, requestID, 0, {}); }

}  // namespace dsi
