// The HTTP discovery settings of the service object (key
// Parameters4\Refreshable\HTTPDiscovery).
#include "Common/ServiceQVNService.h"

#include "Common/log_entry_points.h"
#include "platform/paths.h"

namespace {

// True means the value was already stored. False means it was absent or unreadable: *value then
// holds the default, which is also written back so that later reads find it. The caller has a
// usable number either way, so false is no reason to give up.
bool ReadHTTPDword(const std::string& service, const char* name, DWORD defaultValue, DWORD* value) {
    DWORD read = 0;
    if (GetHTTPDiscoverySettingsRegistryREG_DWORD(service, name, &read)) {
        *value = read;
        return true;
    }
    *value = defaultValue;
    SetHTTPDiscoverySettingsRegistryREG_DWORD(service, name, defaultValue);
    return false;
}

// Unlike ReadHTTPDword, this returns the flag itself, not whether it was stored. A stored 0 gives
// false; a missing value is stored as 1 and gives true. Any nonzero number counts as on.
bool ReadHTTPFlag(const std::string& service, const char* name, DWORD* value) {
    DWORD read = 0;
    ReadHTTPDword(service, name, 1, &read);
    // Callers that need just the answer may pass null; the local `read` keeps ReadHTTPDword from
    // ever seeing that null.
    if (value != nullptr) {
        *value = read;
    }
    return read != 0;
}

// Same contract as ReadHTTPDword for text: false still leaves the default in *value and tries to
// store it. `value` must not be null.
bool ReadHTTPText(const std::string& service, const char16_t* name, const WString& defaultValue, WString* value) {
    if (GetHTTPDiscoverySettingsRegistryREG_SZW(service, name, value)) {
        return true;
    }
    *value = defaultValue;
    SetHTTPDiscoverySettingsRegistryREG_SZW(service, name, defaultValue);
    return false;
}

}  // namespace

bool ServiceQVNService::GetHTTPDiscoveryPrintOption(DWORD* value) {
    return ReadHTTPFlag(mServiceName, "HTTPDiscoveryPrintOption", value);
}

bool ServiceQVNService::SetHTTPDiscoveryPrintOption(bool on) {
    return ::SetHTTPDiscoverySettingsRegistryREG_DWORD(mServiceName, "HTTPDiscoveryPrintOption", on ? 1 : 0);
}

bool ServiceQVNService::GetHTTPDiscoveryFileOption(DWORD* value) {
    return ReadHTTPFlag(mServiceName, "HTTPDiscoveryFileOption", value);
}

bool ServiceQVNService::SetHTTPDiscoveryFileOption(bool on) {
    return ::SetHTTPDiscoverySettingsRegistryREG_DWORD(mServiceName, "HTTPDiscoveryFileOption", on ? 1 : 0);
}

// The result tells whether a port was stored, not whether one is available: on a first read it is
// false with 8081 in *value.
bool ServiceQVNService::GetHTTPDiscoveryServerPort(DWORD* value) {
    return ReadHTTPDword(mServiceName, "HTTPDiscoveryServerPort", 8081, value);
}

bool ServiceQVNService::SetHTTPDiscoveryServerPort(DWORD port) {
    return ::SetHTTPDiscoverySettingsRegistryREG_DWORD(mServiceName, "HTTPDiscoveryServerPort", port);
}

// Returns the flag's state, on by default, as the print and file options do.
bool ServiceQVNService::GetHTTPDiscoveryServerResolvesIPAddresses(DWORD* value) {
    return ReadHTTPFlag(mServiceName, "HTTPDiscoveryServerResolvesIPAddresses", value);
}

bool ServiceQVNService::GetHTTPDiscoveryMasterHostName(WString* value) {
    return ReadHTTPText(mServiceName, u"HTTPDiscoveryMasterHostName", kDefaultHTTPDiscoveryMasterHostName, value);
}

bool ServiceQVNService::SetHTTPDiscoveryMasterHostName(const WString& value) {
    return SetHTTPDiscoverySettingsRegistryREG_SZW(mServiceName, u"HTTPDiscoveryMasterHostName", value);
}

bool ServiceQVNService::GetHTTPDiscoveryServerZone(WString* value) {
    return ReadHTTPText(mServiceName, u"HTTPDiscoveryServerZone", WString(), value);
}

bool ServiceQVNService::SetHTTPDiscoveryServerZone(const WString& value) {
    return SetHTTPDiscoverySettingsRegistryREG_SZW(mServiceName, u"HTTPDiscoveryServerZone", value);
}

bool ServiceQVNService::GetHTTPDiscoveryServerDescription(WString* value) {
    return ReadHTTPText(mServiceName, u"HTTPDiscoveryServerDescription", WString(), value);
}

bool ServiceQVNService::SetHTTPDiscoveryServerDescription(const WString& value) {
    return SetHTTPDiscoverySettingsRegistryREG_SZW(mServiceName, u"HTTPDiscoveryServerDescription", value);
}

// A stored root wins only when it is not blank; otherwise the root is derived from the program's
// path on each call. When that path cannot be read or has no slash, *root keeps what the caller
// put there.
void ServiceQVNService::GetHTTPDiscoverySettingsDocumentRoot(WString* root) {
    WString docRoot;
    if (GetHTTPDiscoverySettingsRegistryREG_SZW(mServiceName, u"HTTPDiscoveryDocumentRoot", &docRoot) &&
        !docRoot.empty()) {
        *root = docRoot;
        return;
    }
    // Beside the program, so that the default follows it when it moves.
    const std::string program = GetExecutablePath();
    // The cut keeps the slash: /opt/qvn/server gives /opt/qvn/ and then /opt/qvn/HTML Files.
    const std::size_t slash = program.rfind('/');
    if (program.empty()) {
        QVLOG(CindralServices, Error, "GetHTTPDiscoverySettingsDocumentRoot - Failed to get module full path file name.");
    } else if (slash == std::string::npos) {
        QVLOG(CindralServices, Error, "GetHTTPDiscoverySettingsDocumentRoot - Failed to parse module path '%s'",
              program.c_str());
    } else {
        *root = Utf8ToUtf16(program.substr(0, slash + 1) + "HTML Files");
    }
    // The value is stored blank, not as the derived path. The emptiness test above then treats it
    // as unset, so the next call derives the root again.
    SetHTTPDiscoverySettingsRegistryREG_SZW(mServiceName, u"HTTPDiscoveryDocumentRoot", WString());
    ASSERT_LOG(!root->empty());
}

// Each entry is a file extension, a comma and its content type. The caller's list is replaced, not
// extended, and the built-in list is written back when none can be read.
void ServiceQVNService::GetHTTPDiscoveryExtraContentTypes(std::vector<WString>* types) {
    types->clear();
    if (GetHTTPDiscoverySettingsRegistryREG_MULTI_SZW(mServiceName, u"HTTPDiscoveryExtraContentTypes", types)) {
        return;
    }
    *types = {u"css,text/css", u"js,application/x-javascript", u"pdf,application/pdf", u"doc,application/msword",
              u"htm,text/html"};
    SetHTTPDiscoverySettingsRegistryREG_MULTI_SZW(mServiceName, u"HTTPDiscoveryExtraContentTypes", *types);
}
