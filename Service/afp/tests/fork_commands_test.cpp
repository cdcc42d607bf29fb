// The fork commands over a real DSI connection: open, read, write (through
// DSIWrite), newline-mask and end-of-fork reads, the fork's parameters and
// length, flushes, byte-range locks in both widths, reference numbers, the
// resource fork; two sessions on one volume, whose deny modes and locks
// hold against each other; the administrator's open-file list and forced
// closes; and the errors. Every effect is checked on disk as well. A read
// whose range is in memory is answered on the session's shard, one that
// must wait for the disk on a worker.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/afp/afp_command_observer.h"
#include "Service/catalog/tests/memory_admin_pipe.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/linux/sys_calls.h"
#include "tests/support/PageCache.h"
#include "tests/support/Wait.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace afptest;

constexpr std::uint16_t kRead_ = 0x0001;
constexpr std::uint16_t kWrite_ = 0x0002;
constexpr std::uint16_t kDenyRead = 0x0010;
constexpr std::uint16_t kDenyWrite = 0x0020;

class ForkCommandsTest : public VolumeSessionFixture {
protected:
    // FPOpenFork of a file in the root, asking for the data fork length.
    Bytes OpenFork(const std::string& name, std::uint16_t access, bool resource = false,
                   std::uint16_t bitmap = 0x0200) {
        Bytes request{kOpenFork, static_cast<std::uint8_t>(resource ? 0x80 : 0)};
        PutU16(request, mVolumeID);
        PutU32(request, 2);
        PutU16(request, bitmap);
        PutU16(request, access);
        Append(request, LongNamePath(name));
        return request;
    }
    // Opens and returns the reference number (0 when refused).
    std::uint16_t Open(dsi::Client& client, const std::string& name, std::uint16_t access, bool resource = false) {
        const Packet reply = Ask(client, OpenFork(name, access, resource));
        EXPECT_EQ(reply.mErrorCode, kNoErr) << name;
        return reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
    }
    static Bytes RefCommand(std::uint8_t command, std::uint16_t refNum) {
        Bytes request{command, 0};
        PutU16(request, refNum);
        return request;
    }
    static Bytes ReadExt(std::uint16_t refNum, std::uint64_t offset, std::uint64_t count) {
        Bytes request = RefCommand(kReadExt, refNum);
        PutU64(request, offset);
        PutU64(request, count);
        return request;
    }
    static Bytes Read32(std::uint16_t refNum, std::uint32_t offset, std::uint32_t count, std::uint8_t mask = 0,
                        std::uint8_t newline = 0) {
        Bytes request = RefCommand(kRead, refNum);
        PutU32(request, offset);
        PutU32(request, count);
        request.push_back(mask);
        request.push_back(newline);
        return request;
    }
    static Packet WriteExt(dsi::Client& client, std::uint16_t refNum, std::uint64_t offset, const std::string& data,
                           bool fromEnd = false) {
        Bytes request{kWriteExt, static_cast<std::uint8_t>(fromEnd ? 0x80 : 0)};
        PutU16(request, refNum);
        PutU64(request, offset);
        PutU64(request, data.size());
        std::optional<Packet> reply = client.Write(request, Bytes(data.begin(), data.end()));
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Packet{});
    }
    static Packet Write32(dsi::Client& client, std::uint16_t refNum, std::int32_t offset, const std::string& data,
                          bool fromEnd = false) {
        Bytes request{kWrite, static_cast<std::uint8_t>(fromEnd ? 0x80 : 0)};
        PutU16(request, refNum);
        PutU32(request, static_cast<std::uint32_t>(offset));
        PutU32(request, static_cast<std::uint32_t>(data.size()));
        std::optional<Packet> reply = client.Write(request, Bytes(data.begin(), data.end()));
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Packet{});
    }
    static Bytes Lock(bool extended, std::uint16_t refNum, std::int64_t offset, std::int64_t length,
                      bool unlock = false) {
        Bytes request{extended ? kByteRangeLockExt : kByteRangeLock, static_cast<std::uint8_t>(unlock ? 1 : 0)};
        PutU16(request, refNum);
        if (extended) {
            PutU64(request, static_cast<std::uint64_t>(offset));
            PutU64(request, static_cast<std::uint64_t>(length));
        } else {
            PutU32(request, static_cast<std::uint32_t>(offset));
            PutU32(request, static_cast<std::uint32_t>(length));
        }
        return request;
    }
    static std::string Text(const Packet& reply) { return std::string(reply.mPayload.begin(), reply.mPayload.end()); }
};

TEST_F(ForkCommandsTest, OpenWriteReadSetLengthFlushAndClose) {
    MakeFile("doc.txt", 0);
    auto client = OpenVolume();

    // The first fork of a session is 256; the reply carries the bitmap,
    // the number and the data fork length.
    Packet reply = Ask(*client, OpenFork("doc.txt", kRead_ | kWrite_));
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload, (Bytes{0x02, 0x00, 0x01, 0x00, 0, 0, 0, 0}));
    const std::uint16_t fork = 256;

    // Writes (both widths) reply with the offset past their last byte.
    reply = WriteExt(*client, fork, 0, "line one\nline two\nend");
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload.size(), 8u);
    EXPECT_EQ(U64(reply.mPayload, 0), 21u);
    reply = Write32(*client, fork, 0, "!", true);  // at the end of the fork
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload, (Bytes{0, 0, 0, 22}));
    EXPECT_EQ(ReadDisk("doc.txt"), "line one\nline two\nend!");
    // The length the writes made is told at once, not when the change
    // reaches the volume from the file system.
    Bytes told = RefCommand(kGetForkParms, fork);
    PutU16(told, 0x0200);
    EXPECT_EQ(Ask(*client, told).mPayload, (Bytes{0x02, 0x00, 0, 0, 0, 22}));

    // Reads: a range, a newline-masked read, one reaching the end.
    reply = Ask(*client, ReadExt(fork, 5, 3));
    EXPECT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(Text(reply), "one");
    reply = Ask(*client, Read32(fork, 0, 100, 0xFF, '\n'));
    EXPECT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(Text(reply), "line one\n");
    reply = Ask(*client, ReadExt(fork, 18, 100));
    EXPECT_EQ(reply.mErrorCode, kEofErr);
    EXPECT_EQ(Text(reply), "end!");
    reply = Ask(*client, ReadExt(fork, 22, 10));
    EXPECT_EQ(reply.mErrorCode, kEofErr);
    EXPECT_TRUE(reply.mPayload.empty());

    // A read larger than a request record comes whole.
    const std::string big(100000, 'b');
    ASSERT_EQ(WriteExt(*client, fork, 0, big).mErrorCode, kNoErr);
    reply = Ask(*client, ReadExt(fork, 0, 65536));
    EXPECT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload.size(), 65536u);

    // Length: set, then told by FPGetForkParms; the file on disk follows.
    Bytes set = RefCommand(kSetForkParms, fork);
    PutU16(set, 0x0200);
    PutU32(set, 10);
    EXPECT_EQ(Ask(*client, set).mErrorCode, kNoErr);
    EXPECT_EQ(ReadDisk("doc.txt"), std::string(10, 'b'));
    Bytes get = RefCommand(kGetForkParms, fork);
    PutU16(get, 0x0200);
    reply = Ask(*client, get);
    EXPECT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload, (Bytes{0x02, 0x00, 0, 0, 0, 10}));
    // Growing a fork sets its end only with SetEOFOnResize (else the
    // writes that follow make the length); past 4 GB takes the wide bit.
    SetSetEOFOnResize(true);
    Bytes setWide = RefCommand(kSetForkParms, fork);
    PutU16(setWide, 0x0800);
    PutU64(setWide, 5000000000ULL);  // sparse
    EXPECT_EQ(Ask(*client, setWide).mErrorCode, kNoErr);
    SetSetEOFOnResize(false);
    EXPECT_EQ(std::filesystem::file_size(mVolumePath + "/doc.txt"), 5000000000ULL);

    for (std::uint8_t flush : {kFlushFork, kSyncFork}) {
        EXPECT_EQ(Ask(*client, RefCommand(flush, fork)).mErrorCode, kNoErr) << int(flush);
    }
    EXPECT_EQ(Ask(*client, RefCommand(kCloseFork, fork)).mErrorCode, kNoErr);
    // Closed: the number finds nothing, and the next open takes it again.
    EXPECT_EQ(Ask(*client, ReadExt(fork, 0, 1)).mErrorCode, kParmErr);
    EXPECT_EQ(Open(*client, "doc.txt", kRead_), 256);
    EXPECT_EQ(Open(*client, "doc.txt", kRead_), 257);
}

