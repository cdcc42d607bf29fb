// The one thread that prunes the ID/index maps of every volume: at the
// PruningInterval (minutes since the stored LastPruneTime) it rewrites
// each on-line volume's map without the pairs of files that are gone.
// FastPrune (1 once, any other non-zero value at every start) prunes all
// volumes right after start at normal priority; otherwise the thread runs
// at the lowest priority.
//
// A round visits the list in passes: a volume still coming on line is
// waited for (the round ends only when it has been pruned or has failed),
// a volume off line is skipped, and each volume is pruned once per round.
// The thread holds the list lock only to pick the next volume and takes
// that volume's map lock before leaving it, so a volume going off line
// waits for the prune of its map (which ends early once it sees the volume
// shutting down).
//
// Waits follow the one clock (Installed<Clock>) and end at once when the
// volumes' stop event is set.
#pragma once

#include "platform/win_types.h"

// Starts the thread (once; a second call does nothing).
void StartMappingPruningThread();
// Sets the volumes' stop event and waits for the thread to end.
void StopMappingPruningThread();
// The thread's body; returns 0 when the stop event is set.
DWORD MappingPruningThread();
// Completed rounds since the process started (for tests and statistics).
DWORD GetCompletedPruningRounds();
