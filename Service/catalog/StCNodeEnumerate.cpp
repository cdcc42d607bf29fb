// The FPEnumerate reply of scoped node access: entries of a folder's cached
// listing, packed whole, each with its length (see StCNode.h).
//
// Entry layout: a length (one byte for FPEnumerate, two big-endian bytes
// for the Ext forms) counting the whole entry with itself and its pad, the
// parameters of CatNodeEntry::GetParams, and a zero byte when that made
// the entry's length odd.
#include "Service/catalog/StCNode.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/catalog_session.h"
#include "Service/catalog/directory_enumeration.h"
#include "Service/catalog/listing_helpers.h"
#include "platform/clock.h"
#include "platform/seam.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr UINT64 kSlowEnumerationMs = 25;

// Appends one entry; false (nothing appended) when it does not fit in
// `room` bytes or its length cannot be written in the form's field.
// `block` is the caller's scratch space, reused from entry to entry.
bool PackEntry(CatNodeEntry* entry, const StCNodeEnumerateRequest& request, std::size_t room,
               std::vector<BYTE>& block) {
    const std::size_t lengthBytes = request.mHeaderForm == 0 ? 1 : 2;
    block.clear();
    bytes::Writer out(&block);
    out.Zeros(lengthBytes);
    entry->GetParams(request.mSession, out, request.mFileBitmap, request.mDirBitmap, request.mAccessRights,
                     request.mHeaderForm);
    if (block.size() % 2 != 0) {
        out.U8(0);
    }
    const std::size_t length = block.size();
    if (length > room || length > (lengthBytes == 1 ? 0xFFu : 0xFFFFu)) {
        return false;
    }
    if (lengthBytes == 1) {
        block[0] = static_cast<BYTE>(length);
    } else {
        out.PatchU16BE(0, static_cast<WORD>(length));
    }
    request.mOut->Bytes(block.data(), block.size());
    return true;
}

// Helpers for the entries of the listing's `first` to `last` (beyond those
// `help` has already), where they can be had.
void StartHelp(std::unique_ptr<ListingHelp>& help, const StCNodeEnumerateRequest& request,
               StEntriesFromListing& listing, DirectoryEnumeration& enumeration, DWORD first, DWORD last) {
    if (help != nullptr) {
        first = help->End();
    }
    if (first > last || Installed<ListingHelperPolicy>::Get().Helpers() <= 0) {
        return;
    }
    std::vector<WString> names;
    names.reserve(std::min<std::size_t>(last - first + 1, kMaxHelpedNames));
    for (DWORD index = first; index <= last && names.size() < kMaxHelpedNames; ++index) {
        WString name;
        if (!enumeration.getEntry(index, &name)) {
            break;
        }
        names.push_back(std::move(name));
    }
    ListingHelp::Start(help, request.mVolume, request.mFolderID, request.mFolderIndex, listing, request.mSession,
                       first, std::move(names));
}

// The help the session's last listing kept, where it helps this one.
std::unique_ptr<ListingHelp> TakeKeptHelp(const StCNodeEnumerateRequest& request) {
    std::unique_ptr<ListingHelp> help = request.mSession != nullptr ? request.mSession->TakeListingHelp() : nullptr;
    if (help == nullptr || !help->Lists(request.mVolume, request.mFolderID)) {
        return nullptr;
    }
    help->DropBefore(request.mStartIndex);
    return help->Empty() ? nullptr : std::move(help);
}

// Lets the help go on past the reply with the names from the listing's
// `next` on to `last` (those the folder's walk has reached by now), where
// the session keeps it; otherwise takes back its names.
void KeepHelp(std::unique_ptr<ListingHelp>& help, const StCNodeEnumerateRequest& request,
              StEntriesFromListing& listing, DirectoryEnumeration& enumeration, DWORD next, DWORD last) {
    if (help == nullptr) {
        return;
    }
    if (request.mSession != nullptr && help->End() >= next) {
        StartHelp(help, request, listing, enumeration, next, std::min(last, enumeration.GetEnumerationCount()));
    }
    help->DropBefore(next);
    if (help->Empty() || request.mSession == nullptr || !request.mSession->KeepListingHelp(help)) {
        help.reset();
    }
}

}  // namespace

