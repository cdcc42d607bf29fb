// What a client that means harm can and cannot do to the server and to the
// other users of a volume: memory stays bounded by its requests, private
// folders stay private whatever ID is asked for, and malformed or
// out-of-range requests are refused without effect.
#include "tests/conformance/ConformanceFixture.h"

#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/dhx_login.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

namespace {

using namespace conformance;

// Sends requests that a well-behaved client would not send and checks the reply together with what
// it left behind: files and attributes on disk, resident memory, open descriptors. The figures
// read from /proc/self, the lowered descriptor limit and the volumes created by direct calls all
// depend on the server running in this same process. Most tests pair the refusals with a request
// that must still work, so that a server refusing everything would not pass. Files are prepared
// and inspected through the volume's folder on disk, and requests go through logged-in sessions or
// bare connections.
constexpr std::int32_t kIDNotFound = -5034;
constexpr std::int32_t kTooManyFilesOpen = -5026;

// The peak resident size of this process in KiB ("VmHWM"), 0 when unread.
std::uint64_t PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The prefix counts only at the start of a line. stoull skips the blanks after it and
        // stops at the unit, so "VmHWM:   5120 kB" gives 5120.
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

// Starts a new peak: the peak becomes what is resident now.
bool ResetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// The regular files under `folder`, recursively.
std::vector<fs::path> FilesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    // With the error code passed in, a folder that is missing or cannot be read ends the walk
    // instead of throwing. An empty result therefore means no files were found, whether or not the
    // folder exists.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (it->is_regular_file()) {
            files.push_back(it->path());
        }
    }
    return files;
}

// The builders here just lay out request bytes. Nothing is sent until a test hands the result to
// Ask or Code, so a request may be built long before it is used.
class HostileClientTest : public ConformanceFixture {
protected:
    // The ID stands alone, with no folder or path beside it, so the server has to work out by
    // itself where the item lies and whether the user may reach it.
    static Bytes ResolveID(Client& client, std::uint32_t id, std::uint16_t bitmap) {
        Bytes r{kResolveID, 0};
        PutU16(r, client.mVolume);
        PutU32(r, id);
        PutU16(r, bitmap);
        return r;
    }
    static Bytes SetResourceLength(std::uint16_t fork, std::uint64_t length) {
        Bytes r = Client::Ref(kSetForkParms, fork);
        PutU16(r, 0x4000);  // the 64-bit resource fork length
        PutU64(r, length);
        return r;
    }
};

TEST_F(HostileClientTest, AResourceForkWrittenFarOutIsASparseFileOfTheOwner) {
    Client alice = Login(*mAlice, "AFP3.2");
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, "far.bin")), kNoErr);
    const Packet opened = alice.Ask(alice.OpenFork("far.bin", kForkRead | kForkWrite, 0, true));
    ASSERT_EQ(opened.mErrorCode, kNoErr);
    const std::uint16_t fork = U16(opened.mPayload, 2);

    // 256 MiB, far more than the 16 MiB of growth allowed below, so a server that held the fork
    // whole in memory would be noticed.
    constexpr std::uint64_t kFar = 256ull << 20;
    // Without the reset, an earlier and higher peak would hide the growth caused by the write. The
    // peak does not fall afterwards, so the unsigned difference below cannot wrap.
    ASSERT_TRUE(ResetPeakResident());
    const std::uint64_t before = PeakResidentKiB();
    const Packet written = alice.WriteExt(fork, kFar, "0123456789");
    const std::uint64_t after = PeakResidentKiB();
    ASSERT_EQ(written.mErrorCode, kNoErr);
    ASSERT_EQ(written.mPayload.size(), 8u);
    // The reply gives the offset just past the write: 268435456 + 10 = 268435466.
    EXPECT_EQ(U64(written.mPayload, 0), kFar + 10);
    EXPECT_LT(after - before, 16u * 1024) << "peak resident KiB went from " << before << " to " << after;

    // The stream lives in one file of the depot: a hole up to the bytes
    // written, owned by the file's owner so that its space is theirs.
    std::vector<fs::path> depot = FilesUnder(mOne + "/.qvnt-streams");
    // This must stop the test on failure, since depot[0] is used from here on.
    ASSERT_EQ(depot.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(depot[0].c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kFar + 10);
    // st_blocks counts units of 512 bytes. The file claims more than 256 MiB but may occupy less
    // than 1 MiB, which holds only if the gap before the data is a hole.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
    EXPECT_EQ(st.st_uid, mAlice->Uid());
    EXPECT_EQ(st.st_mode & 077, 0u);

    const Packet read = alice.Ask(Client::ReadExt(fork, kFar, 10));
    EXPECT_EQ(std::string(read.mPayload.begin(), read.mPayload.end()), "0123456789");
    // Offset 128 MiB lies in the middle of the hole and must read as zeros.
    const Packet hole = alice.Ask(Client::ReadExt(fork, kFar / 2, 4));
    EXPECT_EQ(hole.mPayload, Bytes(4, 0));

    // A length far out is a truncation of the same file; a short one
    // brings the stream back into the file's attributes.
    ASSERT_TRUE(ResetPeakResident());
    const std::uint64_t beforeLength = PeakResidentKiB();
    EXPECT_EQ(alice.Code(SetResourceLength(fork, 2 * kFar)), kNoErr);
    // Reading the last byte before the new end of 512 MiB shows that the length was taken, without
    // transferring the hole.
    const Packet last = alice.Ask(Client::ReadExt(fork, 2 * kFar - 1, 1));
    EXPECT_EQ(last.mPayload, Bytes(1, 0));
    EXPECT_LT(PeakResidentKiB() - beforeLength, 16u * 1024);
    // The same path is examined again, so the longer fork must still live in the file found above
    // and not in a second one.
    ASSERT_EQ(stat(depot[0].c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 2 * kFar);
    EXPECT_EQ(alice.Code(SetResourceLength(fork, 3)), kNoErr);
    EXPECT_TRUE(FilesUnder(mOne + "/.qvnt-streams").empty());
    // The only write so far was at 256 MiB, so the first three bytes come from the hole and are
    // zeros even after the stream has moved.
    const Packet start = alice.Ask(Client::ReadExt(fork, 0, 3));
    EXPECT_EQ(start.mPayload, Bytes(3, 0));
    EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, fork)), kNoErr);

    // A file that starts small in the attributes moves out whole when a
    // write lands far out, keeping what it held.
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, "grows.bin")), kNoErr);
    const Packet second = alice.Ask(alice.OpenFork("grows.bin", kForkRead | kForkWrite, 0, true));
    ASSERT_EQ(second.mErrorCode, kNoErr);
    const std::uint16_t grows = U16(second.mPayload, 2);
    EXPECT_EQ(alice.WriteExt(grows, 0, "head").mErrorCode, kNoErr);
    // The first write put four bytes at offset 0. This one lands 256 MiB further on, and both ends
    // are read back through the same fork, which must stay usable while its storage changes.
    EXPECT_EQ(alice.WriteExt(grows, kFar, "tail").mErrorCode, kNoErr);
    const Packet head = alice.Ask(Client::ReadExt(grows, 0, 4));
    EXPECT_EQ(std::string(head.mPayload.begin(), head.mPayload.end()), "head");
    const Packet tail = alice.Ask(Client::ReadExt(grows, kFar, 4));
    EXPECT_EQ(std::string(tail.mPayload.begin(), tail.mPayload.end()), "tail");
    EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, grows)), kNoErr);
}

