// Validation codes: the configuration line, the code file and the checks.
#include "Service/print/vessik_validator.h"

#include "Common/log_entry_points.h"
#include "platform/async_file.h"

#include <climits>
#include <memory>

namespace {

constexpr DWORD kCodeFileBlockSize = 32768;

// The decimal number at the start of `text` as _wtoi reads it: blanks,
// an optional sign, digits; anything else gives 0. Clamped to 32 bits.
LONG WideToInteger(const WString& text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) {
        negative = text[at] == u'-';
        ++at;
    }
    long long value = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
        value = value * 10 + (text[at] - u'0');
        // Capping at 2147483648, one past INT_MAX, lets "-2147483648" come out exact, while a
        // positive overflow is cut to INT_MAX below. The cap is applied after each digit, so value
        // * 10 stays far inside long long however many digits follow: "99999999999" ends as
        // 2147483647.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    value = negative ? -value : value;
    if (value > INT_MAX) {
        value = INT_MAX;
    }
    return static_cast<LONG>(value);
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

vessik_validator::vessik_validator() = default;

vessik_validator::~vessik_validator() = default;

// Resets the parsed fields first, so a reused object keeps nothing of an earlier line; mCodes
// stays as it is until load_codes() runs. Fields are filled as far as the TABs reach.
bool vessik_validator::set_config(const WString& line) {
    mName.clear();
    mCodeFilePath.clear();
    mNumber = 0;
    mBrowse = 0;
    // Checking is the default: a line without the optional field, or one that ends before it,
    // leaves validation on.
    mValidate = 1;
    bool valid = false;
    // Each search starts behind the previous TAB and gives npos once one is missing, so finding
    // tab3 proves that tab1 and tab2 are usable in the substr arithmetic below.
    const std::size_t tab1 = line.find(u'\t');
    const std::size_t tab2 = tab1 == WString::npos ? WString::npos : line.find(u'\t', tab1 + 1);
    const std::size_t tab3 = tab2 == WString::npos ? WString::npos : line.find(u'\t', tab2 + 1);
    if (tab1 != WString::npos) {
        mName = line.substr(0, tab1);
    }
    if (tab2 != WString::npos) {
        mNumber = WideToInteger(line.substr(tab1 + 1, tab2 - tab1 - 1));
    }
    if (tab3 != WString::npos) {
        mBrowse = line.substr(tab2 + 1, tab3 - tab2 - 1) == u"browse" ? 1 : 0;
        // A fourth TAB is what tells the optional field from the path. With "validate" before the
        // path, the path starts after tab4; without that field there is no tab4 and it starts
        // after tab3.
        const std::size_t tab4 = line.find(u'\t', tab3 + 1);
        std::size_t pathStart = tab3 + 1;
        if (tab4 != WString::npos) {
            mValidate = line.substr(tab3 + 1, tab4 - tab3 - 1) == u"validate" ? 1 : 0;
            pathStart = tab4 + 1;
        }
        mCodeFilePath = line.substr(pathStart);
        valid = !mName.empty() && (!mCodeFilePath.empty() || (mBrowse == 0 && mValidate == 0));
    }
    if (!valid) {
        QVLOG(VessikValidator, Error, "vessik_validator::set_config() Invalid config '%s'\n",
              Utf16ToUtf8(line).c_str());
    }
    return valid;
}

bool vessik_validator::load_codes() {
    QVLOG(VessikValidator, Debug, "vessik_validator::load_codes() entering... for '%s'\n",
          Utf16ToUtf8(mCodeFilePath).c_str());
    // Dropped before anything can fail, so codes of an earlier load do not survive a failed one.
    mCodes.clear();
    bool result = true;
    if (mValidate != 0 || mBrowse != 0) {
        result = false;
        std::string text;
        if (mCodeFilePath.empty()) {
            QVLOG(VessikValidator, Error, "code file path invalid\n");
        } else {
            DWORD error = 0;
            std::unique_ptr<AsyncFile> file =
                AsyncFile::Open(Utf16ToUtf8(mCodeFilePath), kFileAccessRead, eFileDisposition_OpenExisting, &error);
            if (!file) {
                QVLOG(VessikValidator, Warn, "failed to open code file (%ld)\n", static_cast<long>(error));
            } else {
                // The whole file is gathered before it is parsed, so a line that crosses a
                // 32768-byte block boundary needs no special handling.
                std::string block(kCodeFileBlockSize, '\0');
                DWORD got = 0;
                while (file->ReadAtFilePointer(block.data(), kCodeFileBlockSize, &got) == ERROR_SUCCESS && got > 0) {
                    text.append(block.data(), got);
                }
                result = true;
            }
        }
        // The first line starts at the very beginning; each later one at
        // the first character after a run of CR and LF.
        std::size_t start = 0;
        // Runs at least once after a successful open, even for empty text: an empty file yields
        // one empty line, which has no TAB and makes the load fail. A file that begins with a line
        // end fails the same way.
        while (result) {
            std::size_t end = start;
            while (end < text.size() && !IsLineEnd(text[end])) {
                ++end;
            }
            const std::string line = text.substr(start, end - start);
            QVLOG(VessikValidator, Debug, "Line: %s\n", line.c_str());
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos) {
                QVLOG(VessikValidator, Error, "Improperly formatted code file\n");
                result = false;
                break;
            }
            // emplace leaves an existing key untouched, which is what keeps the first description
            // of a repeated code.
            mCodes.emplace(line.substr(0, tab), line.substr(tab + 1));
            while (end < text.size() && IsLineEnd(text[end])) {
                ++end;
            }
            // Tested after the line ends are skipped, so a final CR LF closes the last line and
            // does not open an empty one that would fail for want of a TAB.
            if (end >= text.size()) {
                break;
            }
            start = end;
        }
    }
    QVLOG(VessikValidator, Debug, "vessik_validator::load_codes() exiting... result = %ld\n", result ? 1L : 0L);
    return result;
}

bool vessik_validator::validate_code(const std::string& code) const {
    if (mValidate == 0) {
        return true;
    }
    const bool found = mCodes.find(code) != mCodes.end();
    QVLOG(PrintAccounting, Debug, "vessik_validator::validate_code '%s' - %s\n", code.c_str(),
          found ? "found" : "NOT found");
    return found;
}

bool vessik_validator::get_client_config(WString* out) const {
    *out += mName;
    *out += u'\t';
    *out += Utf8ToUtf16(std::to_string(mNumber));
    *out += u'\t';
    *out += mBrowse != 0 ? u"browse" : u"nobrowse";
    *out += u'\t';
    *out += mValidate != 0 ? u"validate" : u"novalidate";
    *out += u'\t';
    return true;
}

bool vessik_validator::list_codes(std::string* out) const {
    for (const auto& [code, description] : mCodes) {
        *out += code;
        *out += '\t';
        *out += description;
        *out += '\n';
    }
    return true;
}
