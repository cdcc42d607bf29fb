// id_index_map: loading the map stream, lookups, new pairs, exchanges, and
// writing buffered pairs at the end of the stream. Pruning is in
// id_index_map_prune.cpp, the conversion of the old stream in
// id_index_map_convert.cpp.
#include "Service/catalog/tables/id_index_map.h"

#include "Common/event_log.h"
#include "Common/StCriticalSection.h"
#include "Common/TimingWheel.h"
#include "Common/byte_reader.h"
#include "Common/debug_log.h"
#include "Common/debug_settings.h"
#include "Service/catalog/tables/id_index_map_internal.h"
#include "Common/log_entry_points.h"
#include "Common/setting_defaults.h"
#include "Service/catalog/NTNativeAPI.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <cstring>

// The leading colon makes each name an alternate data stream of the volume root when it is opened
// relative to the root handle. Log lines drop the colon with substr(1). The pruned suffix has
// none, because it is not a stream name by itself.
const char16_t* const kIdIndexMappingStream = u":TNWAFP_Mapping";
const char16_t* const kIdIndexMappingV1Stream = u":TNWAFP_MappingV1";
const char16_t* const kIdIndexPrunedStreamSuffix = u"Pruned";
const char16_t* const kIdIndexOldStream = u":TNWAFP_IdIndex";


namespace {

// Atomic because the settings can be changed while maps on other threads read them, for instance
// when a flush rearms its timer.
std::atomic<DWORD> sFlushFrequencyMs{kDefaultMappingFlushFrequency};
std::atomic<DWORD> sMaxUnflushedIDs{kDefaultMaxUnflushedIDs};

// Records read per load step: a whole number of records, about 1 MiB.
constexpr DWORD kLoadChunkBytes = 0xFFFFC;

}  // namespace

// Null while the server has no wheel (a map then flushes only when its
// buffer fills, before a prune and when it is destroyed).
std::unique_ptr<id_index_map_timer> IdIndexMapTimers::MakeTimer(IdIndexMapTimerCallback callback, void* data) {
    return MakeWheelTimer<id_index_map_timer>(callback, data);
}

IdIndexMapTimers& IdIndexMapTimers::Default() {
    static auto* sDefault = new IdIndexMapTimers();  // lives until the process ends
    return *sDefault;
}

void IdIndexPruneStages::Reached(id_index_map::ePruneStage) {}

IdIndexPruneStages& IdIndexPruneStages::Default() {
    static auto* sDefault = new IdIndexPruneStages();  // lives until the process ends
    return *sDefault;
}

// The two settings take effect at different times. The frequency is read again each time a flush
// timer is rearmed, so a running map picks it up, while a map's constructor copies the buffer
// limit. A limit of 0 is replaced by the default, since it would make every new pair cause a write
// of its own.
void SetIdIndexMapSettings(DWORD flushFrequencyMs, DWORD maxUnflushedIDs) {
    sFlushFrequencyMs.store(flushFrequencyMs);
    sMaxUnflushedIDs.store(maxUnflushedIDs != 0 ? maxUnflushedIDs : kDefaultMaxUnflushedIDs);
}

DWORD GetIdIndexMapFlushFrequency() { return sFlushFrequencyMs.load(); }
DWORD GetIdIndexMapMaxUnflushedIDs() { return sMaxUnflushedIDs.load(); }

// The record layout on disk is the ID in bytes 0 to 3, then the index in bytes 4 to 11, both
// little-endian with no padding. ID 5 with index 0x100 becomes 05 00 00 00 00 01 00 00 00 00 00
// 00. DecodeIdIndex must mirror any change made here, and streams already written would no longer
// load.
void EncodeIdIndex(const IdIndex& pair, BYTE out[kIdIndexRecordSize]) {
    bytes::StoreU32LE(out, static_cast<DWORD>(pair.mID));
    bytes::StoreU64LE(out + 4, pair.mIndex);
}

// The ID passes through DWORD in both directions, so a negative ID keeps its bit pattern and comes
// back unchanged.
IdIndex DecodeIdIndex(const BYTE in[kIdIndexRecordSize]) {
    return IdIndex{static_cast<LONG>(bytes::LoadU32LE(in)), bytes::LoadU64LE(in + 4)};
}

// ---- Shared helpers ----------------------------------------------------------

