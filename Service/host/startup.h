// The start-up state machine: the command line and the host's state turned
// into one start-up state (startup_state.h). The same executable is the
// service, its installer and its remover:
//
//   quorvant                           run as the service "Quorvant"
//   quorvant -ServiceName=<name>       run as the named service
//   quorvant -install | -remove        install or remove "Quorvant"
//   quorvant -install -ServiceName=<name> -IPAddress=<a,b> [-ThreeOhUpgrade]
//                                      install a named service (several-
//                                      services mode)
//   quorvant Install | Remove          show the syntax of those
//                                      (several-services mode)
//
// Options start with '-' or '/' and are matched without regard to case.
// Console text goes to standard output; each parse error is also logged at
// WARN under category CindralServices. The syntax is printed only for a
// bad command line (and the two requests for it); a service that is run
// prints nothing here (the dispatcher says on a terminal what it does).
#pragma once

#include "platform/win_types.h"

class ServiceQVNService;

// Runs once per process; the state it returns is also the service
// object's start-up state.
DWORD InitQuorvantService(ServiceQVNService& service, int argc, char** argv);
// Sets the service object's state from the arguments (and runs an install
// or a removal when they ask for one).
void ParseCommandLine(ServiceQVNService& service, int argc, char** argv);
// Closes the start-up log and opens the service's own log.
void SwitchToServiceLog(ServiceQVNService& service);
