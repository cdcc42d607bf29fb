// Describing the host and its cluster to the simulated cluster back end:
// the text goes to <state>/simulated-cluster.ini of the test's root and the
// next cluster call reads it.
#pragma once

#include "platform/cluster.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/TempRoot.h"

#include <string>

inline void WriteSimulatedCluster(const std::string& text) {
    CreateFolderTree(QvntStateDir());
    WriteFileText(SimulatedClusterFilePath(), text);
    ResetClusterBackend();
}

// A host named HOST1 that is no cluster node.
inline const std::string kStandAloneHost = "[host]\ncomputer name = HOST1\nphysical name = HOST1\n";
