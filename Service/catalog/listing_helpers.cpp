// A cold listing's entries made beside the request's thread (see
// listing_helpers.h).
#include "Service/catalog/listing_helpers.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/CatNodeEntry.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_session.h"
#include "platform/last_error.h"
#include "platform/parked_identity.h"
#include "platform/seam.h"
#include "platform/token.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// A name's state: no one has begun its entry, a helper is making it, its
// entry was made (by a helper, or by the request's thread meanwhile), or
// the request's thread took it to make in turn.
constexpr std::uint8_t kPending = 0;
constexpr std::uint8_t kMaking = 1;
constexpr std::uint8_t kMade = 2;
constexpr std::uint8_t kTaken = 3;

constexpr std::size_t kNoName = ~static_cast<std::size_t>(0);

}  // namespace

namespace {

// The user a listing's entries read their rights for: a copy of what the
// request's session view says, since the view lives for one command and
// the work may go on past its reply.
class ListingUser final : public catalog_session {
public:
    explicit ListingUser(const catalog_session& session)
        : mUser(session.GetCatalogUser()), mToken(session.GetAccessToken()), mAFP3(session.IsAFP3()),
          mSessionID(session.GetSessionIdentifier()) {}
    bool IsAFP3() const override { return mAFP3; }
    CatalogUser GetCatalogUser() const override { return mUser; }
    TokenRef GetAccessToken() const override { return mToken; }
    DWORD GetSessionIdentifier() const override { return mSessionID; }
    bool GetUserHomeDirectoryInVolume(const catalog_volume* /*volume*/, WString* /*path*/) const override {
        return false;
    }

private:
    const CatalogUser mUser;
    const TokenRef mToken;  // held: mUser.mToken points into it
    const bool mAFP3;
    const DWORD mSessionID;
};

}  // namespace

// One run of a listing's names, shared by its request's thread and the
// helpers lent to it. A helper touches the volume and the folder only
// between Enter and Leave, and whoever holds the ListingHelp closes the
// work (and waits for those inside) before the volume goes; the work owns
// its folder's descriptor and a copy of the user, so that it may go on
// past the reply of the request that started it.
struct ListingWork {
    ListingWork(catalog_volume* volume, LONG folderID, UINT64 folderIndex, HANDLE folder, WString folderPath,
                const catalog_session* session, TokenRef user, std::vector<WString> names, int toCome)
        : mVolume(volume), mFolderID(folderID), mFolderIndex(folderIndex), mFolder(folder),
          mFolderPath(std::move(folderPath)),
          mSession(session != nullptr ? std::make_unique<ListingUser>(*session) : nullptr), mUser(std::move(user)),
          mNames(std::move(names)), mStates(new std::atomic<std::uint8_t>[mNames.size()]),
          mMade(mNames.size(), nullptr), mToCome(toCome) {
        for (std::size_t i = 0; i < mNames.size(); ++i) {
            mStates[i].store(kPending, std::memory_order_relaxed);
        }
    }
    ~ListingWork() { NTCloseHandle(&mFolder, __FILE__, __LINE__); }
    ListingWork(const ListingWork&) = delete;
    ListingWork& operator=(const ListingWork&) = delete;

    // The next name no one has begun, now the caller's to make; kNoName
    // when none is left.
    std::size_t ClaimNext() {
        for (;;) {
            const std::size_t position = mNext.fetch_add(1, std::memory_order_relaxed);
            if (position >= mNames.size()) {
                return kNoName;
            }
            std::uint8_t pending = kPending;
            if (mStates[position].compare_exchange_strong(pending, kMaking, std::memory_order_acq_rel)) {
                return position;
            }
        }
    }

    // Makes the entry of mNames[position] through the node table, as any
    // lookup of it by name would, in the calling thread's listing scope.
    // The entry is kept with a reference but without read access, which
    // would hold up whoever wants to change it until the reply is packed.
    void Make(std::size_t position) {
        try {
            if (mNames[position].empty()) {
                throw std::invalid_argument("blank name");  // the walk passes it by
            }
            StRightsWithNewEntries rights(mSession.get());
            CatNodeEntryRef entry;
            mVolume->GetCatNodeEntryFromVolume(mFolderID, mNames[position], entry);
            if (CatNodeEntry* made = entry.Detach(); made != nullptr) {
                made->LeaveReadAccess();
                mMade[position] = made;
            }
        } catch (const std::exception& error) {
            // The request's thread looks the name up again and meets the
            // failure itself.
            QVLOG(CatNodeEntry, Warn, "ListingWork::Make() '%s': %s\n", Utf16ToUtf8(mNames[position]).c_str(),
                  error.what());
        }
        mStates[position].store(kMade, std::memory_order_release);
        Progress();
    }

