// Facts about the host that the server reports and tests: the platform
// version record and its predicates, the version and server type texts,
// the 16-byte AFP server signature, the SID of the machine's account
// domain, and the stop test that long-running threads poll.
//
// The version record is what the server's Windows-era rules test. This
// host offers everything those rules ask of a current server release, so
// a successful query of the host (uname, os-release under the root)
// installs the record 6.1 with the host's real identity kept for the
// texts; a failed query leaves major and minor 0, so that every predicate
// answers false and the start-up's version gate refuses to run.
//
// Everything here is built once, on the service thread during start-up,
// before the other threads read it.
#pragma once

#include "platform/seam.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

// Fills the version record once (later calls do nothing) and installs it
// with SetHostOSVersion; logs the result once the debug log is open.
void LoadOSVersion();
// The operating-system query LoadOSVersion makes (Installed<
// OperatingSystemQuery>, platform/seam.h; tests install their own). It
// returns false with the error when it fails.
class OperatingSystemQuery {
public:
    virtual ~OperatingSystemQuery() = default;
    virtual bool Query(OperatingSystemFacts* facts, DWORD* error);
    static OperatingSystemQuery& Default();
};
// Forgets the record, the texts, the signature and the domain SID (tests).
void ResetHostFactsForTesting();

bool IsWindowsNT4SP3OrLater();
bool IsWindows2000();
bool IsWindows2000OrLater();
bool IsWindows2003OrLater();
DWORD GetOSVersionError();

// "OS Version: Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))
// x86_64 64-bit", or "Unknown Windows version (<error>)" when the query
// failed.
std::string GetWindowsVersionString();
void LogWindowsVersionString();
// "<version text> (Quorvant <program version>)", at most 255 bytes (a
// longer one is logged at WARN and cut). The AFP status machine type.
std::string GetServerTypeString();
// The program version widened (at most 255 units).
WString GetProgramFileVersionW();
// This process is never a 32-bit process on a 64-bit system.
bool IsWow64();
WORD GetWindowsBitness();

// Bytes 0-7 the first adapter's hardware address (zeros without one),
// 8-11 the service's first IPv4 listening address (else the first 4 bytes
// of its first IPv6 address, else 01 01 01 01), 12-15 a hash of the
// service name (h = h * 5 + each byte taken as signed, little-endian).
void InitializeServerSignature();
void GetServerSignature(BYTE signature[16]);
DWORD HashServiceName(const std::string& name);

// The machine's account domain SID, obtained once through the security
// layer; empty when there is none.
const std::vector<BYTE>& GetServerDomainSID();

// True while the stop event does not exist or once it is set.
bool IsServiceStopping();

// Trimming the working set is a Windows memory-manager request with no
// counterpart here: logs that once and does nothing.
void UnloadFromMemory();
