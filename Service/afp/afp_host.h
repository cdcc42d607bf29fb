// What the AFP file server asks of the service that runs it, beyond the
// settings variables and the service object: the server request quantum,
// the machine type text and the signature of the status packet, whether
// the service is stopping, and the stop-pending report while sessions are
// waited for.
//
// Installed the one way of platform/seam.h: the service's wiring installs
// the executable's facts; tests install their own. The default stands for
// a server without a service around it: the default quantum, the product
// name as machine type, a zero signature, never stopping, no reports; it
// reads the server name, the addresses and the start-up flag from the
// service object when there is one.
#pragma once

#include "platform/net_interfaces.h"
#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

class AFPHostFacts {
public:
    virtual ~AFPHostFacts() = default;
    static AFPHostFacts& Default();

    // The server request quantum (ServerQuantum, never below 1024).
    virtual DWORD GetServerQuantum();
    // The status packet's machine type (at most 255 bytes).
    virtual std::string GetServerTypeString();
    virtual void GetServerSignature(BYTE signature[16]);
    // True once the service is stopping.
    virtual bool IsServiceStopping();
    // Tells the service manager that the stop goes on (wait hint in ms).
    virtual void ReportStopPending(DWORD waitHintMs);

    // ---- from the service object ----
    // The AFP server name (empty without a service object).
    virtual WString GetServerName();
    // The service's own IPv4 addresses (host order), IPv6 addresses and
    // listening addresses with the loopback addresses (empty: listen on the
    // wildcard addresses).
    virtual std::vector<DWORD> GetServiceIPAddresses();
    virtual std::vector<SocketAddressIPv6> GetServiceIPv6Addresses();
    virtual std::vector<SocketAddressRecord> GetServiceIPAgnosticAddresses();
    // StartFileServerAtStartup (default on).
    virtual bool GetStartFileServerAtStartup();
    // Whether the service runs as a cluster resource.
    virtual bool IsClustered();
    // Rereads the refreshable settings (a start of file services with
    // refresh).
    virtual void RefreshRegistry();
};
