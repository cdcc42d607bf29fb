// The registry's text form for administrators: ".reg" export and import.
//
// The format is that of "Windows Registry Editor Version 5.00": a header
// line, then per key a "[HKEY_LOCAL_MACHINE\path]" line followed by its
// values, one per line: "name"="text" for a proper REG_SZ, "name"=dword:
// for a 4-byte REG_DWORD, "name"=hex: for REG_BINARY and "name"=hex(t):
// for every other type, "@" for the default value. Everything that is not
// exactly representable as text (a REG_SZ without its NUL, with an inner
// NUL or a line break, a DWORD that is not 4 bytes) is written as hex, so
// that an import gives back the same bytes. In quoted names and texts a
// backslash escapes a backslash or a quote; \n and \r stand for line
// breaks in names.
//
// An import is parsed whole before anything is changed and then applied in
// one transaction.
#include "platform/registry.h"

#include "platform/registry_store.h"
#include "platform/win_errors.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

// Exports begin with this line. ParseImport compares a trimmed line with it and with kOldHeader
// exactly, case included.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";
constexpr const char* kOldHeader = "REGEDIT4";
constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";
// Affects exports only: ParseHexBytes works on the joined line, so an import takes hex lines of
// other lengths too.
constexpr std::size_t kHexBytesPerLine = 25;

// The counterpart of ParseQuoted. A line break in a value name must become \n or \r because
// ParseImport works line by line and would otherwise see the name cut in two. The name a"b\c comes
// out as "a\"b\\c".
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// The text of a REG_SZ when its bytes are exactly UTF-16 text followed by
// one NUL, without inner NULs or line breaks, and survive UTF-8.
bool PlainStringOf(const std::vector<BYTE>& data, std::string* text) {
    // The shortest text is the NUL alone, two bytes, which is the empty string and is exported as
    // "". An odd number of bytes cannot be whole UTF-16 units.
    if (data.size() < 2 || data.size() % 2 != 0) {
        return false;
    }
    WString wide(data.size() / 2, u'\0');
    std::memcpy(wide.data(), data.data(), data.size());
    if (wide.back() != 0) {
        return false;
    }
    wide.pop_back();
    // The final NUL is already gone, so a zero found here is an inner one.
    for (char16_t c : wide) {
        if (c == 0 || c == u'\n' || c == u'\r') {
            return false;
        }
    }
    *text = Utf16ToUtf8(wide);
    // A text that the way through UTF-8 changes is refused and goes out as hex instead. `text` is
    // already written by then, so it counts only when the result is true.
    return Utf8ToUtf16(*text) == wide;
}

// Empty data gives the prefix alone, which ParseHexBytes reads back as zero bytes.
std::string HexData(const std::string& prefix, const std::vector<BYTE>& data) {
    std::string out = prefix;
    for (std::size_t i = 0; i < data.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
        if (i + 1 < data.size()) {
            out += ',';
            // The comma comes before the break and the backslash ends the line, which is what
            // ParseImport needs to join the lines; it trims the indent away. 50 bytes get one
            // break, after byte 25: the last byte has neither a comma nor a break after it.
            if ((i + 1) % kHexBytesPerLine == 0) {
                out += "\\\n  ";
            }
        }
    }
    return out;
}

// Each short form is taken only when ParseValueData rebuilds the same type and bytes from it;
// other values fall through to the hex form with their type. A REG_DWORD holding just the bytes 01
// 00 thus becomes hex(4):01,00.
std::string ValueLine(const RegValueRecord& value) {
    std::string line = value.mName.empty() ? "@" : Quote(value.mName);
    line += '=';
    std::string text;
    if (value.mType == REG_SZ && PlainStringOf(value.mData, &text)) {
        return line + Quote(text);
    }
    if (value.mType == REG_DWORD && value.mData.size() == 4) {
        DWORD number = 0;
        // Copied in the host's byte order, as ParseValueData copies it back. On a little-endian
        // host the bytes 10 00 00 00 read dword:00000010.
        std::memcpy(&number, value.mData.data(), 4);
        char digits[16];
        std::snprintf(digits, sizeof digits, "dword:%08x", number);
        return line + digits;
    }
    if (value.mType == REG_BINARY) {
        return line + HexData("hex:", value.mData);
    }
    char prefix[24];
    // The type is written in hexadecimal, as ParseHexNumber reads it: type 11 gives hex(b):. Eight
    // digits at most, with the other characters and the NUL, take 15 of the 24 bytes.
    std::snprintf(prefix, sizeof prefix, "hex(%x):", value.mType);
    return line + HexData(prefix, value.mData);
}