TEST_F(HostileClientTest, IDsInsideAPrivateFolderRevealNothingToAnotherUser) {
    Client alice = Login(*mAlice, "AFP3.2");
    ASSERT_EQ(alice.Code(alice.Simple(kCreateDir, "Private")), kNoErr);
    ASSERT_EQ(alice.Code(alice.Simple(kCreateDir, "Private/Inner")), kNoErr);
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, "Private/Inner/secret.txt")), kNoErr);
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, "open.txt")), kNoErr);
    // Mode 0700 is set on disk after the items inside were made. The inner folder and the file
    // keep their own modes, so the protection has to come from checking the folders above them.
    ASSERT_EQ(chmod((mOne + "/Private").c_str(), 0700), 0);
    // Alice collects the IDs because Bob could not look up the inner ones himself. His request for
    // openID below shows that an ID learned in her session also works in his, so the refusals are
    // not merely unknown numbers.
    const std::uint32_t privateID = alice.NodeID("Private");
    const std::uint32_t innerID = alice.NodeID("Private/Inner");
    const std::uint32_t secretID = alice.NodeID("Private/Inner/secret.txt");
    const std::uint32_t openID = alice.NodeID("open.txt");
    ASSERT_NE(innerID, 0u);
    ASSERT_NE(secretID, 0u);
    constexpr std::uint16_t kNameAndSize = 0x0040 | 0x0200;  // long name, data fork length

    // Alice reaches her own, and Bob what lies open.
    EXPECT_EQ(alice.Code(ResolveID(alice, secretID, kNameAndSize)), kNoErr);
    Client bob = Login(*mBob, "AFP3.2");
    EXPECT_EQ(bob.Code(ResolveID(bob, openID, kNameAndSize)), kNoErr);
    // The folder itself lies in the open root: Bob sees it, not into it.
    EXPECT_EQ(bob.Code(bob.GetFileDirParms("", 0x0040, 0x0040, privateID)), kNoErr);

    // The rows approach the same private items by path, by ID alone, and by a name relative to a
    // folder's ID. The last row starts from the private folder itself, whose own parameters Bob
    // was just allowed to read.
    const std::pair<const char*, Bytes> refused[] = {
        {"the file by its path", bob.GetFileDirParms("Private/Inner/secret.txt", 0x0040, 0x0040)},
        {"resolve the file's ID", ResolveID(bob, secretID, kNameAndSize)},
        {"parameters by the inner folder's ID", bob.GetFileDirParms("", 0x0040, 0x0040, innerID)},
        {"a name in the inner folder", bob.GetFileDirParms("secret.txt", 0x0040, 0x0040, innerID)},
        {"a name in the private folder", bob.GetFileDirParms("Inner", 0x0040, 0x0040, privateID)},
    };
    for (const auto& [what, request] : refused) {
        SCOPED_TRACE(what);
        const Packet reply = bob.Ask(request);
        // Which of the three codes comes back may differ by route. What matters is that the
        // request fails and, as checked next, that no name or size comes with it.
        EXPECT_TRUE(reply.mErrorCode == kAccessDenied || reply.mErrorCode == kIDNotFound ||
                    reply.mErrorCode == kObjectNotFound)
            << reply.mErrorCode;
        EXPECT_TRUE(reply.mPayload.empty());
    }
}

