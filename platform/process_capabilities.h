// Least privilege for the service process. The service runs as root but
// keeps only the capabilities it uses, each for a reason:
//   SETUID, SETGID     per-thread identities (a thread's file user, group
//                      and groups switch to the user it acts for)
//   DAC_READ_SEARCH    opening items by their file handle (IDs, change
//                      monitoring), and reading any folder as the service
//   DAC_OVERRIDE       the service's own writes on users' items: Mac
//                      metadata, streams, the ID map, descriptors
//   CHOWN, FOWNER      new items given to their user, descriptors projected
//                      onto owner, group, mode and ACL; PAM's password
//                      change writing the shadow file
//   SYS_ADMIN          descriptors kept in `trusted.` attributes (read on
//                      every access check) and fanotify file-system marks
//                      for volumes that come on line later
//   NET_BIND_SERVICE   binding 548, 515, 427 or an HTTP port below 1024
//                      again on a settings refresh or a service restart
//   SYS_NICE           raising a thread's priority (change monitoring)
// Everything else leaves the bounding set; inheritable and ambient sets
// are emptied and `no_new_privs` is set, so no program the service starts
// gains more. The file capabilities (CHOWN, DAC_*, FOWNER) follow the
// thread's identity: the kernel clears them from a thread that acts as a
// user and gives them back when it acts as the service again. SETUID,
// SETGID and SYS_ADMIN stay effective on every thread (identity switches
// and access checks run on every command); NET_BIND_SERVICE and SYS_NICE
// stay permitted but are raised only around the calls that need them
// (StRaisedCapability).
//
// Capabilities belong to threads: RestrictProcessCapabilities applies to
// the calling thread and every thread it starts afterwards, so it is
// called before the service's threads are made.
//
// Errors: false with the last error set (ERROR_PRIVILEGE_NOT_HELD when the
// kernel refused a change); a process that is not root changes nothing and
// answers true.
#pragma once

#include "platform/win_types.h"

#include <string>
#include <vector>

bool RestrictProcessCapabilities();

// Gives up every capability on the calling thread, for a thread that needs
// none and may have been started before RestrictProcessCapabilities (the
// log's clock calibration). Errors as RestrictProcessCapabilities.
bool DropThreadCapabilities();

// The capabilities the service keeps, by their kernel names
// ("cap_setuid" ...), for logs and tests.
std::vector<std::string> KeptCapabilityNames();

// Raises one of the capabilities that are permitted but not effective for
// the calling thread while it lives, and lowers it again.
enum eRaisedCapability {
    eRaisedCapability_NetBindService,
    eRaisedCapability_SysNice,
};
class StRaisedCapability {
public:
    explicit StRaisedCapability(eRaisedCapability which);
    ~StRaisedCapability();
    StRaisedCapability(const StRaisedCapability&) = delete;
    StRaisedCapability& operator=(const StRaisedCapability&) = delete;

private:
    int mCapability;
    bool mRaised = false;
};
