// A scratch mDNS responder: an avahi-daemon on a D-Bus system bus of its
// own (a dbus-daemon in a folder of the test's), in the network namespace
// of the thread that starts it and in a mount namespace of its own with a
// private /run (its pid file and socket paths are fixed, so two daemons on
// one machine would otherwise refuse to start). The avahi-utils tools talk
// to it through its bus address.
#pragma once

#include "tests/support/RunProgram.h"

#include <string>
#include <vector>

class ScratchAvahi {
public:
    ScratchAvahi() = default;
    ~ScratchAvahi();
    ScratchAvahi(const ScratchAvahi&) = delete;
    ScratchAvahi& operator=(const ScratchAvahi&) = delete;

    // Whether avahi-daemon, dbus-daemon, unshare and the avahi-utils tools
    // are installed.
    static bool Installed(std::string* why);

    // Starts the bus and the daemon in `folder` (made when missing), the
    // daemon answering on `interface` under `hostName`; false with the
    // reason when either does not come up.
    bool Start(const std::string& folder, const std::string& interface, const std::string& hostName,
               std::string* why);
    // Stops the daemon (not the bus); StartDaemon brings it back.
    void StopDaemon();
    bool StartDaemon(std::string* why);

    // "unix:path=...", for DBUS_SYSTEM_BUS_ADDRESS.
    std::string BusAddress() const;
    // The environment entry that points a client at this bus.
    std::string BusEnvironment() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress(); }

    // avahi-browse -r -p -t -k (resolved, parsable, one dump, types as
    // they are) of every type, or of `type` ("_printer._sub._http._tcp"):
    // its output lines, with the bytes it escapes in names and TXT strings
    // written as they are; none when it did not end by itself.
    std::vector<std::string> BrowseAll() const { return Browse(""); }
    std::vector<std::string> Browse(const std::string& type) const;
    // avahi-resolve -4 -n NAME: the address, or empty.
    std::string ResolveHostName(const std::string& name) const;
    // avahi-publish with `arguments` ("-s NAME TYPE PORT", "-a -R NAME
    // ADDRESS"), kept running until Unpublish or the end; true once its
    // records are established, false with the reason otherwise.
    bool Publish(const std::vector<std::string>& arguments, std::string* why);
    // Withdraws everything Publish published.
    void Unpublish();

private:
    std::string mFolder;
    std::string mInterface;
    std::string mHostName;
    RunningProgram mBus;
    RunningProgram mDaemon;
    std::vector<RunningProgram> mPublishers;
};
