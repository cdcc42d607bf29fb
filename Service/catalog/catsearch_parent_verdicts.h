// What one catalog-search call has learnt about the folders above its
// candidates. With secure search on, a candidate matches only when every
// folder from its parent up to the volume root lets the session's user
// search or read it; walking that chain afresh for every candidate costs
// the depth of the tree each time (a deep, narrow tree makes a call
// quadratic), so each folder's verdict is kept for the rest of the call.
//
// A verdict covers the folder and everything above it: "open" means the
// whole chain up to the root passed; "closed" names the folder that failed
// (for the log line of every candidate below it). Folders are keyed by
// their file index, never by a name. A call's verdicts die with the call:
// the next call (the next reply of the same search) asks the disk again,
// so a change of permissions is seen within one reply.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace catsearch {

class ParentVerdicts {
public:
    // `secure`: the secure-search setting, taken once for the call.
    explicit ParentVerdicts(bool secure) : mSecure(secure) {}

    bool IsSecure() const { return mSecure; }

    // The verdict on the folder with this file index: false when none is
    // known; otherwise *open, and for a closed chain the folder to blame.
    bool Find(UINT64 folderIndex, bool* open, const WString** inaccessible) const {
        const auto found = mVerdicts.find(folderIndex);
        if (found == mVerdicts.end()) {
            return false;
        }
        *open = found->second == kOpen;
        *inaccessible = *open ? nullptr : &mInaccessible[found->second];
        return true;
    }
    // The same verdict for every folder of a chain walked.
    void RememberOpen(const std::vector<UINT64>& folders) {
        for (const UINT64 folder : folders) {
            mVerdicts[folder] = kOpen;
        }
    }
    void RememberClosed(const std::vector<UINT64>& folders, const WString& inaccessible) {
        mInaccessible.push_back(inaccessible);
        for (const UINT64 folder : folders) {
            mVerdicts[folder] = mInaccessible.size() - 1;
        }
    }

private:
    static constexpr std::size_t kOpen = static_cast<std::size_t>(-1);

    bool mSecure;
    // Folder index -> kOpen, or the index of the name in mInaccessible.
    std::unordered_map<UINT64, std::size_t> mVerdicts;
    std::vector<WString> mInaccessible;
};

}  // namespace catsearch