// Reads made while a file is open for writing look at the file's length
// on disk only until they have found it there; a length set since, by any
// session, is looked at again: one cut and then grown past the cut reads
// as zeros after the bytes kept, not as the end of the fork.
TEST_F(ForkCommandsTest, AReadAfterTheLengthWasCutAndGrownAgainFindsZerosNotTheEnd) {
    MakeFile("cut.dat", 0);
    auto writer = OpenVolume();
    auto cutter = OpenVolume();
    const std::uint16_t fork = Open(*writer, "cut.dat", kRead_ | kWrite_);
    const std::uint16_t other = Open(*cutter, "cut.dat", kRead_ | kWrite_);
    ASSERT_NE(fork, 0);
    ASSERT_NE(other, 0);
    ASSERT_EQ(WriteExt(*writer, fork, 0, std::string(100, 'w')).mErrorCode, kNoErr);
    for (int i = 0; i < 2; ++i) {  // the second read finds the length known
        EXPECT_EQ(Text(Ask(*writer, ReadExt(fork, 90, 10))), std::string(10, 'w'));
    }
    for (const std::uint32_t length : {10u, 50u}) {
        Bytes set = RefCommand(kSetForkParms, other);
        PutU16(set, 0x0200);
        PutU32(set, length);
        ASSERT_EQ(Ask(*cutter, set).mErrorCode, kNoErr) << length;
    }
    const Packet reply = Ask(*writer, ReadExt(fork, 0, 50));
    EXPECT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(Text(reply), std::string(10, 'w') + std::string(40, '\0'));
    EXPECT_EQ(std::filesystem::file_size(mVolumePath + "/cut.dat"), 50u);
}

TEST_F(ForkCommandsTest, ResourceForksAreTheirOwn) {
    MakeFile("pict", 3);
    auto client = OpenVolume();
    const std::uint16_t resource = Open(*client, "pict", kRead_ | kWrite_, true);
    ASSERT_NE(resource, 0);
    ASSERT_EQ(WriteExt(*client, resource, 0, "resource bytes").mErrorCode, kNoErr);
    EXPECT_EQ(ReadDisk("pict"), "xxx") << "the data fork is untouched";
    EXPECT_EQ(Ask(*client, RefCommand(kCloseFork, resource)).mErrorCode, kNoErr);
    const std::uint16_t again = Open(*client, "pict", kRead_, true);
    const Packet reply = Ask(*client, ReadExt(again, 0, 100));
    EXPECT_EQ(reply.mErrorCode, kEofErr);
    EXPECT_EQ(Text(reply), "resource bytes");
    // The data fork's length belongs to the other fork.
    Bytes set = RefCommand(kSetForkParms, again);
    PutU16(set, 0x0200);
    PutU32(set, 1);
    EXPECT_EQ(Ask(*client, set).mErrorCode, kBitmapErr);
    Bytes get = RefCommand(kGetForkParms, again);
    PutU16(get, 0x0200);
    EXPECT_EQ(Ask(*client, get).mErrorCode, kBitmapErr);
}

TEST_F(ForkCommandsTest, TwoSessionsSeeEachOthersWritesAndKeepTheirDenyModesAndLocks) {
    MakeFile("shared.dat", 100);
    auto first = OpenVolume();
    auto second = OpenVolume();
    const std::uint16_t writer = Open(*first, "shared.dat", kRead_ | kWrite_ | kDenyWrite);
    ASSERT_NE(writer, 0);

    // Another writer is refused, with the file's parameters and number 0;
    // a reader is let in and sees the first session's write.
    Packet reply = Ask(*second, OpenFork("shared.dat", kRead_ | kWrite_));
    EXPECT_EQ(reply.mErrorCode, kDenyConflict);
    EXPECT_EQ(reply.mPayload, (Bytes{0x02, 0x00, 0, 0, 0, 0, 0, 100}));
    const std::uint16_t reader = Open(*second, "shared.dat", kRead_);
    ASSERT_NE(reader, 0);
    ASSERT_EQ(WriteExt(*first, writer, 0, "hello").mErrorCode, kNoErr);
    reply = Ask(*second, ReadExt(reader, 0, 5));
    EXPECT_EQ(Text(reply), "hello");
    // Denying reads to others while they read is refused.
    EXPECT_EQ(Ask(*first, OpenFork("shared.dat", kRead_ | kDenyRead)).mErrorCode, kDenyConflict);

    // Locks: the 64-bit form replies 8 bytes, the 32-bit form 4; a range
    // another session locked can neither be locked nor read.
    reply = Ask(*first, Lock(true, writer, 10, 20));
    ASSERT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload, (Bytes{0, 0, 0, 0, 0, 0, 0, 10}));
    reply = Ask(*second, Lock(false, reader, 15, 5));
    EXPECT_EQ(reply.mErrorCode, kLockErr);
    EXPECT_TRUE(reply.mPayload.empty());
    EXPECT_EQ(Ask(*second, ReadExt(reader, 12, 4)).mErrorCode, kLockErr);
    reply = Ask(*second, Lock(false, reader, 40, 5));
    EXPECT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_EQ(reply.mPayload, (Bytes{0, 0, 0, 40}));
    // Unlocked, the range is free for the other session.
    EXPECT_EQ(Ask(*first, Lock(true, writer, 10, 20, true)).mErrorCode, kNoErr);
    EXPECT_EQ(Ask(*second, Lock(false, reader, 15, 5)).mErrorCode, kNoErr);
    reply = Ask(*second, ReadExt(reader, 0, 5));
    EXPECT_EQ(Text(reply), "hello");
}

// The administrator's open-file list and forced closes, as a pipe carries
// them: one block per session with open forks, each fork with its slot.
struct AdminFork {
    std::uint16_t mSlot = 0;
    std::u16string mPath;
    bool mResource = false;
    std::uint16_t mAccess = 0;
};
struct AdminSession {
    std::u16string mUser;
    std::string mAddress;  // the raw 128-byte block
    std::string mAddressText;
    std::uint64_t mStart = 0;
    std::vector<AdminFork> mForks;
};

class PipeBytes {
public:
    explicit PipeBytes(const std::string& bytes) : mBytes(bytes) {}
    std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) << 16 | U16(); }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() << 8 | U8()); }
    std::uint8_t U8() { return mAt < mBytes.size() ? static_cast<std::uint8_t>(mBytes[mAt++]) : (mShort = true, 0); }
    std::string Block(std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(U8()));
        return out;
    }
    std::u16string Wide() {
        std::u16string out(U16(), u'\0');
        for (char16_t& unit : out) unit = U16();
        return out;
    }
    bool Done() const { return !mShort && mAt == mBytes.size(); }

private:
    const std::string& mBytes;
    std::size_t mAt = 0;
    bool mShort = false;
};