TEST_F(HostileClientTest, ASessionHoldsABoundedNumberOfForks) {
    Client alice = Login(*mAlice, "AFP3.2");
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, "many.txt")), kNoErr);
    std::vector<std::uint16_t> forks;
    std::int32_t refused = kNoErr;
    // The loop ends at the first refusal. If 5000 opens all succeed, refused is still kNoErr and
    // the check below fails instead of the loop running on.
    for (int i = 0; i < 5000 && refused == kNoErr; ++i) {
        const Packet reply = alice.Ask(alice.OpenFork("many.txt", kForkRead, 0));
        refused = reply.mErrorCode;
        if (refused == kNoErr) {
            forks.push_back(U16(reply.mPayload, 2));
        }
    }
    EXPECT_EQ(refused, kTooManyFilesOpen);
    EXPECT_LT(forks.size(), 5000u);
    // Another user still logs in and opens, and a closed fork makes room.
    Client bob = Login(*mBob, "AFP3.2");
    const Packet bobs = bob.Ask(bob.OpenFork("many.txt", kForkRead, 0));
    EXPECT_EQ(bobs.mErrorCode, kNoErr);
    ASSERT_FALSE(forks.empty());
    // One close must be enough for the next open to succeed, so the limit counts forks open now
    // and not all those opened during the session.
    EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, forks.back())), kNoErr);
    EXPECT_EQ(alice.Ask(alice.OpenFork("many.txt", kForkRead, 0)).mErrorCode, kNoErr);
}

// However many sessions a user holds forks in, the server stops handing
// out descriptors for forks before a new connection and login run short.
TEST_F(HostileClientTest, ForksOfAllSessionsLeaveDescriptorsForANewLogin) {
    constexpr int kFiles = 600;
    for (int i = 0; i < kFiles; ++i) {
        WriteFile(mOne + "/f" + std::to_string(i), "x");
    }
    Client alice = Login(*mAlice, "AFP3.2");
    // Two sessions of the same user take turns below, so the refusal has to come from a count
    // across sessions.
    Client aliceAgain = Login(*mAlice, "AFP3.2");
    // The process's limit lowered to a little above what it uses: the forks
    // reach it long before a session's own cap.
    struct Limit {
        rlimit mSaved{};
        Limit() { getrlimit(RLIMIT_NOFILE, &mSaved); }
        // The destructor puts the limit back even when an ASSERT leaves the test early. Later
        // tests in this process would otherwise run with the lowered one.
        ~Limit() { setrlimit(RLIMIT_NOFILE, &mSaved); }
    } restore;
    std::size_t used = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) {
        // The count includes the descriptor that the directory walk itself holds, so it may be
        // slightly high, which does not matter next to the margin of 700.
        ++used;
    }
    rlimit lowered = restore.mSaved;
    // With one descriptor for each fork, 600 forks would still fit in the 700 spare ones, so a
    // refusal then means the server stopped early to keep a reserve. Only the soft limit is
    // lowered, which lets the destructor raise it again.
    lowered.rlim_cur = used + 700;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    std::int32_t refused = kNoErr;
    int opened = 0;
    for (int i = 0; i < kFiles && refused == kNoErr; ++i) {
        Client& client = i % 2 == 0 ? alice : aliceAgain;
        refused = client.Code(client.OpenFork("f" + std::to_string(i), kForkRead));
        opened += refused == kNoErr ? 1 : 0;
    }
    EXPECT_EQ(refused, kTooManyFilesOpen) << "after " << opened << " forks";
    Client bob = Login(*mBob, "AFP3.2");
    // Alice's forks are still open at this point. A volume number other than 0 shows that Bob got
    // through the connection, the login and the opening of the volume.
    EXPECT_NE(bob.mVolume, 0);
    EXPECT_EQ(bob.Code(bob.GetFileDirParms("f0", 0x0040, 0x0040)), kNoErr);
}

