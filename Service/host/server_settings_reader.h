// The full read of the AFP server's settings: at start-up and on every
// registry refresh the service object calls ReadServerSettings (through its
// hooks), which reads every value of the Refreshable and NonRefreshable
// keys (and a few through the service object), checks it, applies it to the
// process-wide variables of Service/foundation/base/server_settings.h and writes
// one configuration line per setting to the log (category AfpUtil, INFO;
// refused values at WARN): "User Configuration: " when the value came from
// the registry, "     Configuration: " when the default is in force.
//
// Values of the NonRefreshable key take effect only when
// `updateNonRefreshableSettings` is true (start-up, or a restart from the
// administration program); a plain refresh logs them without applying
// them. A missing value never fails the read; an invalid one is reported
// and the value in force stays. At start-up the stored-credential key is
// also taken from the service's security key (value StaticCredentialKey,
// 16 bytes) when the installer put one there.
#pragma once

#include "Common/service_hooks.h"

#include <string>

void ReadServerSettings(bool updateNonRefreshableSettings);

// One boolean setting's line: the prefix by where the value came from,
// then the text for the value.
void LogBooleanSetting(bool value, bool fromRegistry, const std::string& textWhenOn, const std::string& textWhenOff);

// The stored-credential key's value name in the security key.
constexpr const char* kStaticCredentialKeyValueName = "StaticCredentialKey";

// The service object's hooks with the settings reader in place. The
// service executable derives its hooks from this class; tests install it
// as it is (StInstalled<ServiceObjectHooks>).
class ServerSettingsHooks : public ServiceObjectHooks {
public:
    void ReadServerSettings(bool updateNonRefreshableSettings) override;
};
