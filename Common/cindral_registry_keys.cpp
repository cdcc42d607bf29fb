// Key paths of a service and the opening and creating of its keys.
#include "Common/cindral_registry_keys.h"

#include "Common/event_log.h"
#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Common/object_security.h"

// Turns a service name or event source into a registry path, and from there into an open key
// handle. Macros stamp out the per-service functions from the suffix constants, and these funnel
// into BuildServiceKeyPath, which checks the name before the registry is touched. Opens then pass
// through OpenLogged and creates through CreateRegistryKey; the QVNSecurity key calls the platform
// itself because it needs security attributes. Both creating routes hold the section from
// GetRegistryLock around the platform call and release it before a failure is logged. Failures
// come back as null, false or a status, so callers must test the result.
const char* const kServicesRegistryPrefix = "SYSTEM\\CurrentControlSet\\Services\\";
// The trailing backslash is needed: GetServiceEventLogRegistryKeyPath appends the event source
// directly, with no separator of its own. The same holds for kServicesRegistryPrefix and the
// service name.
const char* const kEventLogApplicationKeyPath = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Ends without a backslash, unlike the two prefixes above, so a sub-key appended to it has to
// bring its own; see ThreeOhPath.
const char* const kThreeOhParametersKeyPath = "SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters";
const char* const kNLSCodePageKeyPath = "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
const char* const kSoftwareLocationKeyPath = "Software\\Tarnwell, Inc.\\Quorvant\\5.0\\";

