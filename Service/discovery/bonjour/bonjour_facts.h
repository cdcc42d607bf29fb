// What the Bonjour registrars read of the rest of the server, afresh at
// every use: the server's name and addresses, the ports, the Bonjour
// settings and whether the file and print servers run.
#pragma once

#include "platform/net_interfaces.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

namespace bonjour_facts {

std::string ServerNameUTF8();
bool FileServerSupportsBonjour();
bool FileServerRunning();
bool PrintServerSupportsBonjour();
bool PrintServerRunning();
bool HTTPDiscoveryFileOption();
bool HTTPDiscoveryPrintOption();
// The service has started every service (its running start-up state).
bool ServiceRunning();
WORD AFPPort();
WORD LPRPort();
// HTTPDiscoveryServerPort as configured (0 when unset or unreadable).
WORD ConfiguredHTTPPort();
// The embedded HTTP server's port while its thread runs, else 0.
WORD RunningHTTPPort();
// The service's listening addresses without the loopback ones.
std::vector<SocketAddressRecord> ServiceAddresses();
// The first of the service's IPv4 addresses in dotted form, or empty.
std::string FirstIPv4Text();
// The queue's definition strings, and writing them back (REG_MULTI_SZ).
bool ReadQueueDefinition(const std::string& queueNameUTF8, std::vector<std::u16string>* strings);
bool WriteQueueDefinition(const std::string& queueNameUTF8, const std::vector<std::u16string>& strings);

}  // namespace bonjour_facts
