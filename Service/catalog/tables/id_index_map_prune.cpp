// Pruning the ID/index map: the stream is rewritten without the pairs of
// files that no longer exist.
//
// The new contents go to the pruned stream, whose version field stays 0
// while it is written. A first pass copies the live records without the
// map's lock (new records may be appended meanwhile); a second pass under
// the lock copies what was appended. The pruned stream is then flushed and
// its version set to 1: from that moment it is the map. It is copied over
// the map stream, and then marked incomplete again and deleted, all under
// the lock, so no new record can land in the map stream while a complete
// pruned stream exists. A map that finds a complete pruned stream (the
// process ended during the copy, or the copy failed) repeats the copy
// before it reads or appends anything.
#include "Service/catalog/tables/id_index_map.h"

#include "Common/StCriticalSection.h"
#include "Service/catalog/tables/id_index_map_internal.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

#include <cinttypes>

using namespace idmap;

namespace {

// One prune at a time in the process; it owns the read buffer.
std::atomic<bool> sPruneRunning{false};

// That is 87381 records of 12 bytes (1048572 in all), so a full read never splits a record and a
// shorter one has met the end of the stream.
constexpr DWORD kPruneReadBytes = 0xFFFFC;   // a whole number of records
// Need not be a multiple of the record size: the copy moves raw bytes from offset 0, version
// header included, and never looks at single records.
constexpr DWORD kCopyBackBytes = 0x100000;   // 1 MiB

// Allocated by the first prune and then kept for the life of the process. It is one buffer for all
// maps, so only the holder of sPruneRunning may touch it.
std::vector<BYTE>& PruneBuffer() {
    static std::vector<BYTE> buffer(kPruneReadBytes);
    return buffer;
}

// Apart from ePruneStage_FirstPassDone, a prune reports its stages while it holds the map's lock,
// so a handler that waits there for another thread needing the map would block both.
void Stage(id_index_map::ePruneStage stage) {
    Installed<IdIndexPruneStages>::Get().Reached(stage);
}

// Open failures that say the file is gone (or left the volume).
// Only what says the file system holds no such item any more. A file that
// exists but cannot be found in its folder (ERROR_PATH_NOT_FOUND: the
// kernel cannot name it and it carries no hint) keeps its pair.
bool FileIsGone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_DELETE_PENDING; }

// Lets a handle go through %lld in the log; INVALID_HANDLE_VALUE shows up as -1.
long long HandleValue(HANDLE handle) { return static_cast<long long>(reinterpret_cast<std::intptr_t>(handle)); }

}  // namespace

