// The attribute streams of an item as last listed, kept by the item's
// change time (see kept_by_change_time.h). A node made from disk lists its
// item's streams (for the resource fork's size); listing them costs a
// system call per item, and most items hold none, so what a listing found
// is kept and given again while the item's change time stays where it was.
// That an item holds none is kept with its DOS record, whose entry a node
// made from disk has just read: asked there first, it costs no look
// through this store's memory.
#include "platform/linux/kept_by_change_time.h"

namespace ntlayer {

namespace {

KeptByChangeTime<std::vector<StreamEntry>>& KeptListings() {
    static auto* sKept = new KeptByChangeTime<std::vector<StreamEntry>>(4096);  // lives until the process ends
    return *sKept;
}

}  // namespace

bool FindKeptAttributeStreams(const struct statx& st, std::vector<StreamEntry>* streams) {
    if (FindKeptNoAttributeStreams(st)) {
        streams->clear();
        return true;
    }
    return KeptListings().Find(st, [streams](const std::vector<StreamEntry>& kept) {
        *streams = kept;
        return true;
    });
}

void KeepAttributeStreams(const struct statx& st, const std::vector<StreamEntry>& streams,
                          const struct timespec& lookedAt) {
    if (streams.empty() && KeepNoAttributeStreams(st, lookedAt)) {
        return;
    }
    KeptListings().Keep(st, streams, lookedAt);
}

}  // namespace ntlayer
