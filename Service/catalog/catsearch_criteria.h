// One catalog search as the AFP handler hands it to the volume: where to
// resume, what the reply carries, and the criteria, each with the flag that
// switches it on. Names are in the server's stored form (a trailing blank
// or period as its private-use character); each name also has its
// alternate form with the real character, and both are matched.
//
// Fork lengths are compared at their full width: a file of 70,000 bytes
// does not match a range of 0 to 100 because its low 16 bits happen to.
//
// A request skips invisible items when it asks for the Invisible bit to be
// clear, through the attributes criterion (bit 0x0001 in the mask, clear
// in the target) or the Finder info criterion (the Finder flags' invisible
// bit, 0x4000 of the big-endian word at bytes 8-9, in the mask and clear in
// the value): it then finds no item whose name begins with "." and none
// that carries the hidden attribute on disk now, whatever the node table
// remembers.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

// The catalog position a finished search hands back.
constexpr UINT64 kCatSearchPositionFinished = ~static_cast<UINT64>(0);

struct CatSearchCriteria {
    DWORD mRequestedMatches = 0;
    // The file index of the last item the previous call touched (0: a new
    // search, kCatSearchPositionFinished: nothing left).
    UINT64 mPositionIndex = 0;
    // The catalog position as the client sent it (a search answered from
    // the volume's index reads its own fields from it).
    BYTE mPosition[16] = {};
    WORD mFileBitmap = 0;
    WORD mDirBitmap = 0;
    bool mPartialName = false;
    bool mExtendedReply = false;  // FPCatSearchExt: 2-byte record lengths and a pad byte
    DWORD mRequestBitmap = 0;     // the criteria bits as the client sent them

    bool mAttributes = false;
    WORD mAttributesTarget = 0;
    WORD mAttributesMask = 0;
    bool mParentID = false;
    LONG mParentIDLow = 0;
    LONG mParentIDHigh = 0;
    bool mCreateDate = false;
    DWORD mCreateDateLow = 0;
    DWORD mCreateDateHigh = 0;
    bool mModDate = false;
    DWORD mModDateLow = 0;
    DWORD mModDateHigh = 0;
    bool mBackupDate = false;
    DWORD mBackupDateLow = 0;
    DWORD mBackupDateHigh = 0;
    bool mFinderInfo = false;
    BYTE mFinderInfoValue[32] = {};
    BYTE mFinderInfoMask[32] = {};
    bool mOffspringCount = false;
    DWORD mOffspringLow = 0;
    DWORD mOffspringHigh = 0;
    bool mDataForkLength = false;
    UINT64 mDataForkLow = 0;
    UINT64 mDataForkHigh = 0;
    bool mResourceForkLength = false;
    UINT64 mResourceForkLow = 0;
    UINT64 mResourceForkHigh = 0;
    bool mLongName = false;
    WString mLongNameText;
    WString mLongNameAlternate;  // empty when the name has no alternate form
    bool mUTF8Name = false;
    WString mUTF8NameText;
    WString mUTF8NameAlternate;
    bool mSkipInvisible = false;

    bool HasNameCriterion() const { return mLongName || mUTF8Name; }
};

// Whether the attribute and Finder info criteria of `criteria` ask for
// visible items only (see above). The request reader sets mSkipInvisible
// from it.
bool CatSearchSkipsInvisibleItems(const CatSearchCriteria& criteria);

// The alternate form of a name read from a request: a trailing U+F028 or
// U+F029 (the stored forms of a trailing blank and period) becomes the
// real character. Empty when the name does not end in either.
WString MakeAlternateTrailingName(const WString& name);