TEST_F(HostileClientTest, LoginsWithMalformedNamesOrKeysAreRefused) {
    const std::vector<std::uint8_t> password = dsi::CleartextPassword(mPassword);
    std::vector<std::uint8_t> typeNine = dsi::LoginExtRequest("AFP3.2", "Cleartxt Passwrd", mAlice->Name(), password);
    // The index is 28: four leading bytes, then a length byte and 6 characters of version, then a
    // length byte and 16 of method. It must be recalculated if either string changes.
    typeNine[4 + 1 + 6 + 1 + 16] = 9;  // the user name's type, after the version and the method
    std::vector<std::uint8_t> prime(kDHXPrime, kDHXPrime + kDHXKeySize);
    std::vector<std::uint8_t> minusOne = prime;
    // The numbers are stored with the high byte first, so the last byte is the lowest. As it is
    // odd, taking one away needs no borrow from the byte before.
    minusOne.back() -= 1;  // p is odd
    std::vector<std::uint8_t> one(kDHXKeySize, 0);
    one.back() = 1;
    // In a Diffie-Hellman exchange the values 0, 1 and p - 1 confine the shared key to 0, 1 or p -
    // 1 whatever secret the server picks, and p counts as 0. The last row, all bits set, tests a
    // number outside the range altogether.
    const std::pair<const char*, std::vector<std::uint8_t>> refused[] = {
        {"a NUL inside the name",
         dsi::LoginRequest("AFP3.2", "Cleartxt Passwrd", mAlice->Name() + std::string(1, '\0') + "junk", password)},
        {"name type 9", typeNine},
        {"Ma = 0", dsi::LoginRequest("AFP3.2", "DHCAST128", mAlice->Name(), std::vector<std::uint8_t>(kDHXKeySize, 0))},
        {"Ma = 1", dsi::LoginRequest("AFP3.2", "DHCAST128", mAlice->Name(), one)},
        {"Ma = p - 1", dsi::LoginRequest("AFP3.2", "DHCAST128", mAlice->Name(), minusOne)},
        {"Ma = p", dsi::LoginRequest("AFP3.2", "DHCAST128", mAlice->Name(), prime)},
        {"Ma above p", dsi::LoginRequest("AFP3.2", "DHCAST128", mAlice->Name(), std::vector<std::uint8_t>(kDHXKeySize, 0xFF))},
    };
    for (const auto& [what, request] : refused) {
        SCOPED_TRACE(what);
        // Each request gets its own session, so one refusal cannot influence the answer to the
        // next.
        std::unique_ptr<dsi::Client> client = OpenSession();
        const std::optional<Packet> reply = client->Command(request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_NE(reply->mErrorCode, kNoErr);
        // kAuthContinue would mean that the server accepted the key and went on with the exchange,
        // so it counts as a failure just like a finished login.
        EXPECT_NE(reply->mErrorCode, kAuthContinue);
        EXPECT_TRUE(reply->mPayload.empty());
    }
    // The well-formed login still goes in.
    std::unique_ptr<dsi::Client> client = OpenSession();
    const std::optional<Packet> reply =
        client->Command(dsi::LoginRequest("AFP3.2", "Cleartxt Passwrd", mAlice->Name(), password));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kNoErr);
}

TEST_F(HostileClientTest, ACommandBeforeTheSessionIsOpenClosesTheConnection) {
    EXPECT_TRUE(Connect()->GetStatus().has_value()) << "status needs no session";

    std::unique_ptr<dsi::Client> early = Connect();
    // The packet is sent directly on a bare connection, with no session opened first. The login
    // inside is well formed and carries the right password, so the missing session is the one
    // thing wrong with it.
    ASSERT_TRUE(early->SendPacket(0, dsi::kCommand, early->NextRequestID(), 0,
                                  dsi::LoginRequest("AFP3.2", "Cleartxt Passwrd", mAlice->Name(),
                                                    dsi::CleartextPassword(mPassword))));
    EXPECT_TRUE(early->WaitForClose(std::chrono::seconds(30)));
    EXPECT_TRUE(early->ServerRequests().empty()) << "no reply before the close";
}

TEST_F(HostileClientTest, SessionTokensAreNotCounted) {
    std::vector<std::uint32_t> tokens;
    for (int i = 0; i < 4; ++i) {
        // The client goes out of scope at the end of each round, so the four tokens come from four
        // separate logins.
        Client alice = Login(*mAlice, "AFP3.2");
        Bytes request{kGetSessionToken, 0};
        PutU16(request, 0);
        const Packet reply = alice.Ask(request);
        ASSERT_EQ(reply.mErrorCode, kNoErr);
        // The token is read from the last four of the eight bytes, after a leading four-byte
        // field.
        ASSERT_EQ(reply.mPayload.size(), 8u);
        tokens.push_back(U32(reply.mPayload, 4));
    }
    int sequential = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        // The subtraction is unsigned: a token lower than the one before wraps to a large number
        // and is not counted, unless it wraps to within 16. Tokens 100, 101, 105 would count two,
        // and a repeated token counts as well, with a difference of 0.
        sequential += tokens[i] - tokens[i - 1] < 16 ? 1 : 0;
    }
    // Four tokens give three gaps. A counter would make all three small, while one or two small
    // gaps by chance are tolerated.
    EXPECT_LT(sequential, 3) << "tokens " << tokens[0] << ", " << tokens[1] << ", " << tokens[2] << ", " << tokens[3];
}

TEST_F(HostileClientTest, TheStatusOffersGuestsOnlyWhileTheyAreAllowed) {
    // The setting is shared by the whole process, so it is remembered here and put back at the end
    // for the tests that follow.
    const bool previous = GetAllowGuest();
    auto methods = [this] {
        const std::optional<Packet> status = Connect()->GetStatus();
        return status.has_value() ? std::string(status->mPayload.begin(), status->mPayload.end()) : std::string();
    };
    SetAllowGuest(false);
    EXPECT_EQ(methods().find("No User Authent"), std::string::npos);
    SetAllowGuest(previous);
}