namespace idmap {

// NtReadFile and NtWriteFile move whole buffers themselves (a read stops
// only at the end of the stream, a write only at an error), so one call
// each is all it takes.
bool ReadAt(HANDLE stream, UINT64 offset, void* buffer, DWORD length, DWORD* got) {
    *got = 0;
    if (length == 0) {
        return true;
    }
    IO_STATUS_BLOCK io;
    LONGLONG at = static_cast<LONGLONG>(offset);
    const NTSTATUS status = NtReadFile(stream, nullptr, nullptr, nullptr, &io, buffer, length, &at, nullptr);
    // Reading at or past the end counts as success with *got left at 0. LoadStream relies on this
    // when the stream ends exactly on a chunk boundary.
    if (status == STATUS_END_OF_FILE) {
        return true;
    }
    if (!NT_SUCCESS(status)) {
        // The native status is turned into the thread's last error, so callers can report a
        // failure through GetLastError as they would for a Win32 call.
        NTNativeAPI::SetWin32Error(status);
        return false;
    }
    *got = static_cast<DWORD>(std::min<ULONG_PTR>(io.Information, length));
    return true;
}

// Sets *written before the status is tested, because WriteBufferedPairs reads it after a failure
// to decide which units have to be written again.
bool WriteAt(HANDLE stream, UINT64 offset, const void* buffer, DWORD length, DWORD* written) {
    *written = 0;
    if (length == 0) {
        return true;
    }
    IO_STATUS_BLOCK io;
    LONGLONG at = static_cast<LONGLONG>(offset);
    const NTSTATUS status = NtWriteFile(stream, nullptr, nullptr, nullptr, &io, buffer, length, &at, nullptr);
    *written = static_cast<DWORD>(std::min<ULONG_PTR>(io.Information, length));
    if (!NT_SUCCESS(status)) {
        NTNativeAPI::SetWin32Error(status);
        return false;
    }
    return true;
}

bool StreamSize(HANDLE stream, UINT64* size) { return NTGetFileSize(stream, size, __FILE__, __LINE__); }

// A stream shorter than the version field fails just like a read error, and *version is then left
// untouched. Callers set it to 0 beforehand, so that is the value their log lines show.
bool ReadVersion(HANDLE stream, UINT64* version) {
    BYTE header[kID_INDEX_VERSION_LENGTH];
    DWORD got = 0;
    if (!ReadAt(stream, 0, header, sizeof header, &got) || got != sizeof header) {
        return false;
    }
    *version = bytes::LoadU64LE(header);
    return true;
}

bool WriteVersion(HANDLE stream, UINT64 version) {
    BYTE header[kID_INDEX_VERSION_LENGTH];
    bytes::StoreU64LE(header, version);
    DWORD written = 0;
    return WriteAt(stream, 0, header, sizeof header, &written);
}

HANDLE OpenRootStream(HANDLE root, const WString& name, ACCESS_MASK access, bool create) {
    if (!create) {
        return NTOpenFileRelative(root, name, access, kShareAll, true, false, false, false, false, __FILE__,
                                  __LINE__);
    }
    // OPEN_ALWAYS rather than CREATE_ALWAYS: if the stream came into being after an earlier open
    // failed, it is opened with its contents instead of being emptied.
    return NTCreateFileRelative(root, name, access, kShareAll, OPEN_ALWAYS, true, false, false, false, false, false,
                                __FILE__, __LINE__);
}

bool DeleteRootStream(HANDLE root, const WString& name) {
    return NTDeleteFileRelative(root, name, __FILE__, __LINE__);
}

// The clock is read only when timing is enabled for this category. Otherwise Lap and TotalMs
// return 0 and ShouldReport returns false, so callers can use the object without checking first.
StTiming::StTiming() : mActive(IsTimingEnabledFor(eDebugCategory_IdIndexMap)) {
    if (mActive) {
        mStart = mLast = DebugLog::Microseconds();
    }
}

// Returns the milliseconds since the previous lap, or since construction for the first one, and
// starts the next lap. Calls therefore have to follow the order of the steps being measured: in
// insert the first lap is the wait for the lock, the second the lookups.
double StTiming::Lap() {
    if (!mActive) {
        return 0;
    }
    const double now = DebugLog::Microseconds();
    const double ms = (now - mLast) / 1000.0;
    mLast = now;
    return ms;
}

double StTiming::TotalMs() const { return mActive ? (DebugLog::Microseconds() - mStart) / 1000.0 : 0.0; }

// The threshold counts only when timing is limited to slow operations; without that limit every
// timed operation is reported, however short.
bool StTiming::ShouldReport(double thresholdMs) const {
    return mActive && (!IsTimingOnlyOverThreshold() || TotalMs() > thresholdMs);
}

}  // namespace idmap

using namespace idmap;

// ---- Construction ------------------------------------------------------------

