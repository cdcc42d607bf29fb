// Installing and removing the service (the -install and -remove command
// lines), its display name and description, and its event-log source.
//
// The image path written for a service is the executable's full path in
// double quotes, followed for a named service by
// -ServiceName="<name>". The console messages go to standard output; where
// marked they are also logged under category CindralServices. Each command
// returns true on success; a failure is printed with its Windows error.
#pragma once

#include "platform/service_manager.h"
#include "platform/text.h"

class ServiceQVNService;

constexpr const char* kServiceDescription = "Enables File and/or Print Services for Macintosh users.";

bool CmdInstallNormalService(ServiceQVNService& service);
bool CmdInstallCindralService(ServiceQVNService& service, bool migrate);
bool CmdRemoveNormalService(ServiceQVNService& service);
bool CmdRemoveCindralService(ServiceQVNService& service);

// "Quorvant File and Print Server for Macintosh [FS01]"; in the
// several-services mode "Quorvant (<name>)  File and Print ..."; on a
// cluster node the virtual server's name follows in angle brackets.
void BuildServiceDisplayName(const ServiceQVNService& service, WString* out);
// Refreshes the display name once the service runs (retrying while
// another process holds the service database lock).
void UpdateServiceDisplayName(ServiceQVNService& service);
void SetServiceDescription(SC_HANDLE handle);

// The event-log source key of the service and its removal.
bool UpdateServiceEventLogRegistry(ServiceQVNService& service);
void RemoveServiceEventLogRegistry(ServiceQVNService& service);

// The image path of the service as the installs write it.
std::string BuildServiceImagePath(const ServiceQVNService& service, bool named);
