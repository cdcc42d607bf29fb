// A session's kept listing help (see afp_kept_listing.h).
#include "Service/afp/afp_kept_listing.h"

#include "Service/afp/afp_open_volumes.h"
#include "Service/catalog/listing_helpers.h"
#include "Service/volumes/afp_volume.h"

#include <utility>

afp_kept_listing::afp_kept_listing() = default;

afp_kept_listing::~afp_kept_listing() { LetGo(true); }

bool afp_kept_listing::Keep(std::unique_ptr<ListingHelp>& help, afp_open_volumes& open) {
    std::unique_ptr<ListingHelp> replaced;
    std::lock_guard<std::mutex> lock(mLock);
    // Checked under the lock: a volume closed after the check finds the
    // help here and lets it go.
    const auto* volume = dynamic_cast<const afp_volume*>(help->Volume());
    if (mEnded || volume == nullptr || !open.Has(volume)) {
        return false;
    }
    replaced = std::exchange(mHelp, std::move(help));
    return true;
}

std::unique_ptr<ListingHelp> afp_kept_listing::Take() {
    std::lock_guard<std::mutex> lock(mLock);
    return std::move(mHelp);
}

void afp_kept_listing::LetGo(bool forGood) {
    std::unique_ptr<ListingHelp> help;
    {
        std::lock_guard<std::mutex> lock(mLock);
        help = std::move(mHelp);
        mEnded = mEnded || forGood;
    }
    help.reset();  // waits, outside the lock, for the helpers inside
}