id_index_map::id_index_map(HANDLE rootHandle, id_index_map_volume* volume)
    : mIDToIndexMap(CreateHashMap<LONG, UINT64>()),
      mIndexToIDMap(CreateHashMap<UINT64, LONG>()),
      mRootHandle(rootHandle),
      mStreamName(kIdIndexMappingStream),
      mVolume(volume) {
    QVLOG(IdIndexMap, Debug, "(VOL%08X) id_index_map::id_index_map: entering.\n", Vol());
    InitializeCriticalSectionAndSpinCount(&mMapLock, 1000);
    // The limit is fixed here for the buffer's reservation and for the first flush point. mFlushAt
    // starts equal to it and is moved by FlushBufferToDisk after each write attempt.
    mMaxPairsInBuffer = GetIdIndexMapMaxUnflushedIDs();
    mPairBuffer.reserve(mMaxPairsInBuffer);
    mFlushAt = mMaxPairsInBuffer;
    mIDToIndexMap->InitHashTable(kDefaultBuckets);
    mIndexToIDMap->InitHashTable(kDefaultBuckets);

    // Has to run before OpenStream, which opens whatever mStreamName says. It also records in
    // mStreamExisted whether the map stream already held data, which later decides about
    // converting the old stream.
    ChooseStream();
    bool created = false;
    DWORD error = ERROR_SUCCESS;
    // A failed open does not stop construction. The map works in memory, and WriteBufferedPairs
    // tries the open again at each flush that has pairs to write. A refused stream is left out
    // here because OpenStream has already logged it, and it is not an access problem the event log
    // text would describe.
    if (!OpenStream(true, &created, &error) && !mStreamRefused) {
        QVLOG(IdIndexMap, Error, "(VOL%08X) Couldn't create mapping - cannot persist mappings!  Error = %d.\n", Vol(),
              static_cast<int>(error));
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                              u"Volume '%ls' could not persist Mac file IDs to disk (%ld).  This problem can occur if "
                              u"the SYSTEM user does not have access to the root of the volume.",
                              mVolume != nullptr ? mVolume->GetVolumeName().c_str() : u"", static_cast<long>(error));
    }
    HANDLE source = mStreamHandle;
    HANDLE pruned = INVALID_HANDLE_VALUE;
    if (!mStreamRefused && !FinishPrunedCopy()) {
        // The map stream may be half rewritten: the complete pruned copy
        // is the map until the copy succeeds.
        pruned = OpenRootStream(mRootHandle, PrunedStreamName(), FILE_GENERIC_READ, false);
        source = pruned;
    }
    UINT64 size = 0;
    // With no usable source the map simply starts empty. An empty stream is normal for a new
    // volume: its version is written by WriteBufferedPairs together with the first pairs.
    if (source != INVALID_HANDLE_VALUE && StreamSize(source, &size) && size != 0) {
        LoadStream(source, size);
    } else if (source != INVALID_HANDLE_VALUE) {
        QVLOG(IdIndexMap, Info, "(VOL%08X) Volume '%s' has a mapping stream of size %d.\n", Vol(),
              VolumeName().c_str(), 0);
        QVLOG(IdIndexMap, Info, "(VOL%08X) Nothing to initialize - stream is empty.\n", Vol());
    }
    if (pruned != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&pruned, __FILE__, __LINE__);
    }
    // The old tree-shaped stream is converted while the map stream holds
    // nothing; the converted pairs are written at once, so a restart never
    // finds an empty map stream beside an unconverted old one.
    if (mStreamName == kIdIndexMappingStream && !mStreamRefused && !mStreamExisted && GetCount() == 0) {
        // Not reached when the IDs are kept in the V1 stream, nor when the map stream held data
        // but yielded no pairs. In both cases the old stream is no longer the newest record of the
        // volume's IDs.
        ConvertOldStream();
    }

    mInitialized.store(true);
    // Created after loading and conversion, because its callback may run on another thread and
    // would otherwise flush a map that is still being filled.
    mFlushTimer = Installed<IdIndexMapTimers>::Get().MakeTimer(&id_index_map::FlushTimerCallback, this);
    if (mFlushTimer != nullptr) {
        RearmFlushTimer();
    }
    QVLOG(IdIndexMap, Debug, "(VOL%08X) id_index_map::id_index_map: exiting.\n", Vol());
}

id_index_map::~id_index_map() {
    // The timer goes first: no callback can then run into a map that is
    // being taken apart.
    mFlushTimer.reset();
    // The last attempt to save buffered pairs. With the timer gone, the rearming at the end of the
    // flush does nothing. Pairs that still cannot be written are counted in the log further down
    // and are lost with the map.
    FlushBufferToDisk();
    // The five seconds only decide whether the delay is logged; destruction does not go on until
    // the event is signalled. The wait is made without mMapLock, since a prune that needed the
    // lock could never finish while this thread held it.
    if (mPruneEvent.Wait(5000) != WAIT_OBJECT_0) {
        QVLOG(IdIndexMap, Error, "(VOL%08X) id_index_map::~id_index_map - Error waiting for pruning to stop.\n",
              Vol());
        // A prune still running uses this map: it must end first.
        mPruneEvent.Wait(INFINITE);
    } else {
        QVLOG(IdIndexMap, Debug, "(VOL%08X) id_index_map::~id_index_map - No pruning - will continue deletion.\n",
              Vol());
    }
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    if (!mPairBuffer.empty()) {
        QVLOG(IdIndexMap, Error, "(VOL%08X) '%s' id_index_map::~id_index_map() %u new mappings could not be written.\n",
              Vol(), VolumeName().c_str(), static_cast<DWORD>(mPairBuffer.size()));
    }
    if (mStreamHandle != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&mStreamHandle, __FILE__, __LINE__);
    }
}

std::string id_index_map::VolumeName() const {
    return mVolume != nullptr ? Utf16ToUtf8(mVolume->GetVolumeName()) : std::string();
}

// Decides which stream holds this volume's pairs. A missing or empty map stream, or one with the
// expected version, keeps the default name. A stream with data but another version, or too short
// to hold one, for example 3 bytes, sends the map to the V1 stream. The probe opens for reading
// only, so nothing is created or changed.
void id_index_map::ChooseStream() {
    HANDLE probe = OpenRootStream(mRootHandle, kIdIndexMappingStream, FILE_GENERIC_READ, false);
    if (probe == INVALID_HANDLE_VALUE) {
        return;
    }
    UINT64 size = 0;
    UINT64 version = 0;
    bool known = true;
    if (StreamSize(probe, &size) && size != 0) {
        mStreamExisted = true;
        known = ReadVersion(probe, &version) && version == kIdIndexVersion;
    }
    NTCloseHandle(&probe, __FILE__, __LINE__);
    if (!known) {
        QVLOG(IdIndexMap, Error, "(VOL%08X) Couldn't read mapping - incorrect version (%lld).\n", Vol(),
              static_cast<long long>(version));
        QVLOG(IdIndexMap, Error,
              "(VOL%08X) The mapping stream (%llu bytes) is left as it is; Mac IDs of volume '%s' are kept in "
              "TNWAFP_MappingV1 beside it.\n",
              Vol(), static_cast<unsigned long long>(size), VolumeName().c_str());
        // The unknown stream is never opened for writing under this name, so its contents survive.
        // The changed name also keeps the constructor from converting the old tree-shaped stream,
        // because that step requires the default name.
        mStreamName = kIdIndexMappingV1Stream;
        mStreamExisted = false;
    }
}

