// Describing the host and its cluster to the cluster calls: the simulated
// cluster of the text is in force until the next description or until it
// is forgotten (then there is no cluster, as in the product).
#pragma once

#include "tests/support/SimulatedCluster.h"
#include "tests/support/TempRoot.h"

#include <string>

inline StSimulatedCluster& TestSimulatedCluster() {
    static StSimulatedCluster sCluster;
    return sCluster;
}

inline void WriteSimulatedCluster(const std::string& text) { TestSimulatedCluster().Describe(text); }
inline void ForgetSimulatedCluster() { TestSimulatedCluster().Forget(); }

// A host named HOST1 that is no cluster node.
inline const std::string kStandAloneHost = "[host]\ncomputer name = HOST1\nphysical name = HOST1\n";
