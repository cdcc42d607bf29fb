// The security layer's settings.
#include "Service/security/security_settings.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/log_entry_points.h"
#include "platform/accounts.h"

#include <mutex>

namespace {

// Holds the process-wide security settings: two names under a mutex, a number and a flag as
// atomics. ReadSecuritySettings starts each from its default, lets the service's registry value
// replace it, stores it through its setter and logs the result. Values are stored one by one, so a
// reader during a load can see new ones beside old ones.
std::mutex sTextsMutex;
std::string sGuestAccount = kDefaultGuestAccount;                // guarded by sTextsMutex
std::string sAdministratorsGroup = kDefaultAdministratorsGroup;  // guarded by sTextsMutex
// Relaxed access is enough for these two, because no other data is published through them.
std::atomic<DWORD> sMaxConnections{kDefaultDirectoryServicesMaxConnections};
std::atomic<bool> sGuestItemsOpen{kDefaultGuestItemsOpenToEveryone};

void LogText(bool set, const char* name, const std::string& value) {
    QVLOG(AfpSecurity, Info, "%s%s = '%s'\n", set ? "User Configuration: " : "     Configuration: ", name,
          value.c_str());
}

// A missing registry key gives the same false as a missing value, so the caller falls back to its
// default either way.
bool ReadNonRefreshableText(const std::string& service, const char* name, std::string* value) {
    HKEY key = GetNonRefreshableRegistryKey(service);
    return key != nullptr && GetRegistryREG_SZ(key, name, value);
}

}  // namespace

std::string GetGuestAccountName() {
    // The lock is held while the return value is copied, so a setter on another thread cannot
    // change the string midway.
    std::lock_guard<std::mutex> lock(sTextsMutex);
    return sGuestAccount;
}

void SetGuestAccountName(const std::string& name) {
    std::lock_guard<std::mutex> lock(sTextsMutex);
    sGuestAccount = name;
}

std::string GetAdministratorsGroupName() {
    std::lock_guard<std::mutex> lock(sTextsMutex);
    return sAdministratorsGroup;
}

void SetAdministratorsGroupName(const std::string& name) {
    std::lock_guard<std::mutex> lock(sTextsMutex);
    sAdministratorsGroup = name;
}

bool GetGuestItemsOpenToEveryone() { return sGuestItemsOpen.load(std::memory_order_relaxed); }

void SetGuestItemsOpenToEveryone(bool open) { sGuestItemsOpen.store(open, std::memory_order_relaxed); }

DWORD GetDirectoryServicesMaxConnections() { return sMaxConnections.load(std::memory_order_relaxed); }

void SetDirectoryServicesMaxConnections(DWORD count) {
    // Zero is raised to one, so the getter never returns 0; a count of 8 stays 8.
    sMaxConnections.store(count == 0 ? 1 : count, std::memory_order_relaxed);
}

void ReadSecuritySettings(const std::string& service) {
    std::string guest = kDefaultGuestAccount;
    std::string readGuest;
    // An empty string counts as not set. Reading into a separate variable keeps the default in
    // `guest` intact in that case.
    const bool guestSet = ReadNonRefreshableText(service, "GuestAccount", &readGuest) && !readGuest.empty();
    if (guestSet) {
        guest = readGuest;
    }
    SetGuestAccountName(guest);
    LogText(guestSet, "GuestAccount", guest);

    std::string administrators = kDefaultAdministratorsGroup;
    std::string readAdministrators;
    const bool administratorsSet =
        ReadNonRefreshableText(service, "AdministratorsGroup", &readAdministrators) &&
        !readAdministrators.empty();
    if (administratorsSet) {
        administrators = readAdministrators;
    }
    SetAdministratorsGroupName(administrators);
    LogText(administratorsSet, "AdministratorsGroup", administrators);

    // Starts at the default because the variable is stored below whether or not the read
    // succeeded.
    DWORD maxConnections = kDefaultDirectoryServicesMaxConnections;
    const bool maxSet = GetNonRefreshableRegistryREG_DWORD(service, "DirectoryServicesMaxConnections", &maxConnections);
    SetDirectoryServicesMaxConnections(maxConnections);
    // Logs the value read back from the getter, so a configured 0 shows up as 1.
    QVLOG(AfpSecurity, Info, "%sDirectoryServicesMaxConnections = %lu\n",
          maxSet ? "User Configuration: " : "     Configuration: ",
          static_cast<unsigned long>(GetDirectoryServicesMaxConnections()));

    DWORD guestItemsOpen = kDefaultGuestItemsOpenToEveryone ? 1 : 0;
    const bool guestItemsSet = GetNonRefreshableRegistryREG_DWORD(service, "GuestItemsOpenToEveryone", &guestItemsOpen);
    // Every value other than zero turns the setting on; a configured 2 is logged as 1.
    SetGuestItemsOpenToEveryone(guestItemsOpen != 0);
    QVLOG(AfpSecurity, Info, "%sGuestItemsOpenToEveryone = %lu\n", guestItemsSet ? "User Configuration: " : "     Configuration: ",
          static_cast<unsigned long>(GetGuestItemsOpenToEveryone() ? 1 : 0));

    // Passes on the names in effect, defaults included. The two name setters do not do this
    // themselves, so a later call to one of them leaves the account mapping unchanged.
    SetAccountMappingNames(administrators, guest);
}