// Settles any pruned stream still waiting, copies the live records in two passes (the first
// without the lock, the second under it), commits the pruned stream and copies it back. Until the
// commit every failure simply abandons the pruned stream, and the map stream has lost nothing.
// Pairs whose files were found gone have by then already left the in-memory maps, though their
// records remain on disk. All paths except the refusal just below run through the common tail,
// which closes handles, restores the priority, stores the statistics and signals the event.
void id_index_map::prune(bool fast) {
    bool expected = false;
    // Claims the process-wide slot atomically, so of two threads arriving together exactly one
    // goes on. The refused call returns before it touches the event or mLastPrune, which leaves
    // the results of this map's previous prune in place.
    if (!sPruneRunning.compare_exchange_strong(expected, true)) {
        QVLOG(IdIndexMap, Error, "(VOL%08X) volume '%s' id_index_map::prune() is not reentrant... FIX THE CODE!!!\n",
              Vol(), VolumeName().c_str());
        return;
    }
    // Unsignalled from here to the tail of the method; the destructor waits on this event, so the
    // map outlives the prune.
    mPruneEvent.Reset();
    IdIndexPruneStatistics stats;
    // Means "running at normal priority" and, passed to the copy, also "do not sleep". A fast
    // prune starts that way; a slow one gets there only once it takes the lock.
    bool bumpedPriority = fast;
    StTiming timing;
    double openMs = 0, pass1Ms = 0, pass2Ms = 0, copyMs = 0;
    HANDLE mapping = INVALID_HANDLE_VALUE;
    HANDLE pruned = INVALID_HANDLE_VALUE;
    // True while the pruned stream is scratch data that the tail should delete. It stays false
    // when the prune does not start, because the stream may then be a complete one, and goes back
    // to false at the commit.
    bool discardPruned = false;
    const std::string name = VolumeName();

    if (!mInitialized.load()) {
        QVLOG(IdIndexMap, Debug, "(VOL%08X) volume '%s', Not pruning - mapping not initialized yet.\n", Vol(),
              name.c_str());
    } else if (!FinishPrunedCopy()) {
        // A complete pruned stream still waits to be copied: it is the map,
        // and a new prune would overwrite it.
        QVLOG(IdIndexMap, Warn,
              "(VOL%08X) volume '%s', the last pruned mapping is not copied back yet - not pruning.\n", Vol(),
              name.c_str());
    } else {
        stats.mRan = true;
        QVLOG(IdIndexMap, Info, "(VOL%08X) volume '%s', Beginning to prune id_index_map.\n", Vol(), name.c_str());
        // A read handle of the prune's own: mStreamHandle is guarded by the lock, which the first
        // pass does not hold, and a flush may be using it meanwhile.
        mapping = OpenRootStream(mRootHandle, mStreamName, FILE_GENERIC_READ, false);
        pruned = OpenRootStream(mRootHandle, PrunedStreamName(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, false);
        if (pruned == INVALID_HANDLE_VALUE) {
            pruned = OpenRootStream(mRootHandle, PrunedStreamName(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, true);
        }
        openMs = timing.Lap();
        UINT64 size = 0;
        UINT64 version = 0;
        if (mapping == INVALID_HANDLE_VALUE || pruned == INVALID_HANDLE_VALUE) {
            QVLOG(IdIndexMap, Warn,
                  "(VOL%08X) volume '%s', Couldn't find TNWAFP_Mapping stream - nothing to prune?, handle = %lld, "
                  "newHandle = %lld\n",
                  Vol(), name.c_str(), HandleValue(mapping), HandleValue(pruned));
            // Only a stream that was really opened is deleted later; otherwise the delete would
            // fail and log a second, misleading warning.
            discardPruned = pruned != INVALID_HANDLE_VALUE;
        } else if (!StreamSize(mapping, &size) || size == 0) {
            QVLOG(IdIndexMap, Info, "(VOL%08X) volume '%s', mapping stream size prior to pruning: %llu bytes\n", Vol(),
                  name.c_str(), static_cast<unsigned long long>(size));
            QVLOG(IdIndexMap, Info, "(VOL%08X) volume '%s', Nothing to prune - stream is empty.\n", Vol(), name.c_str());
            discardPruned = true;
        } else if (!ReadVersion(mapping, &version) || version != kIdIndexVersion) {
            // Not a stream this server wrote: leave it alone and stop
            // writing to it.
            QVLOG(IdIndexMap, Error,
                  "(VOL%08X) volume '%s', Couldn't read mapping while pruning - incorrect version (%lld); the stream "
                  "is left as it is.\n",
                  Vol(), name.c_str(), static_cast<long long>(version));
            // Flushes use both the flag and the handle under this lock. Changing the two together
            // means no flush can find the handle closed without also seeing that the stream is
            // refused, and reopen it.
            StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
            mStreamRefused = true;
            if (mStreamHandle != INVALID_HANDLE_VALUE) {
                NTCloseHandle(&mStreamHandle, __FILE__, __LINE__);
            }
            discardPruned = true;
        } else {
            QVLOG(IdIndexMap, Info, "(VOL%08X) volume '%s', mapping stream size prior to pruning: %llu bytes\n", Vol(),
                  name.c_str(), static_cast<unsigned long long>(size));
            discardPruned = true;
            // The version stays 0 until the pruned stream is complete. Its
            // old contents must go: a stale tail would become part of the map.
            if (!WriteVersion(pruned, 0)) {
                QVLOG(IdIndexMap, Warn, "(VOL%08X) volume '%s', Couldn't write mapping header - error = %d.\n", Vol(),
                      name.c_str(), static_cast<int>(GetLastError()));
            } else if (!NTSetFileSize(pruned, kID_INDEX_VERSION_LENGTH, true, __FILE__, __LINE__)) {
                QVLOG(IdIndexMap, Warn,
                      "(VOL%08X) volume '%s', Couldn't set end of file to length of version header - error = %d.\n",
                      Vol(), name.c_str(), static_cast<int>(GetLastError()));
            } else {
                QVLOG(IdIndexMap, Info, "(VOL%08X) volume '%s', starting to copy mappings to temporary stream\n", Vol(),
                      name.c_str());
                // Both offsets start behind the 8-byte header and carry over from the first pass
                // to the second. With 1000 records of which 100 are dropped, the first pass ends
                // at readOffset 12008 and writeOffset 10808, and the second goes on from exactly
                // there.
                UINT64 readOffset = kID_INDEX_VERSION_LENGTH;
                UINT64 writeOffset = kID_INDEX_VERSION_LENGTH;
                eCopyResult result = CopyValidMappingsToPrunedStream(mapping, pruned, &readOffset, &writeOffset,
                                                                     bumpedPriority, &stats);
                pass1Ms = timing.Lap();
                if (result != eCopy_Completed || ShuttingDown()) {
                    // Shutdown is asked for again because it may begin after the pass returned; it
                    // then takes precedence in the log over whatever the pass reported.
                    if (result == eCopy_ShuttingDown || ShuttingDown()) {
                        QVLOG(IdIndexMap, Debug,
                              "(VOL%08X) volume '%s', Volume is shutting down - aborting pruning process.\n", Vol(),
                              name.c_str());
                    } else {
                        QVLOG(IdIndexMap, Warn,
                              "(VOL%08X) volume '%s', Error reading from mapping stream - giving up pruning.\n", Vol(),
                              name.c_str());
                    }
                } else {
                    Stage(ePruneStage_FirstPassDone);
                    // Held until the pruned stream has been copied back and retired.
                    // FlushBufferToDisk and KeepRecord enter the same lock again on this thread,
                    // which a critical section allows.
                    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
                    // Puts the pairs inserted during the first pass into the stream, where the
                    // second pass will find them. The result can be ignored: pairs that could not
                    // be written stay buffered and are appended by a later flush, after the
                    // rewritten contents.
                    FlushBufferToDisk();
                    // At the lowest priority this thread might get little processor time while
                    // every lookup and insert waits for the lock it holds. If raising it fails,
                    // the prune goes on and is merely slower.
                    if (!fast) {
                        if (!SetCurrentThreadPriority(kThreadPriorityNormal)) {
                            QVLOG(IdIndexMap, Warn, "(VOL%08X) volume '%s', failed to bump pruning thread priority (%d)\n",
                                  Vol(), name.c_str(), static_cast<int>(GetLastError()));
                        }
                        // Set even when the call failed, so that the tail puts the thread back to
                        // the lowest priority in either case.
                        bumpedPriority = true;
                    }
                    QVLOG(IdIndexMap, Info,
                          "(VOL%08X) volume '%s', map locked - copying remaining mappings to temporary stream\n", Vol(),
                          name.c_str());
                    // Passes true so that the copy does not sleep while the map is locked. There
                    // should be little left to read: only what was appended since the first pass
                    // stopped.
                    result = CopyValidMappingsToPrunedStream(mapping, pruned, &readOffset, &writeOffset, true, &stats);
                    // This lap also contains the wait for the lock and the flush, not just the
                    // second pass.
                    pass2Ms = timing.Lap();
                    if (result != eCopy_Completed || ShuttingDown()) {
                        if (result == eCopy_ShuttingDown || ShuttingDown()) {
                            QVLOG(IdIndexMap, Debug,
                                  "(VOL%08X) volume '%s', volume is shutting down - aborting pruning process.\n", Vol(),
                                  name.c_str());
                        } else {
                            QVLOG(IdIndexMap, Warn,
                                  "(VOL%08X) volume '%s', Error reading from mapping stream after getting lock- giving "
                                  "up pruning.\n",
                                  Vol(), name.c_str());
                        }
                    } else if (!FlushFileBuffers(pruned) || !WriteVersion(pruned, kIdIndexVersion) ||
                               !FlushFileBuffers(pruned)) {
                        QVLOG(IdIndexMap, Warn,
                              "(VOL%08X) volume '%s', Couldn't complete the temporary stream - error = %d, giving up "
                              "pruning.\n",
                              Vol(), name.c_str(), static_cast<int>(GetLastError()));
                        // Version 1 may have reached the stream even though a later step failed.
                        // The map stream stays the live one and will get new records, so a pruned
                        // stream that still looked complete would overwrite them at the next
                        // start.
                        WriteVersion(pruned, 0);
                    } else {
                        // From here the pruned stream is the map.
                        discardPruned = false;
                        // The records were flushed before version 1 was written, and the version
                        // was flushed after it. In the other order a crash could leave a stream
                        // that claims to be complete while some of its records never reached the
                        // disk.
                        Stage(ePruneStage_Committed);
                        QVLOG(IdIndexMap, Info, "(VOL%08X) volume '%s', temporary stream size : %llu bytes\n", Vol(),
                              name.c_str(), static_cast<unsigned long long>(writeOffset));
                        QVLOG(IdIndexMap, Info,
                              "(VOL%08X) volume '%s', begin copy of pruned stream to real stream (idIndexMap is "
                              "locked)\n",
                              Vol(), name.c_str());
                        // writeOffset is also the length of the pruned stream, since that was cut
                        // to its header at the start and has grown only through writes at this
                        // offset.
                        if (CopyBack(pruned, writeOffset)) {
                            Stage(ePruneStage_CopiedBack);
                            RetirePrunedStream(&pruned);
                            mPrunedCopyPending = false;
                            stats.mCompleted = true;
                            QVLOG(IdIndexMap, Info,
                                  "(VOL%08X) volume '%s', mapping stream size after pruning: %llu bytes\n", Vol(),
                                  name.c_str(), static_cast<unsigned long long>(writeOffset));
                        } else {
                            // The complete pruned stream stays; the next
                            // flush (or start) copies it again first.
                            mPrunedCopyPending = true;
                        }
                        QVLOG(IdIndexMap, Info,
                              "(VOL%08X) volume '%s', finished copy of pruned stream to real stream (map is locked)\n",
                              Vol(), name.c_str());
                    }
                    copyMs = timing.Lap();
                    QVLOG(IdIndexMap, Info, "(VOL%08X) volume '%s', releasing map lock\n", Vol(), name.c_str());
                }
            }
        }
    }

    // Both handles are closed before the delete, because Windows removes a stream only once its
    // last handle is gone.
    if (mapping != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&mapping, __FILE__, __LINE__);
    }
    if (pruned != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&pruned, __FILE__, __LINE__);
    }
    // During shutdown the stream is left where it is. Its version is 0, so the next start
    // recognises it as unfinished and discards it, and the volume does not have to wait.
    if (discardPruned && !ShuttingDown() && !DeleteRootStream(mRootHandle, PrunedStreamName())) {
        QVLOG(IdIndexMap, Warn, "(VOL%08X) volume '%s', Couldn't delete temporary pruning stream: error = %d.\n", Vol(),
              name.c_str(), static_cast<int>(GetLastError()));
    }
    if (stats.mRan) {
        QVLOG(IdIndexMap, Info, "(VOL%08X) volume '%s', Finished pruning id_index_map.\n", Vol(), name.c_str());
    }
    // Undoes only what this call changed: a fast prune never altered the priority, and a slow one
    // that did not get as far as the lock is still at the lowest.
    if (!fast && bumpedPriority && !SetCurrentThreadPriority(kThreadPriorityLowest)) {
        QVLOG(IdIndexMap, Warn, "(VOL%08X) volume '%s', failed to lower pruning thread priority (%d)\n", Vol(),
              name.c_str(), static_cast<int>(GetLastError()));
    }
    if (timing.ShouldReport(200.0)) {
        LogFastBufferDebug(
            "(VOL%08X) '%s' Prune() EXITING... totalTime = %.3f shutting down = %d, bumped priority = %d, (threshold "
            "= %.3f)\n\topenStream = %.3f, pruneStream1 (slow) = %.3f, pruneStream2 (fast) = %.3f, copyStream = "
            "%.3f\n",
            Vol(), name.c_str(), timing.TotalMs(), ShuttingDown() ? 1 : 0, bumpedPriority ? 1 : 0, 200.0, openMs,
            pass1Ms, pass2Ms, copyMs);
    }
    {
        // Stored for prunes that did not start as well; mRan is then false and all counts are 0.
        StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
        mLastPrune = stats;
    }
    // The event comes before the flag. Once it is set the map may be destroyed, so only the
    // process-wide flag is touched afterwards. Clearing the flag first would also let a new prune
    // of this map reset the event, and this Set would then signal that prune as finished while it
    // was still running.
    mPruneEvent.Set();
    sPruneRunning.store(false);
}