AFPResult StCNode::DoEnumerate(StCNodeEnumerateRequest& request) {
    Clock& clock = Installed<Clock>::Get();
    const UINT64 began = clock.TickCount64();
    const unsigned long logVol = LogVol();
    const DWORD sessionID = request.mSession != nullptr ? request.mSession->GetSessionIdentifier() : 0;
    const std::string folder = Utf16ToUtf8(request.mFolderPath);
    request.mOutCount = 0;
    if (request.mHeaderForm < 0 || request.mHeaderForm > 2) {
        QVLOG(StCNode, Error, "StCNode::DoEnumerate() Invalid enumeration type %d.\n", request.mHeaderForm);
        return afpParmErr;
    }
    if (request.mRequestedCount == 0 || request.mStartIndex == 0) {
        return afpParmErr;
    }
    const DWORD stopIndex = request.mStartIndex + request.mRequestedCount - 1;
    QVLOG(StCNode, Info, "(0x%08lX) (VOL%08lX) enumerating '%s' startIndex = %d, stopIndex = %d\n",
          static_cast<unsigned long>(sessionID), logVol, folder.c_str(), static_cast<int>(request.mStartIndex),
          static_cast<int>(stopIndex));

    const bool home = !request.mHomeFolderName.empty();
    std::shared_ptr<DirectoryEnumeration> enumeration;
    DWORD available = 1;
    if (!home) {
        doEnumerationInfo info;
        info.mSession = request.mSession;
        info.mVolume = request.mVolume;
        info.mFolderIndex = request.mFolderIndex;
        info.mOffspringCount = request.mOffspringCount;
        info.mStartIndex = request.mStartIndex;
        info.mRequestedCount = request.mRequestedCount;
        info.mFolderPath = request.mFolderPath;
        AFPResult result = afpNoErr;
        enumeration = DirectoryEnumeration::GetDirectoryEnumeration(info, &result);
        if (enumeration == nullptr) {
            return result != afpNoErr ? result : afpMiscErr;
        }
        available = enumeration->WaitForEnoughEntries(request.mStartIndex, request.mRequestedCount);
    }

    // Files not in the node table are read through the folder, not opened.
    StEntriesFromListing listing(request.mVolume, request.mFolderID, request.mFolderIndex);
    // Once the walk has made an entry, the listing is cold: helpers make
    // the entries of the rest of the range beside this thread, and go on
    // past it to those the client asks for next, while the reply travels.
    // A listing the last one helped is cold too.
    std::unique_ptr<ListingHelp> help = home ? nullptr : TakeKeptHelp(request);
    constexpr DWORD kLastIndex = std::numeric_limits<DWORD>::max();
    const DWORD aheadIndex =
        stopIndex <= kLastIndex - request.mRequestedCount ? stopIndex + request.mRequestedCount : kLastIndex;
    bool helpAsked = home;
    const std::size_t replyStart = request.mOut->Size();
    std::vector<BYTE> packed;
    WORD returned = 0;
    DWORD index = request.mStartIndex;
    for (;; ++index) {
        // Once something was returned the walk ends with the requested
        // range; until then it goes on to the last listed entry, so that
        // vanished items do not make an empty reply.
        const DWORD last = returned > 0 || home ? std::min(stopIndex, available) : available;
        if (index > last || returned >= request.mRequestedCount) {
            break;
        }
        const std::size_t used = request.mOut->Size() - replyStart;
        if (used >= request.mMaxReplySize) {
            break;
        }
        WString name;
        if (home) {
            name = request.mHomeFolderName;
        } else if (!enumeration->getEntry(index, &name)) {
            break;
        }
        if (name.empty()) {
            QVLOG(StCNode, Warn,
                  "*****  (VOL%08lX) StCNode::DoEnumerate() blank name passed for item in folder '%s' being "
                  "enumerated, should never happen, fix the code...\n",
                  logVol, folder.c_str());
            continue;
        }
        CatNodeEntryRef entry;
        if (help == nullptr || !help->Settle(index, name, entry)) {
            StRightsWithNewEntries rights(request.mSession);
            request.mVolume->GetCatNodeEntryFromVolume(request.mFolderID, name, entry);
        }
        if (!helpAsked && (help != nullptr || listing.EntriesMade() > 0)) {
            helpAsked = true;
            StartHelp(help, request, listing, *enumeration, index + 1,
                      std::min(aheadIndex, std::max(available, enumeration->GetEnumerationCount())));
        }
        if (!entry || (entry->mAttributes & 0x8000) != 0) {
            if (home) {
                QVLOG(StCNode, Error,
                      "\t(VOL%08lX)'%s' StCNode::DoEnumerate() failed to get catNodeEntry for home folder '%s'\n",
                      logVol, folder.c_str(), Utf16ToUtf8(name).c_str());
                continue;
            }
            QVLOG(StCNode, Info,
                  "(0x%08lX) dirEnum = 0x%08lX (VOL%08lX)'%s' StCNode::DoEnumerate() set '%s' folder dirty since item "
                  "'%s' within it no longer exists, keep on going though, return what we can... fileIndex = "
                  "0x%llX\n",
                  static_cast<unsigned long>(sessionID),
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(enumeration.get())), logVol,
                  Utf16ToUtf8(request.mVolume->GetVolumeName()).c_str(), folder.c_str(), Utf16ToUtf8(name).c_str(),
                  static_cast<unsigned long long>(request.mFolderIndex));
            if (!enumeration->IsEnumerationDirty()) {
                SetDirectoryEnumerationsDirty(request.mFolderIndex, request.mVolume->GetVolumeID());
            }
            if (returned == 0) {
                QVLOG(StCNode, Info,
                      "(0x%08lX) dirEnum = 0x%08lX (VOL%08lX) StCNode::DoEnumerate() folder '%s, item '%s' was "
                      "unexpectedly invalid, enumerationListIndex is %ld, numEntries = %ld, bLooping = %s, (no valid "
                      "items in folder have been found yet)\n",
                      static_cast<unsigned long>(sessionID),
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(enumeration.get())), logVol,
                      folder.c_str(), Utf16ToUtf8(name).c_str(), static_cast<long>(index), static_cast<long>(available),
                      index >= stopIndex ? "TRUE" : "FALSE");
            }
            continue;
        }
        if (!PackEntry(entry.Get(), request, request.mMaxReplySize - used, packed)) {
            if (request.mHeaderForm == 0) {
                QVLOG(StCNode, Debug,
                      "\t(VOL%08lX) StCNode::DoEnumerate() maxed out reply size of %d bytes, client expected %d items, "
                      "returning only %d items\n",
                      logVol, static_cast<int>(request.mMaxReplySize), static_cast<int>(request.mRequestedCount),
                      static_cast<int>(returned));
            } else {
                QVLOG(StCNode, Warn,
                      "\t(VOL%08lX) StCNode::DoEnumerate() maxed out reply size of %d bytes, client expected %d items, "
                      "returning only %d items\n",
                      logVol, static_cast<int>(request.mMaxReplySize), static_cast<int>(request.mRequestedCount),
                      static_cast<int>(returned));
            }
            break;
        }
        ++returned;
    }
    request.mOutCount = returned;
    if (help != nullptr) {
        KeepHelp(help, request, listing, *enumeration, index, aheadIndex);
    }

    const UINT64 elapsed = clock.TickCount64() - began;
    if (elapsed > kSlowEnumerationMs) {
        QVLOG(StCNode, Info, "(0x%08lX) (VOL%08lX) '%s' StCNode::DoEnumerate() enumerating took %llu ms\n",
              static_cast<unsigned long>(sessionID), logVol, folder.c_str(), static_cast<unsigned long long>(elapsed));
    } else {
        QVLOG(StCNode, Info,
              "(0x%08lX) (VOL%08lX) '%s' StCNode::DoEnumerate() enumerated '%s', startIndex = %ld, stopIndex = %ld, "
              "returning %d entries\n",
              static_cast<unsigned long>(sessionID), logVol, Utf16ToUtf8(request.mVolume->GetVolumeName()).c_str(),
              folder.c_str(), static_cast<long>(request.mStartIndex), static_cast<long>(stopIndex),
              static_cast<int>(returned));
    }
    if (enumeration != nullptr) {
        // The session tells the listing the client is done once the reply
        // has gone; a session that keeps none lets it go on now.
        if (request.mSession == nullptr || !request.mSession->TakePendingEnumeration(enumeration)) {
            enumeration->ClientDoneEnumerating();
        }
    }
    return afpNoErr;
}
