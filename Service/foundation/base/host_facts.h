// Facts about the host that settings and names depend on: the platform
// version the server answers with, and the host's code pages.
//
// The version record is what Windows-era rules test ("ThreadStackSize needs
// 5.1 or later", "IPv6 on a cluster needs a 6.0 server"). This host has
// every facility those releases added, so by default it answers as a
// current server release, 6.1; the host-facts code that reports the
// platform may install another record, and tests do.
//
// The code pages are the values "OEMCP" and "MACCP" of the registry key
// SYSTEM\CurrentControlSet\Control\Nls\CodePage, which the installer
// writes; the Mac name tables follow MACCP.
#pragma once

#include "platform/win_types.h"

struct HostOSVersion {
    DWORD mMajor = 6;
    DWORD mMinor = 1;
    DWORD mServicePack = 0;
    bool mIsServer = true;  // the product type of a server release
};

HostOSVersion GetHostOSVersion();
void SetHostOSVersion(const HostOSVersion& version);
// Back to the default record (tests).
void ResetHostOSVersion();

bool IsWindowsNT4();             // major 4
bool IsWindowsVistaOrLater();    // major above 5

// Reads the host's code pages. False when the key or "OEMCP" cannot be
// read (both outputs 0); *macCodePage is 0 when "MACCP" is missing or not
// a number.
bool ReadNlsCodePages(DWORD* oemCodePage, DWORD* macCodePage);
