// What the performance counters ask of the service host: the service's
// name and how many product services share this host. The defaults read
// the service object (when one exists) and its list of the host's product
// services; tests install their own answers.
#pragma once

#include "platform/seam.h"

#include <string>

class PerformanceHostHooks {
public:
    virtual ~PerformanceHostHooks() = default;
    // The service object's name; "Quorvant" without one.
    virtual std::string GetServiceName();
    // Another product service of this host runs (several-services mode):
    // its counters and instances must survive this service's start and
    // stop. Default: the service object's answer; false without one.
    virtual bool AreOtherProductServicesRunning();
    // More than one product service is configured on this host, so that
    // instance names carry " (<service name>)". Default: the service
    // object's list of the host's product services; false without one.
    virtual bool HostHasSeveralProductServices();

    // Installed<PerformanceHostHooks> (platform/seam.h).
    static PerformanceHostHooks& Default();
};
