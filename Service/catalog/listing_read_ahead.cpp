// Reading a listing reply's files ahead (see listing_read_ahead.h).
#include "Service/catalog/listing_read_ahead.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/afp_info_format.h"
#include "platform/last_error.h"

#include <algorithm>
#include <system_error>

namespace {

// Splits a listing's names among threads by stride and hands each result to the request's thread
// through one atomic state per name. Start reserves its threads in gRunning, and each thread fills
// mRecords in Run and publishes a record by storing kRead. Take waits for a read under way or
// claims a name not begun; an exchange from kPending settles who reads it, so no file is read by
// both sides. The destructor stops and joins the threads, then gives their places in gRunning
// back.
std::atomic<int> gRunning{0};

// A record's state: not read yet, being read, read, taken unread by the
// request's thread (which reads the file itself), or never to be read
// (its thread stopped or could not act as the user).
constexpr std::uint8_t kPending = 0;
constexpr std::uint8_t kRead = 1;
constexpr std::uint8_t kAbandoned = 2;
// kPending may turn into kReading, kClaimed or kAbandoned, and kReading only into kRead. The other
// states are final, so a waiter that sees one of them need not look again.
constexpr std::uint8_t kReading = 3;
constexpr std::uint8_t kClaimed = 4;

}  // namespace

// mRecords and mStates take their size from mNames, which works because mNames is declared, and so
// moved into, before them. Neither is resized later, so pointers that Take returns stay valid.
ListingReadAhead::ListingReadAhead(HANDLE folder, std::vector<WString> names, bool withDescriptors, TokenRef user)
    : mFolder(folder), mNames(std::move(names)), mWithDescriptors(withDescriptors), mUser(std::move(user)),
      mRecords(mNames.size()), mStates(new std::atomic<std::uint8_t>[mNames.size()]) {
    for (std::size_t i = 0; i < mNames.size(); ++i) {
        mStates[i].store(kPending, std::memory_order_relaxed);
    }
}

int ReadAheadPolicy::Threads() { return 0; }

ReadAheadPolicy& ReadAheadPolicy::Default() {
    static ReadAheadPolicy sPolicy;
    return sPolicy;
}

std::unique_ptr<ListingReadAhead> ListingReadAhead::Start(HANDLE folder, std::vector<WString> names,
                                                          bool withDescriptors, int threads) {
    if (names.empty() || folder == INVALID_HANDLE_VALUE || threads <= 0) {
        return nullptr;
    }
    if (names.size() > kMaxReadAheadNames) {
        names.resize(kMaxReadAheadNames);
    }
    // Never more threads than names: asked for 4 with a single name, the inner min gives 2 and the
    // outer one 1.
    threads = static_cast<int>(std::min<std::size_t>(std::min(threads, kReadAheadThreads), names.size()));
    int running = gRunning.load();
    // All the threads are reserved or none: with 15 running, a request for 2 gives 17, past the 16
    // allowed, and ends in null. A failed exchange reloads `running`, so the limit is tested
    // against the new count.
    do {
        if (running + threads > kMaxReadAheadThreads) {
            return nullptr;
        }
    } while (!gRunning.compare_exchange_weak(running, running + threads));
    auto readAhead = std::make_unique<ListingReadAhead>(folder, std::move(names), withDescriptors, GetThreadToken());
    for (int i = 0; i < threads; ++i) {
        try {
            // The raw pointer holds because the object never moves, only its unique_ptr does, and
            // the destructor joins the threads before any member goes.
            readAhead->mThreads.emplace_back([raw = readAhead.get(), i, threads] {
                raw->Run(static_cast<std::size_t>(i), static_cast<std::size_t>(threads));
            });
        } catch (const std::system_error&) {
            // The names of a thread that did not start are never read.
            gRunning.fetch_sub(threads - i);
            readAhead->mStop.store(true);
            for (std::size_t position = static_cast<std::size_t>(i); position < readAhead->mNames.size();
                 position += static_cast<std::size_t>(threads)) {
                readAhead->mStates[position].store(kAbandoned, std::memory_order_release);
            }
            QVLOG(CatNodeEntry, Info, "ListingReadAhead::Start() no thread: the listing reads for itself\n");
            break;
        }
    }
    return readAhead;
}

