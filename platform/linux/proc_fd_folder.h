// This process's /proc fd folder, kept open. A descriptor's entry looked
// up in it costs one step of lookup, where "/proc/self/fd/N" costs four
// and the "self" link: the layer names and reaches nearly every item it
// finds through that entry.
#pragma once

#include <cstddef>

// The folder's descriptor (O_PATH), or -1 when it cannot be opened now
// (the caller then spells the whole path). A child made by fork() opens
// its own: the parent's folder lists the parent's descriptors.
int ProcFdFolder();

// The decimal name of `fd`'s entry in that folder.
class ProcFdEntry {
public:
    explicit ProcFdEntry(int fd);
    const char* c_str() const { return mText; }

private:
    char mText[16];
};
