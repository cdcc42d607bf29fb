// A DSI/AFP client for tests, written from the protocol and sharing no code
// with the server: DSI framing over a TCP connection (IPv4 or IPv6), the
// DSI commands, the server status block parsed field by field, and the AFP
// commands as the server learns them.
//
// Every read waits at most the client's deadline (a generous one: CI may be
// a loaded machine) and reports a failure instead of hanging. Requests the
// server sends on its own (tickles, attentions, close) that arrive while a
// reply is awaited are kept in ServerRequests() in their order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dsi {

constexpr std::uint8_t kCloseSession = 1;
constexpr std::uint8_t kCommand = 2;
constexpr std::uint8_t kGetStatus = 3;
constexpr std::uint8_t kOpenSession = 4;
constexpr std::uint8_t kTickle = 5;
constexpr std::uint8_t kWrite = 6;
constexpr std::uint8_t kAttention = 8;

struct Packet {
    std::uint8_t mFlags = 0;
    std::uint8_t mCommand = 0;
    std::uint16_t mRequestID = 0;
    std::int32_t mErrorCode = 0;  // also the data offset of a DSIWrite
    std::uint32_t mTotalLength = 0;
    std::uint32_t mReserved = 0;
    std::vector<std::uint8_t> mPayload;
};

// A packet's 16 header bytes followed by its payload.
std::vector<std::uint8_t> EncodePacket(std::uint8_t flags, std::uint8_t command, std::uint16_t requestID,
                                       std::uint32_t errorOrOffset, const std::vector<std::uint8_t>& payload,
                                       std::optional<std::uint32_t> totalLength = std::nullopt);

struct NetworkAddress {
    std::uint8_t mTag = 0;
    std::vector<std::uint8_t> mData;  // without the length and tag bytes
};

// The server-information block as a client reads it.
struct ServerStatus {
    std::uint16_t mMachineTypeOffset = 0;
    std::uint16_t mVersionsOffset = 0;
    std::uint16_t mUAMsOffset = 0;
    std::uint16_t mIconOffset = 0;
    std::uint16_t mFlags = 0;
    std::string mServerName;  // Mac Roman bytes
    std::uint16_t mSignatureOffset = 0;
    std::uint16_t mAddressesOffset = 0;
    std::uint16_t mDirectoryNamesOffset = 0;
    std::uint16_t mUTF8NameOffset = 0;
    std::string mMachineType;
    std::vector<std::string> mVersions;
    std::vector<std::string> mUAMs;
    std::vector<std::uint8_t> mSignature;
    std::vector<NetworkAddress> mAddresses;
    std::vector<std::string> mDirectoryNames;
    std::string mUTF8Name;
    std::vector<std::uint8_t> mIcon;  // 256 bytes: icon, then mask
};
// False, with `why`, when a field lies outside the block or is cut short.
bool ParseServerStatus(const std::vector<std::uint8_t>& block, ServerStatus* status, std::string* why);

class Client {
public:
    explicit Client(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to a numeric address ("127.0.0.1", "::1").
    bool Connect(const std::string& address, std::uint16_t port);
    void Close();
    bool Connected() const { return mFd >= 0; }
    int Fd() const { return mFd; }
    void SetDeadline(std::chrono::milliseconds deadline) { mDeadline = deadline; }
    // The receive buffer of the socket (0 leaves the system's).
    void SetReceiveBuffer(int bytes);

    // Raw bytes, as they stand.
    bool SendBytes(const std::vector<std::uint8_t>& bytes);
    bool SendPacket(std::uint8_t flags, std::uint8_t command, std::uint16_t requestID, std::uint32_t errorOrOffset,
                    const std::vector<std::uint8_t>& payload);
    // The next packet, whatever it is; nothing on a time-out, an error or
    // the server closing.
    std::optional<Packet> ReadPacket();
    std::optional<Packet> ReadPacket(std::chrono::milliseconds deadline);
    // Waits for the reply to `requestID`, keeping server requests that come
    // first.
    std::optional<Packet> ReadReply(std::uint16_t requestID);
    // True once the server has closed the connection (within the deadline);
    // packets that arrive first are kept in ServerRequests().
    bool WaitForClose(std::chrono::milliseconds deadline);

    // The DSI commands. Each takes the next request ID.
    std::optional<Packet> GetStatus();
    std::optional<Packet> OpenSession(std::optional<std::uint32_t> attentionQuantum = std::nullopt);
    std::optional<Packet> OpenSessionWithOptions(const std::vector<std::uint8_t>& options);
    std::optional<Packet> Command(const std::vector<std::uint8_t>& afp);
    std::optional<Packet> Write(const std::vector<std::uint8_t>& afp, const std::vector<std::uint8_t>& data);
    std::optional<Packet> CloseSession();
    bool SendTickle();
    bool ReplyToAttention(std::uint16_t requestID);

    // Requests the server sent on its own, oldest first.
    std::vector<Packet>& ServerRequests() { return mServerRequests; }
    std::uint16_t NextRequestID() { return mNextRequestID++; }

private:
    bool ReadExactly(std::uint8_t* into, std::size_t length, std::chrono::steady_clock::time_point until);

    int mFd = -1;
    std::chrono::milliseconds mDeadline;
    std::uint16_t mNextRequestID = 1;
    std::vector<Packet> mServerRequests;
};

// AFP commands as byte strings.
std::vector<std::uint8_t> AFPCommand(std::uint8_t code, std::vector<std::uint8_t> parameters = {});

// The login commands as a Mac sends them. FPLogin: the version, the method
// and (when `user` is not empty) the user name as a Pascal string padded to
// even, then the method's data. FPLoginExt: a UTF-8 user name and an empty
// UTF-8 path, padded to even, then the data.
std::vector<std::uint8_t> LoginRequest(const std::string& version, const std::string& uam, const std::string& user,
                                       const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> LoginExtRequest(const std::string& version, const std::string& uam, const std::string& user,
                                          const std::vector<std::uint8_t>& data);
// The Kerberos first step (FPLoginExt with the user and the realm as UTF-8
// names) and its continuation (the session ID the server gave, the client
// principal, the ticket).
std::vector<std::uint8_t> KerberosLoginRequest(const std::string& version, const std::string& user,
                                               const std::string& realm);
std::vector<std::uint8_t> KerberosLoginCont(std::uint16_t sessionID, const std::string& principal,
                                            const std::vector<std::uint8_t>& ticket);
// FPLoginCont with ID 1 and the method's block.
std::vector<std::uint8_t> LoginCont(const std::vector<std::uint8_t>& block);
// A cleartext password: 8 bytes, NUL-padded.
std::vector<std::uint8_t> CleartextPassword(const std::string& password);
// FPChangePassword: the method and the user name as Pascal strings, each
// padded to even, then the method's data.
std::vector<std::uint8_t> ChangePasswordRequest(const std::string& uam, const std::string& user,
                                                const std::vector<std::uint8_t>& data);

// The result a login helper gives when no reply came at all.
constexpr std::int32_t kNoReply = 1;
// A Mac's cleartext login on an open session: FPLogin at `version` with
// "Cleartxt Passwrd"; the AFP result.
std::int32_t LogInWithPassword(Client& client, const std::string& version, const std::string& user,
                               const std::string& password);

}  // namespace dsi
