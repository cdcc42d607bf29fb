// What the HTTP server reads of the service around it: its settings (key
// Refreshable\HTTPDiscovery, read from the registry at each use), the
// server's name, the service's addresses and state. Without a service
// object (tests of the parts) each answers its default.
#pragma once

#include "platform/net_interfaces.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <vector>

// The most connections served at once unless "HTTPDiscoveryMaxConnections"
// says otherwise.
constexpr DWORD kDefaultHTTPMaxConnections = 64;

DWORD GetHTTPServerPortSetting();
bool GetHTTPFileOptionSetting();
bool GetHTTPPrintOptionSetting();
bool GetHTTPResolvesIPAddressesSetting();
WString GetHTTPMasterHostNameSetting();
WString GetHTTPServerZoneSetting();
WString GetHTTPServerDescriptionSetting();
WString GetHTTPDocumentRootSetting();
std::vector<WString> GetHTTPExtraContentTypesSetting();
// "HTTPDiscoveryMaxConnections"; 0 or missing gives the default.
DWORD GetHTTPMaxConnectionsSetting();

// The server name the service object holds.
WString GetHTTPServerDisplayName();
// This service's addresses with the loopback addresses.
std::vector<SocketAddressRecord> GetServiceAddressesWithLoopback();
// Whether the service is in its running start-up state.
bool IsServiceRunningState();
// On a cluster, the cluster's network name; empty otherwise.
WString GetClusterNetworkName();