// Reads a buffer of records at *readOffset, lets KeepRecord judge each one, and appends the
// survivors unchanged at *writeOffset, until the end of the stream. The offsets advance only after
// a buffer has been written, but the counts in stats and the pairs KeepRecord removed from memory
// are not rolled back when the pass fails.
id_index_map::eCopyResult id_index_map::CopyValidMappingsToPrunedStream(HANDLE mappingStream, HANDLE prunedStream,
                                                                        UINT64* readOffset, UINT64* writeOffset,
                                                                        bool bumpedPriority,
                                                                        IdIndexPruneStatistics* stats) {
    ASSERT_LOG((mappingStream != nullptr) && (mappingStream != INVALID_HANDLE_VALUE) && (prunedStream != nullptr) &&
               (prunedStream != INVALID_HANDLE_VALUE));
    const bool slow = !bumpedPriority;
    const std::string name = VolumeName();
    // Fetched once per pass, since each record that can be opened is checked against it.
    const WString rootPath = NTGetFullPathByHandle(mRootHandle, 0, __FILE__, __LINE__);
    std::vector<BYTE>& buffer = PruneBuffer();
    std::vector<BYTE> kept;
    // stats runs on over both passes, so the starting values are remembered to report this pass
    // alone. The denied and failed opens logged at the end are not reduced this way: they are
    // totals for the prune so far.
    const LONG examinedBefore = stats->mExamined;
    const LONG prunedBefore = stats->mPruned;
    int shortReads = 0;
    double sleepMs = 0;
    StTiming timing;
    for (;;) {
        if (ShuttingDown()) {
            QVLOG(IdIndexMap, Warn,
                  "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream() aborting prune before mapping "
                  "stream read due to volume shutting down\n",
                  Vol(), name.c_str());
            return eCopy_ShuttingDown;
        }
        DWORD got = 0;
        if (!ReadAt(mappingStream, *readOffset, buffer.data(), kPruneReadBytes, &got)) {
            QVLOG(IdIndexMap, Warn,
                  "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream() Couldn't read from mapping "
                  "stream - error = %d.  Examined %d mappings - pruned %d.\n",
                  Vol(), name.c_str(), static_cast<int>(GetLastError()), static_cast<int>(stats->mExamined),
                  static_cast<int>(stats->mPruned));
            return eCopy_ReadError;
        }
        // Only whole records count: a partial one at the end is a write in
        // progress (read again later) or a torn one (dropped).
        const DWORD records = got / kIdIndexRecordSize;
        // Zero whole records means the end of the stream, or a tail of at most 11 bytes. With 30
        // bytes read, two records count and the offset moves by 24, so the remaining 6 are read
        // again next time.
        if (records == 0) {
            break;
        }
        const bool shortRead = got < kPruneReadBytes;
        if (shortRead) {
            ++shortReads;
        }
        kept.clear();
        for (DWORD i = 0; i < records; ++i) {
            // Asked for every record because one buffer can take long: a slow pass over 87381
            // pairs sleeps 8738 times, at least some 8.7 seconds, and each pair also costs an
            // attempt to open its file.
            if (ShuttingDown()) {
                QVLOG(IdIndexMap, Warn,
                      "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream() aborting prune because "
                      "volume is shutting down\n",
                      Vol(), name.c_str());
                return eCopy_ShuttingDown;
            }
            const BYTE* record = buffer.data() + i * kIdIndexRecordSize;
            const IdIndex pair = DecodeIdIndex(record);
            // Unit markers are not pairs: the pruned stream holds only the
            // pairs that are current, each on its own.
            if (pair.mID == kIdIndexUnitMarker) {
                continue;
            }
            ++stats->mExamined;
            if (slow && stats->mExamined % 10 == 0) {
                // Measured rather than taken as 1 ms, as Sleep(1) may last noticeably longer
                // depending on the system timer.
                const double before = timing.TotalMs();
                Sleep(1);
                sleepMs += timing.TotalMs() - before;
                if (ShuttingDown()) {
                    QVLOG(IdIndexMap, Warn,
                          "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream() aborting prune after "
                          "sleeping becauses volume is shutting down\n",
                          Vol(), name.c_str());
                    return eCopy_ShuttingDown;
                }
            }
            if (KeepRecord(pair, rootPath, stats)) {
                kept.insert(kept.end(), record, record + kIdIndexRecordSize);
            }
        }
        if (!kept.empty()) {
            DWORD written = 0;
            if (!WriteAt(prunedStream, *writeOffset, kept.data(), static_cast<DWORD>(kept.size()), &written)) {
                QVLOG(IdIndexMap, Warn,
                      "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream() Unable to write into "
                      "pruned mapping - aborting... (%u)!\n",
                      Vol(), name.c_str(), GetLastError());
                return eCopy_WriteError;
            }
            *writeOffset += kept.size();
        }
        *readOffset += static_cast<UINT64>(records) * kIdIndexRecordSize;
        // Ends the pass at the second short read, so steady inserts cannot keep it going for ever.
        // A stream of 100 records gives a short read of 1200 bytes; if 5 more have arrived by the
        // next read, those 60 bytes are the second, and the pass stops. Whatever comes later is
        // left to the pass under the lock. If nothing has arrived, the check for zero records ends
        // the loop instead.
        if (shortRead && shortReads >= 2) {
            QVLOG(IdIndexMap, Info,
                  "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream() second pass at end of file "
                  "found %u new mappings\n",
                  Vol(), name.c_str(), records);
            break;
        }
        // The first read that reaches the end goes on once more: flushes may
        // have appended records in the meantime.
    }
    const LONG examined = stats->mExamined - examinedBefore;
    const LONG prunedNow = stats->mPruned - prunedBefore;
    if (timing.ShouldReport(10000.0)) {
        LogFastBufferDebug(
            "(VOL%08X) '%s' copyValidMappingsToPrunedStream() totalTime = %.3f, examined = %d, pruned = %d, access "
            "denied = %d, invalid handles = %d, sleep = %.3f\n",
            Vol(), name.c_str(), timing.TotalMs(), static_cast<int>(examined), static_cast<int>(prunedNow),
            static_cast<int>(stats->mAccessDenied), static_cast<int>(stats->mOpenFailures), sleepMs);
    } else {
        QVLOG(IdIndexMap, Info, "(VOL%08X) Examined %d mappings - pruned %d.\n", Vol(), static_cast<int>(examined),
              static_cast<int>(prunedNow));
    }
    if (slow) {
        QVLOG(IdIndexMap, Info,
              "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream( SLOW ) Examined %d mappings - "
              "pruned %d.\n",
              Vol(), name.c_str(), static_cast<int>(examined), static_cast<int>(prunedNow));
    } else if (examined <= 10) {
        QVLOG(IdIndexMap, Info,
              "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream( FAST ) Examined %d mappings - "
              "pruned %d.\n",
              Vol(), name.c_str(), static_cast<int>(examined), static_cast<int>(prunedNow));
    } else {
        QVLOG(IdIndexMap, Warn,
              "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream( FAST ) Examined %d mappings - "
              "pruned %d (**  more than 10 is unexpected  **).\n",
              Vol(), name.c_str(), static_cast<int>(examined), static_cast<int>(prunedNow));
    }
    if (stats->mAccessDenied > 0) {
        QVLOG(IdIndexMap, Warn,
              "(VOL%08X) volume '%s', id_index_map::copyValidMappingsToPrunedStream() Couldn't get access to %d items "
              "while pruning - this is usually a result of the SYSTEM user not having access.\n",
              Vol(), name.c_str(), static_cast<int>(stats->mAccessDenied));
    }
    return eCopy_Completed;
}

