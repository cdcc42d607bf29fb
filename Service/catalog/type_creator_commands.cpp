// Administration pipe handlers of the extension to type/creator map.
#include "Service/catalog/type_creator_commands.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/type_creator_map.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

// Serves the administration commands on the type/creator map over a client's pipe. A handler that
// takes a request reads all of it first, in wire order, and only then calls the process's map; it
// either writes the codes back or hands the map's status to its caller through `result`. Fields
// the map has no use for are read all the same, because the bytes that follow them would otherwise
// be misread. The two list handlers read nothing, gather their list before the first write, and
// share the end mark.
constexpr DWORD kEndOfList = 0xFFFFFFFF;
constexpr std::size_t kMaxListedCommentBytes = 255;

// Returns false so that a handler can log and leave in one statement. The error code is fetched
// here, so call it straight after the failed read, before anything else can replace the last
// error.
bool ReadFailed(const char* handler) {
    QVLOG(MacFile, Warn, "%s(): failed to read the request (%u)\n", handler, GetLastError());
    return false;
}

// The value is worked out before the call, so a change to the map is made even when the caller
// passes no `result`.
void SetResult(DWORD* result, DWORD value) {
    if (result != nullptr) {
        *result = value;
    }
}

// The type comes first on the wire. The second read is skipped when the first fails, so `creator`
// may then be unset while `type` is not.
bool ReadCodes(AdminPipe& pipe, DWORD* type, DWORD* creator) {
    return ReadBEUInt32FromHandle(pipe, type) && ReadBEUInt32FromHandle(pipe, creator);
}

// The u8 count limits a comment to 255 bytes. NUL bytes inside it are kept here;
// BuildTypeCreatorValue cuts at the first one.
bool ReadComment(AdminPipe& pipe, std::string* comment) {
    BYTE count = 0;
    if (!ReadUInt8FromHandle(pipe, &count)) {
        return false;
    }
    // The string needs its full size first, since the read writes straight into its buffer.
    comment->assign(count, '\0');
    return ReadBytesFromHandle(pipe, comment->data(), count);
}

// The extension's bytes up to a NUL (as a fixed buffer would keep them);
// `tooLong` when the request carried more than the longest extension.
bool ReadExtension(AdminPipe& pipe, std::string* extension, bool* tooLong) {
    WORD count = 0;
    if (!ReadBEUInt16FromHandle(pipe, &count)) {
        return false;
    }
    // All `count` bytes are taken off the pipe, up to 65535 and even when that is too many, so
    // that the fields after the extension are still found in their place.
    extension->assign(count, '\0');
    if (!ReadBytesFromHandle(pipe, extension->data(), count)) {
        return false;
    }
    // For example, the five bytes t, x, t, NUL, z leave "txt". The length test below uses the
    // count sent, not what is left here: 300 bytes with a NUL at index 3 are still too long.
    extension->resize(extension->find('\0') == std::string::npos ? extension->size() : extension->find('\0'));
    *tooLong = count > kMaxAdminExtensionBytes;
    if (*tooLong) {
        QVLOG(MacFile, Warn, "extension of %u bytes refused (at most %u)\n", static_cast<unsigned>(count),
              kMaxAdminExtensionBytes);
    }
    // An overlong extension is still a readable request, so this is true and the handler must look
    // at `tooLong` itself.
    return true;
}

