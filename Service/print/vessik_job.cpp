// A print job: its construction from a spool file or a Direct Print
// request, its id and its texts.
#include "Service/print/vessik_job.h"

#include "Common/TimingWheel.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/print/print_settings.h"
#include "Service/print/vessik_job_readers.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdio>

namespace {

// Fills a print job from one of two sources, a spool file with its LPR control file or the request
// line of a Direct Print job, and formats the stored fields as texts. Each constructor takes an id
// from the counter below, which all jobs share, then runs its Init method and sets up the timers
// last. The text methods work from the stored fields and do not open the spool file; mRecordOnly
// and mViaAppleTalk select the wording.
std::mutex sJobIDMutex;
DWORD sNextJobID = 1;  // guarded by sJobIDMutex

// The value after `key` up to the next '?' or '/'; empty when the key is
// missing or its value is not followed by either.
WString GetRequestValue(const WString& request, const WString& key, bool* present = nullptr) {
    // The keys carry their own '?' and '=', so "?Size=" cannot match inside "?PageSize=" or
    // "?ImageSize=". When a key is repeated, its first occurrence counts.
    const std::size_t at = request.find(key);
    if (present != nullptr) {
        *present = at != WString::npos;
    }
    if (at == WString::npos) {
        return WString();
    }
    const std::size_t start = at + key.size();
    // In "?User=bob/?PageCount=3/" the key "?User=" gives "bob": the search starts after the '='
    // and stops at the '/'. A value can therefore hold neither of the two characters.
    const std::size_t end = request.find_first_of(u"?/", start);
    return end == WString::npos ? WString() : request.substr(start, end - start);
}

// Reads the leading digits and ignores what follows: "12ab" gives 12, and an empty text gives 0.
LONG DecimalValue(const WString& text) {
    long long value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') {
            break;
        }
        value = value * 10 + (c - u'0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
        // 2147483647 is accepted, 2147483648 gives 0.
        if (value > 0x7FFFFFFF) {
            return 0;
        }
    }
    return static_cast<LONG>(value);
}

}  // namespace

vessik_job::vessik_job(std::unique_ptr<SpoolFile> spoolFile, const std::string& controlFile,
                       const std::string& defaultTitle, const SOCKADDR_STORAGE& clientAddress,
                       const std::string& ppdPath, bool viaAppleTalk)
    : mPPDPath(ppdPath),
      mSpoolFile(std::move(spoolFile)),
      mControlFile(controlFile),
      mDefaultTitle(defaultTitle),
      mReceived(Installed<Clock>::Get().SystemTime100ns()),
      mClientAddress(clientAddress),
      mViaAppleTalk(viaAppleTalk ? 1 : 0),
      mJobID(NextJobID()) {
    InitFromSpoolFile();
    InitTimers();
}

// Leaves the spool file null, the control file empty and the spool size 0; mRecordOnly makes the
// text methods use what the request supplied.
vessik_job::vessik_job(const WString& request, const SOCKADDR_STORAGE& clientAddress)
    : mReceived(Installed<Clock>::Get().SystemTime100ns()),
      mClientAddress(clientAddress),
      mJobID(NextJobID()),
      mRecordOnly(1) {
    InitFromRequest(request);
    InitTimers();
}

vessik_job::~vessik_job() {
    // The timers first: no callback may run on a job being taken apart.
    if (mRetryTimer != nullptr) {
        mRetryTimer->Delete();
    }
    if (mDeleteTimer != nullptr) {
        mDeleteTimer->Delete();
    }
    CloseSpoolFile(true);
    vessik_job_owner* queue = mQueue.load();
    // A job destroyed while off line is still in its queue's offline count and has to take itself
    // out. Without a queue there is no count to correct.
    if (GetStatus() == eJobStatus_Offline && queue != nullptr) {
        queue->DecrementNumberOfJobsOffline();
    }
}

DWORD vessik_job::NextJobID() {
    std::lock_guard<std::mutex> lock(sJobIDMutex);
    const DWORD id = sNextJobID;
    sNextJobID = sNextJobID == 0xFFFFFFFF ? 1 : sNextJobID + 1;
    return id;
}

void vessik_job::SetNextJobIDForTesting(DWORD next) {
    std::lock_guard<std::mutex> lock(sJobIDMutex);
    sNextJobID = next == 0 ? 1 : next;
}

