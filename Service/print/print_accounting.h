// The two records of a printed job: the line appended to the print
// accounting log file (the fields of the print log format, tab-separated,
// then the output method's message) and the event-log record whose XML
// data the accounting export reads back.
//
// A record stays one record whatever the job's texts hold: in the line,
// CR, LF and TAB become blanks and the text is UTF-8; in the XML, '&',
// '<', '>' and '"' are escaped. Log lines go to the category
// PrintAccounting (the queue's warnings to VessikQueue).
#pragma once

#include "Service/print/PrintLogFormat.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <array>
#include <string>

class vessik_job;

// The job's value for each field code 1 to 20 (index 0 unused).
using AccountingValues = std::array<WString, kMaxPrintLogFields + 1>;

AccountingValues CollectAccountingValues(const vessik_job& job, const WString& queueName);
// The line of the listed fields, a tab, the message and a line feed.
std::string BuildAccountingLine(const AccountingValues& values, const DWORD* codes, WORD count,
                                const WString& message);
// "<job><id>..</id>...<msg>..</msg></job>".
WString BuildAccountingXML(const AccountingValues& values, const WString& message);

// Appends the line (when the log path is set) and writes the event;
// called after a printed job while LogPrintJobProcessing is on.
void WriteAccountingRecords(const vessik_job& job, const WString& queueName, const WString& message);
