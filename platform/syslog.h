// A minimal syslog sender: RFC 3164 datagrams to the local syslog socket,
// <root>/dev/log (so /dev/log on a real installation, and a socket a test
// binds inside its temporary root). Sending never blocks and never fails
// loudly: a missing or full socket drops the message.
#pragma once

#include <string>

enum SyslogSeverity {
    eSyslogSeverity_Error = 3,
    eSyslogSeverity_Warning = 4,
    eSyslogSeverity_Notice = 5,
    eSyslogSeverity_Info = 6,
};

// Facility "daemon". `ident` becomes the tag, followed by "[pid]".
void SendToSyslog(SyslogSeverity severity, const std::string& ident, const std::string& text);

std::string SyslogSocketPath();
