// id_index_map: a volume's persistent two-way map between the 32-bit IDs
// Mac clients name files and folders by and the 64-bit file indexes of the
// file system. IDs must survive sessions and restarts, so every pair is
// also kept in the stream "TNWAFP_Mapping" of the volume's root folder.
//
// Stream format (little-endian, no padding):
//   offset 0:       8-byte version, 1
//   offset 8+12k:   record k: 4-byte signed ID, 8-byte file index
// Records are only appended; when an ID or an index occurs in several
// records, the last one wins. An empty stream holds no pairs.
//
// Pairs that must reach the disk together (the two of an exchange) form a
// unit: a marker record whose ID is kIdIndexUnitMarker and whose index is
// the number of records that follow in the unit, then those records, all
// written in one write. A unit counts only when all its records are there:
// one cut short by a crash is ignored when reading, exactly like a trailing
// partial record, and the next append first cuts the stream back to the
// end of the last whole unit.
//
// The map does not hand out IDs: the volume allocates them from its own
// counter (which it raises to GetHighestID() once the map has loaded) and
// records each new pair with insert. New pairs wait in a small buffer that
// is written when it fills, when the flush timer fires and when the map is
// destroyed; pairs that could not be written stay buffered and are tried
// again at the next flush.
//
// A prune (on the volume's pruning thread) rewrites the stream without the
// pairs of files that no longer exist. It builds the new contents in
// "TNWAFP_MappingPruned", marks that stream complete, copies it over the
// map stream and then retires it. A map that finds a complete pruned
// stream at start-up (the process ended during the copy) finishes the copy
// first; an incomplete one is discarded. So an interrupted prune leaves the
// old map or the new one, never a mixture.
//
// A map stream with a version this server does not know is never changed
// or deleted: the map then lives in "TNWAFP_MappingV1" beside it.
//
// On a volume's first start the pairs of the older tree-shaped stream
// "TNWAFP_IdIndex" are converted (that stream is left as it is).
//
// Threads: lookups, insert, SwapIDs, the removals and flushes take the
// map's lock; a prune reads the stream without it and takes it for its
// last pass and the copy. Only one prune runs in the process at a time.
#pragma once

#include "Common/qvn_hash_map.h"
#include "platform/nt_file.h"
#include "platform/seam.h"
#include "platform/sync.h"
#include "platform/text.h"

#include <atomic>
#include <memory>
#include <vector>

// One pair as it waits in the buffer and as it lies in the stream.
struct IdIndex {
    LONG mID;
    UINT64 mIndex;
};

constexpr std::size_t kID_INDEX_VERSION_LENGTH = 8;
constexpr UINT64 kIdIndexVersion = 1;
constexpr std::size_t kIdIndexRecordSize = 12;
// The ID of a unit's marker record (never a Mac ID), and the most records a
// unit holds.
constexpr LONG kIdIndexUnitMarker = static_cast<LONG>(0x80000000u);
constexpr UINT64 kIdIndexMaxUnitRecords = 16;

// Stream names (relative to the volume's root folder).
extern const char16_t* const kIdIndexMappingStream;        // u":TNWAFP_Mapping"
extern const char16_t* const kIdIndexMappingV1Stream;      // u":TNWAFP_MappingV1"
extern const char16_t* const kIdIndexPrunedStreamSuffix;   // u"Pruned"
extern const char16_t* const kIdIndexOldStream;            // u":TNWAFP_IdIndex"

// The 12 stream bytes of a record, and back.
void EncodeIdIndex(const IdIndex& pair, BYTE out[kIdIndexRecordSize]);
IdIndex DecodeIdIndex(const BYTE in[kIdIndexRecordSize]);

// What the map reads of the volume that owns it (the volume object is
// built later than the map; this is its view of it).
class id_index_map_volume {
public:
    virtual ~id_index_map_volume() = default;
    // True from the moment the volume starts to go off line: loading and
    // pruning stop early.
    virtual bool IsShuttingDown() const = 0;
    // The volume's name, for messages and the administrator's event.
    virtual WString GetVolumeName() const = 0;
    // The identity printed as "(VOL%08X)" at the start of log lines.
    virtual DWORD GetLogIdentity() const = 0;
};