    void Progress() {
        mProgress.fetch_add(1, std::memory_order_release);
        mProgress.notify_all();
    }

    // A lent helper arrives; false once the work is closed.
    bool Enter() {
        std::lock_guard<std::mutex> lock(mLock);
        if (mClosed) {
            return false;
        }
        ++mInside;
        return true;
    }
    // A lent helper is done with the work (`entered`: it was inside); the
    // work it goes on to, if any.
    std::shared_ptr<ListingWork> Leave(bool entered) {
        std::shared_ptr<ListingWork> next;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (entered && --mInside == 0) {
                mAllOut.notify_all();
            }
            mToCome.fetch_sub(1, std::memory_order_release);
            next = mSuccessor;
        }
        Progress();
        return next;
    }
    // Makes `next` the work this one's helpers go on to once they leave;
    // how many will (those not gone yet).
    int Follow(std::shared_ptr<ListingWork> next) {
        std::lock_guard<std::mutex> lock(mLock);
        mSuccessor = std::move(next);
        return mToCome.load(std::memory_order_relaxed);
    }
    // No helper enters from now on, nor claims a name; returns once none
    // is inside.
    void Close() {
        mNext.store(mNames.size(), std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(mLock);
        mClosed = true;
        mAllOut.wait(lock, [this] { return mInside == 0; });
    }

    catalog_volume* const mVolume;
    const LONG mFolderID;
    const UINT64 mFolderIndex;
    HANDLE mFolder;  // its own, opened when made
    const WString mFolderPath;
    const std::unique_ptr<const ListingUser> mSession;  // null: no rights read
    const TokenRef mUser;  // null: the service's own identity
    const std::vector<WString> mNames;
    std::unique_ptr<std::atomic<std::uint8_t>[]> mStates;
    // [i]: the entry made for mNames[i], with a reference of its own;
    // written by whoever made it before mStates[i] becomes kMade, then the
    // request's thread's.
    std::vector<CatNodeEntry*> mMade;
    std::atomic<std::size_t> mNext{0};
    std::atomic<std::uint32_t> mProgress{0};  // bumped at each entry made and each helper gone
    std::atomic<int> mToCome;                 // lent helpers not gone yet; lowered under mLock
    std::atomic<std::size_t> mMadeByHelpers{0};

    std::mutex mLock;
    std::condition_variable mAllOut;
    bool mClosed = false;  // guarded by mLock
    int mInside = 0;       // guarded by mLock
    std::shared_ptr<ListingWork> mSuccessor;  // guarded by mLock
};

namespace {

// Makes what it can of one listing's entries on a helper thread.
void Help(ListingWork& work) {
    // The user's file identity, or the service's own: never what the
    // thread last acted as, nor what its creator was when it started.
    const bool asUser = work.mUser != nullptr ? ImpersonateToken(work.mUser) : RevertToSelf();
    if (!asUser) {
        QVLOG(CatNodeEntry, Warn, "ListingHelp: a helper cannot act as the listing's user (%lu)\n",
              static_cast<unsigned long>(GetLastError()));
        return;
    }
    // A descriptor of its own: threads that share one contend for its
    // reference count in every call made through it.
    HANDLE folder = NTOpenFileRelative(work.mFolder, WString(), FILE_TRAVERSE | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                       false, false, __FILE__, __LINE__);
    if (folder == INVALID_HANDLE_VALUE) {
        return;
    }
    StEntriesFromListing listing(work.mVolume, work.mFolderID, work.mFolderIndex, folder, work.mFolderPath);
    for (std::size_t position = work.ClaimNext(); position != kNoName; position = work.ClaimNext()) {
        work.Make(position);
        work.mMadeByHelpers.fetch_add(1, std::memory_order_relaxed);
    }
}

// The process's helper threads and the listings waiting for them.
class HelperPool {
public:
    static HelperPool& Get() {
        static HelperPool sPool;
        return sPool;
    }

