// The interface filters the mDNS responder asks which of the host's
// interface addresses belong to this service, so that it answers only on
// the service's own addresses. Plain functions over the process's service
// object; any thread may call them. Each call goes through the service's
// address queries, which log the list at INFO.
#pragma once

#include "platform/net_interfaces.h"
#include "platform/seam.h"

// 1 when the address (network byte order) is one of this service's IPv4
// listening addresses, else 0 (also without a service object).
int IPv4InterfaceFilter(DWORD networkOrderAddress);
// 0 while IPv6 is disabled; else 1 when the socket address equals one of
// this service's IPv6 addresses byte for byte, else 0.
int IPv6InterfaceFilter(const SocketAddressIPv6* address);

// The effective IPv6 flag the IPv6 filter follows. The service's wiring
// installs the settings reader's (Installed<IPv6EnabledQuery>,
// platform/seam.h); the default reads the stored "IPv6Enabled" value
// through the service object.
class IPv6EnabledQuery {
public:
    virtual ~IPv6EnabledQuery() = default;
    virtual bool IsIPv6Enabled();
    static IPv6EnabledQuery& Default();
};