// Leaves mStreamHandle open and returns true, or leaves it invalid and returns false with *error
// set. Opening is tried before creating so that *created tells a new stream from an existing one.
// It is used both at construction and by WriteBufferedPairs when the handle is invalid.
bool id_index_map::OpenStream(bool create, bool* created, DWORD* error) {
    *created = false;
    mStreamHandle = OpenRootStream(mRootHandle, mStreamName, FILE_GENERIC_READ | FILE_GENERIC_WRITE, false);
    if (mStreamHandle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        if (!create) {
            return false;
        }
        QVLOG(IdIndexMap, Debug,
              "(VOL%08X) Couldn't find %s stream - this probably means the volume is new.\n", Vol(),
              Utf16ToUtf8(mStreamName.substr(1)).c_str());
        // Tried after any failure of the first open, not just a missing stream. When access is
        // denied this call normally fails too, and its error replaces the first one.
        mStreamHandle = OpenRootStream(mRootHandle, mStreamName, FILE_GENERIC_READ | FILE_GENERIC_WRITE, true);
        if (mStreamHandle == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            return false;
        }
        *created = true;
        return true;
    }
    // A stream that has pairs must carry the version this server writes.
    UINT64 size = 0;
    UINT64 version = 0;
    // An empty stream passes, as it has no version yet. ChooseStream has already steered away from
    // a map stream with a foreign version, so this check matters chiefly for the V1 stream, which
    // it did not look at.
    if (StreamSize(mStreamHandle, &size) && size != 0 && !(ReadVersion(mStreamHandle, &version) &&
                                                           version == kIdIndexVersion)) {
        QVLOG(IdIndexMap, Error,
              "(VOL%08X) Couldn't read mapping %s - incorrect version (%lld); it is left as it is and mappings of "
              "volume '%s' are kept in memory only.\n",
              Vol(), Utf16ToUtf8(mStreamName.substr(1)).c_str(), static_cast<long long>(version),
              VolumeName().c_str());
        NTCloseHandle(&mStreamHandle, __FILE__, __LINE__);
        // Nothing in this file clears the flag again. Later flushes see it and return without
        // opening the stream, so pairs pile up in the buffer instead of being appended to data in
        // an unknown format.
        mStreamRefused = true;
        *error = ERROR_FILE_CORRUPT;
        return false;
    }
    return true;
}

// Sizes the hash tables from the stream's length before any record is read, and never goes below
// the default. For 12,000,000 bytes after the version, n is 2,000,000, a fifth more is 2,400,000,
// and division by 32 gives 75,000 buckets. The cap keeps the result within a LONG.
LONG id_index_map::BucketCountForStreamSize(UINT64 bytes) {
    const UINT64 records = bytes > kID_INDEX_VERSION_LENGTH ? bytes - kID_INDEX_VERSION_LENGTH : 0;
    const UINT64 n = records / 6;
    const UINT64 buckets = static_cast<UINT64>(static_cast<double>(n) * 1.2) / 32;
    return buckets > static_cast<UINT64>(kDefaultBuckets) ? static_cast<LONG>(std::min<UINT64>(buckets, 0x7FFFFFFF))
                                                          : kDefaultBuckets;
}

