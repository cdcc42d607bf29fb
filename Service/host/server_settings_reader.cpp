// The full settings read of the AFP server: every value in its reading
// order, with its range rule, the moment it takes effect and its
// configuration line.
#include "Service/host/server_settings_reader.h"

#include "Common/PDHManager.h"
#include "Common/ServiceQVNService.h"
#include "Common/qvn_hash_map.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Service/catalog/tables/id_index_map.h"
#include "Common/setting_defaults.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/Performance/performance_report.h"
#include "Service/catalog/type_creator_map.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/host_facts.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/credential_cipher.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/runtime/runtime_settings.h"

#include <cstdarg>
#include <cstring>
#include <functional>

namespace {

// Both prefixes are 20 characters wide, the five blanks of the second standing where "User "
// stands in the first, so the texts after them line up in the log. Keep the widths equal when
// changing either one.
constexpr const char* kUserPrefix = "User Configuration: ";
constexpr const char* kDefaultPrefix = "     Configuration: ";

const char* Prefix(bool fromRegistry) { return fromRegistry ? kUserPrefix : kDefaultPrefix; }

// Formats only once the level is known to be enabled, so a switched-off line costs no formatting.
// Levels from eDebugLevel_Warn upwards go out as warnings and lower ones as information. The
// finished text is handed on as an argument of "%s", because a percent sign in a registry value
// would otherwise be read as a conversion the second time round.
void LogAt(LONG level, const char* format, std::va_list args) {
    if (!IsDebugLevelEnabled(eDebugCategory_AfpUtil, level)) {
        return;
    }
    const std::string text = FormatAV(format, args);
    if (level >= eDebugLevel_Warn) {
        LogAfpUtilWarn("%s", text.c_str());
    } else {
        LogAfpUtilInfo("%s", text.c_str());
    }
}

// A line written as formatted, at INFO / at WARN.
void Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Info(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    LogAt(eDebugLevel_Info, format, args);
    va_end(args);
}

// The attribute lets the compiler check the arguments against a literal format: parameter 1 is the
// format and the variable arguments begin at 2. It sits on a separate declaration because GCC does
// not accept it in this position on a definition.
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    LogAt(eDebugLevel_Warn, format, args);
    va_end(args);
}