// The flush timer. Unless another factory is installed (tests), a map's
// timer is made on the server's timing wheel (gTimingWheel); while there is
// no wheel, the map flushes only when its buffer fills, before a prune and
// when it is destroyed.
class id_index_map_timer {
public:
    // Deleting the timer waits for a callback that is running and
    // guarantees no callback after it.
    virtual ~id_index_map_timer() = default;
    // Arms the timer to fire once, `ms` milliseconds from now; arming again
    // replaces the earlier deadline.
    virtual void PrimeFromNow(UINT64 ms) = 0;
};
using IdIndexMapTimerCallback = void (*)(void* data);
// Where a map's flush timer comes from (Installed<IdIndexMapTimers>,
// platform/seam.h): by default the server's timing wheel; tests install
// timers they fire by hand.
class IdIndexMapTimers {
public:
    virtual ~IdIndexMapTimers() = default;
    // Null when no timer can be made.
    virtual std::unique_ptr<id_index_map_timer> MakeTimer(IdIndexMapTimerCallback callback, void* data);
    static IdIndexMapTimers& Default();
};

// The settings MappingFlushFrequency (milliseconds) and MaxUnflushedIDs,
// each starting from its default (Common/setting_defaults.h). The settings reader stores what it reads
// at start-up; a map reads them when it is made (the frequency again at
// every flush). A maximum of 0 is refused and keeps the default.
void SetIdIndexMapSettings(DWORD flushFrequencyMs, DWORD maxUnflushedIDs);
DWORD GetIdIndexMapFlushFrequency();
DWORD GetIdIndexMapMaxUnflushedIDs();

// What one prune did (for the pruning thread's report and for tests).
struct IdIndexPruneStatistics {
    bool mRan = false;        // false: refused (another prune running, map not ready)
    bool mCompleted = false;  // the stream was rewritten
    LONG mExamined = 0;
    LONG mPruned = 0;
    LONG mAccessDenied = 0;   // files the service may not open: kept
    LONG mOpenFailures = 0;   // every failed open, denials included
};

class id_index_map {
public:
    static constexpr LONG kNoID = -1;
    static constexpr UINT64 kNoIndex = ~0ULL;
    static constexpr LONG kDefaultBuckets = 99991;

    // Loads the map of the volume whose root folder is `rootHandle`
    // (borrowed; it must stay open for the map's life). Never fails:
    // problems are logged, a stream that cannot be opened or created also
    // gives the administrator an error event, and the map then works in
    // memory and keeps trying to reach its stream at each flush.
    id_index_map(HANDLE rootHandle, id_index_map_volume* volume);
    // Stops the flush timer, writes what is buffered and waits for a
    // running prune of this map to end.
    ~id_index_map();
    id_index_map(const id_index_map&) = delete;
    id_index_map& operator=(const id_index_map&) = delete;

    // kNoIndex / kNoID when absent.
    UINT64 GetIndexForID(LONG id);
    LONG GetIDForIndex(UINT64 index);

    // Records a new pair in both directions and buffers it for the stream.
    // False, changing nothing, when the ID is the unit marker's, or the ID
    // or the index is already mapped
    // (logged at info level when the index belongs to ID +/- 1, the trace
    // of two sessions meeting a new file at once, otherwise at warning
    // level). Also false when the pair was recorded but a flush it caused
    // failed (the pair stays buffered for the next flush).
    bool insert(LONG id, UINT64 index);

    // Remove a pair from both directions, in memory only.
    void RemoveByID(LONG id);
    void RemoveByIndex(UINT64 index);

    // Exchanges the file indexes of two IDs (FPExchangeFiles) and buffers
    // the two new pairs as one unit; they follow the old records in the
    // stream, so a reload ends with both exchanged pairs or, when the
    // process ended while writing them, with neither. False, changing
    // nothing, when the IDs are equal or either has no index; false also
    // when the new pairs could not be written yet (they stay buffered).
    bool SwapIDs(LONG a, LONG b);

    // Writes the buffered pairs at the end of the stream. True when nothing
    // is left buffered; false when the stream cannot be reached or written
    // (the pairs stay buffered). Either way the flush timer is re-armed a
    // whole period away.
    bool FlushBufferToDisk();

    // Rewrites the stream keeping only the pairs of files that still exist
    // inside the volume (files the service may not open are kept). `fast`:
    // the start-up pass at normal priority; otherwise the thread runs at
    // the lowest priority, sleeps 1 ms every 10 records, and is raised to
    // normal priority while it holds the map's lock. Returns at once, with
    // an error line, while another prune runs anywhere in the process.
    void prune(bool fast);

    // The largest ID inserted or loaded; 0 for an empty map.
    LONG GetHighestID();
    LONG GetCount();
    // The statistics of this map's last prune.
    IdIndexPruneStatistics GetLastPruneStatistics();
    // The stream the map lives in (kIdIndexMappingStream or, beside a map
    // stream of an unknown version, kIdIndexMappingV1Stream).
    const WString& GetStreamName() const { return mStreamName; }

