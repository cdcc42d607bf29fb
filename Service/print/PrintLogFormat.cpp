// The field table, the mode test, the parser of configured formats and the
// formats in force.
#include "Service/print/PrintLogFormat.h"

#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/print/print_settings.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// Keeps the two process-wide print log formats, one for Print Accounting and one for IP Printing,
// as counted lists of field codes. LoadPrintLogFormat settles the mode, fetches that mode's text
// from the service and parses it against the name table into a local list, which replaces the
// format in force only on success. The getters copy a format out under the same mutex that guards
// the replacement. The mode lives outside that mutex in two atomics, which are filled once the
// setting has been found.
struct FieldRow {
    const char* mName;
    DWORD mCode;
};

// In the parser's search order.
constexpr FieldRow kFields[] = {
    {"job_id", ePrintLogField_JobID},
    {"job_name", ePrintLogField_JobName},
    {"job_ip", ePrintLogField_JobIP},
    {"job_host", ePrintLogField_JobHost},
    {"job_user", ePrintLogField_JobUser},
    {"job_datetime", ePrintLogField_JobDateTime},
    {"job_date", ePrintLogField_JobDate},
    {"job_time", ePrintLogField_JobTime},
    {"job_size", ePrintLogField_JobSize},
    {"job_pagecount", ePrintLogField_JobPageCount},
    {"job_pagesize", ePrintLogField_JobPageSize},
    {"job_imagesize", ePrintLogField_JobImageSize},
    {"job_numcopies", ePrintLogField_JobNumCopies},
    {"job_queue", ePrintLogField_JobQueue},
    {"job_printer", ePrintLogField_JobPrinter},
    {"job_code1", ePrintLogField_JobCode1},
    {"job_code2", ePrintLogField_JobCode2},
    {"job_code3", ePrintLogField_JobCode3},
    {"job_code4", ePrintLogField_JobCode4},
    {"job_code5", ePrintLogField_JobCode5},
};
constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];
// The parser accepts each row at most once, so equal sizes mean the accepted codes can't outgrow a
// caller's array. A new field needs both a row here and a larger kMaxPrintLogFields.
static_assert(kFieldCount == kMaxPrintLogFields);

// Fields that only Print Accounting carries.
bool IsPrintAccountingOnly(DWORD code) {
    // JobDateTime is not in this set, so IP Printing can still carry date and time as one field.
    // The range test relies on JobCode1 to JobCode5 having consecutive codes.
    return code == ePrintLogField_JobDate || code == ePrintLogField_JobTime || code == ePrintLogField_JobImageSize ||
           (code >= ePrintLogField_JobCode1 && code <= ePrintLogField_JobCode5);
}

struct Format {
    WORD mCount = 0;
    DWORD mCodes[kMaxPrintLogFields] = {};
};

// There is no bound check here, so a list may hold at most kMaxPrintLogFields codes. Positions
// after the last code stay 0.
Format MakeFormat(std::initializer_list<DWORD> codes) {
    Format format;
    for (DWORD code : codes) {
        format.mCodes[format.mCount++] = code;
    }
    return format;
}

// Holds 18 codes in output order, leaving out JobID (1) and JobDateTime (6), since date and time
// appear separately as 7 and 8.
Format DefaultPrintAccountingFormat() {
    return MakeFormat({2, 5, 4, 3, 7, 8, 9, 10, 11, 12, 13, 15, 14, 16, 17, 18, 19, 20});
}

Format DefaultIPPrintingFormat() { return MakeFormat({2, 5, 4, 3, 6, 9, 10, 11, 13, 15, 14}); }

struct Formats {
    std::mutex mMutex;
    Format mPrintAccounting = DefaultPrintAccountingFormat();  // guarded by mMutex
    Format mIPPrinting = DefaultIPPrintingFormat();            // guarded by mMutex
};

// The local static is built on first use, and C++ makes that initialisation thread-safe, so the
// mutex and the defaults exist before any caller touches them.
Formats& GetFormats() {
    static Formats sFormats;
    return sFormats;
}

// The mode, once the setting has been found.
std::atomic<bool> sModeKnown{false};
// Read only after sModeKnown is true; until then the initial value is not consulted.
std::atomic<bool> sModePrintAccounting{true};

// The caller must hold the formats mutex, otherwise count and codes could come from two different
// formats. All 20 positions are copied, including the zeros after the count.
void CopyOut(const Format& format, WORD* count, DWORD codes[kMaxPrintLogFields]) {
    *count = format.mCount;
    std::copy(format.mCodes, format.mCodes + kMaxPrintLogFields, codes);
}

// The format text must take a long and then a string, in that order, because the same text and
// arguments go to both the log and the event log.
void ReportIgnoredEntry(const char* format, long entry, const std::string& name) {
    QVLOG(PrintLogFormat, Warn, format, entry, name.c_str());
    AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, format, entry, name.c_str());
}

}  // namespace

// Searches by code because table order differs from code order: job_queue (15) stands before
// job_printer (14), so a code can't serve as an index.
const char* GetPrintLogFieldName(DWORD code) {
    for (const FieldRow& row : kFields) {
        if (row.mCode == code) {
            return row.mName;
        }
    }
    return nullptr;
}