namespace {

// The pieces after the service name.
constexpr const char* kServicesSuffix = "";
// This suffix and those below start with a backslash because BuildServiceKeyPath joins prefix,
// service and suffix with nothing in between. Without it the text would run into the service name
// and address a different service's key.
constexpr const char* kParametersSuffix = "\\Parameters4";
constexpr const char* kRefreshableSuffix = "\\Parameters4\\Refreshable";
constexpr const char* kNonRefreshableSuffix = "\\Parameters4\\NonRefreshable";
constexpr const char* kDebugRefreshableSuffix = "\\Parameters4\\DebugRefreshable";
constexpr const char* kDebugNonRefreshableSuffix = "\\Parameters4\\DebugNonRefreshable";
constexpr const char* kDebugLoggingSuffix = "\\Parameters4\\DebugLogging";
constexpr const char* kSpotlightRefreshableSuffix = "\\Parameters4\\Spotlight\\Refreshable";
constexpr const char* kSpotlightNonRefreshableSuffix = "\\Parameters4\\Spotlight\\NonRefreshable";
constexpr const char* kPrintRefreshableSuffix = "\\Parameters4\\PrintRefreshable";
constexpr const char* kPrintNonRefreshableSuffix = "\\Parameters4\\PrintNonRefreshable";
constexpr const char* kVolumesSuffix = "\\Parameters4\\Volumes";
constexpr const char* kPrintQueuesSuffix = "\\Parameters4\\PrintQueues";
constexpr const char* kExtensionsSuffix = "\\Parameters4\\Extensions";
constexpr const char* kTypeCreatorSuffix = "\\Parameters4\\Type_Creators";
constexpr const char* kChangeJournalSuffix = "\\Parameters4\\ChangeJournal";
// This key and the next three sit below Refreshable, not beside it, so creating one of them also
// brings the Refreshable key into being if it is missing.
constexpr const char* kFilenamePolicySuffix = "\\Parameters4\\Refreshable\\FilenamePolicy";
constexpr const char* kDirectoryServicesSuffix = "\\Parameters4\\Refreshable\\DirectoryServices";
constexpr const char* kDFSTargetsSuffix = "\\Parameters4\\Refreshable\\DFSTargets";
constexpr const char* kHTTPDiscoverySuffix = "\\Parameters4\\Refreshable\\HTTPDiscovery";
constexpr const char* kQVNTIDSuffix = "\\QVNTID";
constexpr const char* kQVNSecuritySuffix = "\\QVNSecurity";
constexpr const char* kPerformanceSuffix = "\\Performance";

// Written to the event log by CreateQVNSecurityRegistryKey, in addition to the debug log line that
// carries the path and status.
constexpr const char* kQVNSecurityEventText =
    "Quorvant failed to create the QVNSecurity registry key.  This could be do to a change in the account the "
    "Quorvant service is running under.  If the service configuration has changed, please remove the QVNSecurity "
    "portion of the registry (using RegEdit) and the service will automatically recreate it with the appopriate "
    "permissions.";

// The one place where a service name becomes part of a path, so the check here covers the path
// builders, opens and creates of service keys alike. `builder` is the public function's name and
// serves just the log line. For service "Foo" and kVolumesSuffix the result is
// SYSTEM\CurrentControlSet\Services\Foo\Parameters4\Volumes.
bool BuildServiceKeyPath(const char* builder, const std::string& service, const char* suffix, std::string* path) {
    std::string problem;
    if (!IsValidServiceName(service, &problem)) {
        QVLOG(CindralServices, Error, "%s() refused service name '%s': %s\n", builder, service.c_str(),
              problem.c_str());
        // Cleared so that a caller who ignores the false answer doesn't go on with a path left
        // over from an earlier call.
        path->clear();
        return false;
    }
    *path = std::string(kServicesRegistryPrefix) + service + suffix;
    return true;
}

// Opens `path` for query under `root`; logs the failure with the
// operation's name (and the service, when there is one).
HKEY OpenLogged(const char* operation, const char* serviceLabel, const std::string* service, const std::string& path,
                HKEY root) {
    HKEY key = nullptr;
    // A null `root` means the local machine, which lets callers pass their optional root straight
    // through. The status isn't kept: whatever the reason for a failed open, the caller gets null
    // and the log gets an INFO line.
    if (RegOpenKeyExA(root != nullptr ? root : HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        return key;
    }
    // `service` may be null for the fixed paths; `serviceLabel` is read only in this branch, so
    // those callers pass null for both.
    if (service != nullptr) {
        QVLOG(CindralServices, Info, "%s() for %s '%s',  keyName '%s' does not exist...\n", operation, serviceLabel,
              service->c_str(), path.c_str());
    } else {
        QVLOG(CindralServices, Info, "%s() keyName '%s' does not exist...\n", operation, path.c_str());
    }
    return nullptr;
}

// Joins the two steps of a service open. A refused name has already been logged by
// BuildServiceKeyPath, so null is returned without a second line and without a registry call.
HKEY OpenServiceKey(const char* operation, const std::string& service, const char* suffix, HKEY root = nullptr) {
    std::string path;
    if (!BuildServiceKeyPath(operation, service, suffix, &path)) {
        return nullptr;
    }
    return OpenLogged(operation, "service", &service, path, root);
}

HKEY CreateServiceKey(const char* operation, const std::string& service, const char* suffix) {
    std::string path;
    if (!BuildServiceKeyPath(operation, service, suffix, &path)) {
        return nullptr;
    }
    HKEY key = nullptr;
    // The status can be dropped here because CreateRegistryKey has logged the failure and sets
    // `key` to null in that case, so the handle alone tells the caller the outcome.
    CreateRegistryKey(path, &key);
    return key;
}

// `sub` must start with a backslash: "\Volumes" gives
// SYSTEM\CurrentControlSet\Services\Quorvant\Parameters\Volumes. The service name is fixed in the
// constant, so no name check is needed.
std::string ThreeOhPath(const char* sub) { return std::string(kThreeOhParametersKeyPath) + sub; }

}  // namespace

// Hands out the same section on each call. The local static is set up on the first call, and the
// language makes that setup happen once even when several threads arrive together.
CRITICAL_SECTION& GetRegistryLock() {
    // Never destroyed: the service object's static destructor still writes.
    static auto* sRegistryLock = new CRITICAL_SECTION();
    return *sRegistryLock;
}

// `problem` is written only when the answer is false, and must not be null because it is not
// checked. The tests run in order, so a name with several defects reports the first one found.
bool IsValidServiceName(const std::string& name, std::string* problem) {
    if (name.empty()) {
        *problem = "the service name is empty";
        return false;
    }
    // Counted in UTF-16 units rather than UTF-8 bytes, since the limit comes from the registry's
    // key-name length. The text "Quorvant (" and ")" adds 11 characters, and 244 + 11 = 255. A
    // name of 200 two-byte letters is 400 bytes long but 200 units, and passes.
    if (Utf8ToUtf16(name).size() > kMaxServiceNameLength) {
        *problem = "the service name is longer than " + std::to_string(kMaxServiceNameLength) + " characters";
        return false;
    }
    // The bytes must be read as unsigned. In a signed char, the UTF-8 bytes from 0x80 up are
    // negative and would count as below 0x20, so a name with an accented letter would be refused
    // as holding a control character.
    for (unsigned char c : name) {
        // A backslash separates registry keys, so a name such as "Foo\Bar" would reach a sub-key
        // of Foo instead of naming one service.
        if (c == '\\' || c == '/' || c < 0x20 || c == 0x7F) {
            *problem = "the service name may not contain a backslash, a slash or a control character";
            return false;
        }
    }
    return true;
}

// `Name` is used twice: pasted into the function's name and turned into a string for the log, so a
// refused name is reported under the function that the caller used. The path depends on `suffix`
// alone.
#define QVNT_SERVICE_KEY_PATH(Name, suffix)                                               \
    bool Get##Name##RegistryKeyPath(const std::string& service, std::string* path) {      \
        return BuildServiceKeyPath("Get" #Name "RegistryKeyPath", service, suffix, path); \
    }
// To add a key, define its suffix, add a line here and declare the function in the header. The
// name and the suffix are paired by hand: HTTPDiscoverySettings, for example, uses
// kHTTPDiscoverySuffix, whose key is called HTTPDiscovery.
QVNT_SERVICE_KEY_PATH(Services, kServicesSuffix)
QVNT_SERVICE_KEY_PATH(Parameters, kParametersSuffix)
QVNT_SERVICE_KEY_PATH(Refreshable, kRefreshableSuffix)
QVNT_SERVICE_KEY_PATH(NonRefreshable, kNonRefreshableSuffix)
QVNT_SERVICE_KEY_PATH(DebugRefreshable, kDebugRefreshableSuffix)
QVNT_SERVICE_KEY_PATH(DebugNonRefreshable, kDebugNonRefreshableSuffix)
QVNT_SERVICE_KEY_PATH(DebugLogging, kDebugLoggingSuffix)
QVNT_SERVICE_KEY_PATH(SpotlightRefreshable, kSpotlightRefreshableSuffix)
QVNT_SERVICE_KEY_PATH(SpotlightNonRefreshable, kSpotlightNonRefreshableSuffix)
QVNT_SERVICE_KEY_PATH(PrintRefreshable, kPrintRefreshableSuffix)
QVNT_SERVICE_KEY_PATH(PrintNonRefreshable, kPrintNonRefreshableSuffix)
QVNT_SERVICE_KEY_PATH(Volumes, kVolumesSuffix)
QVNT_SERVICE_KEY_PATH(PrintQueues, kPrintQueuesSuffix)
QVNT_SERVICE_KEY_PATH(Extensions, kExtensionsSuffix)
QVNT_SERVICE_KEY_PATH(TypeCreator, kTypeCreatorSuffix)
QVNT_SERVICE_KEY_PATH(ChangeJournal, kChangeJournalSuffix)
QVNT_SERVICE_KEY_PATH(FilenamePolicy, kFilenamePolicySuffix)
QVNT_SERVICE_KEY_PATH(DirectoryServices, kDirectoryServicesSuffix)
QVNT_SERVICE_KEY_PATH(DFSTargets, kDFSTargetsSuffix)
QVNT_SERVICE_KEY_PATH(HTTPDiscoverySettings, kHTTPDiscoverySuffix)
QVNT_SERVICE_KEY_PATH(QVNTID, kQVNTIDSuffix)
QVNT_SERVICE_KEY_PATH(QVNSecurity, kQVNSecuritySuffix)
QVNT_SERVICE_KEY_PATH(Performance, kPerformanceSuffix)
#undef QVNT_SERVICE_KEY_PATH

bool GetServiceEventLogRegistryKeyPath(const std::string& eventSource, std::string* path) {
    // An empty source would leave the path of the Application key itself, and a backslash would
    // lead into a sub-key of some source. IsValidServiceName isn't used here because an event
    // source is a different kind of name, with the service name inside it.
    if (eventSource.empty() || eventSource.find('\\') != std::string::npos) {
        QVLOG(CindralServices, Error, "GetServiceEventLogRegistryKeyPath() refused event source '%s'\n",
              eventSource.c_str());
        path->clear();
        return false;
    }
    *path = std::string(kEventLogApplicationKeyPath) + eventSource;
    return true;
}

// Has no name to refuse and therefore nothing to report, unlike the builders that answer bool.
void GetThreeOhParametersRegistryKeyPath(std::string* path) { *path = kThreeOhParametersKeyPath; }

#define QVNT_OPEN_SERVICE_KEY(Name, suffix)                                \
    HKEY Get##Name##RegistryKey(const std::string& service) {              \
        return OpenServiceKey("Get" #Name "RegistryKey", service, suffix); \
    }
// Covers the opens that work on the local machine alone. The Refreshable, PrintRefreshable and
// PrintNonRefreshable opens are written out below, because they take a `root` that this macro has
// no parameter for.
QVNT_OPEN_SERVICE_KEY(Services, kServicesSuffix)
QVNT_OPEN_SERVICE_KEY(Parameters, kParametersSuffix)
QVNT_OPEN_SERVICE_KEY(NonRefreshable, kNonRefreshableSuffix)
QVNT_OPEN_SERVICE_KEY(DebugRefreshable, kDebugRefreshableSuffix)
QVNT_OPEN_SERVICE_KEY(DebugNonRefreshable, kDebugNonRefreshableSuffix)
QVNT_OPEN_SERVICE_KEY(DebugLogging, kDebugLoggingSuffix)
QVNT_OPEN_SERVICE_KEY(SpotlightRefreshable, kSpotlightRefreshableSuffix)
QVNT_OPEN_SERVICE_KEY(Volumes, kVolumesSuffix)
QVNT_OPEN_SERVICE_KEY(Extensions, kExtensionsSuffix)
QVNT_OPEN_SERVICE_KEY(TypeCreator, kTypeCreatorSuffix)
QVNT_OPEN_SERVICE_KEY(ChangeJournal, kChangeJournalSuffix)
QVNT_OPEN_SERVICE_KEY(FilenamePolicy, kFilenamePolicySuffix)
QVNT_OPEN_SERVICE_KEY(DirectoryServices, kDirectoryServicesSuffix)
QVNT_OPEN_SERVICE_KEY(DFSTargets, kDFSTargetsSuffix)
QVNT_OPEN_SERVICE_KEY(HTTPDiscoverySettings, kHTTPDiscoverySuffix)
QVNT_OPEN_SERVICE_KEY(QVNTID, kQVNTIDSuffix)
QVNT_OPEN_SERVICE_KEY(QVNSecurity, kQVNSecuritySuffix)
QVNT_OPEN_SERVICE_KEY(Performance, kPerformanceSuffix)
#undef QVNT_OPEN_SERVICE_KEY

HKEY GetRefreshableRegistryKey(const std::string& service, HKEY root) {
    // The path stays the same whatever `root` is; it is merely resolved below that key instead of
    // below the local machine.
    return OpenServiceKey("GetRefreshableRegistryKey", service, kRefreshableSuffix, root);
}

HKEY GetPrintRefreshableRegistryKey(const std::string& service, HKEY root) {
    return OpenServiceKey("GetPrintRefreshableRegistryKey", service, kPrintRefreshableSuffix, root);
}

HKEY GetPrintNonRefreshableRegistryKey(const std::string& service, HKEY root) {
    return OpenServiceKey("GetPrintNonRefreshableRegistryKey", service, kPrintNonRefreshableSuffix, root);
}

HKEY GetServiceEventLogRegistryKey(const std::string& eventSource, HKEY root) {
    std::string path;
    if (!GetServiceEventLogRegistryKeyPath(eventSource, &path)) {
        return nullptr;
    }
    // Passes the event source in the place of the service name, with its own label, so that the
    // log line shows which kind of name it was.
    return OpenLogged("GetServiceEventLogRegistryKey", "eventLogEventSourceName", &eventSource, path, root);
}

HKEY GetEventLogRegistryKey() {
    return OpenLogged("GetEventLogRegistryKey", nullptr, nullptr, kEventLogApplicationKeyPath, nullptr);
}

HKEY GetThreeOhParametersRegistryKey() {
    return OpenLogged("GetThreeOhParametersRegistryKey", nullptr, nullptr, kThreeOhParametersKeyPath, nullptr);
}

HKEY GetThreeOhVolumesRegistryKey() {
    // The 3.0 keys exist for one fixed service, so these functions take no name and give
    // OpenLogged no service to log.
    return OpenLogged("GetThreeOhVolumesRegistryKey", nullptr, nullptr, ThreeOhPath("\\Volumes"), nullptr);
}

HKEY GetThreeOhPrintQueuesRegistryKey() {
    return OpenLogged("GetThreeOhPrintQueuesRegistryKey", nullptr, nullptr, ThreeOhPath("\\PrintQueues"), nullptr);
}

HKEY GetThreeOhExtensionsRegistryKey() {
    return OpenLogged("GetThreeOhExtensionsRegistryKey", nullptr, nullptr, ThreeOhPath("\\Extensions"), nullptr);
}

HKEY GetThreeOhTypeCreatorRegistryKey() {
    return OpenLogged("GetThreeOhTypeCreatorRegistryKey", nullptr, nullptr, ThreeOhPath("\\Type_Creators"), nullptr);
}

HKEY GetNLSCodePageKey(HKEY root) {
    return OpenLogged("GetNLSCodePageKey", nullptr, nullptr, kNLSCodePageKeyPath, root);
}

HKEY GetSoftwareLocationRegistryKey(HKEY root) {
    return OpenLogged("GetSoftwareLocationRegistryKey", nullptr, nullptr, kSoftwareLocationKeyPath, root);
}

// Opens the key if it is already there, so callers needn't test for it first. `key` is written on
// success and on failure alike and must not be null.
LONG CreateRegistryKey(const std::string& path, HKEY* key, HKEY root) {
    // Declared outside the block so that the status outlives the lock: the failure is logged after
    // the lock's scope has closed.
    LONG result;
    HKEY hKey = nullptr;
    {
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        result = RegCreateKeyA(root != nullptr ? root : HKEY_LOCAL_MACHINE, path.c_str(), &hKey);
    }
    if (result != ERROR_SUCCESS) {
        QVLOG(CindralServices, Error, "****  CreateRegistryKey() FAILED..., keyName '%s', error = %d\n", path.c_str(),
              result);
        hKey = nullptr;
    }
    ASSERT_LOG(hKey != 0);
    *key = hKey;
    return result;
}

#define QVNT_CREATE_SERVICE_KEY(Name, suffix)                                   \
    HKEY Create##Name##RegistryKey(const std::string& service) {                \
        return CreateServiceKey("Create" #Name "RegistryKey", service, suffix); \
    }
// Services and Parameters have no create of their own here; they come into being as missing
// parents of the keys below them. QVNSecurity is left out because it must be created with security
// attributes, which CreateRegistryKey doesn't take.
QVNT_CREATE_SERVICE_KEY(Refreshable, kRefreshableSuffix)
QVNT_CREATE_SERVICE_KEY(NonRefreshable, kNonRefreshableSuffix)
QVNT_CREATE_SERVICE_KEY(DebugRefreshable, kDebugRefreshableSuffix)
QVNT_CREATE_SERVICE_KEY(DebugNonRefreshable, kDebugNonRefreshableSuffix)
QVNT_CREATE_SERVICE_KEY(DebugLogging, kDebugLoggingSuffix)
QVNT_CREATE_SERVICE_KEY(SpotlightRefreshable, kSpotlightRefreshableSuffix)
QVNT_CREATE_SERVICE_KEY(PrintRefreshable, kPrintRefreshableSuffix)
QVNT_CREATE_SERVICE_KEY(PrintNonRefreshable, kPrintNonRefreshableSuffix)
QVNT_CREATE_SERVICE_KEY(Volumes, kVolumesSuffix)
QVNT_CREATE_SERVICE_KEY(PrintQueues, kPrintQueuesSuffix)
QVNT_CREATE_SERVICE_KEY(Extensions, kExtensionsSuffix)
QVNT_CREATE_SERVICE_KEY(TypeCreator, kTypeCreatorSuffix)
QVNT_CREATE_SERVICE_KEY(ChangeJournal, kChangeJournalSuffix)
QVNT_CREATE_SERVICE_KEY(FilenamePolicy, kFilenamePolicySuffix)
QVNT_CREATE_SERVICE_KEY(DirectoryServices, kDirectoryServicesSuffix)
QVNT_CREATE_SERVICE_KEY(DFSTargets, kDFSTargetsSuffix)
QVNT_CREATE_SERVICE_KEY(HTTPDiscoverySettings, kHTTPDiscoverySuffix)
QVNT_CREATE_SERVICE_KEY(QVNTID, kQVNTIDSuffix)
QVNT_CREATE_SERVICE_KEY(Performance, kPerformanceSuffix)
#undef QVNT_CREATE_SERVICE_KEY

HKEY CreateServiceEventLogRegistryKey(const std::string& eventSource) {
    std::string path;
    if (!GetServiceEventLogRegistryKeyPath(eventSource, &path)) {
        return nullptr;
    }
    HKEY key = nullptr;
    CreateRegistryKey(path, &key);
    return key;
}

HKEY CreateThreeOhVolumesRegistryKey() {
    HKEY key = nullptr;
    CreateRegistryKey(ThreeOhPath("\\Volumes"), &key);
    return key;
}

HKEY CreateSoftwareLocationRegistryKey(HKEY root) {
    HKEY key = nullptr;
    CreateRegistryKey(kSoftwareLocationKeyPath, &key, root);
    return key;
}

// Differs from the macro-made creates in calling RegCreateKeyExA, the form that accepts security
// attributes. The name is checked before the lock is taken, since a refusal writes to the log.
HKEY CreateQVNSecurityRegistryKey(const std::string& service) {
    std::string path;
    if (!BuildServiceKeyPath("CreateQVNSecurityRegistryKey", service, kQVNSecuritySuffix, &path)) {
        return nullptr;
    }
    HKEY hKey = nullptr;
    LONG result;
    {
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        // Only the service's account and the administrators may open the
        // key (and its sub-keys); an existing key keeps what it has.
        ObjectSecurity& security = Installed<ObjectSecurity>::Get();
        // The attributes must stay valid until RegCreateKeyExA has returned, and are given back
        // right after it, whether or not the key was created.
        SECURITY_ATTRIBUTES* attributes = security.CreateQVNSecurityAttributes();
        result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 attributes, &hKey, nullptr);
        security.FreeSecurityAttributes(attributes);
    }
    if (result != ERROR_SUCCESS) {
        QVLOG(CindralServices, Error,
              "****  CreateQVNSecurityRegistryKey - RegCreateKeyExA() FAILED..., keyName '%s', error = %d\n",
              path.c_str(), result);
        // The text goes in as an argument to "%s" and not as the format, so a percent sign added
        // to it later would be printed as it stands.
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE, "%s", kQVNSecurityEventText);
        hKey = nullptr;
    }
    ASSERT_LOG(hKey != 0);
    return hKey;
}

// Applies the same two refusals as the path builder, but writes no log line; the caller learns of
// a refusal or a failure just from the false answer.
bool DeleteServiceEventLogRegistryKey(const std::string& eventSource) {
    if (eventSource.empty() || eventSource.find('\\') != std::string::npos) {
        return false;
    }
    HKEY parent = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventLogApplicationKeyPath, 0, KEY_QUERY_VALUE, &parent) != ERROR_SUCCESS) {
        return false;
    }
    // RegDeleteKeyA doesn't delete a key that still has sub-keys, so such a source stays in place
    // and the answer is false. The source name is given relative to `parent`.
    const LONG result = RegDeleteKeyA(parent, eventSource.c_str());
    // Closed before the result is examined, so the handle is released on success and failure
    // alike.
    RegCloseKey(parent);
    return result == ERROR_SUCCESS;
}
