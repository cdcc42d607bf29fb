// Accounting records of printed jobs.
#include "Service/print/print_accounting.h"

#include "Common/event_log.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/print/print_settings.h"
#include "Service/print/vessik_job.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The XML elements of codes 1 to 20, in code order (also the XML order).
constexpr const char16_t* kElements[kMaxPrintLogFields + 1] = {
    nullptr,     u"id",        u"name",     u"ip",        u"host",      u"user",  u"datetime",
    u"date",     u"time",      u"size",     u"pagecount", u"pagesize",  u"imagesize",
    u"numcopies", u"printer",  u"queue",    u"code1",     u"code2",     u"code3", u"code4",
    u"code5",
};

// Each source character is looked at once, so the ampersand of an inserted entity is not escaped
// again: "R&D" becomes "R&amp;D" and stays that way. The apostrophe passes unchanged, which is
// enough because the result is placed between elements and not inside an attribute.
WString Escaped(const WString& text) {
    WString out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// One field of the line: never a separator or a line break.
std::string LineField(const WString& text) {
    // The conversion comes first and the replacement works on bytes. That cannot damage a
    // character, since the bytes of a multi-byte UTF-8 sequence are all 0x80 or above. Replacement
    // is one for one, so CR LF becomes two blanks.
    std::string out = Utf16ToUtf8(text);
    for (char& c : out) {
        if (c == '\t' || c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return out;
}

// Opens and closes the file for each record, so it is not held between jobs. A failure is only
// logged; the caller learns nothing of it.
void AppendLine(const std::string& path, const std::string& line) {
    FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        // Saved before the log call, which may itself change errno.
        const int error = errno;
        QVLOG(VessikQueue, Error, "could not open the print accounting log file '%s' (%s)\n", path.c_str(),
              std::strerror(error));
        return;
    }
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
        QVLOG(VessikQueue, Error, "could not write to the print accounting log file '%s'\n", path.c_str());
    }
    std::fclose(file);
}

}  // namespace

// Slots are indexed by field code, and slot 0 stays empty. WriteAccountingRecords collects once
// and uses the same values for the line, the XML and the event text.
AccountingValues CollectAccountingValues(const vessik_job& job, const WString& queueName) {
    AccountingValues v;
    job.GetJobNumberString(&v[ePrintLogField_JobID]);
    job.GetTitle(&v[ePrintLogField_JobName]);
    job.GetAddressString(&v[ePrintLogField_JobIP]);
    job.GetComputerName(&v[ePrintLogField_JobHost]);
    job.GetUser(&v[ePrintLogField_JobUser]);
    job.GetReceivedDateAndTime(&v[ePrintLogField_JobDateTime], &v[ePrintLogField_JobDate], &v[ePrintLogField_JobTime]);
    job.GetSizeString(&v[ePrintLogField_JobSize]);
    job.GetPageCountString(&v[ePrintLogField_JobPageCount]);
    job.GetPageSize(&v[ePrintLogField_JobPageSize]);
    job.GetImageSize(&v[ePrintLogField_JobImageSize]);
    job.GetCopies(&v[ePrintLogField_JobNumCopies]);
    job.GetPrinterText(&v[ePrintLogField_JobPrinter]);
    v[ePrintLogField_JobQueue] = queueName;
    for (int n = 1; n <= 5; ++n) {
        // Relies on the five code fields having consecutive values: n = 1 fills the slot of
        // JobCode1 itself, n = 5 the one four further on.
        v[ePrintLogField_JobCode1 + n - 1] = job.GetCode(n);
    }
    return v;
}

// The order of `codes` is the order of the columns. With codes {5, 2}, user "ann", job name "Memo"
// and message "ok" the line is ann, tab, Memo, tab, ok, line feed. With a count of 0 it is a tab
// and the message.
std::string BuildAccountingLine(const AccountingValues& values, const DWORD* codes, WORD count,
                                const WString& message) {
    std::string line;
    for (WORD i = 0; i < count; ++i) {
        if (i > 0) {
            line.push_back('\t');
        }
        // Keeps an unknown code from indexing outside the array. Its column stays empty, but its
        // tab is already written, so the later columns keep their places.
        if (codes[i] >= 1 && codes[i] <= kMaxPrintLogFields) {
            line += LineField(values[codes[i]]);
        } else {
            AssertLogFailed("code >= 1 && code <= 20", __FILE__, __LINE__);
        }
    }
    line.push_back('\t');
    line += LineField(message);
    line.push_back('\n');
    return line;
}

// Writes all 20 elements whatever the log format lists; a field without a value gives an empty
// element.
WString BuildAccountingXML(const AccountingValues& values, const WString& message) {
    WString xml = u"<job>";
    // Starts at 1 because kElements[0] is a null pointer, which must not reach the string
    // concatenation.
    for (std::size_t code = 1; code <= kMaxPrintLogFields; ++code) {
        xml += WString(u"<") + kElements[code] + u">" + Escaped(values[code]) + u"</" + kElements[code] + u">";
    }
    xml += u"<msg>" + Escaped(message) + u"</msg></job>";
    return xml;
}

void WriteAccountingRecords(const vessik_job& job, const WString& queueName, const WString& message) {
    const AccountingValues values = CollectAccountingValues(job, queueName);
    WORD count = 0;
    DWORD codes[kMaxPrintLogFields] = {};
    if (IsPrintAccountingSupported()) {
        GetPrintLogFormat(&count, codes);
    } else {
        GetIPPrintLogFormat(&count, codes);
    }
    WString path;
    // A false result skips the file without a message, while a path that is set but empty is
    // reported. The event below is written in either case.
    if (GetPrintAccountingLogFilePath(&path)) {
        if (path.empty()) {
            QVLOG(VessikQueue, Warn,
                  "vessik_queue::process_queue() Print Accounting Log File path is empty... cannot output to file\n");
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"The 'PrintAccountingLogFilePath' registry key has no path, edit and add the full "
                                  u"path to and name of the Print Accounting Log file.");
        } else {
            AppendLine(Utf16ToUtf8(path), BuildAccountingLine(values, codes, count, message));
        }
    }
    const WString xml = BuildAccountingXML(values, message);
    // The data length is in bytes without a terminator: 500 characters are passed as 1000. The
    // arguments must keep the order of the placeholders in the text.
    AddMessageWithDataToEventLogW(
        EVENTLOG_INFORMATION_TYPE, eEventCategory_Server, xml.data(), static_cast<DWORD>(xml.size() * sizeof(char16_t)),
        u"Job #%ls '%ls', (received from user '%ls', computer '%ls', address '%ls' at %ls) was processed successfully "
        u"by queue '%ls'.",
        values[ePrintLogField_JobID].c_str(), values[ePrintLogField_JobName].c_str(),
        values[ePrintLogField_JobUser].c_str(), values[ePrintLogField_JobHost].c_str(),
        values[ePrintLogField_JobIP].c_str(), values[ePrintLogField_JobDateTime].c_str(), queueName.c_str());
}