std::vector<AdminSession> OpenFilesList() {
    MemoryAdminPipe pipe;
    EXPECT_TRUE(afp_session::WriteOpenFilesListToAdmin(pipe));
    PipeBytes in(pipe.mReply);
    std::vector<AdminSession> sessions;
    while (in.U32() == 0) {
        AdminSession session;
        session.mUser = in.Wide();
        session.mAddress = in.Block(128);
        session.mAddressText = in.Block(in.U16());
        session.mStart = static_cast<std::uint64_t>(in.U32()) << 32;
        session.mStart |= in.U32();
        while (in.U32() == 0) {
            AdminFork fork;
            fork.mSlot = in.U16();
            fork.mPath = in.Wide();
            fork.mResource = in.U8() != 0;
            in.U32();  // byte-range locks
            fork.mAccess = in.U16();
            session.mForks.push_back(fork);
        }
        sessions.push_back(session);
    }
    EXPECT_TRUE(in.Done()) << "the list ends with its end mark";
    return sessions;
}

std::string CloseOneRequest(const AdminSession& session, std::uint64_t start, const std::u16string& path,
                            std::uint16_t slot, bool resourceOnly) {
    std::string request;
    auto u16 = [&request](std::uint16_t v) {
        request.push_back(static_cast<char>(v >> 8));
        request.push_back(static_cast<char>(v));
    };
    auto wide = [&](const std::u16string& text) {
        u16(static_cast<std::uint16_t>(text.size()));
        for (char16_t unit : text) u16(unit);
    };
    wide(session.mUser);
    request += session.mAddress;
    for (int shift = 48; shift >= 0; shift -= 16) u16(static_cast<std::uint16_t>(start >> shift));
    wide(path);
    u16(slot);
    request.push_back(resourceOnly ? 1 : 0);
    return request;
}

std::u16string Upper(std::u16string text) {
    for (char16_t& unit : text) {
        if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    }
    return text;
}

TEST_F(ForkCommandsTest, TheAdministratorListsOpenForksAndClosesOneOrAll) {
    MakeFile("a.txt", 4);
    MakeFile("b.txt", 4);
    auto first = OpenVolume();
    auto second = OpenVolume();
    auto idle = OpenVolume();  // no forks: not in the list
    const std::uint16_t data = Open(*first, "a.txt", kRead_ | kWrite_ | kDenyWrite);
    const std::uint16_t resource = Open(*first, "a.txt", kRead_, true);
    const std::uint16_t other = Open(*second, "b.txt", kRead_ | kDenyWrite);

    std::vector<AdminSession> sessions = OpenFilesList();
    ASSERT_EQ(sessions.size(), 2u);
    std::sort(sessions.begin(), sessions.end(),
              [](const AdminSession& x, const AdminSession& y) { return x.mForks.size() > y.mForks.size(); });
    const AdminSession holder = sessions[0];
    ASSERT_EQ(holder.mForks.size(), 2u);
    EXPECT_EQ(holder.mAddressText, "127.0.0.1");
    EXPECT_EQ(holder.mForks[0].mSlot, data - 256);
    EXPECT_FALSE(holder.mForks[0].mResource);
    EXPECT_EQ(holder.mForks[0].mAccess, kRead_ | kWrite_ | kDenyWrite);
    EXPECT_EQ(holder.mForks[1].mSlot, resource - 256);
    EXPECT_TRUE(holder.mForks[1].mResource);
    EXPECT_NE(Utf16ToUtf8(holder.mForks[0].mPath).find("a.txt"), std::string::npos);
    ASSERT_EQ(sessions[1].mForks.size(), 1u);

    // A start time one unit off names no session: true, nothing closed.
    {
        MemoryAdminPipe pipe(CloseOneRequest(holder, holder.mStart + 1, holder.mForks[1].mPath, holder.mForks[1].mSlot,
                                             false));
        EXPECT_TRUE(afp_session::AdminCloseOpenFile(pipe));
        EXPECT_TRUE(pipe.AllRequestRead());
        EXPECT_EQ(OpenFilesList().size(), 2u);
    }
    // A request cut short is refused before anything changes.
    {
        std::string cut = CloseOneRequest(holder, holder.mStart, holder.mForks[1].mPath, holder.mForks[1].mSlot, false);
        cut.pop_back();
        MemoryAdminPipe pipe(cut);
        EXPECT_FALSE(afp_session::AdminCloseOpenFile(pipe));
    }
    // The resource fork, named by its slot and its path in another case.
    {
        MemoryAdminPipe pipe(CloseOneRequest(holder, holder.mStart, Upper(holder.mForks[1].mPath),
                                             holder.mForks[1].mSlot, true));
        ASSERT_TRUE(afp_session::AdminCloseOpenFile(pipe));
    }
    ASSERT_TRUE(WaitForMemoryState([] {
        const std::vector<AdminSession> now = OpenFilesList();
        return now.size() == 2u && (now[0].mForks.size() + now[1].mForks.size()) == 2u;
    }));
    // The client learns of it when it next uses the reference number.
    EXPECT_EQ(Ask(*first, Read32(resource, 0, 4)).mErrorCode, kParmErr);
    EXPECT_EQ(Text(Ask(*first, Read32(data, 0, 4))), "xxxx");

    // Everything, in every session; the deny modes go with the forks.
    EXPECT_EQ(Ask(*idle, OpenFork("a.txt", kWrite_)).mErrorCode, kDenyConflict);
    MemoryAdminPipe all;
    ASSERT_TRUE(afp_session::AdminCloseAllOpenFiles(all));
    ASSERT_TRUE(WaitForMemoryState([] { return OpenFilesList().empty(); }));
    EXPECT_EQ(Ask(*first, Read32(data, 0, 4)).mErrorCode, kParmErr);
    EXPECT_EQ(Ask(*second, Read32(other, 0, 4)).mErrorCode, kParmErr);
    const std::uint16_t reopened = Open(*idle, "a.txt", kRead_ | kWrite_);
    EXPECT_EQ(Write32(*idle, reopened, 0, "yy").mErrorCode, kNoErr);
    EXPECT_EQ(ReadDisk("a.txt"), "yyxx");
    // The session goes on: its next open takes the lowest slot again.
    EXPECT_EQ(Open(*first, "b.txt", kRead_), 256);
}

TEST_F(ForkCommandsTest, Errors) {
    MakeFile("five", 5);
    MakeFile("Folder/inside", 1);
    auto client = OpenVolume();
    const std::uint16_t fork = Open(*client, "five", kRead_ | kWrite_);
    ASSERT_EQ(fork, 256);
    Bytes hugeRead = ReadExt(fork, 0, 0x100000000ULL);
    Bytes badBitmap = RefCommand(kSetForkParms, fork);
    PutU16(badBitmap, 0x0001);
    PutU32(badBitmap, 0);
    struct Case {
        const char* mWhat;
        Bytes mRequest;
        std::int32_t mResult;
    };
    const Case cases[] = {
        {"reference numbers below 256", ReadExt(255, 0, 1), kParmErr},
        {"a reference number never given", ReadExt(300, 0, 1), kParmErr},
        {"a count past 32 bits", hugeRead, kParmErr},
        {"a bitmap naming no length", badBitmap, kBitmapErr},
        {"a folder", OpenFork("Folder", kRead_), kObjectTypeErr},
        {"nothing there", OpenFork("none", kRead_), kObjectNotFound},
        {"a request cut short", Bytes{kReadExt, 0, 1}, kParmErr},
        {"a lock of no bytes", Lock(true, fork, 0, 0), kParmErr},
    };
    for (const Case& c : cases) {
        const Packet reply = Ask(*client, c.mRequest);
        EXPECT_EQ(reply.mErrorCode, c.mResult) << c.mWhat;
        EXPECT_TRUE(reply.mPayload.empty()) << c.mWhat;
    }
    // Counted from the end, -10 falls before the start of a 5-byte fork.
    EXPECT_EQ(Write32(*client, fork, -10, "x", true).mErrorCode, kParmErr);
    EXPECT_EQ(ReadDisk("five"), "xxxxx");
    // The fork was not touched by the refused bitmap.
    EXPECT_EQ(std::filesystem::file_size(mVolumePath + "/five"), 5u);
    // A read-only fork refuses writes.
    const std::uint16_t readOnly = Open(*client, "five", kRead_);
    EXPECT_EQ(WriteExt(*client, readOnly, 0, "y").mErrorCode, kAccessDenied);
}

