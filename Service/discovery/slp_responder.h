// The SLP responder: a minimal SLPv2 service agent. One UDP socket on port
// 427, joined to the group 239.255.255.253 on each of the service's IPv4
// addresses, and one thread that answers Service Requests for "afp" (the
// file server) and for the print discovery type ("tnwpp", or the text of
// PrintServiceTag) with Service Replies listing this server's URLs. It
// registers with no directory agent, advertises nothing and answers no
// other message; a request it does not answer gets no reply at all.
//
// Settings, the server name, the addresses and the servers' states are read
// afresh for every request; only the print service type is fixed at start.
#pragma once

// Starts the responder: true when its thread runs (also when it ran
// already). A false start leaves it stopped and logs why; the server runs
// on without SLP.
bool slp_init();

// Stops the thread and closes the socket. Returns promptly: the thread is
// woken out of its wait for a datagram; one that does not end within its
// deadline is logged and left to end on its own.
void slp_shutdown();