// Replays the stream from its start, so a later record overrides an earlier one with the same ID
// or index. Records of an exchange are held back until the whole unit has been read. Pairs loaded
// before a read error or a shutdown stay in the map.
void id_index_map::LoadStream(HANDLE source, UINT64 size) {
    QVLOG(IdIndexMap, Info, "(VOL%08X) Volume '%s' has a mapping stream of size %lld.\n", Vol(),
          VolumeName().c_str(), static_cast<long long>(size));
    UINT64 version = 0;
    if (!ReadVersion(source, &version) || version != kIdIndexVersion) {
        return;  // checked when the stream was chosen; a failed read skips the load
    }
    const LONG buckets = BucketCountForStreamSize(size);
    if (buckets > kDefaultBuckets) {
        // Done while both maps are still empty, so no entry has to be moved to the larger tables.
        mIDToIndexMap->InitHashTable(buckets);
        mIndexToIDMap->InitHashTable(buckets);
    }
    QVLOG(IdIndexMap, Info, "(VOL%08X) Num buckets = %d.\n", Vol(), static_cast<int>(buckets));

    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    std::vector<BYTE> chunk(kLoadChunkBytes);
    UINT64 offset = kID_INDEX_VERSION_LENGTH;
    // The unit being read: its marker's offset, the records still to come
    // and those read so far.
    UINT64 unitStart = 0;
    UINT64 unitMissing = 0;
    // Declared outside the read loop because a unit may begin in one chunk and end in the next.
    std::vector<IdIndex> unit;
    for (;;) {
        DWORD got = 0;
        if (!ReadAt(source, offset, chunk.data(), kLoadChunkBytes, &got)) {
            QVLOG(IdIndexMap, Warn, "(VOL%08X) Couldn't read mapping - error = %d.\n", Vol(),
                  static_cast<int>(GetLastError()));
            return;
        }
        const DWORD records = got / kIdIndexRecordSize;
        for (DWORD i = 0; i < records; ++i) {
            // Tested for every record so that a very long stream does not hold up a volume that is
            // going offline.
            if (ShuttingDown()) {
                QVLOG(IdIndexMap, Warn,
                      "(VOL%08X) id_index_map::id_index_map: Volume shutting down - stopping reading of mapping from "
                      "disk.\n",
                      Vol());
                return;
            }
            const IdIndex pair = DecodeIdIndex(chunk.data() + i * kIdIndexRecordSize);
            // While a unit is open its records are only collected. Applying them one by one could
            // leave half an exchange in the map if the stream ended in between: one file would
            // have its new ID and the other none.
            if (unitMissing > 0) {
                unit.push_back(pair);
                if (--unitMissing == 0) {
                    for (const IdIndex& member : unit) {
                        LoadRecord(member);
                    }
                    unit.clear();
                }
            } else if (pair.mID == kIdIndexUnitMarker) {
                // The range check keeps a damaged count from swallowing the rest of the stream as
                // one endless unit. Only the marker itself is dropped; the records after it are
                // read as single pairs.
                if (pair.mIndex >= 1 && pair.mIndex <= kIdIndexMaxUnitRecords) {
                    // The marker's position in the stream, not in the chunk. With the first chunk
                    // starting at offset 8, a marker that is record number 10 counted from 0 lies
                    // at 8 + 10 * 12 = 128.
                    unitStart = offset + static_cast<UINT64>(i) * kIdIndexRecordSize;
                    unitMissing = pair.mIndex;
                } else {
                    QVLOG(IdIndexMap, Warn, "(VOL%08X) The mapping stream has a unit marker of %llu records; skipped.\n",
                          Vol(), static_cast<unsigned long long>(pair.mIndex));
                }
            } else {
                LoadRecord(pair);
            }
        }
        offset += static_cast<UINT64>(records) * kIdIndexRecordSize;
        // A read shorter than the chunk means the end of the stream. If the stream ends exactly
        // with a full chunk, the next pass reads 0 bytes and stops here.
        if (got < kLoadChunkBytes) {
            if (got % kIdIndexRecordSize != 0) {
                QVLOG(IdIndexMap, Info,
                      "(VOL%08X) The mapping stream ends in a partial record (%u bytes); it is ignored and written "
                      "over by the next new mappings.\n",
                      Vol(), static_cast<DWORD>(got % kIdIndexRecordSize));
            }
            // A cut-off unit may also end in a partial record. The append offset set here is the
            // marker's, which lies before both, so the next flush removes them together.
            if (unitMissing > 0) {
                QVLOG(IdIndexMap, Info,
                      "(VOL%08X) The mapping stream ends in an exchange cut short (%llu of its records missing); it is "
                      "ignored and written over by the next new mappings.\n",
                      Vol(), static_cast<unsigned long long>(unitMissing));
                mAppendOffset = unitStart;
            }
            return;
        }
    }
}

// Keeps the two maps exact inverses of each other while records are replayed. Suppose 5 has index
// 100 and 6 has index 200, and an exchange stored (5, 200) and (6, 100). The first record removes
// ID 6 and then index 100, and sets 5 to 200. The second finds no conflict and sets 6 to 100.
void id_index_map::LoadRecord(const IdIndex& pair) {
    LONG existingID = kNoID;
    if (mIndexToIDMap->Lookup(pair.mIndex, existingID)) {
        QVLOG(IdIndexMap, Debug,
              "(VOL%08X) Adding id %d and index 0x%llX in constructor, but the index already exists (ID %d).  This "
              "means an ExchangeFile was done, but we shut down before pruning.\n",
              Vol(), static_cast<int>(pair.mID), static_cast<unsigned long long>(pair.mIndex),
              static_cast<int>(existingID));
        // Removes the pair from both maps. Overwriting only the index's entry would leave the
        // previous ID still pointing at this index.
        RemoveByID(existingID);
    }
    UINT64 existingIndex = kNoIndex;
    if (mIDToIndexMap->Lookup(pair.mID, existingIndex)) {
        QVLOG(IdIndexMap, Debug,
              "(VOL%08X) Adding id %d and index 0x%llX in constructor, but the id already exists (index %lld).  This "
              "means an ExchangeFile was done, but we shut down before pruning.\n",
              Vol(), static_cast<int>(pair.mID), static_cast<unsigned long long>(pair.mIndex),
              static_cast<long long>(existingIndex));
        RemoveByIndex(existingIndex);
    }
    mIDToIndexMap->SetAt(pair.mID, pair.mIndex);
    mIndexToIDMap->SetAt(pair.mIndex, pair.mID);
    mHighestID = std::max(mHighestID, pair.mID);
}

// ---- Lookups and changes -------------------------------------------------------