// A comment as the list carries it: at most 255 bytes, never ending inside
// a character.
std::string_view ListedComment(const std::string& comment) {
    // The result is a view into `comment`, which must outlive it.
    if (comment.size() <= kMaxListedCommentBytes) {
        return comment;
    }
    std::size_t end = kMaxListedCommentBytes;
    // comment[end] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx),
    // its character began earlier, so the cut moves back to that character's lead byte. A two-byte
    // character at indexes 254 and 255 moves `end` from 255 to 254, and 254 bytes are listed.
    while (end > 0 && (static_cast<BYTE>(comment[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string_view(comment).substr(0, end);
}

// The leading 0 stands where the end mark would, which is how a reader tells another entry from
// the end. ListedComment keeps the size within the u8 count.
bool WriteEntry(AdminPipe& pipe, const TypeCreatorEntry& entry) {
    const std::string_view comment = ListedComment(entry.mComment);
    return WriteBEUInt32ToHandle(pipe, 0) && WriteBEUInt32ToHandle(pipe, static_cast<DWORD>(entry.mNumber)) &&
           WriteBEUInt32ToHandle(pipe, entry.mType) && WriteBEUInt32ToHandle(pipe, entry.mCreator) &&
           WriteUInt8ToHandle(pipe, static_cast<BYTE>(comment.size())) &&
           WriteBytesToHandle(pipe, comment.data(), static_cast<DWORD>(comment.size()));
}

bool EndList(AdminPipe& pipe, const char* handler) {
    if (WriteBEUInt32ToHandle(pipe, kEndOfList)) {
        return true;
    }
    QVLOG(MacFile, Warn, "%s(): failed to write the end of the list (%u)\n", handler, GetLastError());
    return false;
}

}  // namespace

bool DoEnumTypeCreators(AdminPipe& pipe) {
    std::vector<TypeCreatorEntry> entries;
    // The answer is not looked at: when the key is unavailable the list stays empty and the client
    // gets just the end mark.
    GetTypeCreatorMap().EnumTypeCreators(&entries);
    for (const TypeCreatorEntry& entry : entries) {
        if (!WriteEntry(pipe, entry)) {
            QVLOG(MacFile, Warn, "DoEnumTypeCreators(): failed to write entry %d (%u)\n", entry.mNumber,
                  GetLastError());
            break;
        }
    }
    return EndList(pipe, "DoEnumTypeCreators");
}

bool DoEnumExtensions(AdminPipe& pipe) {
    std::vector<std::string> extensions;
    GetTypeCreatorMap().EnumExtensions(&extensions);
    for (const std::string& extension : extensions) {
        if (!WriteBEUInt32ToHandle(pipe, 0) || !WriteBEUInt16ToHandle(pipe, static_cast<WORD>(extension.size())) ||
            !WriteBytesToHandle(pipe, extension.data(), static_cast<DWORD>(extension.size()))) {
            QVLOG(MacFile, Warn, "DoEnumExtensions(): failed to write '%s' (%u)\n", extension.c_str(),
                  GetLastError());
            break;
        }
    }
    return EndList(pipe, "DoEnumExtensions");
}

bool DoAddTypeCreator(AdminPipe& pipe, DWORD* result) {
    DWORD type = 0;
    DWORD creator = 0;
    std::string comment;
    if (!ReadCodes(pipe, &type, &creator) || !ReadComment(pipe, &comment)) {
        return ReadFailed("DoAddTypeCreator");
    }
    // The map picks the entry number; it is not passed on to the client.
    SetResult(result, GetTypeCreatorMap().AddTypeCreator(type, creator, comment));
    return true;
}

bool DoEditTypeCreator(AdminPipe& pipe, DWORD* result) {
    DWORD type = 0;
    DWORD creator = 0;
    std::string comment;
    LONG number = 0;
    // The number follows the comment and is signed here, so a sent 0x80000000 becomes negative and
    // the map answers that no such entry exists.
    if (!ReadCodes(pipe, &type, &creator) || !ReadComment(pipe, &comment) || !ReadBEInt32FromHandle(pipe, &number)) {
        return ReadFailed("DoEditTypeCreator");
    }
    SetResult(result, GetTypeCreatorMap().EditTypeCreator(number, type, creator, comment));
    return true;
}

bool DoDeleteTypeCreator(AdminPipe& pipe, DWORD* result) {
    DWORD type = 0;
    DWORD creator = 0;
    LONG number = 0;
    // The codes are read only to get to the number behind them.
    if (!ReadCodes(pipe, &type, &creator) || !ReadBEInt32FromHandle(pipe, &number)) {
        return ReadFailed("DoDeleteTypeCreator");
    }
    SetResult(result, GetTypeCreatorMap().DeleteTypeCreator(number));
    return true;
}

bool DoGetTypeCreatorForExtension(AdminPipe& pipe) {
    std::string extension;
    bool tooLong = false;
    if (!ReadExtension(pipe, &extension, &tooLong)) {
        return ReadFailed("DoGetTypeCreatorForExtension");
    }
    const TypeCreatorMap& map = GetTypeCreatorMap();
    // The defaults are the reply for an overlong extension, which never reaches the map. Otherwise
    // the map sets both codes itself, mapped or not, so its return value is not needed.
    DWORD type = map.GetDefaultFileType();
    DWORD creator = map.GetDefaultFileCreator();
    if (!tooLong) {
        map.GetTypeCreatorForExtension(extension, &type, &creator);
    }
    if (!WriteBEUInt32ToHandle(pipe, type) || !WriteBEUInt32ToHandle(pipe, creator)) {
        QVLOG(MacFile, Warn, "DoGetTypeCreatorForExtension(): failed to write the reply (%u)\n", GetLastError());
    }
    return true;
}

bool DoSetExtensionMapping(AdminPipe& pipe, DWORD* result) {
    std::string extension;
    bool tooLong = false;
    DWORD type = 0;
    DWORD creator = 0;
    LONG number = 0;
    if (!ReadExtension(pipe, &extension, &tooLong) || !ReadCodes(pipe, &type, &creator) ||
        !ReadBEInt32FromHandle(pipe, &number)) {
        return ReadFailed("DoSetExtensionMapping");
    }
    // An overlong extension is refused before the map is called, so nothing changes.
    SetResult(result, tooLong ? ERROR_INVALID_PARAMETER : GetTypeCreatorMap().SetExtensionMapping(extension, number));
    return true;
}

bool DoDeleteExtensionMapping(AdminPipe& pipe, DWORD* result) {
    std::string extension;
    bool tooLong = false;
    if (!ReadExtension(pipe, &extension, &tooLong)) {
        return ReadFailed("DoDeleteExtensionMapping");
    }
    SetResult(result, tooLong ? ERROR_INVALID_PARAMETER : GetTypeCreatorMap().DeleteExtensionMapping(extension));
    return true;
}
