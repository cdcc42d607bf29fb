// Write-behind: a file written in large amounts goes on its way to the
// disk while it is written, as a Windows cache manager writes a file's
// data behind its writer. Linux by itself keeps written pages in memory
// until its dirty limits or their age send them: a large copy's flush at
// its end then found nearly all of the copy still to write, and waited for
// it while the processors had nothing to do.
//
// Once a handle has written kWriteBehindBytes since it last did, the
// file's dirty pages are handed to the disk and the writer goes on without
// waiting for them. Nothing about what a flush promises changes: only a
// flush waits for the disk. Files smaller than that are never started
// early.
#pragma once

#include <cstdint>

namespace ntlayer {

struct FileObject;

inline constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{4} << 20;

// `written` more bytes of the file went in through `object` (a handle on
// a file's data, by a thread that may wait: handing pages to a busy disk
// can).
void WriteBehind(FileObject& object, std::uint64_t written);

}  // namespace ntlayer