// A configuration line at INFO: the prefix by where the value came from,
// then the formatted text.
void Line(bool fromRegistry, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Tests the level itself instead of going through LogAt, since the prefix has to be joined to the
// formatted text in one log call. The format brings its own trailing newline; none is added here.
void Line(bool fromRegistry, const char* format, ...) {
    if (!IsDebugLevelEnabled(eDebugCategory_AfpUtil, eDebugLevel_Info)) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    const std::string text = FormatAV(format, args);
    va_end(args);
    LogAfpUtilInfo("%s%s", Prefix(fromRegistry), text.c_str());
}

// The on and off texts of a boolean setting of the usual form.
struct BooleanTexts {
    // Both strings are complete log lines with their newline, so a pair can also be written out by
    // hand where the off case is not simply the negated on case.
    std::string mOn;
    std::string mOff;
};

// Builds the pair from one subject and one verb phrase. Texts("Server", "respond to tickles")
// gives "Server will respond to tickles.\n" and "Server will not respond to tickles.\n", so the
// phrase must begin with a bare infinitive and carry no full stop.
BooleanTexts Texts(const char* subject, const char* phrase) {
    return {std::string(subject) + " will " + phrase + ".\n", std::string(subject) + " will not " + phrase + ".\n"};
}

// When a value read now takes effect.
enum Apply { eApply_Always, eApply_AtStart };

// Turns a stored time back into the seconds that the log lines show. The division drops any part
// of a second, which loses nothing for values that were stored as whole seconds multiplied by
// k100nsPerSecond.
struct UINT64Seconds {
    static DWORD From100ns(UINT64 value) { return static_cast<DWORD>(value / k100nsPerSecond); }
};

// Carries the two open registry keys and the update flag through all the row readers, so that each
// row names only its value. It borrows the keys and closes neither, so they must stay open for as
// long as the reader is used; ReadServerSettings holds them in guards declared before it.
class SettingsReader {
public:
    SettingsReader(HKEY refreshable, HKEY nonRefreshable, bool update)
        : mRefreshable(refreshable), mNonRefreshable(nonRefreshable), mUpdate(update) {}

    // An eApply_Always value is taken at every read, an eApply_AtStart value only when the read
    // was asked to update the non-refreshable settings. With mUpdate false, an eApply_AtStart row
    // is still read and logged but not stored.
    bool Applies(Apply apply) const { return apply == eApply_Always || mUpdate; }
    bool Update() const { return mUpdate; }
    HKEY Refreshable() const { return mRefreshable; }
    HKEY NonRefreshable() const { return mNonRefreshable; }

    // A DWORD of an open key, read into 4 bytes whatever its type; a value
    // that does not fit, or any read error, counts as missing.
    static bool Dword(HKEY key, const char* name, DWORD* value) { return GetOpenRegistryREG_DWORD(key, name, value); }

    // Shorthand for the refreshable key here and the non-refreshable key below. Neither looks at
    // mUpdate, so a caller that reads through N has to ask Update() or Applies() itself before it
    // stores the value.
    bool R(const char* name, DWORD* value) const { return Dword(mRefreshable, name, value); }
    bool N(const char* name, DWORD* value) const { return Dword(mNonRefreshable, name, value); }

    // A boolean setting of `key`: applied when `apply` allows, logged with
    // the value read (or the value in force when missing).
    void Boolean(HKEY key, const char* name, Apply apply, std::atomic<bool>& variable, const BooleanTexts& texts) {
        // The lambda holds a reference to the caller's atomic. That is sound because the other
        // overload calls the setter before it returns and does not keep it.
        Boolean(key, name, apply, variable.load(), [&variable](bool value) { variable = value; }, texts);
    }

    // The same for a setting that its module keeps: `current` is the value
    // in force, `store` its setter.
    void Boolean(HKEY key, const char* name, Apply apply, bool current, const std::function<void(bool)>& store,
                 const BooleanTexts& texts) {
        // Any non-zero number counts as on. A missing value never reaches the setter, so the
        // setting in force stays as it is, and the line then shows that setting with the default
        // prefix.
        DWORD read = 0;
        const bool present = Dword(key, name, &read);
        const bool value = present ? read != 0 : current;
        if (present && Applies(apply)) {
            store(value);
        }
        // Logs `value`, not what is in force. If an eApply_AtStart setting is on and the registry
        // now holds 0, a refresh logs the "will not" text while the variable stays on until a read
        // that updates.
        LogBooleanSetting(value, present, texts.mOn, texts.mOff);
    }

private:
    HKEY mRefreshable;
    HKEY mNonRefreshable;
    bool mUpdate;
};

// ---- the rows with rules of their own ----

void ReadAFPTCPPort(SettingsReader& reader) {
    DWORD port = 0;
    if (!reader.R("AFPTCPPort", &port)) {
        Info("%sFile Server will use default AFP port %hu.\n", kDefaultPrefix, static_cast<unsigned short>(GetAFPTCPPort()));
        return;
    }
    // Tested ahead of the range check and the store, so the "non-default" line below is written
    // only for a port that really differs from the default.
    if (port == kDefaultAFPTCPPort) {
        return;  // the default, stored explicitly: nothing to say
    }
    // The upper bound also protects the narrowing cast further down: a port accepted here fits an
    // unsigned short, so the logged number is the stored one.
    if (port < 1 || port > 65535) {
        Warn("User Configuration: invalid port in registry key (%u, 0x%08X); will use default AFP port.\n", port, port);
        return;
    }
    gServerSettings.mAFPTCPPort = port;
    Info("User Configuration: File Server will use non-default AFP port %hu.\n", static_cast<unsigned short>(port));
}

// ClientDisconnectTime, then ClientDisconnectAtShutdownTime, which must
// leave the clients at least five seconds more than the first.
void ReadClientDisconnectTimes(SettingsReader& reader) {
    DWORD seconds = 0;
    const bool present = reader.N("ClientDisconnectTime", &seconds);
    // Accepted values are 0 to 599 seconds, so 600 is already refused. A refused value is not cut
    // down to the limit: nothing is stored and the warning names the time in force.
    if (present && seconds > 599) {
        Warn("User Configuration: invalid client disconnect time specified (%u); will use %u seconds.\n", seconds,
             UINT64Seconds::From100ns(GetClientDisconnectTime()));
    } else {
        // The store waits for an updating read, but the line below is written either way. During a
        // refresh it therefore shows the registry's new number although the old one goes on being
        // used.
        if (present && reader.Update()) {
            gServerSettings.mClientDisconnectTime = seconds * k100nsPerSecond;
        }
        Line(present, "client disconnect time will be %u seconds.\n",
             present ? seconds : UINT64Seconds::From100ns(GetClientDisconnectTime()));
    }

    DWORD atShutdown = 0;
    const bool shutdownPresent = reader.N("ClientDisconnectAtShutdownTime", &atShutdown);
    // Starts from the value in force so that a missing registry value still passes through the
    // lower limit below. Otherwise a raised ClientDisconnectTime could overtake a shutdown time
    // that nobody configured.
    UINT64 value = GetClientDisconnectAtShutdownTime();
    if (shutdownPresent) {
        if (atShutdown > 599) {
            Warn("User Configuration: invalid client disconnect time at shutdown specified (%u); will use %u "
                 "seconds.\n",
                 atShutdown, kDefaultClientDisconnectAtShutdownSeconds);
            // Here a value above 599 is replaced by the fixed default, unlike
            // ClientDisconnectTime, where it leaves the setting in force untouched. The
            // replacement then runs through the same lower limit as an accepted value.
            atShutdown = kDefaultClientDisconnectAtShutdownSeconds;
        }
        value = atShutdown * k100nsPerSecond;
    }
    // Uses the first time through its getter, which is why that one has to be read and stored
    // before this point. With a ClientDisconnectTime of 120 seconds and a shutdown time of 60,
    // `least` is 125 seconds and 125 is what gets stored and logged. A shutdown time of 200 would
    // pass unchanged.
    const UINT64 least = GetClientDisconnectTime() + 5 * k100nsPerSecond;
    if (value < least) {
        value = least;
    }
    // Does not ask whether the value was present: an updating read stores the result in each case,
    // so that a lower limit applied to the default or current time takes hold too.
    if (reader.Update()) {
        gServerSettings.mClientDisconnectAtShutdownTime = value;
    }
    Line(shutdownPresent, "client disconnect time at shutdown will be %u seconds.\n", UINT64Seconds::From100ns(value));
}

void ReadTickles(SettingsReader& reader) {
    DWORD seconds = 0;
    const bool present = reader.N("TickleTime", &seconds);
    // A tickle time of zero is refused without touching the setting, and the function carries on:
    // the two tickle values are judged independently, so one bad value does not keep the other
    // from being read.
    if (present && seconds == 0) {
        Warn("User Configuration: invalid tickle time specified (%u); will use default of %u seconds.\n", seconds,
             UINT64Seconds::From100ns(GetTickleTime()));
    } else {
        if (present && reader.Update()) {
            gServerSettings.mTickleTime = seconds * k100nsPerSecond;
        }
        Line(present, "tickle time will be %u seconds.\n",
             present ? seconds : UINT64Seconds::From100ns(GetTickleTime()));
    }

    DWORD count = 0;
    const bool countPresent = reader.N("MaxOutstandingTickles", &count);
    // Zero is refused here as well, leaving the count in force. Any other number is accepted, as
    // there is no upper limit.
    if (countPresent && count == 0) {
        Warn("User Configuration: invalid max outstanding tickles specified (%u); will use default of %u.\n", count,
             GetMaxOutstandingTickles());
        return;
    }
    if (countPresent && reader.Update()) {
        gServerSettings.mMaxOutstandingTickles = count;
    }
    Line(countPresent, "max outstanding tickles will be %u.\n", countPresent ? count : GetMaxOutstandingTickles());
}

void ReadPasswordExpiration(SettingsReader& reader) {
    // Fetched once at the top and used for both values below. ReadServerSettings reads
    // SendPasswordExpirationWarnings just before calling this function, so the flag already
    // reflects the current registry.
    const bool warnings = GetSendPasswordExpirationWarnings();
    DWORD days = 0;
    const bool present = reader.R("PasswordExpirationWarningThreshold", &days);
    // The registry holds days and the setting holds seconds. 14 days become 14 * 86400 = 1209600,
    // and the largest accepted value, 366 days, gives 31622400, which fits a DWORD easily.
    if (present && (days < 1 || days > 366)) {
        if (warnings) {
            Info("User Configuration: Illegal password expiration threshold (%u days), using current value (%u "
                 "seconds).\n",
                 days, GetPasswordExpirationWarningThreshold());
        }
    } else {
        // The threshold is stored even while the warnings are off; only the log line depends on
        // them. Switching the warnings on later then finds the configured threshold in place.
        if (present) {
            gServerSettings.mPasswordExpirationWarningThreshold = days * 86400;
        }
        if (warnings) {
            const DWORD seconds = GetPasswordExpirationWarningThreshold();
            Line(present, "Send password expiration notices within %u days (%u seconds).\n", seconds / 86400, seconds);
        }
    }

    // Cleared before the value is looked at, so the reminder stays off in every branch except the
    // one that stores an interval. Deleting the registry value therefore switches the feature off
    // at the next read instead of leaving the last interval in force.
    gServerSettings.mPasswordExpirationReminderInterval = 0;
    DWORD minutes = 0;
    if (!reader.R("PasswordExpirationReminderInterval", &minutes)) {
        Info("%sDo not send password expiration reminder message.\n", kDefaultPrefix);
    } else if (minutes == 0) {
        Info("User Configuration: Password expiration reminder interval is set to 0, the feature is now disabled.\n");
    } else if (minutes > 1439) {
        Warn("User Configuration: Invalid password expiration reminder interval (%d), the feature is now disabled.\n",
             static_cast<int>(minutes));
    } else if (warnings) {
        gServerSettings.mPasswordExpirationReminderInterval = minutes * 60;
        Info("User Configuration: Send password expiration reminder message every %u minutes.\n", minutes);
    } else {
        Info("User Configuration: Password expiration reminder feature is disabled. Reminder interval setting (%u) "
             "is ignored.\n",
             minutes);
    }
}

void ReadAFP3Version(SettingsReader& reader) {
    constexpr DWORD kVersionBytes = 256;
    char buffer[kVersionBytes] = {};
    // Goes in as the room in the buffer and comes back as the number of bytes read, which the
    // checks below rely on.
    DWORD size = kVersionBytes;
    const LONG result =
        QueryOpenRegistryValue(reader.NonRefreshable(), "AFP3Version", reinterpret_cast<BYTE*>(buffer), &size);
    // The test for zero bytes must come before the terminator check, which indexes buffer[size -
    // 1]; with size 0 the unsigned subtraction would wrap round and address far outside the
    // buffer.
    if (result != ERROR_SUCCESS || size == 0) {
        Info("%sAFP_VERSION_3_1 string is '%s'.\n", kDefaultPrefix, GetAFP3Version().c_str());
        Info("%sAFP_VERSION_3_2 string is '%s'.\n", kDefaultPrefix, kAFP32Version);
        return;
    }
    // Registry strings are stored with whatever length the writer gave, so a terminator cannot be
    // taken for granted. Both SetAFP3Version and the "%s" below need one.
    if (buffer[size - 1] != '\0') {
        Info("User Configuration: AFP3Version registry key is not null-terminated - terminating it now.\n");
        buffer[size - 1] = '\0';
    }
    SetAFP3Version(buffer);
    Info("User Configuration: AFP version string is '%s'.\n", buffer);
}

// Shared by the receive and the send buffer; `which` only fills the log text. The number is stored
// exactly as read, negative values included, so whoever uses the variable has to tell a size from
// the request for the system's own buffer.
void ReadSocketBuffer(SettingsReader& reader, const char* name, std::atomic<DWORD>& variable, const char* which) {
    DWORD bytes = 0;
    const bool present = reader.N(name, &bytes);
    if (present && reader.Update()) {
        variable = bytes;
    }
    // The sign bit is the switch: 0xFFFFFFFF, which is -1 as a LONG, selects the system's buffer,
    // while 65536 is taken as a size in bytes. The cast is needed because a DWORD is unsigned and
    // would never compare below zero.
    if (present && static_cast<LONG>(bytes) < 0) {
        Line(true, "Sockets will be created with the system's %s buffer.\n", which);
    } else if (present) {
        Line(true, "Sockets will be created with a %s buffer of %u bytes.\n", which, bytes);
    } else {
        Line(false, "Sockets will be created with the server's default %s buffer of %u bytes.\n", which,
             variable.load());
    }
}

// A limit of the blocking socket helpers (NonRefreshable, taken at start).
// 0 would leave no read or no line at all: refused, the value in force stays.
void ReadSocketLimit(SettingsReader& reader, const char* name, std::atomic<DWORD>& variable, const char* line) {
    DWORD value = 0;
    const bool present = reader.N(name, &value);
    if (present && value == 0) {
        Warn("User Configuration: invalid %s (0); will use %u.\n", name, variable.load());
        return;
    }
    if (present && reader.Update()) {
        variable = value;
    }
    // `line` is itself the format, so it must contain exactly one conversion, and that for a
    // DWORD. Being a parameter and not a literal here, it cannot be checked against the argument
    // by the compiler at this call.
    Line(present, line, present ? value : variable.load());
}

// A time in minutes kept in 100 ns; 0 refused (with the caller's line).
void ReadIdleTimeout(SettingsReader& reader, const char* name, std::atomic<UINT64>& variable, const char* which) {
    DWORD minutes = 0;
    const bool present = reader.R(name, &minutes);
    if (present && minutes == 0) {
        Warn("User Configuration: server will not timeout idle users with %s.\n", which);
        return;
    }
    if (present) {
        variable = minutes * k100nsPerMinute;
    }
    // Reads the setting back after the store, so the line shows the time in force both when the
    // registry gave one and when it did not.
    const UINT64 value = variable.load();
    if (value == 0) {
        Line(present, "server will not timeout idle users with %s.\n", which);
    } else {
        Line(present, "server will timeout idle users with %s after %u minutes.\n", which,
             static_cast<DWORD>(value / k100nsPerMinute));
    }
}

void ReadSessionTimeouts(SettingsReader& reader) {
    DWORD minutes = 0;
    const bool present = reader.R("SleepTimeout", &minutes);
    // Zero is a valid setting for sleeping clients and is stored: it means they never time out.
    // The zero test below covers the other route to the same state, a missing registry value while
    // the time in force is already 0.
    if (present && minutes == 0) {
        gServerSettings.mSleepTimeout = 0;
        Warn("User Configuration: sleeping clients will not time out and be automatically disconnected.\n");
    } else {
        if (present) {
            gServerSettings.mSleepTimeout = minutes * k100nsPerMinute;
        }
        const UINT64 value = GetSleepTimeout();
        if (value == 0) {
            Line(present, "sleeping clients will not time out and be automatically disconnected.\n");
        } else {
            Line(present, "sleeping clients will be disconnected after %u minutes.\n",
                 static_cast<DWORD>(value / k100nsPerMinute));
        }
    }

    reader.Boolean(reader.Refreshable(), "TimeoutIdleUsers", eApply_Always, gServerSettings.mTimeoutIdleUsers,
                   Texts("Server", "time out idle users"));
    // The two idle times matter only while idle users are timed out at all, so they are read and
    // logged only then. The switch must be read first, as the line above does; while it is off the
    // two times keep their earlier values.
    if (GetTimeoutIdleUsers()) {
        ReadIdleTimeout(reader, "IdleTimeoutOpenForks", gServerSettings.mIdleTimeoutOpenForks, "open forks");
        ReadIdleTimeout(reader, "IdleTimeoutNoOpenForks", gServerSettings.mIdleTimeoutNoOpenForks, "no open forks");
    }
}

void ReadThreadStackSize(SettingsReader& reader) {
    const HostOSVersion os = GetHostOSVersion();
    if (os.mMajor >= 5 && os.mMinor != 0 && reader.Update()) {
        DWORD kilobytes = 0;
        if (reader.N("ThreadStackSize", &kilobytes)) {
            // The value is in kilobytes with both ends included: 512 becomes 524288 bytes.
            // STACK_SIZE_PARAM_IS_A_RESERVATION makes Windows take the size as address space to
            // reserve and not as memory to commit at once for each thread.
            if (kilobytes >= 256 && kilobytes <= 1024) {
                SetThreadStartParameters(static_cast<std::size_t>(kilobytes) * 1024, STACK_SIZE_PARAM_IS_A_RESERVATION);
            } else {
                Warn("Invalid thread stack size has been specified, valid values are %d to %d\n", 256, 1024);
            }
        }
    }
    // Reads back the size in force, so the line comes out on every call, including those where the
    // block above was skipped or refused the value. A size of 0 stands for the default.
    const std::size_t stackSize = GetThreadStackSize();
    if (stackSize != 0) {
        Info("User Configuration: thread stack size is set to %dk\n", static_cast<int>(stackSize / 1024));
    } else {
        Info("%susing default thread stack size\n", kDefaultPrefix);
    }
}

void ReadSearchIndexing(SettingsReader& reader) {
    // Search indexing makes sense only together with catalog search, so this function relies on
    // SupportCatSearch having been read before it in ReadServerSettings. Without catalog search
    // the UseSearchIndexing value is not consulted.
    if (GetSupportCatSearch()) {
        reader.Boolean(reader.NonRefreshable(), "UseSearchIndexing", eApply_AtStart, gServerSettings.mUseSearchIndexing,
                       Texts("Server", "use search indexing"));
    } else {
        // Forces indexing off, but only in an updating read, like the normal branch. Turning
        // catalog search off in a refresh therefore leaves mUseSearchIndexing alone until the next
        // updating read.
        if (reader.Update()) {
            gServerSettings.mUseSearchIndexing = false;
        }
        LogBooleanSetting(false, false, Texts("Server", "use search indexing").mOn,
                          Texts("Server", "use search indexing").mOff);
    }
    if (GetUseSearchIndexing()) {
        // The preset 2 is the number shown if the call leaves the variable untouched; its result
        // is not examined.
        DWORD threads = 2;
        gServiceQVNService->GetChangeJournalReaderThreads(&threads);
        Info("%sServer will create %d change journal reader thread%s for each physical drive\n", kDefaultPrefix,
             static_cast<int>(threads), threads == 1 ? "" : "s");
    }

    DWORD megabytes = 0;
    if (reader.R("MaxSearchIndexSize", &megabytes)) {
        // The range is checked on the megabytes, so that a huge value cannot
        // wrap around into it once shifted.
        if (megabytes >= 8 && megabytes <= 200) {
            // Shifting by 20 turns megabytes into bytes: 200 becomes 209715200. Were the range
            // tested after the shift, 4104 megabytes would wrap in 32 bits to 8388608, the same as
            // a legitimate 8.
            gServerSettings.mMaxSearchIndexSize = megabytes << 20;
        } else {
            Warn("Invalid maximum search index size (%dMb) has been specified, valid values are %dMb to %dMb\n",
                 static_cast<int>(megabytes), 8, 200);
        }
    }
    Info("User Configuration: Maximum search index size is set to %dMb\n",
         static_cast<int>(GetMaxSearchIndexSize() >> 20));

    // The off state is another way of indexing and not the absence of one, so the texts are
    // written out instead of being built by Texts().
    reader.Boolean(reader.Refreshable(), "UseLazyIndexing", eApply_Always, gServerSettings.mUseLazyIndexing,
                   {"Server will use lazy search indexing.\n", "Server will use aggressive search indexing.\n"});
    reader.Boolean(reader.Refreshable(), "UseAutoReindexing", eApply_Always, gServerSettings.mUseAutoReindexing,
                   Texts("Server", "use automatic reindexing"));
}

void ReadNodeTable(SettingsReader& reader) {
    DWORD megabytes = 0;
    const bool present = reader.R("MaxNodeTableSize", &megabytes);
    if (present && megabytes > kMaxNodeTableSizeMB) {
        Warn("User Configuration: Specified max node table size (%d MB) exceeds maximum allowable - will use default "
             "size of %d MB.\n",
             static_cast<int>(megabytes), static_cast<int>(kMaxNodeTableSizeMB));
    } else if (present && megabytes == 0) {
        Warn("User Configuration: invalid max node table size specified (%u); will use default size of %d MB.\n",
             megabytes, static_cast<int>(kMaxNodeTableSizeMB));
    } else {
        if (present) {
            gServerSettings.mMaxNodeTableSize = megabytes << 20;
        }
        Line(present, "Max node table size will be %u MB.\n", GetMaxNodeTableSizeMB());
    }

    DWORD minutes = 0;
    const bool pruningPresent = reader.R("PruningInterval", &minutes);
    // Zero is refused and the interval in force stays. The setting is kept in minutes as read,
    // unlike most times here, which are scaled to the unit in which they are stored.
    if (pruningPresent && minutes == 0) {
        Warn("User Configuration: invalid pruning interval specified (%u); will use %u minutes.\n", minutes,
             GetPruningInterval());
    } else {
        if (pruningPresent) {
            gServerSettings.mPruningInterval = minutes;
        }
        Line(pruningPresent, "ID mappings will be pruned every %u minutes.\n", GetPruningInterval());
    }
}

void ReadUNIXPermissionsAndACLs(SettingsReader& reader) {
    const BooleanTexts unixTexts{"File Server will support UNIX permissions.\n",
                                 "File Server will not support UNIX permissions.\n"};
    // UNIX permissions are settled only in an updating read, and a refresh writes no line about
    // them. The ACL part below runs at every read.
    if (reader.Update()) {
        DWORD value = 0;
        const bool present = gServiceQVNService->GetSupportUNIXPermissions(&value);
        // Invalid directory-services credentials keep them off until the
        // service restarts with valid ones.
        gServerSettings.mSupportUNIXPermissions = value != 0 && !GetUNIXPermissionsDisabledByInvalidCredentials();
        LogBooleanSetting(value != 0, present, unixTexts.mOn, unixTexts.mOff);
    }
    // The per-server ACL switch is looked at only when UUIDs and ACLs are supported. With support,
    // 0 does not mean "no ACLs": it leaves the decision to the setting of each volume, while any
    // other number covers all volumes.
    if (GetSupportUUIDsAndACLs()) {
        Info("%sFile Server will support UUIDs and ACLs.\n", kDefaultPrefix);
        DWORD value = 0;
        const bool present = gServiceQVNService->GetSupportACLs(&value);
        gServerSettings.mSupportACLs = value != 0;
        LogBooleanSetting(value != 0, present, "File Server will support ACLs on all volumes.\n",
                          "File Server will use setting for each volume to determine support for ACLs.\n");
    } else {
        Info("%sFile Server will not support UUIDs and ACLs.\n", kDefaultPrefix);
    }

    // Back to false before the registry is asked, so that removing the value restores the default
    // at the next read and does not keep the last choice.
    gServerSettings.mIgnoreExchangeFileSecuritySwap = false;
    DWORD swap = 0;
    const bool swapPresent = reader.R("IgnoreExchangeFileSecuritySwap", &swap);
    if (swapPresent) {
        gServerSettings.mIgnoreExchangeFileSecuritySwap = swap != 0;
    }
    // The line reports the combined effect, not the stored flag. With
    // IgnoreExchangeFileSecuritySwap at 1 and UUID/ACL support on, the flag is stored as true but
    // the line says the security exchange will be performed.
    const bool ignores = GetIgnoreExchangeFileSecuritySwap() && !GetSupportUUIDsAndACLs();
    LogBooleanSetting(ignores, swapPresent, "File Server will ignore security exchange during exchange file.\n",
                      "File Server will perform security exchange during exchange file.\n");
}

void ReadDFS() {
    DWORD value = 0;
    gServiceQVNService->GetDFSSyncInterval(&value);
    gServerSettings.mDFSSyncInterval = value;
    // Zero does not switch the synchronising off: it hands the choice of interval to the smallest
    // timeout among the DFS namespaces. Any other number is an override in seconds.
    if (value == 0) {
        Info("%sDFS sync interval is set by the smallest DFS namespace timeout value.\n", kDefaultPrefix);
    } else {
        Info("%sDFS sync interval is set by registry override to %d seconds.\n", kDefaultPrefix,
             static_cast<int>(value));
    }
    // `value` is used again for each of the four queries, so every result has to be copied into
    // its setting before the next call.
    gServiceQVNService->GetDFSUpServerRecheckInterval(&value);
    gServerSettings.mDFSUpServerRecheckInterval = value;
    Info("%sDFS servers that are up will be checked every %d seconds.\n", kDefaultPrefix, static_cast<int>(value));
    gServiceQVNService->GetDFSDownServerRecheckInterval(&value);
    gServerSettings.mDFSDownServerRecheckInterval = value;
    Info("%sDFS servers that are down will be checked every %d seconds.\n", kDefaultPrefix, static_cast<int>(value));
    gServiceQVNService->GetServerHostsDFSTargets(&value);
    // Only exactly 1 counts as hosting DFS targets. This is stricter than the booleans elsewhere
    // in these settings, where any non-zero number means on.
    gServerSettings.mServerHostsDFSTargets = value == 1;
    if (value == 1) {
        Info("\t Configuration: Server hosts DFS targets and will show Guest UAM to clients.\n");
    } else {
        Info("\t Configuration: Server does not host DFS targets or target access is controlled by setting of 'Allow "
             "Guest To Connect'.\n");
    }
}

void ReadDefaultDomainName() {
    // Emptied first, so that a registry value that is gone or blank leaves no domain names behind
    // from an earlier read.
    SetDefaultDomainName(WString());
    WString joined;
    if (gServiceQVNService->GetDefaultDomainName(&joined, nullptr) && !joined.empty()) {
        // Each entry ends in a NUL; one more ends the list.
        joined.push_back(u'\0');
        // The setting takes the whole list in the registry's multi-string form. Two names A and B
        // are stored as A, NUL, B, NUL, NUL, and the final NUL pushed above is what marks the end.
        SetDefaultDomainName(joined);
        // A separate single-line copy for the log. The list cannot be printed directly, because
        // "%s" would stop at the NUL after the first name.
        WString shown;
        JoinMultiString(joined, shown);
        Info("User Configuration: Default domain name(s) set to '%s'.\n", Utf16ToUtf8(shown).c_str());
    } else {
        Info("%sNo default domain name set.\n", kDefaultPrefix);
    }
}

void ReadVolumePermissionInterval() {
    DWORD seconds = 0;
    gServiceQVNService->GetVolumePermissionMonitorTimeInterval(&seconds);
    // The setting is kept in milliseconds while the registry and the log lines use seconds, so 30
    // seconds are stored as 30000.
    gServerSettings.mVolumePermissionMonitorTimeInterval = seconds * 1000;
    // The wording follows from the number and not from whether the registry had one: a stored
    // value equal to the default is reported as the default too.
    if (seconds == kDefaultVolumePermissionMonitorSeconds) {
        Info("%sDefault volume permission monitor time interval set to '%d' sec.\n", kDefaultPrefix,
             static_cast<int>(seconds));
    } else {
        Info("User Configuration: Volume permission monitor time interval set to '%d' sec.\n",
             static_cast<int>(seconds));
    }
}

// A count or time of `key` with no range: taken as read.
void ReadPlainNumber(SettingsReader& reader, HKEY key, const char* name, Apply apply, std::atomic<DWORD>& variable,
                     DWORD scale, const char* format) {
    // `scale` converts the registry's unit into the stored one, and the log line converts it back.
    // With a scale of 1024, a value of 64 is stored as 65536 and shown as 64; if the value is
    // missing, 65536 / 1024 shows 64 again. The scale must not be 0, and `format` needs exactly
    // one conversion for a DWORD.
    DWORD value = 0;
    const bool present = SettingsReader::Dword(key, name, &value);
    if (present && reader.Applies(apply)) {
        variable = value * scale;
    }
    Line(present, format, present ? value : variable.load() / scale);
}

void ReadReconnect(SettingsReader& reader) {
    reader.Boolean(reader.Refreshable(), "ServerSupportsReconnectUAM", eApply_Always,
                   gServerSettings.mServerSupportsReconnectUAM, Texts("File Server", "support the Reconnect UAM"));
    ReadPlainNumber(reader, reader.Refreshable(), "ReconnectTimeout", eApply_Always, gServerSettings.mReconnectTimeout, 1,
                    "reconnect timeout will be %u minutes.\n");
    reader.Boolean(reader.Refreshable(), "ServerTracksAllocatedNotificationBuffers", eApply_Always,
                   gServerSettings.mServerTracksAllocatedNotificationBuffers,
                   Texts("File Server", "track allocated notification buffers"));
    reader.Boolean(reader.Refreshable(), "ServerSupportsAFP3Reconnect", eApply_Always,
                   gServerSettings.mServerSupportsAFP3Reconnect,
                   {"File Server will support AFP3 reconnect .\n", "File Server will not support AFP3 reconnect.\n"});

    DWORD minutes = 0;
    const bool present = reader.R("ReconnectServerKeyLifetime", &minutes);
    // Accepts 1 to 20160 minutes, the upper end being 14 days of 1440 minutes. A refused lifetime
    // is not stored, so the one in force stays.
    if (present && (minutes == 0 || minutes > 20160)) {
        Info("User Configuration: invalid server reconnect key lifetime (%u) - using default.\n", minutes);
    } else {
        if (present) {
            gServerSettings.mReconnectServerKeyLifetime = minutes * k100nsPerMinute;
        }
        Line(present, "server reconnect key lifetime will be %u minutes.\n",
             static_cast<DWORD>(GetReconnectServerKeyLifetime() / k100nsPerMinute));
    }

    reader.Boolean(reader.Refreshable(), "ServerEmbedsPasswordInReconnectCredential", eApply_Always,
                   gServerSettings.mServerEmbedsPasswordInReconnectCredential,
                   Texts("File Server", "embed user passwords in reconnect credentials"));
    reader.Boolean(reader.Refreshable(), "ServerEmbedsTicketInReconnectCredential", eApply_Always,
                   gServerSettings.mServerEmbedsTicketInReconnectCredential,
                   Texts("File Server", "embed user tickets in reconnect credentials"));
    ReadPlainNumber(reader, reader.Refreshable(), "MaxDuplicateSessionsWaiting", eApply_Always,
                    gServerSettings.mMaxDuplicateSessionsWaiting, 1, "at most %u duplicate sessions will wait.\n");
    reader.Boolean(reader.Refreshable(), "ServerDisconnectsSessionsInGetSessionToken", eApply_Always,
                   gServerSettings.mServerDisconnectsSessionsInGetSessionToken,
                   Texts("File Server", "disconnect sessions in GetSessionToken"));

    DWORD seconds = 0;
    const bool expirationPresent = reader.R("ReconnectUAMExpirationInterval", &seconds);
    // The interval has to be longer than a day: 86400 seconds is still refused and 86401 is the
    // smallest number accepted. A refusal leaves the interval in force.
    if (expirationPresent && seconds <= 86400) {
        Info("User Configuration: invalid reconnect credential expiration (%u) - using default.\n", seconds);
    } else {
        if (expirationPresent) {
            gServerSettings.mReconnectUAMExpirationInterval = seconds;
        }
        Line(expirationPresent, "reconnect credentials will expire after %u seconds.\n",
             GetReconnectUAMExpirationInterval());
    }

    DWORD rightsMinutes = 0;
    // Missing and zero share one branch that writes the default back, so removing the value undoes
    // an earlier choice at the next read. The setting is in milliseconds; the default of five
    // minutes is stored as 300000.
    if (reader.R("AccessRightsExpirationInterval", &rightsMinutes) && rightsMinutes != 0) {
        gServerSettings.mAccessRightsExpirationInterval = rightsMinutes * 60000;
        Info("User Configuration: cached access rights will expire after %u minutes.\n", rightsMinutes);
    } else {
        // Missing or refused: the default of five minutes.
        gServerSettings.mAccessRightsExpirationInterval = 5 * 60000;
        Info("%scached access rights will expire will expire after %u minutes.\n", kDefaultPrefix, 5u);
    }

    // Read in seconds and kept in milliseconds through the scale of 1000, in which unit it is also
    // passed to the ID/index maps at the end of this function.
    ReadPlainNumber(reader, reader.Refreshable(), "MappingFlushFrequency", eApply_Always,
                    gServerSettings.mMappingFlushFrequency, 1000, "ID mappings will be flushed every %u seconds.\n");

    DWORD ids = 0;
    const bool idsPresent = reader.N("MaxUnflushedIDs", &ids);
    // A refresh stores nothing here and, unlike the other start-time settings, does not log the
    // registry's new number either: the line shows the count in force with the default prefix.
    if (!reader.Update()) {
        Line(false, "ID mappings will be flushed after %u unflushed IDs.\n", GetMaxUnflushedIDs());
    } else if (idsPresent && ids == 0) {
        Info("User Configuration: invalid max unflushed IDs (%u) - using default.\n", ids);
    } else {
        if (idsPresent) {
            gServerSettings.mMaxUnflushedIDs = ids;
        }
        Line(idsPresent, "ID mappings will be flushed after %u unflushed IDs.\n", GetMaxUnflushedIDs());
    }
    // The volumes' ID/index maps read both when they are made (the period
    // again at every flush).
    SetIdIndexMapSettings(GetMappingFlushFrequency(), GetMaxUnflushedIDs());
}

// The thread pools' sizes, kept for the pools, which read them at start-up.
void ReadThreadPools(SettingsReader& reader) {
    // Pool sizes are only written by an updating read, and a refresh skips their log lines as
    // well.
    if (!reader.Update()) {
        return;
    }
    // One row for each pool: its name in the log, the three service queries as member-function
    // pointers, and the three variables that take the answers. A further pool needs only another
    // row, as long as queries and variables are listed in the same order of stack size, initial
    // count and maximum.
    struct Pool {
        const char* mName;
        bool (ServiceQVNService::*mStack)(DWORD*);
        bool (ServiceQVNService::*mInitial)(DWORD*);
        bool (ServiceQVNService::*mMax)(DWORD*);
        std::atomic<DWORD>* mStackVariable;
        std::atomic<DWORD>* mInitialVariable;
        std::atomic<DWORD>* mMaxVariable;
    };
    const Pool pools[] = {
        {"File", &ServiceQVNService::GetThreadPoolDefaultStackSize, &ServiceQVNService::GetThreadPoolInitialNumberThreads,
         &ServiceQVNService::GetThreadPoolMaxNumberThreads, &gThreadPoolDefaultStackSize,
         &gThreadPoolInitialNumberThreads, &gThreadPoolMaxNumberThreads},
        {"Print", &ServiceQVNService::GetPrintThreadPoolDefaultStackSize,
         &ServiceQVNService::GetPrintThreadPoolInitialNumberThreads,
         &ServiceQVNService::GetPrintThreadPoolMaxNumberThreads, &gPrintThreadPoolDefaultStackSize,
         &gPrintThreadPoolInitialNumberThreads, &gPrintThreadPoolMaxNumberThreads},
    };
    for (const Pool& pool : pools) {
        // The result is stored whether or not `present` is true, so a default supplied by the
        // query reaches the variable as well; `present` only selects the prefix. The one `value`
        // serves all three queries, which is why each answer is copied out before the next call.
        DWORD value = 0;
        bool present = (gServiceQVNService->*pool.mStack)(&value);
        *pool.mStackVariable = value;
        // Zero asks for the system's default stack size. Other numbers are kilobytes, as the "k"
        // in the line shows, and are passed on without conversion.
        if (value == 0) {
            Line(present, "%s thread pool threads will use the system's default stack size.\n", pool.mName);
        } else {
            Line(present, "%s thread pool threads will use a stack size of %uk.\n", pool.mName, value);
        }
        present = (gServiceQVNService->*pool.mInitial)(&value);
        *pool.mInitialVariable = value;
        Line(present, "%s thread pool will start with %u threads.\n", pool.mName, value);
        present = (gServiceQVNService->*pool.mMax)(&value);
        *pool.mMaxVariable = value;
        Line(present, "%s thread pool will grow to at most %u threads.\n", pool.mName, value);
    }
}

void ReadPrintTimes() {
    struct Row {
        // One row for each print time: the registry name, the setting, and the texts for a
        // non-zero and a zero time. mOn is used as a format and needs one conversion for a DWORD,
        // whereas mOff is printed through "%s" as plain text.
        const char* mName;
        std::atomic<DWORD>* mVariable;
        const char* mOn;
        const char* mOff;
    };
    const Row rows[] = {
        {"ServerAutoDeleteOfflineJobsTime", &gServerSettings.mServerAutoDeleteOfflineJobsTime,
         "offline print jobs will be deleted after %u seconds.\n", "offline print jobs will not be deleted.\n"},
        {"ServerAutoRetryJobsFrequency", &gServerSettings.mServerAutoRetryJobsFrequency,
         "offline print jobs will be retried every %u seconds.\n", "offline print jobs will not be retried.\n"},
        {"ServerLogsJobErrorFrequency", &gServerSettings.mServerLogsJobErrorFrequency,
         "errors of a print job will be logged at most every %u seconds.\n",
         "every error of a print job will be logged.\n"},
    };
    for (const Row& row : rows) {
        DWORD value = 0;
        const bool present = gServiceQVNService->GetPrintRefreshableRegistryREG_DWORD(row.mName, &value);
        // Stored only when present, so a missing value leaves the time in force, and the line
        // below then shows that one. For the first two rows 0 turns the action off; for the last
        // it removes the limit, so that every error is logged.
        if (present) {
            *row.mVariable = value;
        }
        const DWORD shown = row.mVariable->load();
        if (shown == 0) {
            Line(present, "%s", row.mOff);
        } else {
            Line(present, row.mOn, shown);
        }
    }
}

void ReadIPv6() {
    gIPv6Enabled = false;
    DWORD enabled = 0;
    const bool present = gServiceQVNService->GetIPv6Enabled(&enabled);
    gIPv6Enabled = enabled != 0;
    // In a cluster, IPv6 needs a server edition of major version 6 or later. A 6.x workstation and
    // a 5.x server both fail the test and have IPv6 switched off again, whatever the registry
    // says.
    if (enabled != 0 && gServiceQVNService->IsClustered()) {
        const HostOSVersion os = GetHostOSVersion();
        if (os.mMajor < 6 || !os.mIsServer) {
            gIPv6Enabled = false;
            Info("*** Quorvant is running as cluster and platform OS is not Longhorn/Vista, IPv6 support is "
                 "disabled.\n");
        }
    }
    // Logs through the getter and not from `enabled`, so that the line takes account of a cluster
    // check that has just turned IPv6 off.
    LogBooleanSetting(GetIPv6Enabled(), present, "File Server will support IPv6.\n",
                      "File Server will not support IPv6.\n");

    DWORD strict = 0;
    const bool strictPresent = gServiceQVNService->GetIPv6Strict(&strict);
    gIPv6Strict = strict;
    // Only 10 and 30 have texts of their own; every other number, 0 included, gets the third. The
    // number itself is stored above without a range check.
    const char* text = strict == 10   ? "IPv6 protection level is disabled.\n"
                       : strict == 30 ? "IPv6 protection level is limited to IP addresses with matching site prefix.\n"
                                      : "IPv6 protection level is limited to non-NAT traversal IP addresses.\n";
    Line(strictPresent, "%s", text);
}

void LogFilenamePolicy() {
    // Reports the policy and stores nothing: each value is asked of the service, logged and
    // dropped. ReadServerSettings follows this call with a request to the volume services to
    // refresh their policies.
    ServiceQVNService& service = *gServiceQVNService;
    DWORD value = 0;
    bool present = service.GetFilenamePolicyGloballyEnabled(&value);
    LogBooleanSetting(value != 0, present, "Filename policy is enabled globally.\n",
                      "Filename policy is not enabled globally.\n");
    present = service.GetFilenamePolicyAppliesToAllVolumes(&value);
    LogBooleanSetting(value != 0, present, "Filename policy applies to all volumes.\n",
                      "Filename policy applies to the volumes that enable it.\n");
    present = service.GetFilenamePolicyMaxLength(&value);
    Line(present, "Filename policy maximum name length is %u.\n", value);
    present = service.GetFilenamePolicyUserMessageFrequency(&value);
    Line(present, "Filename policy messages to users are sent at most every %u seconds.\n", value);
    present = service.GetFilenamePolicyEventLogMessageFrequency(&value);
    Line(present, "Filename policy event log messages are written at most every %u seconds.\n", value);
    present = service.GetFilenamePolicyRestrictNonDisplayable(&value);
    LogBooleanSetting(value != 0, present, "Filename policy refuses characters that cannot be displayed.\n",
                      "Filename policy allows characters that cannot be displayed.\n");
    WString text;
    present = service.GetFilenamePolicyIllegalCharacters(&text);
    // Works on the local copy, so the decoded form goes into the log line and nowhere else.
    DecodeNTFSIllegalCharsInString(text, 0);
    Line(present, "Filename policy illegal characters are '%s'.\n", Utf16ToUtf8(text).c_str());
    present = service.GetFilenamePolicyErrorMessage(&text);
    Line(present, "Filename policy error message is '%s'.\n", Utf16ToUtf8(text).c_str());
    service.GetFilenamePolicyIllegalExtensionsText(&text);
    // The result of this query is not used, so the prefix is chosen by the text itself: a
    // non-empty list counts as configured by the user.
    Line(!text.empty(), "Filename policy illegal extensions are '%s'.\n", Utf16ToUtf8(text).c_str());
}

void LogHTTPDiscovery() {
    ServiceQVNService& service = *gServiceQVNService;
    DWORD probe = 0;
    // Answers only whether the registry holds the value, which decides the prefix. The number left
    // in `probe` is ignored, because the state that is logged comes from the service's own getter
    // and may be a default.
    auto present = [&](const char* name) { return service.GetHTTPDiscoverySettingsRegistryREG_DWORD(name, &probe); };
    bool user = present("HTTPDiscoveryFileOption");
    LogBooleanSetting(service.GetHTTPDiscoveryFileOption(), user, "HTTP discovery will list file servers.\n",
                      "HTTP discovery will not list file servers.\n");
    user = present("HTTPDiscoveryPrintOption");
    LogBooleanSetting(service.GetHTTPDiscoveryPrintOption(), user, "HTTP discovery will list print queues.\n",
                      "HTTP discovery will not list print queues.\n");
    WString text;
    user = service.GetHTTPDiscoveryMasterHostName(&text);
    Line(user, "HTTP discovery master host name is '%s'.\n", Utf16ToUtf8(text).c_str());
    DWORD port = 0;
    user = service.GetHTTPDiscoveryServerPort(&port);
    Line(user, "HTTP discovery port is %u.\n", port);
    user = service.GetHTTPDiscoveryServerZone(&text);
    Line(user, "HTTP discovery zone is '%s'.\n", Utf16ToUtf8(text).c_str());
    user = service.GetHTTPDiscoveryServerDescription(&text);
    Line(user, "HTTP discovery description is '%s'.\n", Utf16ToUtf8(text).c_str());
    user = present("HTTPDiscoveryServerResolvesIPAddresses");
    LogBooleanSetting(service.GetHTTPDiscoveryServerResolvesIPAddresses(), user,
                      "HTTP discovery will resolve IP addresses.\n", "HTTP discovery will not resolve IP addresses.\n");
    service.GetHTTPDiscoverySettingsDocumentRoot(&text);
    // No presence is known for the document root or for the content types below, so both lines are
    // written with the default prefix.
    Line(false, "HTTP discovery document root is '%s'.\n", Utf16ToUtf8(text).c_str());
    std::vector<WString> types;
    service.GetHTTPDiscoveryExtraContentTypes(&types);
    WString joined;
    for (const WString& type : types) {
        // Puts the separator in front of each type except the first, so "a" and "b" become "a, b"
        // with nothing trailing.
        joined += joined.empty() ? type : u", " + type;
    }
    Line(false, "HTTP discovery additional content types are '%s'.\n", Utf16ToUtf8(joined).c_str());
}

void ReadSupportSCP(SettingsReader& reader) {
    DWORD value = 1;
    const bool present = reader.R("SupportSCP", &value);
    // The service connection point is used unless the registry holds an explicit 0; a missing
    // value turns it on, even if an earlier read had turned it off.
    if (!present || value != 0) {
        gServerSettings.mSupportSCP = true;
        Info("%sserver will attempt to use its Service Connection Point.\n", kDefaultPrefix);
        return;
    }
    gServerSettings.mSupportSCP = false;
    Info("%sserver will not use its Service Connection Point.\n", kDefaultPrefix);
    // Switching the setting off does more than clear the flag: the Kerberos services are called
    // with 0 at every read that finds the value at 0, refreshes included. The flag is cleared
    // before that call.
    Installed<KerberosServices>::Get().InstallOrRemoveSCP(0);
}

void ReadMaxIORequests(SettingsReader& reader) {
    DWORD count = 0;
    const bool present = reader.R("MaxIORequestsPerSession", &count);
    // Zero is treated like a missing value: the limit in force stays and the line carries the
    // default prefix. For the two numbers read next, 0 is a real setting, as their texts say.
    if (present && count != 0) {
        gServerSettings.mMaxIORequestsPerSession = count;
    }
    Line(present && count != 0,
         "server will automatically throttle sessions that queue more than %d simultaneous I/O requests.\n",
         static_cast<int>(GetMaxIORequestsPerSession()));
    ReadPlainNumber(reader, reader.Refreshable(), "LoginTimeout", eApply_Always, gServerSettings.mLoginTimeout, 1,
                    "connections that have not logged in are closed after %u seconds (0: never).\n");
    ReadPlainNumber(reader, reader.Refreshable(), "MaxConnectionsPerAddress", eApply_Always,
                    gServerSettings.mMaxConnectionsPerAddress, 1,
                    "at most %u connections from one client address (0: no limit).\n");

    // Only the presence matters here, for the prefix; `count` is just a place for the number to
    // go. The setting itself comes from the service's getter on the next line.
    const bool firewallPresent = reader.R("ServerDoesFirewallChecking", &count);
    gServerSettings.mServerDoesFirewallChecking = gServiceQVNService->GetServerDoesFirewallChecking();
    const BooleanTexts texts = Texts("Quorvant", "check for ports blocked by Windows Firewall");
    LogBooleanSetting(GetServerDoesFirewallChecking(), firewallPresent, texts.mOn, texts.mOff);
}

void ReadCrashDumpsAndIdMapDebug(SettingsReader& reader) {
    DWORD value = 0;
    // Read only to choose the prefix. Whether dumps are created is asked of the service, and this
    // function reports it without storing anything.
    const bool crashPresent = reader.N("CreateCrashDumps", &value);
    const BooleanTexts texts = Texts("Quorvant", "create crash dumps");
    LogBooleanSetting(gServiceQVNService->GetCreateCrashDumps(), crashPresent, texts.mOn, texts.mOff);

    // IdMapDebug is a command and not a setting, and it is carried out only during a refresh. In
    // an updating read it stays in the registry untouched and is picked up by the next refresh.
    if (reader.Update()) {
        return;
    }
    DWORD idMapDebug = 0;
    gServiceQVNService->GetIdMapDebug(&idMapDebug);
    if (idMapDebug == 0) {
        return;
    }
    if (idMapDebug == 1) {
        Info("The registry key IdMapDebug is set to 1. The current IdMaps will be logged.\n");
        // The first argument asks for the reset and the second for the log, as the two messages
        // show: 1 only logs the maps, 2 logs them and then resets them.
        Installed<SecurityServices>::Get().DumpOrResetIdentityMap(false, true);
    } else if (idMapDebug == 2) {
        Info("The registry key IdMapDebug is set to 2. The current IdMaps will be logged then reset.\n");
        Installed<SecurityServices>::Get().DumpOrResetIdentityMap(true, true);
    } else {
        Warn("A registry value for IdMapDebug of %d is not valid\n", static_cast<int>(idMapDebug));
    }
    // Reached after every non-zero value, an invalid one included. Clearing it makes the request
    // run once; otherwise each later refresh would dump or reset the maps again.
    gServiceQVNService->ResetIdMapDebug();
}

void ReadFreeStaleEnumeration(SettingsReader& reader) {
    DWORD value = 0;
    if (reader.R("FreeStaleEnumeration", &value)) {
        gServerSettings.mFreeStaleEnumeration = value != 0;
        if (value == 1) {
            Info("User Configuration: When a cached folder enumeration goes dirty, the associated list will be freed "
                 "immediately\n");
        } else if (value == 0) {
            Info("User Configuration: When a cached folder enumeration goes dirty, the associated list will wait to "
                 "be freed\n");
        }
    }
    DWORD reject = 0;
    // Looks in the filename policy's own registry location, and only for the presence of the
    // value. The state shown in the line is the one the service reports.
    const bool present = GetFilenamePolicyRegistryREG_DWORD(gServiceQVNService->GetServiceName(), "RejectPolicyFailures", &reject);
    LogBooleanSetting(gServiceQVNService->GetFilenamePolicyRejectPolicyFailures(), present,
                      "Filename policy failures will be rejected.\n", "Filename policy failures will be allowed.\n");
}

void ReadNPS(SettingsReader& reader) {
    reader.Boolean(reader.Refreshable(), "NPSEnabled", eApply_Always, gServerSettings.mNPSEnabled,
                   Texts("Quorvant", "save packet analysis data to disk"));
    // The output path is looked up only while recording is enabled. A missing path falls back to
    // the default, so an enabled recorder has one of the two set before it is refreshed.
    if (GetNPSEnabled()) {
        std::string path;
        if (gServiceQVNService->GetRefreshableRegistryREG_SZ("NPSOutputPath", &path)) {
            SetNPSOutputPath(path);
            Info("User Configuration: NPS output path: '%s'\n", path.c_str());
        } else {
            SetNPSOutputPath(kDefaultNPSOutputPath);
            Info("%sNPS output path undefined, setting to default '%s'\n", kDefaultPrefix, kDefaultNPSOutputPath);
        }
    }
    // After the path: the recorder's work item opens the file under it.
    Installed<AFPServerServices>::Get().RefreshNPSAsync();
}

// The stored-credential key: the installer may replace the built-in one.
void ReadStaticCredentialKey(SettingsReader& reader) {
    // The key is chosen only in an updating read, so a refresh cannot change it while the service
    // runs.
    if (!reader.Update()) {
        return;
    }
    BYTE buffer[64] = {};
    const DWORD size = GetQVNSecurityRegistryREG_BINARY(gServiceQVNService->GetServiceName(),
                                                        kStaticCredentialKeyValueName, buffer, sizeof buffer);
    if (size == 0) {
        SetStaticCredentialKey(DefaultStaticCredentialKey());
        Info("%sstored credentials are enciphered with the built-in key.\n", kDefaultPrefix);
        return;
    }
    CredentialKey key{};
    // The length must match exactly: a shorter value is not padded and a longer one not cut. On a
    // mismatch the function returns without setting a key, and the warning gives only the two
    // lengths.
    if (size != key.size()) {
        Warn("User Configuration: the stored credential key in the security key has %u bytes instead of %u; the "
             "built-in key stays in force.\n",
             size, static_cast<unsigned>(key.size()));
        return;
    }
    std::memcpy(key.data(), buffer, key.size());
    SetStaticCredentialKey(key);
    Info("User Configuration: stored credentials are enciphered with the key of the security key.\n");
}

}  // namespace