bool IsPrintAccountingSupported(bool* found) {
    if (sModeKnown.load()) {
        if (found != nullptr) {
            *found = true;
        }
        return sModePrintAccounting.load();
    }
    DWORD value = 0;
    const bool present = gServiceQVNService != nullptr && gServiceQVNService->GetSupportPrintAccounting(&value);
    if (present) {
        // The value is stored before the flag, so a thread that sees the mode as known also reads
        // the right mode.
        sModePrintAccounting.store(value != 0);
        sModeKnown.store(true);
    }
    if (found != nullptr) {
        *found = present;
    }
    return present ? value != 0 : true;
}

void GetPrintLogFormat(WORD* count, DWORD codes[kMaxPrintLogFields]) {
    Formats& formats = GetFormats();
    std::lock_guard<std::mutex> lock(formats.mMutex);
    CopyOut(formats.mPrintAccounting, count, codes);
}

void GetIPPrintLogFormat(WORD* count, DWORD codes[kMaxPrintLogFields]) {
    Formats& formats = GetFormats();
    std::lock_guard<std::mutex> lock(formats.mMutex);
    CopyOut(formats.mIPPrinting, count, codes);
}

bool ParsePrintLogFormat(const std::string& format, WORD* count, DWORD codes[kMaxPrintLogFields]) {
    return ParsePrintLogFormat(format, IsPrintAccountingSupported(), count, codes);
}

bool ParsePrintLogFormat(const std::string& format, bool printAccountingSupported, WORD* count,
                         DWORD codes[kMaxPrintLogFields]) {
    if (format.empty()) {
        return false;
    }
    if (format.back() == '/') {
        AssertLogFailed("*printFormat != 0", __FILE__, __LINE__);
    }
    bool used[kFieldCount] = {};
    DWORD accepted[kMaxPrintLogFields] = {};
    std::size_t acceptedCount = 0;
    long entry = 0;
    std::size_t start = 0;
    // Using <= lets a trailing slash yield one last empty piece, which is skipped. For "a/b" start
    // goes 0, 2, 4 and the loop ends.
    while (start <= format.size()) {
        std::size_t end = format.find('/', start);
        if (end == std::string::npos) {
            end = format.size();
        }
        const std::string piece = format.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        // Empty pieces are not counted, so in "job_user//foo" the reported entry number of foo is
        // 2.
        ++entry;
        std::size_t row = 0;
        while (row < kFieldCount && piece != kFields[row].mName) {
            ++row;
        }
        if (row == kFieldCount) {
            ReportIgnoredEntry(
                "Updating Print Log format from registry, entry %ld, with unrecognized format type '%s' will be "
                "ignored",
                entry, piece);
        } else if (used[row]) {
            ReportIgnoredEntry("Updating Print Log format from registry, entry %ld, '%s' is a duplicate and will be "
                               "ignored",
                               entry, piece);
        } else if (!printAccountingSupported && IsPrintAccountingOnly(kFields[row].mCode)) {
            // Not carried in IP Printing: dropped without a word.
        } else if (acceptedCount < kMaxPrintLogFields) {
            accepted[acceptedCount++] = kFields[row].mCode;
            // Marked only on acceptance. In IP Printing mode "job_user/job_date/job_date/job_user"
            // drops both dates silently, reports entry 4 as a duplicate and yields the single code
            // 5.
            used[row] = true;
        }
    }
    if (acceptedCount == 0) {
        return false;
    }
    *count = static_cast<WORD>(acceptedCount);
    // Clears all 20 positions first, so a shorter list leaves no codes from the previous one
    // behind its count.
    std::fill(codes, codes + kMaxPrintLogFields, 0);
    std::copy(accepted, accepted + acceptedCount, codes);
    return true;
}

void LoadPrintLogFormat() {
    bool found = false;
    const bool accounting = IsPrintAccountingSupported(&found);
    QVLOG(PrintLogFormat, Info, "%s%s\n", ConfigurationPrefix(found),
          accounting ? "Server supports Print Accounting" : "Server supports IP Printing.");
    std::string text;
    const bool present =
        gServiceQVNService != nullptr && (accounting ? gServiceQVNService->GetPrintAccountingLogFormat(&text)
                                                     : gServiceQVNService->GetIPPrintLogFormat(&text));
    // Parsed outside the lock (the reports log); only a success replaces
    // the format in force.
    Format parsedFormat;
    // Passes on the mode already read instead of asking again, so the text is parsed for the same
    // mode it was fetched for and is stored in that mode's format.
    const bool parsed = present && !text.empty() &&
                        ParsePrintLogFormat(text, accounting, &parsedFormat.mCount, parsedFormat.mCodes);
    if (parsed) {
        Formats& formats = GetFormats();
        std::lock_guard<std::mutex> lock(formats.mMutex);
        (accounting ? formats.mPrintAccounting : formats.mIPPrinting) = parsedFormat;
    }
    if (accounting) {
        QVLOG(PrintLogFormat, Info, "%s\n",
              parsed ? "Server will use Print Accounting log format found in the registry."
                     : "Server will use the default Print Accounting log format.");
    } else {
        QVLOG(PrintLogFormat, Info, "%s\n",
              parsed ? "Server will use IP Printing log format found in the registry."
                     : "Server will use the default IP Printing log format.");
    }
}

void ResetPrintLogFormatsForTesting() {
    Formats& formats = GetFormats();
    std::lock_guard<std::mutex> lock(formats.mMutex);
    formats.mPrintAccounting = DefaultPrintAccountingFormat();
    formats.mIPPrinting = DefaultIPPrintingFormat();
    // Forgetting the flag makes the next mode query ask the service again.
    sModeKnown.store(false);
    sModePrintAccounting.store(true);
}