// A record survives only if its file still seems to exist in the volume and the in-memory maps
// still hold exactly this pair. The file is examined before the lock is taken, so in the first
// pass a slow open does not hold up lookups and inserts. When the file is gone, the pair is also
// taken out of memory.
bool id_index_map::KeepRecord(const IdIndex& pair, const WString& rootPath, IdIndexPruneStatistics* stats) {
    QVLOG(IdIndexMap, Debug, "Examining id %d and index 0x%llX\n", static_cast<int>(pair.mID),
          static_cast<unsigned long long>(pair.mIndex));
    bool keepCheck;
    HANDLE file = NTOpenFileByID(mRootHandle, pair.mIndex, FILE_READ_ATTRIBUTES, kShareAll, true, false, false, false,
                                 __FILE__, __LINE__);
    if (file == INVALID_HANDLE_VALUE) {
        // Fetched before anything else runs, since a later call could replace the thread's last
        // error.
        const DWORD error = GetLastError();
        ++stats->mOpenFailures;
        if (error == ERROR_ACCESS_DENIED) {
            ++stats->mAccessDenied;
            // Being refused access shows that there is something to open, so its ID must stay the
            // same.
            keepCheck = true;
        } else if (FileIsGone(error)) {
            keepCheck = false;
        } else {
            // Out of handles, an I/O error...: the file may well exist, and
            // dropping its pair would give it a new ID.
            QVLOG(IdIndexMap, Info, "(VOL%08X) Keeping id %d and index 0x%llX: couldn't open the file (error %u).\n",
                  Vol(), static_cast<int>(pair.mID), static_cast<unsigned long long>(pair.mIndex), error);
            keepCheck = true;
        }
    } else {
        WString path;
        // A file that can be opened but lies outside the root folder counts as gone for this
        // volume. If no path could be obtained there is no proof of that, and the pair is kept.
        keepCheck = NTIsHandleWithinPath(file, rootPath, 0, &path, __FILE__, __LINE__) || path.empty();
        NTCloseHandle(&file, __FILE__, __LINE__);
    }

    // Taken per record, which lets other threads in between two records of the first pass. During
    // the second pass the caller holds it already.
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    // These defaults stand for "absent", so a pair missing from the maps compares as different
    // below.
    UINT64 mappedIndex = kNoIndex;
    LONG mappedID = kNoID;
    mIDToIndexMap->Lookup(pair.mID, mappedIndex);
    mIndexToIDMap->Lookup(pair.mIndex, mappedID);
    // Take records (5, 100) and (6, 200), then an exchange that appends (5, 200) and (6, 100). For
    // the first record the maps now give index 200 for ID 5 and ID 6 for index 100, so neither
    // side matches and it is stale. The appended (5, 200) matches on both sides and is kept.
    const bool indexesMatch = mappedIndex == pair.mIndex;
    const bool idsMatch = mappedID == pair.mID;
    if (keepCheck) {
        if (idsMatch && indexesMatch) {
            // A current pair that occurs in several records is kept each time; that is harmless,
            // as the copies are identical.
            return true;
        }
        // The two maps mirror each other, so a pair is either current in both or in neither. A
        // match on one side only would mean that they have come apart.
        ASSERT_LOG(!idsMatch && !indexesMatch);
        QVLOG(IdIndexMap, Debug,
              "(VOL%08X) volume '%s', Not copying pair %d and 0x%llX - this isn't up to date.  (In map: 0x%llX and "
              "%d).\n",
              Vol(), VolumeName().c_str(), static_cast<int>(pair.mID), static_cast<unsigned long long>(pair.mIndex),
              static_cast<unsigned long long>(mappedIndex), static_cast<int>(mappedID));
        ++stats->mPruned;
        return false;
    }
    QVLOG(IdIndexMap, Debug, "Erasing id %d and index 0x%llX\n", static_cast<int>(pair.mID),
          static_cast<unsigned long long>(pair.mIndex));
    // Removes the pair only if it is still the current one. For a stale record the ID may by now
    // belong to another index, and removing by ID would throw that newer pair away. The record
    // itself is dropped either way, but counted as pruned only here.
    if (idsMatch && indexesMatch) {
        RemoveByID(pair.mID);
        ++stats->mPruned;
    }
    return false;
}