bool HasLineBreak(const std::string& name) { return name.find_first_of("\r\n") != std::string::npos; }

// Writes a key's values before its children, depth first. The key's own name comes in through
// `path`, so the caller must have checked it for line breaks; node.mName is not looked at. After a
// failure `out` holds part of the text and must be dropped.
LONG WriteKey(const std::string& path, const RegTreeNode& node, std::string* out) {
    *out += "[" + path + "]\n";
    for (const RegValueRecord& value : node.mValues) {
        *out += ValueLine(value) + "\n";
    }
    *out += "\n";
    for (const RegTreeNode& child : node.mChildren) {
        if (HasLineBreak(child.mName)) {
            return ERROR_INVALID_DATA;  // a key line cannot hold it
        }
        const LONG status = WriteKey(path + "\\" + child.mName, child, out);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

// ---- import ----

enum ImportOpKind { eImportOp_CreateKey, eImportOp_DeleteKey, eImportOp_SetValue, eImportOp_DeleteValue };

// One step of an import. mPath holds the names below the root and is empty for the root itself; an
// empty mName is the default value. mName, mType and mData mean nothing for the key operations.
// ParseImport fills the fields by position, so their order matters.
struct ImportOp {
    ImportOpKind mKind;
    std::vector<std::string> mPath;
    std::string mName;
    DWORD mType = 0;
    std::vector<BYTE> mData;
};

// The text as UTF-8 lines without their line ends.
std::vector<std::string> SplitLines(const std::string& raw) {
    std::string text;
    // The bytes FF FE mark UTF-16 with the low byte first; the units are copied as they stand,
    // which suits a little-endian host. The division drops an odd last byte.
    if (raw.size() >= 2 && static_cast<BYTE>(raw[0]) == 0xFF && static_cast<BYTE>(raw[1]) == 0xFE) {
        WString wide((raw.size() - 2) / 2, u'\0');
        std::memcpy(wide.data(), raw.data() + 2, wide.size() * 2);
        text = Utf16ToUtf8(wide);
    } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = raw.substr(3);
    } else {
        text = raw;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // With <= a text that ends in a line break yields one more, empty line, and an empty text
    // yields a single empty line; ParseImport skips both. After the last line `start` is one past
    // the size, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Parses a quoted string starting at text[*pos] == '"'; leaves *pos after
// the closing quote.
bool ParseQuoted(const std::string& text, std::size_t* pos, std::string* out) {
    if (*pos >= text.size() || text[*pos] != '"') {
        return false;
    }
    out->clear();
    for (std::size_t i = *pos + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\') {
            // A backslash at the very end has nothing to escape, so the string has no closing
            // quote.
            if (++i >= text.size()) {
                return false;
            }
            c = text[i];
            c = c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        }
        *out += c;
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The limit on digits also keeps the shift from losing bits: eight digits fill a DWORD. Leading
// zeros count towards it, so 001 is refused where two digits are allowed. For 1f the result goes
// from 1 to 1 * 16 + 15 = 31. `value` is written only on success.
bool ParseHexNumber(const std::string& text, std::size_t maxDigits, DWORD* value) {
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    DWORD result = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        result = (result << 4) | static_cast<DWORD>(digit);
    }
    *value = result;
    return true;
}

bool ParseHexBytes(const std::string& text, std::vector<BYTE>* bytes) {
    bytes->clear();
    // Nothing after the colon means data of zero length, not an error.
    if (Trim(text).empty()) {
        return true;
    }
    std::size_t start = 0;
    // A number is required on both sides of a comma: "1, ff" gives the bytes 01 ff, while "01,"
    // fails on the empty piece at its end, which the <= lets the loop reach.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        DWORD byte = 0;
        if (!ParseHexNumber(Trim(text.substr(start, end - start)), 2, &byte)) {
            return false;
        }
        bytes->push_back(static_cast<BYTE>(byte));
        start = end + 1;
    }
    return true;
}

bool ParseKeyPath(const std::string& text, std::vector<std::string>* components) {
    std::string rest;
    if (StartsWithNoCase(text, kRootName)) {
        rest = text.substr(std::strlen(kRootName));
    } else if (StartsWithNoCase(text, "HKLM")) {
        rest = text.substr(4);
    } else {
        return false;
    }
    // The root's name alone means the root itself, told to ApplyImport by an empty list.
    if (rest.empty()) {
        components->clear();
        return true;
    }
    // The backslash must follow the root's name at once, so HKEY_LOCAL_MACHINEX\a is refused
    // rather than read as a key below the root.
    return rest[0] == '\\' && SplitRegistryKeyPath(rest.substr(1), components) == ERROR_SUCCESS;
}

// Sets the operation's kind, type and data; its path and name are the caller's part. `data` must
// come trimmed, since the forms are recognised at its first character.
bool ParseValueData(const std::string& data, ImportOp* op) {
    if (data == "-") {
        op->mKind = eImportOp_DeleteValue;
        return true;
    }
    op->mKind = eImportOp_SetValue;
    if (!data.empty() && data[0] == '"') {
        std::size_t pos = 0;
        std::string text;
        // Only blanks may follow the closing quote.
        if (!ParseQuoted(data, &pos, &text) || !Trim(data.substr(pos)).empty()) {
            return false;
        }
        WString wide = Utf8ToUtf16(text);
        // Puts back the NUL that PlainStringOf took off, so "A" is stored as two units, four
        // bytes.
        wide.push_back(u'\0');
        op->mType = REG_SZ;
        op->mData.resize(wide.size() * 2);
        std::memcpy(op->mData.data(), wide.data(), op->mData.size());
        return true;
    }
    if (StartsWithNoCase(data, "dword:")) {
        DWORD number = 0;
        if (!ParseHexNumber(Trim(data.substr(6)), 8, &number)) {
            return false;
        }
        op->mType = REG_DWORD;
        op->mData.resize(4);
        std::memcpy(op->mData.data(), &number, 4);
        return true;
    }
    if (StartsWithNoCase(data, "hex:")) {
        op->mType = REG_BINARY;
        return ParseHexBytes(data.substr(4), &op->mData);
    }
    if (StartsWithNoCase(data, "hex(")) {
        // "hex(" holds no ")", so `close` is at least 4 and the subtraction cannot wrap. In
        // hex(2):41,00 it is 5, which leaves "2" as the type.
        const std::size_t close = data.find("):");
        return close != std::string::npos && ParseHexNumber(data.substr(4, close - 4), 8, &op->mType) &&
               ParseHexBytes(data.substr(close + 2), &op->mData);
    }
    return false;
}

// Appends the operations in the order of the text and stops at the first bad line. `ops` may then
// hold those from the lines before it, so the caller must not apply them after a failure.
LONG ParseImport(const std::string& raw, std::vector<ImportOp>* ops, std::string* problem) {
    const std::vector<std::string> lines = SplitLines(raw);
    bool headerSeen = false;
    bool haveKey = false;
    std::vector<std::string> currentKey;
    auto fail = [problem](std::size_t lineNumber, const std::string& why) -> LONG {
        if (problem != nullptr) {
            *problem = "line " + std::to_string(lineNumber) + ": " + why;
        }
        return ERROR_INVALID_DATA;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Counted from 1 for the messages. For hex data spread over several lines it stays the
        // number of the first one.
        const std::size_t lineNumber = i + 1;
        std::string line = Trim(lines[i]);
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (!headerSeen) {
            if (line != kHeader && line != kOldHeader) {
                return fail(lineNumber, "the text does not start with \"" + std::string(kHeader) + "\"");
            }
            headerSeen = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                return fail(lineNumber, "a key line must end with ']'");
            }
            // A minus after the bracket deletes the key. For [-HKLM\a], nine characters, the path
            // is the six from index 2; without the minus it starts at index 1.
            const bool remove = line.size() > 2 && line[1] == '-';
            std::vector<std::string> path;
            if (!ParseKeyPath(line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2)), &path)) {
                return fail(lineNumber, "the key path must name a key below HKEY_LOCAL_MACHINE");
            }
            ops->push_back({remove ? eImportOp_DeleteKey : eImportOp_CreateKey, path, {}, 0, {}});
            // A deleted key takes no values: until the next key line that creates one, a value
            // line is an error.
            haveKey = !remove;
            currentKey = path;
            continue;
        }
        // A value; hex data may go on over lines that end in a backslash.
        while (line.back() == '\\' && i + 1 < lines.size() && line.find("=hex") != std::string::npos) {
            // Advancing `i` here consumes the joined line, so the outer loop does not see it
            // again. `line` still contains "=hex" and so is not empty when the loop looks at its
            // last character.
            line.pop_back();
            line += Trim(lines[++i]);
        }
        if (!haveKey) {
            return fail(lineNumber, "a value line must follow a key line");
        }
        ImportOp op{eImportOp_SetValue, currentKey, {}, 0, {}};
        std::size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ParseQuoted(line, &pos, &op.mName)) {
            return fail(lineNumber, "a value name must be quoted or '@'");
        }
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
            ++pos;
        }
        if (pos >= line.size() || line[pos] != '=') {
            return fail(lineNumber, "'=' expected after the value name");
        }
        if (!ParseValueData(Trim(line.substr(pos + 1)), &op)) {
            return fail(lineNumber, "the value's data is not valid");
        }
        if (RegistryNameLength(op.mName) > kRegistryMaxValueNameLength) {
            return fail(lineNumber, "the value name is too long");
        }
        ops->push_back(std::move(op));
    }
    if (!headerSeen) {
        // Also the answer for a text that has only blank lines and comments.
        return fail(1, "the text is empty");
    }
    return ERROR_SUCCESS;
}