TEST_F(HostileClientTest, VolumePasswordsAreTriedNoFasterThanTheBackOffAllows) {
    const std::string folder = Folder("locked");
    VolumeRegistryData record(u"Locked", Utf8ToUtf16(folder), u"right123", 0, 0xFFFFFFFF, false, false, true, u"",
                              false, false, false, false, 100, false, u"", false);
    afp_volume* volume = record.CreateVolume();
    // CreateVolume can return before the volume has finished its set-up, so the test waits for
    // that before it sends anything.
    ASSERT_TRUE(volume != nullptr && WaitForMemoryState([volume] { return volume->IsInitFinished(); }));
    Client alice = Login(*mAlice, "AFP3.2");
    auto open = [&](const std::string& password) {
        Bytes request{kOpenVol, 0};
        PutU16(request, 0x0020);
        request.push_back(6);
        request.insert(request.end(), {'L', 'o', 'c', 'k', 'e', 'd'});
        Pad(request);
        std::string padded = password;
        // The password field is eight bytes wide and filled up with zeros: "wrong" is sent as five
        // letters and three zero bytes, while "right123" fills it exactly.
        padded.resize(8, '\0');
        request.insert(request.end(), padded.begin(), padded.end());
        return alice.Code(request);
    };
    // Four wrong passwords in a row bring on the hold, so the right one sent straight after is
    // denied too.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(open("wrong"), kAccessDenied);
    }
    // Held back: even the right password is not looked at for a while,
    // and once the hold is over it opens the volume.
    EXPECT_EQ(open("right123"), kAccessDenied);
    // Each poll is itself an attempt with the right password. The wait succeeds only if such
    // attempts during the hold do not keep prolonging it beyond the 60 seconds.
    EXPECT_TRUE(WaitForMemoryState([&] { return open("right123") == kNoErr; }, std::chrono::seconds(60)));
}

TEST_F(HostileClientTest, NamesPlantedAtAVolumeRootAreSetAsideAndTheVolumeComesOnLine) {
    // A local user who may write the root of a volume that is off line
    // plants a stream folder of their own and makes the trash a link.
    const std::string folder = Folder("planted");
    const std::string outside = Folder("outside");
    // The folder behind the link starts with owner rights alone. They are compared again below, so
    // a change of mode that followed the link would show, as would a file created through it.
    fs::permissions(outside, fs::perms::owner_all);
    const std::string depot = folder + "/.qvnt-streams";
    fs::create_directory(depot);
    WriteFile(depot + "/bait", "bob's");
    ASSERT_EQ(chown(depot.c_str(), mBob->Uid(), 0), 0);
    // Bob owns the depot and anyone may write it. A server that adopted it as it stands would
    // store other users' streams where he could read or replace them.
    ASSERT_EQ(chmod(depot.c_str(), 0777), 0);
    fs::create_directory_symlink(outside, folder + "/Network Trash Folder");

    afp_volume* volume = CreateVolume(u"Planted", folder);
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(volume->IsOnline());
    // Both moved aside as they were, nothing written through the link.
    EXPECT_TRUE(fs::is_symlink(folder + "/Network Trash Folder.set-aside-1"));
    EXPECT_EQ(Contents(depot + ".set-aside-1/bait"), "bob's");
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(outside));
    // symlink_status does not follow links, so this passes only when a real folder has taken the
    // place of the planted link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder + "/Network Trash Folder")));

    // Large streams go to a depot of the server's own.
    Client alice = Login(*mAlice, "AFP3.2", "Planted");
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, "doc.txt")), kNoErr);
    const Packet opened = alice.Ask(alice.OpenFork("doc.txt", kForkRead | kForkWrite, 0, true));
    ASSERT_EQ(opened.mErrorCode, kNoErr);
    const std::uint16_t fork = U16(opened.mPayload, 2);
    const std::string large(100000, 'r');
    ASSERT_EQ(alice.WriteExt(fork, 0, large).mErrorCode, kNoErr);
    const Packet read = alice.Ask(Client::ReadExt(fork, 50000, 1000));
    EXPECT_EQ(std::string(read.mPayload.begin(), read.mPayload.end()), std::string(1000, 'r'));
    struct stat st {};
    // lstat looks at the name itself, so a link to a folder would fail the S_ISDIR check. The
    // folder must belong to root, and neither group nor others may write it.
    ASSERT_EQ(lstat(depot.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    // The new depot holds just the stream written above, and the one set aside still holds just
    // the bait, so the two were not mixed.
    EXPECT_EQ(FilesUnder(depot).size(), 1u);
    EXPECT_EQ(FilesUnder(depot + ".set-aside-1").size(), 1u);
}

TEST_F(HostileClientTest, ForkLengthsNoDiskHoldsAreRefusedOrKept) {
    Client alice = Login(*mAlice, "AFP3.2");
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, "lengths.bin")), kNoErr);
    struct Row {
        const char* what;
        bool resource;
        std::uint64_t length;
    } rows[] = {
        {"data fork of 2^63 - 1", false, 0x7FFFFFFFFFFFFFFFull},
        {"resource fork of 2^40", true, 1ull << 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Packet opened = alice.Ask(alice.OpenFork("lengths.bin", kForkRead | kForkWrite, 0, row.resource));
        ASSERT_EQ(opened.mErrorCode, kNoErr);
        const std::uint16_t fork = U16(opened.mPayload, 2);
        const std::uint16_t bit = row.resource ? 0x4000 : 0x0800;  // the 64-bit lengths
        Bytes set = Client::Ref(kSetForkParms, fork);
        PutU16(set, bit);
        PutU64(set, row.length);
        const std::int32_t code = alice.Code(set);
        Bytes get = Client::Ref(kGetForkParms, fork);
        PutU16(get, bit);
        const Packet got = alice.Ask(get);
        ASSERT_EQ(got.mErrorCode, kNoErr);
        // The reply is the two-byte bitmap and the eight-byte length, which is why the length is
        // read at offset 2.
        ASSERT_EQ(got.mPayload.size(), 10u);
        // Refused and nothing changed, or taken and told as taken: never a
        // success that leaves the fork as it was.
        if (code == kNoErr) {
            EXPECT_EQ(U64(got.mPayload, 2), row.length);
            // An accepted length is set back to 0, so the huge size does not stay on the file for
            // the next row or for the check of its size on disk.
            Bytes back = Client::Ref(kSetForkParms, fork);
            PutU16(back, bit);
            PutU64(back, 0);
            EXPECT_EQ(alice.Code(back), kNoErr);
        } else {
            EXPECT_TRUE(code == kDiskFull || code == kParmErr) << code;
            // The file was just created, so after a refusal its length must still be 0.
            EXPECT_EQ(U64(got.mPayload, 2), 0u);
        }
        EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, fork)), kNoErr);
    }
    struct stat st {};
    ASSERT_EQ(stat((mOne + "/lengths.bin").c_str(), &st), 0);
    // Whatever was accepted above, the data fork may not have taken 1 MiB of real disk space.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
}

