// What the SLP responder asks of the service around it beyond the settings
// and the file and print servers' states: the server name and the
// addresses its URLs name.
//
// Installed the one way of platform/seam.h. The default reads the service
// object (nothing without one); tests install their own.
#pragma once

#include "platform/seam.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

class SLPHostFacts {
public:
    virtual ~SLPHostFacts() = default;
    static SLPHostFacts& Default();

    // The server name's narrow copy (UTF-8 here); empty without a service
    // object.
    virtual std::string GetServerName();
    // This service's IPv4 listening addresses, in list order, and the IPv4
    // addresses of every interface of the host, whichever service listens
    // on them (host order).
    virtual std::vector<DWORD> GetServiceIPAddresses();
    virtual std::vector<DWORD> GetHostIPAddresses();
};
