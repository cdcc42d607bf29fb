// A queue's PPD file read for one use: the keyword values, fonts and page
// sizes a print session and a job ask for, and the answers to the
// PostScript queries a Mac sends before it prints.
//
// The whole file is held while it is parsed, because a keyword's value is
// that of its last occurrence. A value is the text after the keyword's
// ':' and any blanks and tabs, up to the first CR or LF, exactly as
// written (quotes included). A keyword met in the middle of a line is
// still used, with a log line. Query keywords are compared without regard
// to letter case. A parser is made, used and dropped; nothing is cached.
// Log lines go to the category PPDParser at DEBUG.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

// What parse_ppd reads.
constexpr unsigned kPPDParse_Keywords = 1;
constexpr unsigned kPPDParse_Fonts = 2;
constexpr unsigned kPPDParse_PageSizes = 4;

class PPD_Parser {
public:
    PPD_Parser();
    ~PPD_Parser();
    PPD_Parser(const PPD_Parser&) = delete;
    PPD_Parser& operator=(const PPD_Parser&) = delete;

    // Reads the file and what `flags` ask for. True when the file was
    // read, whatever was found in it; false for an empty path or a file
    // that cannot be opened.
    bool parse_ppd(const std::string& path, unsigned flags);
    // The same over text already in memory (what parse_ppd does after the
    // read); the text is not kept.
    void parse_text(const std::string& text, unsigned flags);

    // The value of the keyword's last occurrence. False when the keyword
    // is missing, has no ':' after it, or does not begin a line (its value
    // is then still given).
    bool GetKeywordValue(const char* keyword, std::string* value) const;
    // The translation of a "*PageSize" option; false (value emptied) for
    // an unknown option.
    bool GetPageSizeTranslation(const std::string& option, std::string* translation) const;

    // Appends the reply to the query request[start, start + length) when
    // the PPD can answer it (line ends LF with `lineFeed`, else CR).
    bool AnswerQuery(const std::string& request, std::size_t start, std::size_t length, bool lineFeed,
                     std::string* reply) const;
    // The steps of AnswerQuery.
    bool AnswerKeywordQuery(const std::string& query, const char* keyword, const std::string& value,
                            std::string* reply) const;
    bool AnswerFontQuery(const std::string& request, std::size_t start, std::size_t length, bool lineFeed,
                         std::string* reply) const;
    bool AnswerFontListQuery(const std::string& query, bool lineFeed, std::string* reply) const;

    const std::string& GetFreeVM() const { return mFreeVM; }
    const std::string& GetPSVersion() const { return mPSVersion; }
    const std::string& GetLanguageLevel() const { return mLanguageLevel; }
    const std::string& GetBinaryOK() const { return mBinaryOK; }
    const std::string& GetColorDevice() const { return mColorDevice; }
    const std::string& GetDefaultResolution() const { return mDefaultResolution; }
    const std::string& GetProduct() const { return mProduct; }
    const std::set<std::string>& GetFonts() const { return mFonts; }
    const std::map<std::string, std::string>& GetPageSizes() const { return mPageSizes; }

private:
    void ParseKeywords();
    void ParseFonts();
    void ParsePageSizes();

    std::string mText;  // only while parsing
    std::string mFreeVM;
    std::string mPSVersion;
    std::string mLanguageLevel;
    std::string mBinaryOK;
    std::string mColorDevice;
    std::string mDefaultResolution;
    std::string mProduct;
    std::set<std::string> mFonts;
    std::map<std::string, std::string> mPageSizes;
};
