// The print log format: which fields of a printed job the accounting
// records hold (the line in the print accounting log and its event-log
// export), and in which order, as a list of field codes.
//
// The server runs in one of two modes: Print Accounting (the full field
// set) or IP Printing (a reduced set). Each mode has its own default
// format, which the administrator may replace with a slash-separated list
// of field names (PrintAccountingLogFormat / IPPrintLogFormat of the
// PrintRefreshable key), e.g. "job_user/job_name/job_pagecount". Names are
// case sensitive; unknown and repeated names are reported (log warning and
// event-log error) and skipped; in IP Printing mode the fields it does not
// carry are dropped silently. A format with no usable name leaves the
// format in force unchanged.
//
// The formats are process-wide, written by the settings load and read by
// the writers of accounting records on any thread (a copy under a lock).
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <string>

// Field codes.
enum PrintLogField : DWORD {
    ePrintLogField_JobID = 1,
    ePrintLogField_JobName = 2,
    ePrintLogField_JobIP = 3,
    ePrintLogField_JobHost = 4,
    ePrintLogField_JobUser = 5,
    ePrintLogField_JobDateTime = 6,
    ePrintLogField_JobDate = 7,
    ePrintLogField_JobTime = 8,
    ePrintLogField_JobSize = 9,
    ePrintLogField_JobPageCount = 10,
    ePrintLogField_JobPageSize = 11,
    ePrintLogField_JobImageSize = 12,
    ePrintLogField_JobNumCopies = 13,
    ePrintLogField_JobPrinter = 14,
    ePrintLogField_JobQueue = 15,
    ePrintLogField_JobCode1 = 16,
    ePrintLogField_JobCode2 = 17,
    ePrintLogField_JobCode3 = 18,
    ePrintLogField_JobCode4 = 19,
    ePrintLogField_JobCode5 = 20,
};

constexpr std::size_t kMaxPrintLogFields = 20;

// The registry name of a field ("job_name"), or null for an unknown code.
const char* GetPrintLogFieldName(DWORD code);

// Whether the server runs in Print Accounting mode: unless the service's
// SupportPrintAccounting value is present and 0. Once the value has been
// found the answer is kept for the life of the process; while it is
// missing it is asked for again on every call. `found` (optional) tells
// whether the value was found.
bool IsPrintAccountingSupported(bool* found = nullptr);

// The formats in force: a count and up to 20 codes, in output order.
void GetPrintLogFormat(WORD* count, DWORD codes[kMaxPrintLogFields]);
void GetIPPrintLogFormat(WORD* count, DWORD codes[kMaxPrintLogFields]);

// Parses a format text for the current mode / for the given mode. True
// when at least one code was accepted: count and codes are then replaced;
// otherwise both stay as they were.
bool ParsePrintLogFormat(const std::string& format, WORD* count, DWORD codes[kMaxPrintLogFields]);
bool ParsePrintLogFormat(const std::string& format, bool printAccountingSupported, WORD* count,
                         DWORD codes[kMaxPrintLogFields]);

// Logs the mode and reads the format of that mode from the registry (a
// full settings refresh, and the accounting export before it runs).
void LoadPrintLogFormat();

// Puts both formats back to their defaults and forgets the mode (tests).
void ResetPrintLogFormatsForTesting();
