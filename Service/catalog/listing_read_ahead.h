// ListingReadAhead: the files of a listing reply read through their folder
// ahead of the request's thread, on a thread of its own, while the
// request's thread makes entries of the files read before. A cold listing
// spends about half its time in those reads and half in making entries;
// side by side, the two halves overlap.
//
// The reads are made as the user the starting thread acts for, so that
// they show what his own would; a record is handed only to a thread that
// acts for the same user, and only while the file is still as read
// (QueryListedFileUnchanged), so a file changed after its read is read
// again by whoever takes it.
//
// A read costs the reading thread more than the making of its entry costs
// the request's thread, so up to kReadAheadThreads threads share the
// names, each taking every n-th. Bounded: at most kMaxReadAheadThreads
// such threads in the process and kMaxReadAheadNames names a read-ahead;
// past either, the request's thread reads for itself, as without one.
//
// Off unless a policy grants threads: side by side with the plain listing
// (afp_enumerate_bench --read-ahead N) it has not listed a cold folder
// faster on a busy machine. The request's thread still looks at each file
// once (the statx that proves it unchanged) and makes every entry; the
// reads it hands off are about half its work, and the threads that take
// them compete for processors with everything else. ReadAheadPolicy says
// how many threads a listing may start.
#pragma once

#include "platform/nt_listed_file.h"
#include "platform/seam.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

constexpr int kReadAheadThreads = 2;
constexpr int kMaxReadAheadThreads = 16;
constexpr std::size_t kMaxReadAheadNames = 1024;

// How many threads a listing reads ahead with (at most kReadAheadThreads):
// none by default; the benchmark and tests install another.
class ReadAheadPolicy {
public:
    virtual ~ReadAheadPolicy() = default;
    virtual int Threads();
    // Whether the request's thread waits for a file no thread has begun to
    // read rather than read it itself (never, unless a test wants every
    // file but the first read ahead).
    virtual bool WaitsForEveryRead() { return false; }
    static ReadAheadPolicy& Default();
};

class ListingReadAhead {
public:
    // What QueryListedFile gave for one name; for a file without both
    // streams, also whether the folder holds its "._" companion (TRUE when
    // that could not be told).
    struct Record {
        NTSTATUS mStatus = STATUS_NOT_FOUND;
        LISTED_FILE_INFORMATION mInfo{};
        WString mOnDiskName;
        std::vector<BYTE> mDescriptor;
        bool mCompanionAsked = false;
        BOOLEAN mHoldsCompanion = TRUE;
    };

    // The prefix of a file's companion.
    static constexpr const char16_t* kCompanionPrefix = u"._";

    // Starts reading the files `names` of the open folder `folder` (which
    // stays open until the read-ahead is destroyed), in order, with their
    // descriptors when `withDescriptors`, with `threads` threads (at most
    // kReadAheadThreads); null when none may be had.
    static std::unique_ptr<ListingReadAhead> Start(HANDLE folder, std::vector<WString> names, bool withDescriptors,
                                                   int threads);
    // Stops the reads and waits for the threads.
    ~ListingReadAhead();
    ListingReadAhead(const ListingReadAhead&) = delete;
    ListingReadAhead& operator=(const ListingReadAhead&) = delete;

    // The record of names[position], once read, when that is `name` and
    // the calling thread acts for the user the reads were made as; null
    // otherwise. A record being read is waited for; one not begun is
    // taken away from the threads (null: the caller reads the file
    // itself) unless `waitForPending`. The record may be moved from.
    Record* Take(std::size_t position, const WString& name, bool waitForPending);

    // Threads reading ahead now in the process.
    static int RunningThreads();

    ListingReadAhead(HANDLE folder, std::vector<WString> names, bool withDescriptors, TokenRef user);

private:
    // Reads names[first], names[first + step], ...
    void Run(std::size_t first, std::size_t step);

    const HANDLE mFolder;
    const std::vector<WString> mNames;
    const bool mWithDescriptors;
    const TokenRef mUser;               // null: the service's own identity
    std::vector<Record> mRecords;  // [i] written by its thread until mStates[i] leaves kPending
    std::unique_ptr<std::atomic<std::uint8_t>[]> mStates;
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};
