// ListingHelp: a cold listing's file entries made by a few threads of the
// process beside the request's thread.
//
// A cold listing spends nearly all its time making the entries of the
// files it replies with: reads of each file through its folder, and the
// node table. Helpers make those entries the way the request's thread
// would: through the node table, in a listing scope of their own over the
// same folder, acting as the user the request acts for. An entry a helper
// made is in the node table when the request's thread asks for it; that
// thread takes the helper's reference only where a lookup of the name
// would give the same entry (still filed, not dirty), and otherwise looks
// the name up itself. So every rule of a lookup (a dirty entry refreshed,
// a vanished item left out) holds as without help.
//
// The request's thread and its helpers take the reply's names from one
// counter. The request's thread packs the reply in order; it waits only
// for an entry a helper is making, and makes the ones nobody has begun,
// so a helper that comes late costs nothing.
//
// Helpers go on past the reply: they are given the names up to one
// request's count past the range asked, and the session keeps the help
// (catalog_session::KeepListingHelp) while the reply travels and the
// client asks again; the next request of the folder takes it up, finds
// the entries made, and gives it the names that follow, which the same
// helpers go on to (a run of names per request, ListingWork, each
// followed by the next). So the helpers do not stand idle between a
// client's requests. A work owns its folder's descriptor and a copy of
// its user, so the request's scope may end under it; it still uses the
// volume, and the session lets go of it (which waits for the helpers
// inside) before it lets go of the volume. A client that stops asking
// leaves at most a count's worth of names to make.
//
// Helpers are threads of the process (at most kListingHelperThreads),
// started when first wanted and kept. A listing takes up to
// kListingHelpersPerListing of them when they are idle; when all are busy
// the request's thread makes every entry itself, as without help. Side by
// side (afp_enumerate_bench), two helpers list a cold folder in about
// three quarters of the time of the request's thread alone, on a machine
// with one processor to spare as with several, and about a tenth less
// again when they go on past each reply; a listing of warm entries never
// asks for them. A third helper takes about a tenth more off where the
// machine has kProcessorsForThirdHelper processors or more (a fourth
// nothing); on two processors it neither helps nor hurts, and a machine
// with fewer keeps two.
#pragma once

#include "Service/catalog/catalog_volume.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <memory>
#include <vector>

class CatNodeEntryRef;
class StEntriesFromListing;
class catalog_session;
struct ListingWork;

constexpr int kListingHelpersPerListing = 3;
constexpr int kListingHelpersOnFewProcessors = 2;
constexpr unsigned kProcessorsForThirdHelper = 6;
constexpr int kListingHelperThreads = 6;
constexpr std::size_t kMaxHelpedNames = 1024;

// How many helpers a listing asks for (at most kListingHelpersPerListing;
// by default that many, or kListingHelpersOnFewProcessors on a machine
// with fewer than kProcessorsForThirdHelper); the benchmark and tests
// install another.
class ListingHelperPolicy {
public:
    virtual ~ListingHelperPolicy() = default;
    virtual int Helpers();
    // Whether the request's thread leaves every entry after its first to
    // the helpers it was lent, while one of them is still to come (never,
    // unless a test wants the helpers to make them).
    virtual bool LeavesEntriesToHelpers() { return false; }
    static ListingHelperPolicy& Default();
};

class ListingHelp {
public:
    // Lends helpers to make the entries of `names`, the names of the
    // listing from its index `firstIndex` on, in the folder `folderID`
    // the calling thread lists in the scope `listing`, for `session`, as
    // the user the thread acts for. With `help` already at work on the
    // listing, the names are those that follow its own (firstIndex is its
    // End), and its helpers go on to them once done with theirs. `help`
    // stays as it was when no helper can be had.
    static void Start(std::unique_ptr<ListingHelp>& help, catalog_volume* volume, LONG folderID, UINT64 folderIndex,
                      StEntriesFromListing& listing, const catalog_session* session, DWORD firstIndex,
                      std::vector<WString> names);
    // Takes back the names no one has begun and waits for the entries
    // being made.
    ~ListingHelp();
    ListingHelp(const ListingHelp&) = delete;
    ListingHelp& operator=(const ListingHelp&) = delete;

    // Whether it helps list the folder `folderID` of `volume`.
    bool Lists(const catalog_volume* volume, LONG folderID) const;
    catalog_volume* Volume() const { return mVolume; }
    // The listing's index after the last name it was given.
    DWORD End() const;
    // Takes back the names of the runs that end before the listing's
    // `index` (a reply that passed them), as the destructor does.
    void DropBefore(DWORD index);
    // Whether it has no run left.
    bool Empty() const;

    // Returns once the entry of the listing's `index` (named `name`) was
    // made by another thread or is the caller's to make; while a helper
    // is making it, the caller makes entries no one has begun. True with
    // the entry made in `holder`, as a lookup of its name would give it
    // now; false when the caller is to look the name up (and make its
    // entry) itself.
    bool Settle(DWORD index, const WString& name, CatNodeEntryRef& holder);

    // Entries the helpers made for this listing.
    std::size_t MadeByHelpers() const;

    // Helper threads the process has started.
    static int HelperThreads();

    ListingHelp(catalog_volume* volume, LONG folderID, bool leavesEntries);

private:
    // A run of the listing's names from its index mFirst on.
    struct Part {
        std::shared_ptr<ListingWork> mWork;
        DWORD mFirst = 0;
    };
    static void Close(Part& part);
    static bool TakeMade(ListingWork& work, std::size_t position, CatNodeEntryRef& holder);

    catalog_volume* const mVolume;
    const LONG mFolderID;
    const bool mLeavesEntries;
    std::vector<Part> mParts;  // in the listing's order, each after the last
};