class ReadOnlyForkTest : public ForkCommandsTest {};

TEST_F(ReadOnlyForkTest, WritesAreRefusedOnAReadOnlyVolume) {
    MakeFile("kept", 4);
    auto client = OpenVolume(kVolumeProperty_GuestAccess | kVolumeProperty_ReadOnly);
    EXPECT_EQ(Ask(*client, OpenFork("kept", kRead_ | kWrite_)).mErrorCode, kVolLocked);
    const std::uint16_t fork = Open(*client, "kept", kRead_);
    EXPECT_EQ(Text(Ask(*client, ReadExt(fork, 0, 4))), "xxxx");
}

// Long reads of a data fork go from the file to the socket; these check
// that the stream stays whole: the bytes, the quantum cap and the end of the
// fork, locks of another session, a file that shrinks under the send, a
// client that stops reading.
class ForkTransmitTest : public ForkCommandsTest {
protected:
    static constexpr std::size_t kQuantum = 65536;

    // A file whose bytes tell their offset apart (a chunk sent twice or out
    // of order shows).
    std::string MakePatternFile(const std::string& name, std::size_t size) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
        }
        std::ofstream(mVolumePath + "/" + name, std::ios::binary) << data;
        return data;
    }
    // Sends FPReadExt requests without waiting; their request IDs.
    static std::vector<std::uint16_t> SendReads(dsi::Client& client, std::uint16_t fork,
                                                const std::vector<std::uint64_t>& offsets, std::uint64_t count) {
        std::vector<std::uint16_t> ids;
        for (const std::uint64_t offset : offsets) {
            const std::uint16_t id = client.NextRequestID();
            EXPECT_TRUE(client.SendPacket(0, dsi::kCommand, id, 0, ReadExt(fork, offset, count)));
            ids.push_back(id);
        }
        return ids;
    }
};

TEST_F(ForkTransmitTest, LongReadsComeWholeUpToTheEndOfTheFork) {
    const std::size_t size = 3 * kQuantum + 1000;
    const std::string data = MakePatternFile("big.dat", size);
    std::string text(size, 'a');
    text[kQuantum + 30000] = '\n';
    std::ofstream(mVolumePath + "/lines.txt", std::ios::binary) << text;
    auto client = OpenVolume();
    const std::uint16_t fork = Open(*client, "big.dat", kRead_);
    const std::uint16_t lines = Open(*client, "lines.txt", kRead_);
    ASSERT_NE(fork, 0);

    struct Case {
        const char* mWhat;
        std::uint16_t mFork;
        Bytes mRequest;
        std::int32_t mResult;
        std::size_t mFrom;
        std::size_t mLength;
    };
    const Case cases[] = {
        {"a quantum", fork, ReadExt(fork, 0, kQuantum), kNoErr, 0, kQuantum},
        {"more than a quantum: the quantum", fork, ReadExt(fork, 5, 1 << 20), kNoErr, 5, kQuantum},
        {"exactly up to the end: all it asked", fork, ReadExt(fork, size - 41000, 41000), kNoErr, size - 41000,
         41000},
        {"across the end", fork, ReadExt(fork, size - 30000, kQuantum), kEofErr, size - 30000, 30000},
        {"below the size sent from the file", fork, ReadExt(fork, 7, 9000), kNoErr, 7, 9000},
        {"the 32-bit form", fork, Read32(fork, 100, 50000), kNoErr, 100, 50000},
        {"at the end", fork, ReadExt(fork, size, 20000), kEofErr, 0, 0},
        {"a newline mask, cut in place", lines, Read32(lines, kQuantum, 60000, 0xFF, '\n'), kNoErr, kQuantum,
         30001},
    };
    for (const Case& c : cases) {
        const Packet reply = Ask(*client, c.mRequest);
        EXPECT_EQ(reply.mErrorCode, c.mResult) << c.mWhat;
        const std::string& source = c.mFork == lines ? text : data;
        EXPECT_TRUE(Text(reply) == source.substr(c.mFrom, c.mLength))
            << c.mWhat << ": " << reply.mPayload.size() << " bytes";
    }

    // Pipelined through a small receive window: every reply in order and
    // whole, though the sends had to wait for room many times.
    client->SetReceiveBuffer(16384);
    const std::vector<std::uint64_t> offsets{0, kQuantum, 2 * kQuantum, 1234, kQuantum + 77, 2 * kQuantum + 999};
    const std::vector<std::uint16_t> ids = SendReads(*client, fork, offsets, kQuantum);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::optional<Packet> reply = client->ReadReply(ids[i]);
        ASSERT_TRUE(reply.has_value()) << i;
        const std::size_t length = std::min<std::size_t>(kQuantum, size - offsets[i]);
        EXPECT_EQ(reply->mErrorCode, offsets[i] + kQuantum > size ? kEofErr : kNoErr) << i;
        EXPECT_TRUE(Text(*reply) == data.substr(offsets[i], length)) << i;
    }
    // The resource fork is read through a buffer, with the same results.
    const std::uint16_t resource = Open(*client, "big.dat", kRead_ | kWrite_, true);
    ASSERT_EQ(WriteExt(*client, resource, 0, data.substr(0, 2 * kQuantum)).mErrorCode, kNoErr);
    Packet reply = Ask(*client, ReadExt(resource, kQuantum + 10, kQuantum));
    EXPECT_EQ(reply.mErrorCode, kEofErr);
    EXPECT_TRUE(Text(reply) == data.substr(kQuantum + 10, kQuantum - 10));
}

// A client with many requests in flight sends them in bursts. Small
// replies answered on the shard, reads sent straight from the file or
// through a buffer, commands a worker runs, and errors, mixed in one
// burst: every reply comes whole, in the order asked, and as the same
// request alone gets it; a burst that ends with DSICloseSession gets every
// reply before the close.
TEST_F(ForkTransmitTest, ABurstOfMixedRequestsIsAnsweredWholeAndInOrder) {
    const std::string data = MakePatternFile("big.dat", 2 * kQuantum);
    auto client = OpenVolume();
    const std::uint16_t fork = Open(*client, "big.dat", kRead_);
    const std::uint16_t resource = Open(*client, "big.dat", kRead_ | kWrite_, true);
    ASSERT_EQ(WriteExt(*client, resource, 0, data.substr(0, 40000)).mErrorCode, kNoErr);
    const auto parms = [this](const std::string& name) {
        Bytes request{kGetFileDirParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, kRootID);
        PutU16(request, 0x076F);
        PutU16(request, 0x1F6F);
        Append(request, UTF8Path(name));
        return request;
    };
    Bytes forkParms = RefCommand(kGetForkParms, fork);
    PutU16(forkParms, 0x0200);
    const std::vector<Bytes> round = {
        parms(""),                         // small, on the shard
        parms("big.dat"),
        ReadExt(fork, 1000, kQuantum),     // straight from the file
        Lock(true, fork, 100, 10),
        parms("missing"),                  // an error
        ReadExt(fork, 7, 100),             // a worker's small reply
        Lock(true, fork, 100, 10, true),
        ReadExt(resource, 5, 30000),       // through a buffer, from a worker
        forkParms,
        ReadExt(fork, 3, 20000),           // through a buffer
        parms("big.dat"),
    };
    std::vector<Bytes> burst;
    std::vector<Packet> alone;
    for (int i = 0; i < 3; ++i) {
        for (const Bytes& request : round) {
            burst.push_back(request);
            alone.push_back(Ask(*client, request));
        }
    }
    EXPECT_EQ(alone[4].mErrorCode, kObjectNotFound);
    EXPECT_TRUE(Text(alone[2]) == data.substr(1000, kQuantum));

    const auto send = [&](const std::vector<Bytes>& requests, bool close) {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint16_t> ids;
        for (const Bytes& request : requests) {
            ids.push_back(client->NextRequestID());
            const auto packet = dsi::EncodePacket(0, dsi::kCommand, ids.back(), 0, request);
            bytes.insert(bytes.end(), packet.begin(), packet.end());
        }
        if (close) {
            ids.push_back(client->NextRequestID());
            const auto packet = dsi::EncodePacket(0, dsi::kCloseSession, ids.back(), 0, {});
            bytes.insert(bytes.end(), packet.begin(), packet.end());
        }
        EXPECT_TRUE(client->SendBytes(bytes));
        return ids;
    };
    const auto expectReplies = [&](const std::vector<std::uint16_t>& ids, std::size_t count) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::optional<Packet> reply = client->ReadPacket();
            while (reply.has_value() && reply->mFlags == 0) {
                reply = client->ReadPacket();  // a request of the server's (a tickle)
            }
            ASSERT_TRUE(reply.has_value()) << "reply " << i;
            ASSERT_EQ(reply->mRequestID, ids[i]) << "reply " << i;
            if (i < count) {
                EXPECT_EQ(reply->mErrorCode, alone[i].mErrorCode) << "reply " << i;
                EXPECT_TRUE(reply->mPayload == alone[i].mPayload) << "reply " << i;
            }
        }
    };
    expectReplies(send(burst, false), burst.size());
    const std::vector<Bytes> last(burst.begin(), burst.begin() + 5);
    expectReplies(send(last, true), last.size());
    EXPECT_TRUE(client->WaitForClose(kTestDeadline));
}

