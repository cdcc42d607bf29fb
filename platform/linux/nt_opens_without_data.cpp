// Opens that decide access but hold no data (see StOpensWithoutData). A
// node made from disk opens its item only to ask about it: a descriptor
// that reads costs the item a second open (and, for one found by index, a
// walk back through its folder) and is never read.
#include "platform/linux/nt_internal.h"

namespace ntlayer {

namespace {

thread_local bool tOpensWithoutData = false;

}  // namespace

bool OpensWithoutData() { return tOpensWithoutData; }

}  // namespace ntlayer

StOpensWithoutData::StOpensWithoutData() : mOuter(ntlayer::tOpensWithoutData) { ntlayer::tOpensWithoutData = true; }

StOpensWithoutData::~StOpensWithoutData() { ntlayer::tOpensWithoutData = mOuter; }
