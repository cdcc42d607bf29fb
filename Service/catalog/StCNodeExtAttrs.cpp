// Extended attributes of scoped node access. Each attribute is one named
// stream of the item, named by the attribute with the characters the file
// system forbids in their stored form; "com.apple.FinderInfo" and
// "com.apple.ResourceFork" are the server's AFP info and resource fork
// streams. No client name ever reaches another of the server's own
// streams (AFP info, resource fork, comments, job data, the "TNWAFP_"
// and "INDEX_NAME" families) under any spelling the file layer's
// case-insensitive lookup would match, nor holds a NUL character.
#include "Service/catalog/StCNode.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/nt_streams.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_util.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "platform/nt_names.h"

#include <vector>

namespace {

// Lists, reads, writes and removes extended attributes, working on streams opened relative to the
// item's mFileHandle. The four StCNode methods first let ValidateCNode pass and return its error
// otherwise. Names travel two ways: a client's name goes through MapEANameToStreamName before a
// stream is opened, created or deleted, and a stream name found by EAList goes back through
// EANameCleanup before it is shown. The two mappings must stay in step, or a listed name could not
// be used to fetch its attribute. EAList and EAGet write to the reply only once they can no longer
// fail, so an error leaves the writer as it was.
constexpr DWORD kShareReadDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
const char16_t* const kFinderInfoEAName = u"com.apple.FinderInfo";
const char16_t* const kResourceForkEAName = u"com.apple.ResourceFork";
const char16_t* const kAfpInfoStream = u"AFP_AfpInfo";
const char16_t* const kResourceStream = u"AFP_Resource";

bool StartsWith(const WString& text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

// Whether a stream name (without the leading ':') is one of the server's
// own, compared as the file layer compares names.
bool IsReservedStreamName(const WString& streamName) {
    // Both sides are folded before comparing, so a spelling that differs only in case is still
    // caught.
    const std::u16string folded = ntnames::FoldUtf16(streamName);
    static const char16_t* const kExact[] = {u"AFP_AfpInfo", u"AFP_Resource", u"Comments", u"TNW_JobData"};
    for (const char16_t* reserved : kExact) {
        if (folded == ntnames::FoldUtf16(reserved)) {
            return true;
        }
    }
    static const char16_t* const kPrefixes[] = {u"TNWAFP_", u"INDEX_NAME"};
    for (const char16_t* reserved : kPrefixes) {
        const std::u16string prefix = ntnames::FoldUtf16(reserved);
        // A name shorter than the prefix is compared with the characters it has and does not
        // match. The name need only begin with the prefix, so "TNWAFP_x" is reserved as well as
        // "TNWAFP_" itself.
        if (folded.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

AFPResult MapError(DWORD error) {
    // The starting value is the answer whenever the mapping leaves its output untouched, so a
    // failure does not turn into success here.
    AFPResult result = afpMiscErr;
    MapWin32ErrorToAFPError(error, &result);
    return result;
}

}  // namespace

// Turns a client's attribute name into a stream name without the leading colon, which callers add.
// On false the output is not written and must not be used.
bool MapEANameToStreamName(const WString& name, WString* streamName) {
    if (name.empty() || name.find(u'\0') != WString::npos) {
        return false;
    }
    // The two Apple names are matched exactly and before the reserved test, which would refuse the
    // streams they lead to. They are the only way in: a client that asks for "AFP_AfpInfo" by that
    // name is refused below.
    if (name == kFinderInfoEAName) {
        *streamName = kAfpInfoStream;
        return true;
    }
    if (name == kResourceForkEAName) {
        *streamName = kResourceStream;
        return true;
    }
    WString encoded = name;
    EncodeNTFSIllegalCharsInString(encoded, 3);
    // Both the name as given and as stored are tested, so that neither a
    // spelling nor the substitution can reach a reserved stream.
    if (IsReservedStreamName(name) || IsReservedStreamName(encoded)) {
        return false;
    }
    *streamName = encoded;
    return true;
}

// The reverse of MapEANameToStreamName, for names as the file system lists them. On true, kind is
// 2 for the Finder info, 1 for the resource fork and 0 for other attributes; on false the stream
// is to be skipped and neither output used.
bool EANameCleanup(DWORD logVol, const WString& fullName, int* kind, std::string* utf8Name) {
    *kind = 0;
    // The unnamed stream is the file's own data, not an attribute.
    if (fullName == u"::$DATA") {
        return false;
    }
    // ":name:type" -> "name"
    WString name = fullName.size() > 0 && fullName[0] == u':' ? fullName.substr(1) : fullName;
    // With ":notes:$DATA" the leading colon is already gone, the next one is found at index 5 and
    // the name is cut to "notes". Another type is logged, but the name is still cut and used.
    const std::size_t colon = name.find(u':');
    if (colon != WString::npos) {
        if (name.substr(colon + 1) != u"$DATA") {
            QVLOG(StCNode, Warn, "(VOL%08lX) EASupport: StCNode::EANameCleanup: Encountered non $DATA suffix for EA name '%s'\n",
                  static_cast<unsigned long>(logVol), Utf16ToUtf8(fullName).c_str());
        }
        name.resize(colon);
    }
    // Reached by an unnamed stream of another type: "::other" becomes ":other" and is then cut at
    // index 0.
    if (name.empty()) {
        return false;
    }
    const std::u16string folded = ntnames::FoldUtf16(name);
    // The counts 7 and 10 are the lengths of the two prefixes and must change with them.
    if (folded.compare(0, 7, ntnames::FoldUtf16(u"TNWAFP_")) == 0 ||
        folded.compare(0, 10, ntnames::FoldUtf16(u"INDEX_NAME")) == 0) {
        return false;
    }
    // Tested before the Apple-prefix branch, since these names are replaced by the ones clients
    // know; EAGet then accepts the listed name and maps it back.
    if (name == kAfpInfoStream) {
        *kind = 2;
        name = kFinderInfoEAName;
    } else if (name == kResourceStream) {
        *kind = 1;
        name = kResourceForkEAName;
    } else if (folded == ntnames::FoldUtf16(u"Comments") || folded == ntnames::FoldUtf16(u"TNW_JobData")) {
        return false;  // the server's own: never shown as attributes
    } else if (StartsWith(name, u"com.apple")) {
        QVLOG(StCNode, Info, "(VOL%08lX) EASupport: StCNode::EANameCleanup(): Found EA stream name '%s'\n",
              static_cast<unsigned long>(logVol), Utf16ToUtf8(name).c_str());
    }
    // Decoding comes after the type suffix was cut: a colon restored from its stored form would
    // otherwise be taken for the separator.
    DecodeNTFSIllegalCharsInString(name, 2);
    utf8Name->clear();
    if (!ConvertUTF16toUTF8(name.data(), name.size(), *utf8Name)) {
        QVLOG(StCNode, Error,
              "(VOL%08lX) EASupport: StCNode::EANameCleanup() Failed to convert UTF16 name ('%s') to UTF8 name\n",
              static_cast<unsigned long>(logVol), Utf16ToUtf8(name).c_str());
        return false;
    }
    // The limit counts UTF-8 bytes, not characters, so a name in a script that takes three bytes a
    // character reaches it at a third of the length. A name of exactly the limit passes.
    if (utf8Name->size() > kMaxEANameBytes) {
        QVLOG(StCNode, Warn, "(VOL%08lX) EASupport: StCNode::EANameCleanup Stream name is longer than 128 wide chars: '%s'\n",
              static_cast<unsigned long>(logVol), utf8Name->c_str());
        return false;
    }
    return true;
}

// Sends the bitmap, the total length and then the names, each ended by a zero byte. A replySize of
// 0 asks for the length only: the names are counted but not collected.
AFPResult StCNode::EAList(bytes::Writer& out, DWORD replySize, WORD bitmap) {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        return valid;
    }
    // Too large a request is cut down to the maximum instead of being refused.
    if (replySize > kMaxEAListReply) {
        QVLOG(StCNode, Info,
              "(VOL%08lX) EASupport: StCNode::EAList(): caller-specified buffer length was ignored (%d bytes) because it "
              "exceeds our maximum buffer size of %d bytes.\n",
              static_cast<unsigned long>(LogVol()), static_cast<int>(replySize), static_cast<int>(kMaxEAListReply));
        replySize = kMaxEAListReply;
    }
    StreamInformationList streams(mFileHandle);
    if (streams.Status() != STATUS_SUCCESS) {
        return MapError(SetLastErrorFromNtStatus(streams.Status()));
    }
    std::vector<BYTE> names;
    DWORD total = 0;
    std::size_t space = replySize;
    WStringView streamName;
    UINT64 size = 0;
    while (streams.Next(&streamName, &size)) {
        int kind = 0;
        std::string name;
        if (!EANameCleanup(LogVol(), WString(streamName), &kind, &name)) {
            continue;
        }
        // An empty ordinary attribute is listed, but empty Finder info or an empty resource fork
        // is not. Above kMaxListedEASize only the resource fork still appears.
        const bool listed = (size == 0 && kind == 0) || (size >= 1 && size <= kMaxListedEASize) || (kind == 1 && size > 0);
        if (!listed) {
            continue;
        }
        total += static_cast<DWORD>(name.size() + 1);
        if (replySize != 0) {
            // One name that does not fit fails the whole call; no partial list is sent. With
            // replySize 6, "abc" takes 4 bytes and leaves 2, so "de", which needs 3, ends in
            // afpParmErr.
            if (space < name.size() + 1) {
                return afpParmErr;
            }
            names.insert(names.end(), name.begin(), name.end());
            names.push_back(0);
            space -= name.size() + 1;
        }
    }
    out.U16BE(bitmap);
    out.U32BE(total);
    out.Bytes(names.data(), names.size());
    return afpNoErr;
}

AFPResult StCNode::EAGet(const WString& name, bytes::Writer& out, DWORD replySize, WORD bitmap) {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        return valid;
    }
    WString streamName;
    if (!MapEANameToStreamName(name, &streamName)) {
        QVLOG(StCNode, Info, "(VOL%08lX) EASupport: StCNode::EAGet(): refused the reserved name '%s'\n",
              static_cast<unsigned long>(LogVol()), Utf16ToUtf8(name).c_str());
        return afpAccessDenied;
    }
    if (StartsWith(name, u"com.apple")) {
        QVLOG(StCNode, Info, "(VOL%08lX) EASupport: StCNode::EAGet(): Asking for EA stream name '%s'\n",
              static_cast<unsigned long>(LogVol()), Utf16ToUtf8(name).c_str());
    }
    // The share mode lets others read or delete the stream while it is open here, but not write to
    // it.
    HANDLE stream = NTOpenFileRelative(mFileHandle, u":" + streamName, FILE_GENERIC_READ, kShareReadDelete, false,
                                       false, false, false, false, __FILE__, __LINE__);
    if (stream == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return afpMiscErr;  // what clients expect for a missing attribute
        }
        const AFPResult result = MapError(error);
        QVLOG(StCNode, Info,
              "(VOL%08lX) EASupport: StCNode::EAGet(): failed to get EA stream data from '%s' (NT Error = %d, AFP Error "
              "= %d)\n",
              static_cast<unsigned long>(LogVol()), Utf16ToUtf8(streamName).c_str(), static_cast<int>(error),
              static_cast<int>(result));
        return result;
    }
    UINT64 size = 0;
    AFPResult result = afpNoErr;
    if (!NTGetFileSize(stream, &size, __FILE__, __LINE__)) {
        result = MapError(GetLastError());
    } else if (replySize == 0) {
        // A replySize of 0 asks for the length only, and the size limits below do not apply to it.
        out.U16BE(bitmap);
        out.U32BE(static_cast<DWORD>(size));
    } else if (replySize < 6 || size > replySize - 6 || size >= 0x100000000ULL ||
               (size > kMaxListedEASize && !GetServerAllowsLargeEABuffers())) {
        // Six bytes of the reply go to the bitmap and the length, so a replySize of 20 holds a
        // value of up to 14 bytes. The test for less than 6 must come first, because the unsigned
        // subtraction would wrap round to a huge limit.
        result = afpParmErr;
    } else {
        std::vector<BYTE> data(static_cast<std::size_t>(size));
        DWORD read = 0;
        // An empty value skips the read. A short read counts as failure, so the length sent always
        // matches the data.
        if (!data.empty() && (!ReadFile(stream, data.data(), static_cast<DWORD>(data.size()), &read) || read != size)) {
            result = afpObjectNotFound;
        } else {
            out.U16BE(bitmap);
            out.U32BE(static_cast<DWORD>(size));
            out.Bytes(data.data(), data.size());
        }
    }
    NTCloseHandle(&stream, __FILE__, __LINE__);
    return result;
}

AFPResult StCNode::EASet(const WString& name, const BYTE* data, std::size_t size) {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        return valid;
    }
    // Needed ahead of the mapping, which would accept this name and lead to the server's AFP info
    // stream. The resource fork has no such bar and can be written here.
    if (name == kFinderInfoEAName) {
        return afpAccessDenied;
    }
    WString streamName;
    if (!MapEANameToStreamName(name, &streamName)) {
        QVLOG(StCNode, Info, "(VOL%08lX) EASupport: StCNode::EASet(): refused the reserved name '%s'\n",
              static_cast<unsigned long>(LogVol()), Utf16ToUtf8(name).c_str());
        return afpAccessDenied;
    }
    const auto vol = static_cast<unsigned long>(LogVol());
    // Writing a stream can change the item's own times, so they are taken before the stream is
    // created and put back at the end. If they cannot be read, the attribute is still set and
    // nothing is restored.
    UINT64 times[4] = {};
    const bool timesKnown =
        NTNativeAPI::GetFileTimes(mFileHandle, &times[0], &times[1], &times[2], &times[3], __FILE__, __LINE__);
    if (!timesKnown) {
        QVLOG(StCNode, Warn, "(VOL%08lX) EASupport: StCNode::EASet() failed to get file times (%ld)\n", vol,
              static_cast<long>(GetLastError()));
    }
    // CREATE_ALWAYS empties an existing stream, so a shorter new value leaves no tail of the old
    // one. A size of 0 skips the write and leaves an empty attribute.
    HANDLE stream = NTCreateFileRelative(mFileHandle, u":" + streamName, FILE_GENERIC_WRITE, kShareReadDelete,
                                         CREATE_ALWAYS, false, false, false, false, false, false, __FILE__, __LINE__);
    AFPResult result = afpNoErr;
    if (stream == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        result = MapError(error);
        QVLOG(StCNode, Info,
              "(VOL%08lX) EASupport: StCNode::EASet(): failed to create EA stream '%s' (NT Error = %d, AFP Error = %d)\n",
              vol, Utf16ToUtf8(streamName).c_str(), static_cast<int>(error), static_cast<int>(result));
    } else {
        DWORD written = 0;
        if (size != 0 && (!WriteFile(stream, data, static_cast<DWORD>(size), &written) || written != size)) {
            const DWORD error = GetLastError();
            result = MapError(error);
            QVLOG(StCNode, Error,
                  "(VOL%08lX) EASupport: StCNode::EASet() failed to write %ld bytes of EA data for '%s' (NT Error = %d, "
                  "AFP Error = %d)\n",
                  vol, static_cast<long>(size), Utf16ToUtf8(streamName).c_str(), static_cast<int>(error),
                  static_cast<int>(result));
        }
        NTCloseHandle(&stream, __FILE__, __LINE__);
    }
    // Runs after the stream is closed, so nothing done through that handle follows the restore,
    // and also when the create or write failed. A failure here is only logged and does not change
    // the result.
    if (timesKnown && !NTSetFileTimes(mFileHandle, &times[0], &times[1], &times[2], &times[3], __FILE__, __LINE__)) {
        QVLOG(StCNode, Info, "(VOL%08lX) EASupport: StCNode::EASet() failed to set file times (%ld)\n", vol,
              static_cast<long>(GetLastError()));
    }
    return result;
}

