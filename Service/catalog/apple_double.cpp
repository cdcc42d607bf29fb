// The "._" companion reader: open, header, descriptors, entries, delete.
#include "Service/catalog/apple_double.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>

namespace {

// Finds the "._" file beside a data file, loads its header and entry table, and hands out the
// contents of single entries on demand. InitializeFromDataFile comes first: it opens the file,
// checks the header and fills the entry list, stopping at the first step that fails. GetEntry and
// CopyEntryToStream then look an entry up in that list and go back to the open file for its bytes.
// DeleteFile works through the same handle, so the access obtained at opening decides whether a
// delete can succeed.
constexpr DWORD kCopyPieceSize = 8192;

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

}  // namespace

bool GetAppleDoublePath(const WString& dataFilePath, WString& companionPath) {
    const std::size_t separator = dataFilePath.find_last_of(u"\\/");
    if (separator == WString::npos) {
        return false;
    }
    // The separator stays with the folder part: "C:\dir\a.txt" gives "C:\dir\._a.txt".
    companionPath = dataFilePath.substr(0, separator + 1) + u"._" + dataFilePath.substr(separator + 1);
    return true;
}

// Only a reference is kept, so the file system object must outlive the reader.
AppleDouble::AppleDouble(CatalogFileSystem& files) : mFiles(files) {}

AppleDouble::~AppleDouble() = default;  // closes the companion

std::unique_ptr<CatalogFile> AppleDouble::OpenFileHandleFromPath(const WString& dataFilePath, bool openForDelete) {
    WString companionPath;
    if (!GetAppleDoublePath(dataFilePath, companionPath)) {
        QVLOG(AppleDouble, Warn, "AppleDouble::OpenFileHandleFromPath - path '%s' does not contain backslash.\n",
              Narrow(dataFilePath).c_str());
        // Set by hand because no file call has run yet, and InitializeFromDataFile reads the last
        // error after a null result; this one ends up as eAppleDoubleStatus_OpenFailed.
        SetLastError(ERROR_BAD_PATHNAME);
        return nullptr;
    }
    if (openForDelete) {
        std::unique_ptr<CatalogFile> file =
            mFiles.OpenFile(companionPath, kFileAccess_GenericRead | kFileAccess_Delete, kFileShare_Read);
        // Only a denied access is worth a second try with fewer rights. Any other failure, such as
        // a missing file, goes back with its last error as it is.
        if (file || GetLastError() != ERROR_ACCESS_DENIED) {
            return file;
        }
    }
    return mFiles.OpenFile(companionPath, kFileAccess_GenericRead, kFileShare_Read);
}

AppleDoubleStatus AppleDouble::InitializeFromDataFile(const WString& dataFilePath, bool openForDelete) {
    mFile = OpenFileHandleFromPath(dataFilePath, openForDelete);
    if (!mFile) {
        // Saved before any logging, since later calls may overwrite the thread's last error.
        const DWORD error = GetLastError();
        switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        // A companion already marked for deletion counts as absent, like one that was never there.
        case ERROR_DELETE_PENDING:
            QVLOG(AppleDouble, Debug, "AppleDouble::InitializeFromDataFile: no companion file (error %d).  Path is '%s'\n",
                  static_cast<int>(error), Narrow(dataFilePath).c_str());
            return eAppleDoubleStatus_NoCompanion;
        case ERROR_ACCESS_DENIED:
            QVLOG(AppleDouble, Warn, "AppleDouble::InitializeFromDataFile: access denied opening handle.  Path is '%s'\n",
                  Narrow(dataFilePath).c_str());
            return eAppleDoubleStatus_AccessDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            QVLOG(AppleDouble, Debug,
                  "AppleDouble::InitializeFromDataFile: companion file in use (error %d).  Path is '%s'\n",
                  static_cast<int>(error), Narrow(dataFilePath).c_str());
            return eAppleDoubleStatus_SharingViolation;
        default:
            QVLOG(AppleDouble, Warn, "AppleDouble::InitializeFromDataFile: error %d opening handle.  Path is '%s'\n",
                  static_cast<int>(error), Narrow(dataFilePath).c_str());
            return eAppleDoubleStatus_OpenFailed;
        }
    }

    BYTE header[kAppleDoubleHeaderSize];
    DWORD bytesRead = 0;
    if (!mFile->ReadAt(0, header, sizeof(header), &bytesRead)) {
        QVLOG(AppleDouble, Warn, "AppleDouble::InitializeFromDataFile: error %d reading file\n",
              static_cast<int>(GetLastError()));
        return eAppleDoubleStatus_HeaderUnreadable;
    }
    // A file shorter than the header can give a successful read with fewer bytes, so the count is
    // checked apart from the read's result.
    if (bytesRead < sizeof(header)) {
        QVLOG(AppleDouble, Warn, "AppleDouble::InitializeFromDataFile: only read %d bytes of the header\n",
              static_cast<int>(bytesRead));
        return eAppleDoubleStatus_HeaderUnreadable;
    }
    bytes::Reader headerReader(header, bytesRead);
    ParseAppleDoubleHeader(headerReader, &mHeader);  // the whole header was read

    // The entry count comes from this header and sizes the next read, so the header must be
    // accepted first. On a first call, a rejected header leaves the file open with an empty entry
    // list, and entry lookups then give 0.
    const AppleDoubleStatus verified = VerifyHeader();
    if (verified != eAppleDoubleStatus_OK) {
        return verified;
    }
    return ReadEntries();
}

