// A reader of the command recorder's files for tests, written from the
// file format alone and sharing no code with the recorder: the header, then
// every record decoded field by field, each with where it lies in the file,
// and the command records' start times rebuilt from each session's time
// base and deltas. A record cut short or of an unknown kind stops the
// reading with an error.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace npstest {

// Turns a recording's bytes into a list of records that tests can compare with what they fed in.
// DecodeFile loads the file and Decode walks it with one Cursor, choosing the layout by each
// record's first byte and leaving command records to ReadCommand. The Cursor's reads check no
// bounds, so callers ask Has before they take bytes. Decode also keeps a running time per session,
// which makes the order of the records matter.
enum class Kind { SessionStart, SessionEnd, TimeBase, Command };

// One flat type serves the four kinds; fields that a record's kind does not use keep their
// defaults.
struct Record {
    Kind mKind = Kind::Command;
    std::size_t mOffset = 0;  // in the file
    // Counts the first byte too, so mOffset and mLength together cut the exact record out of the
    // file.
    std::size_t mLength = 0;
    std::uint32_t mSessionID = 0;
    // Session start: the bytes as they stand in the file.
    std::vector<std::uint8_t> mPeerAddress, mPeerPort, mLocalAddress, mLocalPort;
    // Time base.
    std::uint64_t mTime = 0;
    // Command.
    std::uint8_t mFlags = 0;
    std::uint8_t mCommand = 0;
    std::uint32_t mDelta = 0;
    std::uint32_t mDuration = 0;
    std::uint32_t mRequestLength = 0;
    std::uint32_t mReplyLength = 0;
    // Needed because 0 is also a valid request ID; when this is false, mRequestID was not in the
    // file.
    bool mHasRequestID = false;
    std::uint16_t mRequestID = 0;
    // Stays 0 when the record carries no result.
    std::int32_t mResult = 0;
    std::string mName;  // FPLoginExt's user, FPOpenFork's fork
    std::uint16_t mVolumeID = 0;
    std::uint32_t mDirectoryID = 0;
    // Set only for command 26. Commands 60 and 61 fill mRefNum without setting it.
    bool mHasRefNum = false;
    std::uint16_t mRefNum = 0;
    std::uint64_t mReqCount = 0;
    std::uint64_t mStartTime = 0;  // rebuilt: time base plus the deltas so far
};

struct File {
    std::uint32_t mVersion = 0;
    std::uint32_t mHeaderSize = 0;
    // The total as the header states it, not checked against mRecords; it is 0 until the recorder
    // closes the file.
    std::uint32_t mCommandRecords = 0;
    // After an error this still holds the records read before it.
    std::vector<Record> mRecords;
    std::string mError;  // empty when every byte was read as records

    std::vector<Record> Commands() const {
        std::vector<Record> commands;
        for (const Record& record : mRecords) {
            if (record.mKind == Kind::Command) {
                commands.push_back(record);
            }
        }
        return commands;
    }
};

// Keeps a reference to the bytes, so the vector must outlive it.
class Cursor {
public:
    explicit Cursor(const std::vector<std::uint8_t>& bytes) : mBytes(bytes) {}
    bool Has(std::size_t n) const { return mAt + n <= mBytes.size(); }
    std::size_t At() const { return mAt; }
    bool AtEnd() const { return mAt == mBytes.size(); }
    // Reads big-endian: 0x12 0x34 gives 0x1234. `n` may be at most 8, as higher bytes would be
    // shifted out.
    std::uint64_t Take(std::size_t n) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            value = value << 8 | mBytes[mAt++];
        }
        return value;
    }
    std::vector<std::uint8_t> Raw(std::size_t n) {
        std::vector<std::uint8_t> out(mBytes.begin() + static_cast<long>(mAt), mBytes.begin() + static_cast<long>(mAt + n));
        mAt += n;
        return out;
    }

private:
    const std::vector<std::uint8_t>& mBytes;
    std::size_t mAt = 0;
};