AFPResult StCNode::EARemove(const WString& name) {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        return valid;
    }
    // Finder info cannot be removed, and the error differs from the afpAccessDenied that EASet
    // gives for the same name.
    if (name == kFinderInfoEAName) {
        return afpParmErr;
    }
    WString streamName;
    if (!MapEANameToStreamName(name, &streamName)) {
        QVLOG(StCNode, Info, "(VOL%08lX) EASupport: StCNode::EARemove(): refused the reserved name '%s'\n",
              static_cast<unsigned long>(LogVol()), Utf16ToUtf8(name).c_str());
        return afpAccessDenied;
    }
    // Only the named stream is deleted, not the item. A missing attribute gets no special case as
    // in EAGet: its error goes through MapError like the others.
    if (!NTDeleteFileRelative(mFileHandle, u":" + streamName, __FILE__, __LINE__)) {
        const DWORD error = GetLastError();
        const AFPResult result = MapError(error);
        QVLOG(StCNode, Info,
              "(VOL%08lX) EASupport: StCNode::EARemove() failed to remove EA stream '%s' (NT Error = %d, AFP Error = "
              "%d)\n",
              static_cast<unsigned long>(LogVol()), Utf16ToUtf8(streamName).c_str(), static_cast<int>(error),
              static_cast<int>(result));
        return result;
    }
    return afpNoErr;
}
