// The export of the print log: the accounting events of the event log
// written out as accounting log lines, optionally emptying the event log.
#include "Service/print/vessik_queue.h"

#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/print/PrintLogFormat.h"
#include "Service/print/print_accounting.h"
#include "Service/print/tempfile.h"
#include "Service/runtime/xml_parse.h"
#include "platform/event_store.h"
#include "platform/files.h"

#include <atomic>
#include <cstdio>

namespace {

// Writes the accounting records of the event log to a destination file. The destination is opened
// first, under the administrator's token, then the event log, and then the field format is loaded.
// When the log is to be emptied, its records are read from the backup that the clearing makes in
// the print temp folder. Records come in batches, are filtered by source and category, decoded
// from UTF-16 XML and passed to BuildAccountingLine with the configured field codes. ExportFiles
// cleans up at every return.
constexpr std::size_t kRecordsPerRead = 256;
constexpr const char* kAccountingSource = "Quorvant";

// The XML elements of the field codes 1 to 20, as the accounting event
// writes them.
constexpr const char16_t* kElements[kMaxPrintLogFields + 1] = {
    nullptr,      u"id",      u"name",  u"ip",       u"host",      u"user",      u"datetime",
    u"date",      u"time",    u"size",  u"pagecount", u"pagesize", u"imagesize", u"numcopies",
    u"printer",   u"queue",   u"code1", u"code2",    u"code3",     u"code4",     u"code5",
};

WString Unescaped(const WString& text) {
    static constexpr struct {
        const char16_t* mEntity;
        char16_t mChar;
    } kEntities[] = {{u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&quot;", u'"'}};
    WString out;
    // One pass over the input, and replaced text is not looked at again: "&amp;lt;" becomes
    // "&lt;", not "<". An ampersand that starts none of the four entities is copied as it stands.
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == u'&') {
            for (const auto& e : kEntities) {
                const std::size_t n = WStrLen(e.mEntity);
                if (text.compare(i, n, e.mEntity) == 0) {
                    out.push_back(e.mChar);
                    i += n;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// The record's data as UTF-16 text (little-endian, as events store it).
WString DataText(const std::vector<BYTE>& data) {
    // Two bytes make one character, low byte first: 0x41 0x00 gives 'A'. The division drops an odd
    // last byte, which keeps 2 * i + 1 inside the data.
    WString text(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return text;
}

WString ElementValue(const WString& xml, const char16_t* tag) {
    WString content;
    XML_FindElementW(xml, WString(tag), content);
    return Unescaped(content);
}

std::string ExportLine(const EventRecord& record, const DWORD* codes, WORD count) {
    const WString xml = DataText(record.mData);
    AccountingValues values;
    // The field code is the index in both arrays, so the loop starts at 1 and slot 0 stays unused.
    // All fields are filled; codes and count then tell BuildAccountingLine which ones are
    // configured.
    for (std::size_t code = 1; code <= kMaxPrintLogFields; ++code) {
        values[code] = ElementValue(xml, kElements[code]);
    }
    return BuildAccountingLine(values, codes, count, ElementValue(xml, u"msg"));
}

// The destination opened (created or emptied) as the administrator.
FILE* OpenDestinationAs(const std::string& path, const TokenRef& administrator) {
    if (!administrator || !ImpersonateToken(administrator)) {
        QVLOG(VessikQueue, Error, "could not act as the administrator to open '%s'\n", path.c_str());
        return nullptr;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    // Runs whether or not fopen succeeded, so a failed open does not leave the thread
    // impersonating. Later writes use the open stream under the service's own identity.
    if (!RevertToSelf()) {
        QVLOG(VessikQueue, Error, "could not return to the service's identity after opening '%s'\n", path.c_str());
        if (file != nullptr) {
            std::fclose(file);
        }
        return nullptr;
    }
    return file;
}

std::string BackupPath(const std::string& folder) {
    static std::atomic<unsigned> sCounter{0};
    // Process id and counter keep names apart between processes and between exports: process
    // 0x1234 starts with QVNLOG000012340001.tmp.evt. The counter part repeats after 65536 names.
    // The folder is joined without a separator, so it must already end in one.
    return folder + FormatA("QVNLOG%08X%04X.tmp.evt", static_cast<unsigned>(getpid()), ++sCounter & 0xFFFFu);
}

struct ExportFiles {
    FILE* mFile = nullptr;
    std::string mBackup;
    ~ExportFiles() {
        if (mFile != nullptr) {
            std::fclose(mFile);
        }
        if (!mBackup.empty()) {
            DeletePath(mBackup);
        }
    }
};

}  // namespace

const char16_t* vessik_queue::ExportPrintLog(const WString& path, bool clear, const TokenRef& administrator) {
    const std::string destination = Utf16ToUtf8(path);
    QVLOG(VessikQueue, Info, "Exporting Print Log to (%s)\n", destination.c_str());
    // Declared before the store, so it is destroyed after it: the backup log is closed before its
    // file is deleted.
    ExportFiles files;
    // Comes before any clearing, so a destination that cannot be opened leaves the event log
    // untouched.
    files.mFile = OpenDestinationAs(destination, administrator);
    if (files.mFile == nullptr) {
        return u"Failed to open file for exporting.";
    }
    DWORD error = 0;
    std::unique_ptr<EventStore> store = EventStore::Open(EventStore::DefaultPath(), &error);
    if (!store) {
        QVLOG(VessikQueue, Error, "failed to open event log (%ld)\n", static_cast<long>(error));
        return u"Failed to open event log.";
    }
    LoadPrintLogFormat();
    WORD count = 0;
    DWORD codes[kMaxPrintLogFields] = {};
    if (IsPrintAccountingSupported()) {
        GetPrintLogFormat(&count, codes);
    } else {
        GetIPPrintLogFormat(&count, codes);
    }
    if (clear) {
        std::string folder;
        if (!GetPrintTempFolder(&folder, kSpoolFolderCapacity, nullptr)) {
            QVLOG(VessikQueue, Error, "failed to get temp file path (%ld)\n", static_cast<long>(ERROR_PATH_NOT_FOUND));
            return u"Failed to locate temporary file path to clear log.";
        }
        const std::string backup = BackupPath(folder);
        error = store->Clear(backup);
        if (error != ERROR_SUCCESS) {
            QVLOG(VessikQueue, Error, "failed to clear and backup the print log (%ld)\n", static_cast<long>(error));
            return u"Failed to clear and backup the log.";
        }
        // Set once Clear has succeeded; from here on the backup is deleted at return.
        files.mBackup = backup;
        store.reset();
        store = EventStore::Open(backup, &error);
        if (!store) {
            QVLOG(VessikQueue, Error, "failed to open the backup event log (%ld)\n", static_cast<long>(error));
            return u"Failed to open the backup log.";
        }
    }
    UINT64 next = 1;
    for (;;) {
        std::vector<EventRecord> records;
        error = store->ReadForward(next, kRecordsPerRead, &records);
        if (error != ERROR_SUCCESS) {
            QVLOG(VessikQueue, Error, "ReadEventLog failed (%ld)\n", static_cast<long>(error));
            return u"Error reading event log record.";
        }
        if (records.empty()) {
            break;
        }
        for (const EventRecord& record : records) {
            // Advances for skipped records too. Otherwise a batch holding nothing but other
            // sources' records would be read again without end. After a batch ending at record 256
            // the next read starts at 257.
            next = record.mRecordNumber + 1;
            if (record.mSource != kAccountingSource || record.mCategory != eEventCategory_Server) {
                continue;
            }
            const std::string line = ExportLine(record, codes, count);
            if (std::fwrite(line.data(), 1, line.size(), files.mFile) != line.size()) {
                QVLOG(VessikQueue, Error, "could not write the exported print log to '%s'\n", destination.c_str());
                return u"Failed to write the exported log.";
            }
        }
    }
    // Buffered data may reach the disk only now, so a full disk can first show up here. The
    // pointer is cleared before the result is tested, since the destructor would otherwise close
    // the stream twice.
    const int closed = std::fclose(files.mFile);
    files.mFile = nullptr;
    if (closed != 0) {
        QVLOG(VessikQueue, Error, "could not write the exported print log to '%s'\n", destination.c_str());
        return u"Failed to write the exported log.";
    }
    return nullptr;
}
