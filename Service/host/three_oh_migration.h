// Settings of version 3 and the one-time corrections: a 3.x installation
// kept everything under the legacy key
// SYSTEM\CurrentControlSet\Services\Quorvant\Parameters (with
// Type_Creators, Extensions, Volumes and PrintQueues below it); the current layout keeps each service's settings
// under its own Parameters4 key. The migration moves a 3.x configuration
// over once (when the service has no Parameters4 yet), creates the default
// extension and type/creator tables where a service has none, and fills a
// few values that later versions renamed. Log lines go to category
// CindralServices; registry failures are logged by the registry utility.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <string>

class ServiceQVNService;

// The migration: at install (atInstall) and at every start.
void DealWithThreeOhRegistryAtInstallationAndStartup(ServiceQVNService& service, bool atInstall);

// The start-up corrections of three type/creator entries that early
// versions wrote with an old file type (34 WDBN, 153 "XLS ", 98 SLD3): the
// entry gets the new type and its old data is kept under a new identifier
// (10000 and up, counted per process). An entry already corrected is left.
void FixTypeCreatorEntries(ServiceQVNService& service);

// The default tables, written value by value, only when the service's key
// for the table does not exist yet.
void CreateDefaultTypeCreatorTable(ServiceQVNService& service);
void CreateDefaultExtensionTable(ServiceQVNService& service);

// The folder of the running executable, with its trailing separator
// (assertion lines and "" when it cannot be read).
std::string GetExecutableFolder();

// One type/creator entry of the default table and the extensions (blank
// separated) that map to it.
struct DefaultTypeCreatorRecord {
    LONG mId;
    unsigned char mCreator[4];
    unsigned char mType[4];
    const char* mComment;
    const char* mExtensions;
};
extern const DefaultTypeCreatorRecord kDefaultTypeCreatorRecords[];
extern const std::size_t kDefaultTypeCreatorRecordCount;
