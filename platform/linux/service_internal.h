// What the service manager and the dispatcher share inside the platform
// layer.
#pragma once

#include "platform/service_dispatcher.h"

#include <string>
#include <vector>

// Runs the program through the installed command runner.
int RunServiceCommand(const std::vector<std::string>& argv, std::string* output);
