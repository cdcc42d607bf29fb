// Runs an outside program from an argument vector (never through a shell)
// with the builder's environment, and waits for it.
#pragma once

#include <string>
#include <vector>

// The program's exit status; -1 when it could not be started or did not
// end normally (then `why` says so).
int SpawnAndWait(const std::vector<std::string>& arguments, std::string* why);
