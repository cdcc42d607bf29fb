// The PPD scanner and the PostScript query answers.
#include "Service/print/PPD_Parser.h"

#include "Common/log_entry_points.h"
#include "platform/async_file.h"

#include <cstring>
#include <memory>

namespace {

// Loads a printer description as one string, collects the keyword values, font names and page
// sizes that the caller's flags ask for, and answers PostScript queries from them. parse_text
// keeps the string in mText only while the collecting passes search it. Query answers come solely
// from the fields those passes leave behind, so a parse with the matching flags has to come first.
// AnswerQuery tries the keywords, then a query for named fonts, then the font list, and appends at
// most one answer to the reply.
constexpr DWORD kPPDBlockSize = 1024;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Whether the text at `at` begins a line (the file's start counts).
bool BeginsLine(const std::string& text, std::size_t at) { return at == 0 || IsLineEnd(text[at - 1]); }

std::size_t SkipBlanksAndTabs(const std::string& text, std::size_t at) {
    while (at < text.size() && IsBlankOrTab(text[at])) {
        ++at;
    }
    return at;
}

// Only A to Z are changed, whatever the locale, so bytes outside ASCII must match exactly.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    // Equal lengths also keep b[i] inside b in the loop below.
    if (a.size() != std::strlen(b)) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

PPD_Parser::PPD_Parser() = default;

PPD_Parser::~PPD_Parser() = default;

bool PPD_Parser::parse_ppd(const std::string& path, unsigned flags) {
    if (path.empty()) {
        QVLOG(PPDParser, Debug, "PPD_Parser::parse_ppd (no path specified)\n");
        return false;
    }
    QVLOG(PPDParser, Debug, "PPD_Parser::parse_ppd (%s)\n", path.c_str());
    DWORD error = 0;
    std::unique_ptr<AsyncFile> file = AsyncFile::Open(path, kFileAccessRead, eFileDisposition_OpenExisting, &error);
    if (!file) {
        QVLOG(PPDParser, Debug, "\tfailed to open PPD file (%ld)\n", static_cast<long>(error));
        return false;
    }
    std::string text;
    char block[kPPDBlockSize];
    DWORD got = 0;
    // Blocks are gathered until a read fails or brings nothing. Either way the text so far is
    // parsed and the result is true. A NUL cuts short only its own block; the next one is still
    // read.
    while (file->ReadAtFilePointer(block, kPPDBlockSize, &got) == ERROR_SUCCESS && got > 0) {
        // A block is taken up to its first NUL.
        const void* nul = std::memchr(block, '\0', got);
        text.append(block, nul != nullptr ? static_cast<const char*>(nul) - block : got);
    }
    parse_text(text, flags);
    return true;
}

// The passes search mText rather than take the text as an argument, so it must be set before them
// and released after them. A pass whose flag is missing leaves the values of an earlier parse in
// place.
void PPD_Parser::parse_text(const std::string& text, unsigned flags) {
    mText = text;
    if ((flags & kPPDParse_Keywords) != 0) {
        ParseKeywords();
    }
    if ((flags & kPPDParse_Fonts) != 0) {
        ParseFonts();
    }
    if ((flags & kPPDParse_PageSizes) != 0) {
        ParsePageSizes();
    }
    // From here on GetKeywordValue finds nothing, because it searches mText; the stored fields
    // remain usable.
    mText.clear();
    mText.shrink_to_fit();
}

bool PPD_Parser::GetKeywordValue(const char* keyword, std::string* value) const {
    value->clear();
    // Searching from the end makes the last entry win: with *FreeVM: "100" and further down
    // *FreeVM: "200", the value is "200", quotes included.
    const std::size_t at = mText.rfind(keyword);
    if (at == std::string::npos) {
        QVLOG(PPDParser, Debug, "...could not find keyword %s\n", keyword);
        return false;
    }
    bool result = true;
    // A keyword inside a line only turns the result false. The value is still read, and
    // ParseKeywords, which ignores the result, stores it.
    if (!BeginsLine(mText, at)) {
        QVLOG(PPDParser, Debug, "...improperly formated PPD file, keyword %s\n", keyword);
        result = false;
    }
    const std::size_t colon = mText.find(':', at + std::strlen(keyword));
    if (colon == std::string::npos) {
        QVLOG(PPDParser, Debug, "...improperly formated PPD file, keyword %s\n", keyword);
        return false;
    }
    const std::size_t start = SkipBlanksAndTabs(mText, colon + 1);
    std::size_t end = start;
    while (end < mText.size() && !IsLineEnd(mText[end])) {
        ++end;
    }
    *value = mText.substr(start, end - start);
    QVLOG(PPDParser, Debug, "...keyword %s is %s\n", keyword, value->c_str());
    return result;
}

// A missing keyword leaves its field empty, since GetKeywordValue clears the value first, and
// AnswerKeywordQuery then declines the matching query.
void PPD_Parser::ParseKeywords() {
    GetKeywordValue("*FreeVM", &mFreeVM);
    GetKeywordValue("*PSVersion", &mPSVersion);
    GetKeywordValue("*LanguageLevel", &mLanguageLevel);
    std::string protocols;
    GetKeywordValue("*Protocols", &protocols);
    // This field is never empty after the pass: without *Protocols it is "False", so the binary
    // query still gets an answer. BCP may stand anywhere in the value, so TBCP counts too.
    mBinaryOK = protocols.find("BCP") != std::string::npos ? "True" : "False";
    GetKeywordValue("*ColorDevice", &mColorDevice);
    GetKeywordValue("*DefaultResolution", &mDefaultResolution);
    GetKeywordValue("*Product", &mProduct);
}

// Every "*Font name:" entry; the first one out of shape ends the list.
void PPD_Parser::ParseFonts() {
    constexpr std::size_t kFontLength = 5;  // "*Font"
    QVLOG(PPDParser, Debug, "...parsing fonts\n");
    mFonts.clear();
    std::size_t at = 0;
    while ((at = mText.find("*Font", at)) != std::string::npos) {
        const std::size_t colon = mText.find(':', at);
        const std::size_t name = SkipBlanksAndTabs(mText, at + kFontLength);
        // An occurrence inside a line ends this pass, while ParsePageSizes skips one. When name
        // reaches the colon there is no font name between them. Fonts stored before the bad entry
        // are kept.
        if (!BeginsLine(mText, at) || colon == std::string::npos || name >= colon) {
            QVLOG(PPDParser, Debug, "...improperly formated PPD file parsing fonts\n");
            return;
        }
        // For "*Font Courier: Standard" name points at the C, and the text up to the colon,
        // "Courier", is stored.
        const std::string font = mText.substr(name, colon - name);
        QVLOG(PPDParser, Debug, "......%s\n", font.c_str());
        mFonts.insert(font);
        // Resuming at the colon, past this keyword, keeps the loop from finding the same entry
        // again.
        at = colon;
    }
}

// Every "*PageSize option[/translation]:" entry at the start of a line
// (the keyword in the middle of a line is another statement's argument).
void PPD_Parser::ParsePageSizes() {
    constexpr std::size_t kPageSizeLength = 9;  // "*PageSize"
    QVLOG(PPDParser, Debug, "...parsing page sizes\n");
    mPageSizes.clear();
    std::size_t at = 0;
    while ((at = mText.find("*PageSize", at)) != std::string::npos) {
        if (!BeginsLine(mText, at)) {
            // A line such as "*OpenUI *PageSize: PickOne" comes here. Without this step past the
            // keyword the search would return the same place forever.
            at += kPageSizeLength;
            continue;
        }
        const std::size_t colon = mText.find(':', at);
        const std::size_t name = SkipBlanksAndTabs(mText, at + kPageSizeLength);
        if (colon == std::string::npos || name >= colon) {
            QVLOG(PPDParser, Debug, "...improperly formated PPD file parsing page sizes\n");
            return;
        }
        const std::string entry = mText.substr(name, colon - name);
        // "Letter/US Letter" gives the option "Letter" and the translation "US Letter"; an entry
        // without a slash, such as "A4", serves as both.
        const std::size_t slash = entry.find('/');
        const std::string option = slash == std::string::npos ? entry : entry.substr(0, slash);
        const std::string translation = slash == std::string::npos ? entry : entry.substr(slash + 1);
        QVLOG(PPDParser, Debug, "......%s/%s\n", option.c_str(), translation.c_str());
        // emplace does not overwrite, so the first translation of a repeated option stays, unlike
        // keywords, where the last one wins.
        mPageSizes.emplace(option, translation);
        at = colon;
    }
}

bool PPD_Parser::GetPageSizeTranslation(const std::string& option, std::string* translation) const {
    const auto found = mPageSizes.find(option);
    if (found == mPageSizes.end()) {
        translation->clear();
        return false;
    }
    *translation = found->second;
    return true;
}

bool PPD_Parser::AnswerQuery(const std::string& request, std::size_t start, std::size_t length, bool lineFeed,
                             std::string* reply) const {
    // substr throws for a start beyond the end. A start equal to the size is allowed and gives an
    // empty query, and a length that is too large is cut to what is left.
    if (start > request.size()) {
        return false;
    }
    const std::string query = request.substr(start, length);
    if (!mFreeVM.empty() &&
        (AnswerKeywordQuery(query, "*FreeVM", mFreeVM, reply) || AnswerKeywordQuery(query, "ADORAMSize", mFreeVM, reply))) {
        return true;
    }
    // The chain stops at the first answer, so the reply grows only once. AnswerFontQuery gets the
    // whole request instead of query, because its list of names can continue on lines beyond
    // length.
    return AnswerKeywordQuery(query, "*PSVersion", mPSVersion, reply) ||
           AnswerKeywordQuery(query, "*LanguageLevel", mLanguageLevel, reply) ||
           AnswerKeywordQuery(query, "ADOIsBinaryOK?", mBinaryOK, reply) ||
           AnswerKeywordQuery(query, "*ColorDevice", mColorDevice, reply) ||
           AnswerKeywordQuery(query, "*?Resolution", mDefaultResolution, reply) ||
           AnswerKeywordQuery(query, "*Product", mProduct, reply) ||
           AnswerFontQuery(request, start, length, lineFeed, reply) || AnswerFontListQuery(query, lineFeed, reply);
}

bool PPD_Parser::AnswerKeywordQuery(const std::string& query, const char* keyword, const std::string& value,
                                    std::string* reply) const {
    // The query must equal the keyword in full, with nothing after it. The value is appended bare,
    // without a line end.
    if (value.empty() || !EqualsIgnoringCase(query, keyword)) {
        return false;
    }
    *reply += value;
    return true;
}

// "%%?BeginFontQuery: name name ..." with "%%+" continuation lines: one
// "/name:Yes" or "/name:No" line per name, then "*".
bool PPD_Parser::AnswerFontQuery(const std::string& request, std::size_t start, std::size_t /*length*/,
                                 bool lineFeed, std::string* reply) const {
    constexpr const char* kFontQuery = "%%?BeginFontQuery";
    const std::size_t queryLength = std::strlen(kFontQuery);
    // Only the opening words are compared, since names follow them, and letter case counts here,
    // unlike in the other queries.
    if (start > request.size() || request.compare(start, queryLength, kFontQuery) != 0) {
        return false;
    }
    const char lineEnd = lineFeed ? '\n' : '\r';
    // The request's own line end: LF, or CR when it has no LF.
    const char requestLineEnd = request.find('\n') != std::string::npos ? '\n' : '\r';
    std::size_t at = start + queryLength;
    while (at < request.size() && (IsBlankOrTab(request[at]) || request[at] == ':')) {
        ++at;
    }
    // With only Courier in mFonts, the list "Courier Foo" gives the lines "/Courier:Yes" and
    // "/Foo:No" and then "*". An empty list gives just "*".
    std::string answer;
    while (at < request.size()) {
        if (IsBlankOrTab(request[at])) {
            ++at;
            continue;
        }
        if (IsLineEnd(request[at])) {
            // A line break followed by "%%+" continues the list.
            const std::size_t lineBreak = request.find(requestLineEnd, at);
            // For CR LF the search starts at the CR and finds the LF, so next is the start of the
            // following line. It may equal the request's size; compare accepts that position,
            // finds no "%%+" and the list ends.
            const std::size_t next = lineBreak == std::string::npos ? request.size() : lineBreak + 1;
            if (request.compare(next, 3, "%%+") != 0) {
                break;
            }
            at = next + 3;
            continue;
        }
        std::size_t end = at;
        while (end < request.size() && !IsBlankOrTab(request[end]) && !IsLineEnd(request[end])) {
            ++end;
        }
        const std::string name = request.substr(at, end - at);
        // The lookup is exact, letter case included. If no fonts were parsed, each name is
        // answered with No.
        answer += "/" + name + ":" + (mFonts.count(name) != 0 ? "Yes" : "No") + lineEnd;
        at = end;
    }
    *reply += answer + "*";
    return true;
}

bool PPD_Parser::AnswerFontListQuery(const std::string& query, bool lineFeed, std::string* reply) const {
    if (!EqualsIgnoringCase(query, "%%?BeginFontListQuery")) {
        return false;
    }
    const char lineEnd = lineFeed ? '\n' : '\r';
    // The set is sorted, so fonts are listed in byte order and not in file order; without fonts
    // the reply is "*" alone.
    for (const std::string& font : mFonts) {
        *reply += "/" + font + lineEnd;
    }
    *reply += "*";
    return true;
}