    ~HelperPool() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStopping = true;
            threads = std::move(mThreads);
        }
        mWake.notify_all();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // Lends up to `wanted` idle helpers to `work`, starting helpers while
    // the process has fewer than kListingHelperThreads; how many it lent.
    int Lend(const std::shared_ptr<ListingWork>& work, int wanted) {
        std::lock_guard<std::mutex> lock(mLock);
        while (mIdle < wanted && static_cast<int>(mThreads.size()) < kListingHelperThreads && !mStopping) {
            try {
                mThreads.emplace_back([this] { Run(); });
            } catch (const std::system_error&) {
                QVLOG(CatNodeEntry, Info, "ListingHelp: no helper thread could be started\n");
                break;
            }
            ++mIdle;
        }
        const int lent = std::min(wanted, mIdle);
        mIdle -= lent;
        for (int i = 0; i < lent; ++i) {
            mQueue.push_back(work);
        }
        if (lent > 0) {
            mWake.notify_all();
        }
        return lent;
    }

    int Threads() {
        std::lock_guard<std::mutex> lock(mLock);
        return static_cast<int>(mThreads.size());
    }

private:
    void Run() {
        // Started by a request's thread that may act as its user: the
        // helper acts as nobody's until lent.
        RevertToSelf();
        std::unique_lock<std::mutex> lock(mLock);
        for (;;) {
            mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
            if (mQueue.empty()) {
                return;  // stopping
            }
            std::shared_ptr<ListingWork> work = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            // On along the listing's later runs, while it has any.
            while (work != nullptr) {
                const bool entered = work->Enter();
                if (entered) {
                    Help(*work);
                    RevertToSelf();
                }
                work = work->Leave(entered);
            }
            lock.lock();
            ++mIdle;
        }
    }

    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<std::shared_ptr<ListingWork>> mQueue;  // one item for each helper lent
    std::vector<std::thread> mThreads;
    int mIdle = 0;
    bool mStopping = false;
};

}  // namespace

int ListingHelperPolicy::Helpers() {
    static const int sHelpers = std::thread::hardware_concurrency() >= kProcessorsForThirdHelper
                                    ? kListingHelpersPerListing
                                    : kListingHelpersOnFewProcessors;
    return sHelpers;
}

ListingHelperPolicy& ListingHelperPolicy::Default() {
    static ListingHelperPolicy sPolicy;
    return sPolicy;
}

namespace {

// The folder opened again for a work: the request's descriptor closes
// with its reply, the work's helpers may come later.
HANDLE OpenFolderAgain(HANDLE folder) {
    return NTOpenFileRelative(folder, WString(), FILE_TRAVERSE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false, false,
                              false, __FILE__, __LINE__);
}

}  // namespace

void ListingHelp::Start(std::unique_ptr<ListingHelp>& help, catalog_volume* volume, LONG folderID,
                        UINT64 folderIndex, StEntriesFromListing& listing, const catalog_session* session,
                        DWORD firstIndex, std::vector<WString> names) {
    ListingHelperPolicy& policy = Installed<ListingHelperPolicy>::Get();
    const int wanted = std::min({policy.Helpers(), kListingHelpersPerListing, static_cast<int>(names.size())});
    // A parked thread acts as the service while its kernel identity is
    // still its user's: only a thread that says whom it acts for lends
    // that identity.
    if (wanted <= 0 || IsImpersonationParked()) {
        return;
    }
    if (help != nullptr && (!help->Lists(volume, folderID) || firstIndex != help->End())) {
        return;
    }
    HANDLE folder = INVALID_HANDLE_VALUE;
    const WString* folderPath = nullptr;
    if (!listing.Folder(&folder, &folderPath)) {
        return;
    }
    if (names.size() > kMaxHelpedNames) {
        names.resize(kMaxHelpedNames);
    }
    HANDLE own = OpenFolderAgain(folder);
    if (own == INVALID_HANDLE_VALUE) {
        return;
    }
    auto work = std::make_shared<ListingWork>(volume, folderID, folderIndex, own, *folderPath, session,
                                              GetThreadToken(), std::move(names), 0);
    // The helpers of the listing's earlier run go on to this one once
    // they are done there: the listing takes fresh ones only to make up
    // its number.
    const int following = help != nullptr ? help->mParts.back().mWork->Follow(work) : 0;
    const int fresh = std::max(0, wanted - following);
    work->mToCome.fetch_add(following + fresh, std::memory_order_release);
    const int lent = fresh > 0 ? HelperPool::Get().Lend(work, fresh) : 0;
    // Those not lent never come.
    work->mToCome.fetch_sub(fresh - lent, std::memory_order_release);
    if (lent + following == 0) {
        return;
    }
    if (help == nullptr) {
        help = std::make_unique<ListingHelp>(volume, folderID, policy.LeavesEntriesToHelpers());
    }
    help->mParts.push_back(Part{std::move(work), firstIndex});
}

