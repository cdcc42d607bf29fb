// How the process's memory allocator is set up for the server.
#pragma once

// Sets the allocator up for a server that fills large tables of small
// objects and drops them whole (the catalog's node table, dropped when it
// is full or a volume goes off line, then filled again). Called once, at
// the start of the process, before its threads.
void UseServerAllocatorSettings();
