// The allocator's settings for the server (glibc's malloc).
#include "platform/process_memory.h"

#include <malloc.h>

void UseServerAllocatorSettings() {
    // No fast bins. A small block freed into one stays there apart from
    // its neighbours, in the order it was freed; a node table dropped whole
    // leaves tens of thousands of them spread over the heap, and every
    // object of the table filled again is carved from one of them, a cache
    // miss each. Without them, freed neighbours merge, and new objects are
    // carved one after another; recent frees are still reused at once from
    // the per-thread caches in front. Measured on cold catalog look-ups
    // (100,000 items): about 8% faster, with small commands, listings and
    // transfers unchanged.
    mallopt(M_MXFAST, 0);
}