TEST_F(HostileClientTest, NamesOverTheLimitAreRefusedNeverCut) {
    Client alice = Login(*mAlice, "AFP3.2");
    const std::string fits(255, 'n');
    // 256 characters, one over the limit. Cut to 255, the name would be exactly that of the file
    // just created, so any shortening runs into an existing item.
    const std::string over = fits + "x";
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, fits)), kNoErr);
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, "short.txt")), kNoErr);
    Bytes rename{kRename, 0};
    PutU16(rename, alice.mVolume);
    PutU32(rename, kRootID);
    Append(rename, UTF8Path("short.txt"));
    Append(rename, UTF8Path(over));
    struct Row {
        const char* what;
        Bytes request;
    } rows[] = {
        {"file created", alice.Simple(kCreateFile, over)},
        {"folder created", alice.Simple(kCreateDir, over + "d")},
        {"renamed", rename},
        {"moved and renamed", alice.TwoPaths(kMoveAndRename, "short.txt", "", over)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::int32_t code = alice.Code(row.request);
        EXPECT_NE(code, kNoErr);
        // kObjectExists would mean that the name had been cut and then compared with the existing
        // file, which is a refusal for the wrong reason.
        EXPECT_NE(code, kObjectExists);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mOne)) {
        names.push_back(entry.path().filename());
    }
    // The long name appears once and short.txt is still under its old name, so neither the rename
    // nor the move took effect before being refused.
    EXPECT_EQ(std::count(names.begin(), names.end(), fits), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "short.txt"), 1);
    EXPECT_EQ(fs::file_size(mOne + "/" + fits), 0u);
}

// What a volume holds on disk below its root: each item's change time and
// attributes, the server's private folders included.
std::map<std::string, std::string> DiskState(const std::string& root) {
    std::map<std::string, std::string> state;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it); it.increment(error)) {
        const std::string path = it->path();
        struct statx st {};
        // The change time moves when data, attributes, mode or owner change, so equal maps before
        // and after mean that the items were left alone. For a link, the link itself is examined
        // and not its target.
        statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME | STATX_SIZE, &st);
        std::string entry = std::to_string(st.stx_ctime.tv_sec) + "." + std::to_string(st.stx_ctime.tv_nsec) + " " +
                            std::to_string(st.stx_size) + ";";
        std::string names(65536, '\0');
        const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
        names.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        // The list is a run of names, each ended by a zero byte, so the next one starts at the
        // length plus one: in "user.a" followed by "user.b" the starts are 0 and 7. A failed call
        // was turned into an empty list above.
        for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
            entry += std::string(names.c_str() + at) + ";";
        }
        state[path.substr(root.size())] = entry;
    }
    return state;
}