// Usable outside this translation unit, unlike the helpers above, and the common end of the
// boolean rows. Both texts must bring their own newline. The chosen text is passed as an argument
// and not as a format, so percent signs in it are harmless.
void LogBooleanSetting(bool value, bool fromRegistry, const std::string& textWhenOn, const std::string& textWhenOff) {
    if (IsDebugLevelEnabled(eDebugCategory_AfpUtil, eDebugLevel_Info)) {
        LogAfpUtilInfo("%s%s", Prefix(fromRegistry), (value ? textWhenOn : textWhenOff).c_str());
    }
}

// Runs through all the settings in one fixed sequence. With true it also takes the values meant
// for the service start; with false it is a refresh that applies the refreshable ones and mostly
// just logs the rest. The order matters in places, because some readers use settings stored by
// earlier ones: search indexing depends on SupportCatSearch, and the password notices on
// SendPasswordExpirationWarnings.
void ReadServerSettings(bool updateNonRefreshableSettings) {
    // Without a service object there is no key to open, and that case joins the failed open below:
    // both end the read before any setting has been touched.
    const HKEY hRefreshableKey =
        gServiceQVNService != nullptr ? gServiceQVNService->CreateRefreshableRegistryKey() : nullptr;
    if (hRefreshableKey == nullptr) {
        ASSERT_LOG(hRefreshableKey != 0);
        return;
    }
    const StRegistryKey refreshableKey(hRefreshableKey);
    const std::string& service = gServiceQVNService->GetServiceName();
    const HKEY hNonRefreshableKey = CreateNonRefreshableRegistryKey(service);
    // Also ends the read with all settings unchanged, since nothing has been stored yet. Both keys
    // are needed up front because the rows below switch between them.
    if (hNonRefreshableKey == nullptr) {
        return;
    }
    const StRegistryKey nonRefreshableKey(hNonRefreshableKey);
    std::string refreshablePath;
    GetRefreshableRegistryKeyPath(service, &refreshablePath);
    Info("'%s' registry configuration: (%s)\n", service.c_str(), refreshablePath.c_str());
    Info("File Server settings:\n");

    SettingsReader reader(hRefreshableKey, hNonRefreshableKey, updateNonRefreshableSettings);
    ServerSettings& s = gServerSettings;
    // Short names for the table of rows that follows. In the rows of this function R goes with
    // eApply_Always and N with eApply_AtStart; a new row should keep that pairing, or a value
    // would take effect at another time than its key suggests.
    const HKEY R = hRefreshableKey;
    const HKEY N = hNonRefreshableKey;
    const char* const kFileServer = "File Server";

    ReadAFPTCPPort(reader);
    reader.Boolean(R, "HideInaccessibleVolumes", eApply_Always, s.mHideInaccessibleVolumes,
                   Texts(kFileServer, "hide inaccessible volumes"));
    reader.Boolean(R, "SupportCatSearch", eApply_Always, s.mSupportCatSearch,
                   Texts(kFileServer, "support FPCatSearch command"));
    reader.Boolean(N, "SupportFileIDs", eApply_AtStart, s.mSupportFileIDs,
                   Texts(kFileServer, "support file ID operations"));
    reader.Boolean(N, "SupportDesktopDatabase", eApply_AtStart, s.mSupportDesktopDatabase,
                   Texts(kFileServer, "support desktop database"));
    reader.Boolean(R, "IgnoreMacSetPermissions", eApply_Always, s.mIgnoreMacSetPermissions,
                   Texts(kFileServer, "ignore Macintosh attempts to set permissions"));
    reader.Boolean(R, "SupportCopyFile", eApply_Always, s.mSupportCopyFile,
                   Texts(kFileServer, "support FPCopyFile command"));
    reader.Boolean(N, "SupportNetworkReshares", eApply_AtStart, s.mSupportNetworkReshares,
                   Texts(kFileServer, "allow resharing of networked drives"));
    reader.Boolean(N, "SupportInternationalMappings", eApply_AtStart, s.mSupportInternationalMappings,
                   Texts(kFileServer, "support international UNICODE mappings"));
    reader.Boolean(N, "SupportAFP3", eApply_AtStart, s.mSupportAFP3, Texts(kFileServer, "support AFP3 protocol"));
    reader.Boolean(N, "SupportAFP32", eApply_AtStart, s.mSupportAFP32, Texts(kFileServer, "support AFP32 protocol"));
    ReadClientDisconnectTimes(reader);
    ReadTickles(reader);
    reader.Boolean(R, "SupportAppleTalk", eApply_Always, s.mSupportAppleTalk,
                   {"File Server will support AppleTalk (i.e., will register AppleTalk name on network).\n",
                    "File Server will not support AppleTalk (i.e., will not register AppleTalk name on network).\n"});
    reader.Boolean(R, "SupportSLP", eApply_Always, s.mSupportSLP,
                   {"File Server will support SLP (i.e., will register server name on TCP/IP using SLP).\n",
                    "File Server will not support SLP (i.e., will not register server name on TCP/IP using SLP).\n"});
    reader.Boolean(
        R, "SupportRendezvous", eApply_Always, s.mSupportRendezvous,
        {"File Server will support Bonjour (i.e., will register server name on TCP/IP using Bonjour).\n",
         "File Server will not support Bonjour (i.e., will not register server name on TCP/IP using Bonjour).\n"});
    reader.Boolean(N, "CreateNetworkTrash", eApply_AtStart, s.mCreateNetworkTrash,
                   Texts(kFileServer, "create network trash folders"));
    reader.Boolean(R, "SupportRemoteAdmin", eApply_Always, s.mSupportRemoteAdmin,
                   Texts(kFileServer, "support remote administration"));
    reader.Boolean(N, "LookupUnspecifiedDomain", eApply_AtStart, s.mLookupUnspecifiedDomain,
                   Texts(kFileServer, "lookup unspecified domain"));
    reader.Boolean(N, "OldChangePasswordBehavior", eApply_AtStart, s.mOldChangePasswordBehavior,
                   Texts(kFileServer, "use old change password mechanism"));
    // This setting is kept by its own module, so the row passes the present value and the setter
    // instead of an atomic. The rows further down that name a getter and a Set function work the
    // same way.
    reader.Boolean(N, "GatherPerformanceData", eApply_AtStart, GetGatherPerformanceData(), SetGatherPerformanceData,
                   Texts(kFileServer, "gather performance data"));
    reader.Boolean(N, "LogMemorySettingsNotOptimized", eApply_AtStart, s.mLogMemorySettingsNotOptimized,
                   {"Log when memory settings not optimized.\n", "Do not log when memory settings not optimized.\n"});
    reader.Boolean(R, "SendPasswordExpirationWarnings", eApply_Always, s.mSendPasswordExpirationWarnings,
                   {"Send password expiration notices.\n", "Do not send password expiration notices.\n"});
    // Has to follow the row above, because it uses the warnings flag to decide which lines to
    // write and whether a reminder interval is accepted.
    ReadPasswordExpiration(reader);
    ReadAFP3Version(reader);
    reader.Boolean(N, "UseMacStylePermissions", eApply_AtStart, s.mUseMacStylePermissions,
                   {"Using mac style permissions.\n", "Not using mac style permissions.\n"});
    reader.Boolean(N, "ShowInaccessibleFolders", eApply_AtStart, s.mShowInaccessibleFolders,
                   Texts("Server", "enumerate inaccessible folders"));
    reader.Boolean(N, "ShowInaccessibleFiles", eApply_AtStart, s.mShowInaccessibleFiles,
                   Texts("Server", "enumerate inaccessible files"));
    reader.Boolean(N, "TCP_NODELAY", eApply_AtStart, s.mTCP_NODELAY,
                   {"Sockets will be created with TCP_NODELAY enabled.\n",
                    "Sockets will be created with TCP_NODELAY disabled.\n"});
    ReadSocketBuffer(reader, "TCP_SO_RCVBUF", s.mTCP_SO_RCVBUF, "receive");
    ReadSocketBuffer(reader, "TCP_SO_SNDBUF", s.mTCP_SO_SNDBUF, "send");
    // These three limits live in variables of the socket helpers and not in gServerSettings. They
    // share the rule that 0 is refused.
    ReadSocketLimit(reader, "SocketReadTimeout", gSocketReadTimeoutMs, "socket reads will time out after %u ms.\n");
    ReadSocketLimit(reader, "SocketMaxLineLength", gSocketMaxLineLength,
                    "socket line readers will accept lines of up to %u bytes.\n");
    ReadSocketLimit(reader, "SocketMaxHeaderLines", gSocketMaxHeaderLines,
                    "socket line readers will accept up to %u header lines.\n");
    // Configured in kilobytes and stored in bytes through the scale of 1024.
    ReadPlainNumber(reader, N, "NotificationBuffer", eApply_AtStart, s.mNotificationBuffer, 1024,
                    "change notification buffers will be %u KB.\n");
    reader.Boolean(N, "CreatePrecomposedMacRoman", eApply_AtStart, s.mCreatePrecomposedMacRoman,
                   {"Server will create OS X MacRoman files using precomposed Unicode.\n",
                    "Server will create OS X MacRoman files using decomposed Unicode.\n"});
    ReadSessionTimeouts(reader);

    // An empty name leaves the service name as it was, so only a name that was really obtained
    // replaces it. The line below shows whichever is in force.
    const std::string spn = Installed<KerberosServices>::Get().GetSPN();
    if (!spn.empty()) {
        SetAFPServerServiceName(spn);
    }
    Info("%sAFPServerServiceName is '%s'.\n", kDefaultPrefix, GetAFPServerServiceName().c_str());

    std::atomic<bool> homeFlag{false};
    reader.Boolean(R, "UseProfileHomeDirectory", eApply_Always, homeFlag,
                   Texts("Server", "use home path stored in user's profile as a home directory for enumerations"));
    homeFlag = false;
    reader.Boolean(R, "UseUserNameAsHomeDirectory", eApply_Always, homeFlag,
                   Texts("Server", "use user name as a home directory for enumerations"));
    ReadThreadStackSize(reader);
    ReadSearchIndexing(reader);
    reader.Boolean(N, "RespondsToTickles", eApply_AtStart, s.mRespondsToTickles, Texts("Server", "respond to tickles"));
    reader.Boolean(R, "LogPasswords", eApply_Always, s.mLogPasswords,
                   {"File Server will log that a password was given and its length (never the password).\n",
                    "File Server will not log passwords.\n"});
    ReadNodeTable(reader);
    reader.Boolean(N, "ServerUsesSTLHashMap", eApply_AtStart, GetServerUsesSTLHashMap(), SetHashMapUsesSTL,
                   {"Server will use STL hashmaps.\n", "Server will use CMap hashmaps.\n"});
    reader.Boolean(N, "ServerUsesLowFragmentationHeap", eApply_AtStart, s.mServerUsesLowFragmentationHeap,
                   {"Server will use low fragmentation heap (if available).\n",
                    "Server will use not use low fragmentation heap.\n"});
    reader.Boolean(N, "ServerCompactHeapOnNodeTableResize", eApply_AtStart, s.mServerCompactHeapOnNodeTableResize,
                   {"Server will use compact heap on node table resize.\n",
                    "Server will use not compact heap on node table resize.\n"});
    DWORD slow = 0;
    const bool slowPresent = reader.R("SlowAFPCommandLogFrequency", &slow);
    if (slowPresent) {
        s.mSlowAFPCommandLogFrequency = slow;
    }
    // Zero means that slow commands are not logged at all, not that there is no limit on how
    // often. The same holds for the rows below that treat 0 as off, each with its own text.
    if (GetSlowAFPCommandLogFrequency() == 0) {
        Line(slowPresent, "slow AFP commands will not be logged.\n");
    } else {
        Line(slowPresent, "slow AFP commands will be logged at most every %u seconds.\n",
             GetSlowAFPCommandLogFrequency());
    }
    reader.Boolean(R, "SetEOFOnResize", eApply_Always, GetSetEOFOnResize(), SetSetEOFOnResize,
                   Texts(kFileServer, "set EOF on every resize call"));
    ReadUNIXPermissionsAndACLs(reader);
    ReadDFS();
    ReadDefaultDomainName();
    ReadVolumePermissionInterval();
    reader.Boolean(N, "ServerUsesDefaultTypeCreator", eApply_AtStart, GetServerUsesDefaultTypeCreator(),
                   SetTypeCreatorMapUsesDefaults,
                   Texts(kFileServer, "use default type and creator"));
    reader.Boolean(N, "ServerRevertsToSystemForAFPInfo", eApply_AtStart, s.mServerRevertsToSystemForAFPInfo,
                   Texts(kFileServer, "revert to SYSTEM to obtain AFP info"));
    reader.Boolean(N, "AllowNonIndexedSearches", eApply_AtStart, s.mAllowNonIndexedSearches,
                   Texts(kFileServer, "allow non-indexed searches"));
    // The threshold is stored even when `flushPresent` is false, so whatever default the query
    // supplies takes effect; the presence only selects the prefix. Zero turns automatic flushing
    // off.
    DWORD flush = 0;
    const bool flushPresent = gServiceQVNService->GetWriteFlushThreshold(&flush);
    s.mWriteFlushThreshold = flush;
    if (flush == 0) {
        Line(flushPresent, "forks will not be flushed automatically.\n");
    } else {
        Line(flushPresent, "forks will be flushed after %u bytes have been written.\n", flush);
    }
    reader.Boolean(R, "ServerTruncatesOS9Comments", eApply_Always, s.mServerTruncatesOS9Comments,
                   {"File Server will truncate OS 9 comments to 127 characters.\n",
                    "File Server will not truncate OS 9 comments.\n"});
    // Preset to 1, so the attribute is ignored if the query does not write a number.
    DWORD ignoresReadOnly = 1;
    const bool ignoresPresent = gServiceQVNService->GetServerIgnoresReadOnlyFolders(&ignoresReadOnly);
    s.mServerIgnoresReadOnlyFolders = ignoresReadOnly != 0;
    const BooleanTexts readOnlyTexts = Texts(kFileServer, "ignore the read-only attribute of folders");
    LogBooleanSetting(ignoresReadOnly != 0, ignoresPresent, readOnlyTexts.mOn, readOnlyTexts.mOff);
    reader.Boolean(N, "ServerLogsPerformanceStats", eApply_AtStart, GetServerLogsPerformanceStats(),
                   SetServerLogsPerformanceStats,
                   Texts(kFileServer, "log performance stats"));
    ReadReconnect(reader);
    ReadThreadPools(reader);

    DWORD migrates = 0;
    // This first read only finds out whether the value exists; Boolean() then reads it again,
    // stores it and logs it.
    if (reader.R("ServerMigratesDotUnderscoreFiles", &migrates)) {
        reader.Boolean(R, "ServerMigratesDotUnderscoreFiles", eApply_Always, s.mServerMigratesDotUnderscoreFiles,
                       Texts(kFileServer, "migrate dot underscore files"));
    } else {
        // Stored on, so that the setting shows where administrators look.
        gServiceQVNService->SetRefreshableRegistryREG_DWORD("ServerMigratesDotUnderscoreFiles", 1);
        s.mServerMigratesDotUnderscoreFiles = true;
        const BooleanTexts texts = Texts(kFileServer, "migrate dot underscore files");
        LogBooleanSetting(true, false, texts.mOn, texts.mOff);
    }
    reader.Boolean(R, "ServerDeletesMigratedDotUnderscoreFiles", eApply_Always,
                   s.mServerDeletesMigratedDotUnderscoreFiles,
                   Texts(kFileServer, "delete dot underscore files after migration"));
    ReadPrintTimes();
    DWORD notification = 0;
    const bool notificationPresent = reader.R("ServerNotificationTime", &notification);
    if (notificationPresent) {
        s.mServerNotificationTime = notification;
    }
    if (GetServerNotificationTime() == 0) {
        Line(notificationPresent, "server notifications will not be sent.\n");
    } else {
        Line(notificationPresent, "server notifications will be sent every %u seconds.\n", GetServerNotificationTime());
    }
    DWORD days = 0;
    const bool forcedPresent = reader.R("ForcedPasswordChangePeriod", &days);
    if (forcedPresent) {
        // Given in days and stored in seconds: 90 days become 7776000, and the line divides by
        // 86400 to show 90 again. Zero means that no change is forced.
        s.mForcedPasswordChangePeriod = days * 86400;
    }
    if (GetForcedPasswordChangePeriod() == 0) {
        Line(forcedPresent, "users will not be forced to change their passwords.\n");
    } else {
        Line(forcedPresent, "users will be forced to change their passwords every %u days.\n",
             GetForcedPasswordChangePeriod() / 86400);
    }
    reader.Boolean(R, "RetryOpeningReparsePoints", eApply_Always, GetRetryOpeningReparsePoints(),
                   SetRetryOpeningReparsePoints,
                   Texts(kFileServer, "retry opening reparse points"));
    reader.Boolean(R, "ServerResetsPermissionsOnMove", eApply_Always, s.mServerResetsPermissionsOnMove,
                   Texts(kFileServer, "reset permissions on moves (globally)"));
    reader.Boolean(R, "ServerDisconnectsGhostedUsers", eApply_Always, s.mServerDisconnectsGhostedUsers,
                   Texts(kFileServer, "disconnect ghosted users"));
    ReadIPv6();
    reader.Boolean(R, "ServerRemovesTemporaryItems", eApply_Always, s.mServerRemovesTemporaryItems,
                   Texts(kFileServer, "remove temporary item folders when volumes are taken offline"));
    DWORD adjustment = 0;
    const bool adjustmentPresent = reader.R("ServerThreadPoolAdjustmentFrequency", &adjustment);
    if (adjustmentPresent) {
        // Kept with the thread-pool variables and not in gServerSettings, but unlike the pool
        // sizes it is taken at every read.
        gServerThreadPoolAdjustmentFrequency = adjustment;
    }
    if (GetServerThreadPoolAdjustmentFrequency() == 0) {
        Line(adjustmentPresent, "the thread pool will not be adjusted periodically.\n");
    } else {
        Line(adjustmentPresent, "the thread pool will be adjusted every %u seconds.\n",
             GetServerThreadPoolAdjustmentFrequency());
    }
    reader.Boolean(R, "ReturnMiscErrForFilenamePolicy", eApply_Always, s.mReturnMiscErrForFilenamePolicy,
                   {"File Server will return misc err for filename policy failures.\n",
                    "File Server will return param err for filename policy failures\n"});
    LogFilenamePolicy();
    // The filename policy and the HTTP discovery values are only logged in this function, so these
    // two calls are what passes a settings refresh on to the services concerned.
    Installed<VolumeServices>::Get().RefreshFilenamePoliciesAsync();
    Installed<DiscoveryServices>::Get().RefreshHTTPSettingsAsync();
    LogHTTPDiscovery();
    ReadSupportSCP(reader);
    ReadMaxIORequests(reader);
    reader.Boolean(R, "ServerCreatesEmptyStreams", eApply_Always, s.mServerCreatesEmptyStreams,
                   Texts("Quorvant", "create empty alternate data streams to indicate that files and folders have "
                                     "been checked for corresponding dot underscore files"));
    ReadCrashDumpsAndIdMapDebug(reader);
    ReadFreeStaleEnumeration(reader);

    DWORD converts = 0;
    // Read for its presence alone. The setting is taken from the service's getter on the next line
    // and stored at every read.
    const bool convertsPresent = reader.R("ServerConvertsShorcutsToLinks", &converts);
    s.mServerConvertsShorcutsToLinks = gServiceQVNService->GetServerConvertsShorcutsToLinks();
    const BooleanTexts shortcutTexts =
        Texts("Quorvant", "convert Windows shortcut (.lnk) files into Macintosh symbolic links");
    LogBooleanSetting(GetServerConvertsShorcutsToLinks(), convertsPresent, shortcutTexts.mOn, shortcutTexts.mOff);
    // On systems up to major version 5 the value is neither read nor logged, and the setting keeps
    // its present state.
    if (GetHostOSVersion().mMajor > 5) {
        reader.Boolean(R, "ServerOpensExchangeFileHandlesByFullPath", eApply_Always,
                       s.mServerOpensExchangeFileHandlesByFullPath,
                       {"Quorvant will open folder handles by full path in ExchangeFiles processing.\n",
                        "Quorvant will open folder handles by ID in ExchangeFiles processing.\n"});
    }
    reader.Boolean(R, "ServerAllowsLargeEABuffers", eApply_Always, s.mServerAllowsLargeEABuffers,
                   {"Quorvant will allow EA buffers over 4K in size.\n", "Quorvant will limit EA buffers to 4K in size.\n"});
    reader.Boolean(R, "ServerAllows8Dot3Names", eApply_Always, s.mServerAllows8Dot3Names,
                   Texts("Quorvant", "allow files and folders to be accessed by 8.3 names"));
    DWORD checks = 0;
    const bool checksPresent = reader.R("ServerChecksBadProfilePathForDFSTargets", &checks);
    // Stored whether or not profile home directories are in use; only the line below depends on
    // that, since the check has no meaning without them.
    if (checksPresent) {
        s.mServerChecksBadProfilePathForDFSTargets = checks != 0;
    }
    if (GetUseProfileHomeDirectory()) {
        const BooleanTexts texts = Texts("Quorvant", "check bad profile paths for DFS targets");
        LogBooleanSetting(GetServerChecksBadProfilePathForDFSTargets(), checksPresent, texts.mOn, texts.mOff);
    }
    ReadNPS(reader);
    ReadStaticCredentialKey(reader);
}

// Forwards to the free function. The leading :: in the call is essential: inside this member the
// plain name would find the member itself and recurse without end.
void ServerSettingsHooks::ReadServerSettings(bool updateNonRefreshableSettings) {
    ::ReadServerSettings(updateNonRefreshableSettings);
}