ListingHelp::ListingHelp(catalog_volume* volume, LONG folderID, bool leavesEntries)
    : mVolume(volume), mFolderID(folderID), mLeavesEntries(leavesEntries) {}

ListingHelp::~ListingHelp() {
    for (Part& part : mParts) {
        Close(part);
    }
}

void ListingHelp::Close(Part& part) {
    part.mWork->Close();
    for (CatNodeEntry*& made : part.mWork->mMade) {
        if (made != nullptr) {
            made->Release();
            made = nullptr;
        }
    }
}

bool ListingHelp::Lists(const catalog_volume* volume, LONG folderID) const {
    return volume == mVolume && folderID == mFolderID;
}

DWORD ListingHelp::End() const {
    const Part& last = mParts.back();
    return last.mFirst + static_cast<DWORD>(last.mWork->mNames.size());
}

void ListingHelp::DropBefore(DWORD index) {
    while (!mParts.empty() && mParts.front().mFirst + mParts.front().mWork->mNames.size() <= index) {
        Close(mParts.front());
        mParts.erase(mParts.begin());
    }
}

bool ListingHelp::Empty() const { return mParts.empty(); }

std::size_t ListingHelp::MadeByHelpers() const {
    std::size_t made = 0;
    for (const Part& part : mParts) {
        made += part.mWork->mMadeByHelpers.load(std::memory_order_relaxed);
    }
    return made;
}

int ListingHelp::HelperThreads() { return HelperPool::Get().Threads(); }

bool ListingHelp::Settle(DWORD index, const WString& name, CatNodeEntryRef& holder) {
    const auto part = std::find_if(mParts.begin(), mParts.end(), [index](const Part& candidate) {
        return index >= candidate.mFirst && index - candidate.mFirst < candidate.mWork->mNames.size();
    });
    if (part == mParts.end()) {
        return false;
    }
    ListingWork& work = *part->mWork;
    const std::size_t position = index - part->mFirst;
    // A run begun in an earlier request has the names of the listing as
    // it was then.
    if (work.mNames[position] != name) {
        return false;
    }
    std::atomic<std::uint8_t>& state = work.mStates[position];
    for (;;) {
        const std::uint32_t seen = work.mProgress.load(std::memory_order_acquire);
        std::uint8_t now = state.load(std::memory_order_acquire);
        if (now == kMade) {
            return TakeMade(work, position, holder);
        }
        if (now == kTaken) {
            return false;
        }
        const bool leaving = mLeavesEntries && work.mToCome.load(std::memory_order_acquire) > 0;
        if (now == kPending && !leaving) {
            if (state.compare_exchange_strong(now, kTaken, std::memory_order_acq_rel)) {
                return false;
            }
            continue;
        }
        // A helper is making it: make another meanwhile.
        if (!leaving) {
            if (const std::size_t other = work.ClaimNext(); other != kNoName) {
                work.Make(other);
                continue;
            }
        }
        work.mProgress.wait(seen, std::memory_order_acquire);
    }
}

bool ListingHelp::TakeMade(ListingWork& work, std::size_t position, CatNodeEntryRef& holder) {
    CatNodeEntry* made = std::exchange(work.mMade[position], nullptr);
    if (made == nullptr) {
        return false;
    }
    // What a lookup of the name by this thread would give: the entry still
    // filed (an entry taken out of the table is marked for deletion) and
    // not dirty; a lookup refreshes a dirty one.
    holder.Set(made);
    if (made->mMarkedForDeletion.load() || made->IsDirty()) {
        holder.Release();
        return false;
    }
    return true;
}
