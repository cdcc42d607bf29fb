// Conversion of the older map stream "TNWAFP_IdIndex" of a volume's root
// folder: a 16-byte header, then a tree of 68-byte records written depth
// first (a folder record is followed by its two names and then by its
// children), each with an ID and a file index. Every pair becomes an insert
// into the map; the old stream is only read.
//
// The stream comes from disk: every length and count is checked against
// what can be read, the tree is walked without recursion, and any short
// read or bad field ends the conversion with the pairs converted so far.
#include "Service/catalog/tables/id_index_map.h"

#include "Common/byte_reader.h"
#include "Service/catalog/tables/id_index_map_internal.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"

#include <cstring>

using namespace idmap;

namespace {

constexpr DWORD kOldMagic = 0x544E5720;
constexpr std::size_t kOldHeaderSize = 16;
constexpr std::size_t kOldRecordSize = 68;

bool OldHeaderIsValid(const BYTE (&raw)[kOldHeaderSize]) {
    bytes::Reader header(raw, sizeof raw);
    DWORD version = 0, magic = 0, flags = 0;
    header.U32LE(&version);
    header.U32LE(&magic);
    header.U32LE(&flags);
    return header.Ok() && version == 1 && magic == kOldMagic && (flags & 1) != 0;
}

// One 68-byte record of the old tree (its two names follow it).
struct OldRecord {
    LONG mID = 0;
    bool mFolder = false;
    UINT64 mIndex = 0;
    DWORD mChildren = 0;
    WORD mLongNameUnits = 0;
    WORD mShortNameUnits = 0;
};

bool DecodeOldRecord(const BYTE (&raw)[kOldRecordSize], OldRecord* out) {
    bytes::Reader record(raw, sizeof raw);
    DWORD magic = 0;
    BYTE folder = 0;
    record.U32LE(&magic);
    record.I32LE(&out->mID);
    record.Skip(42);
    record.U8(&folder);
    record.Skip(1);
    record.U64LE(&out->mIndex);
    record.U32LE(&out->mChildren);
    record.U16LE(&out->mLongNameUnits);
    record.U16LE(&out->mShortNameUnits);
    out->mFolder = folder != 0;
    return record.Ok() && magic == kOldMagic;
}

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
    bool good = reader.Read(header, sizeof header) && OldHeaderIsValid(header);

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
        BYTE raw[kOldRecordSize];
        OldRecord record;
        if (!reader.Read(raw, sizeof raw) || !DecodeOldRecord(raw, &record)) {
            good = false;
            break;
        }
        const LONG id = record.mID;
        const bool folder = record.mFolder;
        const UINT64 index = record.mIndex;
        const DWORD children = record.mChildren;
        insert(id, index);  // a refused pair is only logged
        ++converted;
        QVLOG(IdIndexMap, Debug, "(VOL%08X) (%s) (mEntryID = %d) (mFileIndex = %lld)\n", Vol(),
              folder ? "DIRECTORY" : "FILE", static_cast<int>(id), static_cast<long long>(index));
        if (!reader.Read(nullptr, static_cast<std::size_t>(record.mLongNameUnits) * 2) ||
            !reader.Read(nullptr, static_cast<std::size_t>(record.mShortNameUnits) * 2) || (!folder && children != 0)) {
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
