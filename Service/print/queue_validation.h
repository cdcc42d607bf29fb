// A print queue's validation codes: the validators built from the queue's
// validation configuration (one vessik_validator per line, numbered from
// 1) and the check of a job's embedded codes against them.
//
// Validation fails closed. A configuration that cannot be built leaves the
// queue with no validators but still requiring codes, so every job is
// refused until the configuration is mended and rebuilt. A job passes when
// validator n accepts its code n for every validator, a missing code
// counting as empty (a "novalidate" validator accepts anything).
//
// The validators are replaced as a whole under the object's lock; checks
// take a reference to the set in force and run without the lock. Log lines
// go to the category VessikQueue.
#pragma once

#include "Service/print/vessik_validator.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SpoolReader;

// The most codes a job carries.
constexpr LONG kMaxValidationCodes = 5;

class QueueValidators {
public:
    // Rebuilds from the configuration: one line per validator, each ended
    // by a line feed (text after the last one is ignored; an empty line
    // ends the list). A line that cannot be parsed or whose codes cannot be
    // loaded writes the warning event and leaves the queue misconfigured.
    bool build_validators(const WString& queueName, const WString& config);

    // Validators are in force.
    bool HasValidationCodes() const;
    // Jobs must carry codes: validators are in force, or the configuration
    // could not be built.
    bool RequiresCodes() const;
    bool IsMisconfigured() const;
    std::size_t GetValidatorCount() const;

    // Forwarded to validator n (1-based); false, logged, for a number
    // outside the validators.
    bool validate_code(LONG n, const std::string& code) const;
    bool get_client_validation_config(LONG n, WString* out) const;
    // The code list of validator n, only when it lets clients browse;
    // false (logged) for a "nobrowse" validator or a number outside them.
    bool get_validation_browse_codes(LONG n, std::string* out) const;

    // Codes a client sent (codes[n-1] is code n; a missing one empty),
    // checked as a job's embedded codes are: every validator's code must
    // pass, and a misconfigured queue refuses them all.
    bool check_codes(const WString& queueName, const std::vector<std::string>& codes) const;

    // The codes a job's data embeds ("%TNWValidateCode<n>" lines of its
    // first 4096 bytes), checked against the validators.
    bool check_codes_in_postscript(const WString& queueName, const SpoolReader& data) const;

private:
    using ValidatorSet = std::vector<std::unique_ptr<vessik_validator>>;
    std::shared_ptr<const ValidatorSet> Snapshot() const;
    const vessik_validator* Find(const ValidatorSet& set, LONG n, const char* call) const;

    mutable std::mutex mLock;
    std::shared_ptr<const ValidatorSet> mValidators = std::make_shared<ValidatorSet>();  // guarded by mLock
    bool mMisconfigured = false;                                                        // guarded by mLock
};
