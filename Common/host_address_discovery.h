// The host's own addresses as the service sees them: the usable IPv4
// interface addresses, the usable IPv6 addresses, what a name resolves to,
// and the text forms the log uses for them.
//
// Every function logs what it finds and what it drops under category
// CindralServices; none of them stops the service: a failure is logged and
// yields a shorter list. Lists are appended to, never cleared.
#pragma once

#include "platform/net_interfaces.h"
#include "platform/text.h"

#include <string>
#include <vector>

// The host's IPv4 interface addresses (host byte order) except those of
// loopback and point-to-point interfaces. True when the interface list held
// at least one IPv4 entry (so a host with only its loopback address answers
// true with nothing appended); false when it held none or could not be read.
bool GetIPAddressesFromInterfaceList(std::vector<DWORD>* addresses);

// The host's IPv6 addresses except the unspecified address, ::1 and
// fe80::1 (link-local and site-local addresses are kept). True when one was
// appended; false when none was or the list could not be read.
bool PopulateIP6AddressesByIOCTL(std::vector<SocketAddressIPv6>* addresses);
// The same after reading the host's name (false, with an ERROR line, when
// the name cannot be read).
bool PopulateIP6AddressesForHostName(std::vector<SocketAddressIPv6>* addresses);

// The IPv4 / IPv6 socket addresses `name` resolves to (stream, TCP). The
// IPv6 one drops the unspecified address and ::1 unless the name is
// "localhost", warning that the host's DNS suffix looks wrong. True when
// one was appended; false (ERROR line) when the name does not resolve.
bool PopulateIP4AddressesFromInterfaceList(const char* name, std::vector<SocketAddressIPv4>* addresses);
bool PopulateIP6AddressesFromInterfaceList(const char* name, std::vector<SocketAddressIPv6>* addresses);

// The system's text form of a socket address record (16 bytes of it for
// IPv4, 28 otherwise) or of an IPv6 socket address; "Unknown" when it has
// none. At most 256 characters.
WString MakeAddressStringW(const SocketAddressRecord& address);
WString MakeAddressStringFromSockAddrIn6W(const SocketAddressIPv6& address);

// IPv4 addresses (host byte order) as dotted text separated by one blank.
std::string FormatIPv4AddressList(const std::vector<DWORD>& addresses);

// The IPv6 address classes the discovery filters on (16-byte addresses).
bool IsIPv6AddressLinkLocal(const BYTE* address);  // fe80::/10
bool IsIPv6AddressSiteLocal(const BYTE* address);  // fec0::/10
