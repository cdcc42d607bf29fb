// The "Send to Specified Directory" method: each job becomes a file in a
// local folder, named after the job's title.
#include "Service/print/vessik_output.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/runtime/xml_parse.h"
#include "platform/async_file.h"

#include <vector>

namespace {

// Also sets how often progress is reported: CopySpoolFile asks the callback once before each read
// of this size.
constexpr DWORD kCopyChunkBytes = 65536;
// Counting the unnumbered name, CreateDestination makes at most 1000 attempts.
constexpr unsigned long kMaxNameNumber = 999;
// Measured in UTF-8 bytes, not UTF-16 units, because the folder is given names in UTF-8.
constexpr std::size_t kMaxNameBytes = 255;
constexpr char16_t kPrivateSlash = 0xF022;
constexpr char16_t kPrivateNul = 0xF000;

// Folders on other machines come with network-folder support; until then
// a UNC path is a folder this server cannot open.
bool IsNetworkPath(const WString& path) {
    return path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
}

// The title as one name component: never a path, never "." or "..".
WString ComponentOfTitle(const WString& title) {
    if (title.empty() || title == u"." || title == u"..") {
        return u"Print Job";
    }
    WString name = title;
    for (char16_t& c : name) {
        // A NUL is an ordinary character inside a WString but would end the name early wherever it
        // is read as a C string, so it is replaced before the name is encoded.
        if (c == u'\0') {
            c = kPrivateNul;
        }
    }
    EncodeNTFSIllegalCharsInString(name, kNTFSChars_TrailingSpaceOrPeriod);
    for (char16_t& c : name) {
        if (c == u'/') {
            c = kPrivateSlash;  // whatever the name tables say, never a separator
        }
    }
    return name;
}

// Shortens the base so that base + " 999" + extension fits one component.
void FitBase(WString* base, const WString& extension) {
    // The 4 covers the space and three digits of " 999". With ".pdf" the reserve is 8, so the base
    // may take 247 bytes. The reserve applies even when no number is needed, which lets every
    // attempt in CreateDestination share one base.
    const std::size_t reserve = Utf16ToUtf8(extension).size() + 4;
    while (!base->empty() && Utf16ToUtf8(*base).size() + reserve > kMaxNameBytes) {
        base->pop_back();
        // The character just removed may have been the low half of a pair. For U+1F600 (D83D DE00)
        // the first pop takes DE00, and this test then sees D83D and removes it too.
        if (!base->empty() && base->back() >= 0xD800 && base->back() <= 0xDBFF) {
            base->pop_back();  // never half a surrogate pair
        }
    }
}

// Tries "Report.pdf", then "Report 1.pdf", up to "Report 999.pdf". A collision is learned from the
// creation attempt itself, not from an earlier existence check. When every name is taken the
// result is null and *error still holds the last "exists" code. *created holds the last name
// tried, which is the file's real name on success.
std::unique_ptr<AsyncFile> CreateDestination(OpenFolder& folder, const WString& base, const WString& extension,
                                             std::string* created, DWORD* error) {
    for (unsigned long n = 0; n <= kMaxNameNumber; ++n) {
        const WString name = n == 0 ? base + extension : base + FormatW(u" %lu", n) + extension;
        *created = Utf16ToUtf8(name);
        std::unique_ptr<AsyncFile> file = folder.CreateNewFile(*created, error);
        // Only a name collision is worth another number; success or a different error ends the
        // search at once.
        if (file || (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS)) {
            return file;
        }
    }
    return nullptr;
}

// Copies the spool file; ERROR_OPERATION_ABORTED when the callback stopped it.
DWORD CopySpoolFile(SpoolFile& spool, AsyncFile& destination, OutputProgressCallback callback, void* argument) {
    // Used only for the percentage. If the size cannot be read it stays 0 and progress shows 100;
    // the end of the copy is decided by the reads below.
    UINT64 size = 0;
    (void)spool.File().GetSize(&size);
    std::vector<char> buffer(kCopyChunkBytes);
    UINT64 offset = 0;
    for (;;) {
        // The callback runs before each read, including the one that finds the end. A 200000-byte
        // file reports 0, 32, 65, 98 and 100, and a refusal at 100 still aborts the copy.
        if (callback != nullptr && !callback(argument, static_cast<BYTE>(size == 0 ? 100 : offset * 100 / size))) {
            return ERROR_OPERATION_ABORTED;
        }
        DWORD got = 0;
        DWORD error = spool.File().ReadAtOffset(offset, buffer.data(), kCopyChunkBytes, &got);
        // The end of the file may show up as an error code or as a successful read of no bytes;
        // both mean the copy is complete.
        if (error == ERROR_HANDLE_EOF || (error == ERROR_SUCCESS && got == 0)) {
            return ERROR_SUCCESS;
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        DWORD written = 0;
        error = destination.WriteAtFilePointer(buffer.data(), got, &written);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        offset += got;
    }
}

}  // namespace

bool copy_to_hotfolder::Configure(const WString& configuration) {
    // Parsed into a local first, so a configuration without a path leaves the earlier mPath
    // untouched.
    WString path;
    if (!XML_GetStringValueW(configuration, WString(u"path"), path)) {
        return false;
    }
    mPath = path;
    return true;
}

LONG copy_to_hotfolder::Process(vessik_job& job, OutputProgressCallback callback, void* argument, WString* message) {
    WString title;
    job.GetTitle(&title);
    // Preset for the network-path case, which never reaches Open and so reports this code in the
    // message below.
    DWORD error = ERROR_BAD_NETPATH;
    std::unique_ptr<OpenFolder> folder;
    if (!IsNetworkPath(mPath) && !mPath.empty()) {
        folder = OpenFolder::Open(Utf16ToUtf8(mPath), &error);
    } else if (mPath.empty()) {
        error = ERROR_PATH_NOT_FOUND;
    }
    if (!folder) {
        *message = u"An error occurred while opening the destination directory: " + OutputErrorText(error);
        return eOutputResult_Failed;
    }
    const WString name = ComponentOfTitle(title);
    // Splits at the last dot, so "Annual.Report.pdf" becomes "Annual.Report" and ".pdf", and
    // numbers go before the extension. A title without a dot is all base; one such as ".profile"
    // has an empty base.
    const std::size_t dot = name.rfind(u'.');
    WString base = dot == WString::npos ? name : name.substr(0, dot);
    const WString extension = dot == WString::npos ? WString() : name.substr(dot);
    FitBase(&base, extension);
    std::string created;
    std::unique_ptr<AsyncFile> destination = CreateDestination(*folder, base, extension, &created, &error);
    if (!destination) {
        *message = u"An error occurred while creating the destination file: " + OutputErrorText(error);
        return eOutputResult_Failed;
    }
    // A job without a spool file is treated as a failed copy, so the empty destination just
    // created is removed below.
    error = job.GetSpoolFile() != nullptr ? CopySpoolFile(*job.GetSpoolFile(), *destination, callback, argument)
                                          : ERROR_FILE_NOT_FOUND;
    // Closes the destination before the outcome is handled, so the deletion below does not meet
    // this method's own open file.
    destination.reset();
    if (error == ERROR_SUCCESS) {
        *message = u"Copied file to '" + mPath + u"'.";
        QVLOG(VessikQueue, Info, "copied job %lu to '%s' in '%s'\n", static_cast<unsigned long>(job.GetJobID()),
              created.c_str(), Utf16ToUtf8(mPath).c_str());
        return eOutputResult_Done;
    }
    // Reached on both cancel and failure, so that no partial copy remains in the folder under the
    // job's name.
    folder->DeleteFile(created);
    if (error == ERROR_OPERATION_ABORTED) {
        return eOutputResult_Cancelled;
    }
    *message = u"An error occurred while copying the file to the destination directory: " + OutputErrorText(error);
    return eOutputResult_Failed;
}