UINT64 id_index_map::GetIndexForID(LONG id) {
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    UINT64 index = kNoIndex;
    return mIDToIndexMap->Lookup(id, index) ? index : kNoIndex;
}

LONG id_index_map::GetIDForIndex(UINT64 index) {
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    LONG id = kNoID;
    return mIndexToIDMap->Lookup(index, id) ? id : kNoID;
}

// In this file the value only rises: removing an ID does not lower it. An ID one above it is
// therefore not in the map, as long as the addition does not overflow.
LONG id_index_map::GetHighestID() {
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    return mHighestID;
}

LONG id_index_map::GetCount() {
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    return mIDToIndexMap->GetSize();
}

IdIndexPruneStatistics id_index_map::GetLastPruneStatistics() {
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    return mLastPrune;
}

// Adds a pair only if neither its ID nor its index is in use; an existing pair is never replaced.
// True means the pair is in the maps and buffered, not that it is on disk. False means either a
// refusal or a failed flush, and after a failed flush the pair remains in the maps.
bool id_index_map::insert(LONG id, UINT64 index) {
    QVLOG(IdIndexMap, Debug, "(VOL%08X) '%s' id_index_map::insert() Inserting id %d and index 0x%llX.\n", Vol(),
          VolumeName().c_str(), static_cast<int>(id), static_cast<unsigned long long>(index));
    StTiming timing;
    double lockMs = 0, getIndexMs = 0, insertMs = 0, persistMs = 0;
    bool result = false;
    {
        StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
        lockMs = timing.Lap();
        LONG existingID = kNoID;
        UINT64 existingIndex = kNoIndex;
        const bool indexTaken = mIndexToIDMap->Lookup(index, existingID);
        const bool idTaken = !indexTaken && mIDToIndexMap->Lookup(id, existingIndex);
        getIndexMs = timing.Lap();
        // Checked ahead of the conflicts because such a pair, once written, would be read back as
        // the start of a unit and would change how the records after it are understood.
        if (id == kIdIndexUnitMarker) {
            QVLOG(IdIndexMap, Warn, "(VOL%08X) '%s' id_index_map::insert() Refused id %d: it marks units in the stream.\n",
                  Vol(), VolumeName().c_str(), static_cast<int>(id));
        } else if (indexTaken) {
            // Computed in 64 bits, since the difference of two LONG values can overflow. IDs next
            // to each other point to two sessions numbering the same new file at once, which is
            // harmless and logged at a lower level.
            const LONGLONG distance = static_cast<LONGLONG>(id) - existingID;
            if (distance == 1 || distance == -1) {
                QVLOG(IdIndexMap, Info,
                      "(VOL%08X) '%s' id_index_map::insert() Tried to add id %d and index 0x%llX, but the index "
                      "already exists (in map ID %d).  This can happen if two sessions encounter a new file at the "
                      "same time.\n",
                      Vol(), VolumeName().c_str(), static_cast<int>(id), static_cast<unsigned long long>(index),
                      static_cast<int>(existingID));
            } else {
                QVLOG(IdIndexMap, Warn,
                      "(VOL%08X) '%s' id_index_map::insert() Tried to add id %d and index 0x%llX, but the index "
                      "already exists (in map ID %d).\n",
                      Vol(), VolumeName().c_str(), static_cast<int>(id), static_cast<unsigned long long>(index),
                      static_cast<int>(existingID));
            }
        } else if (idTaken) {
            QVLOG(IdIndexMap, Warn,
                  "(VOL%08X) '%s' id_index_map::insert() Tried to add id %d and index 0x%llX, but the id already "
                  "exists (in map index 0x%llX).\n",
                  Vol(), VolumeName().c_str(), static_cast<int>(id), static_cast<unsigned long long>(index),
                  static_cast<unsigned long long>(existingIndex));
        } else {
            mIDToIndexMap->SetAt(id, index);
            mIndexToIDMap->SetAt(index, id);
            mHighestID = std::max(mHighestID, id);
            insertMs = timing.Lap();
            result = BufferPair(IdIndex{id, index});
            persistMs = timing.Lap();
        }
    }
    // Reported after the lock is released, so that writing the log line does not keep other
    // threads from the map.
    if (timing.ShouldReport(1.0)) {
        LogFastBufferDebug(
            "(VOL%08X) '%s' id_index_map::insert() totalTime = %.3f, bIdIndexMapInsert = %d, (threshold = %.3f)\n"
            "\tLockTime = %.3f, GetIndexTime = %.3f, IdInsertTime = %.3f, PersistPairTime = %.3f\n",
            Vol(), VolumeName().c_str(), timing.TotalMs(), result ? 1 : 0, 1.0, lockMs, getIndexMs, insertMs,
            persistMs);
    }
    return result;
}

// Changes memory only. No record of the removal is buffered, so a pair that is still in the stream
// comes back at the next load. The lock may already be held by the caller, as in LoadRecord; a
// critical section can be entered again by the thread that owns it.
void id_index_map::RemoveByID(LONG id) {
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    UINT64 index = kNoIndex;
    if (!mIDToIndexMap->Lookup(id, index)) {
        return;
    }
    mIDToIndexMap->RemoveKey(id);
    LONG back = kNoID;
    // The index entry goes only if it still names this ID. If the index has passed to another ID,
    // that pair must stay.
    if (mIndexToIDMap->Lookup(index, back) && back == id) {
        mIndexToIDMap->RemoveKey(index);
    }
}