TEST_F(ForkTransmitTest, ARangeAnotherSessionLockedIsRefusedBeforeAnythingIsSent) {
    const std::string data = MakePatternFile("locked.dat", 4 * kQuantum);
    auto first = OpenVolume();
    auto second = OpenVolume();
    const std::uint16_t owner = Open(*first, "locked.dat", kRead_ | kWrite_);
    const std::uint16_t reader = Open(*second, "locked.dat", kRead_);
    ASSERT_EQ(Ask(*first, Lock(true, owner, 2 * kQuantum + 100, 10)).mErrorCode, kNoErr);

    Packet reply = Ask(*second, ReadExt(reader, kQuantum + 200, kQuantum));
    EXPECT_EQ(reply.mErrorCode, kLockErr);
    EXPECT_TRUE(reply.mPayload.empty());
    // The stream is in step: the ranges beside the lock read whole.
    reply = Ask(*second, ReadExt(reader, 0, kQuantum));
    EXPECT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_TRUE(Text(reply) == data.substr(0, kQuantum));
    reply = Ask(*second, ReadExt(reader, 2 * kQuantum + 110, kQuantum));
    EXPECT_TRUE(Text(reply) == data.substr(2 * kQuantum + 110, kQuantum));
    // The owner reads its own range.
    reply = Ask(*first, ReadExt(owner, kQuantum + 200, kQuantum));
    EXPECT_EQ(reply.mErrorCode, kNoErr);
    EXPECT_TRUE(Text(reply) == data.substr(kQuantum + 200, kQuantum));
}

// Cuts a file short just before the first piece of it is sent, as another
// program may at any moment. In force for the whole test (the server's
// threads call through it), armed for one send.
class ShrinkBeforeSend : public SysCalls {
public:
    void Arm(const std::string& path, off_t length) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPath = path;
        mLength = length;
        mArmed = true;
    }
    ssize_t SendFile(int outFd, int inFd, off_t* offset, std::size_t count) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mArmed) {
                mArmed = false;
                EXPECT_EQ(truncate(mPath.c_str(), mLength), 0);
            }
        }
        return SysCalls::SendFile(outFd, inFd, offset, count);
    }

private:
    std::mutex mMutex;
    std::string mPath;
    off_t mLength = 0;
    bool mArmed = false;
};

class ForkTransmitShrinkTest : public ForkTransmitTest {
protected:
    void SetUp() override {
        mInstalled.emplace(mShrink);
        ForkTransmitTest::SetUp();
    }
    void TearDown() override {
        ForkTransmitTest::TearDown();
        mInstalled.reset();
    }
    ShrinkBeforeSend mShrink;
    std::optional<StInstalled<SysCalls>> mInstalled;
};

TEST_F(ForkTransmitShrinkTest, AFileCutShortUnderTheSendEndsTheSessionRatherThanBreakTheStream) {
    MakePatternFile("shrinks.dat", 2 * kQuantum);
    auto client = OpenVolume();
    const std::uint16_t fork = Open(*client, "shrinks.dat", kRead_);
    mShrink.Arm(mVolumePath + "/shrinks.dat", 1000);
    const std::uint16_t id = client->NextRequestID();
    ASSERT_TRUE(client->SendPacket(0, dsi::kCommand, id, 0, ReadExt(fork, 0, kQuantum)));
    // The header promised a quantum; the file had 1,000 bytes left: the
    // client never gets a reply it would misread, the connection ends.
    EXPECT_FALSE(client->ReadReply(id).has_value());
    EXPECT_TRUE(client->WaitForClose(std::chrono::seconds(60)));

    // Another session reads the file as it now is.
    auto again = OpenVolume();
    const std::uint16_t reopened = Open(*again, "shrinks.dat", kRead_);
    const Packet reply = Ask(*again, ReadExt(reopened, 0, kQuantum));
    EXPECT_EQ(reply.mErrorCode, kEofErr);
    EXPECT_EQ(reply.mPayload.size(), 1000u);
}

TEST_F(ForkTransmitTest, AClientThatStopsReadingHoldsUpNoOtherSession) {
    // More than the socket buffers of both ends hold, so that the replies
    // wait on the server for room.
    constexpr std::size_t kReads = 128;
    const std::size_t size = kReads * kQuantum;
    const std::string data = MakePatternFile("stream.dat", size);
    auto stalled = OpenVolume();
    auto busy = OpenVolume();
    const std::uint16_t fork = Open(*stalled, "stream.dat", kRead_);
    const std::uint16_t other = Open(*busy, "stream.dat", kRead_);
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < kReads; ++i) {
        offsets.push_back(i * kQuantum);
    }
    const std::vector<std::uint16_t> ids = SendReads(*stalled, fork, offsets, kQuantum);

    // The stalled client reads nothing; the other session's round trips go
    // on, long reads included.
    for (int i = 0; i < 50; ++i) {
        const Packet reply = Ask(*busy, ReadExt(other, static_cast<std::uint64_t>(i) * 1000, kQuantum));
        ASSERT_EQ(reply.mErrorCode, kNoErr) << i;
        ASSERT_TRUE(Text(reply) == data.substr(static_cast<std::size_t>(i) * 1000, kQuantum)) << i;
    }
    // When it reads again, everything comes, in order and whole.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::optional<Packet> reply = stalled->ReadReply(ids[i]);
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_EQ(reply->mErrorCode, kNoErr) << i;  // the last ends exactly at the end
        ASSERT_TRUE(Text(*reply) == data.substr(offsets[i], kQuantum)) << i;
    }
}

// A client that goes away while long reads are being sent straight from the
// file to it (a copy cancelled, a Mac put to sleep): the sends to the broken
// connection fail, its session ends, and the server serves the next client.
// Sending file data to a connection the peer has reset raises SIGPIPE on
// Linux, which would end the whole server.
TEST_F(ForkTransmitTest, AClientThatHangsUpDuringLongReadsLeavesTheServerServing) {
    constexpr std::size_t kReads = 128;
    const std::string data = MakePatternFile("stream.dat", kReads * kQuantum);
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < kReads; ++i) {
        offsets.push_back(i * kQuantum);
    }
    for (int round = 0; round < 8; ++round) {
        auto leaving = OpenVolume();
        const std::uint16_t fork = Open(*leaving, "stream.dat", kRead_);
        leaving->SetReceiveBuffer(16384);
        const std::vector<std::uint16_t> ids = SendReads(*leaving, fork, offsets, kQuantum);
        // The first reply has begun to come and the rest wait on the server
        // for room when the client says it is done and closes, leaving
        // what came unread (so its end answers the next data with a reset).
        std::uint8_t header[16];
        ASSERT_EQ(::recv(leaving->Fd(), header, sizeof header, MSG_WAITALL), static_cast<ssize_t>(sizeof header));
        ASSERT_EQ(::shutdown(leaving->Fd(), SHUT_WR), 0);
        leaving->Close();

        auto next = OpenVolume();
        const std::uint16_t other = Open(*next, "stream.dat", kRead_);
        const Packet reply = Ask(*next, ReadExt(other, 4 * kQuantum, kQuantum));
        ASSERT_EQ(reply.mErrorCode, kNoErr) << round;
        EXPECT_TRUE(Text(reply) == data.substr(4 * kQuantum, kQuantum)) << round;
    }
}

