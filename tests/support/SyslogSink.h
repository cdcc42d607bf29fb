// A syslog socket of a test's own: a datagram socket bound at
// <root>/dev/log (where the server sends its syslog copies), read by the
// test.
#pragma once

#include <string>
#include <vector>

class SyslogSink {
public:
    // Binds <root>/dev/log of the current QVNT_ROOT; Ok() says whether it could.
    SyslogSink();
    ~SyslogSink();
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    bool Ok() const { return mFd >= 0; }
    // The messages that arrived since the last call, oldest first.
    std::vector<std::string> Take();

private:
    std::string mPath;
    int mFd = -1;
};