void id_index_map::RemoveByIndex(UINT64 index) {
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    LONG id = kNoID;
    if (!mIndexToIDMap->Lookup(index, id)) {
        return;
    }
    mIndexToIDMap->RemoveKey(index);
    UINT64 back = kNoIndex;
    if (mIDToIndexMap->Lookup(id, back) && back == index) {
        mIDToIndexMap->RemoveKey(id);
    }
}

// Exchanges the indexes of two known IDs: with 5 at 100 and 6 at 200, the result is 5 at 200 and 6
// at 100. Equal or unknown IDs change nothing and return false. A failed write also returns false,
// but the maps stay exchanged and the unwritten records wait in the buffer.
bool id_index_map::SwapIDs(LONG a, LONG b) {
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    UINT64 ia = kNoIndex, ib = kNoIndex;
    if (a == b || !mIDToIndexMap->Lookup(a, ia) || !mIDToIndexMap->Lookup(b, ib)) {
        QVLOG(IdIndexMap, Warn,
              "(VOL%08X) '%s' id_index_map::SwapIDs() Can't swap IDs %d and %d (indexes 0x%llX and 0x%llX).\n", Vol(),
              VolumeName().c_str(), static_cast<int>(a), static_cast<int>(b), static_cast<unsigned long long>(ia),
              static_cast<unsigned long long>(ib));
        return false;
    }
    mIDToIndexMap->RemoveKey(a);
    mIDToIndexMap->RemoveKey(b);
    mIndexToIDMap->RemoveKey(ia);
    mIndexToIDMap->RemoveKey(ib);
    mIDToIndexMap->SetAt(a, ib);
    mIndexToIDMap->SetAt(ib, a);
    mIDToIndexMap->SetAt(b, ia);
    mIndexToIDMap->SetAt(ia, b);
    const IdIndex exchanged[] = {{a, ib}, {b, ia}};
    // Both records go in as one unit, so a load sees the whole exchange or none of it.
    if (!BufferUnit(exchanged, 2)) {
        QVLOG(IdIndexMap, Warn,
              "We swapped IDs %d and %d (indexes 0x%llX and 0x%llX), but we couldn't persist the swapped pairs to "
              "disk.\n",
              static_cast<int>(a), static_cast<int>(b), static_cast<unsigned long long>(ia),
              static_cast<unsigned long long>(ib));
        return false;
    }
    return true;
}

// ---- Buffer and flush -------------------------------------------------------------

bool id_index_map::BufferPair(const IdIndex& pair) { return BufferUnit(&pair, 1); }

// The caller holds mMapLock, as insert and SwapIDs do. More than one pair gets a marker in front
// carrying their number, so an exchange takes three entries: the marker with 2, then both pairs.
// The whole unit is added before the size test, which keeps a flush from splitting it and lets the
// buffer pass mFlushAt slightly.
bool id_index_map::BufferUnit(const IdIndex* pairs, std::size_t count) {
    if (count > 1) {
        mPairBuffer.push_back(IdIndex{kIdIndexUnitMarker, count});
    }
    mPairBuffer.insert(mPairBuffer.end(), pairs, pairs + count);
    if (mPairBuffer.size() < mFlushAt) {
        return true;
    }
    return FlushBufferToDisk();
}

// Called by the timer, by the destructor and by BufferUnit, which already holds the lock and
// enters it a second time. An empty buffer counts as success. After a full write the next flush
// point is the plain limit again; with a limit of 1000 and 1000 pairs left after a failure it is
// 2000.
bool id_index_map::FlushBufferToDisk() {
    bool success = true;
    bool wrote = false;
    StTiming timing;
    double writeMs = 0;
    {
        StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
        if (!mPairBuffer.empty()) {
            wrote = true;
            success = WriteBufferedPairs();
            writeMs = timing.Lap();
            // After a failure the buffer grows by another batch before a
            // full buffer tries again; the timer tries in between.
            mFlushAt = mPairBuffer.size() + mMaxPairsInBuffer;
        }
    }
    if (wrote && timing.ShouldReport(1.0)) {
        LogFastBufferDebug(
            "\t(VOL%08X)) '%s' id_index_map::FlushBufferToDisk() totalTime = %.3f, bSuccess = %d, WriteStreamTime = "
            "%.3f (threshold = %.3f)\n",
            Vol(), VolumeName().c_str(), timing.TotalMs(), success ? 1 : 0, writeMs, 1.0);
    }
    // Done after every call, even when there was nothing to write, so a timer callback always
    // schedules the next one, and a flush from a full buffer postpones it.
    RearmFlushTimer();
    return success;
}

