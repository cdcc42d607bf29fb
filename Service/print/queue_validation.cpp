// A print queue's validators and the check of a job's codes.
#include "Service/print/queue_validation.h"

#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/print/vessik_job_readers.h"

#include <algorithm>

namespace {

// Codes are read as bytes widened to UTF-16 units: back to the bytes.
std::string NarrowCode(const WString& code) {
    // Keeps the low byte of each unit, so U+00E9 becomes the byte 0xE9 again. This only reverses a
    // byte-by-byte widening: a unit above 0xFF would lose its high byte.
    std::string bytes;
    bytes.reserve(code.size());
    for (char16_t unit : code) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
    }
    return bytes;
}

}  // namespace

// Parses the lines and loads the codes into a local set without holding mLock, so checks go on
// against the old set meanwhile. Only the finished result is swapped in, at the end.
bool QueueValidators::build_validators(const WString& queueName, const WString& config) {
    const std::string name = Utf16ToUtf8(queueName);
    auto built = std::make_shared<ValidatorSet>();
    bool failed = false;
    std::size_t at = 0;
    for (LONG index = 0;; ++index) {
        const std::size_t end = config.find(u'\n', at);
        // Neither case is a failure. With "a\nb\n\nc\n" the third search finds the line feed at
        // `at` itself (4), so two validators are built and "c" is not read. An empty configuration
        // succeeds with no validators, and the queue then needs no codes.
        if (end == WString::npos || end == at) {
            break;
        }
        const WString line = config.substr(at, end - at);
        QVLOG(VessikQueue, Debug, "vessik_queue::build_validators: queue (%s), validator (%ld) config: %s\n",
              name.c_str(), static_cast<long>(index), Utf16ToUtf8(line).c_str());
        auto validator = std::make_unique<vessik_validator>();
        if (!validator->set_config(line)) {
            QVLOG(VessikQueue, Warn, "vessik_queue::build_validators() failed to parse configuration\n");
            failed = true;
            break;
        }
        if (!validator->load_codes()) {
            QVLOG(VessikQueue, Warn, "vessik_queue::build_validators() failed to load codes\n");
            failed = true;
            break;
        }
        QVLOG(VessikQueue, Debug, "vessik_queue::build_validators() successfully built\n");
        built->push_back(std::move(validator));
        at = end + 1;
    }
    if (failed) {
        AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                              u"Queue '%ls' has misconfigured validation codes. Make sure your validation code files "
                              u"are accessible and properly formatted.",
                              queueName.c_str());
        // Drops the validators built before the failing line, so that no partial set comes into
        // force. The empty set by itself would let every job pass; it is mMisconfigured that makes
        // the checks refuse.
        built = std::make_shared<ValidatorSet>();
    }
    // The set and the flag change under one lock, so no reader can see the empty set of a failed
    // build without its flag. A check still running keeps the old set alive through its own
    // reference.
    std::lock_guard<std::mutex> lock(mLock);
    mValidators = std::move(built);
    mMisconfigured = failed;
    return !failed;
}

// The pointer has to be copied under the lock because build_validators replaces it, but the set
// behind it is not changed once published and can be read without the lock. It is never null: it
// starts as an empty set and each build stores another, so callers use it untested.
std::shared_ptr<const QueueValidators::ValidatorSet> QueueValidators::Snapshot() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mValidators;
}

// Also false for a misconfigured queue, whose set is empty. RequiresCodes is the one that tells
// whether jobs must carry codes.
bool QueueValidators::HasValidationCodes() const { return !Snapshot()->empty(); }

bool QueueValidators::IsMisconfigured() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mMisconfigured;
}

bool QueueValidators::RequiresCodes() const {
    // Reads both members under one lock so that they belong to the same build. Calling
    // IsMisconfigured or Snapshot from here would lock mLock a second time, which std::mutex does
    // not allow.
    std::lock_guard<std::mutex> lock(mLock);
    return mMisconfigured || !mValidators->empty();
}

std::size_t QueueValidators::GetValidatorCount() const { return Snapshot()->size(); }