// Every way a client reads a resource fork or asks its length, on a file
// that has none: each answers an empty fork and nothing is written, on a
// read-only volume and on a writable one where only reading is asked
// (also by a user who may not write the file).
TEST_F(HostileClientTest, ResourceForksReadOnAReadOnlyVolumeLeaveTheFilesAlone) {
    constexpr std::uint16_t kExtResourceLength = 0x4000;
    const std::string folder = Folder("readonly");
    WriteFile(folder + "/plain.txt", "plain");
    WriteFile(folder + "/forked.txt", "forked");
    // The five bytes are the four letters and their closing zero. The read near the end of this
    // test expects the four letters alone, so the stored zero is not part of the fork.
    ASSERT_EQ(setxattr((folder + "/forked.txt").c_str(), "user.DosStream.AFP_Resource:$DATA", "rsrc", 5, 0), 0);
    VolumeRegistryData record(u"ReadOnly", Utf8ToUtf16(folder), u"", kVolumeProperty_ReadOnly, 0xFFFFFFFF, false,
                              false, true, u"", false, false, false, false, 100, false, u"", false);
    afp_volume* volume = record.CreateVolume();
    ASSERT_TRUE(volume != nullptr && WaitForMemoryState([volume] { return volume->IsInitFinished(); }));
    WriteFile(mOne + "/alices.txt", "alice's");
    ASSERT_EQ(chown((mOne + "/alices.txt").c_str(), mAlice->Uid(), mAlice->Gid()), 0);
    // Mode 0644 with Alice as owner lets Bob read this file but not write it, which one of the
    // rows below relies on.
    ASSERT_EQ(chmod((mOne + "/alices.txt").c_str(), 0644), 0);

    auto openVolume = [](Client& client, const std::string& name) {
        Bytes open{kOpenVol, 0};
        PutU16(open, 0x0020);  // the volume's ID
        open.push_back(static_cast<std::uint8_t>(name.size()));
        open.insert(open.end(), name.begin(), name.end());
        const Packet opened = client.Ask(open);
        EXPECT_EQ(opened.mErrorCode, kNoErr) << name;
        // The reply holds the bitmap and the volume's number. Any other size gives 0, since a
        // function that returns a value cannot use ASSERT to leave.
        return opened.mPayload.size() == 4 ? U16(opened.mPayload, 2) : std::uint16_t{0};
    };
    // Reads the missing resource fork of `name` every way there is; the
    // copy goes to volume Two.
    auto readEveryWay = [&](Client& client, const std::string& name) {
        const std::uint16_t two = openVolume(client, "Two");
        const Packet opened = client.Ask(client.OpenFork(name, kForkRead, kExtResourceLength, true));
        ASSERT_EQ(opened.mErrorCode, kNoErr) << "opened to be read";
        // Twelve bytes: bitmap, fork number and the 64-bit length asked for in the open, which
        // starts at offset 4.
        ASSERT_EQ(opened.mPayload.size(), 12u);
        EXPECT_EQ(U64(opened.mPayload, 4), 0u);
        const std::uint16_t fork = U16(opened.mPayload, 2);
        EXPECT_TRUE(client.Ask(Client::ReadExt(fork, 0, 100)).mPayload.empty()) << "FPReadExt";
        EXPECT_TRUE(client.Ask(Client::Read32(fork, 0, 100)).mPayload.empty()) << "FPRead";
        Bytes forkParms = Client::Ref(kGetForkParms, fork);
        PutU16(forkParms, kExtResourceLength);
        const Packet parms = client.Ask(forkParms);
        EXPECT_EQ(parms.mErrorCode, kNoErr);
        EXPECT_TRUE(parms.mPayload.size() == 10 && U64(parms.mPayload, 2) == 0) << "FPGetForkParms";
        EXPECT_EQ(client.Code(Client::Ref(kCloseFork, fork)), kNoErr);

        Bytes fileParms{kGetFileDirParms, 0};
        PutU16(fileParms, client.mVolume);
        PutU32(fileParms, kRootID);
        PutU16(fileParms, kExtResourceLength);
        PutU16(fileParms, 0);
        Append(fileParms, UTF8Path(name));
        const Packet got = client.Ask(fileParms);
        EXPECT_EQ(got.mErrorCode, kNoErr);
        // Here the length starts at offset 6, after the file bitmap, the folder bitmap and two
        // bytes telling a file from a folder, which makes 14 bytes in all.
        EXPECT_TRUE(got.mPayload.size() == 14 && U64(got.mPayload, 6) == 0) << "FPGetFileDirParms";

        // This lists the root, up to 100 entries starting with the first, so the length is asked
        // for the other files there too and not just for the named one.
        Bytes enumerate{kEnumerateExt2, 0};
        PutU16(enumerate, client.mVolume);
        PutU32(enumerate, kRootID);
        PutU16(enumerate, kExtResourceLength);
        PutU16(enumerate, 0);
        PutU16(enumerate, 100);
        PutU32(enumerate, 1);
        PutU32(enumerate, 65536);
        Append(enumerate, UTF8Path(""));
        EXPECT_EQ(client.Code(enumerate), kNoErr) << "FPEnumerateExt2";

        Bytes copy{kCopyFile, 0};
        PutU16(copy, client.mVolume);
        PutU32(copy, kRootID);
        PutU16(copy, two);
        PutU32(copy, kRootID);
        Append(copy, UTF8Path(name));
        Append(copy, UTF8Path(""));
        Append(copy, UTF8Path(""));
        EXPECT_EQ(client.Code(copy), kNoErr) << "FPCopyFile";
        // Two rows copy alices.txt, so the copy is removed to let the later one start without it.
        // The copy lies in volume Two, outside the folder whose state is compared.
        fs::remove(mTwo + "/" + name);
    };

    Client alice = Login(*mAlice, "AFP3.2", "ReadOnly");
    Client bob = Login(*mBob, "AFP3.2");
    Client aliceOnOne = Login(*mAlice, "AFP3.2");
    // A locked file (write-inhibited) is read without unlocking it.
    ASSERT_EQ(aliceOnOne.Code(aliceOnOne.Simple(kCreateFile, "locked.txt")), kNoErr);
    Bytes lock{kSetFileParms, 0};
    PutU16(lock, aliceOnOne.mVolume);
    PutU32(lock, kRootID);
    PutU16(lock, 0x0001);  // attributes
    Append(lock, UTF8Path("locked.txt"));
    // Parameters start at an even offset, so a padding byte goes in after a path that ends on an
    // odd one.
    Pad(lock);
    PutU16(lock, 0x8000 | 0x0020);  // set write-inhibit
    ASSERT_EQ(aliceOnOne.Code(lock), kNoErr);
    struct Row {
        const char* what;
        Client* client;
        std::string root;
        std::string name;
    } rows[] = {
        {"a read-only volume", &alice, folder, "plain.txt"},
        {"a writable volume, by its owner", &aliceOnOne, mOne, "alices.txt"},
        {"a writable volume, by a user who may only read the file", &bob, mOne, "alices.txt"},
        {"a locked file", &aliceOnOne, mOne, "locked.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The state is taken per row, just before the reads, so that the preparations above and
        // the earlier rows do not count as changes.
        const auto before = DiskState(row.root);
        readEveryWay(*row.client, row.name);
        EXPECT_EQ(DiskState(row.root), before);
    }

    // A fork that is there reads as it is, and stays as it was.
    const auto before = DiskState(folder);
    const Packet opened = alice.Ask(alice.OpenFork("forked.txt", kForkRead, 0, true));
    ASSERT_EQ(opened.mErrorCode, kNoErr);
    const std::uint16_t fork = U16(opened.mPayload, 2);
    const Packet read = alice.Ask(Client::ReadExt(fork, 0, 100));
    EXPECT_EQ(std::string(read.mPayload.begin(), read.mPayload.end()), "rsrc");
    EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, fork)), kNoErr);
    EXPECT_EQ(DiskState(folder), before);

    // The owner's writer makes the fork; a reader opened before sees it.
    const Packet reader = aliceOnOne.Ask(aliceOnOne.OpenFork("alices.txt", kForkRead, 0, true));
    ASSERT_EQ(reader.mErrorCode, kNoErr);
    const Packet writer = aliceOnOne.Ask(aliceOnOne.OpenFork("alices.txt", kForkRead | kForkWrite, 0, true));
    ASSERT_EQ(writer.mErrorCode, kNoErr);
    EXPECT_EQ(aliceOnOne.WriteExt(U16(writer.mPayload, 2), 0, "made").mErrorCode, kNoErr);
    const Packet seen = aliceOnOne.Ask(Client::ReadExt(U16(reader.mPayload, 2), 0, 100));
    EXPECT_EQ(std::string(seen.mPayload.begin(), seen.mPayload.end()), "made");
}