    // Bucket count for a map loaded from a stream of `bytes` bytes
    // (header included): 1.2 buckets per 6 bytes of records over 32,
    // never fewer than kDefaultBuckets.
    static LONG BucketCountForStreamSize(UINT64 bytes);

    // Points of a prune that IdIndexPruneStages hears of.
    enum ePruneStage {
        ePruneStage_FirstPassDone,  // records copied without the lock
        ePruneStage_Committed,      // pruned stream complete and marked so
        ePruneStage_CopiedChunk,    // a piece copied over the map stream
        ePruneStage_CopiedBack,     // map stream rewritten, pruned stream not yet retired
    };

private:
    // Construction.
    void ChooseStream();
    bool OpenStream(bool create, bool* created, DWORD* error);
    void LoadStream(HANDLE source, UINT64 size);
    void LoadRecord(const IdIndex& pair);
    void ConvertOldStream();

    // Buffering and flushing; callers hold mMapLock. Several pairs are
    // buffered as one unit.
    bool BufferPair(const IdIndex& pair);
    bool BufferUnit(const IdIndex* pairs, std::size_t count);
    bool WriteBufferedPairs();
    void RearmFlushTimer();
    static void FlushTimerCallback(void* data);

    // Pruning.
    enum eCopyResult { eCopy_Completed, eCopy_ShuttingDown, eCopy_ReadError, eCopy_WriteError };
    eCopyResult CopyValidMappingsToPrunedStream(HANDLE mappingStream, HANDLE prunedStream, UINT64* readOffset,
                                                UINT64* writeOffset, bool bumpedPriority,
                                                IdIndexPruneStatistics* stats);
    bool KeepRecord(const IdIndex& pair, const WString& rootPath, IdIndexPruneStatistics* stats);
    // Copies a complete pruned stream of `size` bytes over the map stream;
    // caller holds mMapLock (or constructs).
    bool CopyBack(HANDLE prunedStream, UINT64 size);
    // Marks the pruned stream incomplete, closes and deletes it.
    void RetirePrunedStream(HANDLE* prunedStream);
    // Completes the copy of a complete pruned stream left by an interrupted
    // prune or a failed copy. True when none waits.
    bool FinishPrunedCopy();
    WString PrunedStreamName() const { return mStreamName + kIdIndexPrunedStreamSuffix; }

    bool ShuttingDown() const { return mVolume != nullptr && mVolume->IsShuttingDown(); }
    DWORD Vol() const { return mVolume != nullptr ? mVolume->GetLogIdentity() : 0; }
    std::string VolumeName() const;

    std::unique_ptr<MacIDToFileIndexMap> mIDToIndexMap;  // guarded by mMapLock
    std::unique_ptr<FileIndexToMacIDMap> mIndexToIDMap;  // guarded by mMapLock
    HANDLE mRootHandle;
    HANDLE mStreamHandle = INVALID_HANDLE_VALUE;  // guarded by mMapLock
    WString mStreamName;
    // Set when the stream holds something this server does not write: it
    // is not touched, and flushes do not try to reopen it.
    bool mStreamRefused = false;       // guarded by mMapLock
    bool mStreamExisted = false;       // the map stream was there (not empty) at construction
    bool mPrunedCopyPending = true;    // a complete pruned stream may wait; guarded by mMapLock
    LONG mHighestID = 0;               // guarded by mMapLock
    CRITICAL_SECTION mMapLock;
    id_index_map_volume* mVolume;
    std::atomic<bool> mInitialized{false};
    Event mPruneEvent{eEventReset_Manual, true};
    std::vector<IdIndex> mPairBuffer;  // records to write, unit markers included; guarded by mMapLock
    // Where the next flush writes when the stream ends in a unit cut short
    // (0: after the last whole record); guarded by mMapLock.
    UINT64 mAppendOffset = 0;
    DWORD mMaxPairsInBuffer;
    std::size_t mFlushAt;              // buffer size that triggers a flush; guarded by mMapLock
    std::unique_ptr<id_index_map_timer> mFlushTimer;
    IdIndexPruneStatistics mLastPrune;  // guarded by mMapLock
};

// Hears of each point a prune reaches (Installed<IdIndexPruneStages>,
// platform/seam.h): tests stop the process there or start a second prune.
// The default does nothing.
class IdIndexPruneStages {
public:
    virtual ~IdIndexPruneStages() = default;
    virtual void Reached(id_index_map::ePruneStage stage);
    static IdIndexPruneStages& Default();
};
