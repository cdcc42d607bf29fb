// The service's crash-dump writer over the platform's fatal-signal handler.
#include "Service/runtime/CrashDump.h"

#include "platform/crash_dump.h"
#include "platform/paths.h"

bool InstallCrashDumpFilter() {
    const std::string path = GetExecutablePath();
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return InstallFatalSignalDumpWriter(QvntLogDir(), name.empty() ? std::string("quorvant") : name);
}
