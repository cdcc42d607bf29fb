// The help of a session's last cold listing, kept past its reply so that
// its helpers go on making the entries the client asks for next (see
// Service/catalog/listing_helpers.h), until the session's next listing
// takes it up.
//
// The helpers use the volume: the session lets go of what it keeps before
// it lets go of a volume (FPCloseVol, its end), and keeps nothing for a
// volume it no longer has open, so that a volume never goes off line
// under them.
#pragma once

#include <memory>
#include <mutex>

class ListingHelp;
class afp_open_volumes;

class afp_kept_listing {
public:
    afp_kept_listing();
    ~afp_kept_listing();
    afp_kept_listing(const afp_kept_listing&) = delete;
    afp_kept_listing& operator=(const afp_kept_listing&) = delete;

    // Takes `help` while its volume is among `open` and the session has
    // not ended; false (`help` left to the caller) otherwise.
    bool Keep(std::unique_ptr<ListingHelp>& help, afp_open_volumes& open);
    std::unique_ptr<ListingHelp> Take();
    // Lets go of what is kept, once its helpers are out; with `forGood`
    // (the session's end) nothing is kept from then on.
    void LetGo(bool forGood);

private:
    std::mutex mLock;
    std::unique_ptr<ListingHelp> mHelp;  // guarded by mLock
    bool mEnded = false;                 // guarded by mLock
};
