// A simulated failover cluster for tests: the host, its cluster, nodes,
// groups and resources described by a file (format in SimulatedCluster.cpp),
// with failures to inject into any call.
#pragma once

#include "platform/cluster_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

// The cluster described by the file at `path`: null with `problem` naming
// the line when the file cannot be read or is malformed.
std::unique_ptr<ClusterBackend> LoadSimulatedCluster(const std::string& path, std::string* problem);

// Installs a simulated cluster for as long as it lives. Describe writes the
// text to <state>/simulated-cluster.ini of the test's root and installs the
// cluster it describes (replacing one this object installed; a malformed
// text fails the test); Forget puts back what was in force before.
// Registry checkpoints added or deleted through the cluster change it, not
// the file.
class StSimulatedCluster {
public:
    StSimulatedCluster() = default;
    ~StSimulatedCluster() { Forget(); }
    StSimulatedCluster(const StSimulatedCluster&) = delete;
    StSimulatedCluster& operator=(const StSimulatedCluster&) = delete;

    void Describe(const std::string& text);
    void Forget();

private:
    std::unique_ptr<ClusterBackend> mBackend;
    std::optional<StInstalled<ClusterBackend>> mInstalled;
};