// Each value has its own chain of sources that ends in a default, so construction goes on whatever
// the file holds. The user is looked for in the control file first and then in the PostScript, the
// title the other way round.
void vessik_job::InitFromSpoolFile() {
    std::unique_ptr<SpoolFileReader> reader;
    if (mSpoolFile) {
        reader = std::make_unique<SpoolFileReader>(mSpoolFile->File());
        mSpoolSize = reader->Size();
    }
    std::string line;
    if (GetControlFileLine(mControlFile, 'P', &line)) {
        mUser = WidenBytes(line);
    } else if (!reader || !PSGetUserFromFile(*reader, &mUser)) {
        mUser = mViaAppleTalk != 0 ? u"via Appletalk" : u"UNKNOWN";
    }
    if (!PSGetJobNameFromFile(&mTitle) && !GetTitleFromControlFile(mControlFile, &mTitle)) {
        mTitle = WidenBytes(mDefaultTitle);
    }
    DecodeNTFSIllegalCharsInString(mTitle, 0);
    if (!reader || !GetPageCountFromFile(*reader, &mPageCount)) {
        // The 0 replaces the initial -1, so GetPageCountString shows "0" and not "Unspecified".
        mPageCount = 0;
    }
    if (!reader || !GetPageSizeFromFile(*reader, mPPDPath, &mPageSize)) {
        mPageSize.clear();
    }
    ScanPostScriptFeatures();
    // Code n is stored at index n - 1. A missing code leaves an empty text and the search goes on,
    // so codes 1 and 3 can be set without code 2.
    for (int n = 1; n <= 5; ++n) {
        if (!reader || !GetValidateCodeFromFile(*reader, n, &mCodes[n - 1])) {
            mCodes[n - 1].clear();
        }
    }
}

bool vessik_job::PSGetJobNameFromFile(WString* title) const {
    if (!mSpoolFile) {
        return false;
    }
    SpoolFileReader reader(mSpoolFile->File());
    return PSGetJobNameFromSpool(reader, GetPrintPostscriptCodePage(), title);
}

// Has the same name as the free function that does the scan, hence the :: in the call: without it
// the compiler would find this member, which takes no arguments.
void vessik_job::ScanPostScriptFeatures() {
    PostScriptFeatures features;
    if (mSpoolFile) {
        SpoolFileReader reader(mSpoolFile->File());
        ::ScanPostScriptFeatures(reader, &features);
    } else {
        features.mCopies = u"1";
    }
    mApplication = features.mApplication;
    std::copy(features.mFeatureOrder, features.mFeatureOrder + kFeatureOrderSize, mFeatureOrder);
    mImageSize = features.mImageSize;
    mCopies = features.mCopies;
}

void vessik_job::InitFromRequest(const WString& request) {
    mPageSize = GetRequestValue(request, u"?PageSize=");
    mUser = GetRequestValue(request, u"?User=");
    mTitle = GetRequestValue(request, u"?Name=");
    mSizeText = GetRequestValue(request, u"?Size=");
    mTimeText = GetRequestValue(request, u"?Time=");
    mPrinterText = GetRequestValue(request, u"?Printer=");
    mCopies = GetRequestValue(request, u"?Copies=");
    mImageSize = GetRequestValue(request, u"?ImageSize=");
    mHostText = GetRequestValue(request, u"?Host=");
    mQueueText = GetRequestValue(request, u"?Queue=");
    // Codes are taken in sequence up to the first missing key, so with "?Code1=" and "?Code3="
    // only code 1 is stored. The present flag keeps a key with an empty value from ending the
    // loop.
    for (int n = 1; n <= 5; ++n) {
        bool present = false;
        const WString value = GetRequestValue(request, FormatW(u"?Code%ld=", static_cast<long>(n)), &present);
        if (!present) {
            break;
        }
        mCodes[n - 1] = value;
    }
    mPageCount = DecimalValue(GetRequestValue(request, u"?PageCount="));
}

bool vessik_job::NeedsProcessing() const {
    // One locked read serves both comparisons; two reads could see two different statuses.
    const LONG status = GetStatus();
    return status == eJobStatus_Pending || status == eJobStatus_Deleting;
}