TEST_F(HostileClientTest, StreamsOfAnItemAreWrittenOnlyWithTheRightsOnTheItem) {
    Client alice = Login(*mAlice, "AFP3.2");
    ASSERT_EQ(alice.Code(alice.Simple(kCreateDir, "AliceDir")), kNoErr);
    ASSERT_EQ(alice.Code(alice.Simple(kCreateFile, "AliceDir/note.txt")), kNoErr);
    const std::string folder = mOne + "/AliceDir";
    // These modes let Bob list the folder and read the file but write neither, so the refusals
    // below are about writing and not about reaching the items.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod((folder + "/note.txt").c_str(), 0644), 0);
    auto setFinderInfo = [](Client& client, const std::string& path, bool folderItem, std::uint8_t fill) {
        Bytes r{folderItem ? kSetDirParms : kSetFileDirParms, 0};
        PutU16(r, client.mVolume);
        PutU32(r, kRootID);
        PutU16(r, 0x0020);  // Finder info
        Append(r, UTF8Path(path));
        Pad(r);
        // Finder info is 32 bytes long. Filling it with one letter per user makes the stored value
        // differ from what was there before.
        r.insert(r.end(), 32, fill);
        return client.Code(r);
    };
    auto attributes = [](const std::string& path) {
        std::string names(4096, '\0');
        const ssize_t length = listxattr(path.c_str(), names.data(), names.size());
        names.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        std::string values;
        for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
            char value[4096];
            const ssize_t size = getxattr(path.c_str(), names.c_str() + at, value, sizeof value);
            // Values are recorded along with the names, so overwriting an existing attribute shows
            // up as well as adding one. An attribute that cannot be read counts as empty.
            values += std::string(names.c_str() + at) + "=" + std::string(value, size > 0 ? size : 0) + ";";
        }
        return values;
    };
    const std::string folderBefore = attributes(folder);
    const std::string fileBefore = attributes(folder + "/note.txt");

    // Bob may read both, write neither: no stream is made or changed.
    Client bob = Login(*mBob, "AFP3.2");
    EXPECT_EQ(setFinderInfo(bob, "AliceDir", true, 'b'), kAccessDenied);
    EXPECT_EQ(setFinderInfo(bob, "AliceDir/note.txt", false, 'b'), kAccessDenied);
    EXPECT_EQ(bob.Ask(bob.OpenFork("AliceDir/note.txt", kForkRead | kForkWrite, 0, true)).mErrorCode,
              kAccessDenied);
    // The code alone is not enough, since a server could refuse after having written part of a
    // stream. The attributes must be the same as before Bob's requests.
    EXPECT_EQ(attributes(folder), folderBefore);
    EXPECT_EQ(attributes(folder + "/note.txt"), fileBefore);

    // Alice, who may write them, changes both.
    EXPECT_EQ(setFinderInfo(alice, "AliceDir", true, 'a'), kNoErr);
    EXPECT_EQ(setFinderInfo(alice, "AliceDir/note.txt", false, 'a'), kNoErr);
    // That Alice's changes show up here proves that the comparison can see such a write, which
    // gives the equal results for Bob their meaning.
    EXPECT_NE(attributes(folder), folderBefore);
    EXPECT_NE(attributes(folder + "/note.txt"), fileBefore);
}

}  // namespace

