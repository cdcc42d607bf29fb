// The parent hints this process writes into files' DOS information
// (nt_place.cpp), remembered so that the change watches can pass over the
// attribute change each write raises.
//
// A hint is written the first time a file's index is asked for, which a
// catalog search does for every candidate it meets: without this ledger,
// every such write came back as an attribute change, marked the file's
// cached entries stale and made the next search read each of them again.
// The hint changes nothing that clients or other programs see.
//
// What is passed over, and what never is: a watch asks only about an event
// that came from this process and reports an attribute change and nothing
// else; it is passed over only when the item still carries the change time
// the hint write left, so any later change of the item (by anyone) moves
// that time and is reported as usual. Events of other programs are never
// passed over. What can go with a hint's event is an attribute change this
// process made to the same file just before the hint, not yet read by the
// watch; the server knows of its own changes already.
//
// Bounded: the oldest writes are forgotten first, and a forgotten write's
// event is reported as any other.
#pragma once

#include <cstdint>
#include <string>

struct statx;

namespace ownhints {

// The file described by `after` (a statx taken after the write, with its
// device, inode and change time) now carries a hint this process wrote.
void NoteHintWrite(const struct statx& after);
// Whether the item at `path` (absolute; a link is not followed) is a file
// whose last change was a hint this process wrote.
bool IsUnchangedSinceHintWrite(const std::string& path);
// Whether any hint write is remembered (a cheap test before the one above).
bool AnyHintWrites();

}  // namespace ownhints