AppleDoubleStatus AppleDouble::VerifyHeader() {
    // The filler has no effect on the status; a nonzero byte among the first four only leads to a
    // debug line.
    if (mHeader.mFiller[0] != 0 || mHeader.mFiller[1] != 0 || mHeader.mFiller[2] != 0 || mHeader.mFiller[3] != 0) {
        // One byte longer than the filler and zeroed, so the text is terminated even when every
        // filler byte is used.
        char homeFileSystem[sizeof(mHeader.mFiller) + 1] = {};
        for (std::size_t i = 0; i < sizeof(mHeader.mFiller) && mHeader.mFiller[i] != 0; ++i) {
            const BYTE c = mHeader.mFiller[i];
            // Bytes outside printable ASCII become dots to keep the log line readable: 0x41 stays
            // 'A', 0x07 becomes '.'.
            homeFileSystem[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        QVLOG(AppleDouble, Debug, "AppleDouble::VerifyHeader - home file system is '%s'.\n", homeFileSystem);
    }
    const AppleDoubleStatus status = CheckAppleDoubleHeader(mHeader);
    if (status == eAppleDoubleStatus_WrongMagic) {
        QVLOG(AppleDouble, Warn, "AppleDouble::VerifyHeader - wrong file type: %d\n", static_cast<int>(mHeader.mMagic));
    } else if (status == eAppleDoubleStatus_WrongVersion) {
        QVLOG(AppleDouble, Warn, "AppleDouble::VerifyHeader - wrong version: %d\n", static_cast<int>(mHeader.mVersion));
    }
    return status;
}

AppleDoubleStatus AppleDouble::ReadEntries() {
    // Cleared before any early return, so a failed read never leaves entries from an earlier one.
    mEntries.clear();
    const WORD numEntries = mHeader.mNumEntries;
    ASSERT_LOG(numEntries < 20);
    if (!mFile) {
        return eAppleDoubleStatus_EntriesUnreadable;
    }
    if (numEntries == 0) {
        return eAppleDoubleStatus_OK;
    }
    const DWORD size = static_cast<DWORD>(numEntries * kAppleDoubleEntryDescriptorSize);
    std::vector<BYTE> descriptors(size);
    DWORD bytesRead = 0;
    if (!mFile->ReadAt(kAppleDoubleHeaderSize, descriptors.data(), size, &bytesRead)) {
        QVLOG(AppleDouble, Warn, "AppleDouble::ReadEntries - error %d reading entries\n",
              static_cast<int>(GetLastError()));
        return eAppleDoubleStatus_EntriesUnreadable;
    }
    // The table is taken whole or not at all: parsing starts after this check, so a file cut short
    // within its descriptors leaves mEntries empty.
    if (bytesRead != size) {
        QVLOG(AppleDouble, Warn, "AppleDouble::ReadEntries - only read %d bytes - expected to read %d\n",
              static_cast<int>(bytesRead), static_cast<int>(size));
        return eAppleDoubleStatus_EntriesUnreadable;
    }
    bytes::Reader descriptorReader(descriptors.data(), bytesRead);
    ParseAppleDoubleEntries(descriptorReader, numEntries, &mEntries);  // all of them were read
    // Entries of other types are logged but stay in the list, where FindEntry can still find them
    // by ID.
    for (const AppleDoubleEntry& entry : mEntries) {
        if (entry.mEntryID != kAppleDoubleEntry_ResourceFork && entry.mEntryID != kAppleDoubleEntry_FinderInfo) {
            QVLOG(AppleDouble, Info, "AppleDouble::ReadEntries - found entry of type %d\n",
                  static_cast<int>(entry.mEntryID));
        }
    }
    return eAppleDoubleStatus_OK;
}

// With duplicate IDs the first in file order wins. The pointer leads into mEntries, so it is no
// longer valid once ReadEntries runs again.
const AppleDoubleEntry* AppleDouble::FindEntry(DWORD entryID) const {
    const auto found = std::find_if(mEntries.begin(), mEntries.end(),
                                    [entryID](const AppleDoubleEntry& entry) { return entry.mEntryID == entryID; });
    return found == mEntries.end() ? nullptr : &*found;
}

DWORD AppleDouble::GetEntry(DWORD entryID, void* buffer, DWORD bufferSize) {
    const AppleDoubleEntry* entry = FindEntry(entryID);
    if (entry == nullptr || entry->mLength == 0 || !mFile) {
        return 0;
    }
    if (bufferSize < entry->mLength) {
        QVLOG(AppleDouble, Debug,
              "AppleDouble::GetEntry - buffer (size %d) is too small (need %d bytes to read entire contents)\n",
              static_cast<int>(bufferSize), static_cast<int>(entry->mLength));
    }
    // A small buffer gets the start of the entry: with 100 bytes stored and room for 32, 32 are
    // read and 32 returned. The caller must compare with the entry's length to notice the cut.
    const DWORD toRead = std::min(entry->mLength, bufferSize);
    DWORD bytesRead = 0;
    if (!mFile->ReadAt(entry->mOffset, buffer, toRead, &bytesRead)) {
        QVLOG(AppleDouble, Warn, "AppleDouble::GetEntry - error %d reading file\n", static_cast<int>(GetLastError()));
        return 0;
    }
    // A short read is still returned with its real count, whereas CopyEntryToStream turns one that
    // ends early into 0.
    if (bytesRead != toRead) {
        QVLOG(AppleDouble, Warn, "AppleDouble::GetEntry: only read %d bytes - expected to read %d\n",
              static_cast<int>(bytesRead), static_cast<int>(toRead));
    }
    return bytesRead;
}

// A result of 0 can also follow pieces already written, so the caller must then treat the
// destination's contents as incomplete.
DWORD AppleDouble::CopyEntryToStream(DWORD entryID, CatalogFileSink& destination) {
    const AppleDoubleEntry* entry = FindEntry(entryID);
    if (entry == nullptr || entry->mLength == 0 || !mFile) {
        return 0;
    }
    UINT64 fileSize = 0;
    if (!mFile->GetSize(&fileSize)) {
        QVLOG(AppleDouble, Warn, "AppleDouble::CopyEntryToStream - error %d reading file size\n",
              static_cast<int>(GetLastError()));
        return 0;
    }
    // Checked against the real file size before the first write, so a bad descriptor leaves the
    // destination untouched.
    if (!AppleDoubleEntryFits(*entry, fileSize)) {
        QVLOG(AppleDouble, Warn,
              "AppleDouble::CopyEntryToStream - entry of type %d (offset %u, length %u) lies beyond the end of the "
              "file (%llu bytes)\n",
              static_cast<int>(entryID), entry->mOffset, entry->mLength, static_cast<unsigned long long>(fileSize));
        return 0;
    }

    BYTE piece[kCopyPieceSize];
    UINT64 offset = entry->mOffset;
    DWORD remaining = entry->mLength;
    // An entry of 20000 bytes goes in pieces of 8192, 8192 and 3616 when each read is filled.
    while (remaining > 0) {
        DWORD bytesRead = 0;
        if (!mFile->ReadAt(offset, piece, std::min(remaining, kCopyPieceSize), &bytesRead)) {
            QVLOG(AppleDouble, Warn, "AppleDouble::CopyEntryToStream - error %d reading file\n",
                  static_cast<int>(GetLastError()));
            return 0;
        }
        // A read may succeed with no bytes at the end of the file; without this exit, remaining
        // would stay the same and the loop would not end.
        if (bytesRead == 0) {
            QVLOG(AppleDouble, Warn, "AppleDouble::CopyEntryToStream - file ended with %u bytes left to copy\n",
                  remaining);
            return 0;
        }
        DWORD bytesWritten = 0;
        if (!destination.Write(piece, bytesRead, &bytesWritten)) {
            QVLOG(CatNodeEntry, Warn, "CatNodeEntry::CreateAndWriteStream - error %d writing to stream\n",
                  static_cast<int>(GetLastError()));
            return 0;
        }
        if (bytesWritten != bytesRead) {
            // A short write loses data: the copy is not complete.
            ASSERT_LOG(bytesWritten == bytesRead);
            return 0;
        }
        // Advances by what was read, not by what was asked, so a partly filled piece is simply
        // followed by another read from the right place.
        offset += bytesRead;
        remaining -= bytesRead;
    }
    // Reached only with nothing remaining, so the full length stands for a complete copy.
    return entry->mLength;
}

bool AppleDouble::DeleteFile() {
    if (!mFile) {
        QVLOG(AppleDouble, Warn, "AppleDouble::DeleteFile - error %d deleting file\n", static_cast<int>(ERROR_INVALID_HANDLE));
        return false;
    }
    // Marks through the handle already open rather than by path, so the file deleted is the one
    // whose entries were read. mFile is kept, and the removal waits for it to close.
    if (!mFile->MarkForDelete()) {
        QVLOG(AppleDouble, Warn, "AppleDouble::DeleteFile - error %d deleting file\n", static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}
