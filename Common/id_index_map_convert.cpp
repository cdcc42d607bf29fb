// Conversion of the older map stream "TNWAFP_IdIndex" of a volume's root
// folder: a 16-byte header, then a tree of 68-byte records written depth
// first (a folder record is followed by its two names and then by its
// children), each with an ID and a file index. Every pair becomes an insert
// into the map; the old stream is only read.
//
// The stream comes from disk: every length and count is checked against
// what can be read, the tree is walked without recursion, and any short
// read or bad field ends the conversion with the pairs converted so far.
#include "Common/id_index_map.h"

#include "Common/id_index_map_internal.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"

#include <cstring>

using namespace idmap;

namespace {

constexpr DWORD kOldMagic = 0x544E5720;
constexpr std::size_t kOldHeaderSize = 16;
constexpr std::size_t kOldRecordSize = 68;

DWORD Le32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

UINT64 Le64(const BYTE* p) { return static_cast<UINT64>(Le32(p)) | (static_cast<UINT64>(Le32(p + 4)) << 32); }

WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// Sequential reads of a stream through a buffer.
class OldStreamReader {
public:
    explicit OldStreamReader(HANDLE stream) : mStream(stream), mBuffer(65536) {}

    // True when all `length` bytes were read (copied to `out` unless null).
    bool Read(void* out, std::size_t length) {
        auto* target = static_cast<BYTE*>(out);
        while (length > 0) {
            if (mPosition == mFilled && !Fill()) {
                return false;
            }
            const std::size_t take = std::min(length, mFilled - mPosition);
            if (target != nullptr) {
                std::memcpy(target, mBuffer.data() + mPosition, take);
                target += take;
            }
            mPosition += take;
            length -= take;
        }
        return true;
    }

private:
    bool Fill() {
        DWORD got = 0;
        if (!ReadAt(mStream, mOffset, mBuffer.data(), static_cast<DWORD>(mBuffer.size()), &got) || got == 0) {
            return false;
        }
        mOffset += got;
        mFilled = got;
        mPosition = 0;
        return true;
    }

    HANDLE mStream;
    std::vector<BYTE> mBuffer;
    UINT64 mOffset = 0;
    std::size_t mFilled = 0;
    std::size_t mPosition = 0;
};

}  // namespace

void id_index_map::ConvertOldStream() {
    HANDLE old = OpenRootStream(mRootHandle, kIdIndexOldStream, FILE_GENERIC_READ, false);
    if (old == INVALID_HANDLE_VALUE) {
        return;
    }
    QVLOG(IdIndexMap, Debug, "(VOL%08X) Found old TNWAFP_IdIndex stream - converting.\n", Vol());
    OldStreamReader reader(old);
    BYTE header[kOldHeaderSize];
    bool good = reader.Read(header, sizeof header) && Le32(header) == 1 && Le32(header + 4) == kOldMagic &&
                (Le32(header + 8) & 1) != 0;

    // Children still to read, one entry per open folder.
    std::vector<DWORD> pending;
    bool root = true;
    DWORD converted = 0;
    while (good && (root || !pending.empty())) {
        if (!root) {
            if (pending.back() == 0) {
                pending.pop_back();
                continue;
            }
            --pending.back();
        }
        root = false;
        BYTE record[kOldRecordSize];
        if (!reader.Read(record, sizeof record) || Le32(record) != kOldMagic) {
            good = false;
            break;
        }
        const LONG id = static_cast<LONG>(Le32(record + 4));
        const bool folder = record[50] != 0;
        const UINT64 index = Le64(record + 52);
        const DWORD children = Le32(record + 60);
        insert(id, index);  // a refused pair is only logged
        ++converted;
        QVLOG(IdIndexMap, Debug, "(VOL%08X) (%s) (mEntryID = %d) (mFileIndex = %lld)\n", Vol(),
              folder ? "DIRECTORY" : "FILE", static_cast<int>(id), static_cast<long long>(index));
        if (!reader.Read(nullptr, static_cast<std::size_t>(Le16(record + 64)) * 2) ||
            !reader.Read(nullptr, static_cast<std::size_t>(Le16(record + 66)) * 2) || (!folder && children != 0)) {
            good = false;
            break;
        }
        if (folder && children != 0) {
            pending.push_back(children);
        }
    }
    if (!good) {
        QVLOG(IdIndexMap, Warn, "(VOL%08X): bad index header; unable to convert old index\n", Vol());
    }
    NTCloseHandle(&old, __FILE__, __LINE__);
    QVLOG(IdIndexMap, Debug, "(VOL%08X) Finished converting old TNWAFP_IdIndex stream (%u records).\n", Vol(),
          converted);
    if (converted != 0) {
        FlushBufferToDisk();
    }
}
