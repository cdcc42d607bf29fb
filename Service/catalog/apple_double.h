// AppleDouble: the reader of a file's "._" companion, which Mac clients
// leave beside a file on servers (or through protocols) without native Mac
// metadata. The catalog migrates its resource fork and Finder information
// into the file's own streams and may then delete the companion.
//
// One reader belongs to one thread: initialised once, asked for entries,
// optionally told to delete the companion, destroyed (which closes the
// companion and so completes a delete). Every failure is a result code or
// a zero length with a WARN line in the AppleDouble category; a missing
// companion is the normal case and logs at DEBUG only. Nothing throws
// (except std::bad_alloc).
#pragma once

#include "Service/catalog/apple_double_format.h"
#include "Service/catalog/catalog_file_access.h"

#include <memory>
#include <vector>

// The companion's path: the data file's folder, then "._", then its name.
// False when the path has no separator ('\' or '/').
bool GetAppleDoublePath(const WString& dataFilePath, WString& companionPath);

class AppleDouble {
public:
    explicit AppleDouble(CatalogFileSystem& files = Installed<CatalogFileSystem>::Get());
    ~AppleDouble();
    AppleDouble(const AppleDouble&) = delete;
    AppleDouble& operator=(const AppleDouble&) = delete;

    // Opens the companion of the data file and reads its header and entry
    // descriptors. With `openForDelete` the companion is opened with DELETE
    // access when that is allowed, so that DeleteFile can remove it.
    AppleDoubleStatus InitializeFromDataFile(const WString& dataFilePath, bool openForDelete);

    // Opens the companion of the data file for reading (and DELETE when
    // asked and allowed, falling back to reading only when DELETE is
    // denied). nullptr with the last error on failure.
    std::unique_ptr<CatalogFile> OpenFileHandleFromPath(const WString& dataFilePath, bool openForDelete);

    // The header read: OK, WrongMagic or WrongVersion.
    AppleDoubleStatus VerifyHeader();
    // Reads the descriptors: OK or EntriesUnreadable.
    AppleDoubleStatus ReadEntries();

    // Reads the first entry with `entryID` into `buffer`, at most
    // `bufferSize` bytes: the number of bytes read (0 when the entry is
    // missing, empty or unreadable; fewer than asked when the file ends
    // early, with a WARN line).
    DWORD GetEntry(DWORD entryID, void* buffer, DWORD bufferSize);

    // Copies the first entry with `entryID` to `destination` in pieces of
    // at most 8192 bytes: its length when all of it was copied, otherwise
    // 0. An entry that does not lie within the companion is refused before
    // anything is written; a failed or short read or write ends the copy.
    DWORD CopyEntryToStream(DWORD entryID, CatalogFileSink& destination);

    // Marks the open companion for deletion (it goes when the reader is
    // destroyed). False with a WARN line when it was not opened with DELETE
    // access or is not open.
    bool DeleteFile();

    const AppleDoubleHeader& GetHeader() const { return mHeader; }
    const std::vector<AppleDoubleEntry>& GetEntries() const { return mEntries; }

private:
    const AppleDoubleEntry* FindEntry(DWORD entryID) const;

    CatalogFileSystem& mFiles;
    std::unique_ptr<CatalogFile> mFile;  // the companion; none until opened
    AppleDoubleHeader mHeader;
    std::vector<AppleDoubleEntry> mEntries;
};