// Overwrites the map stream from the start, cuts it to the new length and flushes it. After a
// failure the stream may hold a mixture of old and new, so the caller must keep the complete
// pruned stream and nothing may be appended until a repeat succeeds. Repeating is simple because
// each copy starts again at offset 0.
bool id_index_map::CopyBack(HANDLE prunedStream, UINT64 size) {
    const std::string name = VolumeName();
    if (mStreamHandle == INVALID_HANDLE_VALUE) {
        QVLOG(IdIndexMap, Error,
              "(VOL%08X) volume '%s', Could not re-open index stream after pruning: error = %d.\n", Vol(), name.c_str(),
              static_cast<int>(ERROR_INVALID_HANDLE));
        return false;
    }
    // Not PruneBuffer(): a copy can also be made at start-up or before a flush, when another map's
    // prune may be using that one.
    std::vector<BYTE> chunk(kCopyBackBytes);
    for (UINT64 offset = 0; offset < size;) {
        // For 2500000 bytes the pieces are 1048576, 1048576 and 402848.
        const DWORD want = static_cast<DWORD>(std::min<UINT64>(kCopyBackBytes, size - offset));
        DWORD got = 0;
        // Fewer bytes than asked for is a failure too, since size was taken from what the pruned
        // stream holds; going on would leave a gap in the map.
        if (!ReadAt(prunedStream, offset, chunk.data(), want, &got) || got != want) {
            QVLOG(IdIndexMap, Error,
                  "(VOL%08X) volume '%s', Unable to read from temporary mapping - mapping may now be corrupted (%u)!\n",
                  Vol(), name.c_str(), GetLastError());
            return false;
        }
        DWORD written = 0;
        if (!WriteAt(mStreamHandle, offset, chunk.data(), got, &written)) {
            QVLOG(IdIndexMap, Error,
                  "(VOL%08X) volume '%s', Unable to write into mapping - mapping may now be corrupted (%u)!\n", Vol(),
                  name.c_str(), GetLastError());
            return false;
        }
        offset += got;
        Stage(ePruneStage_CopiedChunk);
    }
    // An offset remembered from the old contents would send the next flush into the middle of the
    // new ones.
    mAppendOffset = 0;  // the stream is the pruned one now: it ends in whole records
    // The pruned contents are usually shorter. Records left behind them would be read last and, as
    // the last record wins, would bring back dropped pairs or override current ones.
    if (!NTSetFileSize(mStreamHandle, size, true, __FILE__, __LINE__)) {
        QVLOG(IdIndexMap, Warn, "(VOL%08X) volume '%s', Couldn't set end of file for mapping stream: error = %d.\n",
              Vol(), name.c_str(), static_cast<int>(GetLastError()));
        return false;
    }
    // Must succeed before the caller retires the pruned stream, which until then is the only copy
    // known to be whole on disk.
    if (!FlushFileBuffers(mStreamHandle)) {
        QVLOG(IdIndexMap, Warn, "(VOL%08X) volume '%s', Couldn't flush the mapping stream: error = %d.\n", Vol(),
              name.c_str(), static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

// Call only after CopyBack has succeeded, because this gives up the second copy of the map.
// Marking and deleting back each other up: either one alone keeps the stream from being copied
// over the map again.
void id_index_map::RetirePrunedStream(HANDLE* prunedStream) {
    // Incomplete first: should the delete fail, the stream is then only a
    // leftover that the next prune or start discards.
    if (!WriteVersion(*prunedStream, 0)) {
        QVLOG(IdIndexMap, Error,
              "(VOL%08X) volume '%s', Couldn't retire the temporary pruning stream: error = %d.\n", Vol(),
              VolumeName().c_str(), static_cast<int>(GetLastError()));
    }
    NTCloseHandle(prunedStream, __FILE__, __LINE__);
    if (!DeleteRootStream(mRootHandle, PrunedStreamName())) {
        QVLOG(IdIndexMap, Warn, "(VOL%08X) volume '%s', Couldn't delete temporary pruning stream: error = %d.\n", Vol(),
              VolumeName().c_str(), static_cast<int>(GetLastError()));
    }
}

// Returns true when the map stream may be used as it is: nothing was waiting, a leftover was
// unfinished and has been discarded, or the copy has now succeeded. mPrunedCopyPending remembers
// that answer, so later calls return without opening anything.
bool id_index_map::FinishPrunedCopy() {
    StCriticalSection lock(&mMapLock, __FILE__, __LINE__);
    if (!mPrunedCopyPending) {
        return true;
    }
    // Write access is needed because retiring the stream rewrites its version. It is not created
    // when missing, since its absence is an answer in itself.
    HANDLE pruned = OpenRootStream(mRootHandle, PrunedStreamName(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, false);
    if (pruned == INVALID_HANDLE_VALUE) {
        mPrunedCopyPending = false;
        return true;
    }
    UINT64 size = 0;
    UINT64 version = 0;
    if (!StreamSize(pruned, &size) || size < kID_INDEX_VERSION_LENGTH || !ReadVersion(pruned, &version) ||
        version != kIdIndexVersion) {
        // An unfinished prune: the map stream was not touched.
        NTCloseHandle(&pruned, __FILE__, __LINE__);
        // The result does not matter: a leftover that cannot be deleted is reused by the next
        // prune, which first cuts it back to its header.
        DeleteRootStream(mRootHandle, PrunedStreamName());
        mPrunedCopyPending = false;
        return true;
    }
    QVLOG(IdIndexMap, Info,
          "(VOL%08X) volume '%s', completing the copy of a pruned mapping stream (%llu bytes) left by an interrupted "
          "prune.\n",
          Vol(), VolumeName().c_str(), static_cast<unsigned long long>(size));
    // The whole stream is the map here, because version 1 is written only after the last record.
    const bool copied = CopyBack(pruned, size);
    if (copied) {
        RetirePrunedStream(&pruned);
        mPrunedCopyPending = false;
    } else {
        // Closed but neither marked nor deleted, and mPrunedCopyPending stays true, so the next
        // call tries the whole copy again.
        NTCloseHandle(&pruned, __FILE__, __LINE__);
    }
    return copied;
}