LONG vessik_job::GetStatus() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStatus;
}

const char16_t* vessik_job::GetStatusString() const {
    const LONG status = GetStatus();
    switch (status) {
    case eJobStatus_Pending: return u"Pending";
    case eJobStatus_Suspended: return u"Suspended";
    case eJobStatus_Offline: return u"Offline";
    case eJobStatus_Deleting: return u"Deleting";
    default:
        QVLOG(VessikJob, Warn, "vessik_job::GetStatusString - status is unknown value (%ld)\n",
              static_cast<long>(status));
        return u"Unknown";
    }
}

WString vessik_job::GetCode(int n) const { return n >= 1 && n <= 5 ? mCodes[n - 1] : WString(); }

void vessik_job::GetJobNumberString(WString* out) const { *out = FormatW(u"%u", static_cast<unsigned>(mJobID)); }

void vessik_job::GetAddressString(WString* out) const {
    if (mViaAppleTalk != 0) {
        const auto* at = reinterpret_cast<const SOCKADDR_AT*>(&mClientAddress);
        const auto* net = reinterpret_cast<const BYTE*>(&at->sat_net);
        // The high byte comes first in memory, so bytes 1 and 2 give 1 * 256 + 2 = 258 whatever
        // the processor's byte order. With node 5 and socket 130 the text is "258.5.130".
        const unsigned network = (static_cast<unsigned>(net[0]) << 8) | net[1];  // network order
        *out = FormatW(u"%u.%u.%u", network, static_cast<unsigned>(at->sat_node),
                       static_cast<unsigned>(at->sat_socket));
        return;
    }
    *out = SocketAddressToString(mClientAddress);
}

void vessik_job::GetComputerName(WString* out) const {
    std::string line;
    // An H line wins even when it is empty. A Direct Print job has no control file, so it gets
    // past this test to its own branch.
    if (GetControlFileLine(mControlFile, 'H', &line)) {
        *out = WidenBytes(line);
    } else if (mViaAppleTalk != 0) {
        *out = u"Spooled via Appletalk";
    } else if (mRecordOnly != 0) {
        *out = mHostText.empty() ? WString(u"Unknown") : mHostText;
    } else {
        *out = u"UNKNOWN";
    }
}

void vessik_job::GetReceivedDateAndTime(WString* text, WString* date, WString* time) const {
    SYSTEMTIME t{};
    // A Direct Print job uses the moment of the call, so two calls can give different texts.
    if (mRecordOnly != 0) {
        Installed<Clock>::Get().LocalTime(&t);
    } else {
        FileTimeToLocalSystemTime(mReceived, &t);
    }
    // Only the minute is padded: five past nine reads "9:05".
    const WString clock = FormatW(u"%hu:%02hu", t.wHour, t.wMinute);
    const WString day = FormatW(u"%hu/%hu/%hu", t.wMonth, t.wDay, t.wYear);
    if (text != nullptr) {
        *text = clock + u" on " + day;
    }
    if (date != nullptr) {
        *date = day;
    }
    if (time != nullptr) {
        *time = clock;
    }
}

void vessik_job::GetReceivedString(WString* out) const { GetReceivedDateAndTime(out, nullptr, nullptr); }

// A Direct Print job shows the size text of its request unchanged. A spooled job shows the byte
// count stored at construction, which outlives the closing of the spool file.
void vessik_job::GetSizeString(WString* out) const {
    *out = mRecordOnly != 0 ? mSizeText : FormatW(u"%llu", static_cast<unsigned long long>(mSpoolSize));
}

void vessik_job::GetPageCountString(WString* out) const {
    *out = mPageCount == -1 ? WString(u"Unspecified") : FormatW(u"%ld", static_cast<long>(mPageCount));
}

void vessik_job::GetPageSize(WString* out) const { *out = mPageSize.empty() ? WString(u"Unknown") : mPageSize; }

void vessik_job::GetImageSize(WString* out) const { *out = mImageSize.empty() ? WString(u"Unknown") : mImageSize; }

void vessik_job::GetCopies(WString* out) const { *out = mCopies.empty() ? WString(u"1") : mCopies; }

void vessik_job::CloseSpoolFile(bool deleteFile) { CloseTempFile(mSpoolFile, deleteFile); }
