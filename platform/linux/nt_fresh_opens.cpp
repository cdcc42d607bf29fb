// Answers a handle gives from what its open has just read. A node made
// from disk opens its item, asks a few questions and closes it again at
// once; the open has read the item's statx and checked the entry it found
// the item under a moment before, and reading them again tells nothing
// new. Scopes are numbered across threads, so a handle passed to another
// thread, or kept past its scope, never answers from its open.
#include "platform/linux/nt_internal.h"

namespace ntlayer {

namespace {

std::atomic<std::uint64_t> gLastFreshScope{0};
thread_local std::uint64_t tFreshScope = 0;

bool InOwnScope(const FileObject& object) { return object.mFreshScope != 0 && object.mFreshScope == tFreshScope; }

}  // namespace

std::uint64_t CurrentFreshScope() { return tFreshScope; }

void KeepFreshOpen(FileObject& object, const struct statx& st, const FdRef& parent, const std::string& name,
                   const struct statx* parentSt) {
    object.mFreshScope = tFreshScope;
    if (object.mFreshScope == 0) {
        return;
    }
    object.mFreshStat = st;
    object.mFreshStatUnused.store(true, std::memory_order_relaxed);
    if (parent) {
        object.mFreshParent = parent;
        object.mFreshName = name;
        object.mFreshLocationUnused.store(true, std::memory_order_relaxed);
        if (parentSt != nullptr) {
            object.mFreshParentStat = *parentSt;
            object.mFreshParentStatUnused.store(true, std::memory_order_relaxed);
        }
    }
}

bool TakeFreshStat(FileObject& object, struct statx* st) {
    if (!InOwnScope(object) || !object.mFreshStatUnused.exchange(false)) {
        return false;
    }
    *st = object.mFreshStat;
    return true;
}

bool TakeFreshLocation(FileObject& object, const FdRef& parent, const std::string& name) {
    if (!InOwnScope(object) || object.mFreshParent != parent || object.mFreshName != name) {
        return false;
    }
    return object.mFreshLocationUnused.exchange(false);
}

bool TakeFreshParentStat(FileObject& object, const FdRef& parent, struct statx* st) {
    if (!InOwnScope(object) || object.mFreshParent != parent || !object.mFreshParentStatUnused.exchange(false)) {
        return false;
    }
    *st = object.mFreshParentStat;
    return true;
}

}  // namespace ntlayer

StFreshOpens::StFreshOpens() : mOuter(ntlayer::tFreshScope) {
    ntlayer::tFreshScope = ntlayer::gLastFreshScope.fetch_add(1, std::memory_order_relaxed) + 1;
}

StFreshOpens::~StFreshOpens() { ntlayer::tFreshScope = mOuter; }