// A thread finishes the file it is reading before it sees mStop, so this can wait for a read. The
// folder's handle must stay open until the joins are done.
ListingReadAhead::~ListingReadAhead() {
    mStop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : mThreads) {
        thread.join();
        gRunning.fetch_sub(1);
    }
}

int ListingReadAhead::RunningThreads() { return gRunning.load(); }

void ListingReadAhead::Run(std::size_t first, std::size_t step) {
    // A new thread starts with its creator's file identity but without its
    // token: it takes the user's, or the service's own, explicitly.
    const bool asUser = mUser != nullptr ? ImpersonateToken(mUser) : RevertToSelf();
    if (!asUser) {
        QVLOG(CatNodeEntry, Warn, "ListingReadAhead::Run() cannot act as the listing's user (%lu)\n",
              static_cast<unsigned long>(GetLastError()));
    }
    // A descriptor of its own: threads that share one contend for its
    // reference count in every call made through it.
    HANDLE folder = INVALID_HANDLE_VALUE;
    if (asUser) {
        folder = NTOpenFileRelative(mFolder, WString(), FILE_TRAVERSE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false, false,
                                    false, __FILE__, __LINE__);
    }
    const HANDLE through = folder != INVALID_HANDLE_VALUE ? folder : mFolder;
    std::size_t position = first;
    for (; asUser && position < mNames.size() && !mStop.load(std::memory_order_relaxed); position += step) {
        std::uint8_t pending = kPending;
        if (!mStates[position].compare_exchange_strong(pending, kReading, std::memory_order_acq_rel)) {
            continue;  // the request's thread got there first
        }
        Record& record = mRecords[position];
        std::u16string onDisk;
        record.mStatus = QueryListedFile(through, mNames[position], kAFPInfoStreamName + 1, kAFPResourceStreamName + 1,
                                         &record.mInfo, &onDisk, mWithDescriptors ? &record.mDescriptor : nullptr);
        record.mOnDiskName = std::move(onDisk);
        // The companion matters only where a stream is missing, so a file with both is spared the
        // extra folder query.
        if (record.mStatus == STATUS_SUCCESS && !(record.mInfo.HasReadStream && record.mInfo.HasSizedStream)) {
            record.mCompanionAsked = true;
            if (QueryFolderHoldsPrefixedEntry(through, record.mOnDiskName, kCompanionPrefix,
                                              &record.mHoldsCompanion) != STATUS_SUCCESS) {
                record.mHoldsCompanion = TRUE;
            }
        }
        // Must follow the last write to the record: the release store pairs with the acquire load
        // in Take, which then sees it whole.
        mStates[position].store(kRead, std::memory_order_release);
        mStates[position].notify_all();
    }
    // Gives up what is left of this thread's stride, so that no one waits for it forever. Stopped
    // at position 5 with a step of 2, it marks 5, 7, 9 and so on; names already claimed keep their
    // state.
    for (; position < mNames.size(); position += step) {
        std::uint8_t pending = kPending;
        if (mStates[position].compare_exchange_strong(pending, kAbandoned, std::memory_order_acq_rel)) {
            mStates[position].notify_all();
        }
    }
    if (folder != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&folder, __FILE__, __LINE__);
    }
    if (mUser != nullptr) {
        RevertToSelf();
    }
}

ListingReadAhead::Record* ListingReadAhead::Take(std::size_t position, const WString& name, bool waitForPending) {
    if (position >= mNames.size() || mNames[position] != name || GetThreadToken() != mUser) {
        return nullptr;
    }
    std::atomic<std::uint8_t>& state = mStates[position];
    std::uint8_t now = state.load(std::memory_order_acquire);
    // When a thread begins the file first, the exchange fails and puts the state it found into
    // `now`, and the loop below waits for that read.
    if (now == kPending && !waitForPending) {
        // Not begun (its thread is still starting, or behind): waiting would
        // cost more than the read.
        if (state.compare_exchange_strong(now, kClaimed, std::memory_order_acq_rel)) {
            return nullptr;
        }
    }
    while (now == kPending || now == kReading) {
        state.wait(now, std::memory_order_acquire);
        now = state.load(std::memory_order_acquire);
    }
    return now == kRead ? &mRecords[position] : nullptr;
}