// Order counts: deleting a key and then naming it again leaves it with just what the later lines
// write. The first failing step is returned, and that code makes RegistryStore::Write roll back
// the whole import.
LONG ApplyImport(RegistryTransaction& t, const std::vector<ImportOp>& ops) {
    for (const ImportOp& op : ops) {
        RegKeyId key = kRegistryRootKeyId;
        LONG step = ERROR_SUCCESS;
        switch (op.mKind) {
        case eImportOp_CreateKey:
        case eImportOp_SetValue:
        case eImportOp_DeleteValue:
            // Goes down from the root one name at a time, `key` being both the parent and the
            // result. CreateChild finds keys that exist, so repeating the walk for each value is
            // harmless. An empty path leaves `key` at the root.
            for (std::size_t i = 0; step == ERROR_SUCCESS && i < op.mPath.size(); ++i) {
                bool created = false;
                step = t.CreateChild(key, op.mPath[i], &key, &created);
            }
            if (step == ERROR_SUCCESS && op.mKind == eImportOp_SetValue) {
                step = t.SetValue(key, op.mName, op.mType, op.mData.data(), op.mData.size());
            } else if (step == ERROR_SUCCESS && op.mKind == eImportOp_DeleteValue) {
                step = t.DeleteValue(key, op.mName);
                // A value that is already absent is the wanted outcome.
                step = step == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : step;
            }
            break;
        case eImportOp_DeleteKey:
            // The root row has to stay, so deleting it means emptying it. Otherwise Resolve
            // replaces `key` with the key found; when it finds none, DeleteKey is skipped and the
            // step counts as done.
            step = op.mPath.empty() ? t.ClearKey(key) : t.Resolve(key, op.mPath, &key);
            if (step == ERROR_SUCCESS && !op.mPath.empty()) {
                step = t.DeleteKey(key);
            }
            step = step == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : step;
            break;
        }
        if (step != ERROR_SUCCESS) {
            return step;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegExportText(HKEY key, std::string* text) {
    std::shared_ptr<RegistryStore> store;
    RegKeyId id = 0;
    LONG status = ResolveRegistryKey(key, &store, &id);
    std::vector<std::string> names;
    RegTreeNode tree;
    if (status == ERROR_SUCCESS) {
        // The path and the tree are read in one transaction, so they describe the same state. The
        // text is built afterwards from these copies.
        status = store->Read([&](RegistryTransaction& t) {
            const LONG step = t.PathOf(id, &names);
            return step == ERROR_SUCCESS ? t.ReadTree(id, &tree) : step;
        });
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::string path = kRootName;
    for (const std::string& name : names) {
        if (HasLineBreak(name)) {
            return ERROR_INVALID_DATA;
        }
        path += "\\" + name;
    }
    std::string out = std::string(kHeader) + "\n\n";
    status = WriteKey(path, tree, &out);
    // The caller's text is replaced only when the export is complete.
    if (status == ERROR_SUCCESS) {
        *text = std::move(out);
    }
    return status;
}

// A text that does not parse is refused before the store is even resolved. `problem` may be null;
// it is filled for a parse error and for a failed write, but left alone when the store cannot be
// resolved.
LONG RegImportText(const std::string& text, std::string* problem) {
    std::vector<ImportOp> ops;
    LONG status = ParseImport(text, &ops, problem);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::shared_ptr<RegistryStore> store;
    RegKeyId root = 0;
    status = ResolveRegistryKey(HKEY_LOCAL_MACHINE, &store, &root);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = store->Write([&](RegistryTransaction& t) { return ApplyImport(t, ops); });
    if (status != ERROR_SUCCESS && problem != nullptr) {
        *problem = "the store could not be changed (error " + std::to_string(status) + ")";
    }
    return status;
}