// Appends the whole buffer to the stream under the lock held by FlushBufferToDisk. It finds the
// end of the last whole unit, cuts off what follows and then writes. On failure, pairs not known
// to be on disk stay in the buffer for the next attempt.
bool id_index_map::WriteBufferedPairs() {
    if (mStreamHandle == INVALID_HANDLE_VALUE) {
        QVLOG(IdIndexMap, Warn, "(VOL%08X) '%s' id_index_map::FlushBufferToDisk() mStreamHandle is invalid\n", Vol(),
              VolumeName().c_str());
        bool created = false;
        DWORD error = ERROR_SUCCESS;
        if (mStreamRefused || !OpenStream(true, &created, &error)) {
            return false;
        }
        QVLOG(IdIndexMap, Info, "(VOL%08X) '%s' id_index_map::FlushBufferToDisk() the mapping stream is open again.\n",
              Vol(), VolumeName().c_str());
    }
    if (!FinishPrunedCopy()) {
        return false;  // appending to a half-rewritten stream would be lost when the copy is redone
    }
    UINT64 size = 0;
    if (!StreamSize(mStreamHandle, &size)) {
        QVLOG(IdIndexMap, Warn,
              "(VOL%08X) '%s' id_index_map::FlushBufferToDisk() Couldn't seek to end of mapping - error = %d.\n",
              Vol(), VolumeName().c_str(), static_cast<int>(GetLastError()));
        return false;
    }
    UINT64 position;
    // Covers a new stream and one whose version was cut short. The version is written first, so a
    // stream that has records also has a version. Setting size to the same value as position means
    // there is nothing to cut off below.
    if (size < kID_INDEX_VERSION_LENGTH) {
        if (!WriteVersion(mStreamHandle, kIdIndexVersion)) {
            QVLOG(IdIndexMap, Warn,
                  "(VOL%08X) '%s' id_index_map::FlushBufferToDisk() Couldn't write mapping header - error = %d.\n",
                  Vol(), VolumeName().c_str(), static_cast<int>(GetLastError()));
            return false;
        }
        position = kID_INDEX_VERSION_LENGTH;
        size = kID_INDEX_VERSION_LENGTH;
    } else if (mAppendOffset != 0 && mAppendOffset <= size) {
        position = mAppendOffset;  // after the last whole unit
    } else {
        // Rounds down to a whole record. A stream of 49 bytes with an 8-byte version has 41 bytes
        // of records, of which 36 are three whole ones, so the new pairs go to offset 44 and the
        // last 5 bytes are cut off.
        position = kID_INDEX_VERSION_LENGTH +
                   (size - kID_INDEX_VERSION_LENGTH) / kIdIndexRecordSize * kIdIndexRecordSize;
    }
    // What lies past the last whole record or unit (a write cut short) goes
    // first, so that no old piece can follow or join the new records.
    if (size > position && !NTSetFileSize(mStreamHandle, position, true, __FILE__, __LINE__)) {
        QVLOG(IdIndexMap, Warn,
              "(VOL%08X) '%s' id_index_map::FlushBufferToDisk() Couldn't cut the mapping back to its last whole "
              "record - error = %d.\n",
              Vol(), VolumeName().c_str(), static_cast<int>(GetLastError()));
        return false;
    }
    // Cleared only once the cut has succeeded. If an earlier step fails, the offset is still there
    // for the next flush.
    mAppendOffset = 0;
    std::vector<BYTE> bytes(mPairBuffer.size() * kIdIndexRecordSize);
    for (std::size_t i = 0; i < mPairBuffer.size(); ++i) {
        EncodeIdIndex(mPairBuffer[i], bytes.data() + i * kIdIndexRecordSize);
    }
    DWORD written = 0;
    const bool ok = WriteAt(mStreamHandle, position, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
    if (!ok) {
        // Saved at once because the calls that follow, logging included, may change the thread's
        // last error. It is restored before returning.
        const DWORD error = GetLastError();
        // Units that reached the stream whole stay there; the rest wait, and
        // the next flush writes over the piece that did not make it.
        std::size_t whole = 0;
        const std::size_t reached = written / kIdIndexRecordSize;
        // Walks the buffer unit by unit, a marker counting as one record plus those it announces.
        // With a single pair followed by an exchange and 40 bytes written, three records arrived.
        // The single pair is kept as done, but the exchange needs 1 + 3 = 4, so it stays in the
        // buffer and the append offset is set 12 bytes past the start.
        while (whole < mPairBuffer.size()) {
            const std::size_t unitSize =
                mPairBuffer[whole].mID == kIdIndexUnitMarker ? static_cast<std::size_t>(mPairBuffer[whole].mIndex) + 1 : 1;
            if (whole + unitSize > reached) {
                break;
            }
            whole += unitSize;
        }
        mPairBuffer.erase(mPairBuffer.begin(), mPairBuffer.begin() + static_cast<std::ptrdiff_t>(whole));
        mAppendOffset = position + whole * kIdIndexRecordSize;
        QVLOG(IdIndexMap, Warn,
              "(VOL%08X)) '%s' id_index_map::FlushBufferToDisk() Couldn't write to mapping - error = %d.\n", Vol(),
              VolumeName().c_str(), static_cast<int>(error));
        SetLastError(error);
        return false;
    }
    mPairBuffer.clear();
    return true;
}

void id_index_map::RearmFlushTimer() {
    // There is no timer when the server has no wheel, before the constructor makes one, and once
    // the destructor has dropped it.
    if (mFlushTimer != nullptr) {
        mFlushTimer->PrimeFromNow(GetIdIndexMapFlushFrequency());
    }
}

// The pointer is the map that was passed to MakeTimer in the constructor. It remains valid because
// the destructor gets rid of the timer before anything else.
void id_index_map::FlushTimerCallback(void* data) {
    auto* map = static_cast<id_index_map*>(data);
    ASSERT_LOG(map != nullptr);
    if (map != nullptr) {
        map->FlushBufferToDisk();
    }
}
