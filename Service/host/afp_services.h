// The AFP file services as two blocks of the server body's start and stop:
// volumes, forks, the Kerberos principal, sessions (the AFP listener), the
// command recorder and the directory service connection point.
#pragma once

// False when the AFP server could not start (what started before stays).
bool StartAFPServices();
void StopAFPServices();
