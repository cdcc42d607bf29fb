// Spool files: where received print jobs are kept until they have been
// printed.
//
// The spool root is the TemporaryFilesPath setting when it names a folder
// that exists or can be made, else <root>/var/spool/quorvant/ (made 0700:
// the service's own, kept across restarts so that spooled jobs survive).
// Each queue spools into a subfolder of the root named after the queue by
// GetPrintQueueSpoolFolderName, which makes one path component of any
// queue name; a queue whose folder cannot be had spools into the root.
//
// Spool files are "LPR<thread><tick><count>.PS", created exclusively with
// mode 0600 (never through a link), so that two jobs can never share one.
// Warnings go to the category TempFile.
#pragma once

#include "platform/async_file.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <memory>
#include <string>

// The capacity CreateLPRSpoolFile asks of a spool folder path, in
// characters.
constexpr std::size_t kSpoolFolderCapacity = 488;

// One open spool file and where it lies.
class SpoolFile {
public:
    SpoolFile(std::unique_ptr<AsyncFile> file, std::string path) : mFile(std::move(file)), mPath(std::move(path)) {}
    AsyncFile& File() { return *mFile; }
    const std::string& Path() const { return mPath; }
    // The file was moved (a renamed queue's spool folder).
    void SetPath(std::string path) { mPath = std::move(path); }

private:
    std::unique_ptr<AsyncFile> mFile;
    std::string mPath;
};

// The queue's spool folder name: the queue name in UTF-8 as one path
// component. "/", "\" and the characters a file name may not hold take
// their private-use forms, NUL becomes U+F000, and a name of only periods
// ("." or "..") has its last period in its private form. Empty for an
// empty name.
std::string GetPrintQueueSpoolFolderName(const WString& queueName);

// The spool folder (with a final '/'): the root, or with `queueName` the
// queue's subfolder when it fits `capacity` characters and exists or can
// be made. False only when no root could be had.
bool GetPrintTempFolder(std::string* path, std::size_t capacity, const WString* queueName);

// A new spool file in the queue's folder (the root without a name), open
// for reading and writing with `access` added; null when no folder could
// be had or the file could not be made (the Windows error is left in the
// last-error slot).
std::unique_ptr<SpoolFile> CreateLPRSpoolFile(DWORD access, const WString* queueName);

// Closes the file, deleting it first when asked; `file` becomes null.
void CloseTempFile(std::unique_ptr<SpoolFile>& file, bool deleteFile);