// Where each command ran: on a shard thread, on a helper of a shard, or on
// a blocking worker.
enum Place { ePlace_Shard, ePlace_Helper, ePlace_Worker };
class CommandPlaceObserver : public AFPCommandObserver {
public:
    void CommandRunning(DWORD, BYTE command) override {
        const CPooledThread* thread = GetCurrentPooledThread();
        Place place = ePlace_Worker;
        if (thread != nullptr && thread->Shard() != CPooledThread::kNoShard) {
            place = ePlace_Shard;
        } else if (thread != nullptr && thread->HelperOf() != CPooledThread::kNoShard) {
            place = ePlace_Helper;
        }
        std::lock_guard<std::mutex> lock(mLock);
        mPlaces.emplace_back(command, place);
    }
    std::vector<Place> PlacesOf(BYTE command) {
        std::lock_guard<std::mutex> lock(mLock);
        std::vector<Place> places;
        for (const auto& [ran, place] : mPlaces) {
            if (ran == command) {
                places.push_back(place);
            }
        }
        return places;
    }

private:
    std::mutex mLock;
    std::vector<std::pair<BYTE, Place>> mPlaces;
};

TEST_F(ForkTransmitTest, AReadOfARangeInMemoryIsAnsweredOnTheShardAndOneThatMustWaitForTheDiskOnAHelper) {
    const std::string data = MakePatternFile("cold.dat", 4 * kQuantum);
    const std::string path = mVolumePath + "/cold.dat";
    if (!PageCacheCanBeDropped(path)) {
        GTEST_SKIP() << "this kernel or file system cannot say or drop what is in memory";
    }
    // It outlives the test: a worker still finishing the last read after
    // its reply went out may call it as the test ends.
    static CommandPlaceObserver observer;
    StInstalled<AFPCommandObserver> installed(observer);
    auto client = OpenVolume();
    const std::uint16_t fork = Open(*client, "cold.dat", kRead_);
    ASSERT_NE(fork, 0);

    enum Cache { eKeep, eDrop, eDropAllButTheFirstPage };
    struct Step {
        const char* mWhat;
        Cache mCache;
        std::uint64_t mOffset;
        std::uint64_t mCount;
        Place mPlace;
    };
    // What cannot be answered on the shard waits on a helper of the shard,
    // or on a worker when no helper is free: on a loaded machine a helper
    // may not yet be back from the read before. Never on the shard.
    const Step steps[] = {
        {"dropped from memory: a helper reads it", eDrop, kQuantum, kQuantum, ePlace_Helper},
        {"read again, now in memory: the shard", eKeep, kQuantum, kQuantum, ePlace_Shard},
        {"only its first page in memory: a helper", eDropAllButTheFirstPage, 2 * kQuantum, kQuantum, ePlace_Helper},
        {"too short to send from the file: a helper", eKeep, 0, 1000, ePlace_Helper},
    };
    int waitedOnAHelper = 0;
    for (const Step& step : steps) {
        if (step.mCache == eDrop) {
            DropFromPageCache(path);
        } else if (step.mCache == eDropAllButTheFirstPage) {
            DropFromPageCache(path, step.mOffset);
        }
        // A partly dropped range is read through a fork of its own: the
        // shard takes a range of a fork found in memory a moment ago as
        // still there for that fork's next reads.
        const std::uint16_t reading =
            step.mCache == eDropAllButTheFirstPage ? Open(*client, "cold.dat", kRead_) : fork;
        const std::size_t before = observer.PlacesOf(kReadExt).size();
        const Packet reply = Ask(*client, ReadExt(reading, step.mOffset, step.mCount));
        EXPECT_EQ(reply.mErrorCode, kNoErr) << step.mWhat;
        EXPECT_TRUE(Text(reply) == data.substr(step.mOffset, step.mCount)) << step.mWhat;
        const std::vector<Place> places = observer.PlacesOf(kReadExt);
        ASSERT_EQ(places.size(), before + 1) << step.mWhat;
        if (step.mPlace == ePlace_Shard) {
            EXPECT_EQ(places.back(), ePlace_Shard) << step.mWhat;
        } else {
            EXPECT_NE(places.back(), ePlace_Shard) << step.mWhat;
            waitedOnAHelper += places.back() == ePlace_Helper ? 1 : 0;
        }
    }
    EXPECT_NE(waitedOnAHelper, 0);
}

TEST_F(ForkTransmitTest, WritesWaitOnAHelperOfTheShardAndTheCommandsQueuedBehindThemOnAWorker) {
    static CommandPlaceObserver observer;  // outlives the test, as above
    StInstalled<AFPCommandObserver> installed(observer);
    MakePatternFile("written.dat", 0);
    auto client = OpenVolume();
    const std::uint16_t fork = Open(*client, "written.dat", kRead_ | kWrite_);
    ASSERT_NE(fork, 0);
    constexpr int kRounds = 8;
    const std::string data(kQuantum, 'w');
    auto writeRequest = [&](int round) {
        Bytes write{kWriteExt, 0};
        PutU16(write, fork);
        PutU64(write, static_cast<std::uint64_t>(round) * kQuantum);
        PutU64(write, data.size());
        return write;
    };
    // One at a time: a write that comes to an idle session waits for the
    // disk on a helper of the shard that received it, never on the shard.
    const std::size_t writesBefore = observer.PlacesOf(kWriteExt).size();
    const std::size_t parmsBefore = observer.PlacesOf(kGetForkParms).size();
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(client->Write(writeRequest(i), Bytes(data.begin(), data.end()))->mErrorCode, kNoErr);
    }
    std::vector<Place> writes = observer.PlacesOf(kWriteExt);
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(writesBefore));
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(std::count(writes.begin(), writes.end(), ePlace_Shard), 0);
    EXPECT_NE(std::count(writes.begin(), writes.end(), ePlace_Helper), 0);

    // Writes and FPGetForkParms sent together: each parameter request comes
    // while a write may still run, and waits behind it in the session's
    // queue. A helper shares the shard's processor: only fork I/O runs
    // there, the rest moves to a worker.
    std::vector<std::uint16_t> ids;
    for (int i = 0; i < kRounds; ++i) {
        Bytes write = writeRequest(kRounds + i);
        const std::uint32_t commandLength = static_cast<std::uint32_t>(write.size());
        write.insert(write.end(), data.begin(), data.end());
        ids.push_back(client->NextRequestID());
        ASSERT_TRUE(client->SendPacket(0, dsi::kWrite, ids.back(), commandLength, write));
        Bytes parms = RefCommand(kGetForkParms, fork);
        PutU16(parms, 0x0200);  // the data fork's length
        ids.push_back(client->NextRequestID());
        ASSERT_TRUE(client->SendPacket(0, dsi::kCommand, ids.back(), 0, parms));
    }
    for (const std::uint16_t id : ids) {
        const std::optional<Packet> reply = client->ReadReply(id);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mErrorCode, kNoErr);
    }
    EXPECT_EQ(std::filesystem::file_size(mVolumePath + "/written.dat"), 2 * kRounds * kQuantum);
    std::vector<Place> parms = observer.PlacesOf(kGetForkParms);
    parms.erase(parms.begin(), parms.begin() + static_cast<std::ptrdiff_t>(parmsBefore));
    EXPECT_EQ(parms, std::vector<Place>(kRounds, ePlace_Worker));
}

}  // namespace

