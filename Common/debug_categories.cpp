// Level and category labels, and the registry table of categories.
#include "Common/debug_categories.h"

#include <strings.h>

// The category list macro is expanded twice here, into the rows of the registry table and into the
// cases of the label switch, so an entry added to the list reaches both. The lookups change no
// state and hand back pointers to string literals or to static rows, which callers must not free.
// Unknown input yields a placeholder label or a null row.
const DebugCategoryRegistryRow kDebugCategoryRegistryRows[] = {
    {"Default level of Debug Logging", "!GlobalDebugLogging", eDebugCategory_Global},
#define QVNT_CATEGORY_ROW(number, label, name, description) {description, #name, number},
    QVNT_DEBUG_CATEGORIES(QVNT_CATEGORY_ROW)
#undef QVNT_CATEGORY_ROW
};

const std::size_t kDebugCategoryRegistryRowCount =
    sizeof kDebugCategoryRegistryRows / sizeof kDebugCategoryRegistryRows[0];

bool gDebugCategorySetFromGlobal[kDebugCategoryCount] = {};

const char* GetDebugLevelName(LONG level) {
    switch (level) {
    case eDebugLevel_GlobalSetting: return "GLOBAL_SETTING";
    case eDebugLevel_Spew: return "SPEW  ";
    case eDebugLevel_Debug: return "DEBUG ";
    case eDebugLevel_Info: return "INFO  ";
    case eDebugLevel_Warn: return "WARN  ";
    case eDebugLevel_Error: return "ERROR ";
    case eDebugLevel_Fatal: return "FATAL ";
    default: return " ????? ";
    }
}

const char* GetDebugCategoryLabel(DWORD category) {
    switch (category) {
    case eDebugCategory_Assert: return "ASSRT ";
// A number listed twice would make two equal case labels and stop the build.
#define QVNT_CATEGORY_LABEL(number, label, name, description) \
    case number:                                              \
        return label;
        QVNT_DEBUG_CATEGORIES(QVNT_CATEGORY_LABEL)
#undef QVNT_CATEGORY_LABEL
    default: return "???? ";
    }
}

const DebugCategoryRegistryRow* FindDebugCategoryRow(const char* valueName) {
    // The scan includes the global row, so "!globaldebuglogging" finds category 1.
    for (const DebugCategoryRegistryRow& row : kDebugCategoryRegistryRows) {
        if (strcasecmp(row.mValueName, valueName) == 0) {
            return &row;
        }
    }
    return nullptr;
}
