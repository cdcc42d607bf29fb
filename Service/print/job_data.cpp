// The job data stream of a spool file.
#include "Service/print/job_data.h"

#include "Common/log_entry_points.h"
#include "Service/print/tempfile.h"

#include <cstring>

namespace {

// Turns a job record into one flat run of bytes and back, and keeps those bytes in a named stream
// of the job's spool file. Save writes what Serialize builds; Load reads the stream, checks its
// size and hands it to Parse, which walks the fields with an offset that TakeString moves on. The
// bytes carry no field tags, so Serialize and Parse must keep the same order.
void AppendString(std::string& out, const std::string& text) {
    // A string ends at its first NUL, as it is read back.
    out.append(text.c_str());
    out.push_back('\0');
}

// On success `*at` lands just past the NUL, where the next field begins. Without a NUL neither
// output changes.
bool TakeString(const std::string& bytes, std::size_t* at, std::string* text) {
    const std::size_t end = bytes.find('\0', *at);
    if (end == std::string::npos) {
        return false;
    }
    *text = bytes.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

}  // namespace

std::string JobData::Serialize() const {
    std::string out;
    AppendString(out, mControlFile);
    AppendString(out, mDataFileName);
    out.append(reinterpret_cast<const char*>(&mClientAddress), kJobDataAddressBytes);
    AppendString(out, mPPDPath);
    out.push_back(static_cast<char>(mAppleTalk));
    return out;
}

bool JobData::Parse(const std::string& bytes) {
    // Filled apart from `*this`, so a record that breaks off halfway leaves the object as it was.
    JobData parsed;
    std::size_t at = 0;
    // The subtraction cannot wrap: a successful TakeString leaves `at` no larger than the size.
    if (!TakeString(bytes, &at, &parsed.mControlFile) || !TakeString(bytes, &at, &parsed.mDataFileName) ||
        bytes.size() - at < kJobDataAddressBytes) {
        return false;
    }
    std::memcpy(&parsed.mClientAddress, bytes.data() + at, kJobDataAddressBytes);
    at += kJobDataAddressBytes;
    // If `at` has reached the size here, the PPD path was the last field and the flag byte is
    // absent.
    if (!TakeString(bytes, &at, &parsed.mPPDPath) || at >= bytes.size()) {
        return false;
    }
    parsed.mAppleTalk = static_cast<BYTE>(bytes[at]);
    *this = std::move(parsed);
    return true;
}

bool JobData::Save(SpoolFile& file) const {
    const DWORD error = file.File().CreateStream(kJobDataStreamName, Serialize());
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        QVLOG(VessikQueue, Warn, "**** Failed to open print job data stream, job data will not be persisted ****\n");
        return false;
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(VessikQueue, Warn,
              "**** Failed to save job data to job data stream (error code = %d), job data will not be persisted ****\n",
              static_cast<int>(error));
        return false;
    }
    return true;
}

bool JobData::Load(SpoolFile& file) {
    std::string bytes;
    const DWORD error = file.File().ReadStream(kJobDataStreamName, &bytes);
    if (error == ERROR_FILE_NOT_FOUND) {
        QVLOG(VessikQueue, Warn, "**** Failed to open print job data stream, the job will not be processed ****\n");
        return false;
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(VessikQueue, Warn,
              "**** Failed to read job data stream, the job will not be processed (error code = %d) ****\n",
              static_cast<int>(error));
        return false;
    }
    // Three empty strings with their NULs, the address and the flag make 132 bytes. Parse still
    // has to check, as a long enough stream can lack a NUL.
    if (bytes.size() < kMinJobDataStreamBytes) {
        QVLOG(VessikQueue, Warn, "**** Job data stream exists but is invalid, the job will not be processed ****\n");
        return false;
    }
    if (!Parse(bytes)) {
        QVLOG(VessikQueue, Warn, "**** Job data stream contains invalid data, the job will not be processed ****\n");
        return false;
    }
    return true;
}