// Large writes, whose data the command takes from the socket straight into
// the file. The quantum is a MiB, as the tuning for bulk copies has it.
// Splices into a file fail with a full disk once armed (the server's
// threads call through this for the whole test).
constexpr std::int32_t kDiskFull = -5008;

// A DSIWrite header (request ID, command length, total length) before the
// bytes that follow it.
Bytes DSIWriteHeader(std::uint16_t id, std::uint32_t commandLength, std::uint32_t total) {
    Bytes header{0, dsi::kWrite, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    PutU32(header, commandLength);
    PutU32(header, total);
    PutU32(header, 0);
    return header;
}

class FullDiskOnSplice : public SysCalls {
public:
    void Arm(std::size_t after) {
        std::lock_guard<std::mutex> lock(mMutex);
        mArmed = true;
        mLeft = after;
    }
    ssize_t Splice(int inFd, off_t* inOffset, int outFd, off_t* outOffset, std::size_t length,
                   unsigned int flags) override {
        if (outOffset != nullptr) {  // into the file
            std::lock_guard<std::mutex> lock(mMutex);
            if (mArmed && length > mLeft) {
                if (mLeft == 0) {
                    errno = ENOSPC;
                    return -1;
                }
                length = mLeft;
            }
            if (mArmed) {
                mLeft -= length;
            }
        }
        return SysCalls::Splice(inFd, inOffset, outFd, outOffset, length, flags);
    }

private:
    std::mutex mMutex;
    bool mArmed = false;
    std::size_t mLeft = 0;
};

class ForkLargeWriteTest : public ForkTransmitTest {
protected:
    static constexpr std::size_t kBigQuantum = 1 << 20;

    void SetUp() override {
        mInstalled.emplace(mFullDisk);
        mFacts.mQuantum = kBigQuantum;
        ForkTransmitTest::SetUp();
    }
    void TearDown() override {
        ForkTransmitTest::TearDown();
        mInstalled.reset();
    }
    // A DSIWrite of `data` with the AFP command `write`, sent without waiting.
    static std::uint16_t SendWrite(dsi::Client& client, Bytes write, const std::string& data) {
        const std::uint32_t commandLength = static_cast<std::uint32_t>(write.size());
        write.insert(write.end(), data.begin(), data.end());
        const std::uint16_t id = client.NextRequestID();
        EXPECT_TRUE(client.SendPacket(0, dsi::kWrite, id, commandLength, write));
        return id;
    }
    static Bytes WriteExtCommand(std::uint16_t fork, std::uint64_t offset, std::size_t count, bool fromEnd = false) {
        Bytes write{kWriteExt, static_cast<std::uint8_t>(fromEnd ? 0x80 : 0)};
        PutU16(write, fork);
        PutU64(write, offset);
        PutU64(write, count);
        return write;
    }
    static std::string Pattern(std::size_t size, int seed) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>((i * 131 + i / 251 + static_cast<std::size_t>(seed) * 7) & 0xFF);
        }
        return data;
    }

    FullDiskOnSplice mFullDisk;
    std::optional<StInstalled<SysCalls>> mInstalled;
};

TEST_F(ForkLargeWriteTest, LargeWritesLandAtTheirOffsetsAndRefusedOnesLeaveTheStreamInStep) {
    MakePatternFile("big.dat", 0);
    MakePatternFile("other.dat", 0);
    auto client = OpenVolume();
    auto locker = OpenVolume();
    const std::uint16_t fork = Open(*client, "big.dat", kRead_ | kWrite_);
    const std::uint16_t readOnly = Open(*client, "big.dat", kRead_);
    const std::uint16_t resource = Open(*client, "big.dat", kRead_ | kWrite_, true);
    const std::uint16_t other = Open(*client, "other.dat", kRead_ | kWrite_);
    const std::uint16_t lockerFork = Open(*locker, "other.dat", kRead_ | kWrite_);
    ASSERT_EQ(Ask(*locker, Lock(true, lockerFork, 100, 10)).mErrorCode, kNoErr);

    std::string expected;
    auto put = [&expected](std::size_t at, const std::string& data) {
        expected.resize(std::max(expected.size(), at + data.size()), '\0');
        expected.replace(at, data.size(), data);
    };
    struct Row {
        const char* mWhat;
        Bytes mWrite;
        std::string mData;
        std::int32_t mResult;
        std::uint64_t mEnd;  // the reply's end position, for a write that took
    };
    const std::string a = Pattern(700 * 1024, 1);
    const std::string b = Pattern(300 * 1024 + 5, 2);
    const std::string c = Pattern(kBigQuantum, 3);
    const std::string d = Pattern(200 * 1024, 4);
    const std::string e = Pattern(3 * kBigQuantum, 5);
    Bytes write32{kWrite, 0x80};  // from the end
    PutU16(write32, fork);
    PutU32(write32, 0);
    PutU32(write32, static_cast<std::uint32_t>(d.size()));
    const std::vector<Row> rows = {
        {"at the start", WriteExtCommand(fork, 0, a.size()), a, kNoErr, a.size()},
        {"past the end, odd offset", WriteExtCommand(fork, kBigQuantum + 7, b.size()), b, kNoErr,
         kBigQuantum + 7 + b.size()},
        {"over earlier data", WriteExtCommand(fork, 4096, c.size()), c, kNoErr, 4096 + c.size()},
        {"32-bit, from the end", write32, d, kNoErr, kBigQuantum + 7 + b.size() + d.size()},
        {"three quanta", WriteExtCommand(fork, 5 * kBigQuantum, e.size()), e, kNoErr, 8 * kBigQuantum},
        {"a read-only fork", WriteExtCommand(readOnly, 0, b.size()), b, kAccessDenied, 0},
        {"no such fork", WriteExtCommand(0x7777, 0, b.size()), b, kParmErr, 0},
        {"a range another session locked", WriteExtCommand(other, 0, b.size()), b, kLockErr, 0},
        {"a count that is not the data's", WriteExtCommand(fork, 0, b.size() - 1), b, kParmErr, 0},
        {"the resource fork (through memory)", WriteExtCommand(resource, 0, b.size()), b, kNoErr, b.size()},
    };
    // All sent at once, each followed by a small command: every reply comes
    // in order and right, so no refused write left its data in the stream.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
    for (const Row& row : rows) {
        const std::uint16_t write = SendWrite(*client, row.mWrite, row.mData);
        Bytes parms = RefCommand(kGetForkParms, fork);
        PutU16(parms, 0x0200);
        const std::uint16_t next = client->NextRequestID();
        ASSERT_TRUE(client->SendPacket(0, dsi::kCommand, next, 0, parms));
        ids.emplace_back(write, next);
    }
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::optional<Packet> reply = client->ReadReply(ids[i].first);
        ASSERT_TRUE(reply.has_value()) << row.mWhat;
        EXPECT_EQ(reply->mErrorCode, row.mResult) << row.mWhat;
        if (row.mResult == kNoErr) {
            const bool wide = row.mWrite[0] == kWriteExt;
            ASSERT_EQ(reply->mPayload.size(), wide ? 8u : 4u) << row.mWhat;
            EXPECT_EQ(wide ? U64(reply->mPayload, 0) : U32(reply->mPayload, 0), row.mEnd) << row.mWhat;
            if (row.mWrite[2] * 256 + row.mWrite[3] == fork) {
                put(row.mEnd - row.mData.size(), row.mData);
            }
        }
        const std::optional<Packet> parms = client->ReadReply(ids[i].second);
        ASSERT_TRUE(parms.has_value()) << row.mWhat;
        EXPECT_EQ(parms->mErrorCode, kNoErr) << row.mWhat;
        length = std::max<std::uint64_t>(length, expected.size());
        ASSERT_GE(parms->mPayload.size(), 6u);
        EXPECT_EQ(U32(parms->mPayload, 2), length) << row.mWhat;
    }
    EXPECT_TRUE(ReadDisk("big.dat") == expected);
    // The resource fork holds its write.
    const Packet reply = Ask(*client, ReadExt(resource, 0, kQuantum));
    EXPECT_TRUE(Text(reply) == b.substr(0, kQuantum));
}

