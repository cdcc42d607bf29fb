// The three levels of the service-object chain that own the debug log's
// settings: DebugNonRefreshable (read at start-up and on a restart from
// the administration program), DebugRefreshable and DebugLogging (read at
// start-up and on every refresh). The values land in the log core's
// process-wide settings (gDebugLogSettings) and thresholds
// (gDebugThresholds); a missing or out-of-range value takes its default,
// and the default is written back, so one start fills the keys.
//
// A DebugLogging value's first character, in any case, sets its category's
// threshold: S(pew) D(ebug) I(nfo) W(arn) E(rror) F(atal), or G for the
// global level (!GlobalDebugLogging itself: WARN). Any other character is
// reported by an assertion and takes the global level; an empty value takes
// the global level. Values beginning with S or D set the verbose-logging flag.
#pragma once

#include "Common/QuorvantService.h"

#include <cstddef>

// The DebugLogging values in reading order: the global level first, so
// that "G" refers to the value of this same read.
extern const char* const kDebugLoggingReadOrder[];
extern const std::size_t kDebugLoggingReadOrderCount;

class DebugNonRefreshableQVNService : public NonRefreshableQVNService {
public:
    void RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) override;
};

class DebugRefreshableQVNService : public DebugNonRefreshableQVNService {
public:
    void RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) override;
};

class DebugOutQVNService : public DebugRefreshableQVNService {
public:
    void RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) override;
};

// The threshold that a DebugLogging text gives; `global` is the global
// level's threshold of this read. Sets `fromGlobal` for texts beginning
// with G and `verbose` for S and D.
LONG DebugThresholdFromText(const std::string& text, bool isGlobalRow, LONG global, bool* fromGlobal, bool* verbose);