// Searches the caller's set instead of taking its own snapshot: the plain pointer it returns is
// valid only while the caller holds that set. `call` serves the log line alone.
const vessik_validator* QueueValidators::Find(const ValidatorSet& set, LONG n, const char* call) const {
    // The first test is what catches 0, which would pass the second and then index before the
    // first element. With three validators, 1 to 3 are accepted and become indexes 0 to 2.
    if (n < 1 || static_cast<std::size_t>(n) > set.size()) {
        QVLOG(VessikQueue, Info, "vessik_queue::%s: invalid validator # (%ld)\n", call, static_cast<long>(n));
        return nullptr;
    }
    return set[static_cast<std::size_t>(n) - 1].get();
}

bool QueueValidators::validate_code(LONG n, const std::string& code) const {
    const auto set = Snapshot();
    const vessik_validator* validator = Find(*set, n, "validate_code");
    return validator != nullptr && validator->validate_code(code);
}

bool QueueValidators::get_client_validation_config(LONG n, WString* out) const {
    const auto set = Snapshot();
    const vessik_validator* validator = Find(*set, n, "get_client_validation_config");
    return validator != nullptr && validator->get_client_config(out);
}

bool QueueValidators::get_validation_browse_codes(LONG n, std::string* out) const {
    const auto set = Snapshot();
    const vessik_validator* validator = Find(*set, n, "get_validation_browse_codes");
    if (validator == nullptr) {
        return false;
    }
    if (!validator->GetBrowse()) {
        QVLOG(VessikQueue, Info, "vessik_queue::get_validation_browse_codes: validator # %ld does not allow browsing\n",
              static_cast<long>(n));
        return false;
    }
    return validator->list_codes(out);
}

bool QueueValidators::check_codes(const WString& queueName, const std::vector<std::string>& codes) const {
    std::shared_ptr<const ValidatorSet> set;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Must be tested before the loop: a misconfigured queue has an empty set, for which the
        // loop would run zero times and return true.
        if (mMisconfigured) {
            QVLOG(VessikQueue, Warn,
                  "vessik_queue::check_codes()  queue '%s' has misconfigured validation codes, the request is "
                  "refused\n",
                  Utf16ToUtf8(queueName).c_str());
            return false;
        }
        set = mValidators;
    }
    // Runs over the validators, not over the codes sent. With two validators and the single code
    // "12", the second validator is given an empty string; surplus codes are ignored. The first
    // refusal ends the check.
    for (std::size_t n = 1; n <= set->size(); ++n) {
        const std::string code = n <= codes.size() ? codes[n - 1] : std::string();
        if (!(*set)[n - 1]->validate_code(code)) {
            QVLOG(VessikQueue, Info, "vessik_queue::check_codes()  code %u '%s' refused for queue '%s'\n",
                  static_cast<unsigned>(n), code.c_str(), Utf16ToUtf8(queueName).c_str());
            return false;
        }
    }
    return true;
}

bool QueueValidators::check_codes_in_postscript(const WString& queueName, const SpoolReader& data) const {
    std::shared_ptr<const ValidatorSet> set;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mMisconfigured) {
            QVLOG(VessikQueue, Warn,
                  "vessik_queue::check_codes_in_postscript()  queue '%s' has misconfigured validation codes, the "
                  "print job will be rejected\n",
                  Utf16ToUtf8(queueName).c_str());
            return false;
        }
        set = mValidators;
    }
    const LONG count = static_cast<LONG>(std::min<std::size_t>(set->size(), kMaxValidationCodes));
    for (LONG n = 1; n <= count; ++n) {
        WString code;
        // A missing code is not refused here but passed on for the validator to decide. `code` is
        // declared inside the loop so that the previous round's code cannot stand in for a missing
        // one. Only n == 1 logs, which keeps a job without codes to a single such warning.
        if (!GetValidateCodeFromFile(data, n, &code) && n == 1) {
            QVLOG(VessikQueue, Warn,
                  "vessik_queue::check_codes_in_postscript()  No embedded validator codes present in Postscript\n");
        }
        const std::string narrow = NarrowCode(code);
        if (!(*set)[static_cast<std::size_t>(n) - 1]->validate_code(narrow)) {
            QVLOG(VessikQueue, Warn,
                  "vessik_queue::check_codes_in_postscript()  Failed to validate code %1d '%s', for queue '%s'\n\tthe "
                  "print job will be rejected\n",
                  static_cast<int>(n), narrow.c_str(), Utf16ToUtf8(queueName).c_str());
            return false;
        }
    }
    return true;
}