// A file that cannot be opened gives an empty vector, which Decode reports as "no header".
inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The command record's fields after its flags byte; false when cut short.
inline bool ReadCommand(Cursor& c, Record& r) {
    // One flag widens both times and one both lengths, so a single large value makes its partner
    // four bytes wide too.
    const bool longID = r.mFlags & 0x04, longTimes = r.mFlags & 0x02, longLengths = r.mFlags & 0x01;
    // For flags 0x88 this is 1 + 2 + 4 + 4 = 11, a record of 12 bytes with the flags; 0x98 adds a
    // four-byte result and makes 16. One check covers every read up to the name.
    const std::size_t fixed = 1 + (longID ? 4 : 2) + (longTimes ? 8 : 4) + (longLengths ? 8 : 4) +
                              ((r.mFlags & 0x20) ? 2 : 0) + ((r.mFlags & 0x10) ? 4 : 0);
    if (!c.Has(fixed)) {
        return false;
    }
    r.mCommand = static_cast<std::uint8_t>(c.Take(1));
    r.mSessionID = static_cast<std::uint32_t>(c.Take(longID ? 4 : 2));
    r.mDelta = static_cast<std::uint32_t>(c.Take(longTimes ? 4 : 2));
    r.mDuration = static_cast<std::uint32_t>(c.Take(longTimes ? 4 : 2));
    r.mRequestLength = static_cast<std::uint32_t>(c.Take(longLengths ? 4 : 2));
    r.mReplyLength = static_cast<std::uint32_t>(c.Take(longLengths ? 4 : 2));
    if (r.mFlags & 0x20) {
        r.mHasRequestID = true;
        r.mRequestID = static_cast<std::uint16_t>(c.Take(2));
    }
    if (r.mFlags & 0x10) {
        // The cast restores the sign: FF FF EC 66 becomes -5018.
        r.mResult = static_cast<std::int32_t>(c.Take(4));
    }
    // A two-byte length, then that many bytes; length 0 gives an empty name. After a failure the
    // cursor may have advanced, but Decode then drops the record and stops.
    auto name = [&c, &r]() {
        if (!c.Has(2)) {
            return false;
        }
        const std::size_t length = c.Take(2);
        if (!c.Has(length)) {
            return false;
        }
        const std::vector<std::uint8_t> bytes = c.Raw(length);
        r.mName.assign(bytes.begin(), bytes.end());
        return true;
    };
    switch (r.mCommand) {
    case 63: return name();
    case 26:
        if (!c.Has(6)) {
            return false;
        }
        r.mVolumeID = static_cast<std::uint16_t>(c.Take(2));
        r.mDirectoryID = static_cast<std::uint32_t>(c.Take(4));
        if (!name()) {
            return false;
        }
        // The reference number is present only after a successful open. Reading it after a failure
        // would eat into the next record.
        if (r.mResult == 0) {
            if (!c.Has(2)) {
                return false;
            }
            r.mHasRefNum = true;
            r.mRefNum = static_cast<std::uint16_t>(c.Take(2));
        }
        return true;
    case 60:
    case 61:
        if (!c.Has(10)) {
            return false;
        }
        r.mRefNum = static_cast<std::uint16_t>(c.Take(2));
        r.mReqCount = c.Take(8);
        return true;
    // Other commands end with the fixed fields.
    default: return true;
    }
}

inline File Decode(const std::vector<std::uint8_t>& bytes) {
    File file;
    Cursor c(bytes);
    if (!c.Has(12)) {
        file.mError = "no header";
        return file;
    }
    // Version and header size are handed to the test unchecked; records are read from byte 12
    // whatever the size says.
    file.mVersion = static_cast<std::uint32_t>(c.Take(4));
    file.mHeaderSize = static_cast<std::uint32_t>(c.Take(4));
    file.mCommandRecords = static_cast<std::uint32_t>(c.Take(4));
    std::map<std::uint32_t, std::uint64_t> timeBase;  // per session
    while (!c.AtEnd()) {
        Record r;
        r.mOffset = c.At();
        const std::uint8_t first = static_cast<std::uint8_t>(c.Take(1));
        bool ok = true;
        // The top bit marks a command, and the same byte holds its flags; the other kinds are
        // matched by their whole value.
        if (first & 0x80) {
            r.mKind = Kind::Command;
            r.mFlags = first;
            ok = ReadCommand(c, r);
            if (ok) {
                // Deltas add up per session: after a time base T, deltas 0, 120 and 120 give T, T
                // + 120 and T + 240. Without a time base the sum starts at 0.
                timeBase[r.mSessionID] += r.mDelta;
                r.mStartTime = timeBase[r.mSessionID];
            }
        } else if (first == 0x00) {
            r.mKind = Kind::SessionStart;
            // Session ID 4, then address 4 and port 2 for each of the two ends.
            ok = c.Has(16);
            if (ok) {
                r.mSessionID = static_cast<std::uint32_t>(c.Take(4));
                r.mPeerAddress = c.Raw(4);
                r.mPeerPort = c.Raw(2);
                r.mLocalAddress = c.Raw(4);
                r.mLocalPort = c.Raw(2);
            }
        } else if (first == 0x20) {
            r.mKind = Kind::SessionEnd;
            ok = c.Has(4);
            if (ok) {
                r.mSessionID = static_cast<std::uint32_t>(c.Take(4));
            }
        } else if (first == 0x40) {
            r.mKind = Kind::TimeBase;
            ok = c.Has(12);
            if (ok) {
                r.mTime = c.Take(8);
                r.mSessionID = static_cast<std::uint32_t>(c.Take(4));
                // Replaces the running time instead of adding to it, so later deltas count from
                // here.
                timeBase[r.mSessionID] = r.mTime;
            }
        } else {
            // The length of an unknown kind is unknown too, so there is no way to skip to the next
            // record.
            file.mError = "unknown record kind " + std::to_string(first) + " at " + std::to_string(r.mOffset);
            return file;
        }
        if (!ok) {
            file.mError = "record cut short at " + std::to_string(r.mOffset);
            return file;
        }
        r.mLength = c.At() - r.mOffset;
        file.mRecords.push_back(std::move(r));
    }
    return file;
}

inline File DecodeFile(const std::string& path) { return Decode(ReadFileBytes(path)); }

}  // namespace npstest