TEST_F(ForkLargeWriteTest, ACopyInLargeRequestsReadsBackByteForByte) {
    MakePatternFile("copy.dat", 0);
    auto client = OpenVolume();
    const std::uint16_t fork = Open(*client, "copy.dat", kRead_ | kWrite_);
    // As a copy sends it: requests of a quantum back to back, each packet
    // whole (so the first bytes of its data come with the command), from
    // an odd offset, the last one short.
    constexpr std::uint64_t kStart = 13;
    const std::string data = Pattern(3 * kBigQuantum + 1007, 7);
    std::vector<std::uint16_t> ids;
    for (std::size_t at = 0; at < data.size(); at += kBigQuantum) {
        const std::string part = data.substr(at, kBigQuantum);
        ids.push_back(SendWrite(*client, WriteExtCommand(fork, kStart + at, part.size()), part));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::optional<Packet> reply = client->ReadReply(ids[i]);
        ASSERT_TRUE(reply.has_value()) << i;
        ASSERT_EQ(reply->mErrorCode, kNoErr) << i;
        EXPECT_EQ(U64(reply->mPayload, 0), kStart + std::min<std::uint64_t>((i + 1) * kBigQuantum, data.size())) << i;
    }
    EXPECT_EQ(Ask(*client, RefCommand(kFlushFork, fork)).mErrorCode, kNoErr);
    // Read back through the session, from before the first byte written.
    std::string back;
    while (back.size() < kStart + data.size()) {
        const Packet reply = Ask(*client, ReadExt(fork, back.size(), kBigQuantum));
        ASSERT_TRUE(reply.mErrorCode == kNoErr || reply.mErrorCode == kEofErr) << reply.mErrorCode;
        ASSERT_FALSE(reply.mPayload.empty());
        back += Text(reply);
    }
    EXPECT_TRUE(back == std::string(kStart, '\0') + data);
}

// A large copy is on its way to the disk while it is written, so that its
// flush at the end has little left to wait for: before the flush, only its
// last few MiB wait in memory, whichever way its writes went in (through
// the session's buffer, or from the socket straight into the file).
TEST_F(ForkLargeWriteTest, ACopyIsOnItsWayToTheDiskBeforeItsFlush) {
    MakePatternFile("probe", 4096);
    if (!PageCacheCanBeDropped(mVolumePath + "/probe")) {
        GTEST_SKIP() << "this kernel or file system does not show a file's page cache, or keeps it in memory";
    }
    constexpr std::size_t kCopy = 24 << 20;
    const std::uint64_t pages = kCopy / static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    auto client = OpenVolume();
    for (const std::size_t request : {std::size_t{kQuantum}, kBigQuantum}) {
        SCOPED_TRACE(request);
        const std::string name = "copy-" + std::to_string(request);
        MakePatternFile(name, 0);
        const std::uint16_t fork = Open(*client, name, kRead_ | kWrite_);
        const std::string part = Pattern(request, 2);
        std::vector<std::uint16_t> ids;
        for (std::size_t at = 0; at < kCopy; at += request) {
            ids.push_back(SendWrite(*client, WriteExtCommand(fork, at, request), part));
        }
        for (const std::uint16_t id : ids) {
            const std::optional<Packet> reply = client->ReadReply(id);
            ASSERT_TRUE(reply.has_value());
            ASSERT_EQ(reply->mErrorCode, kNoErr);
        }
        // Left to itself, the system would keep all of it until the flush.
        EXPECT_LT(DirtyPages(mVolumePath + "/" + name), pages / 4);
        EXPECT_EQ(Ask(*client, RefCommand(kFlushFork, fork)).mErrorCode, kNoErr);
        EXPECT_EQ(DirtyPages(mVolumePath + "/" + name), 0u);
    }
}

TEST_F(ForkLargeWriteTest, AFullDiskIsReportedAndTheSessionGoesOn) {
    MakePatternFile("full.dat", 0);
    auto client = OpenVolume();
    const std::uint16_t fork = Open(*client, "full.dat", kRead_ | kWrite_);
    const std::string data = Pattern(kBigQuantum, 1);
    mFullDisk.Arm(256 * 1024);
    const std::optional<Packet> reply = client->Write(WriteExtCommand(fork, 0, data.size()), Bytes(data.begin(), data.end()));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kDiskFull);
    mFullDisk.Arm(~std::size_t{0});
    // The rest of the data was dropped: the next write is read as one.
    const std::optional<Packet> again = client->Write(WriteExtCommand(fork, 0, data.size()), Bytes(data.begin(), data.end()));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->mErrorCode, kNoErr);
    EXPECT_TRUE(ReadDisk("full.dat") == data);
}

TEST_F(ForkLargeWriteTest, AWriteCutShortEndsOnlyItsSessionAndOnePastTenQuantaIsRefused) {
    MakePatternFile("cut.dat", 0);
    const std::string data = Pattern(kBigQuantum, 1);
    // More clients than the server takes such writes at a time go in the
    // middle of a large write's command part: each gives its place back.
    const unsigned places = std::max(4u, 2 * std::thread::hardware_concurrency());
    for (unsigned i = 0; i <= places; ++i) {
        auto client = OpenVolume();
        const Bytes write = WriteExtCommand(1, 0, data.size());
        const auto commandLength = static_cast<std::uint32_t>(write.size());
        Bytes packet = DSIWriteHeader(client->NextRequestID(), commandLength,
                                      commandLength + static_cast<std::uint32_t>(data.size()));
        packet.insert(packet.end(), write.begin(), write.begin() + 5);
        ASSERT_TRUE(client->SendBytes(packet));
        client->Close();
    }
    for (int i = 0; i < 3; ++i) {
        auto client = OpenVolume();
        const std::uint16_t fork = Open(*client, "cut.dat", kRead_ | kWrite_);
        const Bytes write = WriteExtCommand(fork, 0, data.size());
        const auto commandLength = static_cast<std::uint32_t>(write.size());
        // The header promises a MiB; a third of it comes, then the client goes.
        Bytes packet = DSIWriteHeader(client->NextRequestID(), commandLength,
                                      commandLength + static_cast<std::uint32_t>(data.size()));
        Append(packet, write);
        packet.insert(packet.end(), data.begin(), data.begin() + kBigQuantum / 3);
        ASSERT_TRUE(client->SendBytes(packet));
        client->Close();
    }
    // A write past ten quanta is refused from its header: the connection ends.
    {
        auto client = OpenVolume();
        const Bytes write = WriteExtCommand(1, 0, 10 * kBigQuantum + 1);
        const auto commandLength = static_cast<std::uint32_t>(write.size());
        Bytes packet = DSIWriteHeader(client->NextRequestID(), commandLength,
                                      commandLength + static_cast<std::uint32_t>(10 * kBigQuantum + 1));
        Append(packet, write);
        ASSERT_TRUE(client->SendBytes(packet));
        EXPECT_TRUE(client->WaitForClose(std::chrono::seconds(60)));
    }
    // Other sessions write on, straight from the socket still (only that
    // path meets the full disk).
    ASSERT_TRUE(WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; }));
    auto client = OpenVolume();
    const std::uint16_t fork = Open(*client, "cut.dat", kRead_ | kWrite_);
    mFullDisk.Arm(0);
    std::optional<Packet> reply = client->Write(WriteExtCommand(fork, 0, data.size()), Bytes(data.begin(), data.end()));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kDiskFull);
    mFullDisk.Arm(~std::size_t{0});
    reply = client->Write(WriteExtCommand(fork, 0, data.size()), Bytes(data.begin(), data.end()));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kNoErr);
    EXPECT_TRUE(ReadDisk("cut.dat") == data);
}
