// The folder a catalog-search call's candidates lie in, kept open for the
// call. Each candidate is opened by its name relative to this handle: one
// open beneath a folder already proven to be in the volume, in place of a
// walk of the candidate's whole path, and the folder that holds the
// candidate is then known without asking the disk where the item lies.
//
// One folder is kept at a time: candidates come grouped by folder (the
// tree walk visits a folder's items together and the index lists them in
// the order it enumerated them), and one handle per call bounds the
// descriptors a search can hold whatever the client asks.
#pragma once

#include "platform/win_types.h"

class catalog_volume;

namespace catsearch {

class CandidateFolder {
public:
    explicit CandidateFolder(catalog_volume* volume) : mVolume(volume) {}
    ~CandidateFolder() { Close(); }
    CandidateFolder(const CandidateFolder&) = delete;
    CandidateFolder& operator=(const CandidateFolder&) = delete;

    // A folder the caller holds open (the walk's current folder): used as
    // it is and never closed here.
    void Lend(LONG folderID, UINT64 folderIndex, HANDLE folder);
    // The caller is about to close a folder it may have lent: it is
    // forgotten, so that its handle value is never used again.
    void Forget(HANDLE folder);
    // The open folder with this AFP ID and its file index, opened by its
    // index beneath the volume root when it is not the one kept; false
    // when it cannot be opened (the caller opens the item its own way).
    bool Get(LONG folderID, HANDLE* folder, UINT64* folderIndex);

private:
    void Close();

    catalog_volume* mVolume;
    LONG mID = 0;
    UINT64 mIndex = 0;
    HANDLE mHandle = INVALID_HANDLE_VALUE;
    bool mOwned = false;
};

}  // namespace catsearch
