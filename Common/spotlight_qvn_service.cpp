// Reading and reporting the Spotlight settings.
#include "Common/spotlight_qvn_service.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/log_entry_points.h"

// Holds the live Spotlight settings as process-wide atomics and keeps them in step with the
// registry. A table ties each registry value name to its variable and default, and one refresh
// loop walks that table: it reads or creates the value, publishes it, caps the two settings that
// have a maximum, and writes log lines about it. The initial values here match the table's
// defaults, so a variable holds the same number before the first read as it gets when its registry
// value is missing; change both together.
std::atomic<DWORD> gSpotlightIntegrity{0};
std::atomic<DWORD> gSpotlightSessionIntegrity{0};
std::atomic<DWORD> gSpotlightPoolIntegrity{0};
std::atomic<DWORD> gSpotlightEnabled{0};
std::atomic<DWORD> gNumSpotlightSearchResults{1000};
std::atomic<DWORD> gSpotlightKeypressDelay{150};
std::atomic<DWORD> gSpotlightEnabledAllVolumes{0};
std::atomic<DWORD> gSpotlightUsesWindowsKindClassification{1};
std::atomic<DWORD> gSpotlightIgnoresUnknownTerms{1};

namespace {

// Ties one registry value to the variable that publishes it. The address in mVariable also serves
// as the setting's identity when the refresh loop decides whether a cap applies.
struct SpotlightValue {
    const char* mName;
    std::atomic<DWORD>* mVariable;
    // Used twice: written to the registry when the value can't be read, and compared with the
    // current value to tell the log whether the setting differs from its default.
    DWORD mDefault;
};

// Table order is log order. A new entry is read, stored and logged with no further code, but it
// gets an explanation only if Explain has a branch for its exact name.
const SpotlightValue kSpotlightValues[] = {
    {"SpotlightIntegrity", &gSpotlightIntegrity, 0},
    {"SpotlightSessionIntegrity", &gSpotlightSessionIntegrity, 0},
    {"SpotlightPoolIntegrity", &gSpotlightPoolIntegrity, 0},
    {"SpotlightEnabled", &gSpotlightEnabled, 0},
    {"NumSpotlightSearchResults", &gNumSpotlightSearchResults, 1000},
    {"SpotlightKeypressDelay", &gSpotlightKeypressDelay, 150},
    {"SpotlightEnabledAllVolumes", &gSpotlightEnabledAllVolumes, 0},
    {"SpotlightUsesWindowsKindClassification", &gSpotlightUsesWindowsKindClassification, 1},
    {"SpotlightIgnoresUnknownTerms", &gSpotlightIgnoresUnknownTerms, 1},
};

// Passing the text through "%s" keeps any percent sign in it from being taken as a format
// specifier.
void Line(const char* text) { QuorvantService::LogConfigurationLine("%s", text); }

// Chooses the wording by setting name; a name without a branch logs nothing. The std::string makes
// the comparisons below work on characters rather than on pointers.
void Explain(const SpotlightValue& setting, DWORD v) {
    const std::string name = setting.mName;
    // The three integrity settings count any nonzero value as ON, while the other on/off settings
    // below require exactly 1. A value of 2 is therefore reported as ON here but as OFF for
    // SpotlightEnabled.
    if (name == "SpotlightIntegrity") {
        Line(v != 0 ? "\t\tWhen SpotlightIntegrity is ON, Spotlight protocol WILL be checked for internal consistency "
                      "(small perfomance hit)\n"
                    : "\t\tWhen SpotlightIntegrity is OFF, Spotlight protocol WILL NOT be checked for internal "
                      "consistency\n");
    } else if (name == "SpotlightSessionIntegrity") {
        if (v != 0) {
            Line("\t\tWhen SpotlightSessionIntegrity is ON, Spotlight client sessions WILL be checked for internal "
                 "consistency (small perfomance hit)\n");
            Line("\t\t\tTo take effect it must be on when any volume is mounted by the client. (remount the volume "
                 "with key on)\n");
            Line("\t\t\tIf on when the volume was mounted, checking will persist until the volume is unmounted. "
                 "(volume remounted with key off)\n");
        } else {
            Line("\t\tWhen SpotlightSessionIntegrity is OFF, Spotlight client sessions WILL NOT be checked for "
                 "internal consistency\n");
        }
    } else if (name == "SpotlightPoolIntegrity") {
        Line(v != 0 ? "\t\tWhen SpotlightPoolIntegrity is ON, Spotlight pooled objects WILL be checked for internal "
                      "consistency (small perfomance hit)\n"
                    : "\t\tWhen SpotlightPoolIntegrity is OFF, Spotlight pooled objects WILL NOT be checked for "
                      "internal consistency\n");
    } else if (name == "SpotlightEnabled") {
        Line(v == 1 ? "\t\tGlobal support for Spotlight searching is ON. (will affect all newly mounted volumes)\n"
                    : "\t\tGlobal support for Spotlight searching is OFF. (will affect all newly mounted volumes)\n");
    } else if (name == "NumSpotlightSearchResults") {
        // Zero means no limit, and it passes the upper-limit check in RefreshRegistry untouched
        // because it is never greater than the maximum.
        if (v == 0) {
            Line("\t\tNumber of results returned for a Spotlight search is unlimited.\n");
        } else {
            QuorvantService::LogConfigurationLine(
                "\t\tUpper limit on the number of results returned for any Spotlight search is %u. [Maximum value is "
                "%u, (set to 0 for unlimited)]\n",
                v, SpotlightRefreshableQVNService::kMaxNumSpotlightSearchResults);
        }
    } else if (name == "SpotlightKeypressDelay") {
        // This literal repeats the table's default for the delay, so the "this is the default"
        // wording must change along with it.
        if (v == 150) {
            QuorvantService::LogConfigurationLine(
                "\t\tSpotlight Keypress Delay is %dms.  (this is the default, a value of 0 would be no delay)\n\t\t\tThe "
                "delay allows the client to smoothly build up a query. (but not tax the server by returning results on "
                "each new keypress)\n",
                static_cast<LONG>(v));
        } else if (v == 0) {
            Line("\t\tSpotlight Keypress Delay is 0ms.\n\t\t\tThe server will be immediately responsive to each new "
                 "keypress in a Spotlight query.\n");
        } else {
            QuorvantService::LogConfigurationLine(
                "\t\tSpotlight Keypress Delay is %dms.  (a value of 0 would be no delay)\n\t\t\tThe delay allows the "
                "client to smoothly build up a query. (but not tax the server by returning results on each new "
                "keypress)\n",
                static_cast<LONG>(v));
        }
    } else if (name == "SpotlightEnabledAllVolumes") {
        Line(v == 1 ? "\t\tSpotlight searching is enabled for all volumes (will affect all newly mounted volumes)\n"
                    : "\t\tSpotlight searching is disabled for all volumes (will affect all newly mounted volumes)\n");
    } else if (name == "SpotlightUsesWindowsKindClassification") {
        Line(v == 1 ? "\t\tSpotlight searching will use the Windows 'kind' classification for file types.\n"
                    : "\t\tSpotlight searching will NOT use the Windows 'kind' classification for file types, and will "
                      "find types based on file extension.\n");
    } else if (name == "SpotlightIgnoresUnknownTerms") {
        Line(v == 1 ? "\t\tSpotlight searching will ignore any unknown search terms.\n"
                    : "\t\tSpotlight searching reject queries containing one or more unknown search terms.\n");
    }
}

}  // namespace

// Handles each setting completely before the next, so its value line and its explanation stay
// together in the log.
void SpotlightRefreshableQVNService::RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) {
    // Either flag triggers a registry read. With both false, the loop works from the values
    // already in the variables, which allows logging the current state without reading the
    // registry.
    const bool read = refresh || updateNonRefreshable;
    if (log) {
        std::string path;
        GetSpotlightRefreshableRegistryKeyPath(mServiceName, &path);
        LogConfigurationLine("'Spotlight Refreshable' registry configuration: ('%s')\n", path.c_str());
    }
    for (const SpotlightValue& setting : kSpotlightValues) {
        DWORD v = setting.mVariable->load();
        if (read) {
            // When the read fails, the default is used and also written back, so the value then
            // exists in the registry for an administrator to find and edit.
            if (!GetSpotlightRefreshableRegistryREG_DWORD(mServiceName, setting.mName, &v)) {
                v = setting.mDefault;
                SetSpotlightRefreshableRegistryREG_DWORD(mServiceName, setting.mName, v);
            }
            setting.mVariable->store(v);
            // The delay is capped before anything is logged, so both log lines show the capped
            // number. The setter updates the variable and the registry but not the local copy,
            // hence the assignment to v after it.
            if (setting.mVariable == &gSpotlightKeypressDelay && v > kMaxSpotlightKeypressDelay) {
                SetSpotlightKeypressDelay(kMaxSpotlightKeypressDelay);
                v = kMaxSpotlightKeypressDelay;
            }
        }
        if (log) {
            LogConfigurationValue(setting.mName, v != setting.mDefault, static_cast<LONG>(v));
        }
        // The limit is reported as read, then clamped.
        if (setting.mVariable == &gNumSpotlightSearchResults && v > kMaxNumSpotlightSearchResults) {
            // Lowering v as well makes the explanation below state the limit in force. With a
            // registry value five above the maximum, the value line shows the larger number and
            // the explanation shows the maximum. This check sits outside the read block, so it
            // also applies to a value taken from the variable.
            v = kMaxNumSpotlightSearchResults;
            gNumSpotlightSearchResults = v;
            SetSpotlightRefreshableRegistryREG_DWORD(mServiceName, setting.mName, v);
        }
        if (log) {
            Explain(setting, v);
        }
    }
    if (log) {
        Line("\n");
    }
}

void SpotlightRefreshableQVNService::SetSpotlightKeypressDelay(DWORD spotlightKeypressDelay) {
    // The precondition is narrower than the name suggests: the argument must be the maximum
    // itself, as in the call from RefreshRegistry, which uses this only to apply the cap.
    ASSERT_LOG(spotlightKeypressDelay == SpotlightRefreshableQVNService::kMaxSpotlightKeypressDelay);
    gSpotlightKeypressDelay = spotlightKeypressDelay;
    SetSpotlightRefreshableRegistryREG_DWORD(mServiceName, "SpotlightKeypressDelay", spotlightKeypressDelay);
}

// No values are read or stored here, so the two refresh flags are left unnamed and only the
// heading with its key path is logged.
void SpotlightNonRefreshableQVNService::RefreshRegistry(bool log, bool, bool) {
    if (log) {
        std::string path;
        GetSpotlightNonRefreshableRegistryKeyPath(mServiceName, &path);
        LogConfigurationLine("'Spotlight NonRefreshable' registry configuration: ('%s')\n", path.c_str());
        Line("\n");
    }
}
